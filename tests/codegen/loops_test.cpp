// Loop registers in the text of a unit function: which loops get host locals, and where the locals
// are loaded from the Cpu and stored back. The end-to-end behaviour is in tests/e2e/locals_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "recomp/codegen/generator.hpp"

namespace {

// A unit with one loop (L_00100008 back to itself) that reads r19, writes r2 and r3, leaves by a
// jump to L_00100020 and by falling through, and is also entered at its head by the entry switch.
std::string unit(const std::string &loop_line) {
    return "void unit_0000(Cpu &c, std::uint32_t entry, std::uint32_t depth) {\n"
           "    on_g_cpu(c);\n"
           "dispatch_entry:\n"
           "    switch (entry) {\n"
           "    case 1u: goto L_00100000;\n"
           "    case 2u: goto L_00100008;\n"
           "    default: bad_entry(c, 0x00100000u); return;\n"
           "    }\n"
           "L_00100000:\n"
           "    set32(c.r[2], c.r[4].w[0] + 1u);\n"
           "    c.budget -= 2;\n"
           "L_00100008:\n"
           "    c.r[3].sd[0] = static_cast<std::int8_t>(ld8((c.r[2].w[0])));\n" +
           loop_line +
           "    if (c.r[3].d[0] == 0ull) { goto L_00100020; }\n"
           "    { const bool t = c.r[2].d[0] != c.r[19].d[0]; set32(c.r[2], c.r[2].w[0] + 1u);  if (t) { if "
           "(c.budget < 0 && preempt(c)) { c.pc = 0x00100008u | kUnwind; return; } goto L_00100008; } }\n"
           "L_00100020:\n"
           "    { const std::uint32_t t = c.r[31].w[0]; c.pc = t; return; }\n"
           "}\n";
}

TEST(LoopLocals, ALoopWorksOnLocalsLoadedOnEveryWayInAndStoredOnEveryWayOut) {
    // The budget goes with the registers; r19 is only read, so it stays in the record.
    const std::string fill = "lb = c.budget; lr2 = c.r[2].d[0]; lr3 = c.r[3].d[0]; ";
    const std::string spill = "c.budget = lb; c.r[2].d[0] = lr2; c.r[3].d[0] = lr3; ";
    const std::string expected =
        "void unit_0000(Cpu &c, std::uint32_t entry, std::uint32_t depth) {\n"
        "    on_g_cpu(c);\n"
        "    std::int32_t lb;\n"
        "    std::uint64_t lr2, lr3;\n"
        "dispatch_entry:\n"
        "    switch (entry) {\n"
        "    case 1u: goto L_00100000;\n"
        "    case 2u: { " + fill + "goto L_00100008; }\n"
        "    default: bad_entry(c, 0x00100000u); return;\n"
        "    }\n"
        "L_00100000:\n"
        "    set32(c.r[2], c.r[4].w[0] + 1u);\n"
        "    c.budget -= 2;\n"
        "    " + fill + "\n"
        "L_00100008:\n"
        "    as_signed(lr3) = static_cast<std::int8_t>(ld8_wide((lr2), lb, c.budget));\n"
        "    lb -= 3;\n"
        "    if (lr3 == 0ull) { { " + spill + "goto L_00100020; } }\n"
        "    { const bool t = lr2 != c.r[19].d[0]; set32_sum(lr2, static_cast<std::uint32_t>(lr2) + 1u);  if (t) { if "
        "(lb < 0) { " + spill + "if (preempt(c)) { c.pc = 0x00100008u | kUnwind; return; } " + fill +
        "} goto L_00100008; } }\n"
        "    " + spill + "\n"
        "L_00100020:\n"
        "    { const std::uint32_t t = c.r[31].w[0]; c.pc = t; return; }\n"
        "}\n";
    EXPECT_EQ(recomp::promote_loops(unit("    c.budget -= 3;\n")), expected);
}

// An immediate added into a local is summed in 32 bits (set32_sum); other sums keep set32.
TEST(LoopLocals, ImmediateSumsIntoLocalsStayIn32Bits) {
    const std::string text = recomp::promote_loops(
        unit("    set32(c.r[5], c.r[2].w[0] - 4u);\n    set32(c.r[6], c.r[2].w[0] + c.r[5].w[0]);\n"
             "    set32(c.r[7], c.r[2].w[0] + static_cast<std::uint32_t>(static_cast<std::int16_t>((B + 0x10))));\n"));
    for (const char *form : {"set32_sum(lr5, static_cast<std::uint32_t>(lr2) - 4u);",
                             "set32(lr6, static_cast<std::uint32_t>(lr2) + static_cast<std::uint32_t>(lr5));",
                             "set32(lr7, static_cast<std::uint32_t>(lr2) + "
                             "static_cast<std::uint32_t>(static_cast<std::int16_t>((B + 0x10))));",
                             "set32(c.r[2], c.r[4].w[0] + 1u);"})
        EXPECT_NE(text.find(form), std::string::npos) << form << "\n" << text;
}

// A load or store at a local plus an immediate takes the 64-bit sum (ld*_wide, st*_wide); other
// addresses keep theirs.
TEST(LoopLocals, AccessesAtALocalPlusAnImmediateTakeThe64BitSum) {
    const std::string text = recomp::promote_loops(unit(
        "    set32(c.r[5], ld32((c.r[2].w[0] - 8u)));\n    set64(c.r[6], ld64((c.r[2].w[0] + 16u)));\n"
        "    set32(c.r[7], ld32((c.r[2].w[0] + static_cast<std::uint32_t>(static_cast<std::int16_t>((B + 0x10))))));\n"
        "    set32(c.r[8], ld16((0u + 16u)));\n    st16((c.r[2].w[0] + 2u), c.r[5].w[0]);\n"));
    for (const char *form :
         {"set32(lr5, ld32_wide((lr2 - 8u), lb, c.budget));", "set64(lr6, ld64_wide((lr2 + 16u), lb, c.budget));",
          "set32(lr7, ld32((static_cast<std::uint32_t>(lr2) + "
          "static_cast<std::uint32_t>(static_cast<std::int16_t>((B + 0x10)))), lb, c.budget));",
          "set32(lr8, ld16((0u + 16u), lb, c.budget));",
          "st16_wide((lr2 + 2u), static_cast<std::uint32_t>(lr5), lb, c.budget);"})
        EXPECT_NE(text.find(form), std::string::npos) << form << "\n" << text;
}

// A loop that only reads registers (a wait on memory) keeps them in the record and the budget in a
// local.
TEST(LoopLocals, ALoopThatOnlyReadsRegistersKeepsOnlyTheBudgetInALocal) {
    const std::string text = recomp::promote_loops(
        "void unit_0000(Cpu &c, std::uint32_t entry, std::uint32_t depth) {\n"
        "    on_g_cpu(c);\n"
        "L_00100000:\n"
        "    c.budget -= 3;\n"
        "    if (ld32((c.r[4].w[0] + 8u)) == 0u) { if (c.budget < 0 && preempt(c)) { c.pc = 0x00100000u | kUnwind; "
        "return; } goto L_00100000; }\n"
        "    { const std::uint32_t t = c.r[31].w[0]; c.pc = t; return; }\n"
        "}\n");
    EXPECT_NE(text.find("    std::int32_t lb;\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("std::uint64_t"), std::string::npos) << text;
    EXPECT_NE(text.find("    lb -= 3;\n    if (ld32((c.r[4].w[0] + 8u), lb, c.budget) == 0u) { if (lb < 0) { "
                        "c.budget = lb; if (preempt(c)) {"),
              std::string::npos)
        << text;
}

// An access that does not take the budget's local along (an unaligned one here) keeps the budget in
// the record.
TEST(LoopLocals, AWholeRegisterIsLoadedAndStoredWhole) {
    const std::string text = recomp::promote_loops(unit("    lwl(c.r[5], (c.r[2].w[0] + 3u));\n"));
    EXPECT_NE(text.find("    Reg128 qr5;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("lwl(qr5, (static_cast<std::uint32_t>(lr2) + 3u));"), std::string::npos) << text;
    EXPECT_NE(text.find("qr5 = c.r[5]; "), std::string::npos) << text;
    EXPECT_NE(text.find("c.r[5] = qr5; "), std::string::npos) << text;
    EXPECT_EQ(text.find("lb"), std::string::npos) << text;
}

// A loop that hands the Cpu to anything that may read or write its registers keeps its text.
TEST(LoopLocals, LoopsThatHandTheCpuToACallKeepTheirText) {
    for (const char *line : {"    c.pc = 0x00100010u; syscall(c, 0x0010000Cu); if (c.pc != 0x00100010u) return;\n",
                             "    probe(c, 0x0010000Cu);\n",
                             "    { if (depth < kMaxDepth) unit_0000(c, 1u, depth + 1u); else { c.pc = 0x00100000u; "
                             "return; } if (c.pc != 0x00100010u) [[unlikely]] return; }\n",
                             "    c.pc = t; [[clang::musttail]] return dispatch(c, 0u, depth);\n"}) {
        const std::string text = unit(line);
        EXPECT_EQ(recomp::promote_loops(text), text) << line;
    }
}

// A loop whose only multiply-unit work is multiplies into pipe 0 and reads of its HI and LO keeps
// HI and LO in locals too; any other use of them leaves both in the record.
TEST(LoopLocals, MultipliesIntoPipeZeroKeepHiAndLoInLocals) {
    const std::string mult =
        recomp::promote_loops(unit("    mmi::multu(c, 0, c.r[2].w[0], c.r[3].w[0]);\n    c.r[4].d[0] = c.hi.d[0];\n"));
    for (const char *form :
         {"    std::uint64_t lhi, llo, lr2, lr3, lr4;\n",
          "mmi::multu(lhi, llo, static_cast<std::uint32_t>(lr2), static_cast<std::uint32_t>(lr3));", "lr4 = lhi;",
          "lhi = c.hi.d[0]; llo = c.lo.d[0]; goto L_00100008;", "c.hi.d[0] = lhi; c.lo.d[0] = llo; goto L_00100020;"})
        EXPECT_NE(mult.find(form), std::string::npos) << form << "\n" << mult;
    for (const char *line : {"    mmi::mult(c, 1, c.r[2].w[0], c.r[3].w[0]);\n",
                             "    mmi::mult(c, 0, c.r[2].w[0], c.r[3].w[0]); mmi::div(c, 0, c.r[2].w[0], 3u);\n",
                             "    mmi::mult(c, 0, c.r[2].w[0], c.r[3].w[0]); c.hi.d[0] = c.r[2].d[0];\n",
                             "    mmi::mult(c, 0, c.r[2].w[0], c.r[3].w[0]); c.r[4].d[0] = c.lo.d[1];\n"}) {
        const std::string text = recomp::promote_loops(unit(line));
        EXPECT_EQ(text.find("llo"), std::string::npos) << line << text;
        EXPECT_NE(text.find("(c, "), std::string::npos) << line << text;
    }
}

}  // namespace
