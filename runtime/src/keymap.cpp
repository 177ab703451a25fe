/*
 * Turns the text of keys.ini into a Config of key, mouse and controller bindings plus settings,
 * and turns those back into text. defaults() builds the starting Config, and parse() lays each
 * readable line over the Config it is given, so absent lines keep what was there. The with_
 * functions replace or append one line and keep the rest of the text. assign_input and
 * restore_default_inputs edit bindings in memory and report which actions changed, so their lines
 * can then be rewritten. Names are compared in squashed form almost throughout, which is why
 * spelling is forgiving.
 */
#include "keymap.hpp"

#include <SDL_gamecontroller.h>
#include <SDL_keyboard.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

namespace keymap {

namespace {

// Indexed by action number, so the order must follow kInfo and kDefaults. A missing entry would be
// a null pointer, which action_label hands on unchecked.
constexpr std::array<const char *, kLabelCount> labels = {
    "D-pad Up",
    "D-pad Down",
    "D-pad Left",
    "D-pad Right",
    "Left stick Up",
    "Left stick Down",
    "Left stick Left",
    "Left stick Right",
    "Right stick Up",
    "Right stick Down",
    "Right stick Left",
    "Right stick Right",
    "Cross",
    "Circle",
    "Square",
    "Triangle",
    "L1",
    "R1",
    "L2",
    "R2",
    "L3",
    "R3",
    "Start",
    "Select",
    "Roll",
    "Rage (L3 + R3)",
};

// The position in this array is the value of Config::look; names and words must stay in the same
// order.
constexpr std::array<const char *, kLookCount> names = {
    "Crisp", "Crisp + smooth edges", "Soft", "Soft + smooth edges", "Sharp", "Sharp + smooth edges",
};
// The spelling used in the file. The position also counts as a name: "look = 3" picks words[3],
// soft_edges.
constexpr std::array<const char *, kLookCount> words = {
    "crisp", "crisp_edges", "soft", "soft_edges", "sharp", "sharp_edges",
};

// F1..F11 are scancodes 58..68; the program's six are the offsets 0, 1, 4, 7, 8 and 10.
constexpr int kF1 = 58;
// Bit n set means scancode kF1 + n is taken. The same six keys are spelled out in the message of
// read_inputs, in kHeader and in card_text, so a change here has to be made there too.
constexpr unsigned kReservedMask = 0x593;

// The pad field uses the codes that lookup_pad produces and pad_input_word prints: small numbers
// are SDL button values, the trigger and stick directions lie from 100 up, and -1 prints as none.
struct DefaultBinding {
    std::array<int, 2> keys;  // keyboard and mouse inputs; 0 ends the list
    int pad;
};
// Indexed by action number, in the order of kInfo. A forgotten row would be zero-filled, and a pad
// value of 0 is the controller's a button, not none, so an action without a controller input needs
// its -1 written out.
constexpr std::array<DefaultBinding, kActionCount> kDefaults = {{
    {{82, 0}, 11},          // dpad_up: Up, dpup
    {{81, 0}, 12},          // dpad_down: Down, dpdown
    {{80, 0}, 13},          // dpad_left: Left, dpleft
    {{79, 0}, 14},          // dpad_right: Right, dpright
    {{26, 0}, 112},         // left_up: W, leftstick_up
    {{22, 0}, 113},         // left_down: S, leftstick_down
    {{4, 0}, 110},          // left_left: A, leftstick_left
    {{7, 0}, 111},          // left_right: D, leftstick_right
    {{12, 0}, 116},         // right_up: I, rightstick_up
    {{14, 0}, 117},         // right_down: K, rightstick_down
    {{13, 0}, 114},         // right_left: J, rightstick_left
    {{15, 0}, 115},         // right_right: L, rightstick_right
    {{27, 0}, 0},           // cross: X, a
    {{6, 0}, 1},            // circle: C, b
    {{29, 0}, 2},           // square: Z, x
    {{25, 0}, 3},           // triangle: V, y
    {{5, 0}, 9},            // l1: B, leftshoulder
    {{17, 0}, 10},          // r1: N, rightshoulder
    {{16, 0}, 100},         // l2: M, lefttrigger
    {{54, 0}, 101},         // r2: Comma, righttrigger
    {{226, 0}, 7},          // l3: Left Alt, leftstick
    {{44, 0}, 8},           // r3: Space, rightstick
    {{40, 0}, 6},           // start: Enter, start
    {{43, 0}, 4},           // select: Tab, back
    {{224, kMouseX1}, -1},  // roll: Left Ctrl, Mouse X1
    {{0, 0}, -1},           // rage
    {{0, 0}, -1},           // help
    {{0, 0}, -1},           // menu
}};

// Extra names for keys and mouse inputs, stored over SDL's names in this order.
constexpr std::pair<const char *, int> kAliases[] = {
    {"Ctrl", 224},
    {"Control", 224},
    {"Strg", 224},
    {"LCtrl", 224},
    {"RCtrl", 228},
    {"Shift", 225},
    {"LShift", 225},
    {"RShift", 229},
    {"Alt", 226},
    {"LAlt", 226},
    {"RAlt", 230},
    {"Enter", 40},
    {"Esc", 41},
    {"Leertaste", 44},
    {"KPEnter", 88},
    {"NumEnter", 88},
    {"NumpadEnter", 88},
    {"Del", 76},
    {"Ins", 73},
    {"PgUp", 75},
    {"PgDn", 78},
    {"Caps", 57},
    {"Comma", 54},
    {"Period", 55},
    {"Semicolon", 51},
    {"Minus", 45},
    {"Plus", 46},
    {"Left Mouse", 1000},
    {"LMB", 1000},
    {"Mouse1", 1000},
    {"MouseLeft", 1000},
    {"Right Mouse", 1002},
    {"RMB", 1002},
    {"Mouse2", 1002},
    {"MouseRight", 1002},
    {"Middle Mouse", 1001},
    {"MMB", 1001},
    {"Mouse3", 1001},
    {"MouseMiddle", 1001},
    {"Wheel Click", 1001},
    {"Mouse X1", 1003},
    {"Mouse4", 1003},
    {"MouseBack", 1003},
    {"Mouse Side 1", 1003},
    {"Mouse X2", 1004},
    {"Mouse5", 1004},
    {"MouseForward", 1004},
    {"Mouse Side 2", 1004},
    {"Wheel Up", 1010},
    {"Mouse Wheel Up", 1010},
    {"Wheel Down", 1011},
    {"Mouse Wheel Down", 1011},
};

// Short controller names people use, squashed.
constexpr std::pair<const char *, int> kPadShorts[] = {
    {"lb", 9},   {"rb", 10},     {"l1", 9},        {"r1", 10},       {"ls", 7},
    {"rs", 8},   {"l3", 7},      {"r3", 8},        {"view", 4},      {"select", 4},
    {"menu", 6}, {"dpadup", 11}, {"dpaddown", 12}, {"dpadleft", 13}, {"dpadright", 14},
};

// Names an action line may use besides the actions' own.
constexpr std::pair<const char *, int> kActionAliases[] = {
    {"jump", 12},
    {"x", 12},
    {"pause", 22},
    {"keycard", kHelp},
};

// Plain ASCII comparisons instead of the cctype functions: the result does not depend on the
// locale, and a byte of a UTF-8 letter, which may be a negative char, is simply neither blank nor
// letter.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Squashed key name -> code: SDL's scancode names (the lowest scancode keeps a name that several
// squash to), then the aliases over them. Built once; only read afterwards.
const std::map<std::string, int> &key_names() {
    // The lambda runs at the first call, and C++ guarantees that threads arriving together wait
    // for it to finish.
    static const std::map<std::string, int> table = [] {
        std::map<std::string, int> t;
        for (int code = 1; code <= kMaxScancode; ++code) {
            const char *name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
            if (name == nullptr || *name == '\0') continue;
            // Names made of punctuation alone, such as SDL's "," for scancode 54, squash to
            // nothing and are left out here. Such keys are reached through an alias like Comma or
            // as "key 54".
            std::string s = squash(name);
            if (!s.empty()) t.emplace(std::move(s), code);
        }
        // Assignment, not emplace: an alias must replace an SDL name that squashes to the same
        // text, while the loop above must not replace an earlier scancode.
        for (const auto &[alias, code] : kAliases) t[squash(alias)] = code;
        return t;
    }();
    return table;
}

// The entries go in as they are written, so kPadShorts must already be lower case without blanks
// or signs, or the squashed text from lookup_pad would not match them.
const std::map<std::string, int> &pad_shorts() {
    static const std::map<std::string, int> shorts(std::begin(kPadShorts), std::end(kPadShorts));
    return shorts;
}

// The action a line name stands for: the 28 names exactly as spelled, and the four aliases.
int find_action(std::string_view name) {
    for (int a = 0; a < kActionCount; ++a)
        if (name == kInfo[a].name) return a;
    for (const auto &[alias, action] : kActionAliases)
        if (name == alias) return action;
    return -1;
}

// The name trimmed, blanks and hyphens turned into underscores, letters lower-cased.
std::string normalise(std::string_view name) {
    std::string out(trim(name));
    // Unlike squash, this keeps a separator as an underscore: "DPad Up" becomes "dpad_up", which
    // is how find_action needs it, and the "pad_" prefix stays recognisable.
    for (char &c : out) c = (is_space(c) || c == '-') ? '_' : lower(c);
    return out;
}

// A number as strtod reads it, with nothing before or after it.
bool read_number(const std::string &text, double &value) {
    if (text.empty()) return false;
    char *end = nullptr;
    // strtod stops at the first character it cannot use, so comparing its end with the end of the
    // text refuses "10%" or "1 2". The value is written only after that check.
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return false;
    value = v;
    return true;
}

void set_look(const std::string &value, Config &config, std::string &problem) {
    const std::string s = squash(value);
    for (int i = 0; i < kLookCount; ++i) {
        // Either the word or its index as one digit is accepted. The digit form works while
        // kLookCount is at most ten.
        if (s == squash(words[i]) || s == std::string(1, static_cast<char>('0' + i))) {
            config.look = i;
            return;
        }
    }
    problem = "look is sharp edges, sharp, crisp, crisp edges, soft or soft edges, ignored";
}

// A settings line; false when the name is no setting.
bool read_setting(const std::string &name, const std::string &value, Config &config, std::string &problem) {
    // Expects the name already squashed, so "p1_device" and "P1 Device" both arrive as "p1device".
    // A known setting with a bad value still returns true: config keeps its old value and problem
    // carries the reason, so parse_line does not go on to look for an action of that name.
    const std::string s = squash(value);
    auto one_of = [&s](std::initializer_list<const char *> list) {
        return std::any_of(list.begin(), list.end(), [&s](const char *w) { return s == w; });
    };
    double number = 0;
    if (name == "look") {
        set_look(value, config, problem);
    } else if (name == "scale") {
        if (s.size() == 1 && s[0] >= '1' && s[0] <= '4')
            config.scale = s[0] - '0';
        else
            problem = "scale is 1, 2, 3 or 4, ignored";
    } else if (name == "p1device") {
        // An empty value means both devices here, whereas an empty mouse_stick or mouse_invert is
        // reported as a problem.
        if (value.empty() || one_of({"any", "both"}))
            config.p1_device = 0;
        else if (one_of({"pad", "controller", "gamepad"}))
            config.p1_device = 1;
        else if (one_of({"keyboard", "keys"}))
            config.p1_device = 2;
        else
            problem = "p1_device is controller, keyboard or both, ignored";
    } else if (name == "mousestick") {
        if (one_of({"0", "no", "off", "none"}))
            config.mouse_stick = 0;
        else if (s == "left")
            config.mouse_stick = 1;
        else if (s == "right")
            config.mouse_stick = 2;
        else
            problem = "mouse_stick is off, left or right, ignored";
    } else if (name == "mouseinvert") {
        // The numbers combine as bits: 1 is x, 2 is y and 3 is the two together.
        if (one_of({"0", "no", "off", "none"}))
            config.mouse_invert = 0;
        else if (s == "x")
            config.mouse_invert = 1;
        else if (s == "y")
            config.mouse_invert = 2;
        else if (one_of({"both", "xy"}))
            config.mouse_invert = 3;
        else
            problem = "mouse_invert is off, x, y or both, ignored";
    } else if (name == "mousedeadzone") {
        // NaN fails both comparisons and is refused with the rest.
        if (read_number(value, number) && number >= 0 && number <= 90)
            config.mouse_deadzone = number / 100;
        else
            problem = "mouse_deadzone is a number from 0 to 90 (percent), ignored";
    } else if (name == "mousespeed") {
        // Both numeric settings read the trimmed value and not the squashed one, because squashing
        // would drop the point and turn 1.5 into 15.
        if (read_number(value, number) && number >= 0.1 && number <= 10)
            config.mouse_speed = number;
        else
            problem = "mouse_speed is a number from 0.1 to 10, ignored";
    } else {
        return false;
    }
    return true;
}

// An action's list from the pieces of a line; the good pieces are kept, each bad one reported.
void read_inputs(std::string_view value, const std::string &where, std::vector<int> &list,
                 std::vector<std::string> &problems) {
    // The loop runs while at equals the size too, so "A," ends with an empty piece that is
    // skipped. After the last piece, at is size + 1, which ends the loop before substr could be
    // given a position past the end.
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t comma = value.find(',', at);
        if (comma == std::string_view::npos) comma = value.size();
        // Since the comma separates keys, the comma key itself has to be written as Comma or "key
        // 54".
        const std::string_view piece = trim(value.substr(at, comma - at));
        at = comma + 1;
        if (piece.empty()) continue;
        int code = 0;
        if (!lookup(piece, code)) {
            problems.push_back(where + "'" + std::string(piece) +
                               "' is not a key or mouse button, that one is ignored");
        } else if (is_reserved(code)) {
            problems.push_back(where + "'" + std::string(piece) +
                               "' is one of the program's own keys (F1, F2, F5, F8, F9, F11), that one is ignored");
        } else if (std::find(list.begin(), list.end(), code) == list.end()) {
            list.push_back(code);
        }
    }
}

// One line of the text; `number` counts from 1.
void parse_line(std::string_view raw, std::size_t number, Config &config, std::vector<std::string> &problems) {
    // Trimming also removes the carriage return of a file with Windows line ends, which parse
    // leaves at the end of each line.
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') return;
    // A '#' starts a trailing comment only after a blank or tab, so "cross = X # jump" is cut to
    // "cross = X" while a '#' directly after other text stays part of the value.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if ((line[i] == ' ' || line[i] == '\t') && line[i + 1] == '#') {
            line = trim(line.substr(0, i));
            break;
        }
    }
    const std::string where = "line " + std::to_string(number) + " (" + std::string(line) + "): ";
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        problems.push_back(where + "not 'name = keys', ignored");
        return;
    }
    const std::string_view written = trim(line.substr(0, eq));
    const std::string value(trim(line.substr(eq + 1)));
    // Both spellings are needed: settings are matched squashed, controller lines need the
    // underscore after the prefix, and action names are tried in both forms below.
    const std::string squashed = squash(written);
    const std::string normalised = normalise(written);

    std::string problem;
    if (read_setting(squashed, value, config, problem)) {
        if (!problem.empty()) problems.push_back(where + problem);
        return;
    }

    if (normalised.starts_with("pad_") || normalised.starts_with("pad2_")) {
        // The fourth character tells the prefixes apart: "pad_cross" is player index 0 with the
        // name starting at 4, "pad2_cross" is index 1 with the name starting at 5. Aliases work
        // here too, so "pad_jump" sets cross.
        const int player = normalised[3] == '2' ? 1 : 0;
        const int action = find_action(std::string_view(normalised).substr(player == 1 ? 5 : 4));
        // Also catches the -1 of an unknown name, so the index into config.pad below stays in
        // range.
        if (!is_pad_action(action)) {
            problems.push_back(where + "unknown controller button line '" + std::string(written) + "', ignored");
            return;
        }
        // An empty value or "none" succeeds in lookup_pad with kPadNone, so it unbinds the button.
        // Text that names nothing leaves the earlier binding in place.
        int code = kPadNone;
        if (lookup_pad(value, code))
            config.pad[player][action] = code;
        else
            problems.push_back(where + "'" + value +
                               "' is not a controller button (a, b, x, y, leftshoulder, lefttrigger, back, start, "
                               "dpup, ...), ignored");
        return;
    }

    // The underscore form finds names like "dpad up"; the squashed form is the second chance for
    // one-word names written apart, such as "Key Card" for the alias keycard.
    int action = find_action(normalised);
    if (action < 0) action = find_action(squashed);
    if (action < 0) {
        problems.push_back(where + "unknown name '" + std::string(written) + "', ignored");
        return;
    }
    // Only the single letter is skipped. "help = H, J" squashes to "hj" and is read as an ordinary
    // list, H included.
    const std::string keys = squash(value);
    // "help = H" and "menu = M" name the program's own keys for them, which need no binding.
    if ((action == kHelp && keys == "h") || (action == kMenu && keys == "m")) return;
    // Tests the value itself for emptiness, not its squashed form: a value such as "?" squashes to
    // nothing but must be reported as unreadable, not taken as a wish for no key.
    if (keys == "none" || value.empty()) {
        config.inputs[action].clear();
        return;
    }
    // Collected in a separate list so that a line without one usable key leaves the action as it
    // was. Otherwise the list replaces the old one, so when an action has two lines the later one
    // wins.
    std::vector<int> list;
    read_inputs(value, where, list, problems);
    if (!list.empty())
        config.inputs[action] = std::move(list);
    else
        problems.push_back("line " + std::to_string(number) + ": nothing usable for " + kInfo[action].name +
                           ", the default stays");
}

