// The EE kernel's system calls as generated code makes them, one at a time on a booted kernel, and
// a hand-written guest program that uses threads, a semaphore and a vblank handler under the run
// loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_fixture.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace {

using namespace ps2;
using namespace kfix;
using kernel::g_current;

// Spacing of the vblank events in the guest-program test at the end, in the units of schedule()
// and now(). The first event is due at kField and the halt at 5.5 times kField, so changing the
// value moves both together.
constexpr u64 kField = 0x4B0000;

// Walks a table of calls on one booted kernel, so the rows depend on each other: a row marked
// "again" expects the state that the row before it left behind. Each row checks the answer, the
// whole 64-bit v0 and the program counter.
TEST(Syscalls, AnswersOfTheSimpleServices) {
    machine();
    struct Case {
        const char *what;
        s32 number;
        u32 a0;
        s32 v0;
    };
    const std::vector<Case> cases = {
        {"GetMemorySize", 0x7F, 0, 0x2000000},
        {"GetMemorySize, interrupt form", -0x7F, 0, 0x2000000},
        {"Deci2Call(0)", 0x7C, 0, 0},
        {"Deci2Call(1)", 0x7C, 1, -1},
        {"Deci2Call(6)", 0x7C, 6, -1},
        {"Deci2Call(7)", 0x7C, 7, 0},
        {"GetThreadId", 0x2F, 0, 1},
        {"EnableIntc(2)", 0x14, 2, 1},
        {"EnableIntc(2) again", 0x14, 2, 0},
        {"iDisableIntc(2)", 0x1B, 2, 1},
        {"iDisableIntc(2) again", 0x1B, 2, 0},
        {"iEnableDmac(5)", 0x1C, 5, 1},
        {"DisableDmac(5)", 0x17, 5, 1},
        {"DisableDmac(5) again", 0x17, 5, 0},
        {"SifDmaStat of a finished transfer", 0x76, 1, -1},
        {"FlushCache", 0x64, 0, 0},
        {"SetTLBEntry", 0x56, 0, 0},
        {"GetEntryAddress", 0x5B, 0, 0},
        {"KSeg0", 0x60, 0, 0},
        {"EnableCache", 0x61, 0, 0},
        {"DisableCache", 0x62, 0, 0},
        {"iFlushCache", 0x68, 0, 0},
        {"SifStopDma", 0x6B, 0, 0},
        {"MachineType", 0x7E, 0, 0},
    };
    for (const Case &c : cases) {
        // The pattern fills both halves of v0, so a service that stored 32 bits and left the upper
        // half alone would fail the 64-bit comparison below. An answer of -1 must read as 64 one
        // bits.
        g_cpu.r[2].d[0] = 0x5555555555555555ull;
        EXPECT_EQ(sys(c.number, c.a0), c.v0) << c.what;
        EXPECT_EQ(g_cpu.r[2].sd[0], static_cast<s64>(c.v0)) << c.what << ": v0 is sign-extended";
        // Equality also rules out the kUnwind bit, which a thread switch or a halt puts into pc.
        EXPECT_EQ(g_cpu.pc, kAt + 4) << c.what << ": no switch";
    }
    EXPECT_EQ(hw::intc_pending(), 0u);
    EXPECT_FALSE(halted());
}

// A number without a service must not stop the run. The repeated 0x27 shows that a second report
// is not suppressed, and -0x03 shows that the interrupt form is reported by its magnitude, as
// 0x03.
TEST(Syscalls, UnknownNumbersAreReportedOnEveryCallAndAnswerZero) {
    machine();
    testing::internal::CaptureStderr();
    const s32 numbers[] = {0x00, 0x01, 0x27, 0x27, -0x03, 0x100, 0x80};
    for (s32 n : numbers) {
        // A non-zero v0 beforehand proves that the 0 is really written and not just left over.
        g_cpu.r[2].d[0] = 7;
        EXPECT_EQ(sys(n), 0) << n;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sys] unhandled syscall 0x00 from 0x00200400\n"
              "[sys] unhandled syscall 0x01 from 0x00200400\n"
              "[sys] unhandled syscall 0x27 from 0x00200400\n"
              "[sys] unhandled syscall 0x27 from 0x00200400\n"
              "[sys] unhandled syscall 0x03 from 0x00200400\n"
              "[sys] unhandled syscall 0x100 from 0x00200400\n"
              "[sys] unhandled syscall 0x80 from 0x00200400\n");
    EXPECT_FALSE(halted());
}

