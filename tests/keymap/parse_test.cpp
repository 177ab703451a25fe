// The keys.ini reader: each case parses a text into the defaults and names the whole expected
// outcome: the change to the defaults (nothing else may change) and the exact problem texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "keymap.hpp"

namespace {

using keymap::Config;
using Problems = std::vector<std::string>;

// One reader case. The expected map is given as a change to the defaults, so a case states only
// what its text should alter.
struct Case {
    const char *text;
    std::function<void(Config &)> change;  // applied to the defaults gives the expected map
    // Exact texts in the order they are reported, without the entry check() puts in the list
    // beforehand.
    Problems problems;
};

// These tails start with the closing quote, so a case adds them straight after the rejected piece:
// "'F5" + kOwnKey.
const std::string kOwnKey = "' is one of the program's own keys (F1, F2, F5, F8, F9, F11), that one is ignored";
const std::string kNotKey = "' is not a key or mouse button, that one is ignored";
const std::string kNotPad =
    "' is not a controller button (a, b, x, y, leftshoulder, lefttrigger, back, start, dpup, ...), ignored";

// For texts that must leave the map equal to the defaults, whether they are refused, empty or set
// what is already there.
void none(Config &) {}

// Runs each case on its own fresh defaults, so no case depends on the one before it. The whole map
// is compared, which also catches a line that changes a setting it does not name.
void check(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Config expected = keymap::defaults();
        c.change(expected);
        Config got = keymap::defaults();
        // An entry from before the call shows whether parse appends to the list or replaces it.
        Problems problems = {"earlier"};
        keymap::parse(c.text, got, problems);
        EXPECT_TRUE(got == expected);
        Problems all = {"earlier"};  // the list is added to, never cleared
        all.insert(all.end(), c.problems.begin(), c.problems.end());
        EXPECT_EQ(problems, all);
    }
}

TEST(KeymapParse, ActionLinesReadListsAndReportBadPieces) {
    // Index 12 is cross, whose default key is X (27). An empty value or "none" alone clears the
    // keys, but "none" inside a list is a bad piece, and a list with nothing usable, such as ",",
    // keeps the earlier keys. A line splits at its first equals sign, so "cross = b = c" has the
    // value "b = c". Reports quote the line without its outer spaces, while the "nothing usable"
    // report gives only the number.
    check({
        {"cross = X, F5", [](Config &c) { c.inputs[12] = {27}; }, {"line 1 (cross = X, F5): 'F5" + kOwnKey}},
        // Nothing usable: the keys the action had before the line stay.
        {"cross = Q\ncross = F5",
         [](Config &c) { c.inputs[12] = {20}; },
         {"line 2 (cross = F5): 'F5" + kOwnKey, "line 2: nothing usable for cross, the default stays"}},
        {"cross = ,", none, {"line 1: nothing usable for cross, the default stays"}},
        {"cross = X, X, x", none, {}},
        {"cross = Q, X, q",
         [](Config &c) {
             // Q, X, q gives 20, 27, 20; the repeat is dropped and the first-seen order stays.
             c.inputs[12] = {20, 27};
         },
         {}},
        {"cross =", [](Config &c) { c.inputs[12].clear(); }, {}},
        {"cross = none", [](Config &c) { c.inputs[12].clear(); }, {}},
        {"cross = NONE", [](Config &c) { c.inputs[12].clear(); }, {}},
        {"cross = None, Q", [](Config &c) { c.inputs[12] = {20}; }, {"line 1 (cross = None, Q): 'None" + kNotKey}},
        {"cross = key 300, Mouse X2, Wheel Down",
         [](Config &c) {
             // Scancode numbers, mouse buttons and wheel directions can share a list, kept in the
             // order written.
             c.inputs[12] = {300, 1004, 1011};
         },
         {}},
        {"roll = Q", [](Config &c) { c.inputs[24] = {20}; }, {}},
        // The same key may work several actions.
        {"l1 = Q\nl2 = Q", [](Config &c) { c.inputs[16] = c.inputs[18] = {20}; }, {}},
        // Later lines win.
        {"l1 = Q\nl1 = E", [](Config &c) { c.inputs[16] = {8}; }, {}},
        {"a = b = c", none, {"line 1 (a = b = c): unknown name 'a', ignored"}},
        {"cross = b = c",
         none,
         {"line 1 (cross = b = c): 'b = c" + kNotKey, "line 1: nothing usable for cross, the default stays"}},
        {"  Dance Move  = Q", none, {"line 1 (Dance Move  = Q): unknown name 'Dance Move', ignored"}},
        {"no equals sign", none, {"line 1 (no equals sign): not 'name = keys', ignored"}},
    });
}

