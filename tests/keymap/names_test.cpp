// Input names both ways: keys and mouse inputs (SDL's key names plus the aliases and "key N") and
// controller inputs (SDL's button strings, short names, triggers and stick directions).
#include <SDL_keyboard.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "keymap.hpp"

namespace {

// Asks the linked SDL for the spelling, so the expectations follow its key names instead of
// repeating them.
std::string sdl_name(int scancode) { return SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode)); }

TEST(KeymapNames, LookupReadsKeyNamesAliasesAndScancodeNumbers) {
    // Case, spaces, underscores and hyphens do not matter in a name. The number form takes 1 to
    // 511, and leading zeros are allowed, so "key001" is 1.
    const std::pair<std::string, int> found[] = {
        {"Space", 44},
        {"space", 44},
        {"SPACE", 44},
        {"Leertaste", 44},
        {"Enter", 40},
        {"Return", 40},
        {"Left Shift", 225},
        {"left_shift", 225},
        {"LEFT-SHIFT", 225},
        {"Comma", 54},
        {"Mouse 4", 1003},
        {"mouse4", 1003},
        {"Mouse Side 1", 1003},
        {"key 1", 1},
        {"key 511", 511},
        {"key 300", 300},
        {"KEY300", 300},
        {"key001", 1},
        {"F12", 69},
        {"Keypad Enter", 88},
        // SDL's keypad operator keys all squash to "keypad", which names the lowest of them.
        {sdl_name(85), 84},
        {sdl_name(87), 84},
    };
    for (const auto &[text, code] : found) {
        // -7 is no input's code, so a lookup that reports success without storing anything is
        // noticed.
        int got = -7;
        EXPECT_TRUE(keymap::lookup(text, got)) << text;
        EXPECT_EQ(got, code) << text;
    }
    // These fail for different reasons: 0, 512 and 1234 are outside 1 to 511, "key 3x" has a
    // letter after its digits, and "None" is a word for the list reader, not an input.
    for (const char *text : {"key 0", "key 512", "key 1234", "key", ",", "", "  ", "None", "key 3x", "Mouse 6"}) {
        int got = -7;
        EXPECT_FALSE(keymap::lookup(text, got)) << text;
        EXPECT_EQ(got, -7) << "a failed lookup leaves the code alone: " << text;
    }
}

