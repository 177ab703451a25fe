// keys.ini text: the fresh file and the editors that change one line and keep every other byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keymap.hpp"

namespace {

using keymap::Config;

// A fresh keys.ini exactly; the launcher writes the same defaults and reads the same comments.
const char kFreshFile[] = R"(# keys.ini: which key or mouse button works which button of the game's controller.
#
# Change a line, save the file, click back into the game window: the new keys are used at once.
# Delete the file to get the original keys back (it is written again the next time the game starts).
#
# A line is   name = key, key, key   (several keys for one button are fine; 'none' means no key).
# Keys are written the English way: Space, Enter, Esc, Tab, Left Shift, Left Ctrl, Backspace, Up, Down, A, B, 1, 2, ...
# and mean the place on the keyboard, whatever is printed there: on a German keyboard 'Z' is the key labelled Y.
# Mouse: Left Mouse, Right Mouse, Middle Mouse, Mouse X1 and Mouse X2 (the two side buttons), Wheel Up, Wheel Down.
# F1, F2, F5, F8, F9 and F11 belong to the program (quick menu, picture look, quick save, quick load, problem report,
# full screen). On some laptops they need the Fn key: Fn + F1 opens the quick menu.
# A line that cannot be read is ignored and written to the log (logs folder); the rest still works.

# D-pad: the menus, and whatever the game does with it
dpad_up     = Up
dpad_down   = Down
dpad_left   = Left
dpad_right  = Right

# left stick (walking): all the way in one direction; two keys make a diagonal
left_up     = W
left_down   = S
left_left   = A
left_right  = D

# right stick (Vellumgate: the evade roll; most games: the camera)
right_up    = I
right_down  = K
right_left  = J
right_right = L

# the four buttons on the right
cross       = X
circle      = C
square      = Z
triangle    = V

# the four shoulder buttons
l1          = B
r1          = N
l2          = M
r2          = Comma

# the sticks pressed in
l3          = Left Alt
r3          = Space

# Start and Select
start       = Enter
select      = Tab

# roll: while it is held, the walk keys push the right stick as well, which is Thornmoor's evade roll
roll        = Left Ctrl, Mouse X1

# one key that presses L3 and R3 together (Thornmoor's rage)
rage        = none

# a key that shows the key card at once (none by default: F1 opens the quick menu, whose Keys entry shows the card)
help        = none

# another key for the quick menu (none by default: F1 opens it; on a controller: hold Select, then press Start, or press the Guide button)
menu        = none

# The game controller: which of its inputs works each console button and each direction of the two sticks. Names:
# a, b, x, y (the four on the right, by their place: a is the bottom one), leftshoulder, rightshoulder, lefttrigger,
# righttrigger, leftstick, rightstick (pressed in), back, start, dpup, dpdown, dpleft, dpright, a stick direction
# (leftstick_left, leftstick_right, leftstick_up, leftstick_down, the same for rightstick), or none. A trigger or a stick
# direction stays analog on a stick: pad_right_up = righttrigger gives a pedal. Back and then Start opens the quick menu.
pad_dpad_up = dpup
pad_dpad_down = dpdown
pad_dpad_left = dpleft
pad_dpad_right = dpright
pad_left_up = leftstick_up
pad_left_down = leftstick_down
pad_left_left = leftstick_left
pad_left_right = leftstick_right
pad_right_up = rightstick_up
pad_right_down = rightstick_down
pad_right_left = rightstick_left
pad_right_right = rightstick_right
pad_cross = a
pad_circle = b
pad_square = x
pad_triangle = y
pad_l1 = leftshoulder
pad_r1 = rightshoulder
pad_l2 = lefttrigger
pad_r2 = righttrigger
pad_l3 = leftstick
pad_r3 = rightstick
pad_start = start
pad_select = back

# The second controller (player 2): the same names with pad2_ in front.
pad2_dpad_up = dpup
pad2_dpad_down = dpdown
pad2_dpad_left = dpleft
pad2_dpad_right = dpright
pad2_left_up = leftstick_up
pad2_left_down = leftstick_down
pad2_left_left = leftstick_left
pad2_left_right = leftstick_right
pad2_right_up = rightstick_up
pad2_right_down = rightstick_down
pad2_right_left = rightstick_left
pad2_right_right = rightstick_right
pad2_cross = a
pad2_circle = b
pad2_square = x
pad2_triangle = y
pad2_l1 = leftshoulder
pad2_r1 = rightshoulder
pad2_l2 = lefttrigger
pad2_r2 = righttrigger
pad2_l3 = leftstick
pad2_r3 = rightstick
pad2_start = start
pad2_select = back

# What plays as player 1: controller (the keyboard does not work the game), keyboard (the keyboard and mouse; the first
# controller is then player 2), or both (the keyboard and the first controller; the second controller is player 2).
p1_device = both

# The mouse can also push a stick (off, left or right). Off: the mouse only clicks. On: the pointer is locked in the window
# and moving the mouse pushes that stick; mouse_speed is how far (1 is a good start). mouse_invert turns a direction
# round: off, x (left and right), y (up and down) or both. mouse_deadzone (0 to 90 percent) pushes the stick that far
# as soon as the mouse moves, for games that ignore a stick pushed only a little.
mouse_stick = off
mouse_speed = 1
mouse_invert = off
mouse_deadzone = 0

# How the picture is enlarged to the window (F2 in the game goes through these and writes the choice here):
#   sharp_edges   sharp, and the jagged stairs along edges are smoothed (the default)
#   sharp         a cubic enlargement plus light sharpening: text and the health bar keep their edges
#   crisp         hard pixels, only their borders blend
#   crisp_edges   crisp, and the jagged stairs along edges are smoothed
#   soft          a smooth blend, like an old TV
#   soft_edges    soft, and the jagged stairs along edges are smoothed
look = sharp_edges

# The inner resolution: 1, 2 or 3 times the console's (sharper, and more work for the graphics chip). Used when the game
# starts; the quick menu (F1) writes it here. The environment variable PS2_SCALE, when it is set, wins over this line.
# scale = 1
)";

