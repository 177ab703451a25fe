/*
 * Runs the COP0 register moves, ERET, the interrupt switch and the syscall path on the global
 * g_cpu, and compares the results with Status bits, the clock and the kernel's own view of
 * interrupts. Time is simulated by lowering the cycle budget, since the clock is the base plus the
 * cycles used from the current slice. The CPU state is shared, so tests that depend on Status or
 * EPC store them first.
 */
#include <gtest/gtest.h>

#include "clock.hpp"
#include "hw.hpp"
#include "kernel.hpp"
#include "ps2/generated.hpp"

namespace {

using namespace ps2;

constexpr u32 kStatus = 12;
constexpr u32 kEpc = 14;
constexpr u32 kErrorEpc = 30;

TEST(Cop0, CountReadsTheClock) {
    g_base = 0x1'2345'0000ull;
    g_given = 0;
    set_budget(g_cpu, 20000);
    const u32 first = mfc0(g_cpu, 9, 0);
    EXPECT_EQ(first, 0x23450000u);  // the low 32 bits of the clock
    EXPECT_EQ(mfc0(g_cpu, 9, 0), first) << "no cycles were charged in between";
    g_cpu.budget -= 300;
    EXPECT_EQ(mfc0(g_cpu, 9, 0), first + 300);
    // The 300 cycles already used must move into the base when the budget is refilled, or Count
    // would fall back to its first value.
    set_budget(g_cpu, 20000);  // a new slice goes on from the same time
    EXPECT_EQ(mfc0(g_cpu, 9, 0), first + 300);
    g_cpu.budget -= 25;
    EXPECT_EQ(mfc0(g_cpu, 9, 0), first + 325);

    // A write is kept in the register but changes neither the clock nor later reads.
    mtc0(g_cpu, 9, 5);
    EXPECT_EQ(g_cpu.cop0[9], 5u);
    EXPECT_EQ(mfc0(g_cpu, 9, 0), first + 325);
    EXPECT_EQ(now(), 0x1'2345'0000ull + 325);
}

TEST(Cop0, PridIsConstantAndOtherRegistersReadBackWhatWasWritten) {
    mtc0(g_cpu, 15, 0xDEADBEEF);
    EXPECT_EQ(mfc0(g_cpu, 15, 0), 0x2E20u);
    for (u32 reg = 0; reg < 32; ++reg) {
        if (reg == 9 || reg == 15) continue;
        const u32 value = 0x01010101u * (reg + 1) ^ 0x80000000u;
        mtc0(g_cpu, reg, value);
        // The third argument is 3 here and 0 in the reads above; it must not change which register
        // is read.
        EXPECT_EQ(mfc0(g_cpu, reg, 3), value) << "register " << reg;
    }
}

TEST(Cop0, EretReturnsErrorEpcUnderErlThenEpc) {
    g_cpu.cop0[kEpc] = 0x00100200;
    g_cpu.cop0[kErrorEpc] = 0x00100300;
    g_cpu.cop0[kStatus] = 0x70010C07;  // IE, EXL and ERL
    EXPECT_EQ(eret(g_cpu), 0x00100300u);
    EXPECT_EQ(g_cpu.cop0[kStatus], 0x70010C03u) << "only ERL is cleared";
    EXPECT_EQ(eret(g_cpu), 0x00100200u);
    EXPECT_EQ(g_cpu.cop0[kStatus], 0x70010C01u);
    // With ERL and EXL both clear, the return address is still EPC and Status stays as it is.
    EXPECT_EQ(eret(g_cpu), 0x00100200u);
    EXPECT_EQ(g_cpu.cop0[kStatus], 0x70010C01u);
}

TEST(Cop0, DiAndEiToggleOnlyEieAndDeliverNothingThemselves) {
    g_cpu.cop0[kStatus] = 0x70010C01;
    EXPECT_TRUE(kernel::interruptible());
    const u32 pc = g_cpu.pc = 0x00100040;
    set_interrupts(g_cpu, false);
    EXPECT_EQ(g_cpu.cop0[kStatus], 0x70000C01u);
    EXPECT_FALSE(kernel::interruptible());
    set_interrupts(g_cpu, true);
    EXPECT_EQ(g_cpu.cop0[kStatus], 0x70010C01u);
    EXPECT_TRUE(kernel::interruptible());
    // Enabling twice leaves the bit set: the call stores the state it is given and does not flip
    // it.
    set_interrupts(g_cpu, true);
    EXPECT_EQ(g_cpu.cop0[kStatus], 0x70010C01u);
    EXPECT_EQ(g_cpu.pc, pc);
    EXPECT_FALSE(kernel::g_reschedule);
}

TEST(Cop0, InterruptibleNeedsIeAndEieWithoutExlOrErl) {
    struct Case {
        u32 status;
        bool deliverable;
    };
    // The last value has IE set and EXL and ERL clear, so the missing bit 16 (EIE) alone must
    // block delivery.
    const Case cases[] = {
        {0x00010001, true},  {0x70010C01, true},  {0x00010000, false}, {0x00000001, false},
        {0x00010003, false}, {0x00010005, false}, {0x00000000, false}, {0xFFFEFFF9, false},
    };
    for (const Case &c : cases) {
        mtc0(g_cpu, kStatus, c.status);
        EXPECT_EQ(kernel::interruptible(), c.deliverable) << std::hex << c.status;
    }
    mtc0(g_cpu, kStatus, 0x00010001);
    // A running handler blocks delivery even though Status alone would allow it.
    kernel::g_in_handler = true;
    EXPECT_FALSE(kernel::interruptible());
}

TEST(Cop0, SyscallCountsASlowEvent) {
    const u64 before = hw::g_slow_seq;
    testing::internal::CaptureStderr();
    syscall(g_cpu, 0x00100010);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(hw::g_slow_seq, before + 1);
}

}  // namespace
