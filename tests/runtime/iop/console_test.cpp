// stdio and the IOP console: printf's argument slots and conversions (a table of formats and the
// text they give, hostile widths and precisions included), putchar and puts; the console's lines
// (held until their newline, carriage returns dropped, the frame prefix, long lines cut, the last
// line printed at the end of a run); and a gcc-built module whose two threads and vblank handler
// print, with its transcript compared line for line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"
#include "vblank.hpp"

namespace {
namespace console_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop_test::call_export;
using iop_test::captured;
using iop_test::put_text;
using iop_test::put_word;

constexpr u32 kFormat = 0x00080000;
constexpr u32 kStrings = 0x00081000;
constexpr u32 kStack = 0x00090000;

// The "[iop-tty" lines of a text, in order.
std::vector<std::string> tty_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[iop-tty", 0) == 0) lines.push_back(line);
    return lines;
}

class IopStdioTest : public ::testing::Test {
protected:
    void SetUp() override {
        iop_test::boot();
        kernel::g_tty_frame = 0;
        captured(kernel::console_end);
    }
    // printf with the format at kFormat and argument slots 1, 2, ... (a1-a3, then sp + 16 on).
    s32 printf(const std::string &format, const std::vector<u32> &args) {
        put_text(kFormat, format);
        iop::g_cpu.r[iop::kSp] = kStack;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const int slot = static_cast<int>(i) + 1;
            if (slot < 4)
                iop::g_cpu.r[iop::kA0 + slot] = args[i];
            else
                put_word(kStack + 4 * static_cast<u32>(slot), args[i]);
        }
        return call_export("stdio", 4, {kFormat});
    }
};
using IopStdio = IopStdioTest;
using IopConsole = IopStdioTest;

// A decimal and a string take a1 and a2; the seventh argument word is the one at sp + 28.
TEST_F(IopStdio, ArgumentsComeFromA1ThenFromTheStack) {
    put_text(kStrings, "str");
    s32 length = 0;
    const std::string out =
        captured([&] { length = printf("%d %s %u %u %u %u %u\n", {u32(-12), kStrings, 3, 4, 5, 6, 7}); });
    EXPECT_EQ(out, "[iop-tty] -12 str 3 4 5 6 7\n");
    EXPECT_EQ(length, 18);
    EXPECT_EQ(iop_test::word(kStack + 28), 7u);
}

TEST_F(IopStdio, Conversions) {
    put_text(kStrings, "abc");
    put_text(kStrings + 16, std::string(300, 'q'));
    struct Case {
        const char *format;
        std::vector<u32> args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"%d|%i|%u", {u32(-5), 7, 0xFFFFFFFF}, "-5|7|4294967295"},
        {"%lld|%d", {1, 2}, "1|2"},  // l and h are skipped: one word each
        {"%hhx %lx %hu", {0x1FF, 0xAB, 70000}, "1ff ab 70000"},
        {"%q|%%|%-5q|%5%", {9}, "%q|%|%-5q|%"},  // no argument taken
        {"%p|%10p|%p", {0x1234, 0xABCDEF, 0xDEADBEEF}, "00001234|00abcdef|deadbeef"},
        {"[%5d][%-5d][%05d][%+d][% d][%.3d][%5.3d]", {42, 42, 42, 42, 42, 7, 7}, "[   42][42   ][00042][+42][ 42][007][  007]"},
        {"%#x %#o %X %o", {255, 8, 0xBEEF, 8}, "0xff 010 BEEF 10"},
        {"[%s][%6s][%-6s][%.2s]", {kStrings, kStrings, kStrings, kStrings}, "[abc][   abc][abc   ][ab]"},
        {"%c%c%3c", {'h', 0x169, 'x'}, "hi  x"},
        {"%s", {kStrings + 16}, std::string(256, 'q')},  // a string argument: at most 256 characters
        {"%99999999999d|", {1}, std::string(510, ' ') + "1|"},
        {"%.4000d|", {5}, std::string(510, '0') + "5|"},
        {"%n%d", {3}, "%n3"},
        {"%s|%5s|", {0x00200000 + kStrings, 0x80000000 | kStrings}, "abc|  abc|"},  // addresses modulo 2 MiB
        {"tail%", {}, "tail"},
        {"tail%-08l", {}, "tail"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        s32 length = 0;
        const std::string out = captured([&] {
            length = printf(c.format, c.args);
            printf("\n", {});
        });
        EXPECT_EQ(out, "[iop-tty] " + c.text + "\n");
        EXPECT_EQ(length, static_cast<s32>(c.text.size()));
    }
}

