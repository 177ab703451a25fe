// Every integer operation of the general-purpose registers, run through translated code
// (guest/integer.S) and compared with reference arithmetic written here from the instruction
// set's definitions, over a table of edge values and a few hundred random ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

// A 32-bit result as the 64-bit register holds it.
u64 sx(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }
// The low word is all that the 32-bit operations read; the upper half of a source register has no
// effect on their result.
u32 lo(u64 v) { return static_cast<u32>(v); }

using Ref = std::function<u64(u64 a, u64 b, u64 old)>;
// Pairs a guest routine's symbol with the function that computes its expected 64-bit result. `old`
// is what the destination held before, needed only by the conditional moves.
struct Op {
    std::string symbol;
    Ref ref;
};

// Builds the table the test walks. Each name must match a symbol of the guest program exactly, and
// the lambdas capture by value because they outlive the loops that make them. The name also
// decides how often an operation is run: the test takes an underscore to mean that only one
// register is read.
std::vector<Op> operations() {
    std::vector<Op> ops;
    const auto add = [&](std::string symbol, Ref ref) { ops.push_back({std::move(symbol), std::move(ref)}); };

    for (unsigned sa : {0u, 1u, 31u}) {
        const std::string t = std::to_string(sa);
        add("sll_" + t, [sa](u64 a, u64, u64) { return sx(lo(a) << sa); });
        // Even a shift by 0 sign-extends: srl_0 of 0x80000000 gives 0xFFFFFFFF80000000.
        add("srl_" + t, [sa](u64 a, u64, u64) { return sx(lo(a) >> sa); });
        // The shift is done on a signed word, so bit 31 of the low half fills in from the left:
        // 0x80000000 by 31 gives all ones, whatever the upper half holds.
        add("sra_" + t, [sa](u64 a, u64, u64) { return sx(static_cast<u32>(static_cast<s32>(lo(a)) >> sa)); });
    }
    for (unsigned sa : {0u, 31u}) {
        const std::string t = std::to_string(sa);
        add("dsll_" + t, [sa](u64 a, u64, u64) { return a << sa; });
        // The 32 forms add 32 to the encoded amount, so 0 and 31 here test shifts by 32 and 63,
        // the largest a 64-bit value allows in C++.
        add("dsll32_" + t, [sa](u64 a, u64, u64) { return a << (sa + 32); });
        add("dsrl_" + t, [sa](u64 a, u64, u64) { return a >> sa; });
        add("dsrl32_" + t, [sa](u64 a, u64, u64) { return a >> (sa + 32); });
        add("dsra_" + t, [sa](u64 a, u64, u64) { return static_cast<u64>(static_cast<s64>(a) >> sa); });
        add("dsra32_" + t, [sa](u64 a, u64, u64) { return static_cast<u64>(static_cast<s64>(a) >> (sa + 32)); });
    }
    // Variable shifts take the amount from the low 5 or 6 bits of the second operand.
    add("sllv", [](u64 a, u64 b, u64) { return sx(lo(a) << (b & 31)); });
    // The mask matters for the larger inputs: an amount of 33 shifts by 1, and 32 or 64 shifts by
    // 0.
    add("srlv", [](u64 a, u64 b, u64) { return sx(lo(a) >> (b & 31)); });
    add("srav", [](u64 a, u64 b, u64) { return sx(static_cast<u32>(static_cast<s32>(lo(a)) >> (b & 31))); });
    add("dsllv", [](u64 a, u64 b, u64) { return a << (b & 63); });
    add("dsrlv", [](u64 a, u64 b, u64) { return a >> (b & 63); });
    add("dsrav", [](u64 a, u64 b, u64) { return static_cast<u64>(static_cast<s64>(a) >> (b & 63)); });

    // Overflow is not modelled: the trapping forms wrap like the others.
    for (const char *name : {"add", "addu"}) add(name, [](u64 a, u64 b, u64) { return sx(lo(a) + lo(b)); });
    // The subtraction is done on unsigned words, where wrapping is defined, and sign-extended
    // afterwards: 0 - 1 gives 0xFFFFFFFF and then 64 ones.
    for (const char *name : {"sub", "subu"}) add(name, [](u64 a, u64 b, u64) { return sx(lo(a) - lo(b)); });
    for (const char *name : {"dadd", "daddu"}) add(name, [](u64 a, u64 b, u64) { return a + b; });
    for (const char *name : {"dsub", "dsubu"}) add(name, [](u64 a, u64 b, u64) { return a - b; });
    add("and", [](u64 a, u64 b, u64) { return a & b; });
    add("or", [](u64 a, u64 b, u64) { return a | b; });
    add("xor", [](u64 a, u64 b, u64) { return a ^ b; });
    add("nor", [](u64 a, u64 b, u64) { return ~(a | b); });
    // Comparisons use all 64 bits. With a all ones and b = 1, slt gives 1 because a is -1, while
    // sltu gives 0.
    add("slt", [](u64 a, u64 b, u64) { return u64{static_cast<s64>(a) < static_cast<s64>(b)}; });
    add("sltu", [](u64 a, u64 b, u64) { return u64{a < b}; });

    // The tag is the immediate as spelled in the symbol, with "m" for a minus sign: -32768 makes
    // addi_m32768.
    const std::pair<s32, const char *> signed_imms[] = {
        {0, "0"}, {1, "1"}, {32767, "32767"}, {-1, "m1"}, {-32768, "m32768"}};
    for (const auto &[v, tag] : signed_imms) {
        const s32 imm = v;
        const std::string t = tag;
        // The immediate is added as a 32-bit word and the sum sign-extended: 0x7FFFFFFF + 1
        // becomes 0xFFFFFFFF80000000.
        add("addi_" + t, [imm](u64 a, u64, u64) { return sx(lo(a) + static_cast<u32>(imm)); });
        add("addiu_" + t, [imm](u64 a, u64, u64) { return sx(lo(a) + static_cast<u32>(imm)); });
        // For the immediate 1 only the two word additions are in the table.
        if (imm == 1) continue;
        // Going through s64 extends the sign before the unsigned addition, so -1 becomes 64 ones
        // and a = 1 gives 0.
        add("daddi_" + t, [imm](u64 a, u64, u64) { return a + static_cast<u64>(s64{imm}); });
        add("daddiu_" + t, [imm](u64 a, u64, u64) { return a + static_cast<u64>(s64{imm}); });
        add("slti_" + t, [imm](u64 a, u64, u64) { return u64{static_cast<s64>(a) < s64{imm}}; });
        // Unsigned against the sign-extended immediate: -1 is the largest value there is.
        add("sltiu_" + t, [imm](u64 a, u64, u64) { return u64{a < static_cast<u64>(s64{imm})}; });
    }
    // Logical immediates are zero-extended, unlike the arithmetic ones: andi with 0xFFFF clears
    // bits 16 to 63. The symbols carry the value in decimal, so 0x8000 is andi_32768.
    for (u64 imm : {0ull, 0x8000ull, 0xFFFFull}) {
        const std::string t = std::to_string(imm);
        add("andi_" + t, [imm](u64 a, u64, u64) { return a & imm; });
        add("ori_" + t, [imm](u64 a, u64, u64) { return a | imm; });
    }
    for (u64 imm : {0x1234ull, 0xFFFFull})
        add("xori_" + std::to_string(imm), [imm](u64 a, u64, u64) { return a ^ imm; });
    // From 0x8000 up the shifted value has bit 31 set and the register's upper half fills with
    // ones: 0x8000 gives 0xFFFFFFFF80000000.
    for (u32 imm : {0u, 0x1234u, 0x7FFFu, 0x8000u, 0xFFFFu})
        add("lui_" + std::to_string(imm), [imm](u64, u64, u64) { return sx(imm << 16); });

    // The condition looks at all 64 bits of b, so 0x8000000000000000 counts as non-zero although
    // its low word is 0.
    add("movz", [](u64 a, u64 b, u64 old) { return b == 0 ? a : old; });
    add("movn", [](u64 a, u64 b, u64 old) { return b != 0 ? a : old; });
    // With register 0 as the condition, movz has to move every time and movn never.
    add("movz_r0", [](u64 a, u64, u64) { return a; });
    add("movn_r0", [](u64, u64, u64 old) { return old; });
    // The most negative word is its own negation: 0x80000000 gives 0xFFFFFFFF80000000.
    add("neg", [](u64 a, u64, u64) { return sx(0u - lo(a)); });
    add("dneg", [](u64 a, u64, u64) { return 0 - a; });
    add("ones", [](u64, u64, u64) { return ~0ull; });
    add("to_r0", [](u64 a, u64, u64) { return a; });
    add("no_effect", [](u64 a, u64, u64) { return a; });
    return ops;
}

