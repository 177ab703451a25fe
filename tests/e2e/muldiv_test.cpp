// The multiply/divide unit with both pipes, the HI/LO and SA moves, traps and BREAK run through
// translated code (guest/muldiv.S) and compared with reference arithmetic written here from the
// instruction set's definitions.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "ps2/generated.hpp"

namespace {

using ps2::s32;
using ps2::s64;
using ps2::u32;
using ps2::u64;

u64 sx(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }

constexpr u64 kHiOther = 0x1111222233334444ull;  // the other pipe's halves, which must not change
constexpr u64 kLoOther = 0x5555666677778888ull;

std::vector<u32> values() {
    std::vector<u32> v = {0, 1, 2, 3, 7, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE, 0x12345678};
    std::mt19937 random(77);
    for (int i = 0; i < 6; ++i) v.push_back(random());
    return v;
}

class E2eMulDiv : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
    }
    // Calls name with a0 and a1 (given as 64-bit register values).
    void call(const std::string &name, u64 a0, u64 a1 = 0) {
        ASSERT_NE(e2e::symbol(name), 0u) << name;
        c.r[4].d[0] = a0;
        c.r[5].d[0] = a1;
        const e2e::Outcome out = e2e::call(e2e::symbol(name));
        ASSERT_TRUE(out.returned) << name << ": " << out.halt;
    }
    // HI and LO with pipe `pipe` holding hi and lo and the other pipe the marker values.
    void set_hilo(int pipe, u64 hi, u64 lo) {
        c.hi.d[pipe] = hi;
        c.lo.d[pipe] = lo;
        c.hi.d[1 - pipe] = kHiOther;
        c.lo.d[1 - pipe] = kLoOther;
    }
    void expect_hilo(int pipe, u64 hi, u64 lo) {
        EXPECT_EQ(c.hi.d[pipe], hi);
        EXPECT_EQ(c.lo.d[pipe], lo);
        EXPECT_EQ(c.hi.d[1 - pipe], kHiOther);
        EXPECT_EQ(c.lo.d[1 - pipe], kLoOther);
    }
    ps2::Cpu &c = e2e::cpu();
};

TEST_F(E2eMulDiv, MultipliesOfBothPipesWithAndWithoutDestination) {
    struct Multiply {
        const char *name;
        int pipe;
        bool is_signed;
        bool accumulate;
    };
    const Multiply ops[] = {
        {"mult", 0, true, false},  {"multu", 0, false, false},  {"madd", 0, true, true},  {"maddu", 0, false, true},
        {"mult1", 1, true, false}, {"multu1", 1, false, false}, {"madd1", 1, true, true}, {"maddu1", 1, false, true},
    };
    // The accumulator: HI's and LO's low words; their upper words take no part.
    constexpr u64 kHi = 0xDEAD0000FFFFFFFEull, kLo = 0xBEEF000087654321ull;
    const u64 acc = 0xFFFFFFFE87654321ull;
    for (const Multiply &m : ops) {
        for (u32 a : values()) {
            for (u32 b : values()) {
                SCOPED_TRACE(testing::Message() << m.name << " " << std::hex << a << " " << b);
                const u64 product =
                    m.is_signed ? static_cast<u64>(s64{static_cast<s32>(a)} * static_cast<s32>(b)) : u64{a} * b;
                const u64 result = m.accumulate ? acc + product : product;
                for (bool rd : {false, true}) {
                    set_hilo(m.pipe, kHi, kLo);
                    c.r[2].d[0] = 0x0BAD;
                    // The upper words of the operands play no part either.
                    call(std::string(m.name) + (rd ? "_rd" : ""), 0xABCD000000000000ull | a, 0x1234000000000000ull | b);
                    expect_hilo(m.pipe, sx(static_cast<u32>(result >> 32)), sx(static_cast<u32>(result)));
                    EXPECT_EQ(c.r[2].d[0], rd ? sx(static_cast<u32>(result)) : 0x0BADu);
                }
            }
        }
    }
}

TEST_F(E2eMulDiv, DivisionsOfBothPipesWithTheConsolesEdgeCases) {
    for (int pipe = 0; pipe < 2; ++pipe) {
        const std::string suffix = pipe ? "1" : "";
        for (u32 a : values()) {
            for (u32 b : values()) {
                SCOPED_TRACE(testing::Message() << "pipe " << pipe << " " << std::hex << a << " " << b);
                const s32 sa = static_cast<s32>(a), sb = static_cast<s32>(b);
                // No exception in any case: a zero divisor leaves the dividend in HI and -1 (1 for
                // a negative dividend) in LO; -2^31 / -1 gives -2^31 remainder 0.
                u32 q, r;
                if (sb == 0) {
                    q = sa < 0 ? 1u : 0xFFFFFFFFu;
                    r = a;
                } else if (a == 0x80000000u && sb == -1) {
                    q = a;
                    r = 0;
                } else {
                    q = static_cast<u32>(sa / sb);
                    r = static_cast<u32>(sa % sb);
                }
                set_hilo(pipe, 0, 0);
                call("div" + suffix, a, b);
                expect_hilo(pipe, sx(r), sx(q));

                set_hilo(pipe, 0, 0);
                call("divu" + suffix, a, b);
                expect_hilo(pipe, sx(b == 0 ? a : a % b), sx(b == 0 ? 0xFFFFFFFFu : a / b));
            }
        }
    }
}

