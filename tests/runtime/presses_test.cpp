/*
 * Parses the texts of scripted button presses and stick movements, then plays such scripts frame
 * by frame and checks what reaches the controller ports. The parsers fill Press and AxisPress
 * records, which the playback tests put into g_options. From there play_presses sets the pad state
 * for a frame and hand_over_pads passes it to the port, where Sio2View lets the test read it.
 * Frames are played in rising order, because holding and releasing depend on the frame number.
 */
#include "presses.hpp"

#include <gtest/gtest.h>

#include <string>

#include "options.hpp"
#include "pad_port.hpp"
#include "pads.hpp"

namespace {

using namespace ps2;

// In these masks a set bit means pressed; cross is bit 14, circle bit 13 and start bit 3.
constexpr u16 bit(int b) { return static_cast<u16>(1u << b); }

TEST(Presses, ParsePressTexts) {
    struct Case {
        const char *text;
        bool ok;
        u64 frame = 0;
        u32 duration = 0;
        u16 buttons = 0;
        u8 stick = 0;
        u8 pad = 0;
    };
    // A text is frame, names joined by plus signs, and an optional duration that defaults to 6.
    // Stick directions are flags of their own: up 1, down 2, left 4, right 8. A p2 prefix on any
    // one name moves the whole press to the second pad, as in cross+p2circle.
    const Case cases[] = {
        {"100:cross", true, 100, 6, bit(14), 0, 0},
        {"10:p2start+circle:2", true, 10, 2, bit(3) | bit(13), 0, 1},
        {"10:cross+lleft", true, 10, 6, bit(14), 4, 0},
        {"7:lup+ldown+lright:0", true, 7, 0, 0, 1 | 2 | 8, 0},
        {"3:select+l3+r3+up+right+down+left+l2+r2+l1+r1+triangle+square", true, 3, 6,
         static_cast<u16>(0xFFFF & ~bit(3) & ~bit(13) & ~bit(14)), 0, 0},
        {"5:cross+p2circle", true, 5, 6, bit(14) | bit(13), 0, 1},
        {"x:cross", true, 0, 6, bit(14), 0, 0},  // a frame without digits is 0
        {"10:", false},
        {"10:cross+", false},
        {"10:+cross", false},
        {"10:cross++circle", false},
        {"10:crosss", false},
        {"10:Cross", false},
        {"10:p2", false},
        {"cross", false},
        {"10:cross:", false},
        {"10:cross:2x", false},
        {"99999999999999999999999:cross", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Press p;
        // A marker value shows whether a refused text has touched the record, so parsing must
        // finish before anything is stored.
        p.frame = 12345;
        ASSERT_EQ(parse_press(c.text, p), c.ok);
        if (!c.ok) {
            EXPECT_EQ(p.frame, 12345u) << "a refused text leaves the record alone";
            continue;
        }
        EXPECT_EQ(p.frame, c.frame);
        EXPECT_EQ(p.duration, c.duration);
        EXPECT_EQ(p.buttons, c.buttons);
        EXPECT_EQ(p.stick, c.stick);
        EXPECT_EQ(p.pad, c.pad);
    }
}

TEST(Presses, ParseAxisTexts) {
    struct Case {
        const char *text;
        bool ok;
        u64 frame = 0;
        int axis = 0;
        u8 value = 0;
        u32 duration = 0;
    };
    // The axis numbers are rx 0, ry 1, lx 2 and ly 3. Values follow C's number prefixes, and 300
    // is stored as 300 - 256 = 44. A duration of 0 is accepted at frame 50 but refused together
    // with frame 0.
    const Case cases[] = {
        {"50:lx:0x00:30", true, 50, 2, 0, 30},
        {"0:lx:128", true, 0, 2, 128, 6},
        {"1:rx:255", true, 1, 0, 255, 6},
        {"1:ry:010", true, 1, 1, 8, 6},  // leading 0: octal
        {"1:ly:0XfF:1", true, 1, 3, 255, 1},
        {"1:ly:300", true, 1, 3, 44, 6},  // kept in 8 bits
        {"50:lx:128:0", true, 50, 2, 128, 0},
        {"0:lx:128:0", false},
        {"50:lz:0", false},
        {"50:LX:0", false},
        {"50:lx", false},
        {"50", false},
        {"50:lx:", false},
        {"50:lx:12a", false},
        {"50:lx:1:", false},
        {"50:lx:1:2:3", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        AxisPress a;
        ASSERT_EQ(parse_axis(c.text, a), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(a.frame, c.frame);
        EXPECT_EQ(a.axis, c.axis);
        EXPECT_EQ(a.value, c.value);
        EXPECT_EQ(a.duration, c.duration);
    }
}

// One vblank's scripted input and pad hand-over.
void frame(u64 n) {
    // The script has to run before the hand-over; the other way round, its input would reach the
    // port one frame late.
    play_presses(n);
    hand_over_pads();
}

Press press(const char *text) {
    Press p;
    // ASSERT_TRUE cannot be used here, since it returns without a value and this function returns
    // a record.
    EXPECT_TRUE(parse_press(text, p)) << text;
    return p;
}

AxisPress axis(const char *text) {
    AxisPress a;
    EXPECT_TRUE(parse_axis(text, a)) << text;
    return a;
}

TEST(Presses, PressIsHeldReleasedThenLeftToThePlayer) {
    test_pads::Sio2View sio2;
    g_options.presses = {press("100:cross")};
    for (u64 n = 1; n <= 99; ++n) frame(n);
    EXPECT_EQ(sio2.pads[0].buttons, 0u);
    // The default duration of 6 covers frames 100 to 105, and frame 106 writes the release.
    for (u64 n = 100; n <= 105; ++n) {
        frame(n);
        EXPECT_EQ(sio2.pads[0].buttons, bit(14)) << "frame " << n;
    }
    frame(106);
    EXPECT_EQ(sio2.pads[0].buttons, 0u);
    // From frame 107 the player's own input stays.
    set_pad_buttons(bit(15), 0);
    frame(107);
    // A second frame shows that the release is not repeated over the player's button.
    frame(108);
    EXPECT_EQ(sio2.pads[0].buttons, bit(15));
    EXPECT_FALSE(sio2.pads[1].connected);
}

TEST(Presses, SecondControllerIsPluggedInAtTheFirstFrame) {
    test_pads::Sio2View sio2;
    g_options.presses = {press("10:p2start+circle:2")};
    // The press starts at frame 10, yet its controller must already be connected after the first
    // frame played.
    frame(1);
    EXPECT_TRUE(sio2.pads[1].connected);
    for (u64 n = 2; n <= 12; ++n) {
        frame(n);
        const bool held = n == 10 || n == 11;
        EXPECT_EQ(sio2.pads[1].buttons, held ? bit(3) | bit(13) : 0u) << "frame " << n;
        EXPECT_EQ(sio2.pads[0].buttons, 0u);
    }
}

TEST(Presses, LeftStickNamesPushTheStick) {
    test_pads::Sio2View sio2;
    g_options.presses = {press("10:cross+lleft"), press("10:lup:1"), press("12:ldown+lright:1")};
    frame(10);
    EXPECT_EQ(sio2.pads[0].buttons, bit(14));
    // The two presses at frame 10 combine: left comes from the first and up from the second, each
    // pushing its axis to 0.
    EXPECT_EQ(sio2.pads[0].axes[2], 0u);
    EXPECT_EQ(sio2.pads[0].axes[3], 0u);
    // The one-frame lup has ended, so the vertical axis returns to centre while the first press is
    // still held.
    frame(11);
    EXPECT_EQ(sio2.pads[0].axes[3], 128u);
    frame(12);
    EXPECT_EQ(sio2.pads[0].axes[2], 0u) << "left wins over right";
    EXPECT_EQ(sio2.pads[0].axes[3], 255u);
    // The first press runs from frame 10 to 15, so its release falls on frame 16.
    frame(16);
    EXPECT_EQ(sio2.pads[0].axes[2], 128u);
    EXPECT_EQ(sio2.pads[0].buttons, 0u);
}

TEST(Presses, AxesFollowTheScriptForTheWholeRun) {
    test_pads::Sio2View sio2;
    g_options.axes = {axis("50:lx:0x00:30"), axis("60:lx:200:2"), axis("70:ry:7:1")};
    g_options.presses = {press("60:lright:20")};
    for (u64 n = 1; n <= 100; ++n) {
        frame(n);
        unsigned lx = 128;
        // The first entry lasts 30 frames, 50 to 79. It also covers frames 60 to 79 of the lright
        // press, so that press's 255 never shows.
        if (n >= 50 && n < 80) lx = 0;
        if (n == 60 || n == 61) lx = 200;  // the later entry wins, and over the press's stick too
        EXPECT_EQ(sio2.pads[0].axes[2], lx) << "frame " << n;
        EXPECT_EQ(sio2.pads[0].axes[1], n == 70 ? 7u : 128u) << "frame " << n;
    }
    // The player's stick is overridden even after every entry has ended.
    set_pad_axis(0, 3, 0);
    frame(500);
    // Axis 0 is named by no entry, yet the player's 3 is still replaced by the centre value.
    EXPECT_EQ(sio2.pads[0].axes[0], 128u);
}

}  // namespace