// Call 0x06 halts the machine with a reason and leaves v0 alone, hence the 9 stored first. The
// message it may print is captured and dropped, as the halt reason carries the check.
TEST(Syscalls, ExitAndAnotherExecutableEndTheRun) {
    machine();
    g_cpu.r[2].d[0] = 9;
    testing::internal::CaptureStderr();
    sys(0x06);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(halted());
    EXPECT_EQ(halt_reason(), "program asked to run another executable");
    EXPECT_EQ(g_cpu.r[2].d[0], 9u) << "v0 unchanged";
    EXPECT_EQ(g_cpu.pc, (kAt + 4) | kUnwind) << "generated code returns to the loop at once";
}

// Takes one thread through its life: dormant after creation, ready after StartThread, dormant
// again after termination, then gone. Between the steps it makes the calls that the current state
// must refuse with -1.
TEST(Syscalls, ThreadsAreCreatedStartedEndedAndDeleted) {
    machine();
    const s32 id = create(kunits::kRecord, 5);
    // Thread 1 is the one the booted machine runs, so the first created thread gets id 2. This is
    // an ASSERT because the rest of the test addresses thread 2 directly.
    ASSERT_EQ(id, 2);
    EXPECT_EQ(thread(2).status, kernel::kDormant);
    EXPECT_EQ(thread(2).attr, 0x11u);
    EXPECT_EQ(thread(2).option, 0x22u);

    EXPECT_EQ(sys(0x22, 2, 0xABC), 2) << "StartThread";
    EXPECT_EQ(thread(2).status, kernel::kReady);
    EXPECT_EQ(thread(2).context.r[4].w[0], 0xABCu);
    EXPECT_EQ(thread(2).context.r[31].w[0], kIdlePc);
    // The initial stack pointer is the stack's base plus its size, less 0x2A0 bytes: 0x340000 +
    // 0x1000 - 0x2A0 = 0x340D60. The return address above is kIdlePc, where the entry function
    // arrives if it returns.
    EXPECT_EQ(thread(2).context.r[29].w[0], 0x00340000u + 0x1000 - 0x2A0);
    EXPECT_EQ(g_current, 1) << "the less urgent thread waits its turn";

    // A thread that is not dormant is not started again: its registers and state stay.
    thread(2).context.r[16].d[0] = 0x1234;
    // The order stamp decides who runs first among ready threads of equal priority. A refused
    // StartThread that renewed it would cost the thread its place in the queue.
    const u64 order = thread(2).order;
    EXPECT_EQ(sys(0x22, 2, 0), -1) << "StartThread of a ready thread";
    EXPECT_EQ(sys(0x22, 0, 0), -1) << "StartThread of the running caller";
    EXPECT_EQ(thread(2).context.r[16].d[0], 0x1234u);
    EXPECT_EQ(thread(2).order, order);
    EXPECT_EQ(sys(0x22, 77, 0), -1) << "StartThread of a missing thread";

    EXPECT_EQ(sys(0x21, 2), -1) << "DeleteThread of a ready thread";
    EXPECT_EQ(sys(0x25, 0), -1) << "TerminateThread of the caller";
    EXPECT_EQ(sys(0x25, 1), -1) << "TerminateThread of the caller by id";
    // Changed behind the kernel's back so that termination has something to undo; with the
    // priority still at 5 the check below would pass even if nothing were restored.
    thread(2).priority = 9;
    EXPECT_EQ(sys(0x26, 2), 2) << "iTerminateThread";
    EXPECT_EQ(thread(2).status, kernel::kDormant);
    EXPECT_EQ(thread(2).priority, 5) << "back to its initial priority";
    EXPECT_EQ(sys(0x25, 2), -1) << "TerminateThread of a dormant thread";
    EXPECT_EQ(sys(0x21, 2), 2) << "DeleteThread";
    EXPECT_EQ(kernel::g_threads.count(2), 0u);
    EXPECT_EQ(sys(0x21, 2), -1);
}

// A lower number is more urgent, so priority -3 beats the caller's 0 and StartThread switches
// before it returns. The result has to be in v0 before the caller's registers are saved; stored
// later, it would land in the new thread's registers and the caller would resume with a stale v0.
TEST(Syscalls, StartingAMoreUrgentThreadSwitchesAfterTheResultIsStored) {
    machine();
    const s32 id = create(kunits::kRecord, -3);
    EXPECT_EQ(sys(0x22, id, 0), id);
    EXPECT_EQ(g_current, id);
    EXPECT_EQ(saved_v0(1), id) << "the caller finds its result when it runs again";
    EXPECT_EQ(thread(1).context.pc, kAt + 4);
    EXPECT_EQ(thread(1).status, kernel::kReady);
    // The new thread's entry address with kUnwind set: generated code must leave the old thread's
    // function and let the loop continue at the new address.
    EXPECT_EQ(g_cpu.pc, kunits::kRecord | kUnwind);
}

