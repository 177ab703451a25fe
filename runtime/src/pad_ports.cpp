/*
 * Builds the pad state of each port and hands it to the machine when it changes. A poll_port call
 * takes a snapshot of the inputs, lets read_keyboard make the state for port 0, has add_controller
 * merge the game controller into it, then passes the result through apply_block and send_port. The
 * Select timer, last sent state, rumble gate and block live per port in g_ports, while the
 * keyboard memory and wheel ticks are shared by reference with callers outside. Rumble runs the
 * other way, from the machine's motor word through RumbleGate to SDL. A controller takes part only
 * once open_pad has put it in a port.
 */
#include "pad_ports.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "keys_file.hpp"
#include "menu_hold.hpp"
#include "os/os.hpp"
#include "pads.hpp"
#include "vblank.hpp"
#include "window.hpp"

namespace ps2::pads {

namespace {

// These are positions in kActionBits and in the key map's action lists. If the action order
// changes, they must change together with that table, kAxisActions and the literal numbers in
// read_keyboard.
constexpr int kStartAction = 22;
constexpr int kSelectAction = 23;
constexpr u32 kSelectHoldMs = 300;
constexpr u32 kSelectTapMs = 80;
// Out of 32767, so a trigger counts as pressed after about 6 percent of its travel.
constexpr s32 kTriggerPress = 2000;
constexpr s32 kHalfPush = 16384;
constexpr int kDiagonal = 90;

// The console button of each action that has one (0 for the sticks and the program's actions).
constexpr std::array<u16, keymap::kActionCount> kActionBits = {
    kUp,     kDown,   kLeft, kRight, 0,   0,      0,      0,  0, 0, 0, 0, kCross, kCircle,
    kSquare, kTriangle, kL1, kR1,    kL2, kR2,    kL3,    kR3, kStart, kSelect, 0, 0, 0, 0,
};

// Each axis of the console and the actions that push it the negative and the positive way.
struct AxisActions {
    int axis;
    int negative;
    int positive;
};
constexpr AxisActions kAxisActions[] = {{kLeftX, 6, 7}, {kLeftY, 4, 5}, {kRightX, 10, 11}, {kRightY, 8, 9}};

// Indexed by bit number, so the order must follow the button constants: bit 0 is select, bit 15 is
// square.
constexpr const char *kBitNames[16] = {"select", "l3", "r3",     "start",    "up",     "right", "down",  "left",
                                       "l2",     "r2", "l1",     "r1",       "triangle", "circle", "cross", "square"};

// Goes by the signed difference, so it still works when the 32-bit tick count wraps: now
// 0xFFFFFFF0 and until 0x00000010 are 32 apart and answer true. Equal ticks answer false.
bool before(u32 now, u32 until) { return s32(until - now) > 0; }

// Keys, mouse buttons and the wheel share one code space, and a code that fits none of them is
// inactive. kMaxScancode must stay below the 512 bits of keys, because the bitset's [] does not
// check its index.
bool input_active(int code, const Snapshot &in) {
    if (code >= 1 && code <= keymap::kMaxScancode) return in.keys[std::size_t(code)];
    // Mouse codes run on from kMouseLeft, so the distance from it is the bit number in SDL's mask.
    if (code >= keymap::kMouseLeft && code <= keymap::kMouseX2) return (in.mouse_buttons >> (code - keymap::kMouseLeft)) & 1u;
    if (code == keymap::kWheelUp) return before(in.now, in.wheel_up_until);
    if (code == keymap::kWheelDown) return before(in.now, in.wheel_down_until);
    return false;
}

bool action_active(const keymap::Config &keys, int action, const Snapshot &in) {
    for (const int code : keys.inputs[std::size_t(action)])
        if (input_active(code, in)) return true;
    return false;
}

// One stick from a direction of -1, 0 or 1 on each axis: a straight push goes all the way, a
// diagonal about as far.
void push_stick(int dx, int dy, u8 &x, u8 &y) {
    // Straight: 0x80 + 128 is 256, clamped to 255, and 0x80 - 128 is 0. Diagonal: each axis lands
    // on 218 or 38, and 90 both ways has a length of about 127.
    const int reach = (dx != 0 && dy != 0) ? kDiagonal : 128;
    x = u8(std::clamp(0x80 + dx * reach, 0, 255));
    y = u8(std::clamp(0x80 + dy * reach, 0, 255));
}

// Eight codes start at kPadStick, two for each stick axis: the offset halved is the SDL axis and
// an odd offset is its positive way. Offset 3 is therefore axis 1, left Y, pushed positive.
bool is_stick(int code) { return code >= keymap::kPadStick && code < keymap::kPadStick + 8; }
bool is_trigger(int code) { return code == keymap::kPadLeftTrigger || code == keymap::kPadRightTrigger; }
s32 stick_value(int code, const Snapshot &in) { return in.axes[std::size_t((code - keymap::kPadStick) / 2)]; }
bool stick_positive(int code) { return (code - keymap::kPadStick) % 2 == 1; }
// SDL numbers the triggers 4 and 5, after the four stick axes.
s32 trigger_value(int code, const Snapshot &in) { return in.axes[code == keymap::kPadLeftTrigger ? 4 : 5]; }

// How far a controller input is pushed, 0..1.
double amount(int code, const Snapshot &in) {
    if (is_trigger(code)) return std::clamp(trigger_value(code, in) / 32767.0, 0.0, 1.0);
    if (is_stick(code)) {
        // A full negative push, -32768, divides to slightly more than 1 and is clamped. A push the
        // opposite way comes out below 0 and becomes 0, so the two codes of one axis are not both
        // above 0.
        const double v = stick_value(code, in) / 32767.0;
        return std::clamp(stick_positive(code) ? v : -v, 0.0, 1.0);
    }
    if (code >= 0 && code < keymap::kPadButtonCount) return in.buttons[std::size_t(code)] ? 1.0 : 0.0;
    return 0.0;
}

// The yes-or-no counterpart of amount: triggers count early, at kTriggerPress, and stick
// directions from half way. A code outside the known ranges, a negative one included, is not
// pressed.
bool code_pressed(int code, const Snapshot &in) {
    if (is_trigger(code)) return trigger_value(code, in) > kTriggerPress;
    if (is_stick(code)) {
        const s32 v = stick_value(code, in);
        return stick_positive(code) ? v >= kHalfPush : v <= -kHalfPush;
    }
    return code >= 0 && code < keymap::kPadButtonCount && in.buttons[std::size_t(code)];
}

u8 mouse_axis(double speed, double scale, bool invert, double deadzone) {
    // Turns counts per millisecond into stick units around 128. With a scale of 1, a speed of 0.5
    // gives 30.
    double value = speed * scale * 60.0;
    if (invert) value = -value;
    // Past 2 units the dead zone is added in the direction of motion, so slow motion already lands
    // beyond a dead zone of that size. With a deadzone of 0.25, 30 becomes 61.75 and the byte is
    // 190.
    if (std::fabs(value) > 2.0) value += std::copysign(deadzone * 127.0, value);
    return u8(std::clamp(std::lround(value + 128.0), 0L, 255L));
}

}  // namespace

// Keys are read first and the mouse fills only the axes they left centred, so a held direction key
// wins over mouse motion.
PadState read_keyboard(const keymap::Config &keys, const Snapshot &in, KeyboardMemory &memory) {
    PadState s;
    for (int a = 0; a < keymap::kActionCount; ++a)
        if (kActionBits[std::size_t(a)] != 0 && action_active(keys, a, in)) s.buttons |= kActionBits[std::size_t(a)];
    if (action_active(keys, keymap::kRage, in)) s.buttons |= kL3 | kR3;

    // Opposite keys held together cancel to 0.
    const auto dir = [&](int negative, int positive) {
        return int(action_active(keys, positive, in)) - int(action_active(keys, negative, in));
    };
    const int walk_x = dir(6, 7);
    const int walk_y = dir(4, 5);
    push_stick(walk_x, walk_y, s.axes[kLeftX], s.axes[kLeftY]);
    push_stick(dir(10, 11), dir(8, 9), s.axes[kRightX], s.axes[kRightY]);
    // Only a direction other than zero is kept, so a roll after the walk keys are released still
    // goes the way of the last walk.
    if (walk_x != 0 || walk_y != 0) {
        memory.last_dx = walk_x;
        memory.last_dy = walk_y;
    }
    // Roll replaces whatever the right stick's keys gave above. Before the first walk there is no
    // direction to use and it does nothing.
    if (action_active(keys, keymap::kRoll, in) && (memory.last_dx != 0 || memory.last_dy != 0))
        push_stick(memory.last_dx, memory.last_dy, s.axes[kRightX], s.axes[kRightY]);

    if (keys.mouse_stick == 1 || keys.mouse_stick == 2) {
        MouseStick &m = memory.mouse;
        const u32 elapsed = in.now - m.sample;
        // Reads closer together than 16 ms let the sums grow and reuse the last speeds. The test
        // also keeps elapsed from being 0 in the divisions below.
        if (elapsed >= 16) {
            // Half the old speed plus half the new one: from rest, 32 counts in 16 ms make vx 1.0,
            // and an idle sample after that makes it 0.5.
            m.vx = m.vx * 0.5 + 0.5 * m.sum_x / elapsed;
            m.vy = m.vy * 0.5 + 0.5 * m.sum_y / elapsed;
            m.sum_x = m.sum_y = 0;
            m.sample = in.now;
        }
        const int ax = keys.mouse_stick == 1 ? kLeftX : kRightX;
        const int ay = keys.mouse_stick == 1 ? kLeftY : kRightY;
        // Each axis is tested by itself, so with a left or right key held the mouse can still
        // drive the vertical axis.
        if (s.axes[ax] == 0x80)
            s.axes[ax] = mouse_axis(m.vx, keys.mouse_speed, keys.mouse_invert & 1, keys.mouse_deadzone);
        if (s.axes[ay] == 0x80)
            s.axes[ay] = mouse_axis(m.vy, keys.mouse_speed, keys.mouse_invert & 2, keys.mouse_deadzone);
    }
    return s;
}

// Expects the state from read_keyboard or a neutral one. Buttons are added to those already set,
// while an axis is written only if it is still 0x80.
void add_controller(const keymap::Config &keys, int player, const Snapshot &in, SelectTimer &select, PadState &s) {
    const std::array<int, keymap::kActionCount> &pad = keys.pad[std::size_t(player)];

    // Select and Start, kept away from the game while they are the menu combination.
    const bool select_down = code_pressed(pad[kSelectAction], in);
    const bool start_down = code_pressed(pad[kStartAction], in);
    if (select_down) {
        // The time is taken once, at the first read that finds Select down. combo then stays set
        // for the rest of the press, even if Start is let go first.
        if (!select.held) {
            select.held = true;
            select.since = in.now;
            select.combo = false;
        }
        if (start_down) select.combo = true;
    } else if (select.held) {
        // Release opens the 80 ms window unless Start was seen during the press. Pressed at 1000
        // and released at 1100, Select counts until 1180. Held from 1000, it counts from 1300 and
        // for 80 ms after its release too.
        select.held = false;
        select.tapped = !select.combo;
        select.tap_until = in.now + kSelectTapMs;
    }
    const bool select_counts = select.held ? !select.combo && in.now - select.since >= kSelectHoldMs
                                           : select.tapped && before(in.now, select.tap_until);
    // Start is held back for as long as Select is down, even when Start was pressed first.
    const bool start_counts = start_down && !select.held;

    for (int a = 0; a < keymap::kPadActionCount; ++a) {
        const u16 bit = kActionBits[std::size_t(a)];
        if (bit == 0) continue;
        const int code = pad[std::size_t(a)];
        bool pressed = false;
        if (a == kSelectAction) {
            pressed = select_counts;
        } else if (a == kStartAction) {
            pressed = start_counts;
        } else if (is_trigger(code)) {
            const s32 v = trigger_value(code, in);
            pressed = v > kTriggerPress;
            // Scales 0..32767 to 0..255, so 16384 gives 127. It is stored only when the trigger is
            // bound to L2 or R2 and pressed; an ordinary button bound there leaves the default of
            // 255.
            const u8 pressure = u8(std::clamp(v, 0, 32767) * 255 / 32767);
            if (pressed && bit == kL2) s.l2 = pressure;
            if (pressed && bit == kR2) s.r2 = pressure;
        } else {
            pressed = code_pressed(code, in);
        }
        if (pressed) s.buttons |= bit;
    }

    for (const AxisActions &aa : kAxisActions) {
        u8 &byte = s.axes[std::size_t(aa.axis)];
        // The keyboard or mouse already moved this axis, so the controller does not override it.
        if (byte != 0x80) continue;
        const int negative = pad[std::size_t(aa.negative)];
        const int positive = pad[std::size_t(aa.positive)];
        // Two codes that are the halves of one stick axis, in their natural order, take the raw
        // value: -32768 gives 0, 0 gives 128, 32767 gives 255. Swapped or mixed bindings go
        // through amount instead.
        if (is_stick(negative) && !stick_positive(negative) && positive == negative + 1) {
            byte = u8((stick_value(negative, in) >> 8) + 128);
        } else {
            // Opposite pushes subtract. With neither pushed, 127.5 rounds up to 128, which is the
            // neutral 0x80; a full push gives 255 or 0.
            const double v = (amount(positive, in) - amount(negative, in)) * 127.5 + 127.5;
            byte = u8(std::clamp(std::lround(v), 0L, 255L));
        }
    }
}

PadState apply_block(const PadState &state, bool menu_open, bool &blocked) {
    if (menu_open) blocked = true;
    if (!blocked) return state;
    // Only buttons are tested, so a stick that is still pushed does not keep the block and goes
    // through in the same read that lifts it.
    if (!menu_open && state.buttons == 0) {
        blocked = false;
        return state;
    }
    return PadState{};
}

// The pressures print as 0 unless their button is down, because the state holds 255 for them even
// at rest.
std::string pad_log_line(u64 frame, int port, const PadState &s) {
    std::string names;
    for (int bit = 0; bit < 16; ++bit)
        if (s.buttons & (1u << bit)) names += std::string(" ") + kBitNames[bit];
    if (names.empty()) names = " none";
    char line[256];
    std::snprintf(line, sizeof line,
                  "[pad] frame %llu port %d buttons %04X%s, left stick %u %u, right stick %u %u, l2 %u r2 %u\n",
                  (unsigned long long)frame, port + 1, unsigned(s.buttons), names.c_str(), unsigned(s.axes[kLeftX]),
                  unsigned(s.axes[kLeftY]), unsigned(s.axes[kRightX]), unsigned(s.axes[kRightY]),
                  (s.buttons & kL2) ? unsigned(s.l2) : 0u, (s.buttons & kR2) ? unsigned(s.r2) : 0u);
    return line;
}

PadSetters machine_setters() {
    return {set_pad_buttons, set_pad_axis, set_pad_pressure};
}

void send_port(int port, const PadState &state, PadState &last, bool log, u64 frame, const PadSetters &to) {
    // last starts out neutral, so an untouched port sends nothing. Once something differs, the
    // whole state goes out, not just the changed part.
    if (state == last) return;
    last = state;
    if (log) std::fputs(pad_log_line(frame, port, state).c_str(), stderr);
    // 8 and 9 are the bit numbers of kL2 and kR2 in the button word.
    to.pressure(8, state.l2, port);
    to.pressure(9, state.r2, port);
    to.buttons(state.buttons, port);
    for (int axis = 0; axis < 4; ++axis) to.axis(axis, state.axes[std::size_t(axis)], port);
}

bool RumbleGate::step(u16 motors, u32 now, RumbleSend &out, bool &changed) {
    // The high byte drives the large motor, and a word below 0x1000 counts as off. The square root
    // lifts weak values: 0x4000 is 64 / 255, about 0.25, and becomes about 0.5.
    const double strong = motors >= 0x1000 ? std::sqrt(double(motors >> 8) / 255.0) : 0.0;
    const bool weak = (motors & 1u) != 0;
    const bool on = strong > 0 || weak;
    // Smaller differences wait for the next renewal. The weakest running strength is about 0.25,
    // so switching the motor off exceeds 0.08 and is sent at once.
    changed = std::fabs(strong - last_strong) > 0.08 || weak != last_weak;
    if (!changed && !(on && now - sent >= 100)) return false;
    out.low = u16(std::lround(strong * 65535.0));
    out.high = weak ? 0xFFFF : 0;
    // Twice the renewal time, so the motor does not drop out between sends, yet it stops by itself
    // if the sends end.
    out.ms = on ? 200 : 0;
    last_strong = strong;
    last_weak = weak;
    sent = now;
    return true;
}

// ---- The ports in the window host ----

namespace {

struct Port {
    SDL_GameController *controller = nullptr;
    SelectTimer select;
    PadState last;
    RumbleGate rumble;
    bool blocked = false;
};

Port g_ports[2];
bool g_second_plugged = false;  // the second port's presence as last told to the machine
bool g_opened = false;
KeyboardMemory g_keyboard;
u32 g_wheel_up = 0;
u32 g_wheel_down = 0;
PadSetters g_setters = machine_setters();

const char *kind_text(SDL_GameControllerType type) {
    switch (type) {
        case SDL_CONTROLLER_TYPE_XBOX360: return "Xbox 360";
        case SDL_CONTROLLER_TYPE_XBOXONE: return "Xbox One/Series";
        case SDL_CONTROLLER_TYPE_PS3: return "DualShock 3";
        case SDL_CONTROLLER_TYPE_PS4: return "DualShock 4";
        case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return "Switch Pro";
        case SDL_CONTROLLER_TYPE_VIRTUAL: return "virtual";
        case SDL_CONTROLLER_TYPE_PS5: return "DualSense";
        default: return "generic";
    }
}

const char *or_a_controller(const char *name) { return name != nullptr ? name : "a controller"; }

// Controllers are matched by instance id, since device indexes shift when other devices come and
// go.
s32 instance_of(SDL_GameController *c) { return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c)); }

