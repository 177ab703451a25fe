// The thread library: delays, alarms and the clock in IOP cycles; sleeping and wake-up counts;
// suspension; priorities and the rotation of the ready queue; starts, restarts, exits,
// termination and deletion; the status records and id lists; waits where the caller cannot wait;
// threads that leave a wait never take a later signal; and a gcc-built module whose two threads
// take turns through a semaphore and an event flag while an alarm ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace thbase_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::call_export;
using iop_test::put_word;
using iop_test::run;
using iop_test::Script;
using iop_test::step;
using iop_test::word;
using kernel::WaitKind;

constexpr u32 kBlock = 0x00080000;   // parameter blocks and clock values
constexpr u32 kRecord = 0x00080100;  // records the exports write
constexpr u32 kJunk = 0xDEADBEEF;

u32 u(s32 v) { return static_cast<u32>(v); }

void put_clock(u32 address, u64 value) {
    put_word(address, static_cast<u32>(value));
    put_word(address + 4, static_cast<u32>(value >> 32));
}
u64 clock_at(u32 address) { return word(address) | static_cast<u64>(word(address + 4)) << 32; }

// The time of the queued job of this kind for this thread or alarm (args 0), or 0.
u64 job_time(u32 kind, u32 arg0) {
    for (const kernel::Event &e : kernel::events_in_order())
        if (e.job.kind == kind && e.job.args[0] == arg0) return e.time;
    return 0;
}

s32 create_sema(s32 count) {
    put_word(kBlock, 0);
    put_word(kBlock + 4, 0);
    put_word(kBlock + 8, u(count));
    put_word(kBlock + 12, 0);
    return call_export("thsemap", 4, {kBlock});
}

s32 create_flag() {
    put_word(kBlock, 0);
    put_word(kBlock + 4, 0);
    put_word(kBlock + 8, 0);
    return call_export("thevent", 4, {kBlock});
}

using IopThbase = iop_test::WithScripts;

