// IOP threads: creation and start, the order among equal priorities and preemption by a higher
// one, block and wake, deletion, the exit stub and faults.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace sched_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::run;
using kernel::WaitKind;

// Puts guest threads through the IOP scheduler and checks their records, the running id and the
// switch count. A test creates and starts threads, then run() gives them cycles; starting or
// waking a thread only asks for a switch through g_switch, and the switch itself happens in the
// run. Built-ins made from lambdas act from inside a running thread: call_forever calls the
// address in its second argument again and again, with its first argument in a0. A smaller
// priority number means a higher priority, and a current id of 0 means that no thread runs.
class IopSched : public iop_test::WithLoops {};

TEST_F(IopSched, CreateAndStartSetUpTheThread) {
    kernel::g_trace_modules = true;
    testing::internal::CaptureStderr();
    // The stack size is rounded up to a multiple of 0x100, so 0x801 becomes 0x900, and 0x1FF700 +
    // 0x900 is 0x200000, the end of the 2 MB of RAM.
    const s32 id = kernel::create_thread(0x00100040, 0x801, 12, 0x8000, 0x2000000, 7);
    kernel::g_trace_modules = false;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop] thread 1 entry 0x00100040 prio 12\n");
    ASSERT_EQ(id, 1);
    kernel::Thread &t = *kernel::thread(id);
    EXPECT_EQ(t.status, kernel::kDormant);
    EXPECT_EQ(t.stack, 0x1FF700u) << "the stack comes from the top of memory";
    EXPECT_EQ(t.stack_size, 0x900u);
    EXPECT_EQ(kernel::g_used.at(0x1FF700), 0x900u);

    // Spoil the record first: a start must bring back the priority given at creation and clear the
    // wakeup count and the old registers.
    t.priority = 3;
    t.wakeups = 2;
    t.regs.r[9] = 0x1234;
    ASSERT_EQ(kernel::start_thread(id, 0x11, 0x22), &t);
    EXPECT_EQ(t.status, kernel::kReady);
    EXPECT_EQ(t.priority, 12);
    EXPECT_EQ(t.wakeups, 0);
    EXPECT_EQ(t.regs.pc, 0x00100040u);
    EXPECT_EQ(t.regs.npc, 0x00100044u);
    EXPECT_EQ(t.regs.r[iop::kA0], 0x11u);
    EXPECT_EQ(t.regs.r[iop::kA1], 0x22u);
    EXPECT_EQ(t.regs.r[iop::kGp], 0x8000u);
    // The 16 bytes left above the stack pointer are the space a MIPS callee may use to store its
    // four argument registers.
    EXPECT_EQ(t.regs.r[iop::kSp], 0x1FF700u + 0x900 - 16);
    EXPECT_EQ(t.regs.r[iop::kRa], 0x1010u) << "the exit stub";
    EXPECT_EQ(t.regs.sr, 0x401u);
    EXPECT_EQ(t.regs.r[9], 0u);
    EXPECT_TRUE(kernel::g_switch);
    EXPECT_EQ(kernel::start_thread(99, 0, 0), nullptr);
    EXPECT_EQ(kernel::create_thread(0, 0x100, 1, 0, 0, 0), 2) << "ids count on";
}