// The name an input is written with in keys.ini: its own name when that reads back as the same
// code, else "key N".
std::string file_input_name(int code) {
    // Several SDL names squash to the same text: "Keypad +" (87) becomes "keypad", which belongs
    // to the lowest such scancode, 84. The read-back gives 84, not 87, so the file gets "key 87",
    // which lookup turns into 87 again.
    std::string name = input_name(code);
    int back = 0;
    if (lookup(name, back) && back == code) return name;
    return "key " + std::to_string(code);
}

// Writes one binding line in the form parse_line reads. An empty list must be written as "none" so
// that reading it clears the action.
std::string action_line(int action, const std::vector<int> &inputs) {
    std::string line = kInfo[action].name;
    // Pads the name to 12 columns so the equals signs line up: "cross" gets 7 blanks. The inner
    // min keeps the unsigned subtraction from wrapping for a longer name, and the outer max leaves
    // at least one blank.
    line.append(std::max<std::size_t>(1, 12 - std::min<std::size_t>(12, line.size())), ' ');
    line += "= ";
    if (inputs.empty()) line += "none";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (i) line += ", ";
        line += file_input_name(inputs[i]);
    }
    return line;
}

// Each array element becomes one line of the file. Neighbouring literals without a comma between
// them are joined into one element, so a lost or extra comma moves a line break, and a
// continuation without '#' would then be parsed as a line of its own.
constexpr const char *kHeader[] = {
    "# keys.ini: which key or mouse button works which button of the game's controller.",
    "#",
    "# Change a line, save the file, click back into the game window: the new keys are used at once.",
    "# Delete the file to get the original keys back (it is written again the next time the game starts).",
    "#",
    "# A line is   name = key, key, key   (several keys for one button are fine; 'none' means no key).",
    "# Keys are written the English way: Space, Enter, Esc, Tab, Left Shift, Left Ctrl, Backspace, Up, Down, A, B, 1, "
    "2, ...",
    "# and mean the place on the keyboard, whatever is printed there: on a German keyboard 'Z' is the key labelled Y.",
    "# Mouse: Left Mouse, Right Mouse, Middle Mouse, Mouse X1 and Mouse X2 (the two side buttons), Wheel Up, Wheel "
    "Down.",
    "# F1, F2, F5, F8, F9 and F11 belong to the program (quick menu, picture look, quick save, quick load, problem "
    "report,",
    "# full screen). On some laptops they need the Fn key: Fn + F1 opens the quick menu.",
    "# A line that cannot be read is ignored and written to the log (logs folder); the rest still works.",
};