// The port's last state is left alone, so the next poll finds a difference and sends the release
// of whatever was held.
void close_port(Port &p) {
    if (p.controller != nullptr) SDL_GameControllerClose(p.controller);
    p.controller = nullptr;
    p.select = {};
    p.rumble = {};
}

// May run again while ports are filled, because open_pad skips a device that is already in one.
void open_all() {
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_IsGameController(i)) open_pad(i);
    g_opened = true;
}

void send_rumble(int port, Port &p, u32 now) {
    const u16 motors = pad_rumble(port);
    RumbleSend send;
    bool changed = false;
    if (!p.rumble.step(motors, now, send, changed)) return;
    SDL_GameControllerRumble(p.controller, send.low, send.high, send.ms);
    // Renewals would fill the log with the same line every 100 ms, so only changes are written.
    if (changed && pad_log_on())
        std::fprintf(stderr, "[pad] frame %llu port %d rumble: large motor %u, small motor %s\n",
                     (unsigned long long)frames_run(), port + 1, send.low != 0 ? unsigned(motors >> 8) : 0u,
                     send.high != 0 ? "on" : "off");
}

}  // namespace

void open_pad(int device) {
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(device);
    for (const Port &p : g_ports)
        if (p.controller != nullptr && instance_of(p.controller) == id) return;
    const char *name = or_a_controller(SDL_GameControllerNameForIndex(device));
    int port = -1;
    // With p1_device 2, controllers go to the second port only. Otherwise the loop counts down, so
    // port 0, tested last, wins when both are free.
    if (keys().p1_device == 2) {
        if (g_ports[1].controller == nullptr) port = 1;
    } else {
        for (int i = 1; i >= 0; --i)
            if (g_ports[i].controller == nullptr) port = i;
    }
    if (port < 0) {
        std::fprintf(stderr, "[pad] %s is not used: both ports have a controller\n", name);
        return;
    }
    // Opened only after a port is found, so a refused device leaves no handle to close.
    SDL_GameController *c = SDL_GameControllerOpen(device);
    if (c == nullptr) {
        std::fprintf(stderr, "[pad] cannot open controller %d: %s\n", device, SDL_GetError());
        return;
    }
    g_ports[port].controller = c;
    std::fprintf(stderr, "[pad] %s (%s) in port %d\n", name, kind_text(SDL_GameControllerTypeForIndex(device)),
                 port + 1);
}

