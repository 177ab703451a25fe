// sysclib: searches and comparisons as one table, number conversion, setjmp and longjmp, copies
// and fills (inside RAM, through the memory map, cut at 2 MiB, wrapped at the end of RAM), strtok,
// and vsprintf over an argument list in guest memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace sysclib_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop_test::call_export;
using iop_test::captured;
using iop_test::put_text;
using iop_test::put_word;
using iop_test::text;
using iop_test::word;

constexpr u32 kA = 0x00080000;
constexpr u32 kB = 0x00081000;
constexpr u32 kC = 0x00082000;
constexpr u32 kScratch = 0x1F800100;
constexpr u32 kEnd = iop::kRamBytes;

u32 u(s32 v) { return static_cast<u32>(v); }

class IopSysclib : public ::testing::Test {
protected:
    void SetUp() override { iop_test::boot(); }
};

TEST_F(IopSysclib, SearchesComparisonsAndCharacterClasses) {
    put_text(kA, "hello");
    put_text(kB, "help");
    put_text(kC, "");
    put_text(kScratch, "pad");
    put_word(kC + 16, 0x01800000);  // bytes 00 00 80 01 against 00 00 01 01
    put_word(kC + 20, 0x01010000);
    struct Case {
        u32 number;
        std::vector<u32> args;
        u32 result;
    };
    const std::vector<Case> cases = {
        {21, {kA, 'l'}, kA + 2},      // strchr
        {21, {kA, 0x16C}, kA + 2},    // the low byte
        {21, {kA, 0}, kA + 5},        // the terminator counts
        {21, {kA, 'z'}, 0},           //
        {21, {kScratch, 'd'}, kScratch + 2},  // through the memory map
        {25, {kA, 'l'}, kA + 2},      // index
        {25, {kA, 0}, 0},             //
        {32, {kA, 'l'}, kA + 3},      // strrchr
        {32, {kA, 0}, 0},             //
        {32, {kA, 'q'}, 0},           //
        {34, {kA, kC}, kA},           // strstr: the empty pattern
        {34, {kA + 1, kB + 3}, 0},    //
        {22, {kA, kB}, u(-1)},        // strcmp
        {22, {kB, kA}, 1},            //
        {22, {kA, kA + 0x00200000}, 0},
        {29, {kA, kB, 3}, 0},         // strncmp
        {29, {kA, kB, 4}, u(-1)},     //
        {27, {kA}, 5},                // strlen
        {27, {kC}, 0},                //
        {10, {kA, 0x36C, 5}, kA + 2}, // memchr
        {10, {kA, 'o', 4}, 0},        //
        {10, {kScratch, 'd', 3}, kScratch + 2},
        {11, {kC + 16, kC + 20, 4}, 0x7F},   // memcmp: unsigned bytes
        {11, {kC + 20, kC + 16, 4}, u(-0x7F)},
        {11, {kA, kB, 3}, 0},                //
        {15, {kA, kB, 3}, 0},                // bcmp
        {15, {kA, kB, 4}, 1},                //
        {6, {'a'}, 'A'},              // _toupper
        {6, {0x17A}, 'Z'},            //
        {6, {0xE9}, 0xE9},            //
        {7, {'Q'}, 'q'},              // _tolower
        {7, {'['}, '['},              //
        {8, {'A'}, 0x41},             // look_ctype_table
        {8, {'g'}, 0x02},             //
        {8, {'5'}, 0x44},             //
        {8, {' '}, 0x08},             //
        {8, {'\t'}, 0x28},            //
        {8, {'!'}, 0x10},             //
        {8, {0x7F}, 0x20},            //
        {8, {0xE9}, 0x00},            //
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "#" << c.number << " " << std::hex << c.args[0]);
        iop::Cpu cpu{};
        int reg = iop::kA0;
        for (u32 a : c.args) cpu.r[reg++] = a;
        iop::call_hle(cpu, iop_test::export_id("sysclib", c.number));
        EXPECT_EQ(cpu.r[iop::kV0], c.result);
    }
}