constexpr const char *kControllerComment[] = {
    "# The game controller: which of its inputs works each console button and each direction of the two sticks. "
    "Names:",
    "# a, b, x, y (the four on the right, by their place: a is the bottom one), leftshoulder, rightshoulder, "
    "lefttrigger,",
    "# righttrigger, leftstick, rightstick (pressed in), back, start, dpup, dpdown, dpleft, dpright, a stick direction",
    "# (leftstick_left, leftstick_right, leftstick_up, leftstick_down, the same for rightstick), or none. A trigger or "
    "a stick",
    "# direction stays analog on a stick: pad_right_up = righttrigger gives a pedal. Back and then Start opens the "
    "quick menu.",
};

// The lines without '#' are real settings that parse reads back. The block has to end with the
// description of the looks, because default_file_text puts the look line directly after it.
constexpr const char *kSettings[] = {
    "",
    "# What plays as player 1: controller (the keyboard does not work the game), keyboard (the keyboard and mouse; the "
    "first",
    "# controller is then player 2), or both (the keyboard and the first controller; the second controller is player "
    "2).",
    "p1_device = both",
    "",
    "# The mouse can also push a stick (off, left or right). Off: the mouse only clicks. On: the pointer is locked in "
    "the window",
    "# and moving the mouse pushes that stick; mouse_speed is how far (1 is a good start). mouse_invert turns a "
    "direction",
    "# round: off, x (left and right), y (up and down) or both. mouse_deadzone (0 to 90 percent) pushes the stick that "
    "far",
    "# as soon as the mouse moves, for games that ignore a stick pushed only a little.",
    "mouse_stick = off",
    "mouse_speed = 1",
    "mouse_invert = off",
    "mouse_deadzone = 0",
    "",
    "# How the picture is enlarged to the window (F2 in the game goes through these and writes the choice here):",
    "#   sharp_edges   sharp, and the jagged stairs along edges are smoothed (the default)",
    "#   sharp         a cubic enlargement plus light sharpening: text and the health bar keep their edges",
    "#   crisp         hard pixels, only their borders blend",
    "#   crisp_edges   crisp, and the jagged stairs along edges are smoothed",
    "#   soft          a smooth blend, like an old TV",
    "#   soft_edges    soft, and the jagged stairs along edges are smoothed",
};

