// The pad ports' mapping on made-up snapshots: keys to buttons and sticks, roll and rage, the mouse
// stick, the controller's Select timing, triggers, half-axes and natural stick pairs, the block
// after the quick menu, change-only sending with its log line, and the rumble gate on a fake clock.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "keymap.hpp"
#include "pad_ports.hpp"

namespace {

using namespace ps2::pads;
using ps2::s16;
using ps2::u16;
using ps2::u32;
using ps2::u8;

// Scancodes of the default keys.
constexpr int kW = 26, kA = 4, kS = 22, kD = 7, kI = 12, kL = 15, kX = 27, kTab = 43, kLeftCtrl = 224, kQ = 20;

Snapshot keys_down(const std::vector<int> &codes, u32 now = 1000) {
    Snapshot in;
    in.now = now;
    for (int c : codes) in.keys[std::size_t(c)] = true;
    return in;
}

TEST(PadPort, KeyboardButtonsAndSticks) {
    keymap::Config keys = keymap::defaults();
    keys.inputs[keymap::kRage] = {kQ};
    struct Case {
        std::vector<int> down;
        u16 buttons;
        u8 lx, ly, rx, ry;
    };
    const Case cases[] = {
        {{}, 0, 0x80, 0x80, 0x80, 0x80},
        {{kW}, 0, 0x80, 0x00, 0x80, 0x80},
        {{kW, kD}, 0, 0xDA, 0x26, 0x80, 0x80},
        {{kS, kA}, 0, 0x26, 0xDA, 0x80, 0x80},
        {{kA, kD}, 0, 0x80, 0x80, 0x80, 0x80},  // opposite keys cancel
        {{kI, kL}, 0, 0x80, 0x80, 0xDA, 0x26},
        {{kX, kTab}, kCross | kSelect, 0x80, 0x80, 0x80, 0x80},
        {{kQ}, 0x0006, 0x80, 0x80, 0x80, 0x80},  // rage: L3 and R3 together
    };
    for (const Case &c : cases) {
        KeyboardMemory memory;
        const PadState s = read_keyboard(keys, keys_down(c.down), memory);
        std::string what;
        for (int k : c.down) what += std::to_string(k) + " ";
        EXPECT_EQ(s.buttons, c.buttons) << what;
        EXPECT_EQ(s.axes[kLeftX], c.lx) << what;
        EXPECT_EQ(s.axes[kLeftY], c.ly) << what;
        EXPECT_EQ(s.axes[kRightX], c.rx) << what;
        EXPECT_EQ(s.axes[kRightY], c.ry) << what;
        EXPECT_EQ(s.l2, 255);
        EXPECT_EQ(s.r2, 255);
    }
}

TEST(PadPort, RollPushesTheRightStickTheWayOfTheWalk) {
    const keymap::Config keys = keymap::defaults();
    KeyboardMemory memory;
    // Nothing walked yet: roll alone leaves the right stick alone.
    PadState s = read_keyboard(keys, keys_down({kLeftCtrl}), memory);
    EXPECT_EQ(s.axes[kRightX], 0x80);
    EXPECT_EQ(s.axes[kRightY], 0x80);
    // Walking up and right, with roll held: the right stick goes the same way.
    s = read_keyboard(keys, keys_down({kW, kD, kLeftCtrl}), memory);
    EXPECT_EQ(s.axes[kRightX], 0xDA);
    EXPECT_EQ(s.axes[kRightY], 0x26);
    // The walk keys let go, then roll alone: the remembered direction.
    read_keyboard(keys, keys_down({kD}), memory);
    read_keyboard(keys, keys_down({}), memory);
    s = read_keyboard(keys, keys_down({kLeftCtrl}), memory);
    EXPECT_EQ(s.axes[kRightX], 0xFF);
    EXPECT_EQ(s.axes[kRightY], 0x80);
    EXPECT_EQ(s.axes[kLeftX], 0x80);
}

TEST(PadPort, MouseStick) {
    struct Case {
        const char *what;
        int stick, invert;
        double speed, deadzone;
        double sum_x, sum_y;
        std::vector<int> down;
        u8 lx, ly, rx, ry;
    };
    // One sample 16 ms after the last: speed = sum / 32 (half the new rate); value = speed x speed
    // setting x 60, the dead zone added beyond 2.0, then + 128.
    const Case cases[] = {
        {"still", 1, 0, 1.0, 0.0, 0, 0, {}, 0x80, 0x80, 0x80, 0x80},
        {"right 32 counts", 1, 0, 1.0, 0.0, 32, 0, {}, 188, 0x80, 0x80, 0x80},
        {"speed 2", 1, 0, 2.0, 0.0, 32, -32, {}, 248, 8, 0x80, 0x80},
        {"x inverted", 1, 1, 1.0, 0.0, 32, 32, {}, 68, 188, 0x80, 0x80},
        {"both inverted", 1, 3, 1.0, 0.0, 32, 32, {}, 68, 68, 0x80, 0x80},
        {"clamped", 1, 0, 10.0, 0.0, 320, -320, {}, 255, 0, 0x80, 0x80},
        {"dead zone 20%", 1, 0, 1.0, 0.2, 32, -32, {}, 213, 43, 0x80, 0x80},
        {"dead zone, a tiny move (1.875)", 1, 0, 1.0, 0.5, 1, 0, {}, 130, 0x80, 0x80, 0x80},
        {"right stick", 2, 0, 1.0, 0.0, 32, 0, {}, 0x80, 0x80, 188, 0x80},
        {"keys win: W holds left Y", 1, 0, 1.0, 0.0, 32, 32, {kW}, 188, 0x00, 0x80, 0x80},
        {"keys win: J holds right X", 2, 0, 1.0, 0.0, 32, 32, {13}, 0x80, 0x80, 0x00, 188},
    };
    for (const Case &c : cases) {
        keymap::Config keys = keymap::defaults();
        keys.mouse_stick = c.stick;
        keys.mouse_invert = c.invert;
        keys.mouse_speed = c.speed;
        keys.mouse_deadzone = c.deadzone;
        KeyboardMemory memory;
        memory.mouse.sample = 984;
        memory.mouse.sum_x = c.sum_x;
        memory.mouse.sum_y = c.sum_y;
        const PadState s = read_keyboard(keys, keys_down(c.down, 1000), memory);
        EXPECT_EQ(s.axes[kLeftX], c.lx) << c.what;
        EXPECT_EQ(s.axes[kLeftY], c.ly) << c.what;
        EXPECT_EQ(s.axes[kRightX], c.rx) << c.what;
        EXPECT_EQ(s.axes[kRightY], c.ry) << c.what;
        EXPECT_EQ(memory.mouse.sum_x, 0) << c.what;
    }

    // The speeds move at most every 16 ms: 10 ms later the sums wait; 16 ms later half the old speed
    // stays.
    keymap::Config keys = keymap::defaults();
    keys.mouse_stick = 1;
    KeyboardMemory memory;
    memory.mouse.sample = 984;
    memory.mouse.sum_x = 32;
    EXPECT_EQ(read_keyboard(keys, keys_down({}, 1000), memory).axes[kLeftX], 188);
    memory.mouse.sum_x = 64;
    EXPECT_EQ(read_keyboard(keys, keys_down({}, 1010), memory).axes[kLeftX], 188);
    EXPECT_EQ(memory.mouse.sum_x, 64);
    EXPECT_EQ(read_keyboard(keys, keys_down({}, 1016), memory).axes[kLeftX], 0xFF);  // speed 0.5 + 2.0: 278
    EXPECT_EQ(read_keyboard(keys, keys_down({}, 1032), memory).axes[kLeftX], 203);   // speed 1.25: 75 + 128
}

// A controller snapshot: buttons by SDL number, axes by SDL axis.
Snapshot controller(u32 now, const std::vector<int> &buttons, std::initializer_list<std::pair<int, int>> axes = {}) {
    Snapshot in;
    in.now = now;
    in.has_controller = true;
    for (int b : buttons) in.buttons[std::size_t(b)] = true;
    for (auto [a, v] : axes) in.axes[std::size_t(a)] = s16(v);
    return in;
}

constexpr int kBack = 4, kStartButton = 6;

TEST(PadPort, SelectTiming) {
    const keymap::Config keys = keymap::defaults();
    struct Moment {
        u32 now;
        std::vector<int> held;
        u16 expect;  // select and start bits that reach the game
    };
    struct Case {
        const char *what;
        std::vector<Moment> moments;
    };
    const Case cases[] = {
        {"held 300 ms",
         {{1000, {kBack}, 0}, {1299, {kBack}, 0}, {1300, {kBack}, kSelect}, {1500, {kBack}, kSelect},
          {1600, {}, kSelect}, {1679, {}, kSelect}, {1680, {}, 0}}},
        {"tapped for 100 ms",
         {{1000, {kBack}, 0}, {1100, {}, kSelect}, {1179, {}, kSelect}, {1180, {}, 0}, {1400, {}, 0}}},
        {"Select, then Start",
         {{1000, {kBack}, 0}, {1100, {kBack, kStartButton}, 0}, {1400, {kBack, kStartButton}, 0},
          {1500, {kStartButton}, kStart}, {1510, {}, 0}, {1700, {}, 0}}},
        {"Start, then Select",
         {{1000, {kStartButton}, kStart}, {1100, {kStartButton, kBack}, 0}, {1500, {kStartButton, kBack}, 0},
          {1600, {}, 0}, {1700, {}, 0}}},
    };
    for (const Case &c : cases) {
        SelectTimer timer;
        for (const Moment &m : c.moments) {
            PadState s;
            add_controller(keys, 0, controller(m.now, m.held), timer, s);
            EXPECT_EQ(s.buttons & (kSelect | kStart), m.expect) << c.what << " at " << m.now;
        }
    }
}

TEST(PadPort, ControllerButtonsTriggersAndAxes) {
    keymap::Config keys = keymap::defaults();
    keys.pad[0][12] = 113;  // cross on the left stick pushed down
    SelectTimer timer;
    struct Case {
        const char *what;
        Snapshot in;
        u16 buttons;
        u8 l2, r2, lx, ly, rx, ry;
    };
    const Case cases[] = {
        {"nothing", controller(1000, {}), 0, 255, 255, 0x80, 0x80, 0x80, 0x80},
        {"face buttons by SDL number", controller(1000, {1, 2, 3}), kCircle | kSquare | kTriangle, 255, 255, 0x80,
         0x80, 0x80, 0x80},
        {"trigger at 2,000", controller(1000, {}, {{4, 2000}}), 0, 255, 255, 0x80, 0x80, 0x80, 0x80},
        {"trigger above 2,000", controller(1000, {}, {{4, 2001}}), kL2, 15, 255, 0x80, 0x80, 0x80, 0x80},
        {"right trigger full", controller(1000, {}, {{5, 32767}}), kR2, 255, 255, 0x80, 0x80, 0x80, 0x80},
        {"half-axis short of half", controller(1000, {}, {{1, 16383}}), 0, 255, 255, 0x80, 191, 0x80, 0x80},
        {"half-axis at half", controller(1000, {}, {{1, 16384}}), kCross, 255, 255, 0x80, 192, 0x80, 0x80},
        {"natural pairs exact", controller(1000, {}, {{0, -32768}, {1, 32767}, {2, -1}, {3, 255}}), kCross, 255, 255,
         0x00, 0xFF, 127, 128},
    };
    for (const Case &c : cases) {
        PadState s;
        add_controller(keys, 0, c.in, timer, s);
        EXPECT_EQ(s.buttons, c.buttons) << c.what;
        EXPECT_EQ(s.l2, c.l2) << c.what;
        EXPECT_EQ(s.r2, c.r2) << c.what;
        EXPECT_EQ(s.axes[kLeftX], c.lx) << c.what;
        EXPECT_EQ(s.axes[kLeftY], c.ly) << c.what;
        EXPECT_EQ(s.axes[kRightX], c.rx) << c.what;
        EXPECT_EQ(s.axes[kRightY], c.ry) << c.what;
    }

    // Axes that are no natural pair: each direction's amount. Left X from the X button (left) and
    // the right trigger (right); player 2's lines are used for player 2.
    keys.pad[1][6] = 2;
    keys.pad[1][7] = 101;
    struct Mixed {
        std::vector<int> buttons;
        int trigger;
        u8 lx;
    };
    for (const Mixed &m : {Mixed{{}, 0, 128}, Mixed{{2}, 0, 0}, Mixed{{}, 32767, 255}, Mixed{{}, 16384, 191},
                          Mixed{{2}, 32767, 128}}) {
        PadState s;
        add_controller(keys, 1, controller(1000, m.buttons, {{5, m.trigger}}), timer, s);
        EXPECT_EQ(s.axes[kLeftX], m.lx) << m.trigger;
    }

    // What the keyboard set stays: its buttons, and the axes it moved away from the centre.
    PadState s;
    s.buttons = kSquare;
    s.axes[kLeftY] = 0x00;
    add_controller(keys, 0, controller(1000, {0}, {{1, 32767}, {0, 32767}}), timer, s);
    EXPECT_EQ(s.buttons, kSquare | kCross);
    EXPECT_EQ(s.axes[kLeftY], 0x00);
    EXPECT_EQ(s.axes[kLeftX], 0xFF);
}

TEST(PadPort, BlockedPortStaysNeutralUntilEveryButtonIsUp) {
    PadState cross;
    cross.buttons = kCross;
    cross.axes[kLeftX] = 0;
    PadState stick;
    stick.axes[kLeftX] = 0;
    const PadState neutral;
    struct Step {
        const PadState &in;
        bool menu;
        const PadState &out;
        bool blocked;
    };
    bool blocked = false;
    const Step steps[] = {
        {cross, false, cross, false},   // free
        {cross, true, neutral, true},   // menu open: neutral
        {cross, false, neutral, true},  // menu closed, Cross still down
        {stick, false, stick, false},   // every button up: free again, the stick with it
        {cross, false, cross, false},
    };
    int i = 0;
    for (const Step &s : steps) {
        EXPECT_EQ(apply_block(s.in, s.menu, blocked), s.out) << i;
        EXPECT_EQ(blocked, s.blocked) << i;
        ++i;
    }
}

TEST(PadPort, SendsOnlyChangesAndLogsThem) {
    std::vector<std::string> calls;
    PadSetters to;
    to.buttons = [&](u16 b, int port) { calls.push_back("buttons " + std::to_string(b) + " " + std::to_string(port)); };
    to.axis = [&](int a, u8 v, int port) {
        calls.push_back("axis " + std::to_string(a) + "=" + std::to_string(v) + " " + std::to_string(port));
    };
    to.pressure = [&](int i, u8 v, int port) {
        calls.push_back("pressure " + std::to_string(i) + "=" + std::to_string(v) + " " + std::to_string(port));
    };
    PadState last;
    PadState s;
    testing::internal::CaptureStderr();
    send_port(1, s, last, true, 5, to);  // the state at start: nothing to send
    EXPECT_TRUE(calls.empty());
    s.buttons = kCross | kL2 | kSelect;
    s.l2 = 40;
    s.r2 = 90;
    s.axes[kLeftY] = 0;
    send_port(1, s, last, true, 7, to);
    send_port(1, s, last, true, 8, to);  // unchanged
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[pad] frame 7 port 2 buttons 4101 select l2 cross, left stick 128 0, right stick 128 128, l2 40 r2 0\n");
    EXPECT_EQ(calls, (std::vector<std::string>{"pressure 8=40 1", "pressure 9=90 1", "buttons 16641 1",
                                               "axis 0=128 1", "axis 1=128 1", "axis 2=128 1", "axis 3=0 1"}));
    EXPECT_EQ(last, s);

    // Without the log nothing is printed; every bit has its name.
    testing::internal::CaptureStderr();
    calls.clear();
    send_port(0, PadState{}, last, false, 9, to);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls.size(), 7u);
    PadState all;
    all.buttons = 0xFFFF;
    EXPECT_EQ(pad_log_line(1, 0, all),
              "[pad] frame 1 port 1 buttons FFFF select l3 r3 start up right down left l2 r2 l1 r1 triangle circle "
              "cross square, left stick 128 128, right stick 128 128, l2 255 r2 255\n");
    EXPECT_EQ(pad_log_line(1, 0, PadState{}),
              "[pad] frame 1 port 1 buttons 0000 none, left stick 128 128, right stick 128 128, l2 0 r2 0\n");
}

