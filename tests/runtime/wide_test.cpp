/*
 * Checks the choice between a 16:9 and a 4:3 picture, made once a frame. A test sets environment
 * variables, options and RAM words, runs update_wide() over a range of frame numbers and compares
 * the stderr text exactly, so a message printed twice fails just like a missing one. The decision
 * comes back through widescreen_now(), the mirrored option word and the rescaled float straight
 * from RAM. The tests restore none of this shared state, so their expectations count on a fresh
 * start.
 */
#include "wide.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "ipu.hpp"
#include "options.hpp"
#include "ps2/memory.hpp"
#include "vblank.hpp"

namespace {

using namespace ps2;

constexpr u32 kMain = 0x1F0040;
constexpr u32 kOther = 0x1F0044;
constexpr u32 kOption = 0x1F0050;
constexpr u32 kFloat = 0x1F0060;

void set32(u32 a, u32 v) { store<u32>(g_ram + a, v); }
float float_at(u32 a) { return load<float>(g_ram + a); }

// Runs the vblank's decision for frames first..last and returns what they printed.
std::string frames(u64 first, u64 last) {
    // g_frames is set before each call because the log lines quote it. A later range goes on from
    // the decision an earlier one left.
    testing::internal::CaptureStderr();
    for (u64 n = first; n <= last; ++n) {
        g_frames = n;
        update_wide();
    }
    return testing::internal::GetCapturedStderr();
}

TEST(Wide, WidescreenOptionAloneDecidesEveryFrame) {
    EXPECT_FALSE(widescreen_now());
    g_options.widescreen = true;
    EXPECT_EQ(frames(1, 3), "");
    EXPECT_TRUE(widescreen_now());
}

TEST(Wide, RuleIsNotReadWithoutTheWidescreenOption) {
    ::setenv("PS2_WIDE_ONLY_IF", "nonsense", 1);
    // A rule that was parsed would be reported as malformed, so the empty output shows that it is
    // not looked at.
    set32(kMain, 1);
    EXPECT_EQ(frames(1, 3), "");
    EXPECT_FALSE(widescreen_now());
}

// variable is the whole rule text, test the one piece between '&' signs that the message quotes.
// That piece is empty for a trailing '&' or for '&&'.
struct BadRule {
    const char *variable;
    const char *test;
};

// Names the case in the test list by its variable's text.
void PrintTo(const BadRule &r, std::ostream *os) { *os << '"' << r.variable << '"'; }

class WideIgnored : public ::testing::TestWithParam<BadRule> {};

TEST_P(WideIgnored, RuleStaysInactiveAndSaysSoOnce) {
    const BadRule &c = GetParam();
    ::setenv("PS2_WIDE_ONLY_IF", c.variable, 1);
    ::setenv("PS2_WIDE_WORD", "1F0050", 1);
    g_options.widescreen = true;
    // At 0 this word makes the valid piece 1F0040=1 of some cases false. The picture staying wide
    // shows that one bad piece drops the whole rule, not just itself.
    set32(kMain, 0);
    const std::string err = frames(1, 5);
    EXPECT_EQ(err, std::string("[wide] PS2_WIDE_ONLY_IF=") + c.variable + ": '" + c.test +
                       "' is not ADDR=VALUE or ADDR!=VALUE: ignored\n");
    EXPECT_TRUE(widescreen_now()) << "the picture follows --widescreen alone";
    EXPECT_EQ(load<u16>(g_ram + kOption), 0) << "an inactive rule writes nothing";
}

INSTANTIATE_TEST_SUITE_P(Wide, WideIgnored,
                         ::testing::Values(BadRule{"1F0040", "1F0040"}, BadRule{"=1", "=1"}, BadRule{"1F0040=1&", ""},
                                           BadRule{"1F0040=1&&1F0044=1", ""}, BadRule{"1F0040=1&1F0044!0", "1F0044!0"},
                                           BadRule{"!=3", "!=3"}, BadRule{"1F0040=", "1F0040="},
                                           BadRule{"1F00G0=1", "1F00G0=1"}, BadRule{"1F0040=1x", "1F0040=1x"}),
                         [](const auto &info) { return std::to_string(info.index); });

TEST(Wide, TestsDecideFrameByFrame) {
    ::setenv("PS2_WIDE_ONLY_IF", "1F0042=0x10&1F0044!=0&1F0048=010", 1);
    ::setenv("PS2_WIDE_LOG", "1", 1);
    g_options.widescreen = true;
    set32(kMain, 16);
    set32(kOther, 0);
    // 010 is octal for 8; taken as decimal 10 the third test would fail.
    set32(0x1F0048, 8);
    // The address is masked to a word of RAM; the value may be hexadecimal or octal.
    EXPECT_EQ(frames(1, 1),
              "[wide] 16:9 only while the word at 001F0040 == 16 (and the other conditions of PS2_WIDE_ONLY_IF) "
              "and no video plays\n");
    EXPECT_FALSE(widescreen_now()) << "the second test fails";
    set32(kOther, 5);
    // Two frames, one line: the log reports a change of decision, not each frame.
    EXPECT_EQ(frames(2, 3), "[wide] frame 2: 16:9 (word 00000010, video 0)\n");
    EXPECT_TRUE(widescreen_now());
    set32(0x1F0048, 9);
    // The third test fails (9 is not 8), yet the line still shows 00000010, the word of the first
    // test.
    EXPECT_EQ(frames(4, 4), "[wide] frame 4: 4:3 (word 00000010, video 0)\n");
    set32(0x1F0048, 8);
    set32(kMain, 17);
    EXPECT_EQ(frames(5, 5), "");
    EXPECT_FALSE(widescreen_now());
}

TEST(Wide, UnusableOptionWordIsReportedAndNotMirrored) {
    ::setenv("PS2_WIDE_ONLY_IF", "1F0040=1", 1);
    ::setenv("PS2_WIDE_WORD", "1F005Z", 1);
    g_options.widescreen = true;
    set32(kMain, 1);
    // A bad option word costs only the mirroring: the rule still decides, and its announcement
    // lacks the note about mirroring.
    EXPECT_EQ(frames(1, 2),
              "[wide] PS2_WIDE_WORD=1F005Z is not a hexadecimal address: ignored\n"
              "[wide] 16:9 only while the word at 001F0040 == 1 and no video plays\n");
    EXPECT_TRUE(widescreen_now());
}

TEST(Wide, VideoForcesFourThree) {
    ::setenv("PS2_WIDE_ONLY_IF", "1F0040!=0", 1);
    ::setenv("PS2_WIDE_LOG", "1", 1);
    g_options.widescreen = true;
    set32(kMain, 1);
    EXPECT_EQ(frames(1, 1),
              "[wide] 16:9 only while the word at 001F0040 != 0 and no video plays\n"
              "[wide] frame 1: 16:9 (word 00000001, video 0)\n");
    // A BDEC started at frame 90 (it waits for input that never comes) marks a video playing.
    g_frames = 90;
    ipu::write32(0x10002000, 0x20000000);
    // The word stays 1, so only the video changes the decision. A start at frame 90 still counts
    // at 104, 14 frames on, but not at 105.
    EXPECT_EQ(frames(100, 104), "[wide] frame 100: 4:3 (word 00000001, video 1)\n");
    EXPECT_FALSE(widescreen_now());
    EXPECT_EQ(frames(105, 106), "[wide] frame 105: 16:9 (word 00000001, video 0)\n");
    EXPECT_TRUE(widescreen_now());
}

TEST(Wide, FloatIsRescaledWithTheDecision) {
    ::setenv("PS2_WIDE_ONLY_IF", "1F0040=1", 1);
    ::setenv("PS2_WIDE_WORD", "1F0051", 1);   // masked to a 16-bit word
    ::setenv("PS2_WIDE_FLOAT", "1F0062", 1);  // masked to a word
    ::setenv("PS2_WIDE_LOG", "1", 1);
    g_options.widescreen = true;
    store<float>(g_ram + kFloat, 1.0f);
    set32(kMain, 0);
    EXPECT_EQ(frames(1, 1),
              "[wide] 16:9 only while the word at 001F0040 == 1 and no video plays (mirrored into the option "
              "word)\n");
    EXPECT_EQ(float_at(kFloat), 1.0f);
    EXPECT_EQ(load<u16>(g_ram + kOption), 0);

    set32(kMain, 1);
    // Going to 16:9 multiplies the float by 4/3 once, on the frame of the change; frames 3 and 4
    // leave it alone.
    EXPECT_EQ(frames(2, 4),
              "[wide] frame 2: 001F0060 rescaled to 1.33333 for 16:9\n"
              "[wide] frame 2: 16:9 (word 00000001, video 0)\n");
    EXPECT_EQ(float_at(kFloat), 1.3333334f);
    EXPECT_EQ(load<u16>(g_ram + kOption), 1);

    set32(kMain, 0);
    frames(5, 5);
    EXPECT_NEAR(float_at(kFloat), 1.0f, 1e-6f);
    EXPECT_EQ(load<u16>(g_ram + kOption), 0);

    // The game writes its own 16:9 value and says so in its option word: nothing is rescaled
    // until the decision differs from what the value was made for.
    store<float>(g_ram + kFloat, 2.0f);
    store<u16>(g_ram + kOption, 1);
    set32(kMain, 1);
    frames(6, 6);
    EXPECT_EQ(float_at(kFloat), 2.0f);
    set32(kMain, 0);
    frames(7, 7);
    // 2.0 was taken as a 16:9 value, so the change to 4:3 gives 2.0 * 3/4 = 1.5.
    EXPECT_EQ(float_at(kFloat), 1.5f);

    // A float of 0 is never rescaled.
    store<float>(g_ram + kFloat, 0.0f);
    set32(kMain, 1);
    frames(8, 9);
    EXPECT_EQ(float_at(kFloat), 0.0f);
    EXPECT_EQ(load<u16>(g_ram + kOption), 1);
}

}  // namespace