// The scale comment offers 1 to 3, though 4 is read too (and passed on by the window host).
constexpr const char *kResolution[] = {
    "",
    "# The inner resolution: 1, 2 or 3 times the console's (sharper, and more work for the graphics chip). Used when "
    "the game",
    "# starts; the quick menu (F1) writes it here. The environment variable PS2_SCALE, when it is set, wins over this "
    "line.",
    "# scale = 1",
};

}  // namespace

// Fills the key lists and gives both controllers the same mapping. The remaining settings keep
// what a newly made Config holds.
Config defaults() {
    Config c;
    for (int a = 0; a < kActionCount; ++a) {
        for (int key : kDefaults[a].keys)
            if (key != 0) c.inputs[a].push_back(key);
        c.pad[0][a] = c.pad[1][a] = kDefaults[a].pad;
    }
    return c;
}

// The action must be a valid index from 0 to kActionCount - 1; kInfo is read with it directly.
const char *action_name(int action) { return kInfo[action].name; }

const char *action_label(int action) {
    // Help and menu have no label and show their name from the file instead.
    return action >= 0 && action < kLabelCount ? labels[action] : kInfo[action].name;
}

bool is_reserved(int code) {
    const int offset = code - kF1;
    // The range test comes first because a shift by a negative or too large amount is undefined;
    // mouse codes from 1000 up stop there. F5 is 62, offset 4, and bit 4 of 0x593 is set; F3 is
    // 60, offset 2, and that bit is clear.
    return offset >= 0 && offset <= 10 && ((kReservedMask >> offset) & 1) != 0;
}

