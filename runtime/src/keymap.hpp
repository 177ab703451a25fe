// The key map: which keys, mouse buttons and controller inputs work each button and stick direction
// of the console's controller, the few player settings kept beside them in keys.ini, the names of
// every input, the keys.ini reader and the editors that rewrite one line of the file.
//
// Everything here is plain data and pure functions: nothing opens a file, starts a thread or
// touches a device. The window host owns the live map, reads and writes keys.ini through these
// functions and maps input events through the map. Key and controller button names come from SDL2,
// which needs no SDL_Init for them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace keymap {

// Actions 0..23 are the console controller's inputs (D-pad, the two sticks pushed fully one way,
// face and shoulder buttons, the sticks pressed in, Start, Select) and have controller lines; 24..27
// are the program's own (roll, rage, help, menu) and take keyboard and mouse inputs only.
inline constexpr int kActionCount = 28;
inline constexpr int kPadActionCount = 24;
inline constexpr int kLabelCount = 26;

inline constexpr int kRoll = 24;
inline constexpr int kRage = 25;
inline constexpr int kHelp = 26;
inline constexpr int kMenu = 27;

struct ActionInfo {
    const char *name;     // the key of the action's line in keys.ini
    const char *comment;  // written above the line in a fresh file; empty for most
};

inline constexpr std::array<ActionInfo, kActionCount> kInfo = {{
    {"dpad_up", "D-pad: the menus, and whatever the game does with it"},
    {"dpad_down", ""},
    {"dpad_left", ""},
    {"dpad_right", ""},
    {"left_up", "left stick (walking): all the way in one direction; two keys make a diagonal"},
    {"left_down", ""},
    {"left_left", ""},
    {"left_right", ""},
    {"right_up", "right stick (Vellumgate: the evade roll; most games: the camera)"},
    {"right_down", ""},
    {"right_left", ""},
    {"right_right", ""},
    {"cross", "the four buttons on the right"},
    {"circle", ""},
    {"square", ""},
    {"triangle", ""},
    {"l1", "the four shoulder buttons"},
    {"r1", ""},
    {"l2", ""},
    {"r2", ""},
    {"l3", "the sticks pressed in"},
    {"r3", ""},
    {"start", "Start and Select"},
    {"select", ""},
    {"roll", "roll: while it is held, the walk keys push the right stick as well, which is Thornmoor's evade roll"},
    {"rage", "one key that presses L3 and R3 together (Thornmoor's rage)"},
    {"help",
     "a key that shows the key card at once (none by default: F1 opens the quick menu, whose Keys entry shows the "
     "card)"},
    {"menu",
     "another key for the quick menu (none by default: F1 opens it; on a controller: hold Select, then press Start, "
     "or press the Guide button)"},
}};

// Keyboard and mouse input codes: 1..511 a key by its SDL scancode (a place on the keyboard, not the
// character printed on it), then the mouse buttons and the wheel. SDL's mouse button n is 999 + n.
inline constexpr int kMaxScancode = 511;
inline constexpr int kMouseLeft = 1000;
inline constexpr int kMouseMiddle = 1001;
inline constexpr int kMouseRight = 1002;
inline constexpr int kMouseX1 = 1003;
inline constexpr int kMouseX2 = 1004;
inline constexpr int kWheelUp = 1010;
inline constexpr int kWheelDown = 1011;

// Controller input codes: -1 none, 0..20 an SDL game-controller button by its number, the two
// triggers, and one direction of one stick in the order of kStickWords.
inline constexpr int kPadNone = -1;
inline constexpr int kPadButtonCount = 21;
inline constexpr int kPadLeftTrigger = 100;
inline constexpr int kPadRightTrigger = 101;
inline constexpr int kPadStick = 110;
inline constexpr std::array<const char *, 8> kStickWords = {
    "leftstick_left",  "leftstick_right",  "leftstick_up",  "leftstick_down",
    "rightstick_left", "rightstick_right", "rightstick_up", "rightstick_down",
};

inline constexpr int kLookCount = 6;
inline constexpr int kDefaultFileLook = 5;  // sharp_edges

