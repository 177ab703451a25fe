// Semaphores, interrupt handler lists with their delivery, alarms and the vsync flag, through the
// system calls and the kernel's turn in the run loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_fixture.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "system.hpp"

namespace {

using namespace ps2;
using namespace kfix;
using kernel::g_current;

std::vector<u32> seen_a0() {
    std::vector<u32> out;
    for (const kunits::Seen &s : kunits::g_seen) out.push_back(s.a0);
    kunits::g_seen.clear();
    return out;
}

// Runs `call` inside a guest interrupt handler, with the handler's registers left as they were.
void inside_handler(const std::function<void()> &call) {
    kunits::g_handler_hook = [call] {
        const Cpu saved = g_cpu;
        call();
        const u32 pc = g_cpu.pc;
        g_cpu = saved;
        g_cpu.pc |= pc & kUnwind;
    };
    // The handler signals semaphore a1; give it one nobody waits on.
    const s32 spare = create_sema(0);
    kernel::run_guest(g_cpu, kunits::kHandler, 2, static_cast<u32>(spare), 0, 0, 0);
    kunits::g_handler_hook = nullptr;
}

TEST(Semaphores, CreatePollReferAndSignalBeyondTheMaximum) {
    machine();
    const s32 id = create_sema(2, 5);
    EXPECT_EQ(id, 0);
    constexpr u32 kBlock = 0x00303000;
    EXPECT_EQ(sys(0x47, id, kBlock), id) << "ReferSemaStatus";
    const u32 expected[6] = {2, 5, 2, 0, 0x33, 0x44};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(get32(kBlock + 4 * i), expected[i]) << "word " << i;

    EXPECT_EQ(sys(0x45, id), id) << "PollSema";
    EXPECT_EQ(sys(0x46, id), id) << "iPollSema";
    EXPECT_EQ(sys(0x45, id), -1) << "nothing left";
    EXPECT_EQ(kernel::sema(id)->count, 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(sys(0x42, id), id);
    EXPECT_EQ(kernel::sema(id)->count, 7) << "the maximum is not enforced";
    EXPECT_EQ(g_current, 1);
    EXPECT_EQ(sys(0x44, id), id) << "WaitSema with a count does not wait";
    EXPECT_EQ(kernel::sema(id)->count, 6);
    EXPECT_EQ(g_cpu.pc, kAt + 4);

    const struct {
        const char *what;
        s32 number;
        u32 a0;
    } missing[] = {{"PollSema", 0x45, 7},    {"ReferSemaStatus", 0x48, 7},   {"SignalSema", 0x42, 300},
                   {"iSignalSema", 0x43, 7}, {"WaitSema", 0x44, 0xFFFFFFFF}, {"DeleteSema", 0x41, 256}};
    for (const auto &m : missing) EXPECT_EQ(sys(m.number, m.a0, kBlock), -1) << m.what;
    EXPECT_EQ(kernel::g_semas.size(), 1u);
}

TEST(Semaphores, TableOf256WithTheSmallestFreeId) {
    machine();
    for (s32 i = 0; i < 256; ++i) ASSERT_EQ(create_sema(0), i);
    EXPECT_EQ(create_sema(0), -1);
    EXPECT_EQ(sys(0x41, 100), 100);
    EXPECT_EQ(kernel::sema(100), nullptr);
    EXPECT_EQ(create_sema(3), 100);
    EXPECT_EQ(kernel::sema(100)->count, 3) << "the index follows the table";
    EXPECT_EQ(kernel::sema(255), &kernel::g_semas.at(255));
}

TEST(Semaphores, TheOldestWaiterWakesFirstAndDeletionWakesTheRest) {
    machine();
    const s32 sema = create_sema(0);
    const s32 a = create(kunits::kRecord, 5);
    const s32 b = create(kunits::kRecord, 5);
    sys(0x22, a, 0);
    sys(0x22, b, 0);
    sys(0x32);  // the main thread sleeps
    ASSERT_EQ(g_current, a);
    EXPECT_EQ(sys(0x44, sema), sema);
    ASSERT_EQ(g_current, b);
    EXPECT_EQ(sys(0x44, sema), sema);
    EXPECT_EQ(g_current, 0) << "every thread waits";
    EXPECT_EQ(g_cpu.pc, kIdlePc | kUnwind);
    EXPECT_EQ(kernel::sema(sema)->waiters, (std::vector<s32>{a, b}));
    EXPECT_EQ(thread(a).wait_type, kernel::kWaitSema);
    EXPECT_EQ(thread(a).wait_id, sema);

    // A handler signals it while the machine is idle.
    thread(a).context.r[2].d[0] = 0;
    EXPECT_EQ(sys(0x43, sema), sema);
    EXPECT_EQ(thread(a).status, kernel::kReady);
    EXPECT_EQ(saved_v0(a), sema) << "WaitSema's answer";
    EXPECT_EQ(thread(b).status, kernel::kWaiting);
    EXPECT_EQ(kernel::sema(sema)->count, 0) << "the signal went to the waiter";
    EXPECT_TRUE(kernel::g_reschedule);
    g_cpu.pc = kIdlePc;
    kernel::service(g_cpu);
    EXPECT_EQ(g_current, a);

    EXPECT_EQ(sys(0x41, sema), sema) << "DeleteSema";
    EXPECT_EQ(saved_v0(b), -425);
    EXPECT_EQ(thread(b).status, kernel::kReady);
    EXPECT_EQ(thread(b).wait_type, kernel::kWaitNone);
    EXPECT_EQ(kernel::sema(sema), nullptr);
    EXPECT_EQ(g_current, a) << "a was running; b goes behind it";
}

TEST(Semaphores, SignalWakesAWaiterThatIsAlsoSuspendedIntoSuspended) {
    machine();
    const s32 sema = create_sema(0);
    const s32 a = create(kunits::kRecord, 5);
    sys(0x22, a, 0);
    sys(0x32);
    ASSERT_EQ(g_current, a);
    sys(0x44, sema);
    sys(0x38, a);  // the interrupt form, as a handler would
    EXPECT_EQ(thread(a).status, kernel::kWaitingSuspended);
    kernel::g_reschedule = false;
    EXPECT_EQ(sys(0x43, sema), sema);
    EXPECT_EQ(thread(a).status, kernel::kSuspended);
    EXPECT_FALSE(kernel::g_reschedule);
    EXPECT_EQ(saved_v0(a), sema);
}

TEST(Semaphores, WaitingOrSleepingInsideAHandlerDoesNotBlock) {
    machine();
    const s32 sema = create_sema(0);
    s32 wait_result = 0, sleep_result = 0;
    testing::internal::CaptureStderr();
    inside_handler([&] {
        wait_result = sys(0x44, sema);
        sleep_result = sys(0x32);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kernel] WaitSema(0) inside an interrupt handler (ra 0x00001000, thread 1, handler 0x00200200)\n"
              "[kernel] SleepThread inside an interrupt handler (ra 0x00001000, thread 1, handler 0x00200200)\n");
    EXPECT_EQ(wait_result, sema);
    EXPECT_EQ(sleep_result, 1);
    EXPECT_EQ(kernel::sema(sema)->count, 0);
    EXPECT_TRUE(kernel::sema(sema)->waiters.empty());
    EXPECT_EQ(thread(1).status, kernel::kRunning);
    EXPECT_EQ(thread(1).wait_type, kernel::kWaitNone);
    EXPECT_EQ(g_current, 1);
}

TEST(Semaphores, APlainSignalInsideAHandlerSwitchesWhenTheHandlerIsDone) {
    machine();
    const s32 sema = create_sema(0);
    const s32 urgent = create(kunits::kRecord, -1);
    // The urgent thread starts and at once waits on the semaphore, handing back to the main thread.
    sys(0x22, urgent, 0);
    ASSERT_EQ(g_current, urgent);
    sys(0x44, sema);
    ASSERT_EQ(g_current, 1);
    const u32 pc = g_cpu.pc & ~kUnwind;

    int current_inside = -1;
    inside_handler([&] {
        EXPECT_EQ(sys(0x42, sema), sema);
        current_inside = g_current;
    });
    EXPECT_EQ(current_inside, 1) << "nothing is switched inside a handler";
    EXPECT_EQ(g_current, 1);
    EXPECT_EQ(thread(urgent).status, kernel::kReady);
    EXPECT_TRUE(kernel::g_reschedule) << "the switch is still wanted";
    EXPECT_TRUE(kernel::must_unwind());
    g_cpu.pc = pc;
    kernel::service(g_cpu);
    EXPECT_EQ(g_current, urgent);
    EXPECT_EQ(thread(1).context.pc, pc);
}

// ExitThread and ExitDeleteThread inside an interrupt handler: the thread ends at the handler's
// end and the ready thread runs, instead of the exited one running on.
TEST(Threads, ExitInsideHandlerSwitches) {
    for (const s32 call : {0x23, 0x24}) {
        SCOPED_TRACE(call);
        machine();
        const s32 other = create(kunits::kRecord, 5);
        sys(0x22, other, 0);
        ASSERT_EQ(g_current, 1) << "the new thread is less urgent";
        inside_handler([&] { sys(call); });
        EXPECT_TRUE(kernel::g_reschedule) << "the switch is kept for the handler's end";
        g_cpu.pc = kAt + 4;
        kernel::service(g_cpu);
        EXPECT_EQ(g_current, other);
        if (call == 0x23)
            EXPECT_EQ(thread(1).status, kernel::kDormant);
        else
            EXPECT_EQ(kernel::g_threads.count(1), 0u);
    }
}

TEST(Handlers, ListPositionsIdsAndRemoval) {
    machine();
    g_cpu.r[28].d[0] = 0x00370000;
    auto add = [](s32 number, u32 cause, u32 position, u32 arg) {
        g_cpu.r[28].d[0] = 0x00370000 + arg;
        return sys(number, cause, kunits::kRecord, position, arg);
    };
    EXPECT_EQ(add(0x10, 2, 0xFFFFFFFF, 1), 1);
    EXPECT_EQ(add(0x10, 2, 0xFFFFFFFF, 2), 2);
    EXPECT_EQ(add(0x10, 2, 0, 3), 3) << "at the front";
    EXPECT_EQ(add(0x10, 2, 2, 4), 4) << "before the handler with id 2";
    EXPECT_EQ(add(0x10, 3, 99, 5), 5) << "no such id: at the end";
    EXPECT_EQ(add(0x12, 4, 0xFFFFFFFF, 6), 6) << "the DMAC list shares the ids";
    auto ids = [](const std::vector<kernel::Handler> &list) {
        std::vector<s32> out;
        for (const kernel::Handler &h : list) out.push_back(h.id);
        return out;
    };
    EXPECT_EQ(ids(kernel::g_intc_handlers), (std::vector<s32>{3, 1, 4, 2, 5}));
    EXPECT_EQ(ids(kernel::g_dmac_handlers), (std::vector<s32>{6}));
    const kernel::Handler &h = kernel::g_intc_handlers[2];
    EXPECT_EQ(h.cause, 2u);
    EXPECT_EQ(h.func, kunits::kRecord);
    EXPECT_EQ(h.arg, 4u);
    EXPECT_EQ(h.gp, 0x00370004u);

    EXPECT_EQ(sys(0x11, 77, 4), 4) << "the cause is not compared";
    EXPECT_EQ(sys(0x11, 2, 4), -1);
    EXPECT_EQ(sys(0x11, 2, 6), -1) << "a DMAC handler is not in the INTC list";
    EXPECT_EQ(sys(0x13, 0, 6), 6);
    EXPECT_EQ(ids(kernel::g_intc_handlers), (std::vector<s32>{3, 1, 2, 5}));
    EXPECT_TRUE(kernel::g_dmac_handlers.empty());
}

TEST(Handlers, AHandlerThatAnswersNegativeEndsTheChain) {
    machine();
    sys(0x10, 2, kunits::kRecord, 0xFFFFFFFF, 0xFFFFFFFF);  // answers its argument, -1
    sys(0x10, 2, kunits::kRecord, 0xFFFFFFFF, 0x55);
    sys(0x10, 3, kunits::kRecord, 0xFFFFFFFF, 0x66);
    sys(0x14, 2);
    sys(0x14, 3);
    hw::intc_raise(2);
    kernel::service(g_cpu);
    ASSERT_EQ(kunits::g_seen.size(), 1u) << "the second handler of cause 2 is not called";
    const kunits::Seen s = kunits::g_seen[0];
    EXPECT_EQ(s.a0, 2u);
    EXPECT_EQ(s.a1, 0xFFFFFFFFu);
    EXPECT_EQ(s.a2, 0u);
    EXPECT_EQ(s.a3, 0u);
    EXPECT_EQ(s.sp, 0x80000u);
    EXPECT_EQ(s.ra, kHostReturnPc);
    EXPECT_TRUE(s.in_handler);
    EXPECT_EQ(hw::intc_pending(), 0u) << "acknowledged";

    kunits::g_seen.clear();
    kernel::g_intc_handlers[0].arg = 0;
    hw::intc_raise(3);
    hw::intc_raise(2);
    kernel::service(g_cpu);
    EXPECT_EQ(seen_a0(), (std::vector<u32>{2, 2, 3})) << "lowest cause first, the whole chain";
}

TEST(Handlers, DmacAndIntcTakeTurnsAndChannelsRotate) {
    machine();
    sys(0x10, 2, kunits::kRecord, 0xFFFFFFFF, 0);
    for (u32 ch : {1u, 2u, 5u, 9u}) {
        sys(0x12, ch, kunits::kRecord, 0xFFFFFFFF, 0);
        sys(0x16, ch);
    }
    sys(0x14, 2);
    hw::intc_raise(2);
    hw::dmac_raise(5);
    kernel::service(g_cpu);
    EXPECT_EQ(seen_a0(), (std::vector<u32>{5, 2})) << "the DMAC goes first, then the INTC has its turn";

    hw::dmac_raise(2);
    kernel::service(g_cpu);
    EXPECT_EQ(seen_a0(), (std::vector<u32>{2}));
    // The search starts after channel 2.
    hw::dmac_raise(9);
    hw::dmac_raise(1);
    kernel::service(g_cpu);
    EXPECT_EQ(seen_a0(), (std::vector<u32>{9, 1}));

    // A cause without a handler is acknowledged and dropped.
    sys(0x14, 4);
    hw::intc_raise(4);
    kernel::service(g_cpu);
    EXPECT_TRUE(kunits::g_seen.empty());
    EXPECT_EQ(hw::intc_pending(), 0u);
}

TEST(Handlers, NothingIsDeliveredWhileStatusForbidsIt) {
    machine();
    sys(0x10, 2, kunits::kRecord, 0xFFFFFFFF, 0);
    sys(0x14, 2);
    hw::intc_raise(2);
    const u32 status = g_cpu.cop0[12];
    const u32 forbidding[] = {status & ~1u, status & ~0x10000u, status | 2u, status | 4u};
    for (u32 s : forbidding) {
        g_cpu.cop0[12] = s;
        kernel::service(g_cpu);
        EXPECT_TRUE(kunits::g_seen.empty()) << std::hex << s;
        EXPECT_EQ(hw::intc_pending(), 4u);
    }
    g_cpu.cop0[12] = status;
    kernel::service(g_cpu);
    EXPECT_EQ(seen_a0(), (std::vector<u32>{2}));
}

TEST(Handlers, AtMost16DeliveriesPerTurn) {
    machine();
    for (u32 ch = 0; ch < 10; ++ch) {
        sys(0x12, ch, kunits::kRecord, 0xFFFFFFFF, 0);
        sys(0x16, ch);
    }
    for (u32 cause = 0; cause < 10; ++cause) {
        sys(0x10, cause, kunits::kRecord, 0xFFFFFFFF, 0);
        sys(0x14, cause);
    }
    for (u32 n = 0; n < 10; ++n) {
        hw::intc_raise(n);
        hw::dmac_raise(n);
    }
    kernel::service(g_cpu);
    EXPECT_EQ(seen_a0(), (std::vector<u32>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}));
    EXPECT_TRUE(kernel::must_unwind()) << "the rest comes soon";
    kernel::service(g_cpu);
    EXPECT_EQ(seen_a0(), (std::vector<u32>{8, 8, 9, 9}));
}

TEST(Handlers, TracedDmaInterrupts) {
    os::set_env("PS2_TRACE_DMA", "1");
    machine();
    sys(0x16, 3);
    hw::dmac_raise(3);
    testing::internal::CaptureStderr();
    kernel::service(g_cpu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[dmac] interrupt ch3 thread 1\n");
}

TEST(Alarms, AnAlarmOfZeroLinesRunsAtTheNextTurn) {
    machine();
    set_budget(g_cpu, 0);
    g_base = 1'000'003;
    g_cpu.r[28].d[0] = 0x00370000;
    EXPECT_EQ(sys(0x18, 0, kunits::kRecord, 0x77), 1) << "SetAlarm";
    EXPECT_EQ(scheduled_at(kEventAlarm0 + 1), 1'000'003u);
    EXPECT_FALSE(kernel::must_unwind()) << "due, but its event has not fired yet";
    run_due_events();
    EXPECT_TRUE(kernel::must_unwind());
    kernel::service(g_cpu);
    ASSERT_EQ(kunits::g_seen.size(), 1u);
    const kunits::Seen s = kunits::g_seen[0];
    EXPECT_EQ(s.a0, 1u) << "the alarm id";
    EXPECT_EQ(s.a1, static_cast<u32>(1'000'003 / hblank_cycles())) << "the scan line count";
    EXPECT_EQ(s.a2, 0x77u);
    EXPECT_EQ(s.gp, 0x00370000u);
    EXPECT_TRUE(kernel::g_alarms.empty()) << "one-shot";
    EXPECT_FALSE(kernel::alarm_pending());

    // Alarm handlers run whatever Status says.
    EXPECT_EQ(sys(-0x1E, 0, kunits::kRecord, 0x78), 1) << "iSetAlarm reuses the id";
    g_cpu.cop0[12] &= ~0x10000u;
    run_due_events();
    kernel::service(g_cpu);
    EXPECT_EQ(kunits::g_seen.size(), 2u);
}

TEST(Alarms, DueAfterTheGivenScanLines) {
    machine();
    set_budget(g_cpu, 0);
    g_base = 5000;
    EXPECT_EQ(sys(0xFE, 0x30005, kunits::kRecord, 0), 1);
    const u64 when = 5000 + 5 * hblank_cycles();
    EXPECT_EQ(kernel::g_alarms.at(1).when, when) << "the low 16 bits count";
    EXPECT_EQ(scheduled_at(kEventAlarm0 + 1), when);
    g_base = when - 1;
    run_due_events();
    EXPECT_FALSE(kernel::alarm_pending());
    g_base = when;
    run_due_events();
    EXPECT_TRUE(kernel::alarm_pending());
}

TEST(Alarms, AReleasedAlarmNeverRunsAndItsIdIsFreeAtOnce) {
    machine();
    set_budget(g_cpu, 0);
    EXPECT_EQ(sys(0x18, 10, kunits::kRecord, 0), 1);
    EXPECT_EQ(sys(0x19, 1), 0) << "ReleaseAlarm";
    EXPECT_TRUE(kernel::g_alarms.empty());
    EXPECT_NE(scheduled_at(kEventAlarm0 + 1), kNever) << "its event stays";
    g_base = 20 * hblank_cycles();
    run_due_events();
    EXPECT_FALSE(kernel::alarm_pending()) << "the event finds nothing";

    EXPECT_EQ(sys(0x18, 10, kunits::kRecord, 0), 1);
    // Due and queued, then released before the kernel's turn: a new alarm under the same id must
    // wait for its own time.
    g_base += 10 * hblank_cycles();
    run_due_events();
    ASSERT_TRUE(kernel::alarm_pending());
    EXPECT_EQ(sys(0xFF, 1), 0) << "iReleaseAlarm";
    EXPECT_EQ(sys(0x18, 100, kunits::kRecord, 0), 1);
    kernel::service(g_cpu);
    EXPECT_TRUE(kunits::g_seen.empty());
    EXPECT_EQ(kernel::g_alarms.size(), 1u);
}

TEST(Alarms, SixtyThreeAtMost) {
    machine();
    for (s32 i = 1; i <= 63; ++i) ASSERT_EQ(sys(0x18, 1, kunits::kRecord, 0), i);
    EXPECT_EQ(sys(0x18, 1, kunits::kRecord, 0), -1);
    EXPECT_EQ(sys(0x1F, 40), 0);
    EXPECT_EQ(sys(0x18, 1, kunits::kRecord, 0), 40);
}

TEST(Alarms, NoAlarmRunsInsideAHandler) {
    machine();
    set_budget(g_cpu, 0);
    sys(0x18, 0, kunits::kRecord, 0);
    run_due_events();
    inside_handler([] {
        EXPECT_FALSE(kernel::must_unwind());
        kernel::service(g_cpu);
        EXPECT_TRUE(kunits::g_seen.empty());
    });
    kernel::service(g_cpu);
    EXPECT_EQ(kunits::g_seen.size(), 1u);
}

TEST(Alarms, VsyncFlagServesOneVblank) {
    machine();
    constexpr u32 kFlag = 0x00308000, kData = 0x00308010;
    put32(kFlag, 0);
    std::memset(g_ram + kData, 0xEE, 16);
    EXPECT_EQ(sys(0x73, kFlag, 0), 0) << "SetVSyncFlag";
    kernel::on_vblank_start();
    EXPECT_EQ(get32(kFlag), 1u);
    EXPECT_EQ(get32(kData), 0xEEEEEEEEu) << "no data address, nothing else written";
    put32(kFlag, 0);
    kernel::on_vblank_start();
    EXPECT_EQ(get32(kFlag), 0u) << "one call serves one vblank";

    sys(0x73, kFlag, kData);
    kernel::on_vblank_start();
    EXPECT_EQ(get32(kFlag), 1u);
    EXPECT_EQ(get32(kData), static_cast<u32>(hw::gs_csr()));
    EXPECT_EQ(get32(kData + 4), static_cast<u32>(hw::gs_csr() >> 32));
    EXPECT_EQ(get32(kData + 8), 0xEEEEEEEEu) << "a 64-bit store";
}

}  // namespace
