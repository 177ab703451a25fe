// The pair loop of both interpreters: what happens inside one pair, the delays between pairs, the
// ends of a program (E bit, the pair limit, a halt, a hand-over to compiled code), the reports and
// the two interpreters agreeing where both models compute exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <vector>
#include <cstring>
#include <sstream>
#include <string>

#include "system.hpp"
#include "vu_interp_fixture.hpp"
#include "vu_micro.hpp"
#include "vu_transform_loop.hpp"

namespace {

using namespace vutest;
using namespace vu_encode;
using ps2::Reg128;
using ps2::Vu0Regs;

int lines_starting(const std::string &text, const std::string &start) {
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

TEST(VuInterp, ConditionalBranchesSeeIntegersFromBeforeThePreviousInstructionUnlessItIsExempt) {
    struct Case {
        const char *name;
        u32 first;  // the lower instruction before the IBEQ
        u32 tpc;    // 0x20 taken (vi2 == vi3 before), 0x18 not
    };
    const Case cases[] = {
        {"IADDI changed vi2: the branch compares the old value", iaddi(2, 2, 1), 0x20},
        {"ILW loaded vi2: the branch reads it at once", ilw(kX, 2, 0, 0), 0x18},
        {"an I-bit pair has no lower instruction to wait for", 0x3F800000, 0x20},
    };
    for (const Interpreter &in : kInterpreters) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in the " + in.name + " interpreter");
            clear_units();
            Vu0Regs &r = *ps2::vu::regs(1);
            r.vi[2] = r.vi[3] = 5;
            mem(1, 0) = quad(6, 0, 0, 0);
            const u32 first_hi = c.first == 0x3F800000 ? imm(kUpperNop) : kUpperNop;
            load(1, 0, {{c.first, first_hi}, {ibeq(2, 3, 2), end(kUpperNop)}, {kLowerNop, kUpperNop}});
            in.run(1, 0);
            EXPECT_EQ(r.tpc, c.tpc);
        }
    }
}

TEST(VuInterp, InsideOnePair) {
    for (const Interpreter &in : kInterpreters) {
        SCOPED_TRACE(in.name);
        Vu0Regs &r = *ps2::vu::regs(1);

        // LOI with MULi: the MULi multiplies by the I from before the pair.
        clear_units();
        r.vf[1] = quadf(2, 0, 0, 0);
        r.i = f(3);
        load_one(1, 0, f(5), imm(muli(kX, 4, 1)));
        in.run(1, 0);
        EXPECT_EQ(r.vf[4].w[0], f(6));
        EXPECT_EQ(r.i, f(5));

        // LQ and ADD writing the same lane: the ADD's value stays.
        clear_units();
        r.vf[1] = quadf(1, 0, 0, 0);
        r.vf[2] = quadf(2, 0, 0, 0);
        mem(1, 0) = quadf(7, 7, 7, 7);
        load_one(1, 0, lq(kX | kY, 5, 0, 0), add(kX, 5, 1, 2));
        in.run(1, 0);
        EXPECT_EQ(r.vf[5].w[0], f(3));
        EXPECT_EQ(r.vf[5].w[1], f(7));

        // FSSET beside an ADD: the ADD's flags first (sign, sticky sign), then FSSET's upper bits.
        clear_units();
        r.vf[1] = quadf(-1, 0, 0, 0);
        load_one(1, 0, fsset(0x800), add(kX, 5, 1, 0));
        in.run(1, 0);
        EXPECT_EQ(r.mac, 0x80u);
        EXPECT_EQ(r.status, 0x800u | 0x2u);
    }
}

TEST(VuInterp, FlagReadsSeeResultsFourCyclesOld) {
    for (const Interpreter &in : kInterpreters) {
        SCOPED_TRACE(in.name);
        clear_units();
        Vu0Regs &r = *ps2::vu::regs(1);
        r.vi[1] = 0xFFFF;
        load(1, 0,
             {{kLowerNop, sub(kXyzw, 0, 0, 0)},  // sets the zero bits of all four lanes
              {fmand(2, 1), kUpperNop},          // one cycle later: the MAC from before
              {kLowerNop, kUpperNop},
              {kLowerNop, kUpperNop},
              {fmand(3, 1), end(kUpperNop)},  // four cycles later: the SUB's
              {kLowerNop, kUpperNop}});
        in.run(1, 0);
        EXPECT_EQ(r.vi[2], 0);
        EXPECT_EQ(r.vi[3], 0xF);
    }
}

