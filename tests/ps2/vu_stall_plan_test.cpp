// The stall plan: stalls of straight code and of divides, the successor rules, states kept apart
// where paths differ, the limits, and on seeded random programs the plan against a walk of every
// path with the interpreters' clock.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ps2/vu_ops.hpp"
#include "ps2/vu_timing_programs.hpp"
#include "runtime/vu_encode.hpp"

namespace {

using namespace vu_encode;
using ps2::vu::StallPlan;
using vu_timing::kMask;
using vu_timing::Pair;
using vu_timing::plan_of;
using vu_timing::Program;
using vu_timing::program;

std::vector<u32> all_pcs(u32 pairs) {
    std::vector<u32> pcs;
    for (u32 k = 0; k < pairs; ++k) pcs.push_back(k * 8);
    return pcs;
}

const Pair kNop{kLowerNop, kUpperNop};
const Pair kWriteX1{kLowerNop, add(kX, 1, 2, 3)};  // vf1.x = ...
const Pair kReadX1{kLowerNop, add(kX, 4, 1, 0)};   // ... = vf1.x
const Pair kEndNop{kLowerNop, end(kUpperNop)};

TEST(VuStallPlan, StraightCodeStallsByDistance) {
    // vf1.x read right after its writer stalls 3, with one pair between 2, with three none; a
    // reader of another lane never waits; ILW's register holds up a branch that reads it likewise.
    for (u32 between = 0; between < 5; ++between) {
        std::vector<Pair> pairs{kWriteX1};
        pairs.insert(pairs.end(), between, kNop);
        pairs.push_back(kReadX1);
        pairs.push_back({kLowerNop, add(kY, 4, 1, 0)});
        pairs.push_back({ilw(kX, 2, 0, 0), kUpperNop});
        pairs.push_back({ibeq(2, 0, 0), kUpperNop});
        pairs.push_back(kEndNop);
        pairs.push_back(kNop);
        const StallPlan plan = plan_of(program(pairs));
        ASSERT_TRUE(plan.ok);
        const unsigned expected = between < 3 ? 3 - between : 0;
        EXPECT_EQ(plan.stall[between + 1], expected) << between;
        EXPECT_EQ(plan.stall[between + 2], 0u) << between;
        EXPECT_EQ(plan.stall[between + 4], 3u) << between;
        EXPECT_FALSE(plan.any_tracked);
        EXPECT_EQ(plan.start, 0u);
        EXPECT_TRUE(plan.edges.empty());
        for (u32 k = 0; k < plan.tracked.size(); ++k) ASSERT_EQ(plan.tracked[k], 0) << k;
        EXPECT_EQ(plan.stall.size(), 512u);
    }
}

TEST(VuStallPlan, DivideThenWaitq) {
    struct Case {
        u32 divide;
        unsigned stall;
    };
    for (const Case c : {Case{div(1, 0, 2, 0), 6}, Case{sqrt(2, 0), 6}, Case{rsqrt(1, 0, 2, 0), 12}}) {
        const StallPlan plan = plan_of(program({{c.divide, kUpperNop}, {kWaitq, kUpperNop}, kEndNop, kNop}));
        ASSERT_TRUE(plan.ok);
        EXPECT_EQ(plan.stall[1], c.stall);
    }
    // A branch around an RSQRT: the pair after it is reached with and without a quotient pending.
    // With WAITQ twelve pairs after the RSQRT the two states stay apart; thirteen after, the
    // quotient has always arrived, so they are one and nothing is tracked.
    for (const u32 waitq : {14u, 15u}) {
        std::vector<Pair> pairs{{ibne(1, 2, 2), kUpperNop}, kNop, {rsqrt(1, 0, 2, 0), kUpperNop}};
        pairs.resize(waitq, kNop);
        pairs.push_back({kWaitq, kUpperNop});
        pairs.push_back(kEndNop);
        pairs.push_back(kNop);
        const StallPlan plan = plan_of(program(pairs));
        ASSERT_TRUE(plan.ok);
        if (waitq == 14) {
            EXPECT_TRUE(plan.tracked[3]);
            EXPECT_TRUE(plan.tracked[14]);
            EXPECT_EQ(plan.by_state[14], (std::vector<ps2::u8>{0, 1}));
            ASSERT_NE(plan.edge(8, 24), nullptr);
            ASSERT_NE(plan.edge(16, 24), nullptr);
            EXPECT_EQ(plan.edge(8, 24)->next, (std::vector<ps2::u8>{0}));
            EXPECT_EQ(plan.edge(16, 24)->next, (std::vector<ps2::u8>{1}));
        } else {
            EXPECT_FALSE(plan.any_tracked);
            EXPECT_EQ(plan.stall[15], 0u);
        }
    }
}

TEST(VuStallPlan, LoopEnteredWithAResultPending) {
    // vf1.x is written just before the loop; the loop's first pair reads it: three cycles on
    // entry, none from the back edge.
    const std::vector<Pair> pairs{
        kWriteX1,                     // 0x00
        kReadX1,                      // 0x08 loop
        kNop,                         // 0x10
        {ibne(1, 2, -3), kUpperNop},  // 0x18 back to 0x08
        kNop,                         // 0x20 delay slot
        kEndNop,
        kNop,
    };
    const StallPlan plan = plan_of(program(pairs));
    ASSERT_TRUE(plan.ok);
    EXPECT_TRUE(plan.any_tracked);
    EXPECT_TRUE(plan.tracked[1]);
    EXPECT_EQ(plan.by_state[1], (std::vector<ps2::u8>{3, 0}));
    ASSERT_EQ(plan.edges.size(), 2u);
    const StallPlan::Edge *in = plan.edge(0x00, 0x08), *back = plan.edge(0x20, 0x08);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(in->next, (std::vector<ps2::u8>{0}));
    EXPECT_EQ(back->next, (std::vector<ps2::u8>{1}));
    for (const u32 slot : {0u, 2u, 3u, 4u, 5u}) EXPECT_FALSE(plan.tracked[slot]) << slot;
    EXPECT_EQ(plan.start, 0u);
    // The walk over the loop agrees.
    EXPECT_EQ(vu_timing::walk(program(pairs), &plan, false).failure, "");
}

TEST(VuStallPlan, SuccessorRules) {
    // The pair at 0x10 reads vf1.x, written by the pair at 0x08 before it: it stalls 3 when it
    // follows that pair, 0 when the plan never gets there. The same for 0x28, where the branch at 0
    // jumps. Listing the branch at 0x40 (to 0x08) makes 0x08 a branch target.
    const Pair read_target{kLowerNop, add(kX, 5, 1, 0)};
    struct Case {
        const char *name;
        Pair first;
        u32 entry, listed;
        unsigned after, target;
    };
    const Case cases[] = {
        {"unconditional branch: its delay slot goes to the target only", {b(4), kUpperNop}, 0, 8, 0, 3},
        {"conditional branch: to the target and on", {ibne(1, 2, 4), kUpperNop}, 0, 8, 3, 3},
        {"E bit: the flow ends after the delay slot", {kLowerNop, end(kUpperNop)}, 0, 8, 0, 0},
        {"register jump: the flow ends after the delay slot", {jr(1), kUpperNop}, 0, 8, 0, 0},
        {"E bit, its delay slot the entry", {kLowerNop, end(kUpperNop)}, 0x08, 8, 3, 0},
        {"E bit, its delay slot a branch target", {kLowerNop, end(kUpperNop)}, 0x40, 10, 3, 0},
        {"unconditional branch, its delay slot a branch target", {b(4), kUpperNop}, 0x40, 10, 3, 3},
    };
    for (const Case &c : cases) {
        const std::vector<Pair> pairs{
            c.first,             // 0x00
            kWriteX1,            // 0x08
            kReadX1,             // 0x10
            kEndNop,             // 0x18
            kNop,                // 0x20
            read_target,         // 0x28
            kEndNop,             // 0x30
            kNop,                // 0x38
            {b(-8), kUpperNop},  // 0x40: to 0x08
            kNop,                // 0x48
        };
        const Program p = program(pairs, c.entry);
        const StallPlan plan = ps2::vu::stall_plan(p.code.data(), kMask, all_pcs(c.listed), c.entry);
        ASSERT_TRUE(plan.ok) << c.name;
        EXPECT_EQ(plan.stall[2], c.after) << c.name;
        EXPECT_EQ(plan.stall[5], c.target) << c.name;
        EXPECT_FALSE(plan.any_tracked) << c.name;
    }
}

TEST(VuStallPlan, TwentyFourStatesAtAPairAndNoMore) {
    const Program p24 = vu_timing::fan_in(24);
    const StallPlan ok = plan_of(p24);
    ASSERT_TRUE(ok.ok);
    const u32 join = 2 * 24 + 2 + 2 * 24;
    EXPECT_TRUE(ok.tracked[join]);
    EXPECT_EQ(ok.by_state[join].size(), 24u);
    EXPECT_EQ(vu_timing::walk(p24, &ok, false, 200, 100000).failure, "");
    EXPECT_FALSE(plan_of(vu_timing::fan_in(25)).ok);
    // The work-list limit: a step takes one pc off the list.
    const std::vector<u32> pcs = ps2::vu::reachable(p24.code.data(), kMask, 0);
    EXPECT_TRUE(ps2::vu::stall_plan(p24.code.data(), kMask, pcs, 0, 200).ok);
    EXPECT_FALSE(ps2::vu::stall_plan(p24.code.data(), kMask, pcs, 0, 20).ok);
}

TEST(VuStallPlan, RandomProgramsAgreeWithTheClockOnEveryPath) {
    std::mt19937 rng(42);
    unsigned planned = 0, tracked = 0, pairs = 0;
    for (int n = 0; n < 1500; ++n) {
        const Program p = vu_timing::random_program(rng, false);
        const StallPlan plan = plan_of(p);
        if (!plan.ok) continue;
        ++planned;
        tracked += plan.any_tracked;
        const vu_timing::WalkResult r = vu_timing::walk(p, &plan, false);
        ASSERT_EQ(r.failure, "") << "program " << n;
        pairs += r.pairs;
    }
    // The property is not vacuous: most programs get a plan, many with states kept apart.
    EXPECT_GT(planned, 1200u);
    EXPECT_GT(tracked, 250u);
    EXPECT_GT(pairs, 300000u);
}

}  // namespace