TEST(PadPort, LogSetting) {
    struct Case {
        const char *value;
        bool on;
    };
    for (const Case c : {Case{"", false}, Case{"0", false}, Case{"1", true}, Case{"x", true}, Case{"00", true},
                         Case{"off", true}})
        EXPECT_EQ(pad_log_wanted(c.value), c.on) << c.value;
}

TEST(Rumble, SendsOnChangesAndRenewsWhileOn) {
    struct Tick {
        u32 now;
        u16 motors;
        bool sent;
        u16 low, high;
        u32 ms;
        bool changed;
    };
    // sqrt(16 / 255) x 65535 = 16416; sqrt(64 / 255) x 65535 = 32832.
    const Tick ticks[] = {
        {1000, 0x0FFE, false, 0, 0, 0, false},        // below 0x1000: the large motor is off
        {1010, 0x1000, true, 16416, 0, 200, true},    // on
        {1060, 0x1000, false, 0, 0, 0, false},        // 50 ms later: nothing
        {1110, 0x1000, true, 16416, 0, 200, false},   // 100 ms: renewed
        {1150, 0x1100, false, 0, 0, 0, false},        // a change of 0.008: nothing
        {1160, 0x4000, true, 32832, 0, 200, true},    // a change of 0.25
        {1170, 0x4001, true, 32832, 65535, 200, true},  // the small motor
        {1180, 0x0000, true, 0, 0, 0, true},          // all off
        {1400, 0x0000, false, 0, 0, 0, false},        // off stays quiet
        {1410, 0x0001, true, 0, 65535, 200, true},    // the small motor alone
        {1510, 0x0001, true, 0, 65535, 200, false},
    };
    RumbleGate gate;
    for (const Tick &t : ticks) {
        RumbleSend out;
        bool changed = false;
        ASSERT_EQ(gate.step(t.motors, t.now, out, changed), t.sent) << t.now;
        EXPECT_EQ(changed, t.changed) << t.now;
        if (!t.sent) continue;
        EXPECT_EQ(out.low, t.low) << t.now;
        EXPECT_EQ(out.high, t.high) << t.now;
        EXPECT_EQ(out.ms, t.ms) << t.now;
    }
}

}  // namespace