TEST_F(E2eMulDiv, MovesOfHiLoAndSa) {
    constexpr u64 kValue = 0xFEDCBA9876543210ull;
    struct Move {
        const char *to;    // register to HI/LO
        const char *from;  // and back
        ps2::Reg128 ps2::Cpu::*reg;
        int pipe;
    };
    const Move moves[] = {{"mthi", "mfhi", &ps2::Cpu::hi, 0},
                          {"mtlo", "mflo", &ps2::Cpu::lo, 0},
                          {"mthi1", "mfhi1", &ps2::Cpu::hi, 1},
                          {"mtlo1", "mflo1", &ps2::Cpu::lo, 1}};
    for (const Move &m : moves) {
        SCOPED_TRACE(m.to);
        ps2::Reg128 &r = c.*m.reg;
        r.d[0] = r.d[1] = kHiOther;
        call(m.to, kValue);
        EXPECT_EQ(r.d[m.pipe], kValue);  // all 64 bits
        EXPECT_EQ(r.d[1 - m.pipe], kHiOther);
        r.d[m.pipe] = ~kValue;
        c.r[2].d[1] = kLoOther;
        call(m.from, 0);
        EXPECT_EQ(c.r[2].d[0], ~kValue);
        EXPECT_EQ(c.r[2].d[1], kLoOther);
    }

    // SA holds a byte amount of 0 to 15; MTSAB takes bytes, MTSAH halfwords, each after an XOR
    // with the immediate.
    call("mtsa", 0x12345677);
    EXPECT_EQ(c.sa, 7u);
    c.r[2].d[0] = ~0ull;
    call("mfsa", 0);
    EXPECT_EQ(c.r[2].d[0], 7u);
    call("mtsab_13", 0);
    EXPECT_EQ(c.sa, 3u);
    call("mtsab_13", 0x10);
    EXPECT_EQ(c.sa, 3u);
    call("mtsab_13", 0x1C);
    EXPECT_EQ(c.sa, 15u);
    call("mtsah_7", 0);
    EXPECT_EQ(c.sa, 14u);
    call("mtsah_7", 5);
    EXPECT_EQ(c.sa, 4u);
}

TEST_F(E2eMulDiv, TrapsAndBreakLogAndGoOn) {
    struct Case {
        const char *name;
        u64 a0, a1;
        bool traps;
    };
    const u64 minus1 = ~0ull, big = 0x8000000000000000ull;
    // The register forms compare whole doublewords; the immediate forms compare with the
    // sign-extended immediate, the unsigned ones as an unsigned doubleword.
    const Case cases[] = {
        {"tge", 5, 5, true},
        {"tge", minus1, 0, false},
        {"tge", 0, big, true},
        {"tgeu", minus1, 0, true},
        {"tgeu", 4, 5, false},
        {"tgeu", big, 1, true},
        {"tlt", minus1, 0, true},
        {"tlt", 5, 5, false},
        {"tltu", 0, minus1, true},
        {"tltu", minus1, 0, false},
        {"teq", 9, 9, true},
        {"teq", 9, 9 | big, false},
        {"teq", 0, 0, true},
        {"tne", 1, 2, true},
        {"tne", 0, 0, false},
        {"tgei_5", 5, 0, true},
        {"tgei_5", 4, 0, false},
        {"tgei_m1", minus1, 0, true},
        {"tgei_m1", big, 0, false},
        {"tgeiu_m1", minus1, 0, true},
        {"tgeiu_m1", minus1 - 1, 0, false},
        {"tgeiu_5", big, 0, true},
        {"tlti_5", 4, 0, true},
        {"tlti_m1", minus1, 0, false},
        {"tlti_m1", big, 0, true},
        {"tltiu_m1", minus1 - 1, 0, true},
        {"tltiu_5", big, 0, false},
        {"teqi_m1", minus1, 0, true},
        {"teqi_m1", 0xFFFFFFFF, 0, false},
        {"teqi_5", 5, 0, true},
        {"tnei_5", 5, 0, false},
        {"tnei_m1", 0, 0, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.name << " " << std::hex << k.a0 << " " << k.a1);
        ::testing::internal::CaptureStderr();
        call(k.name, k.a0, k.a1);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.r[2].d[0], 1u);  // the instruction after the trap ran
        char line[64];
        std::snprintf(line, sizeof line, "[ee] trap at 0x%08X", e2e::symbol(k.name) + 4);
        EXPECT_EQ(log.find(line) != std::string::npos, k.traps) << log;
    }
    ::testing::internal::CaptureStderr();
    call("break_on", 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.r[2].d[0], 1u);
    char line[64];
    std::snprintf(line, sizeof line, "[ee] break at 0x%08X", e2e::symbol("break_on") + 4);
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

}  // namespace