void remove_pad(s32 instance_id) {
    for (int port = 0; port < 2; ++port) {
        Port &p = g_ports[port];
        if (p.controller == nullptr || instance_of(p.controller) != instance_id) continue;
        // The name has to be fetched before close_port, which closes the handle and clears the
        // pointer.
        std::fprintf(stderr, "[pad] %s unplugged from port %d\n", or_a_controller(SDL_GameControllerName(p.controller)),
                     port + 1);
        close_port(p);
    }
}

void reopen_pads() {
    // Both ports are emptied first so that open_pad can hand them out again under the current
    // p1_device.
    for (Port &p : g_ports) close_port(p);
    open_all();
}

void open_pads() { open_all(); }
bool pads_opened() { return g_opened; }
void *pad_in_port(int port) { return (port == 0 || port == 1) ? g_ports[port].controller : nullptr; }

// port must be 0 or 1, since it indexes g_ports unchecked.
void poll_port(int port) {
    Port &p = g_ports[port];
    // Presence is reported for the second port only, on a change, and before this poll sends any
    // state for it.
    if (port == 1 && (p.controller != nullptr) != g_second_plugged) {
        g_second_plugged = p.controller != nullptr;
        set_pad_connected(1, g_second_plugged);
    }
    const keymap::Config &map = keys();
    Snapshot in;
    in.now = window_calls().ticks();
    PadState state;
    // p1_device 1 keeps the keyboard and mouse out of port 0, and port 1 does not read them at
    // all.
    if (port == 0 && map.p1_device != 1) {
        int count = 0;
        const Uint8 *down = SDL_GetKeyboardState(&count);
        for (int i = 0; i < count && i < int(in.keys.size()); ++i) in.keys[std::size_t(i)] = down[i] != 0;
        SDL_Window *window = static_cast<SDL_Window *>(window_handle());
        // Without input focus the button mask stays 0, so clicks elsewhere press nothing.
        if (window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0)
            in.mouse_buttons = SDL_GetMouseState(nullptr, nullptr);
        in.wheel_up_until = g_wheel_up;
        in.wheel_down_until = g_wheel_down;
        state = read_keyboard(map, in, g_keyboard);
    }
    if (p.controller != nullptr) {
        in.has_controller = true;
        // The loop number is SDL's own button number, so key map codes below kPadButtonCount must
        // follow SDL's order.
        for (int b = 0; b < keymap::kPadButtonCount; ++b)
            in.buttons[std::size_t(b)] = SDL_GameControllerGetButton(p.controller, SDL_GameControllerButton(b)) != 0;
        for (int a = 0; a < kControllerAxes; ++a)
            in.axes[std::size_t(a)] = SDL_GameControllerGetAxis(p.controller, SDL_GameControllerAxis(a));
        add_controller(map, port, in, p.select, state);
    }
    // Applied to the merged state, so keys and controller buttons must all be up before the block
    // lifts.
    state = apply_block(state, menu_held(), p.blocked);
    // A blocked port renews no rumble, so a running motor ends when its last 200 ms are over.
    if (!p.blocked && p.controller != nullptr) send_rumble(port, p, in.now);
    send_port(port, state, p.last, pad_log_on(), frames_run(), g_setters);
}

void block_ports() {
    for (Port &p : g_ports) p.blocked = true;
}

// An empty value or exactly "0" means no log; "00" already turns it on.
bool pad_log_wanted(const std::string &value) {
    if (value.empty()) return false;
    return value.size() > 1 || value != "0";
}

bool pad_log_on() {
    static const bool on = pad_log_wanted(os::env("PS2_PAD_LOG"));
    return on;
}

KeyboardMemory &keyboard_memory() { return g_keyboard; }
u32 &wheel_up_until() { return g_wheel_up; }
u32 &wheel_down_until() { return g_wheel_down; }

void zero_mouse() {
    g_keyboard.mouse.zero();
    // Ticks equal to now end both wheel codes at once, as before answers false for them. The walk
    // direction used by roll is kept.
    g_wheel_up = g_wheel_down = window_calls().ticks();
}

void set_pad_setters_for_test(PadSetters setters) { g_setters = std::move(setters); }

}  // namespace ps2::pads