TEST(KeymapParse, NamesAreNormalisedOrSquashedAndTheFourAliasesWork) {
    // Case is ignored, and spaces and hyphens count as underscores, so "Dpad Up" and "dpad-up"
    // reach dpad_up, but "DPadUp" has no separator and is unknown. The aliases are jump and x for
    // cross, pause for start and keycard for help. X on the left names an action; on the right it
    // is the key.
    check({
        {"Dpad Up = Q", [](Config &c) { c.inputs[0] = {20}; }, {}},
        {"dpad-up = Q", [](Config &c) { c.inputs[0] = {20}; }, {}},
        {"DPAD_UP = Q", [](Config &c) { c.inputs[0] = {20}; }, {}},
        {"DPadUp = Up", none, {"line 1 (DPadUp = Up): unknown name 'DPadUp', ignored"}},
        {"jump = Space", [](Config &c) { c.inputs[12] = {44}; }, {}},
        {"X = Q", [](Config &c) { c.inputs[12] = {20}; }, {}},
        {"Pause = Tab", [](Config &c) { c.inputs[22] = {43}; }, {}},
        {"Key Card = Q", [](Config &c) { c.inputs[26] = {20}; }, {}},
        {"keycard = Q", [](Config &c) { c.inputs[26] = {20}; }, {}},
        {"CROSS = Q", [](Config &c) { c.inputs[12] = {20}; }, {}},
        // The program's own keys for help and menu need no binding; other keys do bind.
        {"help = H", none, {}},
        {"menu = m", none, {}},
        {"help = H, J",
         [](Config &c) {
             // H alone would leave help's list empty because the program already uses that key for
             // it, but next to J it is kept, giving 11 and 13. For menu, H is an ordinary key and
             // binds on its own.
             c.inputs[26] = {11, 13};
         },
         {}},
        {"menu = H", [](Config &c) { c.inputs[27] = {11}; }, {}},
    });
}

TEST(KeymapParse, ControllerLinesSetOnePlayersInput) {
    // "pad_" sets pad[0] and "pad2_" sets pad[1], and the rest of the name follows the action
    // names and aliases, so pad-x is cross. The value is a single input, not a list: "a, b" is
    // refused whole. An empty value or "none" stores -1, while a refused value keeps the old
    // input. Actions without a controller input, such as roll and keycard, are refused by name. A
    // stick direction may take a trigger, as in pad_right_up.
    check({
        {"pad_jump = a", [](Config &c) { c.pad[0][12] = 0; }, {}},
        {"pad_cross = y", [](Config &c) { c.pad[0][12] = 3; }, {}},
        {"pad2_start = START", [](Config &c) { c.pad[1][22] = 6; }, {}},
        {"Pad2 Cross = LB", [](Config &c) { c.pad[1][12] = 9; }, {}},
        {"pad-x = rt", [](Config &c) { c.pad[0][12] = 101; }, {}},
        {"pad_cross = none", [](Config &c) { c.pad[0][12] = -1; }, {}},
        {"pad_cross =", [](Config &c) { c.pad[0][12] = -1; }, {}},
        {"pad_right_up = righttrigger", [](Config &c) { c.pad[0][8] = 101; }, {}},
        {"pad_roll = a", none, {"line 1 (pad_roll = a): unknown controller button line 'pad_roll', ignored"}},
        {"pad_keycard = a", none, {"line 1 (pad_keycard = a): unknown controller button line 'pad_keycard', ignored"}},
        {"pad_dance = a", none, {"line 1 (pad_dance = a): unknown controller button line 'pad_dance', ignored"}},
        {"pad_cross = nonsense", none, {"line 1 (pad_cross = nonsense): 'nonsense" + kNotPad}},
        {"pad2_l2 = a, b", none, {"line 1 (pad2_l2 = a, b): 'a, b" + kNotPad}},
    });
}