TEST(VuInterp, FastInterpreterKeepsMacAndStatusOnlyForProgramsThatReadThem) {
    clear_units();
    Vu0Regs &r = *ps2::vu::regs(1);
    r.vf[1] = quadf(-1, 0, 0, 0);
    r.mac = 0x1234;
    load_one(1, 0, kLowerNop, add(kX, 5, 1, 0));
    ps2::vu::run_fast(1, 0);
    EXPECT_EQ(r.mac, 0x1234u);
    ps2::vu::run_reference(1, 0);
    EXPECT_EQ(r.mac, 0x80u);
}

TEST(VuInterp, DivideLandsAtWaitqAndAtTheEnd) {
    for (const Interpreter &in : kInterpreters) {
        SCOPED_TRACE(in.name);
        clear_units();
        Vu0Regs &r = *ps2::vu::regs(1);
        r.vf[1] = quadf(1, 1, 0, 0);
        r.vf[2] = quadf(4, 0, 0, 0);
        r.q = f(10);
        load(1, 0,
             {{div(1, 0, 2, 0), kUpperNop},   // Q = 0.25, seven cycles away
              {kLowerNop, mulq(kX, 3, 1)},    // the old Q
              {kWaitq, kUpperNop},
              {kLowerNop, end(mulq(kY, 3, 1))},  // the new one
              {kLowerNop, kUpperNop}});
        in.run(1, 0);
        EXPECT_EQ(r.vf[3].w[0], f(10));
        EXPECT_EQ(r.vf[3].w[1], f(0.25f));
        EXPECT_EQ(r.q, f(0.25f));
    }
}

TEST(VuInterp, EndBitOnTheLastPairRunsTheDelaySlotAtZero) {
    for (const Interpreter &in : kInterpreters) {
        SCOPED_TRACE(in.name);
        clear_units();
        load(1, 0x3FF8, {{kLowerNop, end(kUpperNop)}});
        load(1, 0, {{iaddiu(4, 0, 7), kUpperNop}});
        in.run(1, 0x3FF8);
        EXPECT_EQ(ps2::vu::regs(1)->vi[4], 7);
        EXPECT_EQ(ps2::vu::tpc(1), 8u);
    }
}

TEST(VuInterp, BranchInADelaySlotRunsTheFirstTargetOnce) {
    for (const Interpreter &in : kInterpreters) {
        SCOPED_TRACE(in.name);
        clear_units();
        load(1, 0, {{b(3), kUpperNop}, {b(5), kUpperNop}});       // to 0x20, then to 0x38
        load(1, 0x20, {{iaddiu(4, 4, 1), kUpperNop}, {iaddiu(4, 4, 0x10), kUpperNop}});
        load(1, 0x38, {{kLowerNop, end(kUpperNop)}, {kLowerNop, kUpperNop}});
        in.run(1, 0);
        EXPECT_EQ(ps2::vu::regs(1)->vi[4], 1);
        EXPECT_EQ(ps2::vu::tpc(1), 0x48u);
    }
}

