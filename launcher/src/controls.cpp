// Reading keys.ini for the controls tabs, and the names of keys and controller inputs.
#include "controls.hpp"

#include <algorithm>
#include <cstdio>

#include "os/os.hpp"
#include "text.hpp"

namespace launcher {

// Keeps a game's controls as text and as lookup tables. keys_load reads the file into g_keys_text,
// then asks keys_get for each line and fills g_kb, g_pad, g_hidden and g_p1_device, with the
// tables here supplying what the text lacks. keys_set edits only g_keys_text: it neither refreshes
// those globals nor writes the file. Names are compared through canonical, so case, blanks and
// underscores do not matter, and key_canon and pad_canon also join aliases. The display functions
// turn stored lists and inputs into text for the pages.
const std::array<Bind, kBindCount> k_binds = {{
    {"dpad_up", "D-pad Up", "Up", "dpup"},
    {"dpad_down", "D-pad Down", "Down", "dpdown"},
    {"dpad_left", "D-pad Left", "Left", "dpleft"},
    {"dpad_right", "D-pad Right", "Right", "dpright"},
    {"left_up", "Left Stick Up", "W", "leftstick_up"},
    {"left_down", "Left Stick Down", "S", "leftstick_down"},
    {"left_left", "Left Stick Left", "A", "leftstick_left"},
    {"left_right", "Left Stick Right", "D", "leftstick_right"},
    {"right_up", "Right Stick Up", "I", "rightstick_up"},
    {"right_down", "Right Stick Down", "K", "rightstick_down"},
    {"right_left", "Right Stick Left", "J", "rightstick_left"},
    {"right_right", "Right Stick Right", "L", "rightstick_right"},
    {"cross", "Cross", "X", "a"},
    {"circle", "Circle", "C", "b"},
    {"square", "Square", "Z", "x"},
    {"triangle", "Triangle", "V", "y"},
    {"l1", "L1", "B", "leftshoulder"},
    {"r1", "R1", "N", "rightshoulder"},
    {"l2", "L2", "M", "lefttrigger"},
    {"r2", "R2", "key 54", "righttrigger"},
    {"l3", "L3", "Left Alt", "leftstick"},
    {"r3", "R3", "Space", "rightstick"},
    {"start", "Start", "Enter", "start"},
    {"select", "Select", "Tab", "back"},
}};

// keys_load pairs these with g_hidden by position, so the order and the size of the two arrays
// must agree. The second field is a comma-separated list, like a binding's keys.
const std::array<HiddenAction, 4> k_hidden = {{
    {"roll", "Left Ctrl, Mouse X1"},
    {"rage", "none"},
    {"help", "none"},
    {"menu", "none"},
}};

// Put before an action name and indexed by player: player 0 and "cross" make "pad_cross", player 1
// makes "pad2_cross".
const std::array<const char *, 2> k_pad_prefix = {"pad_", "pad2_"};

// Both lines start with "#", so keys_get and keys_set pass over them.
const char *const k_keys_header =
    "# keys.ini: the controls. The launcher's Settings > P1 and P2 Controls pages write these lines; any line "
    "that is not\r\n"
    "# here keeps the game's default. Delete the file to get every default back.\r\n";

std::string g_keys_text;
std::string g_keys_unreadable;
KeysReader g_keys_reader = read_keys_file;
std::array<std::string, kBindCount> g_kb;
std::array<std::array<std::string, kBindCount>, 2> g_pad;
std::array<std::string, 4> g_hidden;
int g_p1_device = kBoth;

namespace {

// Counted from the start of the line, before trimming. keys_get and keys_set share the limit, so a
// name or "=" beyond it is unseen by both.
constexpr std::size_t kLineLook = 511;  // characters of a line that are looked at
constexpr std::size_t kKeyList = 160;   // buffer sizes, terminator included
constexpr std::size_t kPadInput = 32;
constexpr std::size_t kDisplay = 199;  // characters of a key list's display text
// Covers the name, the " = " and the value together, so a long name leaves less room for the
// value.
constexpr std::size_t kSetLine = 255;  // characters of a line keys_set writes

struct Alias {
    const char *from;
    const char *to;
};

// The left side must be in canonical form, because it is compared after canonical has run: "Num
// Enter" becomes "numenter", then "keypadenter". The right side is not looked up again, so it must
// be the final name.
constexpr Alias kKeyAliases[] = {
    {"return", "enter"},
    {"escape", "esc"},
    {"kpenter", "keypadenter"},
    {"numenter", "keypadenter"},
    {"numpadenter", "keypadenter"},
    {"shift", "leftshift"},
    {"lshift", "leftshift"},
    {"rshift", "rightshift"},
    {"ctrl", "leftctrl"},
    {"control", "leftctrl"},
    {"lctrl", "leftctrl"},
    {"rctrl", "rightctrl"},
    {"alt", "leftalt"},
    {"lalt", "leftalt"},
    {"ralt", "rightalt"},
    {"del", "delete"},
    {"ins", "insert"},
    {"pgup", "pageup"},
    {"pgdn", "pagedown"},
    {"caps", "capslock"},
    {"lmb", "leftmouse"},
    {"mouse1", "leftmouse"},
    {"rmb", "rightmouse"},
    {"mouse2", "rightmouse"},
    {"mmb", "middlemouse"},
    {"mouse3", "middlemouse"},
    {"mouse4", "mousex1"},
    {"mouse5", "mousex2"},
    {"comma", "key54"},
    {"period", "key55"},
    {"semicolon", "key51"},
    {"minus", "key45"},
    {"plus", "key46"},
    {"equals", "key46"},
};

// Same rules as kKeyAliases. The targets are the names kPadLabels lists, so an alias pointing
// elsewhere would be shown as "?".
constexpr Alias kPadAliases[] = {
    {"lb", "leftshoulder"},   {"l1", "leftshoulder"}, {"rb", "rightshoulder"}, {"r1", "rightshoulder"},
    {"lt", "lefttrigger"},    {"l2", "lefttrigger"},  {"zl", "lefttrigger"},   {"rt", "righttrigger"},
    {"r2", "righttrigger"},   {"zr", "righttrigger"}, {"ls", "leftstick"},     {"l3", "leftstick"},
    {"rs", "rightstick"},     {"r3", "rightstick"},   {"view", "back"},        {"select", "back"},
    {"menu", "start"},        {"dpadup", "dpup"},     {"dpaddown", "dpdown"},  {"dpadleft", "dpleft"},
    {"dpadright", "dpright"},
};

// Matched against the item as written, ignoring case, and not against its canonical form; that is
// why the left side keeps its blank here.
constexpr Alias kPunctuation[] = {
    {"key 45", "-"},        {"key 46", "="},        {"key 47", "["},        {"key 48", "]"},
    {"key 49", "\\"},       {"key 51", ";"},        {"key 52", "'"},        {"key 53", "`"},
    {"key 54", ","},        {"key 55", "."},        {"key 56", "/"},        {"key 84", "Keypad /"},
    {"key 85", "Keypad *"}, {"key 86", "Keypad -"}, {"key 87", "Keypad +"}, {"key 99", "Keypad ."},
};

// Looked up with the result of pad_canon, so the left side has no underscores ("leftstick_up"
// arrives as "leftstickup") and no aliases ("select" arrives as "back" and shows "View").
constexpr Alias kPadLabels[] = {
    {"a", "A"},
    {"b", "B"},
    {"x", "X"},
    {"y", "Y"},
    {"back", "View"},
    {"start", "Menu"},
    {"guide", "Guide"},
    {"leftstick", "LS (press)"},
    {"rightstick", "RS (press)"},
    {"leftshoulder", "LB"},
    {"rightshoulder", "RB"},
    {"lefttrigger", "LT"},
    {"righttrigger", "RT"},
    {"dpup", "D-pad Up"},
    {"dpdown", "D-pad Down"},
    {"dpleft", "D-pad Left"},
    {"dpright", "D-pad Right"},
    {"misc1", "Share"},
    {"touchpad", "Touchpad"},
    {"paddle1", "Paddle 1"},
    {"paddle2", "Paddle 2"},
    {"paddle3", "Paddle 3"},
    {"paddle4", "Paddle 4"},
    {"none", "None"},
    {"leftstickup", "LS Up"},
    {"leftstickdown", "LS Down"},
    {"leftstickleft", "LS Left"},
    {"leftstickright", "LS Right"},
    {"rightstickup", "RS Up"},
    {"rightstickdown", "RS Down"},
    {"rightstickleft", "RS Left"},
    {"rightstickright", "RS Right"},
};

// CR is included because lines are split at LF alone, which leaves the CR of a CR LF ending on the
// line.
bool trimmed_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && trimmed_char(s.front())) s.remove_prefix(1);
    while (!s.empty() && trimmed_char(s.back())) s.remove_suffix(1);
    return s;
}