bool is_pad_action(int action) { return action >= 0 && action < kPadActionCount; }

// A value out of range, such as the negative one for no chosen look, falls back to entry 0.
// card_text therefore replaces a negative look before it asks for the name.
const char *look_name(int look) { return names[look >= 0 && look < kLookCount ? look : 0]; }
const char *look_word(int look) { return words[look >= 0 && look < kLookCount ? look : 0]; }

// Keeps ASCII letters and digits, lower-cased, and drops everything else: "Left-Ctrl", "left ctrl"
// and "LEFTCTRL" become the same text. The result can be empty, which callers have to expect.
std::string squash(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (is_alnum(c)) out += lower(c);
    return out;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The code is written only when the function returns true.
bool lookup(std::string_view text, int &code) {
    const std::string s = squash(text);
    if (s.empty()) return false;
    const auto &table = key_names();
    if (const auto it = table.find(s); it != table.end()) {
        code = it->second;
        return true;
    }
    // Reads the "key N" form that file_input_name writes. The length limit allows one to three
    // digits, so atoi cannot overflow, and the range check then refuses "key 0" and numbers above
    // kMaxScancode.
    if (s.size() >= 4 && s.size() <= 6 && s.starts_with("key") &&
        std::all_of(s.begin() + 3, s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int n = std::atoi(s.c_str() + 3);
        if (n >= 1 && n <= kMaxScancode) {
            code = n;
            return true;
        }
    }
    return false;
}

bool lookup_pad(std::string_view text, int &code) {
    const std::string s = squash(text);
    // No input is a valid answer and returns true with kPadNone; false means the text names
    // nothing known.
    if (s.empty() || s == "none") {
        code = kPadNone;
        return true;
    }
    if (s == "lt" || s == "l2" || s == "zl" || s == "lefttrigger") {
        code = kPadLeftTrigger;
        return true;
    }
    if (s == "righttrigger" || s == "rt" || s == "r2" || s == "zr") {
        code = kPadRightTrigger;
        return true;
    }
    for (std::size_t i = 0; i < kStickWords.size(); ++i) {
        // kStickWords are spelled with underscores, so they are squashed as well before comparing.
        // The position in that array is the offset from kPadStick, which pad_input_word reverses.
        if (s == squash(kStickWords[i])) {
            code = kPadStick + static_cast<int>(i);
            return true;
        }
    }
    if (const auto it = pad_shorts().find(s); it != pad_shorts().end()) {
        code = it->second;
        return true;
    }
    // Tried last, so the short names above win over SDL's own. The single letters a, b, x and y
    // are not in the short list and are resolved here.
    const SDL_GameControllerButton button = SDL_GameControllerGetButtonFromString(s.c_str());
    if (button == SDL_CONTROLLER_BUTTON_INVALID) return false;
    code = static_cast<int>(button);
    return true;
}

std::string input_name(int code) {
    switch (code) {
        // These cases replace SDL's wording, "Return" for 40 or "," for 54. A bare comma in a list
        // would be taken for a separator.
        case 40: return "Enter";
        case 41: return "Esc";
        case 54: return "Comma";
        case 88: return "Keypad Enter";
        case kMouseLeft: return "Left Mouse";
        case kMouseMiddle: return "Middle Mouse";
        case kMouseRight: return "Right Mouse";
        case kMouseX1: return "Mouse X1";
        case kMouseX2: return "Mouse X2";
        case kWheelUp: return "Wheel Up";
        case kWheelDown: return "Wheel Down";
        default: break;
    }
    if (code >= 1 && code <= kMaxScancode) {
        const char *name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
        if (name != nullptr && *name != '\0') return name;
    }
    return "key " + std::to_string(code);
}

// The counterpart of lookup_pad: the words it returns can be read back there. Codes that fit no
// range, including -1, become "none".
std::string pad_input_word(int code) {
    if (code == kPadLeftTrigger) return "lefttrigger";
    if (code == kPadRightTrigger) return "righttrigger";
    if (code >= kPadStick && code < kPadStick + static_cast<int>(kStickWords.size()))
        return kStickWords[code - kPadStick];
    if (code >= 0 && code < kPadButtonCount) {
        const char *word = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(code));
        if (word != nullptr && *word != '\0') return word;
    }
    return "none";
}

// Neither config nor problems is cleared first. Lines are applied from top to bottom, so a later
// line for the same name overrides an earlier one.
void parse(std::string_view text, Config &config, std::vector<std::string> &problems) {
    std::size_t number = 0, at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        parse_line(text.substr(at, end - at), ++number, config, problems);
        at = end + 1;
    }
}

