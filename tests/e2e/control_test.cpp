// Branches, jumps and calls of a guest program, run through its translated code and the
// dispatcher (guest/control.S, translated with 256-byte units).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "e2e/harness.hpp"
#include "ps2/generated.hpp"

namespace {

using ps2::u32;
using ps2::u64;

constexpr u64 kNeg32 = 0xFFFFFFFF80000000ull;  // a negative 32-bit value, sign-extended
constexpr u64 kPos64 = 0x0000000080000000ull;  // positive as a doubleword, negative as a word

class E2eControl : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
    }
    ps2::Cpu &c = e2e::cpu();

    // Calls with 64-bit arguments in a0 and a1.
    e2e::Outcome call64(const char *name, u64 a0, u64 a1) {
        c.r[4].d[0] = a0;
        c.r[5].d[0] = a1;
        const u32 address = e2e::symbol(name);
        EXPECT_NE(address, 0u) << name;
        const e2e::Outcome out = e2e::call(address);
        EXPECT_TRUE(out.returned) << name << ": " << out.halt;
        return out;
    }
};

TEST_F(E2eControl, BranchesAndLikelyBranches) {
    struct Case {
        const char *name;
        u64 a0, a1;
        bool taken;
    };
    // The conditions compare whole doublewords.
    const Case cases[] = {
        {"br_beq", 5, 5, true},
        {"br_beq", 5, 6, false},
        {"br_beq", kPos64, kNeg32, false},
        {"br_bne", kPos64, kNeg32, true},
        {"br_bne", 7, 7, false},
        {"br_blez", 0, 0, true},
        {"br_blez", kNeg32, 0, true},
        {"br_blez", kPos64, 0, false},
        {"br_bgtz", 1, 0, true},
        {"br_bgtz", 0, 0, false},
        {"br_bgtz", kPos64, 0, true},
        {"br_bltz", kNeg32, 0, true},
        {"br_bltz", kPos64, 0, false},
        {"br_bltz", 0, 0, false},
        {"br_bgez", 0, 0, true},
        {"br_bgez", ~0ull, 0, false},
        {"br_beql", 9, 9, true},
        {"br_beql", 9, 8, false},
        {"br_bnel", 9, 8, true},
        {"br_bnel", 9, 9, false},
        {"br_blezl", 0, 0, true},
        {"br_blezl", 3, 0, false},
        {"br_bgtzl", 3, 0, true},
        {"br_bgtzl", kNeg32, 0, false},
        {"br_bltzl", kNeg32, 0, true},
        {"br_bltzl", kPos64, 0, false},
        {"br_bgezl", kPos64, 0, true},
        {"br_bgezl", 1ull << 63, 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.name << " " << std::hex << k.a0 << " " << k.a1);
        call64(k.name, k.a0, k.a1);
        const bool likely = std::string(k.name).ends_with("l");
        EXPECT_EQ(c.r[2].d[0], k.taken ? 1u : 0u);
        // A likely branch runs its slot only when taken; the others always do.
        EXPECT_EQ(c.r[3].d[0], likely && !k.taken ? 0u : 1u);
    }
}

TEST_F(E2eControl, LinkingBranchesLinkBeforeTheSlotTakenOrNot) {
    struct Case {
        const char *name;
        u64 a0;
        bool taken;
        bool likely;
    };
    const Case cases[] = {
        {"br_bltzal", kNeg32, true, false},      {"br_bltzal", kPos64, false, false}, {"br_bgezal", 0, true, false},
        {"br_bgezal", 1ull << 63, false, false}, {"br_bltzall", kNeg32, true, true},  {"br_bltzall", 4, false, true},
        {"br_bgezall", 4, true, true},           {"br_bgezall", kNeg32, false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.name << " " << std::hex << k.a0);
        call64(k.name, k.a0, 0);
        EXPECT_EQ(c.r[2].d[0], k.taken ? 1u : 0u);
        EXPECT_EQ(c.r[3].d[0], k.likely && !k.taken ? 0u : 1u);
        // The branch is the fourth word; ra holds the address after its slot either way.
        EXPECT_EQ(c.r[6].d[0], e2e::symbol(k.name) + 20u);
    }
}

