// The coprocessor control functions: FPU control registers, the performance counters (against an
// independent model of which counter counts in which mode), VU0's control registers and the VU1
// start by CMSAR1 without the vector-unit thread.
#include "cop_control.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ps2/generated.hpp"
#include "queue.hpp"
#include "ring_doubles.hpp"
#include "vu_encode.hpp"

namespace {

using namespace ps2;

constexpr u32 kStatus = 12;
constexpr u32 kPccr = 25;

// Registers 0 to 15 read as a constant and 16 to 31 all read fcr31, but only a write to 31 is
// stored.
TEST(CopControl, FpuControlRegisters) {
    Cpu c{};
    for (u32 reg = 0; reg < 16; ++reg) EXPECT_EQ(cfc1(c, reg), 0x2E30u) << reg;
    EXPECT_EQ(cfc1(c, 31), 0x1000001u) << "bits 0 and 24 always read as 1";
    ctc1(c, 31, 0xFFFFFFFF);
    EXPECT_EQ(c.fcr31, 0x83C078u) << "only condition, cause and sticky bits are stored";
    // The fixed bits are added on reading and are not stored: 0x83C078 | 0x1000001 = 0x183C079.
    for (u32 reg = 16; reg < 32; ++reg) EXPECT_EQ(cfc1(c, reg), 0x183C079u) << reg;
    for (u32 reg = 0; reg < 31; ++reg) {
        ctc1(c, reg, 0);
        EXPECT_EQ(c.fcr31, 0x83C078u) << "a write to register " << reg << " changes nothing";
    }
    // A write replaces the stored bits, so those left from the all-ones write must be gone:
    // 0x00800008 reads back as 0x01800009.
    ctc1(c, 31, 0x00800008);
    EXPECT_EQ(cfc1(c, 31), 0x1800009u);
}

// Which counters advance, worked out from the fields one by one rather than from mode bits.
struct Counting {
    bool pcr0, pcr1;
};
// Bit 31 of pccr switches both counters. After that, a counter advances only if its enable bit for
// the current mode is set and its event is 1, 12 or 13.
Counting reference_counting(u32 status, u32 pccr) {
    if (!(pccr >> 31)) return {false, false};
    const auto event_counts = [](u32 e) { return e == 1 || e == 12 || e == 13; };
    const u32 event0 = (pccr >> 5) & 31, event1 = (pccr >> 15) & 31;
    const bool exl = status & 2, erl = status & 4;
    const u32 ksu = (status >> 3) & 3;
    // Per counter: EXL, K, S, U enable bits.
    const bool exl0 = pccr & (1 << 1), k0 = pccr & (1 << 2), s0 = pccr & (1 << 3), u0 = pccr & (1 << 4);
    const bool exl1 = pccr & (1 << 11), k1 = pccr & (1 << 12), s1 = pccr & (1 << 13), u1 = pccr & (1 << 14);
    bool on0, on1;
    // EXL is tested before ERL and KSU, so with EXL set the K, S and U bits have no say, even when
    // ERL is set as well.
    if (exl) {
        on0 = exl0;
        on1 = exl1;
    } else if (erl || ksu == 0) {
        on0 = k0;
        on1 = k1;
    } else if (ksu == 1) {
        on0 = s0;
        on1 = s1;
    } else if (ksu == 2) {
        on0 = u0;
        on1 = u1;
    } else {
        // KSU 3 names no mode, so no enable bit applies.
        on0 = on1 = false;
    }
    return {on0 && event_counts(event0), on1 && event_counts(event1)};
}

// Runs `elapsed` cycles under (status, pccr) and reports which counters moved.
Counting measure(u32 status, u32 pccr, u32 elapsed) {
    Cpu c{};
    c.cop0[kStatus] = status;
    c.cop0[kPccr] = pccr;
    // The two counters start from different values, so that an exchange between them shows up.
    c.pcr[0] = 1000;
    c.pcr[1] = 2000;
    doubles::g_now = 0x5'0000'0000ull;
    // pcr_at is the time up to which the counters are settled; perf_update accounts for the span
    // from there to now and moves it forward.
    c.pcr_at = doubles::g_now;
    doubles::g_now += elapsed;
    perf_update(c);
    EXPECT_EQ(c.pcr_at, doubles::g_now);
    // A counter moves by the whole span or not at all, as mode and event are constant during it.
    EXPECT_TRUE(c.pcr[0] == 1000 || c.pcr[0] == 1000 + elapsed) << c.pcr[0];
    EXPECT_TRUE(c.pcr[1] == 2000 || c.pcr[1] == 2000 + elapsed) << c.pcr[1];
    // Movement is the only sign of counting, so elapsed must not be 0; the callers pass 12345 or
    // at least 1.
    return {c.pcr[0] != 1000, c.pcr[1] != 2000};
}

TEST(CopControl, CountersFollowModeAndEvent) {
    struct Case {
        const char *what;
        u32 status, pccr;
        bool pcr0, pcr1;
    };
    // For example, 0x80000024 is bit 31 (counting on), bit 5 (event 1 for PCR0) and bit 2 (K0).
    // Status 0 is kernel mode, so PCR0 advances; status 0x2 sets EXL, which looks at bit 1
    // instead, so it stops.
    const Case cases[] = {
        {"event 1, no mode bit", 0, 0x80000020, false, false},
        {"event 1, K0 in kernel mode", 0, 0x80000024, true, false},
        {"event 2 never counts", 0, 0x80000044, false, false},
        {"counting disabled", 0, 0x00000024, false, false},
        {"KSU 3 counts nothing", 0x18, 0x8007FFFE, false, false},
        {"EXL with EXL0", 0x2, 0x80000022, true, false},
        {"EXL without EXL0 ignores K0", 0x2, 0x80000024, false, false},
        {"EXL with EXL1 and event 1", 0x2, 0x80008800, false, true},
        {"ERL counts as kernel in user KSU", 0x14, 0x80000024, true, false},
        {"ERL: the user bit does not count", 0x14, 0x80000030, false, false},
        {"supervisor S0 and S1, events 12 and 13", 0x8, 0x80000000 | (1 << 3) | (12 << 5) | (1 << 13) | (13 << 15),
         true, true},
        {"user U1 with event 12", 0x10, 0x80000000 | (1 << 14) | (12 << 15), false, true},
        {"user U0 with event 13, U1 with event 0", 0x10, 0x80000000 | (1 << 4) | (13 << 5) | (1 << 14), true, false},
    };
    for (const Case &c : cases) {
        const Counting got = measure(c.status, c.pccr, 12345);
        EXPECT_EQ(got.pcr0, c.pcr0) << c.what;
        EXPECT_EQ(got.pcr1, c.pcr1) << c.what;
    }
    // And against the field-by-field model for random settings.
    std::mt19937 rng(25);
    for (int i = 0; i < 20000; ++i) {
        // The mask keeps bits 1 to 4, which are EXL, ERL and KSU, the only Status fields the model
        // reads.
        const u32 status = rng() & 0x1E;
        u32 pccr = rng();
        // Make the counting events common enough to matter.
        if (rng() & 1) pccr = (pccr & ~(31u << 5)) | ((rng() & 1 ? 1u : 12u + (rng() & 1)) << 5);
        // Left random, a five-bit event is one of the counting ones in 3 of 32 draws. Half of the
        // settings are therefore forced to event 1, or to 12 or 13.
        if (rng() & 1) pccr = (pccr & ~(31u << 15)) | ((rng() & 1 ? 1u : 12u + (rng() & 1)) << 15);
        const Counting want = reference_counting(status, pccr);
        const Counting got = measure(status, pccr, 1 + rng() % 100000);
        ASSERT_EQ(got.pcr0, want.pcr0) << std::hex << "status " << status << " pccr " << pccr;
        ASSERT_EQ(got.pcr1, want.pcr1) << std::hex << "status " << status << " pccr " << pccr;
    }
}

// The second argument selects the register: 0 is the control register, 1 is PCR0 and 3 is PCR1.
// Status stays 0, so the whole test runs in kernel mode, and the expected values are sums of the
// clock steps between the calls.
TEST(CopControl, PerformanceCounterMovesSettleFirst) {
    Cpu c{};
    doubles::g_now = 1000;
    c.pcr_at = 1000;
    mtperf(c, 0, 0xFFFFFFFF);
    // Bits 0, 10 and 20 to 30 are dropped; what remains is bit 31 and the two counters' enable and
    // event fields.
    EXPECT_EQ(c.cop0[kPccr], 0x800FFBFEu) << "MTPS keeps only the defined bits";
    mtperf(c, 0, 0x80000024);  // count cycles in kernel mode on PCR0

    doubles::g_now = 1500;
    EXPECT_EQ(mfperf(c, 0), 0x80000024u) << "MFPS";
    EXPECT_EQ(c.pcr_at, 1000u) << "MFPS does not settle the counters";
    EXPECT_EQ(mfperf(c, 1), 500u) << "MFPC 0 settles first";
    EXPECT_EQ(c.pcr_at, 1500u);
    EXPECT_EQ(mfperf(c, 3), 0u) << "MFPC 1: PCR1 does not count";

    doubles::g_now = 1600;
    mtperf(c, 3, 77);  // MTPC 1
    // PCR0 held 500 at time 1500 and gains the 100 cycles up to 1600, although the write goes to
    // PCR1.
    EXPECT_EQ(c.pcr[0], 600u) << "MTPC settles the other counter too";
    EXPECT_EQ(c.pcr[1], 77u);
    doubles::g_now = 1700;
    mtperf(c, 1, 5);  // MTPC 0: settled (700), then replaced
    EXPECT_EQ(c.pcr[0], 5u);
    EXPECT_EQ(c.pcr_at, 1700u);
    doubles::g_now = 1750;
    mtperf(c, 2, 0);  // neither MTPS nor MTPC: settles only
    // The 50 cycles since 1700 are added to the 5 just written, and the value passed in is
    // dropped.
    EXPECT_EQ(c.pcr[0], 55u);
    EXPECT_EQ(c.cop0[kPccr], 0x80000024u);

    // Time that passes with counting off is not counted when it comes back on.
    doubles::g_now = 1800;
    // The span before a control write must be counted under the old setting, so settling has to
    // come before the new value is stored: 55 + 50 = 105.
    mtperf(c, 0, 0x00000024);  // off: the 50 cycles before count
    EXPECT_EQ(c.pcr[0], 105u);
    doubles::g_now = 9000;
    // Settling with counting off still moves pcr_at to 9000. Without that, the 7200 idle cycles
    // would be added at the next read instead of just 10.
    mtperf(c, 0, 0x80000024);
    doubles::g_now = 9010;
    EXPECT_EQ(mfperf(c, 1), 115u);
}

TEST(CopControl, CountersWrapAtThirtyTwoBits) {
    Cpu c{};
    c.cop0[kPccr] = 0x80000024;
    c.pcr[0] = 0xFFFFFFF0;
    c.pcr_at = 0xFFFFFF00;
    doubles::g_now = 0x1'0000'0100ull;  // the clock crosses 2^32: 0x200 cycles
    perf_update(c);
    // 0xFFFFFFF0 + 0x200 is 0x1'0000'01F0, of which the counter keeps the low 32 bits. The elapsed
    // time itself comes from the full 64-bit clock.
    EXPECT_EQ(c.pcr[0], 0x1F0u);
    EXPECT_EQ(c.pcr_at, 0x1'0000'0100ull);
}

// Gives each control register a value of its own, so that a read or write that reaches the wrong
// one is noticed.
void fill_vu0(Cpu &c) {
    c.vu0.status = 0x2A;
    c.vu0.mac = 0x222;
    c.vu0.clip = 0x333;
    c.vu0.r = 0x444;
    c.vu0.i = 0x555;
    c.vu0.q = 0x666;
    c.vu0.tpc = 0x7F8;
    c.vu0.cmsar0 = 0x999;
    for (u32 i = 0; i < 16; ++i) c.vu0.vi[i] = static_cast<u16>(i * 3);
    // g_vi24 lies outside Cpu, so a fresh Cpu does not reset it; it has to be set again here for
    // each case.
    g_vi24 = 0x808;
}

TEST(CopControl, Vu0ControlRegisterReads) {
    Cpu c{};
    fill_vu0(c);
    // Registers 0 to 15 read 0 from this function although vi holds i * 3. TPC is kept as a byte
    // address and reads as an index of 8-byte pairs: 0x7F8 >> 3 = 0xFF. Entry 31 is not compared,
    // as CMSAR1 is read separately below.
    const u32 expected[32] = {0,    0,     0,     0,      0,     0,     0,     0, 0,     0, 0,    0,     0, 0, 0, 0,
                              0x2A, 0x222, 0x333, 0x2E30, 0x444, 0x555, 0x666, 0, 0x808, 0, 0xFF, 0x999, 0, 0, 0};
    for (u32 reg = 0; reg < 31; ++reg) EXPECT_EQ(cfc2(c, reg), expected[reg]) << "register " << reg;
    // CMSAR1 without the vector-unit thread: VU1's own record.
    vu::regs(1)->cmsar0 = 0x4321;
    EXPECT_EQ(cfc2(c, 31), 0x4321u);
}

TEST(CopControl, Vu0ControlRegisterWrites) {
    struct Case {
        u32 reg;
        const char *field;
        u32 after;  // the field's value after writing all ones; fields not named stay
    };
    // The value after an all-ones write shows each register's writable bits: status gives 0xFC0 |
    // 0x2A = 0xFEA, clip keeps 24 bits, r 23 and cmsar0 16, while mac and tpc ignore the write.
    // With an empty field name nothing may change, and the third value is not used.
    const Case cases[] = {
        {16, "status", 0xFEA},  // sticky bits written, current flags 0x2A kept
        {17, "mac", 0x222},
        {18, "clip", 0xFFFFFF},
        {19, "", 0},
        {20, "r", 0x7FFFFF},
        {21, "i", 0xFFFFFFFF},
        {22, "q", 0xFFFFFFFF},
        {23, "", 0},
        {24, "vi24", 0xC0C},
        {25, "", 0},
        {26, "tpc", 0x7F8},
        {27, "cmsar0", 0xFFFF},
        {28, "", 0},
        {29, "", 0},
        {30, "", 0},
        {0, "", 0},
        {5, "", 0},
        {15, "", 0},
    };
    for (const Case &k : cases) {
        Cpu c{};
        fill_vu0(c);
        const Vu0Regs before = c.vu0;
        ctc2(c, k.reg, 0xFFFFFFFF);
        const std::string f = k.field;
        // Gives the new value for the one field the case names and the old value for the others,
        // so each case also checks that its neighbours are untouched.
        const auto want = [&](const char *name, u32 old) { return f == name ? k.after : old; };
        EXPECT_EQ(c.vu0.status, want("status", before.status)) << k.reg;
        EXPECT_EQ(c.vu0.mac, want("mac", before.mac)) << k.reg;
        EXPECT_EQ(c.vu0.clip, want("clip", before.clip)) << k.reg;
        EXPECT_EQ(c.vu0.r, want("r", before.r)) << k.reg;
        EXPECT_EQ(c.vu0.i, want("i", before.i)) << k.reg;
        EXPECT_EQ(c.vu0.q, want("q", before.q)) << k.reg;
        EXPECT_EQ(c.vu0.tpc, want("tpc", before.tpc)) << k.reg;
        EXPECT_EQ(c.vu0.cmsar0, want("cmsar0", before.cmsar0)) << k.reg;
        EXPECT_EQ(g_vi24, want("vi24", 0x808)) << k.reg;
        // The integer registers must survive writes to 0, 5 and 15 too: this function does not
        // store them.
        EXPECT_EQ(std::memcmp(c.vu0.vi, before.vi, sizeof before.vi), 0) << k.reg;
    }
}

TEST(CopControl, Cmsar1StartsVu1OnlyWhenTheProgramEnds) {
    namespace enc = vu_encode;
    Cpu c{};
    struct Pair {
        // One instruction pair: its byte address in micro memory, then the lower and the upper
        // word. The E bit that ends a program is put on the upper word.
        u32 pc, lo, hi;
    };
    struct Case {
        u32 value;
        std::vector<Pair> code;
        std::vector<std::string> calls;
        const char *message;
    };
    const u32 nop = enc::kUpperNop, lnop = enc::kLowerNop;
    // The start address is the value's low 16 bits times 8, wrapped to the 16 KiB of micro memory:
    // 0x30020 gives 0x100, and 0x841 gives 0x4208, which wraps to 0x208. The code is announced as
    // changed even when the start is then refused.
    const Case cases[] = {
        {0x30020, {{0x100, lnop, nop}, {0x108, lnop, enc::end(nop)}}, {"vu.code_changed 1", "vu.run 1 100"}, ""},
        // B to itself: an endless loop.
        {0x20, {{0x100, enc::b(-1), nop}}, {"vu.code_changed 1"}, "[vu1] program at 0x0100 never ends, not started\n"},
        // The only E bit lies behind a register jump.
        {0x40,
         {{0x200, enc::jr(1), nop}, {0x210, lnop, enc::end(nop)}},
         {"vu.code_changed 1"},
         "[vu1] program at 0x0200 never ends, not started\n"},
        // No E bit anywhere: the walk goes round the whole memory.
        {0x841, {}, {"vu.code_changed 1"}, "[vu1] program at 0x0208 never ends, not started\n"},
    };
    for (const Case &k : cases) {
        // Cleared for each case, so that an E bit left by the case before cannot end this program.
        std::memset(g_vu1_code, 0, sizeof g_vu1_code);
        for (const Pair &p : k.code) enc::put(g_vu1_code, p.pc, p.lo, p.hi);
        doubles::clear_calls();
        ::testing::internal::CaptureStderr();
        ctc2(c, 31, k.value);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.message) << std::hex << k.value;
        EXPECT_EQ(doubles::calls(), k.calls) << std::hex << k.value;
        // The register keeps the written value whether or not the program was started.
        EXPECT_EQ(vu::regs(1)->cmsar0, k.value & 0xFFFF);
    }
}

TEST(CopControl, Cmsar1WithTheVuRingGoesDownTheVif1StreamUnchecked) {
    gs::queue::vu().start(4096);
    // Nothing in VU1's micro memory ends: the vector-unit thread's start is not checked here.
    Cpu c{};
    ctc2(c, 31, 0xABCD0123);
    EXPECT_EQ(vu::regs(1)->cmsar0, 0x0123u);
    // The start travels as one quadword whose first word carries the address 0x0123 in its low
    // half; the rest is zero. An exact match of the log also shows that no direct vu.run took
    // place.
    const std::vector<std::string> expected = {"vif.transfer 1 1 14000123 00000000 00000000 00000000"};
    EXPECT_EQ(doubles::calls(), expected);
}

TEST(CopControl, BusyTestsAndVu0DataMemory) {
    Cpu c{};
    EXPECT_FALSE(vu0_busy(c)) << "BC2T is never taken, BC2F always";
    // Has to return at once, since nothing in this test would ever end a wait.
    vu0_wait(c);
    // Compares pointers: the function hands out the memory itself, not a copy.
    EXPECT_EQ(vu0_data(), g_vu0_mem);
}

}  // namespace