// Checks the layout of the twelve-word status block: status, entry, stack, stack size, gp, two
// priorities, attr, option, wait type, wait id and wake-up count. Both priorities are 7 here, so
// their relative order is not tested.
TEST(Syscalls, ReferThreadStatus) {
    machine();
    const s32 id = create(kunits::kRecord, 7, 0x00350000);
    thread(id).wakeup_count = 3;
    constexpr u32 kBlock = 0x00303000;
    // The filler makes an unwritten word stand out: words 9 and 10 are expected to be 0 and must
    // therefore be stored explicitly.
    for (u32 i = 0; i < 12; ++i) put32(kBlock + 4 * i, 0xEEEEEEEE);
    EXPECT_EQ(sys(0x30, id, kBlock), static_cast<s32>(kernel::kDormant));
    const u32 expected[12] = {
        kernel::kDormant, kunits::kRecord, 0x00350000, 0x1000, 0x00390000, 7, 7, 0x11, 0x22, 0, 0, 3};
    for (u32 i = 0; i < 12; ++i) EXPECT_EQ(get32(kBlock + 4 * i), expected[i]) << "word " << i;

    // A thread waiting on a semaphore reports the wait; an unknown wait type reads as none.
    thread(id).wait_type = kernel::kWaitSema;
    thread(id).wait_id = 4;
    EXPECT_EQ(sys(0x31, id, kBlock), static_cast<s32>(kernel::kDormant));
    // Byte offset 36 is word 9, the wait type, and offset 40 is word 10, the wait id. The status
    // stays dormant because the test changes just the wait fields.
    EXPECT_EQ(get32(kBlock + 36), 2u);
    EXPECT_EQ(get32(kBlock + 40), 4u);
    thread(id).wait_type = 7;
    sys(0x30, id, kBlock);
    EXPECT_EQ(get32(kBlock + 36), 0u);

    EXPECT_EQ(sys(0x30, 0, 0), static_cast<s32>(kernel::kRunning)) << "0 is the caller; no block to fill";
    for (u32 i = 0; i < 12; ++i) put32(kBlock + 4 * i, 0xEEEEEEEE);
    EXPECT_EQ(sys(0x30, 200, kBlock), 0) << "missing id below 256";
    EXPECT_EQ(sys(0x30, 300, kBlock), -1) << "id of 256 or more";
    for (u32 i = 0; i < 12; ++i) EXPECT_EQ(get32(kBlock + 4 * i), 0xEEEEEEEEu) << "nothing written";
}

// Thread 1 has priority 0 and the other one 4, so the other runs only while thread 1 sleeps. The
// first half keeps thread 1 awake with counted wake-ups, the second lets it really sleep.
TEST(Syscalls, SleepAndWakeup) {
    machine();
    const s32 other = create(kunits::kRecord, 4);
    sys(0x22, other, 0);

    EXPECT_EQ(sys(0x33, 1), -1) << "WakeupThread of the caller";
    EXPECT_EQ(sys(0x33, 9), -1) << "WakeupThread of a missing thread";
    EXPECT_EQ(sys(0x34, 1), 1) << "iWakeupThread of the caller counts a wake-up";
    EXPECT_EQ(sys(0x34, 0), 1);
    // Two wake-ups are now pending, one made by id and one through 0, which stands for the caller.
    // SleepThread takes one and returns at once; iCancelWakeupThread answers the remaining 1 and
    // clears it, so that the next SleepThread has to wait.
    EXPECT_EQ(thread(1).wakeup_count, 2);
    EXPECT_EQ(sys(0x32), 1) << "SleepThread consumes a pending wake-up";
    EXPECT_EQ(thread(1).wakeup_count, 1);
    EXPECT_EQ(sys(0x36, 0), 1) << "iCancelWakeupThread answers the count";
    EXPECT_EQ(thread(1).wakeup_count, 0);

    EXPECT_EQ(sys(0x32), 1) << "SleepThread";
    EXPECT_EQ(thread(1).status, kernel::kWaiting);
    EXPECT_EQ(thread(1).wait_type, kernel::kWaitSleep);
    EXPECT_EQ(g_current, other);

    // The other thread wakes it: the sleeper is more urgent and takes over at once.
    thread(1).context.r[2].d[0] = 0;
    EXPECT_EQ(sys(0x33, 1), 1);
    EXPECT_EQ(g_current, 1);
    EXPECT_EQ(g_cpu.r[2].sd[0], 1) << "SleepThread's result as the sleeper sees it";
    EXPECT_EQ(thread(1).wait_type, kernel::kWaitNone);
    EXPECT_EQ(saved_v0(other), 1) << "WakeupThread's result is the caller's";
    EXPECT_EQ(sys(0x34, 0x7FFF), -1);
    EXPECT_EQ(sys(0x33, 4), -1);
}