// A thread whose stack cannot be allocated is refused: no record, no id, nothing runs near 0.
TEST_F(IopSched, AThreadWithoutAStackIsRefused) {
    while (kernel::free_max() != 0) kernel::alloc(kernel::free_max(), 0, 0);  // the rest of the arena
    // A thread with its stack at address 0 could write below the arena, so this copy is compared
    // with memory after the run.
    std::vector<u8> low(iop::g_ram, iop::g_ram + kernel::kArenaStart);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kernel::create_thread(at("count_forever"), 0x800, 10, 0, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop] out of memory allocating 0x800\n");
    EXPECT_TRUE(kernel::g_threads.empty());
    // A refused creation does not use up an id.
    EXPECT_EQ(kernel::g_next_thread, 1);
    // Id 0 is what the refusal returned; passing it on starts nothing.
    EXPECT_EQ(kernel::start_thread(0, 0, 0), nullptr);
    run(10'000);
    EXPECT_EQ(std::memcmp(low.data(), iop::g_ram, low.size()), 0);
}

// Equal priorities run in the order they became ready; a higher priority made ready while B runs
// takes over at the next pass, and B, preempted, still comes before A, which became ready later.
TEST_F(IopSched, EqualPrioritiesKeepTheirOrderAndAHigherOneTakesOver) {
    std::string log;
    std::map<char, int> calls;
    s32 c_id = 0;
    u32 note = 0;
    // The lambda holds note by reference because its address is known only once builtin returns,
    // and C needs that address when it is started from here.
    note = iop_test::builtin([&](Cpu &c) {
        const char who = static_cast<char>(c.r[iop::kA0]);
        log += who;
        // B's second call starts C and returns without blocking. If B slept here, C would take
        // over from a waiting thread and nothing would be preempted.
        if (who == 'B' && ++calls[who] == 2) {
            kernel::start_thread(c_id, 'C', note);
            return;
        }
        kernel::block(c, WaitKind::Sleep, 0);
    });
    const s32 a = kernel::create_thread(at("call_forever"), 0x800, 10, 0, 0, 0);
    const s32 b = kernel::create_thread(at("call_forever"), 0x800, 10, 0, 0, 0);
    c_id = kernel::create_thread(at("call_forever"), 0x800, 9, 0, 0, 0);
    // B starts first although A has the lower id, so the log shows that the order follows
    // readiness and not ids.
    kernel::start_thread(b, 'B', note);
    kernel::start_thread(a, 'A', note);
    run(1000);
    EXPECT_EQ(log, "BA");
    EXPECT_TRUE(iop::idle());

    // B runs first, logs its second letter and starts C, which preempts it, logs and sleeps. B
    // goes on ahead of A, logs a third time and sleeps, then A logs: "BCBA" is added to "BA".
    kernel::wake(*kernel::thread(b), 0);
    kernel::wake(*kernel::thread(a), 0);
    run(1000);
    EXPECT_EQ(log, "BABCBA");
    EXPECT_EQ(kernel::g_current, 0);
}

TEST_F(IopSched, ARunningThreadThatWakesAnEqualOneKeepsRunning) {
    const s32 sleeper = iop_test::spawn(iop_test::builtin([](Cpu &c) { kernel::block(c, WaitKind::Sleep, 0); }), 10);
    run(10);
    ASSERT_EQ(kernel::thread(sleeper)->status, kernel::kWait);
    int calls = 0;
    const u32 waker = iop_test::builtin([&](Cpu &) {
        // Only the first call wakes the sleeper; the later ones return at once and keep the runner
        // looping.
        if (++calls == 1) kernel::wake(*kernel::thread(sleeper), 5);
    });
    const s32 runner = iop_test::spawn(at("call_forever"), 10, 0, waker);
    run(1);  // the switch to the runner
    // Counted after the runner has taken over, so that any further switch would be one caused by
    // the wake.
    const u64 switches = kernel::switch_count();
    run(1000);
    EXPECT_GT(calls, 10);
    EXPECT_EQ(kernel::g_current, runner);
    EXPECT_EQ(kernel::switch_count(), switches);
    EXPECT_EQ(kernel::thread(sleeper)->status, kernel::kReady);
    // The value given to wake is already in the sleeper's v0, as the result of its blocking call,
    // though it has not run since.
    EXPECT_EQ(kernel::thread(sleeper)->regs.r[iop::kV0], 5u);
}

// Blocking with no running thread is refused with a line and changes nothing.
TEST_F(IopSched, BlockingOutsideAThreadIsRefused) {
    const s32 id = kernel::create_thread(at("spin"), 0x800, 10, 0, 0, 0);
    // The odd pc marks these registers: had block saved them into the dormant thread, its pc would
    // no longer be 0.
    Cpu regs = iop::g_cpu;
    regs.pc = 0x4444;
    testing::internal::CaptureStderr();
    kernel::block(regs, WaitKind::Sema, 9);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop] blocking call outside a thread (kind 3)\n");
    EXPECT_FALSE(kernel::g_switch);
    EXPECT_EQ(kernel::thread(id)->status, kernel::kDormant);
    EXPECT_EQ(kernel::thread(id)->wait_kind, WaitKind::None);
    EXPECT_EQ(kernel::thread(id)->regs.pc, 0u);
}