// The comparison covers the whole text, so a changed blank, comment line or order in
// default_file_text() fails here until kFreshFile matches it again. The raw string starts right at
// "# keys.ini" and ends with the line feed after "# scale = 1", so the fresh text has no empty
// first line and does end in a line feed.
TEST(KeymapText, FreshFileIsTheDocumentedText) { EXPECT_EQ(keymap::default_file_text(), kFreshFile); }

TEST(KeymapText, FreshFileReadsBackAsTheDefaultsWithLookFive) {
    // parse() fills in the Config it is handed, so starting from defaults() supplies the value of
    // a setting that the text leaves out.
    Config got = keymap::defaults();
    std::vector<std::string> problems;
    keymap::parse(keymap::default_file_text(), got, problems);
    Config expected = keymap::defaults();
    // The text says "look = sharp_edges", which parse() turns into the number 5, the same number
    // with_look() takes to write that name. Setting it on top of defaults() makes the expected
    // result independent of the look that defaults() holds.
    expected.look = 5;
    // A mismatch reports only that the comparison was false, not which field differs.
    EXPECT_TRUE(got == expected);
    // Comparing with an empty vector, instead of asking empty(), makes a failure print the
    // messages that parse() collected.
    EXPECT_EQ(problems, std::vector<std::string>{});
    // The scale line is a comment, so the fresh file leaves the window host's own choice.
    EXPECT_EQ(got.scale, 0);
}

