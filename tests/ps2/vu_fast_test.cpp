// The fast vector-unit model (ps2/vu_ops.hpp): its scalar forms against host single precision with
// a fix-up written here, its four-lane forms against its scalar forms, and the instruction-set
// forms of vfix, vftoi and vitof against each other. Every form is called whatever the build
// targets: the SSE4.1 ones from functions compiled for SSE4.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ps2/float_reference.hpp"
#include "ps2/vu_ops.hpp"

namespace {

using namespace ps2;
using namespace floatref;
using vuops::v4u;

// The console's number rule, read from the host's classification of the float.
u32 ref_fix(u32 x) {
    switch (std::fpclassify(flt(x))) {
        case FP_ZERO:
        case FP_SUBNORMAL: return x & kSign;
        case FP_INFINITE:
        case FP_NAN: return (x & kSign) | 0x7F7FFFFFu;
        default: return x;
    }
}

// Host single precision between two fix-ups; volatile keeps each step a single rounded operation.
u32 host(u32 a, char op, u32 b) {
    volatile float x = flt(ref_fix(a));
    volatile float y = flt(ref_fix(b));
    volatile float r = op == '+' ? x + y : (op == '-' ? x - y : x * y);
    return ref_fix(bits(r));
}

// Operands for the fast model: seeded patterns with the edges mixed in.
class Operands {
public:
    explicit Operands(u64 seed) : in_(seed) {}
    u32 next() {
        static constexpr u32 kEdges[] = {0,          kNegZero,   0x00000001, 0x807FFFFF, 0x7F800000, 0xFF800000,
                                         0x7FC00001, 0x7FFFFFFF, 0x7F7FFFFF, 0xFF7FFFFF, 0x00800000, kOne};
        if (in_.next() % 5 == 0) return kEdges[in_.next() % std::size(kEdges)];
        return in_.any();
    }
    u32 near(u32 other) { return in_.next() % 2 == 0 ? in_.near(other, 25) : next(); }
    v4u vector() { return v4u{next(), next(), next(), next()}; }
    Floats &floats() { return in_; }

private:
    Floats in_;
};

constexpr int kFractions[4] = {0, 4, 12, 15};

// ---- scalar forms -------------------------------------------------------------------------------

TEST(VuFast, ScalarFormsAreHostSinglePrecisionBetweenFixUps) {
    Operands in(0xFA57);
    for (int round = 0; round < 200000; ++round) {
        const u32 a = in.next();
        const u32 b = in.near(a);
        const u32 acc = in.near(a);
        ASSERT_EQ(vuops::add(a, b), host(a, '+', b)) << std::hex << a << " + " << b;
        ASSERT_EQ(vuops::sub(a, b), host(a, '-', b)) << std::hex << a << " - " << b;
        ASSERT_EQ(vuops::mul(a, b), host(a, '*', b)) << std::hex << a << " * " << b;
        // The product is rounded and fixed on its own before the accumulator takes it.
        const u32 product = host(a, '*', b);
        ASSERT_EQ(vuops::madd(acc, a, b), host(acc, '+', product)) << std::hex << acc << " + " << a << " * " << b;
        ASSERT_EQ(vuops::msub(acc, a, b), host(acc, '-', product)) << std::hex << acc << " - " << a << " * " << b;
        ASSERT_EQ(vuops::fin(a), flt(ref_fix(a)));
        ASSERT_EQ(vuops::fout(flt(a)), ref_fix(a));
    }
}

// A rounded product can land on the smallest normal or past the largest; both are fixed again
// before an accumulator adds them.
TEST(VuFast, MultiplyAccumulateFixesTheProduct) {
    // 2^-63 x 2^-63 is 2^-126 exactly: a normal product that stays.
    EXPECT_EQ(vuops::madd(0, 0x20000000, 0x20000000), 0x00800000u);
    // 2^-64 x 2^-63 is a denormal product: it counts as +0, and 0 - 0 stays +0.
    EXPECT_EQ(vuops::msub(0, 0x1F800000, 0x20000000), 0u);
    // The largest number squared is an infinity to the host: fixed to the largest, then the sum.
    EXPECT_EQ(vuops::madd(0xFF7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF), 0u);
    EXPECT_EQ(vuops::mul(0x7F7FFFFF, 0x7F7FFFFF), 0x7F7FFFFFu);
}

// ---- four-lane forms against the scalar forms ---------------------------------------------------

v4u lanes(u32 (*f)(u32, u32), v4u a, v4u b) { return v4u{f(a[0], b[0]), f(a[1], b[1]), f(a[2], b[2]), f(a[3], b[3])}; }

v4u fixed(v4u a) { return v4u{ref_fix(a[0]), ref_fix(a[1]), ref_fix(a[2]), ref_fix(a[3])}; }

::testing::AssertionResult equal(const char *what, v4u got, v4u want) {
    if (std::memcmp(&got, &want, 16) == 0) return ::testing::AssertionSuccess();
    auto hex = [](v4u v) {
        char text[64];
        std::snprintf(text, sizeof text, "%08X %08X %08X %08X", v[0], v[1], v[2], v[3]);
        return std::string(text);
    };
    return ::testing::AssertionFailure() << what << ": got " << hex(got) << ", want " << hex(want);
}

TEST(VuFast, VectorFormsMatchTheScalarFormsLaneForLane) {
    Operands in(0x4A4E);
    for (int round = 0; round < 50000; ++round) {
        const v4u a = in.vector();
        const v4u b = v4u{in.near(a[0]), in.near(a[1]), in.near(a[2]), in.near(a[3])};
        const v4u acc = in.vector();
        const v4u fa = fixed(a), fb = fixed(b), facc = fixed(acc);

        ASSERT_TRUE(equal("vaddn", vuops::vaddn(fa, fb), lanes(vuops::add, a, b)));
        ASSERT_TRUE(equal("vsubn", vuops::vsubn(fa, fb), lanes(vuops::sub, a, b)));
        ASSERT_TRUE(equal("vmuln", vuops::vmuln(fa, fb), lanes(vuops::mul, a, b)));
        ASSERT_TRUE(equal("vadd", vuops::vadd(a, b), lanes(vuops::add, a, b)));
        ASSERT_TRUE(equal("vsub", vuops::vsub(a, b), lanes(vuops::sub, a, b)));
        ASSERT_TRUE(equal("vmul", vuops::vmul(a, b), lanes(vuops::mul, a, b)));
        v4u madd, msub;
        for (int k = 0; k < 4; ++k) {
            madd[k] = vuops::madd(acc[k], a[k], b[k]);
            msub[k] = vuops::msub(acc[k], a[k], b[k]);
        }
        ASSERT_TRUE(equal("vmaddn", vuops::vmaddn(facc, fa, fb), madd));
        ASSERT_TRUE(equal("vmsubn", vuops::vmsubn(facc, fa, fb), msub));
        ASSERT_TRUE(equal("vmadd", vuops::vmadd(acc, a, b), madd));
        ASSERT_TRUE(equal("vmsub", vuops::vmsub(acc, a, b), msub));

        ASSERT_TRUE(equal("vmax", vuops::vmax(a, b), lanes(vuops::max, a, b)));
        ASSERT_TRUE(equal("vmin", vuops::vmin(a, b), lanes(vuops::min, a, b)));
        ASSERT_TRUE(equal("vabs", vuops::vabs(a), v4u{a[0] & kAbs, a[1] & kAbs, a[2] & kAbs, a[3] & kAbs}));
        ASSERT_TRUE(equal("vfix", vuops::vfix(a), fa));

        const int fraction = kFractions[round % 4];
        v4u to_fixed, from_fixed;
        const v4u ints = round % 2 == 0
                             ? a
                             : v4u{static_cast<u32>(in.floats().integer()), static_cast<u32>(in.floats().integer()),
                                   static_cast<u32>(in.floats().integer()), static_cast<u32>(in.floats().integer())};
        for (int k = 0; k < 4; ++k) {
            to_fixed[k] = fp::to_fixed(a[k], fraction);
            from_fixed[k] = fp::from_fixed(static_cast<s32>(ints[k]), fraction);
        }
        ASSERT_TRUE(equal("vftoi", vuops::vftoi(a, fraction), to_fixed));
        ASSERT_TRUE(equal("vitof", vuops::vitof(ints, fraction), from_fixed));

        // CLIP against the exact model's clip word.
        Vu0Regs r{};
        r.clip = static_cast<u32>(in.floats().next()) & 0xFFFFFF;
        Reg128 s;
        vuops::vstore(s, a);
        const u32 w = round % 3 == 0 ? (a[static_cast<int>(in.floats().next() % 3)] ^ kSign) : b[3];
        ASSERT_EQ(vuops::clip_value(r, s, w), vu::clip_word(r.clip, s, w))
            << std::hex << a[0] << " " << a[1] << " " << a[2] << " w " << w;
    }
}

TEST(VuFast, ItofCutsTowardZero) {
    struct Row {
        s32 in;
        int fraction;
        u32 want;
    };
    const Row rows[] = {
        {16777219, 0, 0x4B800001},                       // 16,777,218: the host rounds to 16,777,220
        {-16777219, 0, 0xCB800001},                      // the same below zero
        {33554431, 0, 0x4BFFFFFF},                       // rounding up would reach 2^25
        {0x7FFFFFFF, 0, 0x4EFFFFFF},                     // rounding up would reach 2^31
        {static_cast<s32>(0x80000000u), 0, 0xCF000000},  // exact
        {16777217, 0, 0x4B800000},                       // a tie the host settles downward already
        {0x7FFFFFFF, 15, 0x477FFFFF},
        {-1, 15, 0xB8000000},
        {0, 12, 0},
    };
    for (const Row &row : rows) {
        const v4u in = vuops::vsplat(static_cast<u32>(row.in));
        EXPECT_EQ(vuops::vitof(in, row.fraction)[0], row.want) << row.in << " >> " << row.fraction;
        EXPECT_EQ(vuops::vitof_generic(in, row.fraction)[0], row.want) << row.in << " >> " << row.fraction;
        EXPECT_EQ(fp::from_fixed(row.in, row.fraction), row.want) << row.in << " >> " << row.fraction;
    }
}

TEST(VuFast, MemoryRowsAndIntegerRegisters) {
    alignas(16) u8 mem[16384];
    EXPECT_EQ(vuops::qword(mem, 5), mem + 80);
    EXPECT_EQ(vuops::qword(mem, 1024 + 3), mem + 48);            // VU1: 1024 rows
    EXPECT_EQ(vuops::qword<255u>(mem, 256 + 7), mem + 112);      // VU0: 256 rows
    EXPECT_EQ(vuops::qword(mem, 0xFFFFFFFFu), mem + 1023 * 16);  // a negative index wraps
    const u8 *cmem = mem;
    EXPECT_EQ(vuops::qword(cmem, 2), cmem + 32);

    for (int k = 0; k < 16; ++k) mem[k] = static_cast<u8>(k + 1);
    const v4u row = vuops::vload_ptr(mem);
    EXPECT_EQ(row[0], 0x04030201u);
    EXPECT_EQ(row[3], 0x100F0E0Du);
    EXPECT_TRUE(equal("vsel", vuops::vsel(vuops::vsplat(1), vuops::vsplat(2), v4u{0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu}),
                      v4u{2, 1, 1, 2}));

    Vu0Regs r{};
    vuops::set_vi(r, 3, 0x12345);
    vuops::set_vi(r, 0, 0xFFFF);
    vuops::set_vi(r, 16 + 4, 9);  // the field is 4 bits
    EXPECT_EQ(r.vi[3], 0x2345);
    EXPECT_EQ(r.vi[0], 0);
    EXPECT_EQ(r.vi[4], 9);
    u16 local = 0;
    vuops::set_vi(local, 0xABCDE);
    EXPECT_EQ(local, 0xBCDE);
    vuops::drop_vi(0x1234);  // a value written to vi00 goes nowhere
}

// ---- instruction-set forms ----------------------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)

bool has_sse41() { return __builtin_cpu_supports("sse4.1"); }

// Runs the three vfix forms over inputs first, first + step, ... below `end` (four lanes at a time)
// and returns the first input at which they disagree, or `end`. Differences are gathered over
// blocks and looked for only when a block has one.
[[gnu::target("sse4.1")]] u64 vfix_sweep(u64 first, u64 end, u64 step) {
    constexpr u64 kBlock = 4096;
    const v4u offsets = v4u{0, 1, 2, 3} * static_cast<u32>(step);
    const u32 advance = static_cast<u32>(4 * step);
    for (u64 block = first; block < end; block += 4 * step * kBlock) {
        const u64 block_end = std::min(end, block + 4 * step * kBlock);
        v4u in = vuops::vsplat(static_cast<u32>(block)) + offsets;
        v4u differ = {0, 0, 0, 0};
        for (u64 x = block; x < block_end; x += 4 * step) {
            const v4u a = vuops::vfix_sse41(in);
            differ |= (a ^ vuops::vfix_sse2(in)) | (a ^ vuops::vfix_generic(in));
            in += advance;
        }
        if ((differ[0] | differ[1] | differ[2] | differ[3]) == 0) continue;
        for (u64 x = block; x < block_end; x += step) {
            const v4u one = vuops::vsplat(static_cast<u32>(x));
            const v4u a = vuops::vfix_sse41(one);
            if (((a ^ vuops::vfix_sse2(one)) | (a ^ vuops::vfix_generic(one)))[0] != 0) return x;
        }
    }
    return end;
}

[[gnu::target("sse4.1")]] v4u vfix41(v4u x) { return vuops::vfix_sse41(x); }

// Optimised builds without sanitizers sweep all 2^32 patterns; the others a fixed stride of them
// (a prime, so every mantissa bit varies) and every pattern near the exponent boundaries.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTREL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTREL_TEST_SANITIZED 1
#endif
#endif
#if defined(__OPTIMIZE__) && !defined(KESTREL_TEST_SANITIZED)
constexpr u64 kStride = 1;
#else
constexpr u64 kStride = 1021;
#endif

TEST(VuFix, TheThreeFormsAgreeOnEveryInput) {
    if (!has_sse41()) GTEST_SKIP() << "this processor has no SSE4.1";
    const u64 end = u64{1} << 32;
    const u64 at = vfix_sweep(0, end, kStride);
    EXPECT_EQ(at, end) << std::hex << "the forms differ at 0x" << at;
    // Every pattern with exponent 0, 1, 254 or 255 near the low and high ends of the mantissa.
    for (const u32 sign : {0u, kSign}) {
        for (const u32 e : {0u, 1u, 254u, 255u}) {
            for (const u32 m : {0u, 0x7FFFFF - 4095u}) {
                const u64 first = sign | (e << 23) | m;
                ASSERT_EQ(vfix_sweep(first, first + 4096, 1), first + 4096) << std::hex << first;
            }
        }
    }
}

TEST(VuFix, FormsGiveTheConsoleNumberRule) {
    if (!has_sse41()) GTEST_SKIP() << "this processor has no SSE4.1";
    Operands in(0xF1C5);
    for (int round = 0; round < 100000; ++round) {
        const v4u x = round == 0 ? v4u{0x00000001, 0x7F800000, 0xFF800001, 0x807FFFFF} : in.vector();
        const v4u want = fixed(x);
        ASSERT_TRUE(equal("vfix_sse41", vfix41(x), want));
        ASSERT_TRUE(equal("vfix_sse2", vuops::vfix_sse2(x), want));
        ASSERT_TRUE(equal("vfix_generic", vuops::vfix_generic(x), want));
        ASSERT_TRUE(equal("vin", (v4u)vuops::vin(x), want));
        ASSERT_TRUE(equal("vout", vuops::vout((vuops::v4f)x), want));
        ASSERT_TRUE(equal("vnorm", (v4u)vuops::vnorm((vuops::v4f)x), want));
    }
}

// FTOI's two forms on the values that decide it: around +-2^31 for each fraction, exponents 0 and
// 255, halves that truncate toward zero.
TEST(VuFix, FtoiFormsAgreeOnTheBoundaries) {
    std::vector<u32> values = {0,          kNegZero,    0x00000001, 0x807FFFFF, 0x7F800000, 0xFF800000,
                               0x7FFFFFFF, 0xFFFFFFFF,  0x7F7FFFFF, 0xFF7FFFFF, bits(0.5f), bits(-0.5f),
                               bits(1.5f), bits(-2.5f), 0x3F7FFFFF, 0xBF7FFFFF, bits(1.0f), bits(-1.0f)};
    for (const int fraction : {0, 4, 12, 15}) {
        // 2^31 / 2^fraction and its neighbours, both signs.
        const u32 edge = static_cast<u32>(158 - fraction) << 23;
        for (const u32 x : {edge - 1, edge, edge + 1, edge - (1u << 23), edge + (1u << 23)}) {
            values.push_back(x);
            values.push_back(x | kSign);
        }
    }
    for (const int fraction : {0, 4, 12, 15}) {
        for (const u32 x : values) {
            const u32 want = fp::to_fixed(x, fraction);
            EXPECT_EQ(vuops::vftoi_sse2(vuops::vsplat(x), fraction)[0], want) << std::hex << x << " " << fraction;
            EXPECT_EQ(vuops::vftoi_generic(vuops::vsplat(x), fraction)[0], want) << std::hex << x << " " << fraction;
        }
    }
}

TEST(VuFix, ItofFormsAgree) {
    Floats in(0x17F);
    for (int round = 0; round < 200000; ++round) {
        const v4u x = v4u{static_cast<u32>(in.integer()), static_cast<u32>(in.integer()), static_cast<u32>(in.next()),
                          static_cast<u32>(in.next() >> (in.next() % 40))};
        const int fraction = kFractions[round % 4];
        ASSERT_TRUE(equal("vitof", vuops::vitof_sse2(x, fraction), vuops::vitof_generic(x, fraction)));
    }
}

#endif

}  // namespace
