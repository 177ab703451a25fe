// Control ops and system calls in delay slots, run through translated code (guest/slots.S,
// translated with 256-byte units): both paths of each combination, the nine-level limit, and runs
// that unwind inside a combination and resume through the dispatcher.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "e2e/harness.hpp"
#include "e2e/syscall_double.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"

namespace {

using ps2::u32;
using ps2::u64;

class E2eSlots : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
    }
    // Calls `name` and expects it to return; v0's low doubleword.
    u64 run(const std::string &name, std::initializer_list<u32> args) {
        const e2e::Outcome out = e2e::call(name, args);
        EXPECT_TRUE(out.returned) << name << ": " << out.halt;
        return c.r[2].d[0];
    }
    ps2::Cpu &c = e2e::cpu();
};

TEST_F(E2eSlots, BranchesAndJumpsInEachOthersSlotsBothWays) {
    struct Case {
        const char *name;
        u32 a0, a1;
        u64 v0;
    };
    const Case cases[] = {
        {"beq_j", 3, 3, 4 | 16},               // the jump's slot is the branch target
        {"beq_j", 3, 4, 1 | 16},               // the jump runs as ordinary code
        {"beql_j", 5, 5, 4 | 16},              //
        {"beql_j", 5, 6, 1 | 2 | 4 | 8 | 16},  // not taken: the jump is skipped with the slot
        {"j_beq", 1, 1, 4 | 32},               // the branch's slot is the jump target
        {"j_beq", 1, 2, 4 | 8 | 16},           // not taken: the jump proceeds
        {"far_beq_j", 7, 7, 4 | 16},           // targets in the next unit
        {"far_beq_j", 7, 8, 1 | 16},
        {"beq_jal", 2, 2, 4 | 64 | 128},  // a call in the slot: the branch target is its slot
        {"beq_jal", 2, 3, 1 | 64 | 128},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.name << " " << k.a0 << " " << k.a1);
        EXPECT_EQ(run(k.name, {k.a0, k.a1}), k.v0);
    }
}

TEST_F(E2eSlots, ChainsOfBranchesInSlotsStopAtLevelNine) {
    // Eight branches, each in the slot of the one before: all followed, the plain word at level 8
    // runs.
    EXPECT_EQ(run("chain8", {}), 8u);

    const u32 level9 = e2e::symbol("chain9_level9");
    ASSERT_EQ(level9, e2e::symbol("chain9") + 9 * 4);
    const e2e::Outcome out = e2e::call("chain9");
    EXPECT_FALSE(out.returned);
    EXPECT_EQ(out.halt, "unsupported delay slot");
    EXPECT_EQ(c.pc, level9 | ps2::kUnwind);
    EXPECT_NE(c.r[2].d[0], 9u);
}

TEST_F(E2eSlots, SystemCallsInSlots) {
    const u32 j_syscall = e2e::symbol("j_syscall");
    // J to L with a SYSCALL in its slot: the kernel sees L as the place to go on.
    c.budget = 1000;
    EXPECT_EQ(run("j_syscall", {10}), 31u);
    EXPECT_EQ(e2e::g_syscalls.count, 1u);
    EXPECT_EQ(e2e::g_syscalls.at, j_syscall + 8);
    EXPECT_EQ(e2e::g_syscalls.resume, j_syscall + 16);

    // Taken: once, in the slot. Not taken: once, as ordinary code, followed by the next word.
    const u32 beq_syscall = e2e::symbol("beq_syscall");
    EXPECT_EQ(run("beq_syscall", {4, 4}), 13u);
    EXPECT_EQ(e2e::g_syscalls.count, 2u);
    EXPECT_EQ(e2e::g_syscalls.at, beq_syscall + 8);
    EXPECT_EQ(e2e::g_syscalls.resume, beq_syscall + 20);
    EXPECT_EQ(run("beq_syscall", {4, 5}), 1013u);
    EXPECT_EQ(e2e::g_syscalls.count, 3u);
    EXPECT_EQ(e2e::g_syscalls.at, beq_syscall + 8);
    EXPECT_EQ(e2e::g_syscalls.resume, beq_syscall + 12);

    // The kernel sends execution elsewhere: the unit leaves, and the run goes on there.
    const e2e::Outcome out = e2e::call("j_syscall_redirect", {0, e2e::symbol("redirected")});
    EXPECT_EQ(e2e::g_syscalls.number, e2e::kRedirectCall);
    EXPECT_TRUE(out.returned) << out.halt;
    EXPECT_EQ(c.r[2].d[0], 99u);
    EXPECT_EQ(e2e::g_syscalls.count, 4u);
    EXPECT_EQ(out.dispatches, 2u);
}

TEST_F(E2eSlots, SystemCallOutsideASlotIsChargedFirstAndGoesOn) {
    const u32 at = e2e::symbol("plain_syscall") + 8;
    c.budget = 1000;
    EXPECT_EQ(run("plain_syscall", {5, 0, 0}), 1016u);
    EXPECT_EQ(e2e::g_syscalls.at, at);
    EXPECT_EQ(e2e::g_syscalls.resume, at + 4);
    EXPECT_EQ(e2e::g_syscalls.number, 0u);
    EXPECT_EQ(e2e::g_syscalls.budget, 1000 - 2);  // the two instructions before it

    const e2e::Outcome out = e2e::call("plain_syscall", {0, e2e::kRedirectCall, e2e::symbol("redirected")});
    EXPECT_TRUE(out.returned) << out.halt;
    EXPECT_EQ(c.r[2].d[0], 99u);
    EXPECT_EQ(out.dispatches, 2u);
}

TEST_F(E2eSlots, CallsInSlotsUnwindPastTheDepthLimitAndResume) {
    // Every level calls the next from the slot of a taken branch; beyond the host call limit the
    // calls unwind and come back through the dispatcher at the return point.
    const e2e::Outcome out = e2e::call("deep_slot_call", {300});
    EXPECT_TRUE(out.returned) << out.halt;
    EXPECT_EQ(c.r[2].d[0], 300u);
    EXPECT_GT(out.dispatches, 1u);
    static_assert(ps2::kMaxDepth < 300);
}

TEST_F(E2eSlots, LoopsClosedInSlotsUnwindAtTheirHeadAndResume) {
    // With a state request pending, every budget test that finds the slice spent unwinds to the
    // run loop, which resumes at the loop head.
    ps2::g_state_request = true;
    const e2e::Outcome out = e2e::call("slot_loop", {200'000});
    ps2::g_state_request = false;
    EXPECT_TRUE(out.returned) << out.halt;
    EXPECT_EQ(c.r[2].d[0], 200'000u);
    EXPECT_GT(out.dispatches, 10u);
}

}  // namespace
