// The key map's data: the default bindings, the labels, the program's own keys and the looks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keymap.hpp"

namespace {

// Row order is the action numbering: cross is row 12, roll row 24, help row 26, and other tests
// use these numbers directly as indexes. More rows than kActionCount would not compile, while a
// missing row would be filled in with a null name, no keys and pad 0.
TEST(KeymapModel, DefaultsBindEveryAction) {
    struct Row {
        const char *name;
        // An empty list means the action has no key; roll is the one row with two, a scancode and
        // a mouse input.
        std::vector<int> keys;
        // -1 means no controller input, as in the last four rows.
        int pad;
    };
    // The table the launcher's own copy must agree with, by scancode and controller code.
    const Row rows[keymap::kActionCount] = {
        {"dpad_up", {82}, 11},
        {"dpad_down", {81}, 12},
        {"dpad_left", {80}, 13},
        {"dpad_right", {79}, 14},
        {"left_up", {26}, 112},
        {"left_down", {22}, 113},
        {"left_left", {4}, 110},
        {"left_right", {7}, 111},
        {"right_up", {12}, 116},
        {"right_down", {14}, 117},
        {"right_left", {13}, 114},
        {"right_right", {15}, 115},
        {"cross", {27}, 0},
        {"circle", {6}, 1},
        {"square", {29}, 2},
        {"triangle", {25}, 3},
        {"l1", {5}, 9},
        {"r1", {17}, 10},
        {"l2", {16}, 100},
        {"r2", {54}, 101},
        {"l3", {226}, 7},
        {"r3", {44}, 8},
        {"start", {40}, 6},
        {"select", {43}, 4},
        {"roll", {224, 1003}, -1},
        {"rage", {}, -1},
        {"help", {}, -1},
        {"menu", {}, -1},
    };
    const keymap::Config c = keymap::defaults();
    // Both players start with the same controller inputs, so one pad column serves pad[0] and
    // pad[1].
    for (int a = 0; a < keymap::kActionCount; ++a) {
        SCOPED_TRACE(rows[a].name);
        EXPECT_STREQ(keymap::action_name(a), rows[a].name);
        EXPECT_EQ(c.inputs[a], rows[a].keys);
        EXPECT_EQ(c.pad[0][a], rows[a].pad);
        EXPECT_EQ(c.pad[1][a], rows[a].pad);
        EXPECT_EQ(keymap::is_pad_action(a), a < 24);
    }
    // Indexes just outside the 28 rows must get a plain false.
    EXPECT_FALSE(keymap::is_pad_action(-1));
    EXPECT_FALSE(keymap::is_pad_action(28));
    EXPECT_EQ(c.mouse_stick, 0);
    EXPECT_EQ(c.mouse_speed, 1.0);
    EXPECT_EQ(c.mouse_invert, 0);
    EXPECT_EQ(c.mouse_deadzone, 0.0);
    // -1 stands outside looks 0 to 5. The key card shows it as "Sharp + smooth edges", whereas
    // look_name(-1) gives "Crisp".
    EXPECT_EQ(c.look, -1);
    // 0 is a value no scale line can set, since the reader takes 1 to 4.
    EXPECT_EQ(c.scale, 0);
    EXPECT_EQ(c.p1_device, 0);
}

TEST(KeymapModel, LabelsNameTheRowsAndHelpAndMenuShowTheirKeysIniName) {
    // In action order again. The lower-case "help" and "menu" also appear in the rebinding notes,
    // as in "help lost it."
    const char *labels[keymap::kActionCount] = {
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
        "help",
        "menu",
    };
    for (int a = 0; a < keymap::kActionCount; ++a) EXPECT_STREQ(keymap::action_label(a), labels[a]) << a;
}

TEST(KeymapModel, OnlyTheSixProgramKeysAreReserved) {
    // F1 F2 F5 F8 F9 F11 are the program's; the other function keys and everything around them are free.
    for (int code : {58, 59, 62, 65, 66, 68}) EXPECT_TRUE(keymap::is_reserved(code)) << code;
    // 58 + 256 is 314, whose low byte is 58, so a check that cut the code down to a byte would
    // wrongly reserve it.
    for (int code : {60, 61, 63, 64, 67, 69, 57, 0, -1, 1000, 58 + 256})
        EXPECT_FALSE(keymap::is_reserved(code)) << code;
}

TEST(KeymapModel, LooksHaveANameAndAWordAndOutOfRangeIsLookZero) {
    struct Look {
        int index;
        const char *name;
        const char *word;
    };
    // Even indexes are the plain looks and the odd one after each adds smooth edges; the last four
    // rows are out of range on both sides.
    const Look looks[] = {
        {0, "Crisp", "crisp"},  {1, "Crisp + smooth edges", "crisp_edges"},
        {2, "Soft", "soft"},    {3, "Soft + smooth edges", "soft_edges"},
        {4, "Sharp", "sharp"},  {5, "Sharp + smooth edges", "sharp_edges"},
        {-1, "Crisp", "crisp"}, {6, "Crisp", "crisp"},
        {7, "Crisp", "crisp"},  {-1000, "Crisp", "crisp"},
    };
    for (const Look &l : looks) {
        EXPECT_STREQ(keymap::look_name(l.index), l.name) << l.index;
        EXPECT_STREQ(keymap::look_word(l.index), l.word) << l.index;
    }
}

}  // namespace