// strtol and strtoul: the host's 64-bit conversions, low 32 bits; the end pointer after the digits.
TEST_F(IopSysclib, NumberConversions) {
    struct Case {
        u32 number;
        const char *text;
        u32 base;
        u32 result;
        u32 end;  // offset of the end pointer
    };
    const std::vector<Case> cases = {
        {36, "4294967297", 10, 1, 10},   {38, "-1", 10, 0xFFFFFFFF, 2},   {36, "  -0x1F zz", 0, u(-31), 7},
        {36, "0777", 0, 511, 4},         {36, "zz", 36, 1295, 2},         {36, "12", 1, 0, 0},
        {38, "99999999999999999999", 10, 0xFFFFFFFF, 20},                 {36, "", 10, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        put_text(kA, c.text);
        put_word(kB, 0xEEEE);
        EXPECT_EQ(u(call_export("sysclib", c.number, {kA, kB, c.base})), c.result);
        EXPECT_EQ(word(kB), kA + c.end);
        EXPECT_EQ(u(call_export("sysclib", c.number, {kA, 0, c.base})), c.result) << "without an end pointer";
    }
}

// setjmp saves ra, sp, fp, s0-s7 and gp; longjmp puts them back and returns to the saved ra with
// its value, 1 for 0.
TEST_F(IopSysclib, SetjmpAndLongjmp) {
    iop::Cpu cpu{};
    const u32 regs[] = {iop::kRa, iop::kSp, 30, 16, 17, 18, 19, 20, 21, 22, 23, iop::kGp};
    for (u32 i = 0; i < std::size(regs); ++i) cpu.r[regs[i]] = 0x1000 * (i + 1);
    EXPECT_EQ(call_export(cpu, "sysclib", 4, {kA}), 0);
    for (u32 i = 0; i < std::size(regs); ++i) EXPECT_EQ(word(kA + 4 * i), 0x1000 * (i + 1)) << "word " << i;

    for (const u32 value : {0u, 5u}) {
        iop::Cpu later{};
        for (u32 r : regs) later.r[r] = 0xBAD;
        EXPECT_EQ(u(call_export(later, "sysclib", 5, {kA, value})), value == 0 ? 1u : value);
        for (u32 i = 0; i < std::size(regs); ++i) EXPECT_EQ(later.r[regs[i]], 0x1000 * (i + 1));
        EXPECT_EQ(later.pc, 0x1000u);
        EXPECT_EQ(later.npc, 0x1004u);
    }
}

// Copies move overlapping blocks safely; bcopy takes the source first; bcopy and bzero leave v0;
// _wmemset writes whole words while the offset is below the count; strncpy writes exactly n bytes.
TEST_F(IopSysclib, CopiesFillsAndStringWrites) {
    put_text(kA, "0123456789");
    iop::Cpu cpu{};
    EXPECT_EQ(u(call_export(cpu, "sysclib", 12, {kA + 2, kA, 6})), kA + 2);  // memcpy
    EXPECT_EQ(text(kA), "0101234589");
    EXPECT_EQ(u(call_export(cpu, "sysclib", 13, {kA, kA + 2, 6})), kA);  // memmove
    EXPECT_EQ(text(kA), "0123454589");
    cpu.r[iop::kV0] = 0x77;
    call_export(cpu, "sysclib", 16, {kA, kB, 11});  // bcopy
    EXPECT_EQ(text(kB), "0123454589");
    call_export(cpu, "sysclib", 17, {kB + 8, 2});  // bzero
    EXPECT_EQ(text(kB), "01234545");
    EXPECT_EQ(cpu.r[iop::kV0], 0x77u) << "bcopy and bzero leave v0";
    EXPECT_EQ(u(call_export(cpu, "sysclib", 40, {kScratch, kA, 4})), kScratch);  // _wmemcopy into the scratchpad
    EXPECT_EQ(word(kScratch), 0x33323130u);
    EXPECT_EQ(u(call_export(cpu, "sysclib", 14, {kB, 0x17A, 3})), kB);  // memset
    EXPECT_EQ(text(kB), "zzz34545");

    put_word(kC + 8, 0x5555);
    EXPECT_EQ(u(call_export(cpu, "sysclib", 41, {kC, 0xA1B2C3D4, 6})), kC);  // _wmemset
    EXPECT_EQ(word(kC), 0xA1B2C3D4u);
    EXPECT_EQ(word(kC + 4), 0xA1B2C3D4u);
    EXPECT_EQ(word(kC + 8), 0x5555u);

    put_text(kA, "ab");
    put_text(kB, "xxxxxxxx");
    EXPECT_EQ(u(call_export(cpu, "sysclib", 30, {kB, kA, 5})), kB);  // strncpy
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(iop::read8(kB + i), static_cast<u32>("ab\0\0\0xxx"[i])) << i;
    call_export(cpu, "sysclib", 30, {kB, kA, 0});
    EXPECT_EQ(text(kB), "ab");

    put_text(kA, "foo");
    put_text(kC, "barbaz");
    EXPECT_EQ(u(call_export(cpu, "sysclib", 28, {kA, kC, 3})), kA);  // strncat
    EXPECT_EQ(text(kA), "foobar");
    EXPECT_EQ(u(call_export(cpu, "sysclib", 20, {kA, kC})), kA);  // strcat
    EXPECT_EQ(text(kA), "foobarbarbaz");
    EXPECT_EQ(u(call_export(cpu, "sysclib", 23, {kA, kC})), kA);  // strcpy
    EXPECT_EQ(text(kA), "barbaz");
}

// A copy longer than 2 MiB is reported once and cut to 2 MiB. With the destination below the
// source it runs from the first byte up: each byte takes its right neighbour's old value, and the
// last byte the first byte's new one. Had it run on to 3 MiB, the first MiB would have moved twice.
TEST_F(IopSysclib, AMemcpyOf3MiBIsCutOnce) {
    for (u32 i = 0; i < kEnd; ++i) iop::g_ram[i] = static_cast<u8>(i * 7 + (i >> 11));
    std::vector<u8> before(iop::g_ram, iop::g_ram + kEnd);
    const std::string out = captured([] { call_export("sysclib", 12, {0x00000000, 0x00200001, 0x300000}); });
    EXPECT_EQ(out, "[iop] sysclib memcpy: 0x00000000 size 0x300000 reaches past the end of memory, cut to 2 MiB\n");
    u32 wrong = 0;
    for (u32 i = 0; i + 1 < kEnd; ++i) wrong += iop::g_ram[i] != before[i + 1];
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(iop::g_ram[kEnd - 1], before[1]);
}

// Writes that pass the end of RAM are reported and go on at its start.
TEST_F(IopSysclib, WritesWrapAtTheEndOfRam) {
    put_text(kA, "%s");
    put_text(kB, "0123456789");
    std::fill(iop::g_ram, iop::g_ram + 16, 0xEE);
    s32 length = 0;
    std::string out = captured([&] { length = call_export("sysclib", 19, {kEnd - 4, kA, kB}); });
    EXPECT_EQ(out, "[iop] sysclib sprintf: 0x001FFFFC size 0xB reaches past the end of memory, written round to the start\n");
    EXPECT_EQ(length, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(iop::g_ram) + kEnd - 4, 4), "0123");
    EXPECT_EQ(text(0), "456789");
    EXPECT_EQ(iop::g_ram[7], 0xEE);

    out = captured([&] { call_export("sysclib", 17, {kEnd - 2, 4}); });
    EXPECT_EQ(out, "[iop] sysclib bzero: 0x001FFFFE size 0x4 reaches past the end of memory, written round to the start\n");
    EXPECT_EQ(word(0), 0x37360000u) << "two zeros, then the 6 and 7 of the text";
    out = captured([&] { EXPECT_EQ(call_export("sysclib", 15, {kEnd - 2, kB + 0x1000, 4}), 0); });
    EXPECT_NE(out.find("sysclib bcmp: 0x001FFFFE size 0x4 reaches past the end of memory, compared round"),
              std::string::npos);
    // A source without a zero anywhere in RAM is read once round, not for ever.
    std::fill(iop::g_ram, iop::g_ram + kEnd, 'a');
    out = captured([&] { EXPECT_EQ(u(call_export("sysclib", 28, {kA, kB, 0xFFFFFFFF})), kA); });
    EXPECT_EQ(out, "[iop] sysclib strncat: 0x00081000 size 0x200001 reaches past the end of memory, written round to the start\n");
    EXPECT_EQ(iop::g_ram[kA + 4096], 0);
}

