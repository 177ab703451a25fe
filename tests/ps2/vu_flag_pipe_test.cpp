// The flag pipe and the interpreters' clock, driven by hand the way an interpreter drives them:
// each pair's cycle from issue_cycle, its results retired into the ready tables, flags appended at
// the pair's cycle, quotients held until due.
#include <gtest/gtest.h>

#include "ps2/vu_ops.hpp"
#include "runtime/vu_encode.hpp"

namespace {

using namespace vu_encode;
using ps2::Vu0Regs;
using ps2::vu::ReadyTables;
using ps2::vu::vf_use;
using ps2::vuops::FlagPipe;

constexpr u32 kZeroX = 0x8;  // MAC: zero flag of lane x

// One pair on a clocked interpreter: issue and retire, then (for an upper that sets flags) the
// new MAC and status at the pair's cycle.
void pair(FlagPipe &fl, ReadyTables &rt, u32 lo, u32 hi) { ps2::vu::clock_pair(fl, rt, vf_use(lo, hi)); }

TEST(VuFlagPipe, FlagReadsLagFourCycles) {
    Vu0Regs r{};
    r.mac = 0x00F0;
    r.status = 0x0002;
    FlagPipe fl;
    fl.start(r);
    ReadyTables rt;
    // Right after the start every read gives the registers as the run began.
    EXPECT_EQ(fl.t, 16u);
    EXPECT_EQ(fl.mac(), 0x00F0u);
    EXPECT_EQ(fl.status(), 0x0002u);
    for (int n = 0; n < 3; ++n) pair(fl, rt, kLowerNop, kUpperNop);
    ASSERT_EQ(fl.t, 19u);
    // An ADD issued at cycle 20 sets the zero flag of x.
    pair(fl, rt, kLowerNop, add(kX, 3, 1, 2));
    ASSERT_EQ(fl.t, 20u);
    fl.set_mac(kZeroX, 0x0041);
    // FMAND in the very next pair (cycle 21) sees the MAC from before the ADD ...
    pair(fl, rt, fmand(1, 2), kUpperNop);
    ASSERT_EQ(fl.t, 21u);
    EXPECT_EQ(fl.mac(), 0x00F0u);
    EXPECT_EQ(fl.status(), 0x0002u);
    // ... until the ADD's flags are four cycles old.
    fl.t = 23;
    EXPECT_EQ(fl.mac(), 0x00F0u);
    fl.t = 24;
    EXPECT_EQ(fl.mac(), kZeroX);
    EXPECT_EQ(fl.status(), 0x0041u);
}

TEST(VuFlagPipe, ForcedStatusAndClipAreVisibleWhenSaid) {
    Vu0Regs r{};
    r.status = 0x001;
    r.clip = 0xABCDEF;
    FlagPipe fl;
    fl.start(r);
    EXPECT_EQ(fl.clip(), 0xABCDEFu);
    // FSSET applied at the end of its pair (cycle 17): FSAND in the next pair sees the sticky bits.
    fl.t = 17;
    fl.force_mac(0, 0xFC0 | (fl.status() & 0x3F));
    fl.t = 18;
    EXPECT_EQ(fl.status(), 0xFC1u);
    // CLIP records at its cycle, FCSET as already visible.
    fl.set_clip(0x000040, fl.t);
    EXPECT_EQ(fl.clip(), 0xABCDEFu);
    fl.t = 22;
    EXPECT_EQ(fl.clip(), 0x000040u);
    fl.set_clip(0x123456, fl.t - 4);
    EXPECT_EQ(fl.clip(), 0x123456u);
}

TEST(VuFlagPipe, HistoriesKeepEightEntries) {
    Vu0Regs r{};
    r.mac = 0xFFFF;
    FlagPipe fl;
    fl.start(r);
    // Nine entries one cycle apart from cycle 100: the first is overwritten by the ninth.
    for (u32 n = 0; n < 9; ++n) {
        fl.t = 100 + n;
        fl.set_mac(n, n);
        fl.set_clip(0x100 + n, fl.t);
    }
    EXPECT_EQ(fl.mh, 9u);
    EXPECT_EQ(fl.ch, 9u);
    // At 108 the newest entry four cycles old is the one of 104.
    EXPECT_EQ(fl.mac(), 4u);
    EXPECT_EQ(fl.clip(), 0x104u);
    fl.t = 200;
    EXPECT_EQ(fl.mac(), 8u);
    EXPECT_EQ(fl.clip(), 0x108u);
    // With none of the eight old enough, the oldest kept one (that of 101) is read: the start
    // values are gone.
    fl.t = 104;
    EXPECT_EQ(fl.mac(), 1u);
    EXPECT_EQ(fl.status(), 1u);
    EXPECT_EQ(fl.clip(), 0x101u);
}

TEST(VuFlagPipe, QuotientStaysPendingUntilForcedOrDue) {
    Vu0Regs r{};
    r.q = 0x3F800000;  // 1.0
    FlagPipe fl;
    fl.start(r);
    ReadyTables rt;
    // DIV: a pending quotient lands first, the new one waits 7 cycles.
    pair(fl, rt, div(1, 0, 2, 0), kUpperNop);
    const u32 before = fl.begin_q(r);
    r.q = 0x40000000;  // 2.0, the divide's result
    fl.end_q(r, before, 7);
    EXPECT_EQ(r.q, 0x3F800000u);
    EXPECT_TRUE(fl.q_pending);
    EXPECT_EQ(fl.q_ready, fl.t + 7);
    // A MULq right after it whose read is the old quotient multiplies by 1.0 ...
    pair(fl, rt, kLowerNop, mulq(kX, 3, 1));
    EXPECT_EQ(r.q, 0x3F800000u);
    // ... sync_q lets the new one land only once it is due ...
    fl.sync_q(r);
    EXPECT_EQ(r.q, 0x3F800000u);
    // ... and WAITQ waits for it (stalling to its cycle) and lands it.
    const u32 due = fl.q_ready;
    pair(fl, rt, kWaitq, kUpperNop);
    EXPECT_EQ(fl.t, due);
    fl.flush_q(r);
    EXPECT_EQ(r.q, 0x40000000u);
    EXPECT_FALSE(fl.q_pending);
    // A second divide while the first is pending: begin_q lands the first one.
    u32 held = fl.begin_q(r);
    r.q = 0x40400000;  // 3.0
    fl.end_q(r, held, 13);
    held = fl.begin_q(r);
    EXPECT_EQ(held, 0x40400000u);
    r.q = 0x40800000;  // 4.0
    fl.end_q(r, held, 13);
    EXPECT_EQ(r.q, 0x40400000u);
    fl.t = fl.q_ready - 1;
    fl.sync_q(r);
    EXPECT_EQ(r.q, 0x40400000u);
    fl.t = fl.q_ready;
    fl.sync_q(r);
    EXPECT_EQ(r.q, 0x40800000u);
}

TEST(VuFlagPipe, IssueWaitsForWhatThePairReads) {
    FlagPipe fl;
    ReadyTables rt;
    // Without anything pending, one cycle per pair.
    for (u32 hi : {add(kXyzw, 3, 1, 2), mul(kX, 4, 5, 6), kUpperNop}) pair(fl, rt, kLowerNop, hi);
    EXPECT_EQ(fl.t, 19u);
    // A lane read by the next pair stalls it three cycles, by the pair after the next two.
    pair(fl, rt, kLowerNop, add(kY, 7, 1, 2));  // vf7.y at 20, ready 24
    pair(fl, rt, kLowerNop, add(kX, 8, 7, 7));  // reads vf7.x only: no stall
    EXPECT_EQ(fl.t, 21u);
    pair(fl, rt, kLowerNop, add(kY, 8, 7, 0));  // reads vf7.y: waits until 24
    EXPECT_EQ(fl.t, 24u);
    // An integer register loaded by ILW holds up the branch that reads it; IADDIU's does not.
    pair(fl, rt, ilw(kX, 3, 0, 0), kUpperNop);
    pair(fl, rt, ibeq(3, 0, 1), kUpperNop);
    EXPECT_EQ(fl.t, 29u);
    pair(fl, rt, iaddiu(4, 0, 1), kUpperNop);
    pair(fl, rt, ibeq(4, 0, 1), kUpperNop);
    EXPECT_EQ(fl.t, 31u);
    // A divide waits for the quotient before it; other pairs do not.
    fl.q_ready = 40;
    pair(fl, rt, kLowerNop, mulq(kX, 3, 1));
    EXPECT_EQ(fl.t, 32u);
    pair(fl, rt, sqrt(1, 0), kUpperNop);
    EXPECT_EQ(fl.t, 40u);
    EXPECT_EQ(ps2::vu::issue_cycle(vf_use(rsqrt(1, 0, 2, 0), kUpperNop), 41, rt.ready, rt.vi_ready, 50), 50u);
    EXPECT_EQ(ps2::vu::issue(vf_use(rsqrt(1, 0, 2, 0), kUpperNop), 41, rt.ready, rt.vi_ready), 41u);
}

}  // namespace
