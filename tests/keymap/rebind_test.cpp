// Rebinding one action from the quick menu's keys page, putting the default keys back, and the key card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keymap.hpp"

namespace {

// Action indexes into Config::inputs, in the order of the default bindings.
constexpr int kCross = 12, kCircle = 13;
// Scancodes. By default X works cross, C circle and Z square; Y works nothing, and F5 is one of
// the program's own keys.
constexpr int kX = 27, kY = 28, kZ = 29, kC = 6, kF5 = 62, kLeftCtrl = 224;

TEST(Rebind, KeysTextJoinsNamesOrSaysNone) {
    keymap::Config c = keymap::defaults();
    EXPECT_EQ(keymap::keys_text(c, keymap::kRoll), "Left Ctrl, Mouse X1");
    // An action without keys shows "none", the same word the keys.ini reader takes for an empty
    // list.
    EXPECT_EQ(keymap::keys_text(c, keymap::kHelp), "none");
}

TEST(Rebind, RefusedInputsChangeNothing) {
    struct Case {
        int action, code;
        const char *note;  // the note afterwards; "keep" when it stays as it was
    };
    // Only a program key gets an explanation. Help, menu and an action out of range are refused
    // silently, leaving the caller's note as it was.
    const Case cases[] = {
        {kCross, kF5, "F5 belongs to the program. Press another key."},
        {0, kF5, "F5 belongs to the program. Press another key."},
        {keymap::kHelp, kZ, "keep"},
        {keymap::kMenu, kZ, "keep"},
        {-1, kZ, "keep"},
    };
    for (const Case &k : cases) {
        keymap::Config c = keymap::defaults();
        // Starts filled so that the check below proves a refusal empties the list.
        std::vector<int> changed{99};
        std::string note = "keep";
        EXPECT_FALSE(keymap::assign_input(c, k.action, k.code, changed, note)) << k.action;
        EXPECT_EQ(note, k.note) << k.action;
        EXPECT_TRUE(changed.empty());
        EXPECT_EQ(c, keymap::defaults());
    }
}

TEST(Rebind, SwapGivesTheLoserThePreviousKeys) {
    keymap::Config c = keymap::defaults();  // cross = X, circle = C
    std::vector<int> changed;
    std::string note;
    // Circle holds C, so it must hand C over and receive the X that cross had. Without that
    // exchange circle would be left with no key.
    ASSERT_TRUE(keymap::assign_input(c, kCross, kC, changed, note));
    EXPECT_EQ(c.inputs[kCross], std::vector<int>{kC});
    EXPECT_EQ(c.inputs[kCircle], std::vector<int>{kX});
    // The rebound action comes first, then the actions that lost the key.
    EXPECT_EQ(changed, (std::vector<int>{kCross, kCircle}));
    EXPECT_EQ(note, "Cross now has C. Circle got X.");

    // Asking for the key the action already has counts as success, with a note but an empty list
    // of changes.
    EXPECT_TRUE(keymap::assign_input(c, kCross, kC, changed, note));
    EXPECT_EQ(note, "Cross already has C.");
    EXPECT_TRUE(changed.empty());
}

TEST(Rebind, UnheldKeyDropsThePreviousKeys) {
    keymap::Config c = keymap::defaults();
    // Both old keys must go, because a rebind replaces the whole list with the one new input.
    c.inputs[kCross] = {kX, kY};
    c.inputs[14] = {};  // square gives up Z, so nothing else holds it
    std::vector<int> changed;
    std::string note;
    ASSERT_TRUE(keymap::assign_input(c, kCross, kZ, changed, note));
    EXPECT_EQ(c.inputs[kCross], std::vector<int>{kZ});
    EXPECT_EQ(changed, std::vector<int>{kCross});
    EXPECT_EQ(note, "Cross now has Z.");
    // With no other holder of Z there is nobody to swap with, so X and Y end up on no action at
    // all.
    for (int a = 0; a < keymap::kActionCount; ++a)
        for (int input : c.inputs[a]) EXPECT_TRUE(input != kX && input != kY) << a;
}

TEST(Rebind, HelpAndMenuOnlyLoseTheKeyAndDefaultsComeBack) {
    keymap::Config c = keymap::defaults();
    c.inputs[keymap::kHelp] = {keymap::kMouseX1};
    std::vector<int> changed;
    std::string note;
    // Roll and help both hold Mouse X1 here. Roll gets cross's old X in exchange, while help just
    // loses the input.
    ASSERT_TRUE(keymap::assign_input(c, kCross, keymap::kMouseX1, changed, note));
    EXPECT_EQ(note, "Cross now has Mouse X1. Roll got X. help lost it.");
    EXPECT_EQ(changed, (std::vector<int>{kCross, keymap::kRoll, keymap::kHelp}));
    // Only the lost input is replaced, in its own position; Left Ctrl stays first.
    EXPECT_EQ(c.inputs[keymap::kRoll], (std::vector<int>{kLeftCtrl, kX}));
    EXPECT_TRUE(c.inputs[keymap::kHelp].empty());

    keymap::restore_default_inputs(c, changed);
    // Help is missing because its list was already empty, which is its default; only actions whose
    // keys really change are listed.
    EXPECT_EQ(changed, (std::vector<int>{kCross, keymap::kRoll}));
    EXPECT_TRUE(c.inputs[keymap::kHelp].empty());
    EXPECT_EQ(c.inputs, keymap::defaults().inputs);

    keymap::Config d = keymap::defaults();
    d.look = 2;
    d.pad[0][kCross] = 5;
    // A leftover entry must be cleared even when there is nothing to restore. The look and the
    // controller inputs are not part of the reset.
    changed = {1};
    keymap::restore_default_inputs(d, changed);
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(d.look, 2);
    EXPECT_EQ(d.pad[0][kCross], 5);
}

// Matches a whole line by needing a line feed on both sides, so the card's first line can never
// match.
bool has_line(const std::string &card, const std::string &line) {
    return card.find("\n" + line + "\n") != std::string::npos;
}

TEST(KeyCard, DefaultCard) {
    const std::string card = keymap::card_text(keymap::defaults());
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(card.rfind("The game window must be in front.\n\n", 0), 0u);
    // The card's order is up, left, down, right, which is actions 4, 6, 5, 7 and not the order of
    // the indexes.
    EXPECT_TRUE(has_line(card, "Walk (up, left, down, right):  W, A, S, D"));
    EXPECT_TRUE(has_line(card, "Roll (evade):  hold Left Ctrl or Mouse X1 and press a walk key"));
    EXPECT_TRUE(has_line(card, "D-pad (menus):  Up, Down, Left, Right"));
    EXPECT_TRUE(has_line(card, "F1: the quick menu (save, load, picture look, resolution, full screen, show or "
                               "change keys, quit)"));
    EXPECT_TRUE(has_line(card, "F2 picture look, now: Sharp + smooth edges (sharp + smooth edges, sharp, crisp, "
                               "crisp + smooth edges, soft, soft + smooth edges)"));
    // Help has no key by default, so the card leaves that line out instead of printing "none".
    EXPECT_EQ(card.find("This card at once"), std::string::npos);
    EXPECT_EQ(card.find("Right stick"), std::string::npos);
    EXPECT_EQ(card.back(), '\n');
}

TEST(KeyCard, ChangedConfigurations) {
    keymap::Config c = keymap::defaults();
    c.inputs[keymap::kHelp] = {keymap::kMouseX2};
    c.inputs[keymap::kMenu] = {kZ};
    c.inputs[6] = {};  // left_left: the walk row's second key
    c.inputs[keymap::kRoll] = {};
    // An out-of-range look is shown as look 0, Crisp, unlike the default -1.
    c.look = 7;
    const std::string card = keymap::card_text(c);
    EXPECT_TRUE(has_line(card, "Walk (up, left, down, right):  W, none, S, D"));
    EXPECT_TRUE(has_line(card, "Roll (evade):  none"));
    // An extra menu key is added to the end of the F1 line, since F1 keeps working beside it.
    EXPECT_NE(card.find("show or change keys, quit); also Z\n"), std::string::npos);
    EXPECT_NE(card.find("\nF2 picture look, now: Crisp ("), std::string::npos);
    EXPECT_TRUE(card.ends_with("\nThis card at once: Mouse X2\n"));
}

}  // namespace