// Gives 21 edge values around the shift widths, the 16-bit immediate limits and the sign bits of
// words and doublewords, then 12 random ones, 33 in all. The fixed seed makes every run use the
// same values, so a failure can be repeated.
std::vector<u64> inputs() {
    std::vector<u64> values = {0,
                               1,
                               2,
                               31,
                               32,
                               33,
                               63,
                               64,
                               0x7FFF,
                               0x8000,
                               0xFFFF,
                               0x7FFFFFFF,
                               0x80000000,  // a word's sign bit without the sign extension
                               0xFFFFFFFF,
                               0xFFFFFFFF80000000ull,
                               0x7FFFFFFFFFFFFFFFull,
                               0x8000000000000000ull,
                               0xFFFFFFFFFFFFFFFFull,
                               0xFFFFFFFFFFFF8000ull,
                               0x123456789ABCDEF0ull,
                               0xFEDCBA9876543210ull};
    std::mt19937_64 random(2024);
    for (int i = 0; i < 12; ++i) values.push_back(random());
    return values;
}

class CodegenInteger : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
    }
};

// Runs each operation over pairs of inputs, 33 * 33 = 1089 calls for one that reads two registers,
// and compares the whole low doubleword of register 2 with the reference.
TEST_F(CodegenInteger, EveryOperationMatchesTheReference) {
    ps2::Cpu &c = e2e::cpu();
    const std::vector<u64> values = inputs();
    constexpr u64 kUpper = 0xA5A5A5A5C3C3C3C3ull;
    // Serves both as register 6 and as the reference's `old`, so a conditional move that does not
    // move is expected to give this value.
    constexpr u64 kOld = 0x0BAD0BAD0BAD0BADull;
    for (const Op &op : operations()) {
        const u32 address = e2e::symbol(op.symbol);
        ASSERT_NE(address, 0u) << op.symbol;
        // Shifts by a constant and immediate forms read one register.
        const bool unary = op.symbol.find('_') != std::string::npos && !op.symbol.starts_with("mov");
        int failures = 0;
        for (u64 a : values) {
            for (u64 b : values) {
                // Operands are written to the registers directly because the arguments of
                // e2e::call are 32-bit values, which would lose the upper half.
                c.r[4].d[0] = a;
                c.r[5].d[0] = b;
                c.r[6].d[0] = kOld;
                c.r[2].d[1] = kUpper;
                c.r[4].d[1] = kUpper;
                const e2e::Outcome out = e2e::call(address);
                ASSERT_TRUE(out.returned) << op.symbol << ": " << out.halt;
                const u64 want = op.ref(a, b, kOld);
                // The counter goes up on every mismatch, but only the first four are printed; the
                // check after the loops still reports the total.
                if (c.r[2].d[0] != want && failures++ < 4) {
                    ADD_FAILURE() << op.symbol << "(0x" << std::hex << a << ", 0x" << b << ") = 0x" << c.r[2].d[0]
                                  << ", want 0x" << want;
                }
                // Only the low doubleword of a destination changes, and register 0 stays zero.
                EXPECT_EQ(c.r[2].d[1], kUpper) << op.symbol;
                EXPECT_EQ(c.r[4].d[1], kUpper) << op.symbol;
                EXPECT_EQ(c.r[0].d[0], 0u) << op.symbol;
                EXPECT_EQ(c.r[0].d[1], 0u) << op.symbol;
                // One value of b is enough when the operation does not read it. neg, dneg and ones
                // have no underscore in their names, so they go through all pairs although their
                // references ignore b.
                if (unary) break;
            }
        }
        EXPECT_EQ(failures, 0) << op.symbol;
    }
}

}  // namespace