// Each row hands an editor a short text and compares the complete result, so bytes outside the
// edited line are checked as well. The last line that sets the name is rewritten as a whole,
// whatever the case of its name or the blanks after its value. Without such a line a new one goes
// at the end, after a line feed if the text lacks one: "x = 1" with scale 3 becomes "x = 1\nscale
// = 3\n". A replaced last line without a line feed stays without one.
TEST(KeymapText, EditorsReplaceTheLastMatchingLineOrAddOne) {
    struct Edit {
        const char *what;
        // Filled while the table is built, so all the editors have run before the first
        // comparison.
        std::string got;
        std::string expected;
    };
    // The second argument of with_inputs() is the action's place in the order of the fresh file,
    // from 0: dpad_up is 0, right_right 11, cross 12, r2 19, roll 24. Its lines pad the name to 12
    // columns before the "=", so "r2" gets ten blanks and "right_right", with 11 letters, just
    // one. The codes are written as names (54 is Comma, 1000 Left Mouse), 85 as "key 85", and an
    // empty list as "none". Look and scale lines are not padded. Look 9 falls back to crisp,
    // whereas scale 7 is written unchanged.
    const Edit edits[] = {
        {"empty text", keymap::with_look("", 2), "look = soft\n"},
        {"CR LF lines keep their ends", keymap::with_look("# c\r\nlook = soft\r\ncross = X\r\n", 4),
         "# c\r\nlook = sharp\r\ncross = X\r\n"},
        {"no final line feed, replaced", keymap::with_look("look = soft", 0), "look = crisp"},
        {"no final line feed, added", keymap::with_scale("x = 1", 3), "x = 1\nscale = 3\n"},
        {"two look lines: the second is rewritten",
         keymap::with_look("look = soft\n# between\nLook=crisp  \nscale = 2\n", 5),
         "look = soft\n# between\nlook = sharp_edges\nscale = 2\n"},
        {"out-of-range look", keymap::with_look("look = soft\n", 9), "look = crisp\n"},
        {"a commented scale line is no candidate", keymap::with_scale("# scale = 1\n", 2), "# scale = 1\nscale = 2\n"},
        {"';' and text without '=' are no candidates", keymap::with_scale("; scale = 1\nscale\n\n", 4),
         "; scale = 1\nscale\n\nscale = 4\n"},
        {"the scale is written as given", keymap::with_scale("scale = 1\n", 7), "scale = 7\n"},
        {"r2 with its name", keymap::with_inputs("r2 = M\n", 19, {54}), "r2          = Comma\n"},
        {"roll emptied", keymap::with_inputs("", 24, {}), "roll        = none\n"},
        {"a long name gets one blank", keymap::with_inputs("", 11, {15, 1000}), "right_right = L, Left Mouse\n"},
        {"keypad operator after the first by number", keymap::with_inputs("", 13, {85}), "circle      = key 85\n"},
        {"odd spellings of the name are replaced", keymap::with_inputs("Dpad-Up = X\nmore\n", 0, {26}),
         "dpad_up     = W\nmore\n"},
        {"an alias is no candidate", keymap::with_inputs("jump = Q\n", 12, {20}), "jump = Q\ncross       = Q\n"},
        {"controller lines are no candidates for the action", keymap::with_inputs("pad_cross = a\n", 12, {20}),
         "pad_cross = a\ncross       = Q\n"},
        {"blank lines and stray carriage returns stay", keymap::with_look("\n\nlook = soft\r\n\r\n\n", 1),
         "\n\nlook = crisp_edges\r\n\r\n\n"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every failing row, each with its label.
    for (const Edit &e : edits) EXPECT_EQ(e.got, e.expected) << e.what;
}

TEST(KeymapText, EditsOfTheFreshFileChangeOneLineAndReadBack) {
    const std::string fresh = keymap::default_file_text();
    // Builds the expected text without the editors: a copy of the fresh file in which one complete
    // line is exchanged.
    auto replaced = [&fresh](const std::string &from, const std::string &to) {
        std::string s = fresh;
        // The line feeds on both sides let only an entire line match, not a part of a longer line
        // or of a comment.
        const std::size_t at = s.find("\n" + from + "\n");
        EXPECT_NE(at, std::string::npos) << from;
        // `at` is the line feed before the line, so the exchange starts one further on and leaves
        // both line feeds in place. For "r2          = Comma" it covers 19 characters.
        return s.replace(at + 1, from.size(), to);
    };

    // The codes come out in the order given: 54, 16, 1010 become "Comma, M, Wheel Up".
    const std::string inputs = keymap::with_inputs(fresh, 19, {54, 16, 1010});
    EXPECT_EQ(inputs, replaced("r2          = Comma", "r2          = Comma, M, Wheel Up"));
    EXPECT_EQ(keymap::with_look(fresh, 2), replaced("look = sharp_edges", "look = soft"));
    // The fresh file has its scale line only as a comment, so the setting is added at the end and
    // the comment stays.
    EXPECT_EQ(keymap::with_scale(fresh, 4), fresh + "scale = 4\n");

    Config got = keymap::defaults();
    std::vector<std::string> problems;
    // The three edits are chained, each working on the text the one before returned, and must not
    // undo each other: r2 and look are replaced in place, scale is appended.
    keymap::parse(keymap::with_scale(keymap::with_look(inputs, 0), 3), got, problems);
    Config expected = keymap::defaults();
    expected.inputs[19] = {54, 16, 1010};
    expected.look = 0;
    expected.scale = 3;
    // The whole Config is compared, so an edit that altered the value of some other setting would
    // show up here too.
    EXPECT_TRUE(got == expected);
    // What the editors write has to be readable by parse() without complaint, including a name
    // with a blank in it such as "Wheel Up".
    EXPECT_TRUE(problems.empty());
}

}  // namespace
