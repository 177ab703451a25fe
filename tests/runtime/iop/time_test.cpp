// IOP time: the EE cycles carried between catch-ups, the order of timed jobs, the jobs that wait
// while the running thread holds interrupts suspended, the jumps of an idle clock, the slices and
// their profile, and the clock's cost of a blocking call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"
#include "tuning.hpp"

namespace {
namespace time_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::run;

// What the test's job functions saw: (kind, first argument, IOP time).
struct Fired {
    u32 kind;
    u32 arg;
    u64 at;
    bool operator==(const Fired &) const = default;
};
std::vector<Fired> g_fired;

void note_job(const kernel::Job &job) { g_fired.push_back({job.kind, job.args[0], kernel::now()}); }

// A job that queues another at the same time: it fires in the same loop.
void chain_job(const kernel::Job &job) {
    note_job(job);
    kernel::schedule(kernel::now(), {7, {job.args[0] + 1, 0, 0, 0}});
}

class IopTime : public iop_test::WithLoops {
protected:
    void SetUp() override {
        WithLoops::SetUp();
        g_fired.clear();
        for (u32 kind : {5u, 6u, 7u, 8u}) kernel::register_job(kind, note_job);
    }
};

TEST_F(IopTime, EeCyclesTurnIntoIopCyclesWithTheRemainderCarried) {
    iop::run(7);
    EXPECT_EQ(kernel::g_target, 0u);
    EXPECT_EQ(kernel::g_ee_remainder, 7u);
    iop::run(7);  // 14 EE cycles: one IOP cycle and 6 left
    EXPECT_EQ(kernel::g_target, 1u);
    EXPECT_EQ(kernel::g_ee_remainder, 6u);
    EXPECT_EQ(kernel::now(), 1u);
    iop::run(8 * 1000 + 2);  // with the 6 carried: 1001 more
    EXPECT_EQ(kernel::now(), 1002u);
    EXPECT_EQ(kernel::g_ee_remainder, 0u);
}

TEST_F(IopTime, UsecToCycles) {
    const std::pair<u64, u64> cases[] = {{400, 14745}, {1, 36}, {0, 0}, {1'000'000, 36'864'000}, {125, 4608}};
    for (const auto &[usec, cycles] : cases) EXPECT_EQ(kernel::usec_to_cycles(usec), cycles) << usec;
}

// Due together: in the order queued; a job that queues one at its own time sees it fire at once.
// With no thread the clock jumps to each job and then to the target.
TEST_F(IopTime, JobsFireInOrderAndAnIdleClockJumpsToThem) {
    kernel::register_job(8, chain_job);
    kernel::schedule(100, {7, {1, 0, 0, 0}});
    kernel::schedule(100, {6, {2, 0, 0, 0}});
    kernel::schedule(50, {8, {10, 0, 0, 0}});
    kernel::schedule(100, {5, {3, 0, 0, 0}});
    run(1000);
    const std::vector<Fired> expected = {{8, 10, 50}, {7, 11, 50}, {7, 1, 100}, {6, 2, 100}, {5, 3, 100}};
    EXPECT_EQ(g_fired, expected);
    EXPECT_EQ(kernel::now(), 1000u);
    EXPECT_TRUE(kernel::g_events.empty());
}

// While the running thread holds interrupts suspended and is RUN, a due job of kind 7 waits in
// place while kinds 5 and 6 fire; it fires at the first pass after the thread resumes interrupts
// or leaves RUN.
TEST_F(IopTime, JobsWaitWhileTheRunningThreadSuspendsInterrupts) {
    enum class Ends { Resume, Block };
    for (Ends ends : {Ends::Resume, Ends::Block}) {
        SCOPED_TRACE(ends == Ends::Resume ? "resumes interrupts" : "blocks");
        iop_test::boot();
        for (u32 kind : {5u, 6u, 7u}) kernel::register_job(kind, note_job);
        g_fired.clear();
        bool block_now = false;
        const u32 maybe_block = iop_test::builtin([&](Cpu &c) {
            if (block_now) kernel::block(c, kernel::WaitKind::Sleep, 0);
        });
        iop_test::spawn(at("call_forever"), 10, 0, maybe_block);
        run(100);
        ASSERT_EQ(kernel::current()->status, kernel::kRun);
        kernel::interrupt_state(true);
        kernel::schedule(150, {7, {1, 0, 0, 0}});
        kernel::schedule(150, {7, {2, 0, 0, 0}});
        kernel::schedule(150, {6, {3, 0, 0, 0}});
        kernel::schedule(150, {5, {4, 0, 0, 0}});
        run(200);
        EXPECT_EQ(g_fired, (std::vector<Fired>{{6, 3, 150}, {5, 4, 150}}));
        ASSERT_EQ(kernel::g_events.size(), 2u);
        EXPECT_EQ(kernel::now(), 300u) << "the thread ran on meanwhile";

        g_fired.clear();
        if (ends == Ends::Resume)
            kernel::interrupt_state(false);
        else
            block_now = true;
        run(10);
        // Blocking ends the slice at once; the next pass, still at that time, fires both.
        ASSERT_EQ(g_fired.size(), 2u);
        EXPECT_EQ(g_fired[0].arg, 1u);
        EXPECT_EQ(g_fired[1].arg, 2u);
        EXPECT_LE(g_fired[0].at, 310u);
    }
}

// The slice is at most 512 cycles and ends at the next job; the catch-up's profile counts the
// calls, the slices and the fired jobs, and the cycles run.
TEST_F(IopTime, SlicesStopAt512CyclesAndAtTheNextJob) {
    iop_test::spawn(at("spin"), 10);
    kernel::schedule(700, {7, {1, 0, 0, 0}});
    cost::g_on = true;
    for (auto &n : cost::g_count) n = 0;
    cost::g_exec_cycles = 0;
    run(2000);
    cost::g_on = false;
    // 512, then 188 up to the job at 700, then 512, 512 and the 276 left.
    EXPECT_EQ(cost::g_count[cost::kIopRun], 1u);
    EXPECT_EQ(cost::g_count[cost::kInterpreter], 5u);
    EXPECT_EQ(cost::g_count[cost::kJobs], 1u);
    EXPECT_EQ(cost::g_exec_cycles, 2000u);
    EXPECT_EQ(g_fired, (std::vector<Fired>{{7, 1, 700}}));
    EXPECT_EQ(kernel::now(), 2000u);
}

// A thread whose first instruction traps into a blocking built-in costs exactly one cycle; the
// next pass runs another thread.
TEST_F(IopTime, ABlockingCallAsTheFirstInstructionCostsOneCycle) {
    const u32 sleep = iop_test::builtin([](Cpu &c) { kernel::block(c, kernel::WaitKind::Sleep, 0); });
    const s32 first = iop_test::spawn(sleep, 5);  // enters the stub itself
    const s32 second = iop_test::spawn(at("spin"), 20);
    run(1);
    EXPECT_EQ(kernel::now(), 1u);
    EXPECT_EQ(kernel::thread(first)->status, kernel::kWait);
    EXPECT_EQ(kernel::g_current, first) << "the switch waits for the next pass";
    run(1);
    EXPECT_EQ(kernel::g_current, second);
    EXPECT_EQ(kernel::now(), 2u);
}

// A job kind without a function can only come from a damaged state: it is dropped, reported once.
TEST_F(IopTime, AJobWithoutAFunctionIsDroppedWithOneReport) {
    kernel::register_job(12, nullptr);
    kernel::schedule(10, {12, {0, 0, 0, 0}});
    kernel::schedule(20, {12, {0, 0, 0, 0}});
    kernel::schedule(30, {7, {5, 0, 0, 0}});
    EXPECT_EQ(iop_test::run_captured(100), "[iop] timed job of kind 12 has no function; dropped\n");
    EXPECT_EQ(g_fired, (std::vector<Fired>{{7, 5, 30}}));
}

}  // namespace time_test
}  // namespace
