// The console's float arithmetic: its edge cases, and differential checks against host IEEE
// arithmetic and against references written with exact double-precision values.
#include "ps2/fpu.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "ps2/float_reference.hpp"

namespace {

using namespace ps2;
namespace ee = ps2::fp::ee;

using namespace floatref;

// ---- the console's edge cases -------------------------------------------------------------

struct Row {
    // Label streamed after both checks of a row, so a failure names the call, since the loop
    // itself gives no other hint about which row broke.
    std::string call;
    // Calls the operation under test with the flag word passed by reference. The rows for shared
    // functions, which take no flag word, ignore the parameter, so their flag check holds
    // trivially against 0.
    std::function<u32(u32 &fcr)> run;
    // Expected bit pattern, compared as an integer. That keeps -0 apart from +0 and lets exponent
    // 255 stand as an ordinary number, which a comparison of host floats could not do.
    u32 result;
    // The whole flag word expected after one call that began with zero, so an unexpected extra bit
    // fails the row just as a missing one does.
    u32 flags;
};

// Fixed operands with hand-written answers, so these rows hold even if the reference functions
// used by the differential tests were wrong in the same way as the code under test.
TEST(FpuEdge, TableOfConsoleResultsAndFlags) {
    // Operand order matters in the ee::mul rows: 1.0 * 0x3FFFFFFF is exact, but the second operand
    // has bit 1 set, so the result drops to 0x3FFFFFFE; swapped, 1.0 has that bit clear and
    // nothing is lost. In the sum 1.0 + 0x33C00000 the small operand is 1.5 * 2^-24; it is first
    // cut to 2^-24 and the final truncation then drops it. cvt_s_w(16777219) also truncates, to
    // 16777218, where rounding to nearest would give 16777220.
    const Row rows[] = {
        {"ee::mul(1.0, 0x3FFFFFFF)", [](u32 &f) { return ee::mul(f, kOne, 0x3FFFFFFF); }, 0x3FFFFFFE, 0},
        {"ee::mul(0x3FFFFFFF, 1.0)", [](u32 &f) { return ee::mul(f, 0x3FFFFFFF, kOne); }, 0x3FFFFFFF, 0},
        {"ee::mul(2.0, 0x3F800002)", [](u32 &f) { return ee::mul(f, kTwo, 0x3F800002); }, 0x40000001, 0},
        {"mul(1.0, 0x3FFFFFFF)", [](u32 &) { return fp::mul(kOne, 0x3FFFFFFF); }, 0x3FFFFFFF, 0},
        {"ee::mul(0x7F7FFFFF, 2.0)", [](u32 &f) { return ee::mul(f, 0x7F7FFFFF, kTwo); }, 0x7FFFFFFF, 0},
        {"ee::mul(0x7FFFFFFF, 2.0)", [](u32 &f) { return ee::mul(f, 0x7FFFFFFF, kTwo); }, 0x7FFFFFFF, 0x8010},
        {"ee::add(0x7FFFFFFF, 0x7FFFFFFF)", [](u32 &f) { return ee::add(f, 0x7FFFFFFF, 0x7FFFFFFF); }, 0x7FFFFFFF,
         0x8010},
        {"ee::mul(0x00800000, 0.5)", [](u32 &f) { return ee::mul(f, 0x00800000, kHalf); }, 0, 0},
        {"ee::mul(0x7F800000, 2.0)", [](u32 &f) { return ee::mul(f, 0x7F800000, kTwo); }, 0x7FFFFFFF, 0x8010},
        {"ee::madd(0xFF800000, 0x7F800000, 2.0)", [](u32 &f) { return ee::madd(f, 0xFF800000, 0x7F800000, kTwo); },
         0x7F800000, 0},
        {"ee::add(1.0, 0x33C00000)", [](u32 &f) { return ee::add(f, kOne, 0x33C00000); }, kOne, 0},
        {"ee::sub(1.0, 1.0)", [](u32 &f) { return ee::sub(f, kOne, kOne); }, 0, 0},
        {"ee::add(-0, -0)", [](u32 &f) { return ee::add(f, kNegZero, kNegZero); }, kNegZero, 0},
        {"ee::add(-0, +0)", [](u32 &f) { return ee::add(f, kNegZero, 0); }, 0, 0},
        {"ee::div(1.0, 0)", [](u32 &f) { return ee::div(f, kOne, 0); }, 0x7FFFFFFF, 0x10020},
        {"ee::div(-1.0, 0)", [](u32 &f) { return ee::div(f, kMinusOne, 0); }, 0xFFFFFFFF, 0x10020},
        {"ee::div(0, 0)", [](u32 &f) { return ee::div(f, 0, 0); }, 0x7FFFFFFF, 0x20040},
        {"ee::div(0, -0)", [](u32 &f) { return ee::div(f, 0, kNegZero); }, 0xFFFFFFFF, 0x20040},
        {"ee::div(1.0, 3.0)", [](u32 &f) { return ee::div(f, kOne, kThree); }, 0x3EAAAAAB, 0},
        {"ee::sqrt(-4.0)", [](u32 &f) { return ee::sqrt(f, kMinusFour); }, kTwo, 0x20040},
        {"ee::sqrt(-0)", [](u32 &f) { return ee::sqrt(f, kNegZero); }, 0, 0},
        {"ee::sqrt(2.0)", [](u32 &f) { return ee::sqrt(f, kTwo); }, 0x3FB504F3, 0},
        {"ee::rsqrt(1.0, 4.0)", [](u32 &f) { return ee::rsqrt(f, kOne, kFour); }, kHalf, 0},
        {"ee::rsqrt(1.0, -4.0)", [](u32 &f) { return ee::rsqrt(f, kOne, kMinusFour); }, kHalf, 0x20040},
        {"ee::rsqrt(-1.0, 0)", [](u32 &f) { return ee::rsqrt(f, kMinusOne, 0); }, 0xFFFFFFFF, 0x10020},
        {"ee::rsqrt(0, 0)", [](u32 &f) { return ee::rsqrt(f, 0, 0); }, 0x7FFFFFFF, 0x20040},
        {"ee::rsqrt(0, -4.0)", [](u32 &f) { return ee::rsqrt(f, 0, kMinusFour); }, 0, 0x20040},
        {"cvt_w_s(0x4F000000)", [](u32 &) { return fp::cvt_w_s(0x4F000000); }, 0x7FFFFFFF, 0},
        {"cvt_w_s(0xCF000000)", [](u32 &) { return fp::cvt_w_s(0xCF000000); }, 0x80000000, 0},
        {"cvt_w_s(-1.5)", [](u32 &) { return fp::cvt_w_s(bits(-1.5f)); }, 0xFFFFFFFF, 0},
        {"cvt_w_s(0x3F7FFFFF)", [](u32 &) { return fp::cvt_w_s(0x3F7FFFFF); }, 0, 0},
        {"cvt_w_s(0x7F800000)", [](u32 &) { return fp::cvt_w_s(0x7F800000); }, 0x7FFFFFFF, 0},
        {"cvt_s_w(0x7FFFFFFF)", [](u32 &) { return fp::cvt_s_w(0x7FFFFFFF); }, 0x4EFFFFFF, 0},
        {"cvt_s_w(16777219)", [](u32 &) { return fp::cvt_s_w(16777219); }, 0x4B800001, 0},
        {"cvt_s_w(0x80000000)", [](u32 &) { return fp::cvt_s_w(0x80000000); }, 0xCF000000, 0},
        {"max(-0, +0)", [](u32 &) { return fp::max(kNegZero, 0); }, 0, 0},
        {"min(+0, -0)", [](u32 &) { return fp::min(0, kNegZero); }, kNegZero, 0},
        {"max(-1.0, -2.0)", [](u32 &) { return fp::max(kMinusOne, kMinusTwo); }, kMinusOne, 0},
        {"vu_max(-0, +0)", [](u32 &) { return fp::vu_max(kNegZero, 0); }, kNegZero, 0},
        {"vu_max(+0, -0)", [](u32 &) { return fp::vu_max(0, kNegZero); }, 0, 0},
        {"vu_min(+0, -0)", [](u32 &) { return fp::vu_min(0, kNegZero); }, 0, 0},
        {"vu_max(3, 0)", [](u32 &) { return fp::vu_max(3, 0); }, 3, 0},
        {"key(-0) == key(+0)", [](u32 &) { return u32{fp::key(kNegZero) == fp::key(0)}; }, 1, 0},
        {"key(5)", [](u32 &) { return static_cast<u32>(fp::key(5)); }, 0, 0},
        {"to_fixed(1.5, 4)", [](u32 &) { return fp::to_fixed(bits(1.5f), 4); }, 24, 0},
        {"from_fixed(24, 4)", [](u32 &) { return fp::from_fixed(24, 4); }, bits(1.5f), 0},
        {"from_fixed(-1, 15)", [](u32 &) { return fp::from_fixed(-1, 15); }, 0xB8000000, 0},

        // Further console rules the table above leaves implicit.
        {"add(2^127, 2^127): exponent 255 is a number", [](u32 &) { return fp::add(0x7F000000, 0x7F000000); },
         0x7F800000, 0},
        {"ee::add(0x7F800000, 0x7F800000)", [](u32 &f) { return ee::add(f, 0x7F800000, 0x7F800000); }, 0x7FFFFFFF,
         0x8010},
        {"ee::add(denormal, 1.0)", [](u32 &f) { return ee::add(f, 0x00000001, kOne); }, kOne, 0},
        {"ee::add(-denormal, -denormal)", [](u32 &f) { return ee::add(f, 0x80000005, 0x80400000); }, kNegZero, 0},
        {"mul(denormal, 2.0)", [](u32 &) { return fp::mul(0x00400000, kTwo); }, 0, 0},
        {"ee::msub(0x7F800000, 0x7F800000, 2.0)", [](u32 &f) { return ee::msub(f, 0x7F800000, 0x7F800000, kTwo); },
         0xFF800000, 0},
        {"ee::madd(1.0, 0x7F800000, 2.0)", [](u32 &f) { return ee::madd(f, kOne, 0x7F800000, kTwo); }, 0x7FFFFFFF,
         0x8010},
        {"ee::madd(1.0, 2^-100, 2^-100): the tiny product is cut",
         [](u32 &f) { return ee::madd(f, kOne, 0x0D800000, 0x0D800000); }, kOne, 0},
        {"ee::sqrt(0x3F800001): the remainder equals the root, just below half",
         [](u32 &f) { return ee::sqrt(f, 0x3F800001); }, kOne, 0},
        {"ee::rsqrt(1.0, 2.0): no Booth loss on the final product", [](u32 &f) { return ee::rsqrt(f, kOne, kTwo); },
         0x3F3504F3, 0},
        {"ee::sqrt(-denormal)", [](u32 &f) { return ee::sqrt(f, 0x80000001); }, 0, 0},
        {"ee::sqrt(0x7FFFFFFF)", [](u32 &f) { return ee::sqrt(f, 0x7FFFFFFF); }, 0x5FB504F3, 0},
        {"ee::div(0x7FFFFFFF, 0.5)", [](u32 &f) { return ee::div(f, 0x7FFFFFFF, kHalf); }, 0x7FFFFFFF, 0x8010},
        {"ee::div(0x00800000, 4.0)", [](u32 &f) { return ee::div(f, 0x00800000, kFour); }, 0, 0},
        {"ee::div(denormal, 0)", [](u32 &f) { return ee::div(f, 0x00000001, 0); }, 0x7FFFFFFF, 0x20040},
        {"to_fixed(denormal, 15)", [](u32 &) { return fp::to_fixed(0x00400000, 15); }, 0, 0},
        {"to_fixed(-0.75, 0)", [](u32 &) { return fp::to_fixed(bits(-0.75f), 0); }, 0, 0},
        {"to_fixed(-1.5 * 2^30, 0)", [](u32 &) { return fp::to_fixed(0xCEC00000, 0); }, 0xA0000000, 0},
        {"to_fixed(-1.5 * 2^31, 0) saturates", [](u32 &) { return fp::to_fixed(0xCF400000, 0); }, 0x80000000, 0},
        {"to_fixed(largest below 2^27, 4)", [](u32 &) { return fp::to_fixed(0x4CFFFFFF, 4); }, 0x7FFFFF80, 0},
        {"to_fixed(2^27, 4) saturates", [](u32 &) { return fp::to_fixed(0x4D000000, 4); }, 0x7FFFFFFF, 0},
    };
    // Rows are independent, and EXPECT rather than ASSERT lets the loop go on after a mismatch, so
    // one run lists all the failing rows.
    for (const Row &row : rows) {
        // Reset for each row, because the operations add flags and never clear them; a shared word
        // would carry one row's flags into the next.
        u32 fcr = 0;
        // This call must come before the flag check below, since running the row is what fills
        // fcr.
        EXPECT_EQ(row.run(fcr), row.result) << row.call;
        EXPECT_EQ(fcr, row.flags) << row.call;
    }
}

// Covers the variants that return a Result instead of raising flags. They differ from the ee ones
// in rounding too: 1.0 / 3.0 is truncated to 0x3EAAAAAA here, while ee::div gives 0x3EAAAAAB.
TEST(FpuEdge, SharedDivideAndRootsReportInvalid) {
    struct ResultRow {
        const char *call;
        // Holds the finished result: the call runs while the table is being built, not inside the
        // loop.
        fp::Result got;
        u32 value;
        // True where the divisor is zero, whatever the dividend, so 1.0 / 0 and 0 / 0 look alike
        // here although ee::div raises different flags for them. A negative operand of rsqrt
        // leaves it false.
        bool invalid;
    };
    // A denormal divisor counts as a zero that keeps its sign, so 1.0 / 0x80000001 gives
    // 0xFFFFFFFF. In a division by zero the sign comes from both operands, but rsqrt(-3.0, -0) is
    // still negative: there the sign of the first operand alone decides.
    const ResultRow rows[] = {
        {"div(1.0, 3.0)", fp::div(kOne, kThree), 0x3EAAAAAA, false},
        {"div(1.0, 0)", fp::div(kOne, 0), 0x7FFFFFFF, true},
        {"div(0, 0)", fp::div(0, 0), 0x7FFFFFFF, true},
        {"div(-0, 1.0)", fp::div(kNegZero, kOne), kNegZero, false},
        {"div(1.0, -denormal)", fp::div(kOne, 0x80000001), 0xFFFFFFFF, true},
        {"rsqrt(1.0, 4.0)", fp::rsqrt(kOne, kFour), kHalf, false},
        {"rsqrt(1.0, -4.0)", fp::rsqrt(kOne, kMinusFour), kHalf, false},
        {"rsqrt(1.0, 2.0)", fp::rsqrt(kOne, kTwo), 0x3F3504F3, false},
        {"rsqrt(-3.0, -0)", fp::rsqrt(bits(-3.0f), kNegZero), 0xFFFFFFFF, true},
        {"rsqrt(-0, 4.0)", fp::rsqrt(kNegZero, kFour), kNegZero, false},
    };
    for (const ResultRow &row : rows) {
        EXPECT_EQ(row.got.value, row.value) << row.call;
        EXPECT_EQ(row.got.invalid, row.invalid) << row.call;
    }
    // The shared root returns a bare pattern with no invalid mark. It takes the magnitude first,
    // so -4.0 gives 2.0 and the caller learns nothing about the sign.
    EXPECT_EQ(fp::sqrt(kMinusFour), kTwo);
    EXPECT_EQ(fp::sqrt(kTwo), 0x3FB504F3u);
    // A negative denormal is flushed to zero and its sign is dropped, so the answer is +0 and not
    // -0.
    EXPECT_EQ(fp::sqrt(0x80000001), 0u);
}

// One flag word runs through all the calls below, so their order matters: each expected value
// contains the flags raised by the steps before it.
TEST(FpuEdge, FlagsAccumulateAndNothingIsCleared) {
    // Whatever FCR31 held (condition bit, rounding field) stays; raised flags stay too.
    u32 fcr = kFpuCondition | 0x3u;
    // A nonzero number over zero raises the divide flag and not the invalid one, which is kept for
    // 0 / 0 and negative roots.
    EXPECT_EQ(ee::div(fcr, kOne, 0), 0x7FFFFFFFu);
    EXPECT_EQ(fcr, kFpuCondition | 0x3u | ee::kFlagDivide);
    // An ordinary sum raises nothing, and it must also leave the divide flag from the step before
    // in place.
    EXPECT_EQ(ee::add(fcr, kOne, kOne), kTwo);
    EXPECT_EQ(fcr, kFpuCondition | 0x3u | ee::kFlagDivide);
    // The product lies past the largest magnitude and raises overflow. The value is not checked
    // here, because the table test already pins that kind of result.
    ee::mul(fcr, 0x7FFFFFFF, kFour);
    EXPECT_EQ(fcr, kFpuCondition | 0x3u | ee::kFlagDivide | ee::kFlagOverflow);
    // The invalid flag joins the two already set, so from here on all three kinds stand together
    // in the word.
    ee::sqrt(fcr, kMinusOne);
    EXPECT_EQ(fcr, kFpuCondition | 0x3u | ee::kFlagDivide | ee::kFlagOverflow | ee::kFlagInvalid);
    ee::mul(fcr, 0x00800000, 0x00800000);  // underflow: no flag of its own
    // Masking leaves out the flags gathered above and tests just these two bits. The product,
    // 2^-126 squared, is far below the smallest normal number, yet neither bit may appear.
    EXPECT_EQ(fcr & 0x4008u, 0u);
}

// ---- differential checks --------------------------------------------------------------------

constexpr int kHostRounds = 100000;

// ee::div is expected to round to nearest as the host does, so for normal operands and results the
// two must agree to the last bit. Zeros, denormals and exponent 255 are kept out, since the host
// treats them differently.
TEST(FpuDifferential, EeDivideEqualsHostDivisionForNormalResults) {
    Floats in(0xF100D1);
    int checked = 0;
    for (int round = 0; round < kHostRounds; ++round) {
        // Exponents 65 to 189 keep every quotient well inside the normal range.
        const u32 a = in.normal(65, 189);
        // With both exponents in 65 to 189 the quotient's exponent runs from 65 - 189 + 127 - 1 =
        // 2 to 189 - 65 + 127 = 251, so neither end of the range comes into play.
        const u32 b = in.normal(65, 189);
        const float host = flt(a) / flt(b);
        // Guards the choice of operands: if the exponent limits were widened too far, this would
        // fail first instead of reporting a false mismatch in ee::div.
        ASSERT_TRUE(std::isnormal(host));
        u32 fcr = 0;
        // Compares patterns rather than floats, so a difference of one unit in the last place or a
        // wrong sign is caught.
        ASSERT_EQ(ee::div(fcr, a, b), bits(host)) << std::hex << a << " / " << b;
        ASSERT_EQ(fcr, 0u);
        ++checked;
    }
    // An ASSERT leaves the test on failure, so reaching this line with the full count shows that
    // no round was skipped.
    EXPECT_EQ(checked, kHostRounds);
}

// The root of a normal number is itself well within the normal range, so nearly the full exponent
// range can be compared with the host.
TEST(FpuDifferential, EeSqrtEqualsHostSqrt) {
    Floats in(0xF100D2);
    for (int round = 0; round < kHostRounds; ++round) {
        // Exponent 0 is left out because the console flushes denormals, and 255 because the host
        // reads it as infinity or NaN. Clearing the sign keeps the host root from being NaN.
        const u32 x = in.normal(1, 254) & kAbs;
        u32 fcr = 0;
        ASSERT_EQ(ee::sqrt(fcr, x), bits(std::sqrt(flt(x)))) << std::hex << x;
        ASSERT_EQ(fcr, 0u);
        // A negative operand gives the root of its magnitude and raises invalid.
        if (round % 16 == 0) {
            // Reuses fcr, which the check above has just shown to be zero, so the next line can
            // compare the whole word with the invalid flag alone.
            ASSERT_EQ(ee::sqrt(fcr, x | kSign), bits(std::sqrt(flt(x))));
            ASSERT_EQ(fcr, ee::kFlagInvalid);
        }
    }
}

// RSQRT.S is the rounded root, its rounded reciprocal, and the truncated product with a; host
// single precision rounds the first two steps the same way.
TEST(FpuDifferential, EeReciprocalRootIsRoundedRootRoundedReciprocalTruncatedProduct) {
    // Repeats the three steps in the same order. Collapsing them into one exact division would
    // round once instead of three times and could differ in the last bit.
    Floats in(0xF100D9);
    for (int round = 0; round < kHostRounds / 2; ++round) {
        // |a| is below 2^64 and the reciprocal root at most 2^63, so the product stays under 2^127
        // and cannot overflow. At the low end 2^-63 * 2^-64 falls under the smallest normal
        // number, where trunc24 gives a zero with a's sign.
        const u32 a = in.normal(64, 190);
        const u32 b = in.normal(1, 254);
        // The float overloads matter: both the root and the reciprocal must be rounded to single
        // precision before the product. Computing in double would skip those roundings.
        const float reciprocal = 1.0f / std::sqrt(std::fabs(flt(b)));
        // Two 24-bit significands give at most 48 bits, which a double holds exactly, so trunc24
        // does the only rounding of this step.
        const u32 want = trunc24(real(a) * static_cast<double>(reciprocal));
        u32 fcr = 0;
        ASSERT_EQ(ee::rsqrt(fcr, a, b), want) << std::hex << a << " / sqrt " << b;
        // A negative b is rooted by magnitude, as in ee::sqrt, and shows only in the invalid flag;
        // the sign of the result comes from a.
        ASSERT_EQ(fcr, (b & kSign) != 0 ? ee::kFlagInvalid : 0u);
    }
}

// The shared and the ee sum must give the same pattern; the ee one also has to raise overflow just
// when the reference does. Both are held to one expected value.
TEST(FpuDifferential, SumsMatchTheGuardBitReference) {
    Floats in(0xF100D3);
    for (int round = 0; round < kHostRounds; ++round) {
        const u32 a = in.any();
        // From an exponent gap of 25 on, the smaller operand lies below half a unit of the larger
        // and adds nothing. A spread of 27 covers the gaps where it still counts and a little
        // beyond, while the odd rounds take unrelated operands.
        const u32 b = round % 2 == 0 ? in.near(a, 27) : in.any();
        bool over = false;
        const u32 want = ref_add(a, b, &over);
        ASSERT_EQ(fp::add(a, b), want) << std::hex << a << " + " << b;
        u32 fcr = 0;
        ASSERT_EQ(ee::add(fcr, a, b), want) << std::hex << a << " + " << b;
        ASSERT_EQ(fcr, over ? ee::kFlagOverflow : 0u);

        // ref_add sets this to true but never back to false, so it must be cleared before the
        // second reference call.
        over = false;
        // Subtraction is modelled as adding b with its sign bit flipped. That also fixes the zero
        // cases: 0 - 0 becomes 0 + -0, which is +0.
        const u32 want_sub = ref_add(a, b ^ kSign, &over);
        ASSERT_EQ(fp::sub(a, b), want_sub) << std::hex << a << " - " << b;
        fcr = 0;
        ASSERT_EQ(ee::sub(fcr, a, b), want_sub) << std::hex << a << " - " << b;
        ASSERT_EQ(fcr, over ? ee::kFlagOverflow : 0u);
    }
}

// Covers all kinds of operands, since the reference treats exponent 255 as a number and denormals
// as zero. The shared product is plain truncation; the ee product adds the loss of one unit.
TEST(FpuDifferential, ProductsMatchTheTruncatedExactProduct) {
    Floats in(0xF100D4);
    for (int round = 0; round < kHostRounds; ++round) {
        const u32 a = in.any();
        const u32 b = in.any();
        // Without the Booth rule the operand order has no effect on the reference, so this line
        // checks pure truncation.
        ASSERT_EQ(fp::mul(a, b), ref_mul(a, b, false)) << std::hex << a << " * " << b;
        bool over = false;
        // A separate expected value is needed: whenever the exact product fits 24 bits and b has
        // bit 1 set, this one is a unit below the shared result.
        const u32 want = ref_mul(a, b, true, &over);
        u32 fcr = 0;
        ASSERT_EQ(ee::mul(fcr, a, b), want) << std::hex << a << " * " << b;
        ASSERT_EQ(fcr, over ? ee::kFlagOverflow : 0u);
    }
}

// ee::madd is compared with a separate product and sum. That equality holds only for products in
// range: the table has -2^128 + 2^128 * 2.0 = 2^128, while clamping the product to 0x7FFFFFFF
// first would give 0x7F7FFFFE.
TEST(FpuDifferential, MultiplyAddEqualsProductThenSumWhileTheProductIsInRange) {
    Floats in(0xF100D5);
    int checked = 0;
    for (int round = 0; round < kHostRounds / 2; ++round) {
        // Exponents from 64 to 190 keep the product's exponent between 64 + 64 - 127 = 1 and 190 +
        // 190 - 127 + 1 = 254, which is the range where the two-step model applies.
        const u32 a = in.normal(64, 190);
        const u32 b = in.normal(64, 190);
        const u32 acc = round % 4 == 0 ? in.any() : in.near(a, 30);  // the product's exponent is near a's
        bool over = false;
        const u32 product = ref_mul(a, b, true, &over);
        // Leaves out rounds where the reference product was clamped or flushed, since the separate
        // sum would then start from the wrong number.
        if (over || is_zero(product)) continue;
        ++checked;
        bool sum_over = false;
        u32 fcr = 0;
        ASSERT_EQ(ee::madd(fcr, acc, a, b), ref_add(acc, product, &sum_over))
            << std::hex << acc << " + " << a << " * " << b;
        ASSERT_EQ(fcr, sum_over ? ee::kFlagOverflow : 0u);
        sum_over = false;
        fcr = 0;
        // The sign is flipped on the finished product, after its truncation and Booth loss, so
        // msub subtracts exactly the value that madd adds.
        ASSERT_EQ(ee::msub(fcr, acc, a, b), ref_add(acc, product ^ kSign, &sum_over))
            << std::hex << acc << " - " << a << " * " << b;
        ASSERT_EQ(fcr, sum_over ? ee::kFlagOverflow : 0u);
    }
    // Keeps the skip above from emptying the test: more than 25000 of the 50000 rounds must really
    // have been compared.
    EXPECT_GT(checked, kHostRounds / 4);
}

// The shared divide and root truncate: the result r satisfies |r| <= exact < |r| + one unit.
// Both bounds are checked with products that are exact in double precision.
TEST(FpuDifferential, SharedDivideAndRootTruncateTheExactResult) {
    // Checks bounds rather than computing an expected value, because a double quotient or root
    // would be rounded itself and could hide an error right at a boundary.
    Floats in(0xF100D6);
    // One unit in the last place of a normal pattern: for 1.0 the exponent is 127, so the unit is
    // 2^-23.
    auto unit = [](u32 r) { return std::ldexp(1.0, biased(r) - 150); };
    for (int round = 0; round < kHostRounds / 2; ++round) {
        const u32 b = in.normal(1, 254);
        // near may clamp the exponent to 0, which would make a zero. Setting the lowest exponent
        // bit turns 0 into 1, at the price of making even exponents odd, 100 becoming 101.
        const u32 a = in.near(b, 100) | 0x00800000u;  // normal: the exponent is at least 1
        const fp::Result q = fp::div(a, b);
        // b is a normal number, so there is no division by zero and invalid must stay clear, even
        // when the quotient leaves the range.
        ASSERT_FALSE(q.invalid);
        // The sign is checked before the range filter, so it must also be right for quotients that
        // became zero or the largest magnitude.
        ASSERT_EQ(q.value & kSign, (a ^ b) & kSign);
        // A flushed or saturated quotient is not within one unit of the exact one, so the bounds
        // below would not apply to it.
        if (biased(q.value) != 0 && (q.value & kAbs) != kAbs) {
            const double r = std::fabs(real(q.value));
            const double na = std::fabs(real(a));
            const double nb = std::fabs(real(b));
            // The bounds are multiplied out to avoid a division: r <= na / nb becomes r * nb <=
            // na, with 48-bit products at most.
            ASSERT_LE(r * nb, na) << std::hex << a << " / " << b;
            ASSERT_LT(na, (r + unit(q.value)) * nb) << std::hex << a << " / " << b;
        }

        // a may be negative and the shared root works on its magnitude, which is why the exact
        // value below is taken with fabs. A root of a normal number cannot leave the range, so no
        // filter is needed.
        const u32 root = fp::sqrt(a);
        const double r = real(root);
        const double x = std::fabs(real(a));
        ASSERT_LE(r * r, x) << std::hex << a;
        // The square of the next pattern up must exceed x. Together with the bound above this
        // leaves a single possible root, the truncated one.
        ASSERT_LT(x, (r + unit(root)) * (r + unit(root))) << std::hex << a;
    }
}

// Both directions truncate. The reference scales by a power of two, which is exact in double, so
// the only loss is the cut that is being tested.
TEST(FpuDifferential, FixedPointConversionsMatchReference) {
    Floats in(0xF100D7);
    const int fractions[] = {0, 4, 12, 15};
    for (int round = 0; round < kHostRounds / 4; ++round) {
        // Cycles through the four fraction widths, which gives each of them 6250 of the 25000
        // rounds.
        const int fraction = fractions[round % 4];
        const u32 x = in.any();
        u32 want = 0;
        if (!is_zero(x)) {
            // Scales first and truncates after, toward zero for both signs: -0.75 with no fraction
            // bits gives 0, and 1.5 with four gives 24.
            const double v = std::trunc(std::ldexp(real(x), fraction));
            // The limits are tested in double before any cast, because converting an out-of-range
            // double to an integer is undefined in C++.
            if (v >= 2147483648.0) {
                want = 0x7FFFFFFF;
            } else if (v <= -2147483648.0) {
                want = 0x80000000;
            } else {
                // Goes through s32 because casting a negative double straight to an unsigned type
                // is undefined; the second cast only keeps the bits.
                want = static_cast<u32>(static_cast<s32>(v));
            }
        }
        ASSERT_EQ(fp::to_fixed(x, fraction), want) << std::hex << x << " fraction " << std::dec << fraction;

        const s32 v = in.integer();
        // An s32 fits a double exactly, so trunc24 makes the only cut. For -1 with 15 fraction
        // bits the value is -2^-15, pattern 0xB8000000.
        const u32 want_float = v == 0 ? 0u : trunc24(std::ldexp(static_cast<double>(v), -fraction));
        ASSERT_EQ(fp::from_fixed(v, fraction), want_float) << v << " fraction " << fraction;
        // With no fraction bits the plain conversions must agree with the fixed-point ones, so the
        // expected values are used again.
        if (fraction == 0) {
            ASSERT_EQ(fp::cvt_w_s(x), want);
            ASSERT_EQ(fp::cvt_s_w(static_cast<u32>(v)), want_float);
        }
    }
}

// Three orderings that differ in the treatment of denormals, zeros and ties are checked on the
// same operands, so a mix-up between them shows.
TEST(FpuDifferential, OrderingsFollowTheNumbers) {
    Floats in(0xF100D8);
    for (int round = 0; round < kHostRounds / 2; ++round) {
        const u32 a = in.any();
        // One round in eight makes b equal to a or to its negation, since random patterns would
        // hardly ever tie. The other even rounds stay within one exponent, and the odd ones are
        // unrelated.
        const u32 b = round % 8 == 0 ? (a ^ (in.next() & 1 ? kSign : 0u)) : (round % 2 == 0 ? in.near(a, 1) : in.any());
        // key: flushed values in numeric order, both zeros equal.
        const double fa = real(flushed(a));
        const double fb = real(flushed(b));
        // Checking both less-than and equality pins the order fully without assuming the key's
        // numeric values.
        ASSERT_EQ(fp::key(a) < fp::key(b), fa < fb) << std::hex << a << " " << b;
        ASSERT_EQ(fp::key(a) == fp::key(b), fa == fb) << std::hex << a << " " << b;

        // max and min: unflushed values, -0 below +0, the second operand on a tie.
        const double va = real(a);
        // real keeps denormals at their true size, unlike the flushed values above. That is how
        // vu_max(3, 0) is 3 although key(3) equals key(0).
        const double vb = real(b);
        u32 want_max;
        u32 want_min;
        if (va != vb) {
            want_max = va > vb ? a : b;
            want_min = va < vb ? a : b;
        } else if (a != b) {  // the two zeros
            // real gives different patterns different values except for the two zeros, so equal
            // values with unequal bits can only be +0 and -0, in either order.
            want_max = 0;
            want_min = kNegZero;
        } else {
            want_max = want_min = b;
        }
        ASSERT_EQ(fp::max(a, b), want_max) << std::hex << a << " " << b;
        ASSERT_EQ(fp::min(a, b), want_min) << std::hex << a << " " << b;

        // vu_max and vu_min: unflushed values, the zeros equal, the first operand on a tie.
        ASSERT_EQ(fp::vu_max(a, b), va >= vb ? a : b) << std::hex << a << " " << b;
        // Keeping the first operand on a tie shows only with the two zeros: vu_min(+0, -0) is +0,
        // while min gives -0 for the same pair.
        ASSERT_EQ(fp::vu_min(a, b), va <= vb ? a : b) << std::hex << a << " " << b;
    }
}

}  // namespace