// Suspension is kept apart from waiting: a thread can be in both states, and leaving one must not
// end the other. The second half follows the order stamps that decide between two ready threads of
// priority 4.
TEST(Syscalls, SuspendAndResume) {
    machine();
    const s32 ready = create(kunits::kRecord, 4);
    sys(0x22, ready, 0);
    const s32 waiting = create(kunits::kRecord, 4);
    sys(0x22, waiting, 0);
    // The waiting state is written directly, which spares a switch to this thread just to let it
    // call SleepThread.
    thread(waiting).status = kernel::kWaiting;
    thread(waiting).wait_type = kernel::kWaitSleep;

    EXPECT_EQ(sys(0x38, 0), 1) << "iSuspendThread of the running thread";
    EXPECT_EQ(thread(1).status, kernel::kRunning) << "changes nothing";
    EXPECT_EQ(sys(0x37, ready), ready);
    EXPECT_EQ(thread(ready).status, kernel::kSuspended);
    EXPECT_EQ(sys(0x37, ready), -1) << "already suspended";
    EXPECT_EQ(sys(0x38, waiting), waiting);
    EXPECT_EQ(thread(waiting).status, kernel::kWaitingSuspended);
    EXPECT_EQ(sys(0x37, waiting), -1);

    // A wake-up leaves a waiting and suspended thread suspended; resuming it makes it ready.
    EXPECT_EQ(sys(0x34, waiting), waiting);
    EXPECT_EQ(thread(waiting).status, kernel::kSuspended);
    // The wake-up stores the sleeper's own id as SleepThread's answer, although the thread remains
    // suspended and cannot read it yet.
    EXPECT_EQ(saved_v0(waiting), waiting);
    EXPECT_EQ(sys(0x3A, waiting), waiting);
    EXPECT_EQ(thread(waiting).status, kernel::kReady);
    EXPECT_TRUE(kernel::g_reschedule);
    // The other thread was resumed first and this one comes next, so this one gets the later
    // stamp. That is why the other is chosen when thread 1 suspends itself further down, even
    // though this thread was created first.
    const u64 before = thread(ready).order;
    EXPECT_EQ(sys(0x39, ready), ready);
    EXPECT_EQ(thread(ready).status, kernel::kReady);
    EXPECT_GT(thread(ready).order, before) << "behind the threads already ready";
    EXPECT_EQ(sys(0x39, ready), -1) << "not suspended";
    EXPECT_EQ(g_current, 1);

    // The running thread suspends itself: another ready thread takes over; with none it goes on.
    EXPECT_EQ(sys(0x37, 0), 1);
    EXPECT_EQ(thread(1).status, kernel::kSuspended);
    EXPECT_EQ(g_current, waiting) << "the older stamp of equal priority";
    // Called by the thread that took over. Thread 1 has priority 0 against 4, so resuming it
    // switches back immediately.
    EXPECT_EQ(sys(0x39, 1), 1);
    EXPECT_EQ(g_current, 1) << "resumed, the more urgent thread runs again";
}

// With no ready thread to switch to, the caller continues past the call without an unwind.
// ResumeThread must then accept the current thread, here through id 0, and bring its status back
// to running, not to ready.
TEST(Syscalls, AThreadThatSuspendsItselfWithNothingElseReadyKeepsRunning) {
    machine();
    EXPECT_EQ(sys(0x37, 0), 1);
    EXPECT_EQ(g_current, 1);
    EXPECT_EQ(g_cpu.pc, kAt + 4);
    EXPECT_EQ(sys(0x39, 0), 1) << "ResumeThread of the current thread";
    EXPECT_EQ(thread(1).status, kernel::kRunning);
}

// Priorities are masked to 7 bits, both when set and when naming a queue: 0x85 becomes 5 and 0x86
// becomes 6. Changing a ready thread's priority also gives it a new order stamp, which the steps
// below rely on.
TEST(Syscalls, PriorityAndReadyQueueRotation) {
    machine();
    const s32 a = create(kunits::kRecord, 6);
    const s32 b = create(kunits::kRecord, 6);
    sys(0x22, a, 0);
    sys(0x22, b, 0);
    EXPECT_EQ(sys(0x2A, a, 0x85), 6) << "iChangeThreadPriority answers the old priority";
    EXPECT_EQ(thread(a).priority, 5) << "masked to 7 bits";
    EXPECT_TRUE(kernel::g_reschedule);
    EXPECT_EQ(g_current, 1);
    EXPECT_GT(thread(a).order, thread(b).order) << "a ready thread goes behind";
    // Back to 6, so that both threads share a queue again. This renews the stamp of a once more
    // and leaves b in front for the rotation.
    sys(0x2A, a, 6);

    // b was ready first; rotating priority 6 sends it behind a.
    EXPECT_EQ(sys(0x2C, 0x86), 6);
    EXPECT_LT(thread(a).order, thread(b).order);
    // The caller drops from 0 to 7, below both threads at 6, and a runs because the rotation left
    // it with the older stamp. The caller's saved answer is its old priority, 0.
    EXPECT_EQ(sys(0x29, 0, 7), 0) << "ChangeThreadPriority of the caller switches at once";
    EXPECT_EQ(g_current, a);
    EXPECT_EQ(saved_v0(1), 0);
    // The running thread of the rotated priority goes behind the other ready one.
    EXPECT_EQ(sys(0x2B, 6), 6);
    EXPECT_EQ(g_current, b);
}

