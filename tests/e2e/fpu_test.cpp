// The FPU operations run through translated code (guest/fpu.S): the console's known answers with
// the flags the guest reads back with CFC1, every operation against the arithmetic header called
// directly with the operands in the instruction's order, the compares with each BC1 branch, and
// the control registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "ps2/generated.hpp"

namespace {

using ps2::u32;
using ps2::u64;
namespace fp = ps2::fp;

constexpr u32 kOne = 0x3F800000, kMinusOne = 0xBF800000, kTwo = 0x40000000, kMinusTwo = 0xC0000000;
constexpr u32 kThree = 0x40400000, kFour = 0x40800000, kMinusFour = 0xC0800000, kHalf = 0x3F000000;
constexpr u32 kMinusZero = 0x80000000;
// Bits 0 and 24 of FCR31 always read as 1.
constexpr u32 kReadOnes = 0x1000001;

class E2eFpu : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
    }
    // Calls name with FCR31 and the accumulator as given; answers the result pattern (v0).
    u32 run(const std::string &name, u32 a0, u32 a1 = 0, u32 fcr31 = 0, u32 acc = 0) {
        c.fcr31 = fcr31;
        c.facc = acc;
        const e2e::Outcome out = e2e::call(name, {a0, a1});
        EXPECT_TRUE(out.returned) << name << ": " << out.halt;
        return c.r[2].w[0];
    }
    // FCR31 as the guest read it (v1): it must agree with the register file.
    u32 flags() {
        EXPECT_EQ(c.r[3].w[0], c.fcr31 | kReadOnes);
        return c.r[3].w[0] & ~kReadOnes;
    }
    ps2::Cpu &c = e2e::cpu();
};

TEST_F(E2eFpu, KnownAnswersWithTheFlagsReadBack) {
    struct Row {
        const char *op;
        u32 a, b, acc;
        u32 result, flags;
    };
    const Row rows[] = {
        // The multiplier drops one unit for an exact product when bit 1 of the second operand's
        // significand is set, so the order of the operands shows.
        {"mul_s", kOne, 0x3FFFFFFF, 0, 0x3FFFFFFE, 0},
        {"mul_s", 0x3FFFFFFF, kOne, 0, 0x3FFFFFFF, 0},
        {"mul_s", kTwo, 0x3F800002, 0, 0x40000001, 0},
        {"mul_s", 0x7F7FFFFF, kTwo, 0, 0x7FFFFFFF, 0},  // exponent 255 is a number
        {"mul_s", 0x7FFFFFFF, kTwo, 0, 0x7FFFFFFF, 0x8010},
        {"mul_s", 0x7F800000, kTwo, 0, 0x7FFFFFFF, 0x8010},
        {"mul_s", 0x00800000, kHalf, 0, 0, 0},  // underflow is silent
        {"add_s", 0x7FFFFFFF, 0x7FFFFFFF, 0, 0x7FFFFFFF, 0x8010},
        {"add_s", kOne, 0x33C00000, 0, kOne, 0},  // three quarters of a unit, truncated
        {"sub_s", kOne, kOne, 0, 0, 0},
        {"add_s", kMinusZero, kMinusZero, 0, kMinusZero, 0},
        {"add_s", kMinusZero, 0, 0, 0, 0},
        // The product's exponent is judged only on the final sum.
        {"madd_s", 0x7F800000, kTwo, 0xFF800000, 0x7F800000, 0},
        {"div_s", kOne, 0, 0, 0x7FFFFFFF, 0x10020},
        {"div_s", kMinusOne, 0, 0, 0xFFFFFFFF, 0x10020},
        {"div_s", 0, 0, 0, 0x7FFFFFFF, 0x20040},
        {"div_s", 0, kMinusZero, 0, 0xFFFFFFFF, 0x20040},
        {"div_s", kOne, kThree, 0, 0x3EAAAAAB, 0},  // rounded to nearest
        {"sqrt_s", 0x12345678, kMinusFour, 0, kTwo, 0x20040},
        {"sqrt_s", 0x12345678, kMinusZero, 0, 0, 0},
        {"sqrt_s", 0x12345678, kTwo, 0, 0x3FB504F3, 0},
        {"rsqrt_s", kOne, kFour, 0, kHalf, 0},
        {"rsqrt_s", kOne, kMinusFour, 0, kHalf, 0x20040},
        {"rsqrt_s", kMinusOne, 0, 0, 0xFFFFFFFF, 0x10020},
        {"rsqrt_s", 0, 0, 0, 0x7FFFFFFF, 0x20040},
        {"rsqrt_s", 0, kMinusFour, 0, 0, 0x20040},
        {"cvt_w_s", 0x4F000000, 0, 0, 0x7FFFFFFF, 0},
        {"cvt_w_s", 0xCF000000, 0, 0, 0x80000000, 0},
        {"cvt_w_s", 0xBFC00000, 0, 0, 0xFFFFFFFF, 0},  // -1.5 toward zero
        {"cvt_w_s", 0x3F7FFFFF, 0, 0, 0, 0},
        {"cvt_w_s", 0x7F800000, 0, 0, 0x7FFFFFFF, 0},
        {"cvt_s_w", 0x7FFFFFFF, 0, 0, 0x4EFFFFFF, 0},
        {"cvt_s_w", 16777219, 0, 0, 0x4B800001, 0},  // truncated
        {"cvt_s_w", 0x80000000, 0, 0, 0xCF000000, 0},
        {"max_s", kMinusZero, 0, 0, 0, 0},
        {"min_s", 0, kMinusZero, 0, kMinusZero, 0},
        {"max_s", kMinusOne, kMinusTwo, 0, kMinusOne, 0},
        // Sign operations work on the raw pattern: no flush of a denormal, no flag.
        {"abs_s", 0x80000003, 0, 0, 3, 0},
        {"neg_s", 0x00000003, 0, 0, 0x80000003, 0},
        {"mov_s", 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.op << " " << std::hex << r.a << " " << r.b << " acc " << r.acc);
        EXPECT_EQ(run(r.op, r.a, r.b, 0, r.acc), r.result);
        EXPECT_EQ(flags(), r.flags);
        // MFC1 sign-extends the pattern into the 64-bit register.
        EXPECT_EQ(c.r[2].d[0], static_cast<u64>(static_cast<std::int64_t>(static_cast<std::int32_t>(r.result))));
    }
}

