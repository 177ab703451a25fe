/*
 * Drives the emulated kernel's thread scheduler through its globals: the table g_threads, the
 * current id g_current and the live registers g_cpu. A typical test fills the table, sets a pc,
 * calls one kernel function and checks whose registers are live and what was saved in the thread
 * contexts. Two pc values steer control. The kUnwind bit makes generated code return to the main
 * loop, where service clears it, and kIdlePc is both the resting place of an idle machine and the
 * address a finished thread returns to.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel.hpp"
#include "options.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"

namespace {

using namespace ps2;
using namespace ps2::kernel;

// Writes straight into the table, past create_thread, so a test can choose any status and stamp.
// The pc follows from the id: thread 2 resumes at 0x00100200. The returned reference is to the
// table's own entry, so fields can still be changed afterwards. Marking a thread kRunning does not
// make it current; the test must set g_current as well.
Thread &add_thread(s32 id, u32 status, s32 priority, u64 order) {
    Thread t{};
    t.id = id;
    t.status = status;
    t.priority = t.init_priority = priority;
    t.order = order;
    t.context.pc = 0x00100000u + static_cast<u32>(id) * 0x100u;
    t.context.r[16].d[0] = 0x1000u + static_cast<u32>(id);  // s0 marks whose registers are loaded
    g_threads[id] = t;
    return g_threads[id];
}

TEST(Threads, PickRule) {
    struct Case {
        const char *what;
        std::vector<Thread> threads;  // id, status, priority, order
        s32 best;                     // 0: none
    };
    auto T = [](s32 id, u32 status, s32 priority, u64 order) {
        Thread t{};
        t.id = id;
        t.status = status;
        t.priority = priority;
        t.order = order;
        return t;
    };
    // Priority decides first, then the smaller order stamp, then the lower id. A running thread
    // competes like a ready one: with priority 4 on both sides, thread 2 wins by stamp 3 against 9
    // although it is already running.
    const std::vector<Case> cases = {
        {"empty table", {}, 0},
        {"nothing runnable", {T(1, kWaiting, 0, 1), T(2, kDormant, 0, 2), T(3, kSuspended, 0, 3)}, 0},
        {"smaller priority wins", {T(1, kReady, 5, 1), T(2, kReady, 3, 2)}, 2},
        {"negative is more urgent", {T(1, kReady, 0, 1), T(2, kReady, -1, 2)}, 2},
        {"equal priority: smaller stamp", {T(1, kReady, 4, 9), T(2, kRunning, 4, 3)}, 2},
        {"full tie: lower id", {T(4, kReady, 4, 7), T(2, kReady, 4, 7)}, 2},
        {"waiting and dormant are skipped", {T(1, kWaiting, 0, 0), T(2, kDormant, 0, 0), T(3, kReady, 9, 9)}, 3},
    };
    for (const Case &c : cases) {
        g_threads.clear();
        for (const Thread &t : c.threads) g_threads[t.id] = t;
        const Thread *best = best_ready();
        // Id 0 belongs to no thread, so it can stand for a null result.
        EXPECT_EQ(best ? best->id : 0, c.best) << c.what;
    }
}

TEST(Threads, RescheduleSavesTheCurrentThreadAndLoadsTheBest) {
    add_thread(1, kRunning, 5, 1);
    add_thread(2, kReady, 3, 2);
    g_current = 1;
    // This value exists only in the live registers, so finding it in thread 1's context later
    // proves that the save took place before the load.
    g_cpu.r[16].d[0] = 0xAAAA;
    // The unwind bit may already be set when a switch happens. It must not reach the saved pc,
    // which is a plain resume address.
    g_cpu.pc = 0x00100104u | kUnwind;
    g_options.trace_threads = true;
    testing::internal::CaptureStderr();
    reschedule(g_cpu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[thread] -> 2 at 0x00100200\n");
    EXPECT_EQ(g_current, 2);
    EXPECT_EQ(g_threads[1].status, kReady);
    EXPECT_EQ(g_threads[2].status, kRunning);
    EXPECT_EQ(g_threads[1].context.pc, 0x00100104u) << "saved without the unwind bit";
    EXPECT_EQ(g_threads[1].context.r[16].d[0], 0xAAAAu);
    EXPECT_EQ(g_cpu.r[16].d[0], 0x1002u);
    EXPECT_EQ(g_cpu.pc, 0x00100200u | kUnwind) << "generated code must return to the loop";
    EXPECT_EQ(g_threads[1].order, 1u) << "a preempted thread keeps its place";
    EXPECT_FALSE(g_reschedule);
}

// With equal priorities the older stamp, 5 against 6, keeps thread 1 in place. No switch means no
// unwind bit on the pc, but the request flag must still be cleared, or it would stay pending.
TEST(Threads, RescheduleKeepsTheBestCurrentThreadUntouched) {
    add_thread(1, kRunning, 0, 5);
    add_thread(2, kReady, 0, 6);
    g_current = 1;
    g_cpu.pc = 0x00100010;
    g_reschedule = true;
    reschedule(g_cpu);
    EXPECT_EQ(g_current, 1);
    EXPECT_EQ(g_cpu.pc, 0x00100010u);
    EXPECT_FALSE(g_reschedule);
}

TEST(Threads, NothingIsSwitchedInsideAHandler) {
    add_thread(1, kRunning, 5, 1);
    add_thread(2, kReady, 0, 2);
    g_current = 1;
    // Thread 2 would win by priority, 0 against 5. The handler flag alone holds the switch back,
    // in reschedule, must_unwind and service alike.
    g_in_handler = true;
    g_cpu.pc = 0x00100010;
    reschedule(g_cpu);
    EXPECT_EQ(g_current, 1);
    EXPECT_EQ(g_cpu.pc, 0x00100010u);
    g_reschedule = true;
    EXPECT_FALSE(must_unwind());
    // Outside a handler this pc would mean that thread 1 has returned, and service would end it.
    // Inside one it must be left alone.
    g_cpu.pc = kIdlePc;
    service(g_cpu);
    EXPECT_EQ(g_current, 1);
    EXPECT_EQ(g_cpu.pc, kIdlePc);
}

TEST(Threads, WithNothingReadyTheMachineGoesIdle) {
    add_thread(1, kWaiting, 0, 1);
    g_current = 1;
    g_cpu.pc = 0x00100044;
    g_options.trace_threads = true;
    testing::internal::CaptureStderr();
    reschedule(g_cpu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[thread] -> idle\n");
    EXPECT_EQ(g_current, 0);
    EXPECT_EQ(g_cpu.pc, kIdlePc | kUnwind);
    // The waiting thread's registers are saved before the machine goes idle, so it can resume here
    // once it is woken.
    EXPECT_EQ(g_threads[1].context.pc, 0x00100044u);

    // Idle and still nothing ready: left as it is.
    g_cpu.pc = kIdlePc;
    reschedule(g_cpu);
    // No second switch to idle takes place, so the unwind bit is not set again.
    EXPECT_EQ(g_cpu.pc, kIdlePc);
}

TEST(Threads, ASuspendedCurrentThreadWithNothingElseReadyKeepsRunning) {
    add_thread(1, kSuspended, 0, 1);
    add_thread(2, kWaiting, 0, 2);
    g_current = 1;
    g_cpu.pc = 0x00100020;
    // A suspended thread is no candidate for best_ready, yet the current one is set back to
    // running when no other thread is ready. A waiting current thread gets no such treatment:
    // there the machine goes idle.
    reschedule(g_cpu);
    EXPECT_EQ(g_threads[1].status, kRunning);
    EXPECT_EQ(g_current, 1);
    EXPECT_EQ(g_cpu.pc, 0x00100020u);

    // With another thread ready, the suspended one gives the processor away and stays suspended.
    g_threads[1].status = kSuspended;
    g_threads[2].status = kReady;
    reschedule(g_cpu);
    EXPECT_EQ(g_threads[1].status, kSuspended);
    EXPECT_EQ(g_current, 2);
}

TEST(Threads, AReturnedThreadEndsAndTheNextOneRuns) {
    Thread &t1 = add_thread(1, kRunning, 7, 1);
    // The current priority, 7, differs from the initial one, so the reset to 3 when the thread
    // ends can be seen.
    t1.init_priority = 3;
    add_thread(2, kReady, 4, 2);
    g_current = 1;
    // start_thread puts this address into the return register, so a current thread found here has
    // returned from its entry function.
    g_cpu.pc = kIdlePc;
    service(g_cpu);
    EXPECT_EQ(g_threads[1].status, kDormant);
    EXPECT_EQ(g_threads[1].priority, 3);
    EXPECT_EQ(g_current, 2);
    EXPECT_EQ(g_cpu.pc, 0x00100200u) << "service clears the unwind bit";
    EXPECT_FALSE(halted());

    // The last one ends the game.
    testing::internal::CaptureStderr();
    // Thread 2 is current now. Once it ends, both threads are dormant and nothing is left to wait
    // for, so the machine halts instead of going idle.
    g_cpu.pc = kIdlePc;
    service(g_cpu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ee] halted: Exit\n");
    EXPECT_TRUE(halted());
    EXPECT_EQ(halt_reason(), "Exit");
    EXPECT_EQ(g_cpu.pc, kIdlePc);
}

TEST(Threads, ExitDeleteRemovesTheThreadAndIdlesWhenOthersWait) {
    add_thread(1, kRunning, 0, 1);
    add_thread(2, kWaiting, 0, 2);
    g_current = 1;
    g_cpu.pc = 0x00100030;
    // With true the entry is erased instead of becoming dormant. Thread 2 is still waiting and may
    // be woken, so the machine idles and does not halt.
    EXPECT_TRUE(exit_current(g_cpu, true));
    EXPECT_EQ(g_threads.count(1), 0u);
    EXPECT_EQ(g_current, 0);
    EXPECT_EQ(g_cpu.pc, kIdlePc | kUnwind);
    EXPECT_FALSE(halted());
}

TEST(Threads, ExitWithOnlyDormantThreadsLeftHalts) {
    add_thread(1, kRunning, 0, 1);
    // Unlike a waiting thread, a dormant one does not keep the game going.
    add_thread(2, kDormant, 0, 2);
    g_current = 1;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(exit_current(g_cpu, false));
    // Ends the capture; the halt message itself is checked in another test.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(halt_reason(), "Exit");
}

TEST(Threads, OperationsThatNeedACurrentThreadRefuseWithoutOne) {
    add_thread(2, kReady, 0, 2);
    g_current = 0;  // idle, as while an interrupt handler runs on an idle machine
    g_cpu.pc = kIdlePc;
    const auto before = g_threads;
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(thread(0), nullptr);
    EXPECT_FALSE(block_current(g_cpu, kWaitSleep, 0));
    EXPECT_FALSE(exit_current(g_cpu, false));
    EXPECT_FALSE(exit_current(g_cpu, true));
    // Id 0 is refused like an unknown thread; it does not stand for the caller.
    EXPECT_EQ(start_thread(g_cpu, 0, 0), -1);
    EXPECT_EQ(g_cpu.pc, kIdlePc);
    ASSERT_EQ(g_threads.size(), before.size());
    // Comparing the whole record catches a change in any field, without a list that has to follow
    // the struct.
    EXPECT_EQ(std::memcmp(&g_threads.at(2), &before.at(2), sizeof(Thread)), 0);
    EXPECT_FALSE(halted());
}

TEST(Threads, BlockingTheCurrentThreadSwitchesAway) {
    add_thread(1, kRunning, 0, 1);
    add_thread(2, kReady, 1, 2);
    g_current = 1;
    g_cpu.pc = 0x00100108;  // after the system call
    // The result register is filled before the thread blocks. block_current saves the live
    // registers, so a result written afterwards would land in the next thread's set.
    g_cpu.r[2].d[0] = 1;
    EXPECT_TRUE(block_current(g_cpu, kWaitSema, 7));
    EXPECT_EQ(g_threads[1].status, kWaiting);
    EXPECT_EQ(g_threads[1].wait_type, kWaitSema);
    EXPECT_EQ(g_threads[1].wait_id, 7);
    EXPECT_EQ(g_threads[1].context.pc, 0x00100108u);
    EXPECT_EQ(g_threads[1].context.r[2].d[0], 1u);
    EXPECT_EQ(g_current, 2);
}

TEST(Threads, StartingADormantThreadPreparesItsRegisters) {
    Thread &t = add_thread(3, kDormant, 0, 0);
    t.entry = 0x00200000;
    t.stack = 0x01F00000;
    t.stack_size = 0x8000;
    t.gp = 0x80012345;  // sign-extended like every register value
    t.init_priority = 6;
    // Priority 60, the wakeup count and register 9 are leftovers of an earlier run. Starting must
    // replace or clear them.
    t.priority = 60;
    t.wakeup_count = 4;
    t.context.r[9].d[0] = 99;
    g_order = 10;
    g_cpu.pc = kIdlePc;
    EXPECT_EQ(start_thread(g_cpu, 3, 0x1234), 3);
    const Thread &s = g_threads[3];
    EXPECT_EQ(s.status, kRunning) << "nothing else could run, so it was picked at once";
    EXPECT_EQ(g_current, 3);
    // The counter is raised before it is used: 10 becomes 11, which puts the thread behind those
    // stamped earlier at the same priority.
    EXPECT_EQ(s.order, 11u);
    EXPECT_EQ(s.priority, 6);
    EXPECT_EQ(s.wakeup_count, 0);
    EXPECT_EQ(g_cpu.pc, 0x00200000u | kUnwind);
    EXPECT_EQ(g_cpu.r[4].d[0], 0x1234u);
    // Bit 31 of the stored gp is set, so the upper half of the 64-bit register fills with ones.
    EXPECT_EQ(g_cpu.r[28].d[0], 0xFFFFFFFF80012345ull);
    // The stack pointer starts 0x2A0 bytes below the end of the stack area, here at 0x01F07D60.
    EXPECT_EQ(g_cpu.r[29].d[0], 0x01F00000u + 0x8000u - 0x2A0u);
    // Returning from the entry function leads to the idle address, where service ends the thread.
    EXPECT_EQ(g_cpu.r[31].d[0], kIdlePc);
    EXPECT_EQ(g_cpu.r[9].d[0], 0u);
}

TEST(Threads, StartingAThreadThatIsNotDormantIsRefusedAndChangesNothing) {
    for (u32 status : {kRunning, kReady, kWaiting, kSuspended, kWaitingSuspended}) {
        g_threads.clear();
        // Priority 2 beats the current thread's 9, so a start that went through by mistake would
        // also show up as a switch.
        Thread &t = add_thread(1, status, 2, 5);
        t.wait_type = status == kWaiting ? kWaitSema : kWaitNone;
        t.wakeup_count = 3;
        add_thread(2, kRunning, 9, 6);
        g_current = 2;
        g_cpu.pc = 0x00100300;
        const Thread before = t;
        // A refused start must not use up a stamp either.
        const u64 order = g_order;
        EXPECT_EQ(start_thread(g_cpu, 1, 7), -1) << status;
        EXPECT_EQ(std::memcmp(&g_threads[1], &before, sizeof(Thread)), 0) << status;
        EXPECT_EQ(g_order, order) << status;
        EXPECT_EQ(g_current, 2) << status;
        EXPECT_EQ(g_cpu.pc, 0x00100300u) << status;
    }
    EXPECT_EQ(start_thread(g_cpu, 77, 0), -1) << "no such thread";
}

TEST(Threads, MustUnwindAsksForTheLoopOnlyWhenTheKernelHasWork) {
    g_cpu.cop0[12] = 0x70010C01;
    EXPECT_FALSE(must_unwind());
    // Raises the request that must_unwind reports. While a handler runs the answer is no again, so
    // generated code is not sent back to the loop in the middle of it.
    wake_idle();
    EXPECT_TRUE(must_unwind());
    g_in_handler = true;
    EXPECT_FALSE(must_unwind());
}

TEST(Threads, AWokenThreadLeavesTheIdleAddress) {
    add_thread(1, kWaiting, 0, 1);
    g_current = 0;
    g_cpu.pc = kIdlePc;
    // With no current thread, the idle address does not count as a return, so service neither ends
    // a thread nor halts.
    service(g_cpu);
    EXPECT_EQ(g_cpu.pc, kIdlePc);
    // An interrupt handler woke it (its status) and the raised cause asked for a turn.
    g_threads[1].status = kReady;
    wake_idle();
    service(g_cpu);
    EXPECT_EQ(g_current, 1);
    EXPECT_EQ(g_cpu.pc, 0x00100100u);
}

TEST(Threads, MainThreadStartsWithTheBootRegisters) {
    g_cpu.r[29].d[0] = 5;
    g_cpu.r[31].d[0] = 6;
    g_cpu.budget = 77;
    // The arguments are entry, gp, argc and argv. The gp goes into the thread record while
    // register 28 itself stays 0. The stale stack pointer, return address and budget set above
    // must be cleared.
    start_main_thread(0x00100008, 0x00180000, 2, 0x800);
    EXPECT_EQ(g_current, 1);
    ASSERT_EQ(g_threads.count(1), 1u);
    EXPECT_EQ(g_threads[1].status, kRunning);
    EXPECT_EQ(g_threads[1].priority, 0);
    EXPECT_EQ(g_threads[1].gp, 0x00180000u);
    EXPECT_EQ(g_cpu.pc, 0x00100008u);
    EXPECT_EQ(g_cpu.r[4].d[0], 2u);
    EXPECT_EQ(g_cpu.r[5].d[0], 0x800u);
    EXPECT_EQ(g_cpu.r[28].d[0], 0u);
    EXPECT_EQ(g_cpu.r[29].d[0], 0u);
    EXPECT_EQ(g_cpu.r[31].d[0], 0u);
    EXPECT_EQ(g_cpu.budget, 0);
    EXPECT_EQ(g_cpu.cop0[12], 0x70010C01u);
    EXPECT_EQ(g_cpu.cop0[15], 0x2E20u);
    // VF0 is a constant register of the vector unit whose w reads as 1, so it has to be in place
    // before any code runs.
    EXPECT_EQ(g_cpu.vu0.vf[0].f[3], 1.0f);
    EXPECT_EQ(kernel::g_boot_argc, 2u);
    EXPECT_EQ(kernel::g_boot_argv, 0x800u);
}

// CreateThread's parameter block: +4 entry, +8 stack, +12 size, +16 gp, +20 priority, +28 attr,
// +32 option.
void write_params(u32 at, u32 entry, u32 stack, u32 size, u32 gp, s32 priority) {
    // The index times four gives the offset: words[5] is the priority at +20, words[8] the option
    // at +32. The words at +0 and +24 are left 0.
    const u32 words[9] = {0, entry, stack, size, gp, static_cast<u32>(priority), 0, 0xA77, 0x0B7};
    std::memcpy(g_ram + at, words, sizeof words);
}

TEST(Threads, CreateThreadReadsTheParameterBlock) {
    // The new thread takes over its creator's heap end, so the creator needs a recognisable value.
    add_thread(1, kRunning, 0, 1).heap_end = 0x01800000;
    g_current = 1;
    write_params(0x3000, 0x00100400, 0x00300000, 0x4000, 0x00190000, 12);
    g_options.trace_threads = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_thread(0x3000), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[thread] create 2 entry 0x00100400 stack 0x00300000+0x4000 prio 12\n");
    const Thread &t = g_threads[2];
    EXPECT_EQ(t.status, kDormant);
    EXPECT_EQ(t.entry, 0x00100400u);
    EXPECT_EQ(t.stack, 0x00300000u);
    EXPECT_EQ(t.stack_size, 0x4000u);
    EXPECT_EQ(t.gp, 0x00190000u);
    EXPECT_EQ(t.priority, 12);
    EXPECT_EQ(t.init_priority, 12);
    EXPECT_EQ(t.attr, 0xA77u);
    EXPECT_EQ(t.option, 0x0B7u);
    EXPECT_EQ(t.heap_end, 0x01800000u);
    EXPECT_EQ(g_threads[1].status, kRunning) << "creating does not switch";
}

TEST(Threads, CreateThreadTakesTheSmallestFreeIdAndStopsAt255) {
    write_params(0x3000, 0x00100400, 0x00300000, 0x4000, 0, 1);
    // Nothing is started here, so the ids pile up as dormant entries. Id 0 is not handed out,
    // which leaves 1 to 255.
    for (s32 id = 1; id <= 255; ++id) ASSERT_EQ(create_thread(0x3000), id);
    EXPECT_EQ(create_thread(0x3000), -1);
    EXPECT_EQ(g_threads.size(), 255u);
    g_threads.erase(17);
    // The search begins at the bottom again, so a gap is filled even after the table was full.
    EXPECT_EQ(create_thread(0x3000), 17);
}

TEST(Threads, ResetEmptiesTheTableButKeepsTheStampCounter) {
    add_thread(1, kRunning, 0, 1);
    g_current = 1;
    g_order = 41;
    g_reschedule = true;
    std::memset(g_ram + 0x1800, 0xFF, 1024);
    reset();
    EXPECT_TRUE(g_threads.empty());
    EXPECT_EQ(g_current, 0);
    EXPECT_FALSE(g_reschedule);
    // Stamps keep growing across a reset; the counter does not start again at 0.
    EXPECT_EQ(g_order, 41u);
    for (u32 i = 0; i < 1024; ++i) ASSERT_EQ(g_ram[0x1800 + i], 0) << i;
}

}  // namespace