// strtok: tokens between runs of delimiters, a zero written after each, then 0 for good.
TEST_F(IopSysclib, Strtok) {
    put_text(kA, " ,a,bc,,d ");
    put_text(kB, " ,");
    std::vector<std::string> tokens;
    for (u32 s = kA; tokens.size() < 6; s = 0) {
        const u32 t = u(call_export("sysclib", 35, {s, kB}));
        tokens.push_back(t == 0 ? "(0)" : text(t));
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "bc", "d", "(0)", "(0)", "(0)"}));
    EXPECT_EQ(kernel::g_strtok_next, 0u);

    put_text(kA, "last");
    EXPECT_EQ(u(call_export("sysclib", 35, {kA, kB})), kA);
    EXPECT_EQ(kernel::g_strtok_next, kA + 4) << "at the string's end";
    EXPECT_EQ(call_export("sysclib", 35, {0, kB}), 0);
}

// vsprintf reads its words from a list; an unlisted conversion uses up one word and prints as it
// stands, "%n" included, which writes nothing.
TEST_F(IopSysclib, VsprintfOverAnArgumentList) {
    constexpr u32 kList = 0x00084000;
    put_text(kC, "str");
    struct Case {
        const char *format;
        std::vector<u32> words;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"%d|%s|%x|%c|%u|%o|%X", {u(-4), kC, 255, 'k', 7, 8, 0xAB}, "-4|str|ff|k|7|10|AB"},
        {"%5-d|%-05d|%.2s|%%", {42, 42, kC}, "42   |42   |st|%"},
        {"%p %f %n %*d|%d", {1, 2, kB, 4, 5}, "%p %f %n %*d|5"},
        {"%lld %hd", {9, 10}, "9 10"},
        {"%99999999999d|%.4000x", {1, 2}, std::string(510, ' ') + "1|" + std::string(510, '0') + "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        put_text(kA, c.format);
        for (u32 i = 0; i < c.words.size(); ++i) put_word(kList + 4 * i, c.words[i]);
        put_word(kB, 0xC0FFEE);
        EXPECT_EQ(call_export("sysclib", 42, {0x00090000, kA, kList}), static_cast<s32>(c.text.size()));
        EXPECT_EQ(text(0x00090000), c.text);
        EXPECT_EQ(word(kB), 0xC0FFEEu) << "nothing written through %n";
    }
}

}  // namespace sysclib_test
}  // namespace
