#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "recomp/decoder.hpp"
#include "recomp/elf.hpp"
#include "recomp/guest_files.hpp"

namespace {

using recomp::decode;
using recomp::Op;

// The control-flow classes, written out from the processor's behaviour; everything else falls
// through (class 0).
const std::map<std::string, int> kControl = {
    {"Bltz", 1},    {"Bgez", 1},    {"Beq", 1},     {"Bne", 1},     {"Blez", 1},    {"Bgtz", 1},
    {"Bc0f", 1},    {"Bc0t", 1},    {"Bc1f", 1},    {"Bc1t", 1},    {"Bc2f", 1},    {"Bc2t", 1},
    {"Bltzl", 2},   {"Bgezl", 2},   {"Beql", 2},    {"Bnel", 2},    {"Blezl", 2},   {"Bgtzl", 2},
    {"Bc0fl", 2},   {"Bc0tl", 2},   {"Bc1fl", 2},   {"Bc1tl", 2},   {"Bc2fl", 2},   {"Bc2tl", 2},
    {"J", 3},       {"Jal", 4},     {"Bltzal", 4},  {"Bgezal", 4},  {"Bltzall", 4}, {"Bgezall", 4},
    {"Jr", 5},      {"Jalr", 6},    {"Invalid", 7}, {"Eret", 7},
};

int expected_flow(const std::string &name) {
    const auto it = kControl.find(name);
    return it == kControl.end() ? 0 : it->second;
}

// Every operation, assembled by GNU as for the R5900: the symbol over each word names what it must
// decode to, and every branch and jump in the fixture goes to "target".
TEST(Decoder, EveryOperationFromTheAssemblerFixture) {
    const recomp::Image image = recomp::Image::load(guest::elf_path("recomp_ops"));
    const auto symbols = guest::symbols("recomp_ops");
    const std::uint32_t target = guest::symbol(symbols, "target").address;

    std::set<std::string> seen;
    int words = 0;
    for (const auto &[address, symbol] : image.functions) {
        if (!symbol.starts_with("op_")) continue;
        const std::string expected = symbol.substr(3, symbol.find('_', 3) - 3);
        const std::uint64_t w = image.word(address);
        ASSERT_TRUE(w >> 32) << symbol;
        const recomp::Insn in = decode(static_cast<std::uint32_t>(w), address);
        EXPECT_EQ(in.pc, address);
        EXPECT_EQ(in.word, static_cast<std::uint32_t>(w));
        EXPECT_STREQ(recomp::name(in.op), expected.c_str()) << symbol << " word " << std::hex << in.word;
        const int f = recomp::flow(in.op);
        EXPECT_EQ(f, expected_flow(expected)) << symbol;
        EXPECT_EQ(recomp::has_delay_slot(in.op), f >= 1 && f <= 6) << symbol;
        if (f >= 1 && f <= 4) EXPECT_EQ(in.branch_target_of(), target) << symbol;
        seen.insert(expected);
        ++words;
    }
    EXPECT_GE(words, 352);
    // The fixture names every operation once at least, and nothing the decoder does not know.
    std::set<std::string> all;
    for (std::uint32_t v = 0; v < recomp::kOpCount; ++v) all.insert(recomp::name(static_cast<Op>(v)));
    EXPECT_EQ(all.size(), 352u);
    EXPECT_EQ(seen, all);
    EXPECT_STREQ(recomp::name(Op::Invalid), "Invalid");
    EXPECT_STREQ(recomp::name(static_cast<Op>(351)), "Vrxor");
}

// Hand-made words for what an assembler will not produce: fields that must be zero but are not,
// and the holes of the decode tables.
TEST(Decoder, EdgeWords) {
    struct Case {
        std::uint32_t word;
        Op op;
    };
    const Case cases[] = {
        {0x00000000, Op::Sll},      // the usual nop
        {0x03E21100, Op::Sll},      // rs not zero
        {0x03E0F808 | 0x001F07C0, Op::Jr},  // rt, rd and sa not zero
        {0x40000000, Op::Mfc0},     {0x401FFFFF, Op::Mfc0}, {0x409FFFFF, Op::Mtc0},
        {0x41040000, Op::Invalid},  // BC0 with rt 4
        {0x451F0000, Op::Invalid},  // BC1 with rt 31
        {0x49050000, Op::Invalid},  // BC2 with rt 5
        {0x41030000, Op::Bc0tl},    {0x49030000, Op::Bc2tl},
        {0x70000130, Op::Pmfhl},    // sa 4
        {0x70000170, Op::Invalid},  // sa 5
        {0x700007F0, Op::Invalid},  // sa 31
        {0x70000031, Op::Pmthl},    {0x70000071, Op::Invalid},  // Pmthl with sa 1
        {0x46801020, Op::CvtSW},    {0x46801021, Op::Invalid},  // word format, function 33
        {0x46200000, Op::Invalid},  // double format
        {0x46A00020, Op::Invalid},  // long format
        {0x42000010, Op::Invalid},  // COP0 function 16 under rs 16
        {0x42200018, Op::Invalid},  // COP0 rs 17
        {0x44600000, Op::Invalid},  // COP1 rs 3
        {0x48600000, Op::Invalid},  // COP2 rs 3
        {0x4A000000, Op::Vaddbc},   // rs 16: the vector table
        {0x4BE0003C | (16u << 6), Op::Vrnext}, {0x4BE0003C | (17u << 6), Op::Invalid},
        {0x4BE0003E | (12u << 6), Op::Invalid},  // row 2 column 12
        {0x4BE0003F | (10u << 6), Op::Invalid},  // row 3 column 10
        {0x4A000033, Op::Invalid},  // vector function 51
        {0x70000002, Op::Invalid},  // MMI function 2: MIPS32's MUL does not exist here
        {0x70000020, Op::Madd1},    // MIPS32's CLZ encoding is MADD1 here
    };
    for (const Case &c : cases)
        EXPECT_EQ(decode(c.word, 0x1000).op, c.op) << std::hex << c.word << " gives " << recomp::name(decode(c.word, 0x1000).op);
    for (std::uint32_t p : {19u, 29u, 48u, 50u, 52u, 53u, 56u, 58u, 59u, 60u, 61u})
        EXPECT_EQ(decode(p << 26 | 0x1234, 0).op, Op::Invalid) << p;
}

TEST(Decoder, BranchTargetsAndTheirRegions) {
    // J takes its 256 MiB region from the delay slot's address.
    EXPECT_EQ(decode(0x08000000, 0x0FFFFFFC).branch_target_of(), 0x10000000u);
    EXPECT_EQ(decode(0x0BFFFFFF, 0x0FFFFFFC).branch_target_of(), 0x1FFFFFFCu);
    EXPECT_EQ(decode(0x0C000040, 0x80100000).branch_target_of(), 0x80000100u);
    // Offset -1 lands on the branch itself; the arithmetic wraps.
    EXPECT_EQ(decode(0x1000FFFF, 0x00100000).branch_target_of(), 0x00100000u);
    EXPECT_EQ(decode(0x10007FFF, 0x00100000).branch_target_of(), 0x00100000u + 4 + 0x7FFF * 4);
    EXPECT_EQ(decode(0x10008000, 0x00010000).branch_target_of(), 0x00010004u - 0x20000);
    EXPECT_EQ(decode(0x10000001, 0xFFFFFFFC).branch_target_of(), 0x00000004u);
}

TEST(Decoder, DelaySlotsAndDisassembly) {
    EXPECT_FALSE(recomp::has_delay_slot(Op::Invalid));
    EXPECT_FALSE(recomp::has_delay_slot(Op::Eret));
    EXPECT_FALSE(recomp::has_delay_slot(Op::Syscall));
    EXPECT_TRUE(recomp::has_delay_slot(Op::Jr));
    EXPECT_TRUE(recomp::has_delay_slot(Op::Jalr));
    EXPECT_TRUE(recomp::has_delay_slot(Op::Bgezall));
    // Every vector operation falls through.
    for (std::uint32_t v = static_cast<std::uint32_t>(Op::Vaddbc); v < recomp::kOpCount; ++v)
        EXPECT_EQ(recomp::flow(static_cast<Op>(v)), 0) << v;
    EXPECT_EQ(recomp::disassemble(decode(0x03E00008, 0x00100010)), "00100010: 03E00008 Jr");
    EXPECT_EQ(recomp::disassemble(decode(0xFFFFFFFF, 0)), "00000000: FFFFFFFF Sd");
    EXPECT_EQ(recomp::disassemble(decode(0x4C000000, 0xFFFFFFFC)), "FFFFFFFC: 4C000000 Invalid");
}

}  // namespace