// Takes the first match and makes a single hop; a name without an alias comes back as it was.
std::string joined(const Alias *begin, const Alias *end, std::string name) {
    for (const Alias *a = begin; a != end; ++a)
        if (name == a->from) return a->to;
    return name;
}

// The comma-separated items of a list, each trimmed.
template <typename Each>
void for_each_item(std::string_view list, Each each) {
    // An empty list still gives one call with an empty item, and "a,,b" gives three calls, so the
    // callbacks must cope with empty items.
    while (true) {
        const std::size_t comma = list.find(',');
        each(trim(list.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return same_text_ignoring_case(a, b); }

}  // namespace

std::string canonical(std::string_view name, std::size_t max) {
    std::string out;
    for (char c : name) {
        // Counts the characters kept, not those read, so dropped blanks and punctuation do not use
        // up the limit.
        if (out.size() >= max) break;
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
    }
    return out;
}

// On no match, value is left untouched, which is why keys_load tests the answer before putting in
// a default. The scan runs to the end of the text, so the last matching line wins.
bool keys_get(std::string_view name, std::string &value, std::size_t size) {
    const std::string wanted = canonical(name);
    bool found = false;
    std::string_view text = g_keys_text;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // A last line without LF empties the view, which ends the loop.
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        line = trim(line.substr(0, kLineLook));
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
        // An inline comment starts at a blank followed by "#".
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            // "cross = X # jump" becomes "cross = X", while a "#" with no blank before it stays
            // part of the value. The cut comes before the search for "=", so an "=" inside the
            // comment is not taken for the separator.
            if ((line[i] == ' ' || line[i] == '\t') && line[i + 1] == '#') {
                line = trim(line.substr(0, i));
                break;
            }
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (canonical(line.substr(0, eq)) != wanted) continue;
        // size counts a terminator as a C buffer would: 32 leaves up to 31 characters. A line with
        // nothing after "=" still counts as found and gives an empty value, not the default.
        value = cut_chars(trim(line.substr(eq + 1)), size > 0 ? size - 1 : 0);
        found = true;
    }
    return found;
}

void keys_set(std::string_view name, std::string_view value) {
    const std::string line = cut_chars(std::string(name) + " = " + std::string(value), kSetLine);
    // Also makes sure the text is not empty when its last character is read further down.
    if (g_keys_text.empty()) g_keys_text = k_keys_header;
    const std::string wanted = canonical(name);
    // The last line that sets the name: from its first character to its end, a CR before its LF
    // not counted.
    std::size_t found_begin = std::string::npos, found_end = 0;
    // end marks where the replaceable part stops and next where the following line starts. For
    // "cross = X\r\n" at position 0, LF is at 10, so next is 11 and end steps back over the CR to
    // 9.
    for (std::size_t begin = 0; begin < g_keys_text.size();) {
        std::size_t end = g_keys_text.find('\n', begin);
        const std::size_t next = end == std::string::npos ? g_keys_text.size() : end + 1;
        if (end == std::string::npos)
            end = g_keys_text.size();
        else if (end > begin && g_keys_text[end - 1] == '\r')
            --end;
        const std::string_view look =
            trim(std::string_view(g_keys_text).substr(begin, std::min(next - begin, kLineLook)));
        if (!look.empty() && look.front() != '#' && look.front() != ';') {
            const std::size_t eq = look.find('=');
            if (eq != std::string_view::npos && canonical(look.substr(0, eq)) == wanted) {
                // No break here: a later match overwrites an earlier one, so the line edited is
                // the one whose value keys_get would return.
                found_begin = begin;
                found_end = end;
            }
        }
        begin = next;
    }
    if (found_begin != std::string::npos) {
        // Done after the loop, since replacing text during the scan would shift the positions it
        // relies on. An inline comment on the old line is replaced along with it.
        g_keys_text.replace(found_begin, found_end - found_begin, line);
        return;
    }
    // Without this, a new line would run on from a last line that has no line ending.
    if (g_keys_text.back() != '\n') g_keys_text += "\r\n";
    g_keys_text += line + "\r\n";
}

int device_of(std::string_view value, bool found) {
    if (!found) return kBoth;
    // Canonical form lets "Game Pad" and "GAMEPAD" both match "gamepad".
    const std::string s = canonical(value);
    if (s == "pad" || s == "controller" || s == "gamepad") return kController;
    if (s == "keyboard" || s == "keys") return kKeyboard;
    return kBoth;  // empty, "any", "both", and values the key map refuses and so leaves at both
}

std::string keys_path(const Game &game) { return game.root + "/games/" + game.id + "/keys.ini"; }

std::string keys_unreadable_line() {
    return "Could not read " + g_keys_unreadable + ": the controls cannot be changed until it can be read";
}

// No text with missing false means the file exists but could not be read; keys_load relies on
// telling the two cases apart.
std::optional<std::string> read_keys_file(const std::string &path, bool &missing) {
    missing = !os::exists(path);
    if (missing) return std::nullopt;
    return os::read_file(path);
}

void keys_load(const Game &game) {
    const std::string path = keys_path(game);
    bool missing = false;
    std::optional<std::string> text = g_keys_reader(path, missing);
    // Must be set before the keys_get calls below, because they search this text.
    g_keys_text = text.value_or("");
    // Reads as (text || missing) ? "" : path, so a later load that succeeds clears an earlier
    // failure.
    g_keys_unreadable = text || missing ? "" : path;
    for (int b = 0; b < kBindCount; ++b) {
        if (!keys_get(k_binds[b].action, g_kb[b], kKeyList)) g_kb[b] = k_binds[b].key;
        for (int player = 0; player < 2; ++player) {
            const std::string line = std::string(k_pad_prefix[player]) + k_binds[b].action;
            // Both players fall back to the same default input.
            if (!keys_get(line, g_pad[player][b], kPadInput)) g_pad[player][b] = k_binds[b].pad;
        }
    }
    for (std::size_t h = 0; h < k_hidden.size(); ++h)
        if (!keys_get(k_hidden[h].action, g_hidden[h], kKeyList)) g_hidden[h] = k_hidden[h].keys;
    std::string device;
    const bool found = keys_get("p1_device", device, kKeyList);
    g_p1_device = device_of(device, found);
}

std::string key_canon(std::string_view name) {
    return joined(std::begin(kKeyAliases), std::end(kKeyAliases), canonical(name, 47));
}

std::string pad_canon(std::string_view name) {
    std::string c = canonical(name, 31);
    // Tested after canonical, so a value made only of blanks or punctuation also counts as "none".
    if (c.empty()) return "none";
    return joined(std::begin(kPadAliases), std::end(kPadAliases), std::move(c));
}

// Only the items go through key_canon, so an alias passed as key, such as "ctrl", would never
// match. Taking "leftctrl" from "Left Ctrl, Mouse X1" leaves "Mouse X1"; repeats of the key go
// too, as do empty and "none" items.
bool list_has(std::string &list, std::string_view key) {
    bool held = false;
    std::string rest;
    for_each_item(list, [&](std::string_view item) {
        if (key_canon(item) == key) {
            held = true;
            return;
        }
        if (item.empty() || key_canon(item) == "none") return;
        rest += rest.empty() ? "" : ", ";
        rest += item;
    });
    if (!held) return false;
    // The rebuilt list can be longer than the old one, since "a,b,c" is joined again with a blank
    // after each comma. The cut keeps it within what keys_get would return.
    rest = cut_chars(rest, kKeyList - 1);
    // The items are views into list, so it may be overwritten only once the walk is over.
    list = rest.empty() ? "none" : rest;
    return true;
}

std::string kb_display(std::string_view list) {
    std::string out;
    bool first = true;
    for_each_item(list, [&](std::string_view item) {
        // A flag is used instead of testing out for emptiness because the first item may itself be
        // empty: ",A" shows as ", A".
        if (!first) out += ", ";
        first = false;
        std::string shown(item);
        for (const Alias &p : kPunctuation)
            if (same_ignoring_case(item, p.from)) shown = p.to;
        out += shown;
    });
    out = cut_chars(out, kDisplay);
    if (out.empty() || same_ignoring_case(out, "none")) return "None";
    return out;
}

std::string pad_display(std::string_view input) {
    // Going through pad_canon means "LB", "l1" and "leftshoulder" all show "LB", and an empty
    // input shows "None".
    const std::string c = pad_canon(input);
    for (const Alias &label : kPadLabels)
        if (c == label.from) return label.to;
    return "?";
}

}  // namespace launcher
