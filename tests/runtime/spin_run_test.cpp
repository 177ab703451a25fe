// The waiting-loop skip in a real run: a hand-written code unit that polls INTC_STAT through the
// slow memory path runs as a guest thread under the run loop until an event raises a cause.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.hpp"
#include "hw.hpp"
#include "kernel.hpp"
#include "ps2/generated.hpp"
#include "ps2/memory.hpp"
#include "system.hpp"

namespace {

using namespace ps2;

enum : int { t0 = 8, t1 = 9, a0 = 4, ra = 31 };
constexpr u32 kPoller = 0x00200000;
constexpr u32 kPollerLoop = 0x00200004;
constexpr u64 kCauseAt = 10'000'000;

u64 g_reads = 0;
u64 g_left_at = 0;

// 00200000  lui   a0, 0x1000
// 00200004  lw    t0, -0x1000(a0)      INTC_STAT at 0x1000F000
// 00200008  andi  t1, t0, 4
// 0020000C  beq   t1, zero, 0x00200004
// 00200010  nop
// 00200014  jr    ra
// 00200018  nop
void unit_poller(Cpu &c, u32 entry, u32) {
    switch (entry) {
        case 1u: goto L_00200000;
        case 2u: goto L_00200004;
        default: bad_entry(c, kPoller); return;
    }
L_00200000:
    set32(c.r[a0], 0x10010000u);
    c.budget -= 1;
L_00200004:
    set32(c.r[t0], ld32(c.r[a0].w[0] - 0x1000u));
    ++g_reads;
    set32(c.r[t1], c.r[t0].w[0] & 4u);
    c.budget -= 4;
    if (c.r[t1].d[0] == 0) {
        if (c.budget < 0 && preempt(c)) {
            c.pc = kPollerLoop | kUnwind;
            return;
        }
        goto L_00200004;
    }
    g_left_at = now();
    c.budget -= 2;
    c.pc = c.r[ra].w[0];
}

u16 g_entries[8];
UnitInfo g_unit;

// Runs the poller as the only guest thread until vblank-start's cause appears at kCauseAt.
std::string run_poller() {
    g_entries[0] = 1;
    g_entries[1] = 2;
    g_unit = UnitInfo{kPoller, 0x20, unit_poller, g_entries};
    register_units(&g_unit, 1);
    kernel::reset();
    g_cpu.pc = kIdlePc;
    const u32 params[9] = {0, kPoller, 0x40000, 0x4000, 0, 5, 0, 0, 0};
    std::memcpy(g_ram + 0x3000, params, sizeof params);
    const s32 id = kernel::create_thread(0x3000);
    EXPECT_EQ(kernel::start_thread(g_cpu, id, 0), id);
    schedule(kEventVblankEnd, kCauseAt, [] { hw::intc_raise(hw::kCauseVblankStart); });

    testing::internal::CaptureStderr();
    run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(halt_reason(), "Exit");
    return err;
}

TEST(SpinSkip, APollingUnitIsRecognisedItsSlicesCutShortAndTheSkipReported) {
    const std::string err = run_poller();
    // The loop ends at the first read after the cause, however much time was skipped.
    EXPECT_GE(g_left_at, kCauseAt);
    EXPECT_LE(g_left_at, kCauseAt + 8);
    const u64 skipped = hw::spin_skipped_cycles();
    EXPECT_GT(skipped, kCauseAt * 9 / 10);
    // Polling every 4 cycles without the skip takes two and a half million reads.
    EXPECT_LT(g_reads, 100'000u);
    const std::string line = "[spin] " + std::to_string(skipped) + " cycles of waiting loops skipped (";
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

TEST(SpinSkip, WithPS2_NO_SPIN_SKIPTheSameLoopRunsEveryRead) {
    setenv("PS2_NO_SPIN_SKIP", "1", 1);
    const std::string err = run_poller();
    EXPECT_GE(g_left_at, kCauseAt);
    EXPECT_LE(g_left_at, kCauseAt + 8);
    EXPECT_EQ(hw::spin_skipped_cycles(), 0u);
    EXPECT_GT(g_reads, kCauseAt / 4 - 10);
    EXPECT_EQ(err.find("[spin]"), std::string::npos);
}

}  // namespace
