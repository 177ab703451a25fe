// Which quotient an upper Q reader sees: the old one, the new one, or one that depends on the path;
// the search's budget; a divide held up by an earlier quotient; and on seeded random programs the
// analysis against the interpreters' clock on every path.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ps2/vu_ops.hpp"
#include "ps2/vu_timing_programs.hpp"
#include "runtime/vu_encode.hpp"

namespace {

using namespace vu_encode;
using ps2::vu::q_read_kind;
using ps2::vu::QRead;
using vu_timing::kMask;
using vu_timing::Program;

struct Pair {
    u32 lo, hi;
};
const Pair kNop{kLowerNop, kUpperNop};
const Pair kDiv{div(1, 0, 2, 0), kUpperNop};
const Pair kMulq{kLowerNop, mulq(kXyzw, 3, 4)};

// Three NOPs (the divide's window), then the pairs; returns the program, the pairs from address 24.
Program program(const std::vector<Pair> &pairs) {
    Program p;
    for (u32 k = 0; k < 3; ++k) p.put(k, kNop.lo, kNop.hi);
    for (u32 k = 0; k < pairs.size(); ++k) p.put(3 + k, pairs[k].lo, pairs[k].hi);
    p.put(3 + static_cast<u32>(pairs.size()), kLowerNop, end(kUpperNop));
    return p;
}
QRead kind_at(const Program &p, u32 pair) { return q_read_kind(p.code.data(), kMask, (3 + pair) * 8); }

TEST(VuQRead, DistanceFromTheDivide) {
    // The quotient of DIV arrives 7 cycles after it: a reader 6 pairs on reads the old Q, 7 on the
    // new one; through a WAITQ, always the new one.
    for (u32 between = 0; between < 9; ++between) {
        std::vector<Pair> pairs{kDiv};
        pairs.insert(pairs.end(), between, kNop);
        pairs.push_back(kMulq);
        EXPECT_EQ(kind_at(program(pairs), between + 1), between < 6 ? ps2::vu::kQOld : ps2::vu::kQNew) << between;
        if (between == 0) continue;
        pairs[1 + between / 2] = {kWaitq, kUpperNop};
        EXPECT_EQ(kind_at(program(pairs), between + 1), ps2::vu::kQNew) << between;
    }
    // RSQRT takes 13.
    std::vector<Pair> pairs{{rsqrt(1, 0, 2, 0), kUpperNop}};
    pairs.insert(pairs.end(), 11, kNop);
    pairs.push_back(kMulq);
    EXPECT_EQ(kind_at(program(pairs), 12), ps2::vu::kQOld);
    pairs.insert(pairs.begin() + 1, kNop);
    EXPECT_EQ(kind_at(program(pairs), 13), ps2::vu::kQNew);
    // A reader that waits for the divide unit itself, or starts a divide, sees the new quotient.
    EXPECT_EQ(kind_at(program({kDiv, {kWaitq, mulq(kX, 3, 4)}}), 1), ps2::vu::kQNew);
    EXPECT_EQ(kind_at(program({kDiv, {sqrt(1, 0), mulq(kX, 3, 4)}}), 1), ps2::vu::kQNew);
    // ACC forms read Q as well; so do the other Q forms.
    EXPECT_EQ(kind_at(program({kDiv, {kLowerNop, mulaq(kXyzw, 4)}}), 1), ps2::vu::kQOld);
    EXPECT_EQ(kind_at(program({kDiv, {kLowerNop, addq(kXyzw, 3, 4)}}), 1), ps2::vu::kQOld);
}

TEST(VuQRead, StallsOnTheWayCount) {
    // DIV; vf5.x written; vf5.x read (3 cycles' stall); reader: 6 cycles after the divide, still
    // old; one more pair and it is new. A write in the pair before the divide that a pair after it
    // reads counts too (here 2 cycles).
    const Pair write5{kLowerNop, add(kX, 5, 1, 2)}, read5{kLowerNop, add(kX, 6, 5, 0)};
    EXPECT_EQ(kind_at(program({kDiv, write5, read5, kMulq}), 3), ps2::vu::kQOld);
    EXPECT_EQ(kind_at(program({kDiv, write5, read5, kNop, kMulq}), 4), ps2::vu::kQNew);
    EXPECT_EQ(kind_at(program({write5, kDiv, read5, kNop, kNop, kMulq}), 5), ps2::vu::kQOld);
    EXPECT_EQ(kind_at(program({write5, kDiv, read5, kNop, kNop, kNop, kMulq}), 6), ps2::vu::kQNew);
}

TEST(VuQRead, PathsThatDisagree) {
    // DIV at 0x18; a conditional branch skips one NOP: MULq is 6 pairs after the divide when it is
    // taken and 7 when not.
    const std::vector<Pair> pairs{
        kDiv,                        // 0x18
        {ibne(1, 2, 2), kUpperNop},  // 0x20: to 0x38
        kNop,                        // 0x28 delay slot
        kNop,                        // 0x30 skipped when taken
        kNop,
        kNop,
        kNop,   // 0x38
        kMulq,  // 0x50
    };
    EXPECT_EQ(kind_at(program(pairs), 7), ps2::vu::kQDynamic);
    // With a WAITQ on the short path only, both paths see the new quotient.
    std::vector<Pair> waited = pairs;
    waited[4] = {kWaitq, kUpperNop};
    EXPECT_EQ(kind_at(program(waited), 7), ps2::vu::kQNew);
    // A reader that nothing runs before (the pair after an E bit's delay slot, no branch to it)
    // sees the new quotient; so does one far enough from every divide.
    EXPECT_EQ(kind_at(program({kDiv, {kLowerNop, end(kUpperNop)}, kNop, kMulq}), 3), ps2::vu::kQNew);
    std::vector<Pair> far{kDiv};
    far.insert(far.end(), 20, kNop);
    far.push_back(kMulq);
    EXPECT_EQ(kind_at(program(far), 21), ps2::vu::kQNew);
}

TEST(VuQRead, BudgetOfBackwardPaths) {
    // Every pair a conditional branch to the pair after its delay slot: each pair is reached twice
    // from the one before it (falling through and jumping), so the backward paths double with every
    // pair. Without a divide anywhere every path sees the new quotient; past 4,096 paths the
    // answer is that it depends.
    for (const u32 chain : {8u, 20u}) {
        std::vector<Pair> pairs(chain, Pair{ibne(1, 2, 1), kUpperNop});
        pairs.back().hi = mulq(kXyzw, 3, 4);
        EXPECT_EQ(kind_at(program(pairs), chain - 1), chain == 8 ? ps2::vu::kQNew : ps2::vu::kQDynamic) << chain;
    }
}

TEST(VuQRead, DivideHeldUpByAnEarlierQuotient) {
    // The WAITQ before the DIV waits for an RSQRT's quotient, so vf5.x, written before it, is long
    // ready when the pair after the DIV reads it. Timed from the three pairs before the DIV alone,
    // that read stalls and the reader six pairs on is late enough for the new quotient; on the
    // console it is one cycle early. The answer must not be kQNew.
    const std::vector<Pair> pairs{
        {rsqrt(1, 0, 2, 0), kUpperNop},  // 0x18
        kNop,                            // 0x20
        {kLowerNop, add(kX, 5, 2, 3)},   // 0x28 vf5.x
        {kWaitq, kUpperNop},             // 0x30
        kDiv,                            // 0x38
        {kLowerNop, add(kX, 4, 5, 0)},   // 0x40 reads vf5.x
        kNop,
        kNop,
        kNop,
        kNop,   // 0x48
        kMulq,  // 0x68
    };
    const Program p = program(pairs);
    EXPECT_EQ(kind_at(p, 10), ps2::vu::kQDynamic);
    // The interpreters' clock over the same pairs.
    ps2::vuops::FlagPipe fl;
    ps2::vu::ReadyTables rt;
    for (u32 pc = 0; pc < 0x68; pc += 8) {
        u32 lo, hi;
        ps2::vu::read_pair(p.code.data(), kMask, pc, lo, hi);
        const ps2::vu::VfUse use = ps2::vu::vf_use(lo, hi);
        ps2::vu::clock_pair(fl, rt, use);
        if (use.q_set) fl.q_ready = fl.t + use.q_set;
    }
    ps2::vu::clock_pair(fl, rt, ps2::vu::vf_use(kMulq.lo, kMulq.hi));
    EXPECT_EQ(fl.t + 1, fl.q_ready);
    // Without the earlier RSQRT the same reader is exactly in time.
    std::vector<Pair> alone = pairs;
    alone[0] = kNop;
    EXPECT_EQ(kind_at(program(alone), 10), ps2::vu::kQNew);
}

TEST(VuQRead, DelaySlotThatIsABranchTarget) {
    // 0x20 is the delay slot of an E bit and the target of the branch after the DIV: entered by
    // the jump, it falls through to the reader at 0x28, one pair after the DIV's quotient started.
    Program p;
    p.put(3, kLowerNop, end(kUpperNop));  // 0x18
    p.put(4, kNop.lo, kNop.hi);           // 0x20
    p.put(5, kMulq.lo, kMulq.hi);         // 0x28
    p.put(6, kLowerNop, end(kUpperNop));  // 0x30
    p.put(7, kDiv.lo, kDiv.hi);           // 0x38
    p.put(8, b(-5), kUpperNop);           // 0x40: to 0x20
    p.put(9, kNop.lo, kNop.hi);           // 0x48
    EXPECT_NE(q_read_kind(p.code.data(), kMask, 0x28), ps2::vu::kQNew);
    // On a DIV that is where a program starts, right after an E bit's delay slot.
    Program q;
    q.put(3, kLowerNop, end(kUpperNop));
    q.put(4, kDiv.lo, kDiv.hi);
    q.put(5, kMulq.lo, kMulq.hi);
    EXPECT_EQ(q_read_kind(q.code.data(), kMask, 0x28), ps2::vu::kQOld);
}

TEST(VuQRead, RandomProgramsAgreeWithTheClockOnEveryPath) {
    std::mt19937 rng(7);
    unsigned checks[3] = {};
    for (int n = 0; n < 1500; ++n) {
        const Program p = vu_timing::random_program(rng, true);
        const vu_timing::WalkResult r = vu_timing::walk(p, nullptr, true);
        ASSERT_EQ(r.failure, "") << "program " << n;
        for (int k = 0; k < 3; ++k) checks[k] += r.q_checks[k];
    }
    // Readers met with a quotient pending, of each kind.
    EXPECT_GT(checks[ps2::vu::kQNew], 200u);
    EXPECT_GT(checks[ps2::vu::kQOld], 200u);
    EXPECT_GT(checks[ps2::vu::kQDynamic], 50u);
}

}  // namespace