TEST(KeymapNames, EveryAliasNamesItsInput) {
    // A modifier without a side means the left one. The numbered mouse aliases do not follow the
    // codes: Mouse2 is the right button, 1002, and Mouse3 the middle one, 1001.
    const std::pair<const char *, int> aliases[] = {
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
    for (const auto &[alias, code] : aliases) {
        int got = 0;
        EXPECT_TRUE(keymap::lookup(alias, got)) << alias;
        EXPECT_EQ(got, code) << alias;
    }
}

TEST(KeymapNames, InputNamesHaveFixedSpellingsSdlNamesOrKeyN) {
    // The fixed spellings come before SDL's names, and a code with neither becomes "key N". That
    // holds even for codes lookup refuses, such as 0, -3 or 512, so a name from here is not proof
    // of a usable input.
    const std::pair<int, std::string> names[] = {
        {40, "Enter"},          {41, "Esc"},           {54, "Comma"},      {88, "Keypad Enter"}, {1000, "Left Mouse"},
        {1001, "Middle Mouse"}, {1002, "Right Mouse"}, {1003, "Mouse X1"}, {1004, "Mouse X2"},   {1010, "Wheel Up"},
        {1011, "Wheel Down"},   {224, sdl_name(224)},  {4, sdl_name(4)},   {1, "key 1"},         {0, "key 0"},
        {-3, "key -3"},         {512, "key 512"},      {999, "key 999"},   {1005, "key 1005"},   {1009, "key 1009"},
        {1012, "key 1012"},
    };
    for (const auto &[code, name] : names) EXPECT_EQ(keymap::input_name(code), name) << code;
    int back = 0;
    // Comma needs its fixed spelling because SDL calls the key ",", which separates the inputs in
    // a list and which lookup rejects.
    EXPECT_TRUE(keymap::lookup(keymap::input_name(54), back));
    EXPECT_EQ(back, 54);
}

TEST(KeymapNames, EveryInputIsWrittenSoThatItReadsBack) {
    // What keys.ini gets for each input: its name when that reads back as the same code, else
    // "key N". Either way the text names the input again.
    for (int code = 1; code <= 1011; ++code) {
        // Skips the gaps above the scancodes, such as 1005 to 1009 between the mouse buttons and
        // the wheel. Scancodes without a name stay in, because "key N" is valid for them.
        if (code > keymap::kMaxScancode && keymap::input_name(code).starts_with("key ")) continue;  // no input
        // Starting from an empty text, the editor returns just the one line it adds; 12 is cross.
        const std::string line = keymap::with_inputs("", 12, {code});
        // Cuts out the value between "= " and the line feed. In "cross       = key 85\n" the sign
        // is at 12 and the size is 21, so this takes 21 - 12 - 3 = 6 characters from 14: "key 85".
        const std::string written = line.substr(line.find("= ") + 2, line.size() - line.find("= ") - 3);
        // The number form is the only permitted departure from input_name; the lookup below then
        // checks whichever form was written.
        if (written != "key " + std::to_string(code)) EXPECT_EQ(written, keymap::input_name(code)) << code;
        int back = 0;
        EXPECT_TRUE(keymap::lookup(written, back)) << code << " " << written;
        EXPECT_EQ(back, code) << written;
    }
    // Punctuation keys without a fixed name and the keypad operators after the first are written
    // by number; the first keypad operator keeps its name.
    EXPECT_EQ(keymap::with_inputs("", 12, {85}), "cross       = key 85\n");
    // The alias "Minus" would read back as 45, but the editor tries only the input's own name
    // before falling back to the number.
    EXPECT_EQ(keymap::with_inputs("", 12, {45}), "cross       = key 45\n");
    // 84 and 85 both squash to "keypad", which reads as 84, so only 84 can be written by name.
    EXPECT_EQ(keymap::with_inputs("", 12, {84}), "cross       = " + sdl_name(84) + "\n");
}

TEST(KeymapNames, LookupPadReadsButtonsShortNamesTriggersAndSticks) {
    // Empty text, a lone comma and "none" succeed with -1, meaning no input, which differs from
    // the failures below. "menu" here is a controller button, the same as start (6), not the menu
    // action.
    const std::pair<const char *, int> found[] = {
        {"LB", 9},
        {"l1", 9},
        {"left shoulder", 9},
        {"L2", 100},
        {"R 2", 101},
        {"Left Stick Up", 112},
        {"", -1},
        {",", -1},
        {"none", -1},
        {"NONE", -1},
        {"zl", 100},
        {"lt", 100},
        {"lefttrigger", 100},
        {"ZR", 101},
        {"rt", 101},
        {"Right Trigger", 101},
        {"rb", 10},
        {"r1", 10},
        {"ls", 7},
        {"rs", 8},
        {"l3", 7},
        {"r3", 8},
        {"view", 4},
        {"select", 4},
        {"menu", 6},
        {"dpad up", 11},
        {"DPadDown", 12},
        {"dpadleft", 13},
        {"dpad-right", 14},
        {"a", 0},
        {"B", 1},
        {"x", 2},
        {"y", 3},
        {"back", 4},
        {"guide", 5},
        {"START", 6},
        {"leftstick", 7},
        {"rightstick", 8},
        {"dpup", 11},
        {"misc1", 15},
        {"paddle1", 16},
        {"paddle4", 19},
        {"touchpad", 20},
        {"leftstick_left", 110},
        {"rightstick_down", 117},
    };
    for (const auto &[text, code] : found) {
        int got = -7;
        EXPECT_TRUE(keymap::lookup_pad(text, got)) << text;
        EXPECT_EQ(got, code) << text;
    }
    for (const char *text : {"nonsense", "paddle5", "l4", "a b c"}) {
        // As with keys, a failed lookup must leave the caller's code untouched.
        int got = -7;
        EXPECT_FALSE(keymap::lookup_pad(text, got)) << text;
        EXPECT_EQ(got, -7) << text;
    }
}

TEST(KeymapNames, PadWordsReadBackAndUnknownCodesAreNone) {
    // Codes in the gaps, such as 21, 99, 102, 109 and 118, give "none" just as -1 does, so an
    // unknown code would read back as no input.
    const std::pair<int, const char *> words[] = {
        {-1, "none"},         {21, "none"},          {99, "none"},     {102, "none"},
        {109, "none"},        {118, "none"},         {-2, "none"},     {113, "leftstick_down"},
        {100, "lefttrigger"}, {101, "righttrigger"}, {0, "a"},         {4, "back"},
        {9, "leftshoulder"},  {11, "dpup"},          {20, "touchpad"},
    };
    for (const auto &[code, word] : words) EXPECT_EQ(keymap::pad_input_word(code), word) << code;

    // The codes that must survive a round trip: no input, the two triggers, buttons 0 to 20 and
    // the eight stick directions 110 to 117.
    std::vector<int> codes = {-1, 100, 101};
    for (int c = 0; c <= 20; ++c) codes.push_back(c);
    for (int c = 110; c <= 117; ++c) codes.push_back(c);
    for (int code : codes) {
        int back = -7;
        EXPECT_TRUE(keymap::lookup_pad(keymap::pad_input_word(code), back)) << code;
        EXPECT_EQ(back, code) << keymap::pad_input_word(code);
    }
}

}  // namespace
