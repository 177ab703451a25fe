// The console's two pad ports as the window host fills them: the keyboard, the mouse pushing a
// stick and the game controllers turned through the key map into each port's buttons, sticks and
// pressures; the game's rumble sent back to the controllers; controllers put into the ports as they
// come and go. Window thread only.
//
// The mapping itself is a pure function of a snapshot of the inputs and a little remembered state
// (the mouse speeds, the last walk direction, the Select timing, the port's block), so it can be
// driven with made-up inputs; the SDL side only takes the snapshot and sends the result.
#pragma once

#include <array>
#include <bitset>
#include <functional>
#include <string>

#include "keymap.hpp"
#include "ps2/cpu.hpp"

namespace ps2::pads {

// The console's button word, a set bit meaning pressed.
inline constexpr u16 kSelect = 0x0001;
inline constexpr u16 kL3 = 0x0002;
inline constexpr u16 kR3 = 0x0004;
inline constexpr u16 kStart = 0x0008;
inline constexpr u16 kUp = 0x0010;
inline constexpr u16 kRight = 0x0020;
inline constexpr u16 kDown = 0x0040;
inline constexpr u16 kLeft = 0x0080;
inline constexpr u16 kL2 = 0x0100;
inline constexpr u16 kR2 = 0x0200;
inline constexpr u16 kL1 = 0x0400;
inline constexpr u16 kR1 = 0x0800;
inline constexpr u16 kTriangle = 0x1000;
inline constexpr u16 kCircle = 0x2000;
inline constexpr u16 kCross = 0x4000;
inline constexpr u16 kSquare = 0x8000;

// The console's axis order.
inline constexpr int kRightX = 0;
inline constexpr int kRightY = 1;
inline constexpr int kLeftX = 2;
inline constexpr int kLeftY = 3;

// One port's packed state: what the machine is given.
struct PadState {
    u16 buttons = 0;
    std::array<u8, 4> axes = {0x80, 0x80, 0x80, 0x80};  // right X, right Y, left X, left Y
    u8 l2 = 255;                                        // pressure of L2 and R2
    u8 r2 = 255;
    bool operator==(const PadState &) const = default;
};

// SDL's game-controller axes: left X and Y, right X and Y, the two triggers.
inline constexpr int kControllerAxes = 6;

// Everything the mapping reads at one moment.
struct Snapshot {
    u32 now = 0;                  // milliseconds
    std::bitset<512> keys;        // keys down, by scancode
    u32 mouse_buttons = 0;        // SDL's mask: bit n - 1 for mouse button n
    u32 wheel_up_until = 0;       // the wheel codes count while now is before these ticks
    u32 wheel_down_until = 0;
    bool has_controller = false;  // the port has a controller; its state follows
    std::array<bool, keymap::kPadButtonCount> buttons{};
    std::array<s16, kControllerAxes> axes{};
};

// The mouse as a stick: motion summed since the last sample and the smoothed speeds.
struct MouseStick {
    double sum_x = 0;
    double sum_y = 0;
    double vx = 0;  // counts per millisecond
    double vy = 0;
    u32 sample = 0;  // tick of the last sample
    void zero() { sum_x = sum_y = vx = vy = 0; }
};

// What the keyboard reading remembers between reads.
struct KeyboardMemory {
    MouseStick mouse;
    int last_dx = 0;  // the last walk direction that was not zero, for roll
    int last_dy = 0;
};

// A controller's Select timing: Select reaches the game only after 300 ms held, or for 80 ms after
// a short press, and never when Start was pressed while it was held (the menu combination).
struct SelectTimer {
    bool held = false;
    u32 since = 0;
    u32 tap_until = 0;
    bool tapped = false;
    bool combo = false;
};

// The keyboard and mouse part of the first port.
PadState read_keyboard(const keymap::Config &keys, const Snapshot &in, KeyboardMemory &memory);
// Adds a controller, by the player's controller codes (player 0 or 1), to the keyboard result.
void add_controller(const keymap::Config &keys, int player, const Snapshot &in, SelectTimer &select, PadState &state);
// A port's block after the quick menu: while the menu is open, and afterwards until a read finds no
// button pressed, the port sends neutral input. Answers the state to send.
PadState apply_block(const PadState &state, bool menu_open, bool &blocked);

// The "[pad] frame ... port ..." line of PS2_PAD_LOG (port 1 or 2 in the text), with its newline.
std::string pad_log_line(u64 frame, int port, const PadState &state);

// Where a port's state goes; the machine's pad setters unless a test replaces them.
struct PadSetters {
    std::function<void(u16, int)> buttons;
    std::function<void(int, u8, int)> axis;
    std::function<void(int, u8, int)> pressure;
};
PadSetters machine_setters();
// Sends the state of port 0 or 1 when it differs from the last one sent (and logs it when asked).
void send_port(int port, const PadState &state, PadState &last, bool log, u64 frame, const PadSetters &to);

// The rumble that goes to a controller.
struct RumbleSend {
    u16 low = 0;   // the large motor
    u16 high = 0;  // the small motor
    u32 ms = 0;    // duration
};
// A port's rumble: sends on a change and renews every 100 ms while a motor runs.
struct RumbleGate {
    double last_strong = 0;
    bool last_weak = false;
    u32 sent = 0;
    // Answers true, with what to send, when the game's motor state `motors` asks for a send now;
    // `changed` is set when the strength or the small motor changed (the log line's cue).
    bool step(u16 motors, u32 now, RumbleSend &out, bool &changed);
};

// ---- The ports in the window host ----

// Puts the SDL game controller with this device index into a free port.
void open_pad(int device);
// A controller went away: every port that held it is emptied.
void remove_pad(s32 instance_id);
// Puts every game controller SDL knows into the ports, in device order (at start).
void open_pads();
// Closes both ports and puts every game controller in again (player 1's device changed).
void reopen_pads();
// Whether the controllers were opened once.
bool pads_opened();
// The SDL game controller in port 0 or 1 (an SDL_GameController*), or null.
void *pad_in_port(int port);
// Reads one port, 0 or 1, and sends what changed.
void poll_port(int port);
// Holds both ports neutral until their buttons are released (the quick menu closed).
void block_ports();
// PS2_PAD_LOG is read once, at the first use.
bool pad_log_on();
bool pad_log_wanted(const std::string &value);

// The mouse and wheel state the window's events write.
KeyboardMemory &keyboard_memory();
u32 &wheel_up_until();
u32 &wheel_down_until();
// The mouse sums, speeds and wheel holds cleared (the capture rule does it).
void zero_mouse();

// Tests: the setters the ports send to.
void set_pad_setters_for_test(PadSetters setters);

}  // namespace ps2::pads