// putchar prints the low byte and answers its argument; puts adds the newline, answers 0 and
// takes at most 4,096 characters, which come out as one line.
TEST_F(IopStdio, PutcharAndPuts) {
    put_text(kStrings, std::string(5000, 'w'));
    put_text(kFormat, "line");
    std::vector<s32> results;
    const std::string out = captured([&] {
        results.push_back(call_export("stdio", 6, {0x141}));
        results.push_back(call_export("stdio", 6, {'\n'}));
        results.push_back(call_export("stdio", 7, {kFormat}));
        results.push_back(call_export("stdio", 7, {kStrings}));
    });
    EXPECT_EQ(results, (std::vector<s32>{0x141, '\n', 0, 0}));
    EXPECT_EQ(out, "[iop-tty] A\n[iop-tty] line\n[iop-tty] " + std::string(4096, 'w') + "\n");
}

// Text is held until its newline; a carriage return is dropped; one call may end several lines.
TEST_F(IopConsole, LinesEndAtTheirNewline) {
    EXPECT_EQ(captured([&] { printf("abc", {}); }), "");
    EXPECT_EQ(captured([&] { printf("\n", {}); }), "[iop-tty] abc\n");
    EXPECT_EQ(captured([&] { printf("x\r\n\ny\r", {}); }), "[iop-tty] x\n[iop-tty] \n");
    EXPECT_EQ(captured([&] { printf("z\n", {}); }), "[iop-tty] yz\n");
}

// PS2_TTY_FRAME, read at the first print, set even to an empty value: the frame number follows the tag.
TEST_F(IopConsole, FramePrefixWithPs2TtyFrame) {
    ASSERT_EQ(setenv("PS2_TTY_FRAME", "", 1), 0);
    kernel::g_tty_frame = -1;
    ps2::g_frames = 120;
    const std::string out = captured([&] { printf("abc\n", {}); });
    unsetenv("PS2_TTY_FRAME");
    EXPECT_EQ(out, "[iop-tty f120] abc\n");
    EXPECT_EQ(captured([&] { printf("abc\n", {}); }), "[iop-tty f120] abc\n") << "read once";
    kernel::g_tty_frame = -1;
    EXPECT_EQ(captured([&] { printf("abc\n", {}); }), "[iop-tty] abc\n");
    ps2::g_frames = 0;
}

// 5,000 characters without a newline: a line of 4,096 as the next one comes, the other 904 when
// the run ends. (A line of exactly 4,096 characters ends at its newline as one line: the puts
// case of PutcharAndPuts.)
TEST_F(IopConsole, AnEndlessLineComesOutInPiecesAndTheLastAtTheEnd) {
    std::string sent;
    const std::string before = captured([&] {
        for (u32 i = 0; i < 5000; ++i) {
            sent += static_cast<char>('a' + i % 26);
            call_export("stdio", 6, {static_cast<u32>(sent.back())});
        }
    });
    EXPECT_EQ(before, "[iop-tty] " + sent.substr(0, 4096) + "\n");
    const std::string at_end = captured(iop::dump);
    EXPECT_EQ(tty_lines(at_end), (std::vector<std::string>{"[iop-tty] " + sent.substr(4096)}));
    EXPECT_EQ(at_end.rfind("[iop-tty]", 0), 0u) << "before the modules and threads";
    EXPECT_EQ(captured(iop::dump).find("[iop-tty"), std::string::npos) << "printed once";
}

// The gcc-built module: its start, a talker thread and a ticker thread that three vblank starts
// wake, with a vblank handler that prints from interrupt context before each tick.
TEST_F(IopConsole, AModulesThreadsPrintTheExpectedTranscript) {
    const std::string out = captured([&] {
        const iop_test::Module m = iop_test::load_irx("iop_console");
        ASSERT_GT(m.id, 0);
        iop_test::run(100'000);
        for (int frame = 0; frame < 4; ++frame) {
            iop::vblank(true);
            iop_test::run(20'000);
            iop::vblank(false);
            iop_test::run(20'000);
        }
    });
    const std::vector<std::string> expected = {
        "[iop-tty] kestrel console: start",
        "[iop-tty] putchar",
        "[iop-tty] mixed|   42|ab  |z|0000BEEF|-7|00001234|100%",
        "[iop-tty] part one, part two",
        "[iop-tty] handler call 1",
        "[iop-tty] tick 1 of 3",
        "[iop-tty] handler call 2",
        "[iop-tty] tick 2 of 3",
        "[iop-tty] handler call 3",
        "[iop-tty] tick 3 of 3",
        "[iop-tty] ticker done",
        "[iop-tty] handler call 4",
    };
    EXPECT_EQ(tty_lines(out), expected);
    EXPECT_TRUE(iop::idle()) << "both threads ended";
}

}  // namespace console_test
}  // namespace