// The binding lines come from defaults() through the same writers that later edits use, so the
// text and the built-in bindings cannot drift apart.
std::string default_file_text() {
    const Config config = defaults();
    std::string out;
    auto add = [&out](std::string_view line) {
        out += line;
        out += '\n';
    };
    for (const char *line : kHeader) add(line);
    add("");
    for (int a = 0; a < kActionCount; ++a) {
        if (*kInfo[a].comment != '\0') {
            if (a != 0) add("");
            add(std::string("# ") + kInfo[a].comment);
        }
        add(action_line(a, config.inputs[a]));
    }
    add("");
    for (const char *line : kControllerComment) add(line);
    for (int a = 0; a < kPadActionCount; ++a)
        add(std::string("pad_") + kInfo[a].name + " = " + pad_input_word(config.pad[0][a]));
    add("");
    add("# The second controller (player 2): the same names with pad2_ in front.");
    for (int a = 0; a < kPadActionCount; ++a)
        add(std::string("pad2_") + kInfo[a].name + " = " + pad_input_word(config.pad[1][a]));
    // The scale line at the very end is commented out, so with_line does not count it as present
    // and the first with_scale appends a real line.
    for (const char *line : kSettings) add(line);
    add(std::string("look = ") + look_word(kDefaultFileLook));
    for (const char *line : kResolution) add(line);
    return out;
}