TEST_F(E2eFpu, EveryOperationAgreesWithTheHeaderInTheInstructionsOperandOrder) {
    // Patterns that reach the special paths (zeros of both signs, denormals, exponent 255, values
    // whose significand has bit 1 set) and random ones.
    std::vector<u32> values = {0,          kMinusZero, 1,          0x80000005, kOne,       kMinusOne,  0x3FFFFFFF,
                               0x3F800002, 0x7F800000, 0xFF7FFFFF, 0x7FFFFFFF, 0x00800000, 0x40490FDB, 0xC2F6E979};
    std::mt19937 random(1600);
    for (int i = 0; i < 10; ++i) values.push_back(random());
    constexpr u32 kAcc = 0x4B3F2A17;  // the accumulator the multiply-adds start from
    using Two = std::function<u32(u32 &, u32, u32)>;
    const std::vector<std::pair<const char *, Two>> ops = {
        {"add_s", [](u32 &f, u32 a, u32 b) { return fp::ee::add(f, a, b); }},
        {"sub_s", [](u32 &f, u32 a, u32 b) { return fp::ee::sub(f, a, b); }},
        {"mul_s", [](u32 &f, u32 a, u32 b) { return fp::ee::mul(f, a, b); }},
        {"div_s", [](u32 &f, u32 a, u32 b) { return fp::ee::div(f, a, b); }},
        {"rsqrt_s", [](u32 &f, u32 a, u32 b) { return fp::ee::rsqrt(f, a, b); }},
        {"sqrt_s", [](u32 &f, u32, u32 b) { return fp::ee::sqrt(f, b); }},
        {"madd_s", [](u32 &f, u32 a, u32 b) { return fp::ee::madd(f, kAcc, a, b); }},
        {"msub_s", [](u32 &f, u32 a, u32 b) { return fp::ee::msub(f, kAcc, a, b); }},
        {"max_s", [](u32 &, u32 a, u32 b) { return fp::max(a, b); }},
        {"min_s", [](u32 &, u32 a, u32 b) { return fp::min(a, b); }},
        {"cvt_w_s", [](u32 &, u32 a, u32) { return fp::cvt_w_s(a); }},
        {"cvt_s_w", [](u32 &, u32 a, u32) { return fp::cvt_s_w(a); }},
    };
    // The accumulator forms write ACC alone.
    const std::vector<std::pair<const char *, Two>> to_acc = {
        {"adda_s", [](u32 &f, u32 a, u32 b) { return fp::ee::add(f, a, b); }},
        {"suba_s", [](u32 &f, u32 a, u32 b) { return fp::ee::sub(f, a, b); }},
        {"mula_s", [](u32 &f, u32 a, u32 b) { return fp::ee::mul(f, a, b); }},
        {"madda_s", [](u32 &f, u32 a, u32 b) { return fp::ee::madd(f, kAcc, a, b); }},
        {"msuba_s", [](u32 &f, u32 a, u32 b) { return fp::ee::msub(f, kAcc, a, b); }},
    };
    for (u32 a : values) {
        for (u32 b : values) {
            SCOPED_TRACE(testing::Message() << std::hex << a << " " << b);
            // Flags already set stay set; bits outside the writable set are not there to begin with.
            for (const auto &[name, reference] : ops) {
                u32 want_flags = 0x4008;
                const u32 want = reference(want_flags, a, b);
                EXPECT_EQ(run(name, a, b, 0x4008, kAcc), want) << name;
                EXPECT_EQ(flags(), want_flags) << name;
            }
            for (const auto &[name, reference] : to_acc) {
                u32 want_flags = 0;
                const u32 want = reference(want_flags, a, b);
                c.r[2].d[0] = 0x600D;
                run(name, a, b, 0, kAcc);
                EXPECT_EQ(c.facc, want) << name;
                EXPECT_EQ(flags(), want_flags) << name;
                EXPECT_EQ(c.r[2].d[0], 0x600Du) << name;
            }
        }
    }
}

