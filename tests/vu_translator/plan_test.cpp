// The stall planner of ps2/vu_ops.hpp, which the program generator builds on, checked case by case
// against how the planner is described: straight code, distances, divides, a loop entered with a
// result pending, the successors of delay slots, and its limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ps2/vu_ops.hpp"
#include "ps2/vu_timing_programs.hpp"
#include "runtime/vu_encode.hpp"

namespace {

using namespace vu_encode;
using ps2::u8;
using ps2::vu::StallPlan;
using vu_timing::kMask;
using vu_timing::Pair;
using vu_timing::plan_of;
using vu_timing::Program;
using vu_timing::program;

const Pair kNop{kLowerNop, kUpperNop};
const Pair kEnd{kLowerNop, end(kUpperNop)};
const Pair kWriteX1{kLowerNop, add(kX, 1, 2, 3)};  // vf1.x = vf2.x + vf3.x
const Pair kReadX1{kLowerNop, add(kX, 4, 1, 0)};   // vf4.x = vf1.x + 0

std::vector<u8> sorted(std::vector<u8> v) {
    std::sort(v.begin(), v.end());
    return v;
}
void expect_untracked(const StallPlan &plan, const char *what) {
    EXPECT_FALSE(plan.any_tracked) << what;
    EXPECT_TRUE(plan.edges.empty()) << what;
    EXPECT_EQ(plan.start, 0u) << what;
    EXPECT_EQ(std::count(plan.tracked.begin(), plan.tracked.end(), 1), 0) << what;
}

TEST(VuTransPlan, StraightProgramWithoutCloseReads) {
    // Every result is read four pairs or more after its writer: vf1.x, vi2 loaded by ILW (read by
    // a branch), a quotient (by WAITQ after its latency).
    const std::vector<Pair> pairs = {kWriteX1,
                                     {ilw(kX, 2, 0, 0), kUpperNop},
                                     {div(5, 0, 6, 0), kUpperNop},
                                     kNop,
                                     kReadX1,
                                     kNop,
                                     {ibeq(2, 0, 1), kUpperNop},
                                     kNop,
                                     kNop,
                                     kNop,
                                     kNop,
                                     {kWaitq, kUpperNop},
                                     kEnd,
                                     kNop};
    const StallPlan plan = plan_of(program(pairs));
    ASSERT_TRUE(plan.ok);
    expect_untracked(plan, "straight");
    EXPECT_EQ(std::count(plan.stall.begin(), plan.stall.end(), 0), static_cast<long>(plan.stall.size()));
}

TEST(VuTransPlan, ReadAfterItsWriterStallsByDistance) {
    struct Case {
        u32 between;
        unsigned stall;
    };
    for (const Case c : {Case{0, 3}, Case{1, 2}, Case{2, 1}, Case{3, 0}, Case{6, 0}}) {
        std::vector<Pair> pairs{kWriteX1};
        pairs.insert(pairs.end(), c.between, kNop);
        pairs.insert(pairs.end(), {kReadX1, kEnd, kNop});
        const StallPlan plan = plan_of(program(pairs));
        ASSERT_TRUE(plan.ok);
        EXPECT_EQ(plan.stall[c.between + 1], c.stall) << c.between << " pairs between";
        expect_untracked(plan, "distance");
    }
}

TEST(VuTransPlan, DivideThenWaitq) {
    struct Case {
        const char *name;
        u32 divide;
        unsigned stall;
    };
    for (const Case c :
         {Case{"DIV", div(1, 0, 2, 0), 6}, Case{"SQRT", sqrt(2, 1), 6}, Case{"RSQRT", rsqrt(1, 0, 2, 0), 12}}) {
        const StallPlan plan = plan_of(program({{c.divide, kUpperNop}, {kWaitq, kUpperNop}, kEnd, kNop}));
        ASSERT_TRUE(plan.ok);
        EXPECT_EQ(plan.stall[1], c.stall) << c.name;
    }
}

TEST(VuTransPlan, WaitqFarAfterADivideOnEveryPath) {
    // A branch at 0 skips the RSQRT at pair 2 or not; WAITQ follows `between` pairs after it. With
    // twelve pairs or more between, every quotient has arrived whichever way the program went: no
    // stall and no states kept apart. With eleven, the path with the divide waits one cycle.
    struct Case {
        u32 between;
        bool tracked;
    };
    for (const Case c : {Case{11, true}, Case{12, false}, Case{20, false}}) {
        std::vector<Pair> pairs{{ibne(1, 2, 2), kUpperNop}, kNop, {rsqrt(1, 0, 2, 0), kUpperNop}};
        pairs.insert(pairs.end(), c.between, kNop);
        pairs.insert(pairs.end(), {{kWaitq, kUpperNop}, kEnd, kNop});
        const StallPlan plan = plan_of(program(pairs));
        ASSERT_TRUE(plan.ok);
        const u32 waitq = 3 + c.between;
        if (c.tracked) {
            EXPECT_TRUE(plan.tracked[waitq]);
            EXPECT_EQ(sorted(plan.by_state[waitq]), (std::vector<u8>{0, 1}));
        } else {
            EXPECT_EQ(plan.stall[waitq], 0u) << c.between;
            expect_untracked(plan, "far WAITQ");
        }
    }
}

TEST(VuTransPlan, LoopEnteredWithAResultPending) {
    // vf1.x is written just before the loop whose first pair reads it: three cycles from outside,
    // none from the back edge (three pairs later).
    const std::vector<Pair> pairs{
        kWriteX1,                     // 0x00
        kReadX1,                      // 0x08 the loop
        kNop,                         // 0x10
        {ibne(1, 2, -3), kUpperNop},  // 0x18 back to 0x08
        kNop,                         // 0x20 delay slot
        kEnd,                         // 0x28
        kNop,                         // 0x30
    };
    const StallPlan plan = plan_of(program(pairs));
    ASSERT_TRUE(plan.ok);
    EXPECT_TRUE(plan.any_tracked);
    ASSERT_TRUE(plan.tracked[1]);
    ASSERT_EQ(plan.by_state[1].size(), 2u);
    const StallPlan::Edge *in = plan.edge(0x00, 0x08), *back = plan.edge(0x20, 0x08);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(plan.edges.size(), 2u);
    // Each edge maps every state of its source (one each) to the state it brings.
    ASSERT_EQ(in->next.size(), 1u);
    ASSERT_EQ(back->next.size(), 1u);
    EXPECT_EQ(plan.by_state[1][in->next[0]], 3u);
    EXPECT_EQ(plan.by_state[1][back->next[0]], 0u);
    EXPECT_EQ(plan.start, 0u);
}

TEST(VuTransPlan, SuccessorsOfDelaySlots) {
    // Pair 0 is the control pair; its delay slot (pair 1) writes vf1.x, which pair 2 (after the
    // slot) and pair 5 (the branch target) read: a pair that follows the slot stalls 3, one that
    // the plan never reaches from it keeps 0. Pair 8 branches to the slot, making it a target, when
    // it is listed.
    struct Case {
        const char *name;
        Pair control;
        u32 entry;
        bool slot_is_target;
        unsigned after, target;
    };
    const Pair e_bit{kLowerNop, end(kUpperNop)};
    const Case cases[] = {
        {"B: the target only", {b(4), kUpperNop}, 0, false, 0, 3},
        {"conditional branch: the target and the next pair", {ibne(1, 2, 4), kUpperNop}, 0, false, 3, 3},
        {"E bit: nothing", e_bit, 0, false, 0, 0},
        {"JR: nothing", {jr(1), kUpperNop}, 0, false, 0, 0},
        {"JALR: nothing", {jalr(15, 1), kUpperNop}, 0, false, 0, 0},
        {"B, the slot a branch target: also the next pair", {b(4), kUpperNop}, 0, true, 3, 3},
        {"E bit, the slot a branch target: the next pair", e_bit, 0, true, 3, 0},
        {"JR, the slot a branch target: the next pair", {jr(1), kUpperNop}, 0, true, 3, 0},
        {"E bit, the slot the entry: the next pair", e_bit, 8, false, 3, 0},
        {"conditional branch, the slot a branch target", {ibne(1, 2, 4), kUpperNop}, 0, true, 3, 3},
    };
    for (const Case &c : cases) {
        const std::vector<Pair> pairs{
            c.control,           // 0x00
            kWriteX1,            // 0x08 the delay slot
            kReadX1,             // 0x10 after the slot
            kEnd,                // 0x18
            kNop,                // 0x20
            kReadX1,             // 0x28 the branch target
            kEnd,                // 0x30
            kNop,                // 0x38
            {b(-8), kUpperNop},  // 0x40 to the slot
            kNop,                // 0x48
        };
        const Program p = program(pairs, c.entry);
        std::vector<u32> pcs;
        for (u32 k = 0; k < (c.slot_is_target ? 10u : 8u); ++k) pcs.push_back(k * 8);
        const StallPlan plan = ps2::vu::stall_plan(p.code.data(), kMask, pcs, c.entry);
        ASSERT_TRUE(plan.ok) << c.name;
        EXPECT_EQ(plan.stall[2], c.after) << c.name;
        EXPECT_EQ(plan.stall[5], c.target) << c.name;
    }
}

TEST(VuTransPlan, StateAndStepLimits) {
    const Program p24 = vu_timing::fan_in(24);
    const StallPlan plan = plan_of(p24);
    ASSERT_TRUE(plan.ok);
    EXPECT_EQ(plan.by_state[4 * 24 + 2].size(), 24u);
    // A 25th distinct state at the join.
    EXPECT_FALSE(plan_of(vu_timing::fan_in(25)).ok);
    // More work-list steps than allowed.
    const std::vector<u32> pcs = ps2::vu::reachable(p24.code.data(), kMask, 0);
    EXPECT_FALSE(ps2::vu::stall_plan(p24.code.data(), kMask, pcs, 0, 10).ok);
}

}  // namespace