// The key must be passed squashed, as the name of each line is squashed before the comparison. The
// whole matching line is replaced, along with a comment at its end.
std::string with_line(std::string_view text, std::string_view key, std::string_view line) {
    std::vector<std::string_view> lines;
    // Remembers whether the text ended with a line feed, because splitting loses it. Empty text
    // counts as ended.
    const bool ends_with_feed = text.empty() || text.back() == '\n';
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }

    std::size_t candidate = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = trim(lines[i]);
        const std::size_t eq = t.find('=');
        if (eq == std::string_view::npos || t[0] == '#' || t[0] == ';') continue;
        // The loop does not stop at a match: the last one is kept, since that is the line that
        // takes effect in parse.
        if (squash(t.substr(0, eq)) == key) candidate = i;
    }

    std::string replaced(line);
    // Keeps the Windows line end of the replaced line. This has to happen before the view of
    // replaced is stored in lines, because growing the string could move its characters.
    if (candidate < lines.size() && lines[candidate].ends_with('\r')) replaced += '\r';
    const bool added = candidate == lines.size();
    if (added) lines.emplace_back();
    lines[candidate] = replaced;

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    // An appended line is closed with a line feed even if the text had none: "a = 1" without one
    // becomes "a = 1", the new line, and a final feed.
    if (ends_with_feed || added) out += '\n';
    return out;
}

std::string with_look(std::string_view text, int look) {
    return with_line(text, "look", std::string("look = ") + look_word(look));
}

std::string with_scale(std::string_view text, int scale) {
    return with_line(text, "scale", "scale = " + std::to_string(scale));
}

std::string with_inputs(std::string_view text, int action, const std::vector<int> &inputs) {
    // Names in kInfo may hold underscores, so they are squashed into the form with_line compares:
    // "dpad_up" is searched as "dpadup".
    return with_line(text, squash(kInfo[action].name), action_line(action, inputs));
}

}  // namespace keymap

namespace keymap {

// Text for people, so it shows input_name even where the file would need "key N".
std::string keys_text(const Config &config, int action) {
    const auto &list = config.inputs[action];
    if (list.empty()) return "none";
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += input_name(list[i]);
    }
    return out;
}