// Ending a semaphore wait from outside has two parts: the thread's id leaves the waiter list, and
// -418 replaces the answer in its saved v0. An id left in the list could let a later signal be
// spent on a thread that no longer waits.
TEST(Syscalls, ReleaseWaitThreadEndsAnyWait) {
    machine();
    const s32 sema = create_sema(0);
    const s32 other = create(kunits::kRecord, 3);
    sys(0x22, other, 0);
    EXPECT_EQ(sys(0x44, sema), sema) << "WaitSema";
    EXPECT_EQ(g_current, other);
    EXPECT_EQ(kernel::sema(sema)->waiters, std::vector<s32>{1});

    EXPECT_EQ(sys(0x2D, 1), 1) << "ReleaseWaitThread";
    EXPECT_EQ(g_current, 1) << "the plain form switches to the more urgent released thread";
    EXPECT_EQ(g_cpu.r[2].sd[0], -418) << "WaitSema's answer as the released thread sees it";
    EXPECT_TRUE(kernel::sema(sema)->waiters.empty());

    // Thread 1 waits a second time, now to be released by the interrupt form, which makes it ready
    // but leaves the current thread running and sets g_reschedule.
    EXPECT_EQ(sys(0x44, sema), sema);
    EXPECT_EQ(g_current, other);
    EXPECT_EQ(sys(0x2E, 1), 1) << "iReleaseWaitThread";
    EXPECT_EQ(saved_v0(1), -418);
    EXPECT_EQ(thread(1).status, kernel::kReady);
    EXPECT_EQ(thread(1).wait_type, kernel::kWaitNone);
    EXPECT_TRUE(kernel::sema(sema)->waiters.empty());
    EXPECT_EQ(g_current, other) << "the interrupt form only asks for a switch";
    EXPECT_TRUE(kernel::g_reschedule);
    // A thread that exists but does not wait is answered with its id and left as it is; a missing
    // id, as in the last line, gives -1.
    EXPECT_EQ(sys(0x2E, other), other) << "not waiting: nothing but the answer";
    EXPECT_EQ(thread(other).status, kernel::kRunning);
    EXPECT_EQ(sys(0x2D, 9), -1);
}

// SetupThread places the main stack and SetupHeap the heap below it; the calls run in that order
// because a heap of size -1 ends where the stack begins.
TEST(Syscalls, SetupThreadAndTheHeap) {
    machine();
    // A stack address of -1 means the top of memory: the stack ends at 0x1FFF000 and the answer is
    // 0x2A0 below that, 0x1FFED60. The base is 0x1FFF000 - 0x10000 = 0x1FEF000, which is also the
    // heap's limit further down.
    EXPECT_EQ(sys(0x3C, 0x00390000, 0xFFFFFFFF, 0x10000, 0), 0x1FFF000 - 0x2A0);
    EXPECT_EQ(thread(1).stack, 0x1FFF000u - 0x10000);
    EXPECT_EQ(thread(1).stack_size, 0x10000u);
    EXPECT_EQ(thread(1).gp, 0x00390000u);
    EXPECT_EQ(g_cpu.r[29].d[0], 0u) << "the game's start-up code sets sp itself";
    EXPECT_EQ(sys(0x3D, 0x00400000, 0xFFFFFFFF), static_cast<s32>(0x1FFF000 - 0x10000)) << "up to the stack";
    EXPECT_EQ(sys(0x3D, 0x00400000, 0x1000), 0x00401000);
    EXPECT_EQ(sys(0x3E), 0x00401000);
    // With an explicit base the stack grows from there instead: 0x500000 + 0x2000 - 0x2A0 =
    // 0x501D60.
    EXPECT_EQ(sys(0x3C, 0, 0x00500000, 0x2000, 0), 0x00502000 - 0x2A0);
    EXPECT_EQ(thread(1).stack, 0x00500000u);
    EXPECT_EQ(create(kunits::kRecord, 1), 2);
    EXPECT_EQ(thread(2).heap_end, 0x00401000u) << "inherited from the creator";
}

// The boot arguments as SetupThread copies them into the game's buffer.
struct ArgsCase {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> copied;  // as they land, the last one possibly cut
};