TEST(KeymapParse, SettingsTakeTheirValuesOrReportTheirProblem) {
    // Kept once because several cases end in the same text; each case adds its own line number and
    // quoted line in front.
    const std::string look = "look is sharp edges, sharp, crisp, crisp edges, soft or soft edges, ignored";
    const std::string speed = "mouse_speed is a number from 0.1 to 10, ignored";
    const std::string zone = "mouse_deadzone is a number from 0 to 90 (percent), ignored";
    // Where two lines set the same name, the first moves the setting off its default so that the
    // second's return to it can be seen. An empty value means the default for p1_device but is a
    // problem for look and mouse_speed. Number ranges include their ends, and the whole value must
    // be a number: "2x", "1 0" and "nan" are refused. The dead zone is written in percent and
    // stored as a fraction, so 25 becomes 0.25. For mouse_invert, x is 1, y is 2 and both is 3.
    check({
        {"look = Sharp Edges", [](Config &c) { c.look = 5; }, {}},
        {"look = sharp-edges", [](Config &c) { c.look = 5; }, {}},
        {"look = 5", [](Config &c) { c.look = 5; }, {}},
        {"look = crisp", [](Config &c) { c.look = 0; }, {}},
        {"Look = Soft Edges", [](Config &c) { c.look = 3; }, {}},
        {"look = 6", none, {"line 1 (look = 6): " + look}},
        {"look =", none, {"line 1 (look =): " + look}},
        {"look = soft\nlook = crisp", [](Config &c) { c.look = 0; }, {}},
        {"scale = 4", [](Config &c) { c.scale = 4; }, {}},
        {"scale = 1", [](Config &c) { c.scale = 1; }, {}},
        {"scale = 0", none, {"line 1 (scale = 0): scale is 1, 2, 3 or 4, ignored"}},
        {"scale = 5", none, {"line 1 (scale = 5): scale is 1, 2, 3 or 4, ignored"}},
        {"p1_device = keyboard", [](Config &c) { c.p1_device = 2; }, {}},
        {"P1 Device = pad", [](Config &c) { c.p1_device = 1; }, {}},
        {"p1_device = GamePad", [](Config &c) { c.p1_device = 1; }, {}},
        {"p1_device = keys\np1_device =", none, {}},
        {"p1_device = keys\np1_device = any", none, {}},
        {"p1_device = mouse", none, {"line 1 (p1_device = mouse): p1_device is controller, keyboard or both, ignored"}},
        {"mouse_stick = left", [](Config &c) { c.mouse_stick = 1; }, {}},
        {"mouse_stick = Right", [](Config &c) { c.mouse_stick = 2; }, {}},
        {"mouse_stick = right\nmouse_stick = no", none, {}},
        {"mouse_stick = up", none, {"line 1 (mouse_stick = up): mouse_stick is off, left or right, ignored"}},
        {"mouse_invert = x", [](Config &c) { c.mouse_invert = 1; }, {}},
        {"mouse_invert = Y", [](Config &c) { c.mouse_invert = 2; }, {}},
        {"mouse_invert = x-y", [](Config &c) { c.mouse_invert = 3; }, {}},
        {"mouse_invert = both\nmouse_invert = 0", none, {}},
        {"mouse_invert = z", none, {"line 1 (mouse_invert = z): mouse_invert is off, x, y or both, ignored"}},
        {"mouse_speed = 2.5", [](Config &c) { c.mouse_speed = 2.5; }, {}},
        {"mouse_speed = 0.1", [](Config &c) { c.mouse_speed = 0.1; }, {}},
        {"mouse speed = 10", [](Config &c) { c.mouse_speed = 10; }, {}},
        {"mouse_speed = 0.05", none, {"line 1 (mouse_speed = 0.05): " + speed}},
        {"mouse_speed = 2x", none, {"line 1 (mouse_speed = 2x): " + speed}},
        {"mouse_speed =", none, {"line 1 (mouse_speed =): " + speed}},
        {"mouse_speed = nan", none, {"line 1 (mouse_speed = nan): " + speed}},
        {"mouse_deadzone = 25", [](Config &c) { c.mouse_deadzone = 0.25; }, {}},
        {"mouse_deadzone = 90", [](Config &c) { c.mouse_deadzone = 0.9; }, {}},
        {"mouse_deadzone = 90.5", none, {"line 1 (mouse_deadzone = 90.5): " + zone}},
        {"mouse_deadzone = -1", none, {"line 1 (mouse_deadzone = -1): " + zone}},
        {"mouse_deadzone = 1 0", none, {"line 1 (mouse_deadzone = 1 0): " + zone}},
    });
}

TEST(KeymapParse, LinesCommentsAndLineNumbers) {
    // A # after a space or tab starts a comment, and the quoted line in a report leaves that
    // comment out; in "X#Y" it belongs to the value. A bracketed line is a section even with an
    // equals sign inside, so "[cross = Q]" binds nothing.
    check({
        {"cross = X # note", none, {}},
        {"cross = Q\t# note", [](Config &c) { c.inputs[12] = {20}; }, {}},
        {"cross = F5 # note",
         none,
         {"line 1 (cross = F5): 'F5" + kOwnKey, "line 1: nothing usable for cross, the default stays"}},
        {"cross = X#Y",
         none,
         {"line 1 (cross = X#Y): 'X#Y" + kNotKey, "line 1: nothing usable for cross, the default stays"}},
        // Blank, comment and section lines count in the line numbers; a last line without a line
        // feed is read.
        {"\n# c\n; c\n[keys]\n  \nbogus\ncross = Q",
         [](Config &c) { c.inputs[12] = {20}; },
         {"line 6 (bogus): not 'name = keys', ignored"}},
        {"cross = Q\r\nlook = soft\r\n\r\nbad\r\n",
         [](Config &c) {
             c.inputs[12] = {20};
             c.look = 2;
         },
         {"line 4 (bad): not 'name = keys', ignored"}},
        {"", none, {}},
        {"\n\n", none, {}},
        {"# cross = Q", none, {}},
        {"[cross = Q]", none, {}},
    });
}

TEST(KeymapParse, ParseChangesOnlyWhatTheTextSets) {
    // The window host parses into fresh defaults; a starting map other than the defaults keeps
    // everything the text does not name.
    Config start = keymap::defaults();
    // These three values differ from the defaults, so a reader that reset the map before reading
    // would be caught.
    start.look = 1;
    start.inputs[3] = {4, 5};
    start.pad[1][0] = 5;
    Config got = start;
    Problems problems;
    keymap::parse("scale = 2\npad_cross = b", got, problems);
    // From here start serves as the expected result: only the scale and player one's cross, now b
    // (1), may differ from what it held.
    start.scale = 2;
    start.pad[0][12] = 1;
    EXPECT_TRUE(got == start);
    EXPECT_TRUE(problems.empty());
}

}  // namespace