TEST_F(E2eFpu, ComparesSetTheConditionThatEachBc1BranchTests) {
    struct Row {
        const char *compare;
        u32 a, b;
        bool condition;
    };
    const Row rows[] = {
        {"eq", 0, kMinusZero, true},  // both zeros are equal
        {"lt", kMinusZero, 0, false},
        {"le", kMinusZero, 0, true},
        {"eq", 5, 0, true},  // and every denormal is a zero
        {"eq", kOne, kOne, true},
        {"eq", kOne, kTwo, false},
        {"lt", kMinusOne, kOne, true},
        {"lt", kOne, kMinusOne, false},
        {"lt", kTwo, 0x7FFFFFFF, true},  // exponent 255 orders beyond all others
        {"le", kTwo, kTwo, true},
        {"le", kTwo, kOne, false},
        {"lt", kMinusTwo, kMinusOne, true},
        {"f", kOne, kOne, false},  // C.F.S always clears the condition
    };
    for (const Row &r : rows) {
        for (const char *branch : {"bc1t", "bc1f", "bc1tl", "bc1fl"}) {
            const std::string name = std::string("c_") + r.compare + "_" + branch;
            const bool on_true = branch[3] == 't';
            // The condition bit starts opposite to the answer, so a compare that leaves it shows.
            for (u32 start : {0u, ps2::kFpuCondition}) {
                SCOPED_TRACE(testing::Message() << name << " " << std::hex << r.a << " " << r.b << " from " << start);
                EXPECT_EQ(run(name, r.a, r.b, start), (r.condition == on_true) ? 1u : 0u);
                // No compare raises a flag.
                EXPECT_EQ(flags(), r.condition ? ps2::kFpuCondition : 0u);
            }
        }
    }
}

TEST_F(E2eFpu, ControlRegistersAndMovesThroughRegisterZero) {
    // CFC1 of register 0 is the revision; FCR31 keeps its writable bits and reads bits 0 and 24 as
    // 1; CTC1 of another register changes nothing.
    run("control", 0xFFFFFFFF, 0);
    EXPECT_EQ(c.r[2].w[0], 0x2E30u);
    EXPECT_EQ(c.r[3].w[0], 0x183C079u);
    EXPECT_EQ(c.fcr31, 0x83C078u);
    run("control", 0x00020040, 0xFFFFFFFF);
    EXPECT_EQ(c.r[3].w[0], 0x1020041u);

    c.f[5] = 0xDEADBEEF;
    c.r[0].d[0] = 0;
    run("zero_moves", 0);
    EXPECT_EQ(c.f[5], 0u);
    EXPECT_EQ(c.r[2].d[0], 0u);
    EXPECT_EQ(c.r[0].d[0], 0u);
}

TEST_F(E2eFpu, FlagsStaySetUntilTheGuestWritesFcr31) {
    // A divide by zero, then an exact add: the add's result is plain and the divide's flags stay.
    EXPECT_EQ(run("sticky", kOne, kOne), kTwo);
    EXPECT_EQ(flags(), 0x10020u);
    // CTC1 clears them; the next operation without an exception sets nothing.
    run("control", 0, 0);
    EXPECT_EQ(c.fcr31, 0u);
    EXPECT_EQ(run("add_s", kOne, kOne, c.fcr31), kTwo);
    EXPECT_EQ(flags(), 0u);
}

}  // namespace