TEST_F(E2eControl, JumpsAndCallsWithinAndAcrossUnits) {
    const e2e::Outcome out = call64("calls", 1000, 0);
    EXPECT_EQ(c.r[2].d[0], 1000u + 1 + 2 + 4 + 8 + 16 + 32 + 64);
    // JALR with rd = t1 linked the word after its slot.
    const u32 calls = e2e::symbol("calls");
    EXPECT_EQ(c.r[6].d[0], calls + 11 * 4 + 8);
    EXPECT_EQ(c.r[31].d[0], calls + 7 * 4 + 8);  // the JALR through ra
    EXPECT_EQ(c.r[0].d[0], 0u);
    EXPECT_GE(out.dispatches, 1u);
}

TEST_F(E2eControl, FallThroughAcrossAUnitBoundary) {
    ASSERT_EQ(e2e::symbol("fall_through") % 256, 0u);
    call64("fall_through", 5, 0);
    EXPECT_EQ(c.r[2].d[0], 5u + 64);
}

TEST_F(E2eControl, BranchInTheLastWordOfAUnit) {
    ASSERT_EQ((e2e::symbol("last_word_branch") + 63 * 4) % 256, 252u);
    call64("last_word_branch", 3, 3);
    EXPECT_EQ(c.r[2].d[0], 1u);
    EXPECT_EQ(c.r[3].d[0], 1u);
    call64("last_word_branch", 3, 4);
    EXPECT_EQ(c.r[2].d[0], 10u);
    EXPECT_EQ(c.r[3].d[0], 1u);
}

TEST_F(E2eControl, BranchWhoseDelaySlotIsALabel) {
    // Taken: the slot runs, then again as the target. Not taken: once, then the word after it.
    call64("slot_label", 0, 0);
    EXPECT_EQ(c.r[2].d[0], 2u);
    EXPECT_EQ(c.r[3].d[0], 1u);
    call64("slot_label", 1, 0);
    EXPECT_EQ(c.r[2].d[0], 1u);
    EXPECT_EQ(c.r[3].d[0], 1u);
    // A likely branch not taken skips the slot and goes on after it.
    call64("slot_label_likely", 0, 0);
    EXPECT_EQ(c.r[2].d[0], 2u);
    EXPECT_EQ(c.r[3].d[0], 1u);
    call64("slot_label_likely", 1, 0);
    EXPECT_EQ(c.r[2].d[0], 0u);
    EXPECT_EQ(c.r[3].d[0], 1u);
}

TEST_F(E2eControl, CallsDeeperThanTheHostLimitUnwindAndResume) {
    const e2e::Outcome out = call64("chain", 300, 0);
    EXPECT_EQ(c.r[2].d[0], 300u);
    // kMaxDepth + 1 levels run on the first host stack; the call that would go deeper leaves
    // through the dispatcher once, and the rest run from a shallow stack.
    EXPECT_EQ(out.dispatches, 2u);
    static_assert(ps2::kMaxDepth + 1 < 300);
}

TEST_F(E2eControl, TenMillionJumpsBetweenTwoUnitsOnASmallStack) {
    ASSERT_NE(e2e::symbol("ping") >> 8, e2e::symbol("pong") >> 8);
    e2e::Outcome out;
    ASSERT_TRUE(e2e::on_thread(1 << 20, [&] { out = e2e::call("ping", {10'000'000}); }));
    EXPECT_TRUE(out.returned) << out.halt;
    EXPECT_EQ(c.r[2].d[0], 10'000'000u);
    // The budget ran out many times on the way; each time preemption started a new slice in place.
    EXPECT_EQ(out.dispatches, 1u);
}

}  // namespace
