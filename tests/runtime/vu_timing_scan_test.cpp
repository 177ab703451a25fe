// The runtime's half of the timing model: the scan of micro memory for flag and clock use, and the
// Q-read cache, both following the units' change tracking.
#include <gtest/gtest.h>

#include <cstring>

#include "../runtime/src/vu_micro.hpp"
#include "runtime/vu_encode.hpp"

namespace {

using namespace vu_encode;
using ps2::vu::scan_timing_use;
using ps2::vu::TimingUse;

// Clears both micro memories and marks them changed.
void clear_code() {
    std::memset(ps2::g_vu0_code, 0, sizeof ps2::g_vu0_code);
    std::memset(ps2::g_vu1_code, 0, sizeof ps2::g_vu1_code);
    ps2::vu::code_changed(0);
    ps2::vu::code_changed(1);
}

TEST(VuTimingScan, EachOpcodeAloneInEmptyMemory) {
    struct Case {
        const char *name;
        u32 lo, hi;
        bool flags, clock;
    };
    const Case cases[] = {
        {"nothing", kLowerNop, kUpperNop, false, false},
        {"MULq", kLowerNop, mulq(kX, 1, 2), false, true},
        {"ADDq", kLowerNop, addq(kX, 1, 2), false, true},
        {"MADDq", kLowerNop, upper(0x21, kX, 1, 2, 0), false, true},
        {"SUBq", kLowerNop, upper(0x24, kX, 1, 2, 0), false, true},
        {"MSUBq", kLowerNop, upper(0x25, kX, 1, 2, 0), false, true},
        {"MULAq", kLowerNop, mulaq(kX, 2), false, true},
        {"MSUBAq", kLowerNop, upper_special(0x25, kX, 2, 0), false, true},
        {"MULi", kLowerNop, upper(0x1E, kX, 1, 2, 0), false, false},
        {"FSEQ", major(0x14, 1, 0, 0), kUpperNop, true, true},
        {"FSSET", fsset(0xFC0), kUpperNop, true, true},
        {"FSAND", fsand(1, 0x80), kUpperNop, true, true},
        {"FSOR", major(0x17, 1, 0, 0), kUpperNop, true, true},
        {"FMEQ", major(0x18, 1, 2, 0), kUpperNop, true, true},
        {"FMAND", fmand(1, 2), kUpperNop, true, true},
        {"FMOR", major(0x1B, 1, 2, 0), kUpperNop, true, true},
        {"FCEQ", major(0x10, 0, 0, 1), kUpperNop, false, true},
        {"FCSET", major(0x11, 0, 0, 1), kUpperNop, false, true},
        {"FCAND", fcand(1), kUpperNop, false, true},
        {"FCOR", major(0x13, 0, 0, 1), kUpperNop, false, true},
        {"FCGET", major(0x1C, 1, 0, 0), kUpperNop, false, true},
        {"WAITQ", kWaitq, kUpperNop, false, true},
        {"DIV", div(1, 0, 2, 0), kUpperNop, false, true},
        {"SQRT", sqrt(2, 0), kUpperNop, false, true},
        {"RSQRT", rsqrt(1, 0, 2, 0), kUpperNop, false, true},
        {"major 0x19", major(0x19, 1, 2, 0), kUpperNop, false, false},
        {"ILW", ilw(kX, 1, 2, 0), kUpperNop, false, false},
        {"FMAND bits behind an I bit", fmand(1, 2), imm(kUpperNop), false, false},
        {"DIV bits behind an I bit", div(1, 0, 2, 0), imm(kUpperNop), false, false},
        {"MULq with an I bit", fmand(1, 2), imm(mulq(kX, 1, 2)), false, true},
    };
    for (const Case &c : cases)
        for (const u32 mask : {0xFFFu, 0x3FFFu})
            for (const u32 at : {0u, 0x0F08u, mask - 7}) {
                std::vector<ps2::u8> code(mask + 1);
                for (u32 pc = 0; pc <= mask; pc += 8) put(code.data(), pc, kLowerNop, kUpperNop);
                put(code.data(), at, c.lo, c.hi);
                const TimingUse use = scan_timing_use(code.data(), mask);
                EXPECT_EQ(use.flags, c.flags) << c.name << " at " << at;
                EXPECT_EQ(use.clock, c.clock) << c.name << " at " << at;
            }
}

TEST(VuTimingScan, StopsOnceBothAreFound) {
    std::vector<ps2::u8> code(0x4000);
    // A flag read answers both at once.
    put(code.data(), 10 * 8, fmand(1, 2), kUpperNop);
    EXPECT_EQ(scan_timing_use(code.data(), 0x3FFF).scanned, 11u);
    // A Q reader first, then a clip flag instruction: the clock is used, the flags never; every
    // pair is looked at.
    std::fill(code.begin(), code.end(), 0);
    put(code.data(), 5 * 8, kLowerNop, mulq(kX, 1, 2));
    put(code.data(), 20 * 8, fcand(1), kUpperNop);
    TimingUse use = scan_timing_use(code.data(), 0x3FFF);
    EXPECT_EQ(use.scanned, 2048u);
    EXPECT_FALSE(use.flags);
    // A flag read after them ends it there.
    put(code.data(), 30 * 8, fsand(1, 1), kUpperNop);
    use = scan_timing_use(code.data(), 0x3FFF);
    EXPECT_EQ(use.scanned, 31u);
    EXPECT_TRUE(use.flags && use.clock);
}

TEST(VuTimingScan, ArithmeticAloneNeedsNoClock) {
    // Each ADD reads what the one before it wrote, so a clocked run would stall; without flag
    // reads, Q reads or divides, the interpreters only count pairs.
    std::vector<ps2::u8> code(0x1000);
    for (u32 k = 0; k < 16; ++k) put(code.data(), k * 8, iaddiu(1, 1, 1), add(kXyzw, 1 + (k + 1) % 4, 1 + k % 4, 1 + k % 4));
    const TimingUse use = scan_timing_use(code.data(), 0xFFF);
    EXPECT_FALSE(use.flags);
    EXPECT_FALSE(use.clock);
    EXPECT_EQ(use.scanned, 512u);
}

TEST(VuTimingScan, RescanFollowsTheChangeTracking) {
    clear_code();
    ps2::vu::scan_if_changed(1);
    EXPECT_FALSE(ps2::vu::g_scan[1]);
    EXPECT_FALSE(ps2::vu::g_flags_used[1]);
    EXPECT_FALSE(ps2::vu::g_clock_used[1]);
    EXPECT_TRUE(ps2::vu::g_scan[0]);  // VU0 is scanned on its own
    // Memory written without telling: the answer stands until the change is noted.
    put(ps2::g_vu1_code, 0x100, fmand(1, 2), kUpperNop);
    ps2::vu::scan_if_changed(1);
    EXPECT_FALSE(ps2::vu::g_flags_used[1]);
    ps2::vu::code_changed(1);
    ps2::vu::scan_if_changed(1);
    EXPECT_TRUE(ps2::vu::g_flags_used[1]);
    EXPECT_TRUE(ps2::vu::g_clock_used[1]);
    // Unit 2 is VU0.
    put(ps2::g_vu0_code, 0x8, kWaitq, kUpperNop);
    ps2::vu::code_changed(2);
    ps2::vu::scan_if_changed(2);
    EXPECT_FALSE(ps2::vu::g_scan[0]);
    EXPECT_FALSE(ps2::vu::g_flags_used[0]);
    EXPECT_TRUE(ps2::vu::g_clock_used[0]);
}

TEST(VuTimingScan, QReadCachedPerCodeVersion) {
    clear_code();
    // DIV at 0x18, five NOPs, MULq at 0x48: the old quotient.
    put(ps2::g_vu1_code, 0x18, div(1, 0, 2, 0), kUpperNop);
    for (u32 pc = 0x20; pc < 0x48; pc += 8) put(ps2::g_vu1_code, pc, kLowerNop, kUpperNop);
    put(ps2::g_vu1_code, 0x48, kLowerNop, mulq(kX, 1, 2));
    ps2::vu::code_changed(1);
    EXPECT_EQ(ps2::vu::q_kind(1, 0x48), ps2::vu::kQOld);
    // A WAITQ before it, unnoticed: the cached answer stands; noticed, it is recomputed.
    put(ps2::g_vu1_code, 0x40, kWaitq, kUpperNop);
    EXPECT_EQ(ps2::vu::q_kind(1, 0x48), ps2::vu::kQOld);
    ps2::vu::code_changed(1);
    EXPECT_EQ(ps2::vu::q_kind(1, 0x48), ps2::vu::kQNew);
    // The same pair on VU0, and pcs beyond the unit's memory, masked.
    std::memcpy(ps2::g_vu0_code, ps2::g_vu1_code, sizeof ps2::g_vu0_code);
    ps2::vu::code_changed(0);
    EXPECT_EQ(ps2::vu::q_kind(0, 0x1048), ps2::vu::kQNew);
    EXPECT_EQ(ps2::vu::q_kind(1, 0x4048), ps2::vu::kQNew);
}

}  // namespace