// Lays the arguments out in guest memory, calls SetupThread and reads the copies back through the
// pointers it wrote. The buffer holds the count in its first word, then room for 16 pointers, then
// the strings: 4 + 16 * 4 = 68, and 256 bytes of strings end at 324.
std::vector<std::string> setup_with_args(const std::vector<std::string> &args) {
    constexpr u32 kVector = 0x00304000;
    constexpr u32 kStrings = 0x00305000;
    constexpr u32 kBuffer = 0x00306000;
    u32 at = kStrings;
    for (std::size_t i = 0; i < args.size(); ++i) {
        put32(kVector + 4 * static_cast<u32>(i), at);
        // Copies size() + 1 bytes to include the terminator, and the next string starts right
        // behind it.
        std::memcpy(g_ram + at, args[i].c_str(), args[i].size() + 1);
        at += static_cast<u32>(args[i].size()) + 1;
    }
    // Fills 400 bytes, more than the 324 the buffer uses, so that a write just past the string
    // area is visible at the end.
    std::memset(g_ram + kBuffer, 0xEE, 400);
    kernel::g_boot_argc = static_cast<u32>(args.size());
    kernel::g_boot_argv = kVector;
    // The fourth argument is the buffer for the copies. The boot count and vector must be set
    // before this call, since it reads them.
    sys(0x3C, 0, 0xFFFFFFFF, 0x1000, kBuffer);
    std::vector<std::string> out;
    const u32 count = get32(kBuffer);
    for (u32 i = 0; i < count; ++i) {
        const u32 p = get32(kBuffer + 4 + 4 * i);
        EXPECT_GE(p, kBuffer + 68);
        EXPECT_LT(p, kBuffer + 324);
        out.emplace_back(reinterpret_cast<const char *>(g_ram + p));
    }
    EXPECT_EQ(g_ram[kBuffer + 324], 0xEE) << "nothing beyond the string area";
    return out;
}

TEST(Syscalls, SetupThreadCopiesTheBootArguments) {
    const std::string a200(200, 'a'), b100(100, 'b'), c54(54, 'c');
    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back("arg" + std::to_string(i));
    const std::vector<ArgsCase> cases = {
        {"plain", {"cdrom0:\\SLUS_123.45;1", "-x"}, {"cdrom0:\\SLUS_123.45;1", "-x"}},
        {"none", {}, {}},
        {"the last string is cut so that its end lands on the last byte", {a200, b100}, {a200, std::string(54, 'b')}},
        {"exactly full: no room for a further string", {a200, c54, "d"}, {a200, c54}},
        {"at most 16", seventeen, std::vector<std::string>(seventeen.begin(), seventeen.begin() + 16)},
    };
    for (const ArgsCase &c : cases) {
        // Boots anew for each case, so no stack setup or argument vector carries over from the one
        // before.
        machine();
        EXPECT_EQ(setup_with_args(c.args), c.copied) << c.what;
    }
}

// SetSyscall puts an address into a guest-visible table at 0x1800, one word per number. The call
// then runs the guest code at that address with the caller's arguments, gp and registers set
// aside, and hands back just its v0.
TEST(Syscalls, AReplacedSystemCallRunsAsAGuestCall) {
    machine();
    EXPECT_EQ(sys(0x74, 0x7F, 0x80000000u | kunits::kRecord), 0) << "SetSyscall through a cached address";
    // The entry for 0x7F is at 0x1800 + 0x1FC = 0x19FC. It keeps the address as given, with the
    // 0x80000000 bit; the call below still reaches the code at kRecord, so that bit is dropped
    // when the code is looked up.
    EXPECT_EQ(get32(0x1800 + 4 * 0x7F), 0x80000000u | kunits::kRecord);
    g_cpu.r[28].d[0] = 0x00370000;
    g_cpu.r[16].d[0] = 0xCAFE;
    EXPECT_EQ(sys(0x7F, 1, 0x4242, 3, 4), 0x4242) << "the replacement's v0";
    ASSERT_EQ(kunits::g_seen.size(), 1u);
    const kunits::Seen &seen = kunits::g_seen[0];
    EXPECT_EQ(seen.a0, 1u);
    EXPECT_EQ(seen.a2, 3u);
    EXPECT_EQ(seen.a3, 4u);
    EXPECT_EQ(seen.gp, 0x00370000u);
    EXPECT_EQ(seen.ra, kHostReturnPc);
    EXPECT_TRUE(seen.in_handler);
    EXPECT_EQ(g_cpu.r[16].d[0], 0xCAFEu) << "the caller's registers are back";
    EXPECT_EQ(g_cpu.pc, kAt + 4);

    // Without code at the address the built-in service answers.
    sys(0x74, 0x7F, 0x00400000);
    EXPECT_EQ(sys(0x7F), 0x2000000);
    // The count is still 1: the recording function did not run this time.
    EXPECT_EQ(kunits::g_seen.size(), 1u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(sys(0x74, 0x100, kunits::kRecord), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sys] SetSyscall(0x100) not supported\n");
    // Entry 0x100 would be at 0x1800 + 4 * 0x100 = 0x1C00, the first word after the 256 entries.
    EXPECT_EQ(get32(0x1800 + 0x400), 0u) << "nothing written past the table";
}

// The list holds hexadecimal numbers without a prefix and is matched by magnitude, so "44" also
// selects the interrupt form -0x44, which is printed as WaitSema(0x44). GetMemorySize is called in
// between and must leave no line.
TEST(Syscalls, TraceListsOnlyTheNumbersAskedFor) {
    os::set_env("PS2_TRACE_SYS", "3c,44");
    machine();
    g_options.trace_syscalls = true;
    // The count of 1 lets the WaitSema below succeed without blocking, so the trace shows thread 1
    // throughout.
    const s32 sema = create_sema(1);
    g_cpu.r[31].d[0] = 0x00201234;
    testing::internal::CaptureStderr();
    sys(0x3C, 0x00390000, 0xFFFFFFFF, 0x1000, 0);
    sys(0x7F);
    sys(-0x44, sema);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sys] f0 SetupThread(0x3C) 00390000 FFFFFFFF 00001000 00000000 from 0x00200400 ra 0x00201234 thread 1\n"
              "[sys] f0 WaitSema(0x44) 00000000 00000000 00000000 00000000 from 0x00200400 ra 0x00201234 thread 1\n");
}

