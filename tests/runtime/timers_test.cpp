#include "timers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "clock.hpp"
#include "hw.hpp"
#include "hw_doubles.hpp"
#include "options.hpp"

namespace {

using namespace ps2;

constexpr u32 kIntcStat = 0x1000F000;
constexpr u32 kIntcMask = 0x1000F010;

u32 reg(int timer, u32 which) { return 0x10000000u + 0x800u * static_cast<u32>(timer) + 0x10u * which; }
enum : u32 { kCount = 0, kMode = 1, kComp = 2, kHold = 3 };

u32 count(int t) { return hw::read32(reg(t, kCount)); }
u32 mode(int t) { return hw::read32(reg(t, kMode)); }

// Moves the clock to `cycle` and lets the events that are due by then run.
void run_to(u64 cycle) {
    doubles::advance(cycle - now());
    run_due_events();
}

TEST(Timers, ACountingTimerCountsFromItsModeWrite) {
    doubles::fresh();
    run_to(1000);
    hw::write32(reg(0, kMode), 0x80);
    run_to(1100);
    EXPECT_EQ(count(0), 50u);
    // The clock field changes the rate but not the count reached so far.
    hw::write32(reg(0, kMode), 0x81);
    EXPECT_EQ(count(0), 50u);
    run_to(1100 + 32 * 7 + 31);
    EXPECT_EQ(count(0), 57u);
    hw::write32(reg(0, kMode), 0x82);
    run_to(1100 + 32 * 7 + 31 + 512 * 3);
    EXPECT_EQ(count(0), 60u);
    // Stopped, it keeps its count; COUNT writes start from the value written.
    hw::write32(reg(0, kMode), 0x02);
    run_to(100'000);
    EXPECT_EQ(count(0), 60u);
    hw::write32(reg(0, kCount), 0x12345);
    EXPECT_EQ(count(0), 0x2345u);
    hw::write32(reg(0, kHold), 0x12345);
    EXPECT_EQ(hw::read32(reg(0, kHold)), 0x2345u);
    // Address bits 0-3 do not matter; bits 12 and up of MODE are dropped.
    hw::write32(reg(0, kMode) + 4, 0xFFFFF3FF);
    EXPECT_EQ(mode(0), 0x3FFu);
}

TEST(Timers, CompareRaisesItsCauseAndZretRestartsTheCount) {
    doubles::fresh();
    hw::write32(kIntcMask, 1u << 10);
    hw::write32(reg(1, kComp), 100);
    hw::write32(reg(1, kMode), 0x180);
    EXPECT_EQ(scheduled_at(kEventTimer0 + 1), 200u);
    run_to(199);
    EXPECT_EQ(hw::intc_pending(), 0u);
    EXPECT_EQ(count(1), 99u);
    run_to(200);
    EXPECT_EQ(hw::intc_pending(), 1u << 10);
    EXPECT_EQ(mode(1) & 0x400, 0x400u);
    EXPECT_EQ(doubles::g_wake_idle, 1);
    // Without ZRET the count goes on and the next compare is a full wrap later.
    EXPECT_EQ(count(1), 100u);
    EXPECT_EQ(scheduled_at(kEventTimer0 + 1), 200u + 2 * 0x10000);

    doubles::fresh();
    hw::write32(reg(2, kComp), 100);
    hw::write32(reg(2, kMode), 0x1C0);
    run_to(200);
    EXPECT_EQ(mode(2) & 0x400, 0x400u);
    EXPECT_EQ(hw::read32(kIntcStat), 1u << 11);
    EXPECT_EQ(count(2), 0u);
    EXPECT_EQ(scheduled_at(kEventTimer0 + 2), 400u);
    // An event that runs late still counts from the cycle it was due at.
    run_to(450);
    EXPECT_EQ(scheduled_at(kEventTimer0 + 2), 600u);
    EXPECT_EQ(count(2), 25u);
}

TEST(Timers, OverflowRaisesItsCauseOnlyWithOvfe) {
    doubles::fresh();
    hw::write32(reg(1, kComp), 5);
    hw::write32(reg(1, kCount), 0xFFF0);
    hw::write32(reg(1, kMode), 0x280);
    EXPECT_EQ(scheduled_at(kEventTimer0 + 1), 32u);
    run_to(32);
    EXPECT_EQ(mode(1) & 0xC00, 0x800u);
    EXPECT_EQ(hw::read32(kIntcStat), 1u << 10);
    EXPECT_EQ(count(1), 0u);
    // Only the overflow is armed: the compare at 5 passes without an event.
    EXPECT_EQ(scheduled_at(kEventTimer0 + 1), 32u + 2 * 0x10000);

    // Counting with both interrupts off sets no flag and arms nothing.
    doubles::fresh();
    hw::write32(reg(0, kComp), 4);
    hw::write32(reg(0, kMode), 0x80);
    EXPECT_EQ(scheduled_at(kEventTimer0), kNever);
    run_to(3 * 0x20000);
    EXPECT_EQ(mode(0), 0x80u);
    EXPECT_EQ(hw::read32(kIntcStat), 0u);
}

TEST(Timers, ZretRestartsTheCountWithoutTheCompareInterrupt) {
    doubles::fresh();
    hw::write32(reg(0, kComp), 10);
    hw::write32(reg(0, kMode), 0xC0);
    run_to(2 * 10 + 2 * 3);
    EXPECT_EQ(count(0), 3u);
    run_to(2 * 11 * 50 + 2 * 7);
    EXPECT_EQ(count(0), 7u);
    EXPECT_EQ(hw::read32(kIntcStat), 0u);
    EXPECT_EQ(mode(0) & 0xC00, 0u) << "a timer with CMPE and OVFE off sets no flag";
}

TEST(Timers, ACountReadAtADueEventShowsTheCountBeforeIt) {
    doubles::fresh();
    hw::write32(reg(0, kComp), 100);
    hw::write32(reg(0, kMode), 0x180);
    doubles::advance(200);  // due, not yet run
    EXPECT_EQ(count(0), 99u);
    run_due_events();
    EXPECT_EQ(count(0), 100u);
}

TEST(Timers, ModeWritesClearFlagsOnlyWhereAOneIsWritten) {
    doubles::fresh();
    hw::write32(reg(0, kComp), 0);
    hw::write32(reg(0, kCount), 0xFFFF);
    hw::write32(reg(0, kMode), 0x380);
    run_to(2);
    EXPECT_EQ(mode(0) & 0xC00, 0xC00u);  // the wrap to COMP 0 is both
    hw::write32(reg(0, kMode), 0x380);
    EXPECT_EQ(mode(0) & 0xC00, 0xC00u);
    hw::write32(reg(0, kMode), 0x780);
    EXPECT_EQ(mode(0) & 0xC00, 0x800u);
    hw::write32(reg(0, kMode), 0xB80);
    EXPECT_EQ(mode(0) & 0xC00, 0u);
}

TEST(Timers, TimerThreeCountsScanLinesFromBootButRaisesNothingUntilWritten) {
    doubles::fresh();
    g_options.pal = false;  // 18,724 cycles a line
    EXPECT_EQ(mode(3), 0x183u);
    EXPECT_EQ(scheduled_at(kEventTimer0 + 3), kNever);
    run_to(18'724 * 5 + 3);
    EXPECT_EQ(count(3), 5u);
    EXPECT_EQ(hw::read32(kIntcStat), 0u);
    hw::write32(reg(3, kComp), 7);
    EXPECT_EQ(scheduled_at(kEventTimer0 + 3), 18'724u * 7);
}

// The console's timers tick; this one does too, one count at a time, and the event-driven model
// must agree with it on every count read and on the interrupts raised between two reads.
struct TickingTimer {
    u32 mode, comp, count;
    u64 div;
    int interrupts = 0;
    void tick() {
        const u32 next = (count + 1) & 0xFFFF;
        const bool zret = mode & 0x40;
        const bool compare = next == comp;
        if (compare && (mode & 0x100)) ++interrupts;
        if (next == 0 && !(zret && comp == 0) && (mode & 0x200)) ++interrupts;
        count = (compare && zret) ? 0 : next;
    }
};

TEST(Timers, EventsAgreeWithATickingReference) {
    std::mt19937 rng(1234);
    int total = 0;
    for (int round = 0; round < 32; ++round) {
        doubles::fresh();
        const u32 clock = round % 2;  // every 2 or every 32 cycles
        const u32 mode = clock | 0x80 | (rng() % 2 ? 0x40 : 0) | (rng() % 2 ? 0x100 : 0) | (rng() % 2 ? 0x200 : 0);
        const u32 comp = round < 4 ? static_cast<u32>(round / 2) : static_cast<u32>(rng() % 0x10000);
        const u32 start = rng() % 4 == 0 ? 0xFFF0 : static_cast<u32>(rng() % 0x10000);
        hw::write32(kIntcMask, 1u << 9);
        run_to(rng() % 1000);
        hw::write32(reg(0, kComp), comp);
        hw::write32(reg(0, kCount), start);
        hw::write32(reg(0, kMode), mode);

        TickingTimer ref{mode, comp, start, clock ? 32u : 2u};
        const u64 origin = now();
        u64 ticks = 0;
        const u64 span = clock ? 8'000'000 : 500'000;
        while (now() - origin < span) {
            run_to(now() + 1 + rng() % 3000);
            while ((ticks + 1) * ref.div <= now() - origin) {
                ref.tick();
                ++ticks;
            }
            ASSERT_EQ(count(0), ref.count) << "round " << round << " at " << now() - origin;
            // Every raise of the unmasked cause wakes the kernel once.
            ASSERT_EQ(doubles::g_wake_idle, ref.interrupts) << "round " << round << " at " << now() - origin;
        }
        total += ref.interrupts;
    }
    EXPECT_GT(total, 200);
}

}  // namespace