// A loop of three pairs that never ends: 1,000,000 pairs run 333,334 IADDIUs (vi1 0x1616 in 16
// bits), and tpc stays as it was.
TEST(VuInterp, ProgramThatDoesNotEndIsAbandonedAfterAMillionPairs) {
    for (const Interpreter &in : kInterpreters) {
        SCOPED_TRACE(in.name);
        clear_units();
        Vu0Regs &r = *ps2::vu::regs(1);
        r.tpc = 0xBEEF;
        load(1, 0x100, {{iaddiu(1, 1, 1), kUpperNop}, {b(-2), kUpperNop}, {kLowerNop, kUpperNop}});
        const std::string out = captured([&] { in.run(1, 0x4100); });
        EXPECT_EQ(out, "[vu1] program at 0x4100 did not end\n");
        EXPECT_EQ(r.vi[1], 0x1616);
        EXPECT_EQ(r.tpc, 0xBEEFu);
    }
    ::setenv("PS2_VU_TRACE_STUCK", "1", 1);
    clear_units();
    load(1, 0x100, {{iaddiu(1, 1, 1), kUpperNop}, {b(-2), kUpperNop}, {kLowerNop, kUpperNop}});
    const std::string out = captured([&] { ps2::vu::run_fast(1, 0x100); });
    ::unsetenv("PS2_VU_TRACE_STUCK");
    // The last pair run is 0x100 (pair 999,999), so the next is 0x108.
    EXPECT_NE(out.find("[vu1] program at 0x0100 did not end\n[vu1] stuck at pc 0x0108, vi: 0000 1616 0000"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n[vu1] code around pc: [00F0] 00000000 00000000 [00F8] 00000000 00000000 [0100] 000002FF 10010801 [0108] 000002FF 400007FE [0110] 000002FF 8000033C [0118] 00000000 00000000 [0120] 00000000 00000000 [0128] 00000000 00000000\n"),
              std::string::npos)
        << out;
}

TEST(VuInterp, UnknownLowerInstructionsReportTheFirst32OfARun) {
    clear_units();
    load(1, 0, {{0x80000036, kUpperNop}, {0x8000047C, kUpperNop}, {0x04000000, kUpperNop}});
    for (u32 pc = 0x18; pc < 0x18 + 30 * 8; pc += 8) load(1, pc, {{0x04000000, kUpperNop}});
    load(1, 0x18 + 30 * 8, {{0x04000000, end(kUpperNop)}, {0x04000000, kUpperNop}});  // the 33rd and 34th
    const std::string out = captured([] { ps2::vu::run_reference(1, 0); });
    EXPECT_EQ(out.rfind("[vu] lower op 0x80000036 at 0x0000\n[vu] lower special 0x44 (0x8000047C) at 0x0008\n"
                        "[vu] lower 0x04000000 at 0x0010\n",
                        0),
              0u)
        << out;
    EXPECT_EQ(lines_starting(out, "[vu] lower"), 32);
    EXPECT_EQ(out.find("at 0x0100"), std::string::npos);  // the 33rd
    // A new run counts afresh.
    EXPECT_EQ(lines_starting(captured([] { ps2::vu::run_fast(1, 0); }), "[vu] lower"), 32);
}

TEST(VuInterp, Vu0LogLinesAtStartAndEnd) {
    clear_units();
    ps2::vu::interp_switches().vu0_log = true;
    load_one(0, 0x40, iaddiu(5, 0, 0x12));
    const std::string out = captured([] { ps2::vu::run_reference(0, 0x40); });
    ps2::vu::interp_switches().vu0_log = false;
    const std::regex call(R"(^\[vu0call\] frame 7 addr 0040 code [0-9A-F]{8} data [0-9A-F]{8} vf [0-9A-F]{8} vi 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 q 00000000 i 00000000 r 00000000 mac 0000 st 000 clip 000000 acc [0-9A-F]{8}\n)");
    EXPECT_TRUE(std::regex_search(out, call)) << out;
    EXPECT_NE(out.find("\n[vu0ret] frame 7 addr 0040 "), std::string::npos) << out;
    EXPECT_NE(out.find("vi 0000 0000 0000 0000 0000 0012 0000"), std::string::npos) << out;
    // The data hash of an empty 4 KiB memory, worked out separately.
    u32 h = 0x811C9DC5u;
    for (int n = 0; n < 4096; ++n) h = (h ^ 0u) * 16777619u;
    char data[32];
    std::snprintf(data, sizeof data, " data %08X ", h);
    EXPECT_NE(out.find(data), std::string::npos) << out;
}

// A compiled program at 0x0100 that only marks its run.
void compiled_at_0100(Vu0Regs &r, ps2::u8 *) { r.vi[9] = 0x99; }

TEST(VuInterp, FastInterpreterHandsOverAtARegisterJumpToACompiledEntry) {
    for (const bool no_handoff : {false, true}) {
        SCOPED_TRACE(no_handoff ? "PS2_VU_NO_HANDOFF" : "hand-over");
        clear_units();
        Vu0Regs &r = *ps2::vu::regs(1);
        r.vi[1] = 0x20;  // 0x0100
        load(1, 0, {{jr(1), kUpperNop}, {kLowerNop, kUpperNop}});
        load(1, 0x100, {{iaddiu(8, 0, 1), end(kUpperNop)}, {kLowerNop, kUpperNop}});
        const ps2::vu::Program row{ps2::vu::program_key(ps2::g_vu1_code, ps2::vu::reachable(ps2::g_vu1_code, 0x3FFF, 0x100), 0x100),
                                   compiled_at_0100, 1};
        captured([&] { ps2::vu::register_programs(&row, 1); });
        ps2::vu::interp_switches().no_handoff = no_handoff;
        ps2::vu::run_fast(1, 0);
        ps2::vu::interp_switches().no_handoff = false;
        EXPECT_EQ(r.vi[9], no_handoff ? 0 : 0x99);
        EXPECT_EQ(r.vi[8], no_handoff ? 1 : 0);
    }
}

// A small transform loop exact in both models: both interpreters leave the same registers and memory.
TEST(VuInterp, InterpretersAgreeOnAProgramExactInBothModels) {
    auto setup = [] {
        clear_units();
        Vu0Regs &r = *ps2::vu::regs(1);
        for (u32 n = 0; n < 8; ++n) mem(1, n) = quadf(float(n), float(n) * 2, -float(n), 1);
        mem(1, 100) = quadf(2, 0, 0, 0);
        mem(1, 101) = quadf(0, 4, 0, 0);
        mem(1, 102) = quadf(0, 0, 0.5f, 0);
        mem(1, 103) = quadf(1, 2, 3, 1);
        r.vi[1] = 0;    // input
        r.vi[2] = 200;  // output
        r.vi[3] = 8;    // count
        load(1, 0x3000, {{fsand(1, 0), kUpperNop}});  // a flag reader nobody runs: the fast one keeps MAC too
        ps2::u32 pc = 0x200;
        for (const auto &[lo, hi] : transform_loop(100)) {
            put(ps2::g_vu1_code, pc, lo, hi);
            pc += 8;
        }
        ps2::vu::code_changed(1);
    };
    setup();
    ps2::vu::run_fast(1, 0x200);
    const Vu0Regs fast = *ps2::vu::regs(1);
    std::vector<ps2::u8> fast_mem(ps2::g_vu1_mem, ps2::g_vu1_mem + sizeof ps2::g_vu1_mem);
    setup();
    ps2::vu::run_reference(1, 0x200);
    EXPECT_TRUE(ps2::vu::same_vu0_regs(fast, *ps2::vu::regs(1)));
    EXPECT_EQ(std::memcmp(fast_mem.data(), ps2::g_vu1_mem, sizeof ps2::g_vu1_mem), 0);
    EXPECT_EQ(fast.vi[2], 216);
    EXPECT_EQ(fast.tpc, 0x298u);
    // vertex 3 = (3, 6, -3, 1): (6 + 1, 24 + 2, -1.5 + 3, 1) / 1, times 16.
    Reg128 v3;
    std::memcpy(&v3, &fast_mem[(200 + 6) * 16], 16);
    EXPECT_EQ(v3.w[0], 7u * 16);
    EXPECT_EQ(v3.w[1], 26u * 16);
    EXPECT_EQ(v3.w[2], 24u);
    EXPECT_EQ(v3.w[3], 16u);
}

// Stays last in the program: a halt cannot be undone in this process.
TEST(VuInterp, HaltStopsAnEndlessProgramWithin256Pairs) {
    clear_units();
    load(1, 0x100, {{iaddiu(1, 1, 1), kUpperNop}, {b(-2), kUpperNop}, {kLowerNop, kUpperNop}});
    captured([] { ps2::halt("test"); });
    for (const Interpreter &in : kInterpreters) {
        const std::string out = captured([&] { in.run(1, 0x100); });
        EXPECT_EQ(out, "");
        EXPECT_LE(ps2::vu::regs(1)->vi[1], 86);
    }
}

}  // namespace