// Makes code the single input of action and hands the action's former inputs to whoever held code.
// With the defaults, giving C to Cross leaves Cross with C and Circle with X, and the note says
// "Cross now has C. Circle got X." Returns false, with nothing changed, for an action without a
// label or a reserved key; note is filled only in the second case.
bool assign_input(Config &config, int action, int code, std::vector<int> &changed, std::string &note) {
    changed.clear();
    if (action < 0 || action >= kLabelCount) return false;
    const std::string name = input_name(code);
    if (is_reserved(code)) {
        note = name + " belongs to the program. Press another key.";
        return false;
    }
    auto &own = config.inputs[action];
    // The binding is already as wanted, so this is a success with changed left empty.
    if (own.size() == 1 && own[0] == code) {
        note = std::string(action_label(action)) + " already has " + name + ".";
        return true;
    }
    // Copied before own is overwritten, since the loop below hands these inputs on. The new code
    // is left out, or it would be given straight back to another action.
    std::vector<int> previous;
    for (int input : own)
        if (input != code) previous.push_back(input);
    own.assign(1, code);
    changed.push_back(action);
    std::string parts;
    for (int other = 0; other < kActionCount; ++other) {
        auto &list = config.inputs[other];
        if (other == action || std::find(list.begin(), list.end(), code) == list.end()) continue;
        std::erase(list, code);
        // Help and menu only lose the key and receive nothing in exchange, so a game key does not
        // start opening the card or the menu.
        if (other < kLabelCount)
            for (int input : previous)
                if (std::find(list.begin(), list.end(), input) == list.end()) list.push_back(input);
        changed.push_back(other);
        std::string got;
        for (int input : previous) {
            // Names the former inputs the other action now holds. If action had none before, as
            // Rage has by default, the other one simply "lost it".
            if (std::find(list.begin(), list.end(), input) == list.end()) continue;
            if (!got.empty()) got += ", ";
            got += input_name(input);
        }
        parts += std::string(" ") + action_label(other) + (got.empty() ? " lost it." : " got " + got + ".");
    }
    note = std::string(action_label(action)) + " now has " + name + "." + parts;
    return true;
}

// Resets the key lists of the labelled actions; help, menu, the controller mapping and the other
// settings stay. The comparison includes order, so the same keys in another order count as a
// change.
void restore_default_inputs(Config &config, std::vector<int> &changed) {
    changed.clear();
    const Config fresh = defaults();
    for (int action = 0; action < kLabelCount; ++action) {
        if (config.inputs[action] == fresh.inputs[action]) continue;
        config.inputs[action] = fresh.inputs[action];
        changed.push_back(action);
    }
}

std::string card_text(const Config &config) {
    // Joins the keys of several actions in the order given, and an action without keys contributes
    // "none".
    auto joined = [&](std::initializer_list<int> actions) {
        std::string out;
        for (int action : actions) {
            if (!out.empty()) out += ", ";
            out += keys_text(config, action);
        }
        return out;
    };
    // Roll is worked together with a direction, so its keys are joined with "or" into a sentence.
    // The defaults give "hold Left Ctrl or Mouse X1 and press a walk key".
    std::string roll = "none";
    if (!config.inputs[kRoll].empty()) {
        roll = "hold ";
        for (std::size_t i = 0; i < config.inputs[kRoll].size(); ++i) {
            if (i) roll += " or ";
            roll += input_name(config.inputs[kRoll][i]);
        }
        roll += " and press a walk key";
    }
    // The bare numbers are action indices in the order of kInfo and must follow if that order
    // changes. Walk uses 4, 6, 5, 7 so the defaults read W, A, S, D.
    const std::pair<const char *, std::string> rows[] = {
        {"Walk (up, left, down, right)", joined({4, 6, 5, 7})},
        {"Roll (evade)", roll},
        {"Cross (jump, confirm)", joined({12})},
        {"Square (light attack)", joined({14})},
        {"Triangle (heavy attack, back)", joined({15})},
        {"Circle (grab)", joined({13})},
        {"L1 (block)", joined({16})},
        {"R1 (use, open, climb)", joined({17})},
        {"L2 (magic)", joined({18})},
        {"R2 (sub-weapon)", joined({19})},
        {"Rage (L3 and R3 together)", joined({kRage})},
        {"Start (pause, press start)", joined({22})},
        {"Select", joined({23})},
        {"D-pad (menus)", joined({0, 1, 2, 3})},
        {"L3, R3 (sticks pressed in)", joined({20, 21})},
    };
    std::string out = "The game window must be in front.\n\n";
    for (const auto &[label, keys] : rows) out += std::string(label) + ":  " + keys + "\n";
    out += "\nF1: the quick menu (save, load, picture look, resolution, full screen, show or change keys, quit)";
    if (!config.inputs[kMenu].empty()) out += "; also " + keys_text(config, kMenu);
    out += "\n";
    out += "On a controller: hold Select, then press Start (or press the Guide button)\n";
    out += "F5 quick save   F8 quick load   F9 something is wrong   F11 full screen\n";
    // A negative look means none was set, and the card then names the look that default_file_text
    // writes.
    const int look = config.look < 0 ? kDefaultFileLook : config.look;
    out += std::string("F2 picture look, now: ") + look_name(look) +
           " (sharp + smooth edges, sharp, crisp, crisp + smooth edges, soft, soft + smooth edges)\n";
    out += "On some laptops the F keys need the Fn key held down: Fn + F1 opens the quick menu. The buttons below "
           "work without Fn.\n";
    if (!config.inputs[kHelp].empty()) out += "This card at once: " + keys_text(config, kHelp) + "\n";
    return out;
}

}  // namespace keymap
