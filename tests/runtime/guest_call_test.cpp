// Guest functions that the kernel runs to their end on the host stack (interrupt and alarm
// handlers, replaced system calls), through the real dispatcher.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clock.hpp"
#include "context.hpp"
#include "guest_units.hpp"
#include "kernel.hpp"
#include "system.hpp"

namespace {

using namespace ps2;

// A thread in the middle of its work, with registers that the guest call must not disturb.
void interrupted_thread() {
    units::register_all();
    kernel::reset();
    kernel::start_main_thread(0x00100000, 0x00180000, 0, 0);
    // Register i gets the byte i repeated eight times, so r29 becomes 0x1D1D1D1D1D1D1D1D. The
    // values all differ, so a register that is lost or swapped shows up in the later comparison.
    // The loop starts at 1 because r0 is zero on this CPU.
    for (int i = 1; i < 32; ++i) g_cpu.r[i].d[0] = 0x0101010101010101ull * static_cast<u64>(i);
    g_cpu.f[3] = 0x3F800000;
    // The counter unit's second entry, a point in mid-loop where a thread could really be
    // interrupted.
    g_cpu.pc = 0x00100008;
    g_base = 0;
    g_given = 0;
    set_budget(g_cpu, 20'000);
}

TEST(Threads, GuestCallRunsToItsEndAndRestoresTheInterruptedThread) {
    interrupted_thread();
    ThreadContext before;
    save_context(g_cpu, before);
    const u32 status = g_cpu.cop0[12];
    // With a0 zero the unit makes no nested call and returns 0 + 100 in v0.
    const u32 result = kernel::run_guest(g_cpu, units::kGuestCall, 0, 0x11, 0x22, 0x00190000, 0x33);
    EXPECT_EQ(result, 100u);
    ASSERT_EQ(units::g_seen.size(), 1u);
    const units::Seen &seen = units::g_seen[0];
    EXPECT_EQ(seen.sp, 0x80000u);
    EXPECT_TRUE(seen.in_handler);
    EXPECT_EQ(seen.status, (status | 2u) & ~0x10001u) << "EXL set, IE and EIE clear while it runs";

    ThreadContext after;
    save_context(g_cpu, after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(g_cpu.cop0[12], status);
    EXPECT_FALSE(kernel::in_handler());
    EXPECT_TRUE(kernel::g_guest_calls.empty());
    // The unit takes 4 off the budget on its way through, and nothing else runs between the two
    // readings.
    EXPECT_EQ(now(), 4u) << "the guest function's cycles count like any others";
    EXPECT_FALSE(halted());
}

TEST(Threads, EachLevelOfNestedGuestCallsGetsAStackOfItsOwn) {
    interrupted_thread();
    const u32 result = kernel::run_guest(g_cpu, units::kGuestCall, 3, 0, 0, 0, 0);
    EXPECT_EQ(result, 103u);
    ASSERT_EQ(units::g_seen.size(), 4u);
    // Each level starts 0x4000 bytes below the one outside it, so level 3 gets 0x80000 - 3 *
    // 0x4000 = 0x74000.
    const u32 stacks[4] = {0x80000, 0x7C000, 0x78000, 0x74000};
    for (int level = 0; level < 4; ++level) {
        EXPECT_EQ(units::g_seen[level].sp, stacks[level]) << level;
        EXPECT_EQ(units::g_seen[level].a0, 3u - static_cast<u32>(level));
        EXPECT_TRUE(units::g_seen[level].in_handler);
    }
    // A unit records its callee's result only after the callee returns, so the innermost result
    // comes first. The outermost 103 goes to the test itself and is not in the list.
    EXPECT_EQ(units::g_nested_results, (std::vector<u32>{100, 101, 102}));
    EXPECT_FALSE(kernel::in_handler());
    EXPECT_FALSE(halted());
}

TEST(Threads, NestingBeyondTheLastStackAreaIsRefusedWithAHalt) {
    interrupted_thread();
    testing::internal::CaptureStderr();
    // The argument counts the further calls, so this asks for one level more than there are stack
    // areas: eight run and the ninth is refused.
    kernel::run_guest(g_cpu, units::kGuestCall, kernel::kMaxGuestCalls, 0, 0, 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(halted());
    EXPECT_NE(halt_reason().find("guest calls nested 9 deep"), std::string::npos) << halt_reason();
    EXPECT_NE(err.find("[ee] halted: guest calls nested 9 deep"), std::string::npos) << err;
    ASSERT_EQ(units::g_seen.size(), kernel::kMaxGuestCalls);
    EXPECT_EQ(units::g_seen.back().sp, 0x80000u - 7 * 0x4000u);
    // The refused call is the innermost one, so its result is the first recorded.
    EXPECT_EQ(units::g_nested_results.front(), 0xFFFFFFFFu) << "the refused call ran nothing";
    EXPECT_FALSE(kernel::in_handler());
    EXPECT_TRUE(kernel::g_guest_calls.empty());
}

TEST(Threads, AGuestCallThatGoesToTheIdleAddressHaltsInsteadOfHanging) {
    interrupted_thread();
    testing::internal::CaptureStderr();
    // This entry jumps to 0x1010 instead of returning through ra, so the call can never end
    // normally.
    kernel::run_guest(g_cpu, units::kGoIdle, 0, 0, 0, 0, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(halted());
    EXPECT_NE(halt_reason().find("went to the idle address"), std::string::npos) << halt_reason();
    EXPECT_EQ(g_cpu.pc, 0x00100008u);
    EXPECT_FALSE(kernel::in_handler());
}

TEST(Threads, AGuestCallKeepsTheInterruptedGpUnlessGivenOne) {
    interrupted_thread();
    const u64 gp = g_cpu.r[28].d[0];
    kernel::run_guest(g_cpu, units::kProbe, 0, 0, 0, 0, 0);
    // The argument after a2 is the gp for the call; zero, as in the call above, keeps the thread's
    // own.
    kernel::run_guest(g_cpu, units::kProbe, 0, 0, 0, 0x80001000, 0);
    ASSERT_EQ(units::g_seen.size(), 2u);
    EXPECT_EQ(units::g_seen[0].gp, static_cast<u32>(gp));
    EXPECT_EQ(units::g_seen[1].gp, 0x80001000u);
    EXPECT_EQ(g_cpu.r[28].d[0], gp);
}

}  // namespace
