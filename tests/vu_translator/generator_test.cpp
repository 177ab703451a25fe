// The program generator's function text: two whole functions word for word, then the pieces that
// depend on the program's shape (refusals, I-bit pairs, the integer register a branch sees, flag
// updates, the pending quotient, the E bit on a branch, the pair limit) as text checks. Whether the
// text computes what the interpreters compute is VuDiff's question.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "ps2/vu_timing_programs.hpp"
#include "vu_translator/programs.hpp"

namespace {

using namespace vu_encode;
using ps2::tarnwick::generate;
using ps2::tarnwick::Input;
using vu_programs::program;

std::string text_of(const Input &in, std::string *name_out = nullptr) {
    std::string name;
    std::string text = generate(in, name);
    if (name_out) *name_out = name;
    return text;
}

bool has(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

// A function's head: the name and the locals every program has.
std::string head(const std::string &fn) {
    return "void " + fn +
           "(Vu0Regs &r, std::uint8_t *mem) {\n    FlagPipe fl;\n    fl.start(r);\n"
           "    bool pend = false, pendj = false, ending = false;\n    std::uint32_t jpc = 0;\n    (void)pend;\n"
           "    (void)pendj;\n    (void)ending;\n    (void)jpc;\n    std::uint32_t steps = 0;\n";
}

const std::pair<std::uint32_t, std::uint32_t> kNop3[3] = {
    {kLowerNop, kUpperNop}, {kLowerNop, kUpperNop}, {kLowerNop, kUpperNop}};

TEST(VuGen, WholeVu1Function) {
    // ADD into vf1 (no reader of its shadow, no flag reader), IADDI vi1 with the E bit, the delay slot.
    const Input in =
        program(1, 0, {{kLowerNop, add(kXyzw, 1, 2, 3)}, {iaddi(1, 1, 1), end(kUpperNop)}, {kLowerNop, kUpperNop}});
    std::string name;
    const std::string text = text_of(in, &name);
    const std::string fn = fmt::format("vu1_{:016X}", in.key);
    EXPECT_EQ(name, fn);
    const std::string prefix =
        "if (steps >= 1000000u) { std::fprintf(stderr, \"[vu1] program at 0x0000 did not end\\n\"); r.vi[1] = i1; "
        "return; } if (!(steps & 255u) && vu::stopped()) { r.vi[1] = i1; return; } ++steps; ";
    EXPECT_EQ(text, head(fn) +
                        "    v4u n2 = vfix(vload(r.vf[2]));\n"
                        "    v4u n3 = vfix(vload(r.vf[3]));\n"
                        "    std::uint16_t i1 = r.vi[1];\n"
                        "    goto L_0000;\n"
                        "L_0000: { " +
                        prefix +
                        "++fl.t; const v4u uv = vaddn(n2, n3); vstore(r.vf[1], uv); }\n"
                        "L_0008: { " +
                        prefix +
                        "++fl.t; set_vi(i1, i1 + 1u); ending = true; }\n"
                        "L_0010: { " +
                        prefix +
                        "++fl.t; }\n"
                        "    if (ending) { r.vi[1] = i1; r.tpc = 24u; return; }\n"
                        "    r.vi[1] = i1; vu::interpret(1, 24u);\n"
                        "    return;\n"
                        "dispatch:\n"
                        "    r.vi[1] = i1; vu::interpret(1, jpc);\n"
                        "    return;\n"
                        "}\n\n");
}

TEST(VuGen, WholeVu0Function) {
    // VU0: exact per-lane arithmetic with the flags always kept, its 256-quadword memory, its unit
    // number at the exits; vf1.x is read by the MUL two pairs after the ADD writes it (stall 2).
    const Input in = program(
        0, 0x40, {{kLowerNop, add(kX, 1, 2, 3)}, {lq(kX, 4, 0, 1), end(kUpperNop)}, {kLowerNop, mul(kX, 5, 1, 1)}});
    const std::string fn = fmt::format("vu0_{:016X}", in.key);
    const std::string prefix =
        "if (steps >= 1000000u) { std::fprintf(stderr, \"[vu0] program at 0x0040 did not end\\n\"); return; } "
        "if (!(steps & 255u) && vu::stopped()) return; ++steps; ";
    EXPECT_EQ(text_of(in),
              head(fn) +
                  "    goto L_0040;\n"
                  "L_0040: { " +
                  prefix +
                  "++fl.t; const std::uint32_t ux = fp::add(r.vf[2].w[0], r.vf[3].w[0]); r.vf[1].w[0] = ux; "
                  "flags(r, r.vf[1], 8u); fl.set_mac(r.mac, r.status); }\n"
                  "L_0048: { " +
                  prefix +
                  "++fl.t; { const std::uint8_t *q = qword<255u>(mem, r.vi[0] + 1u); vstore(r.vf[4], "
                  "vsel(vload(r.vf[4]), vload_ptr(q), v4u{0xFFFFFFFFu, 0u, 0u, 0u})); } ending = true; }\n"
                  "L_0050: { " +
                  prefix +
                  "fl.t += 3u; const std::uint32_t ux = fp::mul(r.vf[1].w[0], r.vf[1].w[0]); r.vf[5].w[0] = ux; "
                  "flags(r, r.vf[5], 8u); fl.set_mac(r.mac, r.status); }\n"
                  "    if (ending) { r.tpc = 88u; return; }\n"
                  "    vu::interpret(0, 88u);\n"
                  "    return;\n"
                  "dispatch:\n"
                  "    vu::interpret(0, jpc);\n"
                  "    return;\n"
                  "}\n\n");
}

TEST(VuGen, RefusedProgramsAndPairsLeftToTheInterpreter) {
    // A plan that would need a 25th state at one pair refuses a VU1 program.
    const vu_timing::Program fan = vu_timing::fan_in(25);
    Input wide;
    wide.unit = 1;
    wide.code.assign(0x4000, 0);
    std::copy(fan.code.begin(), fan.code.end(), wide.code.begin());
    wide.key = vu_programs::key_of(wide);
    std::string name = "x";
    EXPECT_EQ(generate(wide, name), "");
    EXPECT_EQ(name, "");

    // VU0 needs no escape, no register jump and no GIF transfer; VU1 takes them.
    struct Case {
        const char *what;
        std::uint32_t lo;
        const char *vu1_text;
    };
    for (const Case c : {Case{"XGKICK", xgkick(3), "vu::kick(1, i3); "},
                         Case{"JR", jr(3), "jpc = (static_cast<std::uint32_t>(i3) * 8u) & 16383u; pendj = true; "},
                         Case{"untranslatable", lower_special(0x44, 0, 0, 0), "vu::interpret(1, 8u); return; "}}) {
        const vu_programs::Pairs pairs = {
            {kLowerNop, kUpperNop}, {c.lo, kUpperNop}, {kLowerNop, end(kUpperNop)}, {kLowerNop, kUpperNop}};
        EXPECT_EQ(text_of(program(0, 0, pairs), &name), "") << c.what;
        EXPECT_EQ(name, "") << c.what;
        const std::string vu1 = text_of(program(1, 0, pairs), &name);
        EXPECT_NE(name, "") << c.what;
        EXPECT_TRUE(has(vu1, c.vu1_text)) << c.what << "\n" << vu1;
    }
    // A branch in a branch's delay slot goes to the interpreter at the first branch, before any of
    // the pair's results are stored.
    const std::string slot = text_of(
        program(1, 0, {{kLowerNop, kUpperNop}, {b(2), add(kX, 1, 2, 3)}, {b(2), kUpperNop}, {kLowerNop, kUpperNop}}));
    EXPECT_TRUE(has(slot, "const v4u uv = vaddn(n2, n3); vu::interpret(1, 8u); return; vstore(r.vf[1]")) << slot;
}

TEST(VuGen, IBitPairSetsIAfterItsUpperReadsTheOldOne) {
    const std::string text = text_of(
        program(1, 0, {{0x3F800000u, imm(muli(kXyzw, 1, 2))}, {kLowerNop, end(kUpperNop)}, {kLowerNop, kUpperNop}}));
    EXPECT_TRUE(has(text, "const v4u uv = vmuln(n2, vfix(vsplat(r.i))); r.i = 1065353216u; vstore(r.vf[1], uv); "))
        << text;
}

TEST(VuGen, BranchSeesTheIntegerRegisterFromBeforeThePairAheadOfIt) {
    // IADDI vi1 then IBNE on vi1: reached only by falling through, the branch compares bk, which the
    // IADDI's pair fills with vi1's old value.
    const std::string fixed = text_of(program(1, 0,
                                              {{iaddi(1, 1, 1), kUpperNop},
                                               {ibne(1, 0, 1), kUpperNop},
                                               {kLowerNop, kUpperNop},
                                               {kLowerNop, end(kUpperNop)},
                                               {kLowerNop, kUpperNop}}));
    EXPECT_TRUE(has(fixed, "++fl.t; next_bk = i1; set_vi(i1, i1 + 1u); bk = next_bk; }")) << fixed;
    EXPECT_TRUE(has(fixed, "pend = 0u != bk; ")) << fixed;
    EXPECT_FALSE(has(fixed, "(bi == ")) << fixed;

    // The same branch as the program's entry (reached again through a loop back to the IADDI) or
    // as a branch target: whether the pair before it wrote vi1 is known only when it runs.
    const vu_programs::Pairs loop = {{iaddi(1, 1, 1), kUpperNop},                      // 0x00
                                     {ibne(1, 0, 3), kUpperNop},                       // 0x08 -> 0x28
                                     {kLowerNop, kUpperNop},      {b(-4), kUpperNop},  // 0x18 -> 0x00
                                     {kLowerNop, kUpperNop},      {kLowerNop, end(kUpperNop)}, {kLowerNop, kUpperNop}};
    Input at_entry = program(1, 0, loop);
    at_entry.entry = 8;
    at_entry.key = vu_programs::key_of(at_entry);
    vu_programs::Pairs to_target = loop;
    to_target[3].first = b(-3);  // 0x18 -> 0x08
    for (const Input &in : {at_entry, program(1, 0, to_target)}) {
        const std::string text = text_of(in);
        EXPECT_TRUE(has(text, "pend = 0u != (bi == 1 ? bk : i1); ")) << text;
        EXPECT_TRUE(has(text, "next_bk = i1; set_vi(i1, i1 + 1u); bk = next_bk; bi = 1u; ")) << text;
    }
    EXPECT_TRUE(has(text_of(program(1, 0, to_target)), "++fl.t; bi = 0u; }\n")) << "the B's delay slot";
}

TEST(VuGen, FlagUpdatesOnlyWhereAReaderCanSeeThem) {
    // No MAC or status reader: no flag update anywhere.
    const vu_programs::Pairs plain = {{kLowerNop, add(kXyzw, 1, 2, 3)},
                                      {kLowerNop, mul(kXyzw, 4, 1, 2)},
                                      {kLowerNop, end(kUpperNop)},
                                      {kLowerNop, kUpperNop}};
    EXPECT_FALSE(has(text_of(program(1, 0, plain)), "flags("));
    // An update is left out when another comes before any reader can see it...
    const std::string later = text_of(program(1, 0,
                                              {{kLowerNop, add(kXyzw, 1, 2, 3)},
                                               kNop3[0],
                                               kNop3[1],
                                               kNop3[2],
                                               {kLowerNop, mul(kXyzw, 4, 1, 2)},
                                               kNop3[0],
                                               kNop3[1],
                                               kNop3[2],
                                               {fmand(1, 2), kUpperNop},
                                               {kLowerNop, end(kUpperNop)},
                                               {kLowerNop, kUpperNop}}));
    EXPECT_TRUE(has(later, "vstore(r.vf[1], uv); n1 = uv; }")) << later;
    EXPECT_TRUE(has(later, "vstore(r.vf[4], uv); flags(r, uv, 15u); fl.set_mac(r.mac, r.status); ")) << later;
    // ... but not when a reader within three pairs of the next update still sees it (flags show
    // four cycles late), nor at the end of the program, after which anything may read them.
    const std::string near = text_of(program(1, 0,
                                             {{kLowerNop, add(kXyzw, 1, 2, 3)},
                                              {kLowerNop, mul(kXyzw, 4, 1, 2)},
                                              kNop3[0],
                                              kNop3[1],
                                              {fmand(1, 2), kUpperNop},
                                              {kLowerNop, end(sub(kX, 5, 1, 2))},
                                              {kLowerNop, kUpperNop}}));
    EXPECT_TRUE(has(near, "vstore(r.vf[1], uv); flags(r, uv, 15u); fl.set_mac(r.mac, r.status); ")) << near;
    EXPECT_TRUE(has(near, "vstore(r.vf[4], uv); flags(r, uv, 15u); fl.set_mac(r.mac, r.status); ")) << near;
    EXPECT_TRUE(has(near, "flags(r, uv, 8u); fl.set_mac(r.mac, r.status); ")) << near;
}

TEST(VuGen, PendingQuotientLandsBeforeEveryExit) {
    const std::string text =
        text_of(program(1, 0, {{div(1, 0, 2, 0), kUpperNop}, {kLowerNop, end(kUpperNop)}, {kLowerNop, kUpperNop}}));
    EXPECT_TRUE(has(text, "if (ending) { fl.flush_q(r); r.tpc = 24u; return; }")) << text;
    EXPECT_TRUE(has(text, "    fl.flush_q(r); vu::interpret(1, 24u);\n")) << text;
    EXPECT_TRUE(has(text, "    fl.flush_q(r); vu::interpret(1, jpc);\n")) << text;
}

TEST(VuGen, EBitOnABranchEndsAtTheTargetWhenTaken) {
    const std::string text = text_of(program(1, 0,
                                             {{ibne(1, 0, 2), end(kUpperNop)},  // -> 0x18
                                              {kLowerNop, kUpperNop},
                                              {kLowerNop, kUpperNop},
                                              {kLowerNop, end(kUpperNop)},
                                              {kLowerNop, kUpperNop}}));
    EXPECT_TRUE(has(text,
                    "    if (ending) { r.tpc = pend ? 24u : 16u; return; }\n"
                    "    if (pend) { pend = false; goto L_0018; }\n"))
        << text;
}

TEST(VuGen, EndlessProgramsGiveUpWithTheirUnitAndEntry) {
    // B to itself: the delay slot runs between turns. VU1 stores its integer registers first.
    const vu_programs::Pairs loop = {{iaddi(2, 2, 1), kUpperNop}, {b(-2), kUpperNop}, {kLowerNop, kUpperNop}};
    const std::string vu0 = text_of(program(0, 0x80, loop)), vu1 = text_of(program(1, 0x80, loop));
    EXPECT_TRUE(has(vu0, "std::fprintf(stderr, \"[vu0] program at 0x0080 did not end\\n\"); return; }")) << vu0;
    EXPECT_TRUE(has(vu1, "std::fprintf(stderr, \"[vu1] program at 0x0080 did not end\\n\"); r.vi[2] = i2; return; }"))
        << vu1;
    EXPECT_TRUE(has(vu1, "if (!(steps & 255u) && vu::stopped()) { r.vi[2] = i2; return; } ++steps; ")) << vu1;
}

}  // namespace