TEST(Syscalls, AnEmptyTraceListTracesNothing) {
    os::set_env("PS2_TRACE_SYS", "");
    machine();
    g_options.trace_syscalls = true;
    testing::internal::CaptureStderr();
    sys(0x7F);
    sys(0x3C, 0, 0xFFFFFFFF, 0x1000, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A number without a known name is traced with a question mark, not skipped. The checks search for
// the start of each line and leave the argument columns open.
TEST(Syscalls, TraceShowsNamesAndQuestionMarks) {
    machine();
    g_options.trace_syscalls = true;
    testing::internal::CaptureStderr();
    sys(0x7F);
    sys(0xFC, 0, kunits::kRecord, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[sys] f0 GetMemorySize(0x7F) "), std::string::npos) << err;
    EXPECT_NE(err.find("[sys] f0 ?(0xFC) "), std::string::npos) << err;
}

// The word is put together from the language setting and the widescreen option. Language 3 with
// widescreen gives 3 << 16 | 0x4010 | 4 = 0x34014. The setting "33" wraps round to 1, "32" wraps
// to 0, and a setting that is not a number counts as 0, which leaves out the 0x4010 as well.
TEST(Syscalls, OnScreenDisplayWord) {
    struct Case {
        const char *language;
        bool wide;
        u32 word;
    };
    const Case cases[] = {
        {"", false, 0},         {"", true, 4},    {"1", false, 0x14010}, {"3", true, 0x34014},
        {"33", false, 0x14010}, {"32", false, 0}, {"english", false, 0},
    };
    for (const Case &c : cases) {
        os::set_env("PS2_LANGUAGE", c.language);
        g_options.widescreen = c.wide;
        // Boots after the setting and the option are in place, so the kernel starts with this
        // case's values.
        machine();
        put32(0x00303000, 0xEEEEEEEE);
        EXPECT_EQ(sys(0x4B, 0x00303000), 0);
        EXPECT_EQ(get32(0x00303000), c.word) << c.language << " wide " << c.wide;
    }
    put32(0x00303004, 0x12345678);
    // The call takes the address of the word, not the word itself. The stored value then replaces
    // the one built from the settings, and the next read returns it unchanged.
    EXPECT_EQ(sys(0x4A, 0x00303004), 0) << "SetOsdConfigParam";
    sys(0x4B, 0x00303000);
    EXPECT_EQ(get32(0x00303000), 0x12345678u);
}

// Each entry of the transfer list is 16 bytes, with source, destination and size in the first
// three words. The trace names the full count of 5 but lists the first four entries, so the fifth,
// of size 320, is not printed.
TEST(Syscalls, SifDmaIsTracedAndBringsTheIopSoon) {
    machine();
    g_options.trace_io = true;
    const u32 list = 0x00307000;
    for (u32 i = 0; i < 5; ++i) {
        put32(list + 16 * i, 0x00100000 + i);
        put32(list + 16 * i + 4, 0x00002000 + i);
        put32(list + 16 * i + 8, 0x40 * (i + 1));
    }
    testing::internal::CaptureStderr();
    const s32 first = sys(0x77, list, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sys] SifSetDma from pc 0x00200400: 5 transfers\n"
              "[sys]   00100000 -> 00002000 size 64\n"
              "[sys]   00100001 -> 00002001 size 128\n"
              "[sys]   00100002 -> 00002002 size 192\n"
              "[sys]   00100003 -> 00002003 size 256\n");
    EXPECT_EQ(g_cpu.budget, 64) << "the slice is cut so that the IOP catches up soon";
    g_options.trace_io = false;
    EXPECT_NE(sys(0x77, list, 1), first) << "every transfer has an id of its own";
    // The status call answers -1 for the first transfer straight away: it counts as finished even
    // though a later one has been queued since.
    EXPECT_EQ(sys(0x76, static_cast<u32>(first)), -1);
    EXPECT_EQ(sys(-0x78), 0) << "SifSetDChain";
    EXPECT_EQ(sys(0x79, 1, 5), 0) << "SifSetReg";
}

// An id of 0 normally stands for the calling thread. With no current thread there is nothing for
// it to stand for, so each service must refuse before it touches a thread's record or switches.
TEST(Syscalls, ServicesThatNeedTheCallerAnswerMinusOneWhenNoThreadRuns) {
    machine();
    const s32 sema = create_sema(0);
    // Both steps are needed: the map is emptied and the current id set to 0, so neither a lookup
    // nor the id leads to a thread.
    kernel::g_threads.clear();
    g_current = 0;
    const struct {
        const char *what;
        s32 number;
        u32 a0, a1;
    } cases[] = {
        {"SleepThread", 0x32, 0, 0},
        {"WaitSema", 0x44, static_cast<u32>(sema), 0},
        {"SetupThread", 0x3C, 0, 0xFFFFFFFF},
        {"SetupHeap", 0x3D, 0x1000, 0x100},
        {"EndOfHeap", 0x3E, 0, 0},
        {"ExitThread", 0x23, 0, 0},
        {"ExitDeleteThread", 0x24, 0, 0},
        {"TerminateThread", 0x25, 0, 0},
        {"StartThread", 0x22, 0, 0},
        {"WakeupThread", 0x33, 0, 0},
        {"SuspendThread", 0x37, 0, 0},
        {"ChangeThreadPriority", 0x29, 0, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sys(c.number, c.a0, c.a1), -1) << c.what;
        EXPECT_EQ(g_cpu.pc, kAt + 4) << c.what;
    }
    // WaitSema must fail before it queues anyone; an entry for id 0 would stay in the list with no
    // thread to wake.
    EXPECT_TRUE(kernel::sema(sema)->waiters.empty());
    EXPECT_FALSE(halted());
}

// The guest program under the real run loop: the main thread sets up a semaphore, a worker and a
// vblank handler; each vblank's handler signals the semaphore and the worker counts.
TEST(Syscalls, GuestProgramCountsVblanksThroughItsHandler) {
    // Sets the machine up step by step because the main thread has to start at kMain. The units
    // are installed and both resets done before the thread is created and the events are
    // scheduled.
    kunits::install();
    kernel::reset();
    hw::reset();
    kernel::start_main_thread(kunits::kMain, kMainGp, 0, 0);
    int fields = 0;
    // Each run schedules the next until five have happened. The function refers to itself and to
    // the counter by reference, so both must outlive run(); the halt event ends that before they
    // go out of scope.
    std::function<void()> vblank = [&] {
        ++fields;
        hw::vblank_start();
        kernel::on_vblank_start();
        if (fields < 5) schedule(kEventVblank, now() + kField, vblank);
    };
    schedule(kEventVblank, kField, vblank);
    // Long enough after the fifth field for its handler and the worker to run.
    schedule(16, 5 * kField + kField / 2, [] { halt("test over"); });

    testing::internal::CaptureStderr();
    run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(halt_reason(), "test over");
    EXPECT_EQ(fields, 5);
    // One count per field shows that no signal was lost or doubled on the way from handler to
    // semaphore to worker.
    EXPECT_EQ(get32(kunits::kCount), 5u);
    EXPECT_EQ(get32(kunits::kSemaId), 0u);
    EXPECT_EQ(get32(kunits::kWorkerId), 2u);
    EXPECT_EQ(get32(kunits::kHandlerId), 1u);
    // The worker has consumed each signal and waits again, so the count is 0 and the report shows
    // one waiter.
    EXPECT_EQ(kernel::sema(0)->count, 0);
    EXPECT_EQ(thread(2).status, kernel::kWaiting);
    EXPECT_EQ(thread(2).wait_type, kernel::kWaitSema);
    EXPECT_EQ(thread(1).status, kernel::kWaiting);
    EXPECT_EQ(thread(1).wait_type, kernel::kWaitSleep);

    // The end-of-run report lists both threads, the semaphore the worker waits on and the handler.
    EXPECT_NE(err.find("[thread] 1 status 4 prio 0 wait 1/0 pc 0x00200070 ra 0x00000000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[thread] 2 status 4 prio 10 wait 2/0 pc 0x00200110 ra 0x00001010\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[sema] 0 count 0 waiters 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[kernel] INTC handler 1 cause 2 func 0x00200200 arg 0x00000000\n"), std::string::npos) << err;
}

}  // namespace