// DelayThread(0) waits one cycle, not none; DelayThread(1000) 36,864 cycles. Each wait is a job at
// the call's time plus the delay, and the thread, alone, resumes exactly then.
TEST_F(IopThbase, DelaysInIopCycles) {
    std::vector<u64> called, queued;
    auto delay = [&](u32 microseconds) {
        return [&, microseconds](Cpu &c) {
            called.push_back(kernel::now());
            EXPECT_EQ(call_export(c, "thbase", 33, {microseconds}), 0);
            queued.push_back(job_time(kernel::kJobDelayWake, u(kernel::g_current)));
        };
    };
    Script &s = script({delay(0), delay(1000), [&](Cpu &) { called.push_back(kernel::now()); }});
    run(100'000);
    ASSERT_EQ(called.size(), 3u);
    EXPECT_EQ(queued[0], called[0] + 1);
    EXPECT_EQ(called[1] - called[0], 1u);
    EXPECT_EQ(queued[1], called[1] + 36'864);
    EXPECT_EQ(called[2] - called[1], 36'864u);
    EXPECT_EQ(s.results, (std::vector<s32>{0, 0, 0}));
}

// A delay ended early by ReleaseWaitThread takes its wake-up job with it: a second delay of the
// thread is not cut short by the first one's job.
TEST_F(IopThbase, ADelayReleasedEarlyDropsItsWakeUp) {
    std::vector<u64> called;
    auto delay = [&](u32 microseconds) {
        return [&, microseconds](Cpu &c) {
            called.push_back(kernel::now());
            call_export(c, "thbase", 33, {microseconds});
        };
    };
    Script &s = script({delay(1000), delay(2000), [&](Cpu &) { called.push_back(kernel::now()); }});
    run(1000);
    EXPECT_EQ(call_export("thbase", 18, {u(s.id)}), 0);
    run(100'000);
    ASSERT_EQ(called.size(), 3u);
    EXPECT_EQ(s.results, (std::vector<s32>{-418, 0, 0}));
    EXPECT_EQ(called[2] - called[1], 73'728u) << "the whole second delay";
}

// An alarm fires its clock value after SetAlarm (one cycle for 0); a handler that answers 0x1000
// is called again 4,096 cycles after its call, under a new id; one that answers 0 is done.
TEST_F(IopThbase, AlarmsInIopCycles) {
    std::vector<u64> calls;
    std::vector<std::vector<u64>> ids_seen;
    const u32 handler = iop_test::builtin([&](Cpu &c) {
        calls.push_back(kernel::now());
        std::vector<u64> ids;
        for (const auto &[id, alarm] : kernel::g_alarms) ids.push_back(id);
        ids_seen.push_back(ids);
        EXPECT_EQ(c.r[iop::kA0], 0x77u);
        EXPECT_TRUE(kernel::in_interrupt());
        c.r[iop::kV0] = calls.size() == 1 ? 0x1000 : 0;
    });
    run(500);
    const u64 set_at = kernel::now();
    put_clock(kBlock, 0);
    EXPECT_EQ(call_export("thbase", 35, {kBlock, handler, 0x77}), 0);
    EXPECT_EQ(job_time(kernel::kJobAlarm, 1), set_at + 1);
    run(2);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], set_at + 1);
    EXPECT_TRUE(ids_seen[0].empty()) << "the alarm that fires is out of the table";
    ASSERT_TRUE(kernel::g_alarms.contains(2)) << "called again under a new id";
    EXPECT_EQ(job_time(kernel::kJobAlarm, 2), calls[0] + 0x1000);
    run(10'000);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1] - calls[0], 4'096u);
    EXPECT_TRUE(kernel::g_alarms.empty());

    // iSetAlarm is the same call; its 64-bit clock value is read whole.
    put_clock(kBlock, 0x1'0000'0000ull);
    EXPECT_EQ(call_export("thbase", 36, {kBlock, handler, 0x77}), 0);
    EXPECT_EQ(job_time(kernel::kJobAlarm, 3), kernel::now() + 0x1'0000'0000ull);
}

// A cancelled alarm is never called, though its job stays queued; its record stays, inactive.
TEST_F(IopThbase, ACancelledAlarmIsNeverCalled) {
    std::vector<u32> args;
    const u32 handler = iop_test::builtin([&](Cpu &c) {
        args.push_back(c.r[iop::kA0]);
        c.r[iop::kV0] = 0;
    });
    put_clock(kBlock, 100);
    call_export("thbase", 35, {kBlock, handler, 5});
    call_export("thbase", 35, {kBlock, handler, 6});
    EXPECT_EQ(call_export("thbase", 37, {handler, 5}), 0);
    EXPECT_EQ(call_export("thbase", 38, {handler, 9}), 0) << "none matched";
    run(1000);
    EXPECT_EQ(args, (std::vector<u32>{6}));
    ASSERT_TRUE(kernel::g_alarms.contains(1));
    EXPECT_FALSE(kernel::g_alarms.at(1).active);
    EXPECT_EQ(kernel::g_alarms.size(), 1u);
}

TEST_F(IopThbase, ClockConversions) {
    struct Case {
        u64 clock;
        u32 seconds, microseconds;
    };
    const Case cases[] = {
        {36'864'000, 1, 0},
        {36'864'000 + 5 * 36'864 + 36'863, 1, 5'999},
        {36'863, 0, 999},
        {0x0010'0000'0000'0000ull, 122'167'958, 641'777},  // clock x 1000 wraps at 64 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clock);
        put_clock(kBlock, c.clock);
        EXPECT_EQ(call_export("thbase", 40, {kBlock, kRecord, kRecord + 4}), 0);
        EXPECT_EQ(word(kRecord), c.seconds);
        EXPECT_EQ(word(kRecord + 4), c.microseconds);
    }
    EXPECT_EQ(call_export("thbase", 39, {1000, kRecord}), 0);
    EXPECT_EQ(clock_at(kRecord), 36'864u);
    EXPECT_EQ(call_export("thbase", 39, {0xFFFFFFFF, kRecord}), 0);
    EXPECT_EQ(clock_at(kRecord), 158'329'674'362u);

    kernel::g_now = 0x1'2345'6789ull;
    EXPECT_EQ(call_export("thbase", 34, {kRecord}), 0);
    EXPECT_EQ(clock_at(kRecord), 0x1'2345'6789ull);
    EXPECT_EQ(u(call_export("thbase", 43)), 0x2345'6789u);
}

// Wake-ups given to a thread that does not sleep are counted: its next sleeps return at once.
TEST_F(IopThbase, WakeUpCounts) {
    Script &t = script({step("thbase", 24), step("thbase", 24), step("thbase", 24)});
    EXPECT_EQ(call_export("thbase", 25, {u(t.id)}), 0);
    EXPECT_EQ(call_export("thbase", 26, {u(t.id)}), 0) << "iWakeupThread is the same";
    EXPECT_EQ(kernel::thread(t.id)->wakeups, 2);
    run(100);
    EXPECT_EQ(t.results, (std::vector<s32>{0, 0}));
    EXPECT_EQ(kernel::thread(t.id)->wait_kind, WaitKind::Sleep);
    EXPECT_EQ(call_export("thbase", 25, {u(t.id)}), 0);
    EXPECT_EQ(kernel::thread(t.id)->wakeups, 0) << "a sleeper is woken, not counted";
    run(100);
    EXPECT_EQ(t.results, (std::vector<s32>{0, 0, 0}));

    const s32 other = kernel::create_thread(at("spin"), 0x800, 10, 0, 0, 0);
    call_export("thbase", 25, {u(other)});
    call_export("thbase", 25, {u(other)});
    EXPECT_EQ(call_export("thbase", 27, {u(other)}), 2);
    EXPECT_EQ(call_export("thbase", 28, {u(other)}), 0);
}

TEST_F(IopThbase, SuspendAndResume) {
    struct Case {
        u32 status;
        u32 number;  // 29 SuspendThread, 31 ResumeThread
        s32 result;
        u32 after;
    };
    const Case cases[] = {
        {kernel::kWait, 29, 0, kernel::kWaitSuspend}, {kernel::kWaitSuspend, 29, -1, kernel::kWaitSuspend},
        {kernel::kSuspend, 29, -1, kernel::kSuspend}, {kernel::kDormant, 29, -413, kernel::kDormant},
        {kernel::kReady, 29, 0, kernel::kSuspend},    {kernel::kWaitSuspend, 31, 0, kernel::kWait},
        {kernel::kSuspend, 31, 0, kernel::kReady},    {kernel::kWait, 31, -415, kernel::kWait},
        {kernel::kReady, 31, -415, kernel::kReady},   {kernel::kDormant, 31, -415, kernel::kDormant},
    };
    const s32 id = kernel::create_thread(at("spin"), 0x800, 10, 0, 0, 0);
    kernel::Thread &t = *kernel::thread(id);
    for (const Case &c : cases) {
        for (const u32 number : {c.number, c.number + 1}) {  // the i variant alike
            SCOPED_TRACE(testing::Message() << "status " << c.status << " export " << number);
            t.status = c.status;
            EXPECT_EQ(call_export("thbase", number, {u(id)}), c.result);
            EXPECT_EQ(t.status, c.after);
        }
    }
    EXPECT_EQ(call_export("thbase", 29, {0}), -406);
    EXPECT_EQ(call_export("thbase", 31, {0}), -406);
    EXPECT_EQ(call_export("thbase", 29, {99}), -407);

    // A thread that suspends itself stops running until it is resumed.
    Script &self = script({[&](Cpu &c) { call_export(c, "thbase", 29, {u(kernel::g_current)}); }, note('r')});
    run(100);
    EXPECT_EQ(kernel::thread(self.id)->status, kernel::kSuspend);
    EXPECT_EQ(log, "");
    EXPECT_EQ(call_export("thbase", 31, {u(self.id)}), 0);
    run(100);
    EXPECT_EQ(log, "r");
}

TEST_F(IopThbase, PrioritiesAndTheRotationOfTheReadyQueue) {
    const s32 id = kernel::create_thread(at("spin"), 0x800, 12, 0, 0, 0);
    EXPECT_EQ(call_export("thbase", 14, {u(id), 3}), 0);
    EXPECT_EQ(kernel::thread(id)->priority, 3);
    EXPECT_EQ(call_export("thbase", 15, {u(id), 0}), 0);
    EXPECT_EQ(kernel::thread(id)->priority, 12) << "0 restores the creation priority";
    EXPECT_EQ(call_export("thbase", 14, {99, 3}), -407);
    EXPECT_EQ(call_export("thbase", 42), 127) << "no thread runs";

    // The rotation lets every ready thread of the priority run first, also one woken after it.
    Script &sleeper = script({step("thbase", 24), note('C')});
    run(100);
    s32 priority = 0;
    Script &a = script({step("thbase", 25, {u(sleeper.id)}), step("thbase", 16, {11}), note('a'),
                        step("thbase", 16, {0}), note('A'), [&](Cpu &c) { priority = call_export(c, "thbase", 42); }});
    script({note('B')});
    run(1000);
    EXPECT_EQ(log, "aBCA");
    EXPECT_EQ(a.results.size(), 6u);
    EXPECT_EQ(priority, 10);
}

// Starting a ready or waiting thread restarts it at its entry with fresh registers, out of its
// wait; the running thread restarted by StartThread(0) does so too.
TEST_F(IopThbase, StartRestartsAtTheEntryWithFreshRegisters) {
    const s32 sema = create_sema(0);
    Script &waiting = script({step("thsemap", 8, {u(sema)}), note('w')});
    run(100);
    ASSERT_EQ(kernel::thread(waiting.id)->status, kernel::kWait);
    kernel::thread(waiting.id)->regs.r[8] = kJunk;
    EXPECT_EQ(call_export("thbase", 6, {u(waiting.id), 0x44}), 0);
    const kernel::Thread &w = *kernel::thread(waiting.id);
    EXPECT_EQ(w.status, kernel::kReady);
    EXPECT_EQ(w.wait_kind, WaitKind::None);
    EXPECT_EQ(w.regs.pc, waiting.stub);
    EXPECT_EQ(w.regs.r[iop::kA0], 0x44u);
    EXPECT_EQ(w.regs.r[8], 0u);
    EXPECT_TRUE(kernel::g_semas.at(sema).waiters.empty());
    EXPECT_EQ(call_export("thbase", 7, {u(waiting.id), 2, 0x1234}), 0);
    EXPECT_EQ(w.regs.r[iop::kA0], 2u);
    EXPECT_EQ(w.regs.r[iop::kA1], 0x1234u);

    // StartThread(0): the caller goes on at its entry, a0 the argument, every other register fresh.
    std::vector<Cpu> entries;
    const u32 entry = iop_test::builtin([&](Cpu &c) {
        entries.push_back(c);
        if (entries.size() > 1) return;
        for (int r = 8; r < 26; ++r) c.r[r] = kJunk;
        c.hi = c.lo = kJunk;
        call_export(c, "thbase", 6, {0, 0x77});
    });
    const s32 id = kernel::create_thread(entry, 0x800, 5, 0x8000, 0, 0);
    kernel::start_thread(id, 1, 2);
    run(100);
    ASSERT_EQ(entries.size(), 2u) << "entered again";
    const kernel::Thread &t = *kernel::thread(id);
    Cpu fresh{};
    fresh.r[iop::kA0] = 0x77;
    fresh.r[iop::kGp] = 0x8000;
    fresh.r[iop::kSp] = t.stack + t.stack_size - 16;
    fresh.r[iop::kRa] = kernel::g_exit_stub;
    fresh.pc = kernel::g_exit_stub;  // the trap's return, as at the first entry
    fresh.npc = kernel::g_exit_stub + 4;
    fresh.sr = 0x401;
    EXPECT_EQ(std::memcmp(&entries[1], &fresh, sizeof fresh), 0);
    EXPECT_EQ(t.status, kernel::kDormant) << "and then returned";
}

// Restarted from an alarm handler, the interrupted thread goes on at its entry as well.
TEST_F(IopThbase, AnAlarmHandlerRestartsTheInterruptedThread) {
    std::vector<std::pair<u32, u32>> seen;  // a0 and r8 at each entry
    u32 entry = 0;
    entry = iop_test::builtin([&](Cpu &c) {
        if (seen.size() < 10'000) seen.emplace_back(c.r[iop::kA0], c.r[8]);
        c.r[iop::kA0] = 0x99;
        c.r[8] = kJunk;
        c.pc = entry;  // enters itself again: it runs until the alarm restarts it
        c.npc = entry + 4;
    });
    const s32 id = kernel::create_thread(entry, 0x800, 5, 0, 0, 0);
    const u32 handler = iop_test::builtin([&](Cpu &c) {
        EXPECT_EQ(kernel::g_current, id);
        call_export(c, "thbase", 6, {0, 0x55});
        c.r[iop::kV0] = 0;
    });
    put_clock(kBlock, 1000);
    call_export("thbase", 35, {kBlock, handler, 0});
    kernel::start_thread(id, 0x11, 0);
    run(2'000);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(0x11u, 0u));
    EXPECT_EQ(seen[1], std::make_pair(0x99u, kJunk));
    const auto restart = std::find_if(seen.begin(), seen.end(), [](const auto &e) { return e.first == 0x55; });
    ASSERT_NE(restart, seen.end()) << "restarted with the new argument";
    EXPECT_EQ(restart->second, 0u) << "and fresh registers";
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto &e) { return e.second == 0; }), 2)
        << "entered fresh twice: at its start and at the restart";
}

TEST_F(IopThbase, ExitTerminateAndDelete) {
    // ExitThread leaves v0 alone; ExitDeleteThread deletes the thread one cycle later.
    Script &exits = script({[](Cpu &c) {
        c.r[iop::kV0] = 0x1234;
        call_export(c, "thbase", 8);
    }});
    Script &deletes = script({[](Cpu &c) { call_export(c, "thbase", 9); }});
    run(2);
    EXPECT_EQ(kernel::thread(exits.id)->status, kernel::kDormant);
    EXPECT_EQ(kernel::thread(exits.id)->regs.r[iop::kV0], 0x1234u);
    run(100);
    EXPECT_EQ(kernel::thread(deletes.id), nullptr);
    EXPECT_EQ(exits.results.size(), 0u);

    // The running thread: DeleteThread(0) refused, TerminateThread(0) and of its own id change nothing.
    std::vector<s32> results;
    Script &self = script({[&](Cpu &c) {
        results.push_back(call_export(c, "thbase", 5, {0}));
        results.push_back(call_export(c, "thbase", 10, {0}));
        results.push_back(call_export(c, "thbase", 11, {u(kernel::g_current)}));
        results.push_back(static_cast<s32>(kernel::current()->status));
    }});
    run(100);
    EXPECT_EQ(results, (std::vector<s32>{-414, 0, 0, static_cast<s32>(kernel::kRun)}));
    EXPECT_EQ(self.results.size(), 1u) << "it went on";

    // Another thread: terminated (DORMANT, out of its wait), then deleted with its stack.
    Script &sleeper = script({step("thbase", 24)});
    run(100);
    EXPECT_EQ(call_export("thbase", 5, {u(sleeper.id)}), -414);
    EXPECT_EQ(call_export("thbase", 10, {u(sleeper.id)}), 0);
    EXPECT_EQ(kernel::thread(sleeper.id)->status, kernel::kDormant);
    EXPECT_EQ(kernel::thread(sleeper.id)->wait_kind, WaitKind::None);
    const u32 stack = kernel::thread(sleeper.id)->stack;
    EXPECT_EQ(call_export("thbase", 5, {u(sleeper.id)}), 0);
    EXPECT_EQ(kernel::thread(sleeper.id), nullptr);
    EXPECT_FALSE(kernel::g_used.contains(stack));

    for (const u32 number :
         {5u, 6u, 7u, 10u, 11u, 14u, 15u, 18u, 19u, 22u, 23u, 25u, 26u, 27u, 28u, 29u, 30u, 31u, 32u, 45u, 46u}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(call_export("thbase", number, {99, kRecord, 64}), -407);
    }
}

TEST_F(IopThbase, CreateThreadReadsItsBlockAndRefusesWithoutAStack) {
    const u32 block[] = {0x2000000, 7, at("spin"), 0x801, 20};
    for (u32 i = 0; i < 5; ++i) put_word(kBlock + 4 * i, block[i]);
    iop::g_cpu.r[iop::kGp] = 0x9000;
    const s32 id = call_export("thbase", 4, {kBlock});
    ASSERT_GT(id, 0);
    const kernel::Thread &t = *kernel::thread(id);
    EXPECT_EQ(t.status, kernel::kDormant);
    EXPECT_EQ(t.attr, 0x2000000u);
    EXPECT_EQ(t.option, 7u);
    EXPECT_EQ(t.entry, at("spin"));
    EXPECT_EQ(t.stack_size, 0x900u);
    EXPECT_EQ(t.init_priority, 20);
    EXPECT_EQ(t.gp, 0x9000u) << "the caller's gp";

    while (kernel::free_max() != 0) kernel::alloc(kernel::free_max(), 0, 0);
    const auto threads = kernel::g_threads.size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export("thbase", 4, {kBlock}), -400);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kernel::g_threads.size(), threads);
}

// ReferThreadStatus's 48 bytes; ReferThreadRunStatus and ReferSystemStatus zero every word below
// the size given first; the free stack of a thread.
TEST_F(IopThbase, StatusRecords) {
    const s32 sema = create_sema(0);
    Script &waiter = script({step("thsemap", 8, {u(sema)})}, 14);
    run(100);
    kernel::Thread &t = *kernel::thread(waiter.id);
    t.wakeups = 3;
    EXPECT_EQ(call_export("thbase", 22, {u(waiter.id), kRecord}), 0);
    const u32 expected[] = {0, 0, kernel::kWait, waiter.stub, t.stack, 0x800, 0, 14, 14, 3, u(sema), 3};
    for (u32 i = 0; i < 12; ++i) EXPECT_EQ(word(kRecord + 4 * i), expected[i]) << "word " << i;
    EXPECT_EQ(call_export("thbase", 23, {u(waiter.id), 0}), 0) << "no record, nothing written";

    struct Case {
        u32 number;
        u32 size;
        s32 result;
        u32 zeroed;  // bytes
    };
    const Case cases[] = {
        {45, 43, -432, 0}, {45, 44, 0, 44}, {45, 45, 0, 48}, {45, 0x101, 0, 0x104},
        {44, 63, -1, 0},   {44, 64, 0, 64}, {44, 66, 0, 68},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.number << " size " << c.size);
        for (u32 i = 0; i < 0x110; i += 4) put_word(kRecord + i, 0x5A5A5A5A);
        const s32 result = c.number == 45 ? call_export("thbase", 45, {u(waiter.id), kRecord, c.size})
                                          : call_export("thbase", 44, {kRecord, c.size});
        EXPECT_EQ(result, c.result);
        u32 kept = 0;
        for (u32 i = 0; i < 0x110; i += 4)
            if (word(kRecord + i) == 0x5A5A5A5A) ++kept;
        EXPECT_EQ(kept, (0x110 - c.zeroed) / 4);
        if (c.result != 0) continue;
        if (c.number == 45) {
            const u32 run_status[] = {kernel::kWait, 14, 3, u(sema), 3};
            for (u32 i = 0; i < 5; ++i) EXPECT_EQ(word(kRecord + 4 * i), run_status[i]) << "word " << i;
        } else {
            EXPECT_EQ(word(kRecord), 0u);
            EXPECT_EQ(word(kRecord + 4), 32u);
            EXPECT_EQ(word(kRecord + 28), static_cast<u32>(kernel::switch_count()));
        }
    }
    EXPECT_EQ(call_export("thbase", 45, {u(-1), kRecord, 64}), -407);

    // Free stack: the saved sp's distance from the stack's bottom; all of it for a DORMANT thread
    // or an sp outside the stack.
    EXPECT_EQ(call_export("thbase", 46, {u(waiter.id)}), static_cast<s32>(t.regs.r[iop::kSp] - t.stack));
    t.regs.r[iop::kSp] = 0x100;
    EXPECT_EQ(call_export("thbase", 46, {u(waiter.id)}), 0x800);
    const s32 dormant = kernel::create_thread(at("spin"), 0x300, 10, 0, 0, 0);
    EXPECT_EQ(call_export("thbase", 46, {u(dormant)}), 0x300);
    EXPECT_EQ(call_export("thbase", 21), 4096);
    EXPECT_EQ(call_export("thbase", 41), 0);
    EXPECT_EQ(call_export("thbase", 12), 0);
    EXPECT_EQ(call_export("thbase", 13), 0);
    EXPECT_EQ(call_export("thbase", 20), 0) << "no thread runs";
}

TEST_F(IopThbase, IdLists) {
    kernel::g_next_object = 10;  // ids 2-9 name kinds of object, not objects
    const s32 semas[] = {create_sema(0), create_sema(0), create_sema(0)};
    const s32 flag = create_flag();
    Script &sleeper = script({step("thbase", 24)});
    Script &delayer = script({step("thbase", 33, {1000})});
    Script &on_flag = script({step("thevent", 10, {u(flag), 1, 0, 0})});
    Script &on_sema = script({step("thsemap", 8, {u(semas[1])})});
    run(100);
    const s32 dormant = kernel::create_thread(at("spin"), 0x100, 10, 0, 0, 0);

    struct Case {
        s32 type;
        std::vector<s32> ids;
    };
    const Case cases[] = {
        {1, {sleeper.id, delayer.id, on_flag.id, on_sema.id, dormant}},
        {2, {semas[0], semas[1], semas[2]}},
        {3, {flag}},
        {4, {}},
        {7, {sleeper.id}},
        {8, {delayer.id}},
        {9, {dormant}},
        {flag, {on_flag.id}},
        {semas[1], {on_sema.id}},
        {semas[2], {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        put_word(kRecord + 0x80, 0xEEEE);
        const s32 written = call_export("thbase", 47, {u(c.type), kRecord, 16, kRecord + 0x80});
        EXPECT_EQ(written, static_cast<s32>(c.ids.size()));
        for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(word(kRecord + 4 * i), u(c.ids[i]));
        EXPECT_EQ(word(kRecord + 0x80), c.ids.size());
    }
    // A one-entry buffer takes one id and the total tells how many there are.
    put_word(kRecord + 4, 0xEEEE);
    EXPECT_EQ(call_export("thbase", 47, {2, kRecord, 1, kRecord + 0x80}), 1);
    EXPECT_EQ(word(kRecord), u(semas[0]));
    EXPECT_EQ(word(kRecord + 4), 0xEEEEu);
    EXPECT_EQ(word(kRecord + 0x80), 3u);
    EXPECT_EQ(call_export("thbase", 47, {2, kRecord, 0, 0}), 0) << "no entries, no total";
    EXPECT_EQ(call_export("thbase", 47, {2, kRecord, u(-1), 0}), 0);
    for (const s32 type : {0, -5, 99, 1000}) EXPECT_EQ(call_export("thbase", 47, {u(type), kRecord, 16, 0}), -431);
}

// A thread that leaves its wait (terminated, terminated and deleted, restarted, released) is out of
// the queue: a later signal or set is not spent on it and does not wake it out of the sleep it
// may be in by then. The next real waiter gets it; with none, a semaphore counts it.
TEST_F(IopThbase, AThreadThatLeftAWaitNeverTakesALaterSignal) {
    enum Leave { Terminate, TerminateDelete, Restart, Release };
    struct Case {
        const char *what;
        Leave leave;
        bool flag;
    };
    const Case cases[] = {
        {"terminated, semaphore", Terminate, false},    {"terminated, event flag", Terminate, true},
        {"deleted, semaphore", TerminateDelete, false}, {"deleted, event flag", TerminateDelete, true},
        {"restarted, semaphore", Restart, false},       {"restarted, event flag", Restart, true},
        {"released, semaphore", Release, false},        {"released, event flag", Release, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 id = u(c.flag ? create_flag() : create_sema(0));
        auto wait = [&] { return c.flag ? step("thevent", 10, {id, 1, 0x10, 0}) : step("thsemap", 8, {id}); };
        auto signal = [&] { return c.flag ? call_export("thevent", 6, {id, 1}) : call_export("thsemap", 6, {id}); };
        auto queue = [&] {
            const std::deque<s32> &q = c.flag ? kernel::g_event_flags.at(id).waiters : kernel::g_semas.at(id).waiters;
            return std::vector<s32>(q.begin(), q.end());
        };
        Script &victim = script({wait(), step("thbase", 24)});
        Script &next = script({wait()});
        run(100);
        ASSERT_EQ(queue(), (std::vector<s32>{victim.id, next.id}));

        switch (c.leave) {
            case Terminate: EXPECT_EQ(call_export("thbase", 10, {u(victim.id)}), 0); break;
            case TerminateDelete:
                EXPECT_EQ(call_export("thbase", 10, {u(victim.id)}), 0);
                EXPECT_EQ(call_export("thbase", 5, {u(victim.id)}), 0);
                break;
            case Restart: EXPECT_EQ(call_export("thbase", 6, {u(victim.id), 0}), 0); break;
            case Release: EXPECT_EQ(call_export("thbase", 18, {u(victim.id)}), 0); break;
        }
        run(100);  // a restarted or released victim goes on into its sleep
        EXPECT_EQ(queue(), (std::vector<s32>{next.id}));
        if (const kernel::Thread *v = kernel::thread(victim.id); v != nullptr && v->status != kernel::kDormant)
            ASSERT_EQ(v->wait_kind, WaitKind::Sleep);
        const std::vector<s32> victim_results = victim.results;

        EXPECT_EQ(signal(), 0);
        run(100);
        EXPECT_EQ(next.results, (std::vector<s32>{0})) << "the next real waiter has it";
        EXPECT_EQ(victim.results, victim_results) << "never woken by it";
        if (const kernel::Thread *v = kernel::thread(victim.id); v != nullptr && v->status != kernel::kDormant)
            EXPECT_EQ(v->wait_kind, WaitKind::Sleep);
        EXPECT_EQ(signal(), 0);
        if (c.flag)
            EXPECT_EQ(kernel::g_event_flags.at(id).bits, 1u);
        else
            EXPECT_EQ(kernel::g_semas.at(id).count, 1) << "counted, not swallowed";
        if (c.leave == Release) EXPECT_EQ(victim.results, (std::vector<s32>{-418}));
        // Leave no sleeper for the next case.
        if (kernel::thread(victim.id) != nullptr) call_export("thbase", 10, {u(victim.id)});
    }
}

// Where the caller cannot wait (an alarm handler, or no thread at all) the waits answer -100 and
// queue nothing, as do the exports that are not allowed there.
TEST_F(IopThbase, WaitsWhereTheCallerCannotWait) {
    const s32 sema = create_sema(0);
    const s32 empty = create_sema(0);
    const s32 ready_sema = create_sema(1);
    const s32 flag = create_flag();
    Script &waiter = script({step("thsemap", 8, {u(sema)})});
    Script &flag_waiter = script({step("thevent", 10, {u(flag), 2, 0, 0})});
    run(100);
    const s32 running = iop_test::spawn(at("spin"), 10);

    struct Call {
        const char *library;
        u32 number;
        std::vector<u32> args;
    };
    const std::vector<Call> calls = {
        {"thsemap", 8, {u(sema)}},           {"thsemap", 8, {u(empty)}}, {"thsemap", 8, {u(ready_sema)}},
        {"thevent", 10, {u(flag), 1, 0, 0}}, {"thbase", 24, {}},         {"thbase", 33, {10}},
    };
    const std::vector<Call> refused_in_handlers = {
        {"thbase", 42, {}}, {"thbase", 45, {0, kRecord, 64}}, {"thbase", 46, {0}}, {"thbase", 47, {1, kRecord, 4, 0}}};
    auto call = [](Cpu &c, const Call &x) {
        int reg = iop::kA0;
        for (u32 a : x.args) c.r[reg++] = a;
        iop::call_hle(c, iop_test::export_id(x.library, x.number));
        return static_cast<s32>(c.r[iop::kV0]);
    };
    std::vector<s32> results;
    const u32 handler = iop_test::builtin([&](Cpu &c) {
        for (const Call &x : calls) results.push_back(call(c, x));
        for (const Call &x : refused_in_handlers) results.push_back(call(c, x));
        c.r[iop::kV0] = 0;
    });
    put_clock(kBlock, 10);
    call_export("thbase", 35, {kBlock, handler, 0});
    const auto events = kernel::events_in_order().size();
    run(100);
    EXPECT_EQ(results, std::vector<s32>(calls.size() + refused_in_handlers.size(), -100));
    EXPECT_EQ(kernel::g_current, running);
    EXPECT_EQ(kernel::thread(running)->status, kernel::kRun);
    EXPECT_EQ(kernel::g_semas.at(sema).waiters, (std::deque<s32>{waiter.id}));
    EXPECT_TRUE(kernel::g_semas.at(empty).waiters.empty());
    EXPECT_EQ(kernel::g_semas.at(ready_sema).count, 1) << "not taken either";
    EXPECT_EQ(kernel::g_event_flags.at(flag).waiters, (std::deque<s32>{flag_waiter.id}));
    EXPECT_EQ(kernel::events_in_order().size(), events - 1) << "the alarm's job gone, no delay queued";

    // With no thread running, from the host.
    kernel::thread(running)->status = kernel::kDormant;
    kernel::reschedule();
    run(10);
    ASSERT_EQ(kernel::g_current, 0);
    for (const Call &x : calls) {
        SCOPED_TRACE(x.number);
        EXPECT_EQ(call(iop::g_cpu, x), -100);
    }
    EXPECT_EQ(kernel::g_semas.at(sema).waiters, (std::deque<s32>{waiter.id}));
    EXPECT_EQ(kernel::g_event_flags.at(flag).waiters, (std::deque<s32>{flag_waiter.id}));
    EXPECT_TRUE(kernel::events_in_order().empty());
}

// The gcc-built module: two threads of one priority take turns through a semaphore and an event
// flag, the second resting 100 microseconds each round, while an alarm ticks each millisecond five
// times. After 300,000 IOP cycles (about 8 ms) the counts stand in the module's memory.
TEST_F(IopThbase, AModulesTwoThreadsTakeTurnsThroughASemaphoreAndAnEventFlag) {
    s32 result = -1;
    const iop_test::Module m = iop_test::load_irx("iop_threads", {}, [&](s32, s32 r) { result = r; });
    ASSERT_GT(m.id, 0);
    run(300'000);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(word(m.at("a_turns")), 8u);
    EXPECT_EQ(word(m.at("b_turns")), 8u);
    EXPECT_EQ(iop_test::text(m.at("order")), "ABABABABABABABAB");
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(word(m.at("seen_bits") + 4 * i), 1u) << "round " << i;
    EXPECT_EQ(word(m.at("alarm_calls")), 5u);
    EXPECT_EQ(word(m.at("b_done")), 0x600Du);
    EXPECT_EQ(word(m.at("failures")), 0u);
    EXPECT_EQ(word(m.at("sema")), 1u);
    EXPECT_EQ(word(m.at("flag")), 2u);
    EXPECT_TRUE(kernel::g_alarms.empty());
    EXPECT_TRUE(iop::idle()) << "both threads ended";
}

}  // namespace thbase_test
}  // namespace