// The key map of a run.
struct Config {
    // The keyboard and mouse inputs of each action, in the order written.
    std::array<std::vector<int>, kActionCount> inputs;
    int mouse_stick = 0;          // the stick the mouse pushes: 0 none (it only clicks), 1 left, 2 right
    double mouse_speed = 1.0;     // how far the mouse pushes the stick, 0.1..10
    int mouse_invert = 0;         // bit 0 turns x round, bit 1 y
    double mouse_deadzone = 0.0;  // the deflection a moving mouse starts at, 0..0.9
    int look = -1;                // picture look 0..5; -1 when keys.ini sets none
    int scale = 0;                // inner resolution scale 1..4; 0 when keys.ini sets none
    // The controller input of each action for player 1 and player 2; entries 24..27 stay -1.
    std::array<std::array<int, kActionCount>, 2> pad;
    int p1_device = 0;  // player 1 is 0 the keyboard and the first controller, 1 the controller, 2 the keyboard

    bool operator==(const Config &) const = default;
};

Config defaults();

// The action's keys.ini name; callers pass 0..27.
const char *action_name(int action);
// The display label of actions 0..25; the keys.ini name of help and menu.
const char *action_label(int action);
// F1, F2, F5, F8, F9 and F11 belong to the program and are never bound to an action.
bool is_reserved(int code);
// Whether the action has controller lines (0..23).
bool is_pad_action(int action);
// A look's display name and keys.ini word; an index outside 0..5 gives look 0.
const char *look_name(int look);
const char *look_word(int look);

// Names are compared squashed: ASCII letters and digits kept and lower-cased, every other byte
// dropped ("Left Shift", "left_shift" and "LEFT-SHIFT" are all "leftshift").
std::string squash(std::string_view text);
// The text without the classic locale's white space at either end.
std::string_view trim(std::string_view text);

// The keyboard or mouse input the text names (SDL's key names, the aliases, or "key N" for a
// scancode 1..511). On false the code is left as it was.
bool lookup(std::string_view text, int &code);
// The controller input the text names; an empty text or "none" is -1, with success.
bool lookup_pad(std::string_view text, int &code);
// The display and file name of a keyboard or mouse code; "key N" for a code without a name.
std::string input_name(int code);
// The keys.ini word of a controller code; "none" for -1 and anything unknown.
std::string pad_input_word(int code);

// Reads keys.ini text into `config`, which holds the starting values (normally defaults()). Only
// valid lines change it; each line or value that cannot be used appends one problem text. Later
// lines win over earlier ones.
void parse(std::string_view text, Config &config, std::vector<std::string> &problems);

// The text of a fresh keys.ini.
std::string default_file_text();

// `text` with its last setting line whose squashed name is `key` replaced by `line` (keeping a
// carriage return that ended the old line), or with `line` added at the end; every other byte kept.
std::string with_line(std::string_view text, std::string_view key, std::string_view line);
std::string with_look(std::string_view text, int look);
std::string with_scale(std::string_view text, int scale);
// Writes the action's line with these inputs ("none" for an empty list); an input whose name would
// not read back as the same code is written "key N".
std::string with_inputs(std::string_view text, int action, const std::vector<int> &inputs);

// Rebinding and the key card, for the quick menu's keys page and the help key.

// The action's inputs as display text: their names joined by ", ", or "none".
std::string keys_text(const Config &config, int action);
// Binds a keyboard or mouse input captured for `action` (0..25): the input becomes the action's only
// one, and every other action that held it loses it and receives the action's previous inputs.
// `changed` gets the actions whose lists changed; `note` the text to show. False when the input was
// refused (a program key, or an action out of range) and the capture should go on.
bool assign_input(Config &config, int action, int code, std::vector<int> &changed, std::string &note);
// Puts back the default inputs of actions 0..25; `changed` gets those that differed.
void restore_default_inputs(Config &config, std::vector<int> &changed);
// The key card: a short text of the current controls.
std::string card_text(const Config &config);

}  // namespace keymap
