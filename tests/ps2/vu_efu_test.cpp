// The elementary function unit: its edge cases, its instructions wired to the right operands, and
// each function within a small distance of the host's libm over its working range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "ps2/float_reference.hpp"
#include "ps2/vu_ops.hpp"

namespace {

using namespace ps2;
using namespace floatref;

enum : unsigned {
    kEsadd = 0x70,
    kErsadd = 0x71,
    kEleng = 0x72,
    kErleng = 0x73,
    kEatanxy = 0x74,
    kEatanxz = 0x75,
    kEsum = 0x76,
    kEsqrt = 0x78,
    kErsqrt = 0x79,
    kErcpr = 0x7A,
    kEsin = 0x7C,
    kEatan = 0x7D,
    kEexp = 0x7E,
};

// P after one EFU instruction on vf[5] = (x, y, z, w), lane fsf.
u32 run(unsigned index, u32 x, u32 y = 0, u32 z = 0, u32 w = 0, unsigned fsf = 0) {
    Vu0Regs r{};
    r.vf[5].w[0] = x;
    r.vf[5].w[1] = y;
    r.vf[5].w[2] = z;
    r.vf[5].w[3] = w;
    r.p = 0xDEADBEEF;
    vuops::efu(r, index, 5, fsf);
    return r.p;
}

TEST(VuEfu, EdgeCases) {
    const u32 kMax = 0x7FFFFFFF;
    struct Row {
        const char *what;
        u32 got;
        u32 want;
    };
    const Row rows[] = {
        {"ERCPR of +0", run(kErcpr, 0), 0x7FFFFFFF},
        {"ERCPR of -0", run(kErcpr, kNegZero), 0xFFFFFFFF},
        {"ERCPR of a denormal counts it as zero", run(kErcpr, 0x80000001), 0xFFFFFFFF},
        {"ERCPR of 3.0 is rounded", run(kErcpr, kThree), 0x3EAAAAAB},
        {"ESQRT of 4.0 (odd exponent: rounded)", run(kEsqrt, kFour), kTwo},
        {"ESQRT of 5.0 (odd exponent: rounded up)", run(kEsqrt, bits(5.0f)), 0x400F1BBD},
        {"ESQRT of 10.0 (even exponent: truncated)", run(kEsqrt, bits(10.0f)), 0x404A62C1},
        {"ESQRT of -9.0 is the root of the magnitude", run(kEsqrt, bits(-9.0f)), kThree},
        {"ESQRT of -0", run(kEsqrt, kNegZero), 0},
        {"ERSQRT of 4.0", run(kErsqrt, kFour), kHalf},
        {"ERSQRT of 0", run(kErsqrt, 0), 0x7FFFFFFF},
        {"EATAN of 1.0: t = 0, pi/4 and a zero sum", run(kEatan, kOne), 0x3F490FDA},
        {"EATAN of 0: t is exactly -1", run(kEatan, 0), 0x33E60000},
        {"EATANxy with x = -y < 0: y + x is zero", run(kEatanxy, bits(-2.0f), kTwo), 0x7FC90FD7},
        {"EATANxy with x = -y > 0: the sign of y - x", run(kEatanxy, kTwo, bits(-2.0f)), 0xFFC90FD7},
        {"EATANxz with x = -z", run(kEatanxz, kOne, kThree, kMinusOne), 0xFFC90FD7},
        {"ESIN of 0", run(kEsin, 0), 0},
        {"EEXP of 0", run(kEexp, 0), kOne},
        {"ESADD of the largest number saturates", run(kEsadd, kMax, kMax, kMax), kMax},
        {"ERSADD of zeros", run(kErsadd, 0, kNegZero, 0), 0x7FFFFFFF},
    };
    for (const Row &row : rows) EXPECT_EQ(row.got, row.want) << std::hex << row.what << ": 0x" << row.got;

    // ESIN of the largest number: every odd power saturates at the largest number, so the sum is
    // that number times 1 + S2 + S3 + S4 + S5 (about sin 1), step by step; the sign follows x.
    const u32 high = run(kEsin, kMax);
    EXPECT_EQ(biased(high), 255) << std::hex << high;
    EXPECT_EQ(high & kSign, 0u);
    EXPECT_NEAR(real(high) / real(kMax), std::sin(1.0), 1e-6);
    EXPECT_EQ(run(kEsin, kMax | kSign), high | kSign);
}

// ESUM adds x, y, z and w strictly from the left, each sum truncated: here the two small lanes
// vanish one at a time, while added together first they would have survived.
TEST(VuEfu, EsumAddsFromTheLeft) {
    const u32 kTiny = 0x33800000;  // 2^-24, half a unit of 1.0's last place
    EXPECT_EQ(run(kEsum, kOne, kTiny, kTiny, 0), kOne);
    EXPECT_EQ(fp::add(fp::add(kTiny, kTiny), kOne), 0x3F800001u) << "the operands must show the order";
    EXPECT_EQ(run(kEsum, 0, 0, kTiny, kOne), kOne);
    EXPECT_EQ(run(kEsum, kTiny, kTiny, kOne, 0), 0x3F800001u);
}

// Each instruction reads its own lanes and writes P; the other indices of the group leave P.
TEST(VuEfu, InstructionsTakeTheirOperands) {
    const float x = 1.5f, y = 0.25f, z = 0.75f, w = 2.0f;
    const u32 bx = bits(x), by = bits(y), bz = bits(z), bw = bits(w);
    const double squares = 1.5 * 1.5 + 0.25 * 0.25 + 0.75 * 0.75;
    struct Row {
        const char *what;
        unsigned index;
        unsigned fsf;
        double want;
    };
    const Row rows[] = {
        {"ESADD", kEsadd, 0, squares},
        {"ERSADD", kErsadd, 0, 1 / squares},
        {"ELENG", kEleng, 0, std::sqrt(squares)},
        {"ERLENG", kErleng, 0, 1 / std::sqrt(squares)},
        {"EATANxy", kEatanxy, 0, std::atan2(0.25, 1.5)},
        {"EATANxz", kEatanxz, 0, std::atan2(0.75, 1.5)},
        {"ESUM", kEsum, 0, 1.5 + 0.25 + 0.75 + 2.0},
        {"ESQRT.y", kEsqrt, 1, std::sqrt(0.25)},
        {"ERSQRT.w", kErsqrt, 3, 1 / std::sqrt(2.0)},
        {"ERCPR.z", kErcpr, 2, 1 / 0.75},
        {"ESIN.z", kEsin, 2, std::sin(0.75)},
        {"EATAN.y", kEatan, 1, std::atan(0.25)},
        {"EEXP.x", kEexp, 0, std::exp(-1.5)},
    };
    for (const Row &row : rows) {
        EXPECT_NEAR(real(run(row.index, bx, by, bz, bw, row.fsf)), row.want, 2e-6) << row.what;
    }
    for (const unsigned index : {0x6Fu, 0x77u, 0x7Bu, 0x7Fu, 0x80u, 0u}) {
        EXPECT_EQ(run(index, bx, by, bz, bw), 0xDEADBEEFu) << std::hex << index;
    }
}

struct Accuracy {
    std::string what;
    u32 (*f)(u32);
    double (*libm)(double);
    double lo, hi;
    bool relative;  // the tolerance is relative to the answer, else absolute
    double tolerance;
};

// Over each function's working range, at seeded points: a mistyped coefficient or a step in the
// wrong place moves the answer far beyond these bounds.
TEST(VuEfu, FunctionsFollowLibm) {
    const Accuracy rows[] = {
        {"atan, 0 to 1", [](u32 y) { return vuops::efu_arctangent(y, kOne); }, [](double y) { return std::atan(y); }, 0,
         1, false, 4e-7},
        {"atan, 1 to 64", [](u32 y) { return vuops::efu_arctangent(y, kOne); }, [](double y) { return std::atan(y); },
         1, 64, false, 6e-7},
        {"sin", vuops::efu_sine, [](double x) { return std::sin(x); }, -std::numbers::pi / 2, std::numbers::pi / 2,
         false, 3e-7},
        {"exp(-x)", vuops::efu_exponential, [](double x) { return std::exp(-x); }, 0, 4, false, 1.5e-6},
        {"reciprocal", vuops::efu_reciprocal, [](double x) { return 1 / x; }, -1e30, 1e30, true, 0x1p-24},
        {"square root", vuops::efu_root, [](double x) { return std::sqrt(std::fabs(x)); }, 0, 1e30, true, 0x1p-23},
        {"reciprocal root", [](u32 x) { return vuops::efu_reciprocal(vuops::efu_root(x)); },
         [](double x) { return 1 / std::sqrt(x); }, 0, 1e30, true, 0x1p-22},
    };
    std::mt19937_64 rng(0xEF0);
    for (const Accuracy &row : rows) {
        double worst = 0;
        for (int round = 0; round < 20000; ++round) {
            double v;
            if (row.relative) {
                // Magnitudes spread over the whole exponent range.
                const double mag = std::exp(std::uniform_real_distribution<double>(-69, 69)(rng));
                v = row.lo < 0 && (rng() & 1) != 0 ? -mag : mag;
            } else {
                v = std::uniform_real_distribution<double>(row.lo, row.hi)(rng);
            }
            const u32 x = bits(static_cast<float>(v));
            const double want = row.libm(real(x));
            const double error = std::fabs(real(row.f(x)) - want) / (row.relative ? std::fabs(want) : 1.0);
            worst = std::max(worst, error);
            ASSERT_LE(error, row.tolerance) << row.what << std::hex << " at 0x" << x;
        }
        EXPECT_GT(worst, 0.0) << row.what << ": the check saw no rounding at all";
    }
}

}  // namespace
