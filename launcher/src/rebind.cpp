// Capturing inputs for the bindings, clearing and resetting them, player 1's device, and writing
// keys.ini after each change.
#include "rebind.hpp"

#include <fmt/format.h>

#include "activate.hpp"
#include "controls.hpp"
#include "games.hpp"
#include "os/os.hpp"
#include "pad.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "ui.hpp"

namespace launcher {

// Turns a pressed key, mouse button or controller input into a binding of the selected game, and
// keeps the bindings in memory, the keys.ini text and the file in step. capture_start opens a
// capture; keys then arrive through capture_scancode and capture_key, controller polls through
// capture_from_pad. A change first passes refused(), then updates g_kb or g_pad, sets the matching
// lines with keys_set and ends in controls_saved, which writes the file and closes the capture. A
// line set after controls_saved would miss that write.
std::uint16_t g_capture_pad = 0;
std::uint16_t g_capture_trig = 0;

namespace {

constexpr std::uint32_t kCaptureMs = 5000;
// Counted with char_count over the whole joined list, so the commas and blanks between the items
// use up room too.
constexpr std::size_t kKeyList = 159;  // characters of a key list

const char *const kRefused = "That key belongs to the game window (F1, F2, F5, F8, F9, F11): press another";

struct Named {
    SDL_Scancode scancode;
    const char *name;
};

// Keys with a name of their own (letters, digits, the keypad's digits and the F keys follow
// their ranges below). The punctuation and the keypad's operators are written "key N", N being
// the key's place on the keyboard as the runner's key map numbers it.
constexpr Named kNamedKeys[] = {
    {SDL_SCANCODE_F3, "F3"},
    {SDL_SCANCODE_F4, "F4"},
    {SDL_SCANCODE_F6, "F6"},
    {SDL_SCANCODE_F7, "F7"},
    {SDL_SCANCODE_F10, "F10"},
    {SDL_SCANCODE_F12, "F12"},
    {SDL_SCANCODE_BACKSPACE, "Backspace"},
    {SDL_SCANCODE_TAB, "Tab"},
    {SDL_SCANCODE_CAPSLOCK, "CapsLock"},
    {SDL_SCANCODE_ESCAPE, "Esc"},
    {SDL_SCANCODE_SPACE, "Space"},
    {SDL_SCANCODE_RETURN, "Enter"},
    {SDL_SCANCODE_KP_ENTER, "Keypad Enter"},
    {SDL_SCANCODE_LSHIFT, "Left Shift"},
    {SDL_SCANCODE_RSHIFT, "Right Shift"},
    {SDL_SCANCODE_LCTRL, "Left Ctrl"},
    {SDL_SCANCODE_RCTRL, "Right Ctrl"},
    {SDL_SCANCODE_LALT, "Left Alt"},
    {SDL_SCANCODE_RALT, "Right Alt"},
    {SDL_SCANCODE_PAGEUP, "PageUp"},
    {SDL_SCANCODE_PAGEDOWN, "PageDown"},
    {SDL_SCANCODE_END, "End"},
    {SDL_SCANCODE_HOME, "Home"},
    {SDL_SCANCODE_LEFT, "Left"},
    {SDL_SCANCODE_UP, "Up"},
    {SDL_SCANCODE_RIGHT, "Right"},
    {SDL_SCANCODE_DOWN, "Down"},
    {SDL_SCANCODE_INSERT, "Insert"},
    {SDL_SCANCODE_DELETE, "Delete"},
};

constexpr SDL_Scancode kNumberedKeys[] = {
    SDL_SCANCODE_KP_DIVIDE,   SDL_SCANCODE_KP_MULTIPLY,  SDL_SCANCODE_KP_MINUS,     SDL_SCANCODE_KP_PLUS,
    SDL_SCANCODE_KP_PERIOD,   SDL_SCANCODE_MINUS,        SDL_SCANCODE_EQUALS,       SDL_SCANCODE_LEFTBRACKET,
    SDL_SCANCODE_RIGHTBRACKET, SDL_SCANCODE_BACKSLASH,   SDL_SCANCODE_SEMICOLON,    SDL_SCANCODE_APOSTROPHE,
    SDL_SCANCODE_GRAVE,       SDL_SCANCODE_COMMA,        SDL_SCANCODE_PERIOD,       SDL_SCANCODE_SLASH,
};

// The analog inputs and buttons a controller capture takes, in the order they are looked at.
struct PadName {
    std::uint16_t bit;
    const char *name;
};
constexpr PadName kAnalogNames[] = {
    {kAxisLeftTrigger, "lefttrigger"},      {kAxisRightTrigger, "righttrigger"},
    {kAxisLeftLeft, "leftstick_left"},      {kAxisLeftRight, "leftstick_right"},
    {kAxisLeftUp, "leftstick_up"},          {kAxisLeftDown, "leftstick_down"},
    {kAxisRightLeft, "rightstick_left"},    {kAxisRightRight, "rightstick_right"},
    {kAxisRightUp, "rightstick_up"},        {kAxisRightDown, "rightstick_down"},
};
constexpr PadName kButtonNames[] = {
    {kPadUp, "dpup"},           {kPadDown, "dpdown"},         {kPadLeft, "dpleft"},
    {kPadRight, "dpright"},     {kPadStart, "start"},         {kPadBack, "back"},
    {kPadLeftStick, "leftstick"}, {kPadRightStick, "rightstick"}, {kPadLb, "leftshoulder"},
    {kPadRb, "rightshoulder"},  {kPadA, "a"},                 {kPadB, "b"},
    {kPadX, "x"},               {kPadY, "y"},
};

Game &game() { return g_games[g_sel]; }

// The binding the capture or the selection is on, or -1.
int captured_binding() { return g_capture >= 0 ? binding_of_row(g_tab, g_capture) : -1; }

// A controller line carries the player's prefix before the action, while a keyboard line is the
// action alone. One action can so have a keyboard line and a controller line for each player.
std::string pad_line(int player, int b) { return std::string(k_pad_prefix[player]) + k_binds[b].action; }

// Whether the list names no key at all.
bool is_none(std::string_view list) {
    // Empty items and the word "none" are passed over: an empty list or ", none" names no key,
    // while "none, Up" does. `list` is the function's own view, so shortening it leaves the
    // caller's text alone.
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string k = key_canon(list.substr(0, comma));
        if (!k.empty() && k != "none") return false;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// `to` with the items of `from` appended, as many whole items as keep it within 159 characters.
std::string appended(const std::string &to, std::string_view from) {
    // A list without a key starts out empty, so that "none" with "Up" appended becomes "Up" and
    // not "none, Up".
    std::string out = is_none(to) ? "" : to;
    while (!from.empty()) {
        const std::size_t comma = from.find(',');
        std::string item(from.substr(0, comma));
        from.remove_prefix(comma == std::string_view::npos ? from.size() : comma + 1);
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (item.empty()) continue;
        const std::string next = out.empty() ? item : out + ", " + item;
        // An item that does not fit is skipped, not cut, and the loop goes on: at 150 characters
        // "Keypad Enter" would make 164 and is left out, but a following "Up" makes 154 and is
        // kept.
        if (char_count(next) <= kKeyList) out = next;
    }
    return out.empty() ? "none" : out;
}

// Changes are refused while the game's keys.ini exists but cannot be read: writing it would lose
// what it holds.
bool refused() {
    // More than a query: when it answers true it has already ended the capture and replaced the
    // status line. Callers therefore test first whether there is anything to change.
    if (g_keys_unreadable.empty()) return false;
    g_cmsg = keys_unreadable_line();
    g_capture = -1;
    g_dirty = true;
    return true;
}

}  // namespace

std::string vk_token(SDL_Scancode s) {
    if (s >= SDL_SCANCODE_A && s <= SDL_SCANCODE_Z) return std::string(1, static_cast<char>('A' + (s - SDL_SCANCODE_A)));
    if (s >= SDL_SCANCODE_1 && s <= SDL_SCANCODE_9) return std::string(1, static_cast<char>('1' + (s - SDL_SCANCODE_1)));
    // SDL numbers the digit row 1 to 9 and then 0, so 0 follows 9 and the arithmetic above would
    // give ":" for it. The keypad's 0 is apart for the same reason.
    if (s == SDL_SCANCODE_0) return "0";
    if (s >= SDL_SCANCODE_KP_1 && s <= SDL_SCANCODE_KP_9) return fmt::format("Keypad {}", 1 + (s - SDL_SCANCODE_KP_1));
    if (s == SDL_SCANCODE_KP_0) return "Keypad 0";
    if (s >= SDL_SCANCODE_F13 && s <= SDL_SCANCODE_F24) return fmt::format("F{}", 13 + (s - SDL_SCANCODE_F13));
    // The function keys kept for the game window are missing from this table, so they run through
    // to the empty name, which capture_scancode takes as a refusal.
    for (const Named &k : kNamedKeys)
        if (k.scancode == s) return k.name;
    // The number is SDL's scancode itself: SDL_SCANCODE_MINUS is 45, so that key is written "key
    // 45".
    for (SDL_Scancode k : kNumberedKeys)
        if (k == s) return fmt::format("key {}", static_cast<int>(s));
    return "";
}

std::string mouse_button_name(int button) {
    switch (button) {
        case SDL_BUTTON_LEFT: return "Left Mouse";
        case SDL_BUTTON_RIGHT: return "Right Mouse";
        case SDL_BUTTON_MIDDLE: return "Middle Mouse";
        case SDL_BUTTON_X1: return "Mouse X1";
        case SDL_BUTTON_X2: return "Mouse X2";
        default: return "";
    }
}

std::string wheel_name(bool away) { return away ? "Wheel Up" : "Wheel Down"; }

void controls_saved(const std::string &message) {
    std::string error;
    // A failed write undoes nothing: the bindings in memory and g_keys_text keep the change, so a
    // later save that succeeds carries it into the file.
    g_cmsg = os::replace_file(keys_path(game()), g_keys_text, error) ? message
                                                                      : "Could not write " + keys_path(game());
    g_capture = -1;
    g_dirty = true;
}

void capture_start(int row) {
    if (refused()) return;
    g_capture = row;
    g_capture_until = os::tick_ms() + kCaptureMs;
    // The button that opened the row may still be down at this moment. Without this snapshot the
    // first poll would bind it.
    const PadState held = pads_read();
    g_capture_pad = held.buttons;
    g_capture_trig = held.axes;
    g_cmsg.clear();
    g_dirty = true;
}

void capture_scancode(SDL_Scancode scancode) {
    const std::string name = vk_token(scancode);
    if (!name.empty()) {
        capture_key(name);
        return;
    }
    g_cmsg = kRefused;  // shown once the capture has ended
    // g_capture and g_capture_until stay as they are: a refused key neither ends the capture nor
    // gives it more time.
    g_beep();
    g_dirty = true;
}

void capture_key(std::string_view name) {
    const int b = captured_binding();
    if (b < 0 || refused()) {
        g_capture = -1;
        g_dirty = true;
        return;
    }
    const std::string k = key_canon(name);
    std::string old = g_kb[b];
    // Called for its effect: list_has also takes the key out of the list it is given. If the row
    // held "W, Up" and W is pressed, `old` is left with "Up", so W is not handed on with the
    // former keys.
    list_has(old, k);
    // The binding that had the key takes this row's former keys: the key changes places.
    for (int o = 0; o < kBindCount; ++o) {
        if (o == b || !list_has(g_kb[o], k)) continue;
        // Example: this row holds "A", another holds "W, Up" and W is pressed. The test above
        // leaves "Up" there, the append makes it "Up, A", and this row becomes "W". When `old`
        // names no key, the other binding just loses W.
        if (!is_none(old)) g_kb[o] = appended(g_kb[o], old);
        keys_set(k_binds[o].action, g_kb[o]);
    }
    // Hidden actions give up the key without an exchange; this row's former keys are not passed to
    // them.
    for (std::size_t h = 0; h < k_hidden.size(); ++h)
        if (list_has(g_hidden[h], k)) keys_set(k_hidden[h].action, g_hidden[h]);
    // The captured key replaces the whole list. If no other binding had it, the row's former keys
    // are dropped.
    g_kb[b] = name;
    keys_set(k_binds[b].action, g_kb[b]);
    controls_saved(fmt::format("{}: {}", k_binds[b].label, kb_display(name)));
}

void capture_from_pad(std::uint16_t buttons, std::uint16_t axes) {
    // Released inputs leave the masks here. With A held at the start, polls see nothing new until
    // A is let go; that poll clears its bit, and the next press of A counts as an answer.
    g_capture_pad &= buttons;
    g_capture_trig &= axes;
    const std::uint16_t new_axes = axes & ~g_capture_trig;
    const std::uint16_t new_buttons = buttons & ~g_capture_pad;
    const char *name = nullptr;
    // Analog inputs are looked at before buttons, and the first match in table order wins. A
    // trigger and a button that appear in the same poll bind the trigger.
    for (const PadName &a : kAnalogNames)
        if (name == nullptr && (new_axes & a.bit) != 0) name = a.name;
    for (const PadName &p : kButtonNames)
        if (name == nullptr && (new_buttons & p.bit) != 0) name = p.name;
    if (name == nullptr) return;  // nothing new: the capture goes on
    const int b = captured_binding();
    if (b < 0 || refused()) {
        g_capture = -1;
        g_dirty = true;
        return;
    }
    const int player = g_player;
    const std::string c = pad_canon(name);
    const std::string old = g_pad[player][b];
    for (int o = 0; o < kBindCount; ++o) {
        // The exchange stays within one player's bindings, so both players may use the same input.
        // The stored name goes through pad_canon as `c` did, so that both sides are compared in
        // one form.
        if (o == b || pad_canon(g_pad[player][o]) != c) continue;
        g_pad[player][o] = old;
        keys_set(pad_line(player, o), old);
    }
    g_pad[player][b] = c;
    keys_set(pad_line(player, b), c);
    controls_saved(fmt::format("{}: {}", k_binds[b].label, pad_display(name)));
}

void clear_binding() {
    if (g_tab == kGraphicsTab) return;
    const int b = binding_of_row(g_tab, g_srow);
    // The row test comes first, so that Delete on Device, Show, Reset or BACK does nothing, even
    // when keys.ini is unreadable.
    if (b < 0 || refused()) return;
    if (keyboard_shown()) {
        g_kb[b] = "none";
        keys_set(k_binds[b].action, "none");
    } else {
        g_pad[g_player][b] = "none";
        keys_set(pad_line(g_player, b), "none");
    }
    controls_saved(fmt::format("{}: None", k_binds[b].label));
}

void reset_controls() {
    if (refused()) return;
    std::string message;
    // Every binding of the set shown is overwritten, so no exchange is needed. The other set and
    // the hidden actions keep their lines.
    if (keyboard_shown()) {
        for (int b = 0; b < kBindCount; ++b) {
            g_kb[b] = k_binds[b].key;
            keys_set(k_binds[b].action, g_kb[b]);
        }
        message = "Keyboard controls set back to the defaults";
    } else {
        for (int b = 0; b < kBindCount; ++b) {
            g_pad[g_player][b] = k_binds[b].pad;
            keys_set(pad_line(g_player, b), g_pad[g_player][b]);
        }
        message = g_player == 0 ? "Controller buttons set back to the defaults"
                                : "Player 2's controller buttons set back to the defaults";
    }
    controls_saved(message);
}

void device_set(int device) {
    // Choosing the current device again returns before refused(), leaving file and status line
    // alone. The range test also protects the two tables below, which are indexed by the device.
    if (device == g_p1_device || device < kBoth || device > kKeyboard) return;
    if (refused()) return;
    // The order must follow the device values: both, controller, keyboard. The Device row's
    // segments on the settings page count the same way.
    static constexpr const char *kWords[] = {"both", "controller", "keyboard"};
    static constexpr const char *kMessages[] = {
        "Player 1 plays with the keyboard and the first controller; the second controller is player 2",
        "Player 1 plays with a controller; the keyboard does not work the game",
        "Player 1 plays with the keyboard; the first controller is player 2",
    };
    g_p1_device = device;
    // The bindings shown follow a device that is one of the two; with both, they stay as chosen.
    if (device == kKeyboard) g_dev = 1;
    if (device == kController) g_dev = 0;
    g_capture = -1;
    keys_set("p1_device", kWords[device]);
    controls_saved(kMessages[device]);
}

}  // namespace launcher
