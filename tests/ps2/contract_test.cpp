/*
 * These checks hold the register structures and inline helpers to the layout and results that
 * compiled code relies on. Static assertions fix the field offsets at compile time; the tests then
 * cover lane aliasing, 32-bit results, masked vector loads and stores, and a hand-written unit
 * that is entered and left like generated code. Most of them work on the shared g_cpu and do not
 * reset it, so what one leaves behind is visible to the next in the same process.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "ps2/generated.hpp"
#include "system.hpp"

namespace gen {
extern const std::uint16_t unit_0010[8];
void unit_hand(ps2::Cpu &c, std::uint32_t entry, std::uint32_t depth);
}  // namespace gen

namespace {

using namespace ps2;

// Live libraries read the runner's Cpu directly: the layout is fixed.
static_assert(sizeof(Reg128) == 16 && alignof(Reg128) == 16);
// The offsets follow from the sizes: 32 vector registers of 16 bytes end at 512, the accumulator
// at 528, and sixteen 16-bit integer registers at 560.
static_assert(offsetof(Vu0Regs, acc) == 512);
static_assert(offsetof(Vu0Regs, vi) == 528);
static_assert(offsetof(Vu0Regs, q) == 560);
static_assert(offsetof(Vu0Regs, tpc) == 592);
static_assert(sizeof(Vu0Regs) == 608);
static_assert(offsetof(Cpu, hi) == 512);
static_assert(offsetof(Cpu, lo) == 528);
static_assert(offsetof(Cpu, sa) == 544);
static_assert(offsetof(Cpu, pc) == 548);
static_assert(offsetof(Cpu, budget) == 552);
static_assert(offsetof(Cpu, base) == 556);
static_assert(offsetof(Cpu, f) == 560);
static_assert(offsetof(Cpu, facc) == 688);
static_assert(offsetof(Cpu, fcr31) == 692);
// The preceding field ends at 696, and the 16-byte alignment of the vector registers moves this
// one to 704. Adding the 608 bytes of Vu0Regs gives 1312 for cop0.
static_assert(offsetof(Cpu, vu0) == 704);
static_assert(offsetof(Cpu, cop0) == 1312);
static_assert(offsetof(Cpu, pcr) == 1440);
static_assert(offsetof(Cpu, pcr_at) == 1448);
static_assert(sizeof(Cpu) == 1456);
static_assert(kUnwind == 1 && kFpuCondition == 0x800000 && kMaxDepth == 192);

TEST(Contract, LaneViewsAliasTheSameBytes) {
    Reg128 r{};
    r.d[0] = 0x1111111122222222ull;
    r.d[1] = 0x3333333344444444ull;
    // Lanes count from the low end, so word 1 is the upper half of d[0] and leaves d[1] alone.
    r.w[1] = 0xAABBCCDD;
    EXPECT_EQ(r.d[0], 0xAABBCCDD22222222ull);
    EXPECT_EQ(r.d[1], 0x3333333344444444ull);
    EXPECT_EQ(r.b[0], 0x22);
    EXPECT_EQ(r.b[15], 0x33);
    EXPECT_EQ(r.h[3], 0xAABB);
    EXPECT_EQ(r.sb[7], static_cast<s8>(0xAA));
    EXPECT_EQ(r.uw4[1], 0xAABBCCDDu);
    EXPECT_EQ(r.ud2[1], 0x3333333344444444ull);
    EXPECT_EQ(r.ub16[8], 0x44);
    r.f[2] = 1.0f;
    EXPECT_EQ(r.w[2], 0x3F800000u);
    EXPECT_EQ(r.sh8[5], static_cast<s16>(0x3F80));
}

// This holds only while nothing in the process has written g_cpu; the tests that do so come later
// in the file.
TEST(Contract, FreshRegisterFileIsZero) {
    Cpu zero{};
    EXPECT_EQ(std::memcmp(&g_cpu, &zero, sizeof zero), 0);
}

TEST(Contract, InlineHelpers) {
    Reg128 r{};
    r.d[1] = 0x5555;
    // A 32-bit result is sign-extended into the low 64 bits, while the upper 64 bits keep their
    // value.
    set32(r, 0x80000000u);
    EXPECT_EQ(r.d[0], 0xFFFFFFFF80000000ull);
    EXPECT_EQ(r.d[1], 0x5555u);
    set32(r, 0x7FFFFFFFu);
    EXPECT_EQ(r.d[0], 0x7FFFFFFFull);
    set64(r, 0x0123456789ABCDEFull);
    EXPECT_EQ(r.d[0], 0x0123456789ABCDEFull);
    EXPECT_EQ(r.d[1], 0x5555u);

    Cpu c{};
    c.fcr31 = 0x0003F07Cu;
    fpu_compare(c, true);
    EXPECT_EQ(c.fcr31, 0x0003F07Cu | kFpuCondition);
    fpu_compare(c, false);
    EXPECT_EQ(c.fcr31, 0x0003F07Cu);

    // The index wraps at 256 quadwords: 0x1FF becomes 0xFF, and 0xFF times 16 is 0xFF0.
    EXPECT_EQ(vu0_addr(0x1FF), 0xFF0u);
    EXPECT_EQ(vu0_addr(3), 0x30u);
}

TEST(Contract, VuLaneLoadsAndStores) {
    Cpu &c = g_cpu;
    const u32 words[4] = {0x3F800000, 0x40000000, 0x40400000, 0x40800000};
    std::memcpy(vu0_data() + vu0_addr(0x102), words, sizeof words);  // index wraps to 2

    // The mask's highest bit is the first lane, so 0b1000 loads word 0 alone and 0b0101 loads
    // words 1 and 3.
    lqc2_vu(c, 0b1000, 5, 2);
    EXPECT_EQ(c.vu0.vf[5].w[0], 0x3F800000u);
    EXPECT_EQ(c.vu0.vf[5].w[1], 0u);
    EXPECT_EQ(c.vu0.vf[5].w[3], 0u);
    lqc2_vu(c, 0b1111, 0, 2);  // register 0 is constant
    EXPECT_EQ(c.vu0.vf[0].d[0], 0u);
    EXPECT_EQ(c.vu0.vf[0].d[1], 0u);
    lqc2_vu(c, 0b0101, 6, 0x102);
    EXPECT_EQ(c.vu0.vf[6].w[1], 0x40000000u);
    EXPECT_EQ(c.vu0.vf[6].w[3], 0x40800000u);
    EXPECT_EQ(c.vu0.vf[6].w[0], 0u);

    c.vu0.vf[7].w[0] = 0xA;
    c.vu0.vf[7].w[1] = 0xB;
    c.vu0.vf[7].w[2] = 0xC;
    c.vu0.vf[7].w[3] = 0xD;
    // Lanes outside the mask keep what memory held, so words 0 and 3 still show the values stored
    // at the start.
    sqc2_vu(c, 0b0110, 7, 2);
    u32 out[4];
    std::memcpy(out, vu0_data() + 0x20, sizeof out);
    EXPECT_EQ(out[0], 0x3F800000u);
    EXPECT_EQ(out[1], 0xBu);
    EXPECT_EQ(out[2], 0xCu);
    EXPECT_EQ(out[3], 0x40800000u);

    vu::set_vi(c.vu0, 0, 7);
    // Integer registers are 16 bits wide, so 0x12345 is cut to 0x2345.
    vu::set_vi(c.vu0, 3, 0x12345);
    EXPECT_EQ(c.vu0.vi[0], 0);
    EXPECT_EQ(c.vu0.vi[3], 0x2345);
}

TEST(Contract, HandWrittenUnitRunsLikeGeneratedCode) {
    Cpu &c = g_cpu;
    c.r[4].d[0] = 10;
    c.r[6].d[1] = 0xDEAD;
    c.budget = 100;
    gen::unit_hand(c, 1, 0);
    EXPECT_EQ(c.r[2].d[0], 15u);
    EXPECT_EQ(c.r[3].d[0], 0xFFFFFFFF80000000ull);
    EXPECT_EQ(c.r[5].d[0], 0x0FFFFFFFF8000000ull);
    EXPECT_EQ(c.r[6].d[0], 30u);
    EXPECT_EQ(c.r[6].d[1], 0xDEADu);  // the upper half of a register survives 32-bit results
    EXPECT_EQ(c.budget, 96);
    // The exit went through the dispatcher with the jump target in pc; with no code there the run
    // stops and the unwind bit is set.
    EXPECT_EQ(c.pc & ~kUnwind, 0x00100100u);
    EXPECT_TRUE(c.pc & kUnwind);
    EXPECT_TRUE(halted());
    EXPECT_EQ(gen::unit_0010[3], 2);
}

TEST(Contract, UnknownEntryEndsInBadEntry) {
    Cpu &c = g_cpu;
    c.pc = 0x00100004;
    gen::unit_hand(c, 7, 0);
    EXPECT_TRUE(halted());
    EXPECT_TRUE(c.pc & kUnwind);
    // This relies on r[2] still being zero from the start of the process; a completed run of the
    // unit leaves 15 there.
    EXPECT_EQ(c.r[2].d[0], 0u);  // nothing of the unit ran
}

}  // namespace