TEST_F(IopSched, WakeEndsOnlyAWait) {
    struct Case {
        u32 status;
        u32 after;
        bool switches;
    };
    // Waking a thread that is both waiting and suspended ends only the wait; it stays suspended,
    // so no switch is asked for.
    const Case cases[] = {
        {kernel::kWait, kernel::kReady, true},       {kernel::kWaitSuspend, kernel::kSuspend, false},
        {kernel::kReady, kernel::kReady, false},     {kernel::kSuspend, kernel::kSuspend, false},
        {kernel::kDormant, kernel::kDormant, false},
    };
    const s32 id = kernel::create_thread(at("spin"), 0x800, 10, 0, 0, 0);
    kernel::Thread &t = *kernel::thread(id);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // The wait kind and v0 are set even for states that do not wait, so that a wake which
        // touched them would show.
        t.status = c.status;
        t.wait_kind = WaitKind::Sema;
        t.regs.r[iop::kV0] = 1;
        kernel::g_switch = false;
        kernel::wake(t, 0xFFFFFE6A);
        const bool waited = c.status == kernel::kWait || c.status == kernel::kWaitSuspend;
        EXPECT_EQ(t.status, c.after);
        EXPECT_EQ(kernel::g_switch, c.switches);
        EXPECT_EQ(t.wait_kind, waited ? WaitKind::None : WaitKind::Sema);
        EXPECT_EQ(t.regs.r[iop::kV0], waited ? 0xFFFFFE6Au : 1u);
    }
}

TEST_F(IopSched, OnlyADormantThreadThatDoesNotRunCanBeDeleted) {
    const s32 running = iop_test::spawn(at("spin"), 10);
    const s32 ready = iop_test::spawn(at("spin"), 20);
    const s32 dormant = kernel::create_thread(at("spin"), 0x800, 10, 0, 0, 0);
    run(10);
    ASSERT_EQ(kernel::g_current, running);
    EXPECT_FALSE(kernel::delete_thread(99));
    EXPECT_FALSE(kernel::delete_thread(ready));
    EXPECT_FALSE(kernel::delete_thread(running));
    // A dormant status alone is not enough: the thread is refused for as long as its id is the
    // current one.
    kernel::current()->status = kernel::kDormant;  // still the running id
    EXPECT_FALSE(kernel::delete_thread(running));
    // Read now, because the record is gone after the deletion and the stack's release is still to
    // be checked.
    const u32 stack = kernel::thread(dormant)->stack;
    ASSERT_TRUE(kernel::g_used.contains(stack));
    EXPECT_TRUE(kernel::delete_thread(dormant));
    EXPECT_EQ(kernel::thread(dormant), nullptr);
    EXPECT_FALSE(kernel::g_used.contains(stack));
    EXPECT_EQ(kernel::thread_ids(), (std::vector<s32>{running, ready}));
}

// The entry's return reaches the exit stub: DORMANT, registers kept, on_exit run once.
TEST_F(IopSched, AThreadWhoseEntryReturnsBecomesDormantAndRunsOnExitOnce) {
    const s32 id = kernel::create_thread(at("return_a0"), 0x800, 10, 0, 0, 0);
    int exits = 0;
    s32 result = 0;
    // Set before the start, which must keep it. It reads 5 from the saved v0, so the registers are
    // stored before on_exit is called.
    kernel::thread(id)->on_exit = [&] {
        ++exits;
        result = static_cast<s32>(kernel::thread(id)->regs.r[iop::kV0]);
    };
    kernel::start_thread(id, 5, 0);
    run(100);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(result, 5);
    EXPECT_EQ(kernel::thread(id)->status, kernel::kDormant);
    EXPECT_FALSE(kernel::thread(id)->on_exit);
    EXPECT_EQ(kernel::g_current, 0);
    // The second run returns 6 but leaves the count at 1, since on_exit was cleared after its
    // first call.
    kernel::start_thread(id, 6, 0);
    run(100);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(kernel::thread(id)->regs.r[iop::kV0], 6u);
}

// A fault stops the running thread where it is, without saving its registers; the next one runs.
TEST_F(IopSched, AFaultStopsTheRunningThread) {
    const s32 bad = iop_test::spawn(at("bad_word"), 5);
    const s32 next = iop_test::spawn(at("spin"), 10);
    char expected[200];
    // The fault line shows a pc one word past the bad instruction, as the live pc has already
    // moved on. The ra is the exit stub, because the fault hits the thread's entry itself.
    std::snprintf(expected, sizeof expected,
                  "[iop] unknown instruction F8000000 at 0x%08X (ra 0x00001010)\n"
                  "[iop] fault: unknown instruction (pc 0x%08X thread %d)\n",
                  at("bad_word"), at("bad_word") + 4, bad);
    EXPECT_EQ(iop_test::run_captured(100), expected);
    EXPECT_EQ(kernel::thread(bad)->status, kernel::kDormant);
    // This is still the pc set by the start; a save would have stored the live one, 4 bytes
    // further on.
    EXPECT_EQ(kernel::thread(bad)->regs.pc, at("bad_word")) << "not saved";
    EXPECT_EQ(kernel::g_current, next);
}

}  // namespace sched_test
}  // namespace
