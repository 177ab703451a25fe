// The controls tabs' view of keys.ini: which lines count, defaults for the missing ones, player 1's
// device and the Show row it starts the tab with, the names shown; and one cross-check against the
// runner's own key map (linked into this test only) that the bindings' defaults are its defaults.
#include "controls.hpp"

#include <gtest/gtest.h>

#include "launcher/ui_util.hpp"
#include "runtime/src/keymap.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace {

using namespace launcher;
using launcher_test::put;
using launcher_test::UiTest;

class LauncherControlsView : public UiTest {
protected:
    // Writes game A's keys.ini and shows a controls tab as the window does.
    void load(const std::string &text, int tab = kP1Tab) {
        put(inst / "root/games/gamea/keys.ini", text);
        g_page = kSettingsPage;
        set_tab(tab, false);
    }
    std::string kb(const char *action) { return g_kb[index(action)]; }
    std::string pad(int player, const char *action) { return g_pad[player][index(action)]; }
    static int index(const char *action) {
        for (int b = 0; b < kBindCount; ++b)
            if (std::string(k_binds[b].action) == action) return b;
        ADD_FAILURE() << action;
        return 0;
    }
};

TEST_F(LauncherControlsView, LinesOfAKeysIni) {
    load(
        "# the controls\r\n"
        "cross = X\r\n"
        "CROSS = Space, Enter\r\n"  // the last of two lines counts; names by their letters
        "r2 = key 54, M\n"
        "Pad_Cross = A\n"  // a capital A is the input a
        "pad2_circle = leftstick_up  # a note\n"
        "  square=Q\t\n"
        "[triangle = T]\n"  // a section line, not a binding
        "; l1 = P\n"        // a comment
        "#l2 = P\n"
        "r1 N\n"   // no "=": no line
        "l3 = \n"  // an empty value is a value
        "pad_start = wobble\n"
        "roll = Mouse X1\n"
        "dpad_up = W#X\n");  // "#" without a blank before it is no comment
    EXPECT_EQ(kb("cross"), "Space, Enter");
    EXPECT_EQ(kb("r2"), "key 54, M");
    EXPECT_EQ(kb_display(kb("r2")), ",, M");
    EXPECT_EQ(kb("square"), "Q");
    EXPECT_EQ(kb("triangle"), "V");
    EXPECT_EQ(kb("l1"), "B");
    EXPECT_EQ(kb("l2"), "M");
    EXPECT_EQ(kb("r1"), "N");
    EXPECT_EQ(kb("l3"), "");
    EXPECT_EQ(kb_display(kb("l3")), "None");
    EXPECT_EQ(kb("dpad_up"), "W#X");
    EXPECT_EQ(pad(0, "cross"), "A");
    EXPECT_EQ(pad_canon(pad(0, "cross")), "a");
    EXPECT_EQ(pad_display(pad(0, "cross")), "A");
    EXPECT_EQ(pad(1, "cross"), "a");  // player 2 keeps the default
    EXPECT_EQ(pad(1, "circle"), "leftstick_up");
    EXPECT_EQ(pad_display(pad(1, "circle")), "LS Up");
    EXPECT_EQ(pad_display(pad(0, "start")), "?");
    EXPECT_EQ(g_hidden[0], "Mouse X1");
    EXPECT_EQ(g_hidden[1], "none");
    // Without a file every line has its default.
    std::filesystem::remove(inst / "root/games/gamea/keys.ini");
    set_tab(kP2Tab, false);
    EXPECT_TRUE(g_keys_text.empty());
    for (int b = 0; b < kBindCount; ++b) {
        EXPECT_EQ(g_kb[b], k_binds[b].key);
        EXPECT_EQ(g_pad[0][b], k_binds[b].pad);
        EXPECT_EQ(g_pad[1][b], k_binds[b].pad);
    }
    EXPECT_EQ(g_hidden[0], "Left Ctrl, Mouse X1");
    // A value longer than its buffer is cut: 159 characters of a key list, 31 of an input.
    load("cross = " + std::string(300, 'k') + "\npad_cross = " + std::string(100, 'p') + "\n");
    EXPECT_EQ(kb("cross"), std::string(159, 'k'));
    EXPECT_EQ(pad(0, "cross"), std::string(31, 'p'));
}

TEST_F(LauncherControlsView, DeviceAndShow) {
    struct Case {
        const char *file;
        int device;
        int show;  // what the Show row starts at: 0 Controller, 1 Keyboard
    };
    const Case cases[] = {
        {"", kBoth, 0},
        {"p1_device = both\n", kBoth, 0},
        {"p1_device = any\n", kBoth, 0},
        {"p1_device =\n", kBoth, 0},
        {"p1_device = sideways\n", kBoth, 0},  // the key map refuses it and stays at both
        {"p1_device = controller\n", kController, 0},
        {"P1 Device = Game-Pad\n", kController, 0},
        {"p1_device = pad\n", kController, 0},
        {"p1_device = keys\n", kKeyboard, 1},
        {"p1_device = Keyboard\n", kKeyboard, 1},
        {"p1_device = keyboard\np1_device = both\n", kBoth, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        load(c.file);
        EXPECT_EQ(g_p1_device, c.device);
        EXPECT_EQ(g_dev, c.show);
    }
}

TEST_F(LauncherControlsView, Names) {
    struct Canon {
        const char *name, *key, *pad;
    };
    const Canon canon[] = {
        {"Return", "enter", "return"},
        {"Escape", "esc", "escape"},
        {"KP_Enter", "keypadenter", "kpenter"},
        {"Num Enter", "keypadenter", "numenter"},
        {"Shift", "leftshift", "shift"},
        {"RShift", "rightshift", "rshift"},
        {"Control", "leftctrl", "control"},
        {"Alt", "leftalt", "alt"},
        {"RAlt", "rightalt", "ralt"},
        {"Del", "delete", "del"},
        {"PgDn", "pagedown", "pgdn"},
        {"Mouse4", "mousex1", "mouse4"},
        {"LMB", "leftmouse", "lmb"},
        {"Comma", "key54", "comma"},
        {"Period", "key55", "period"},
        {"Equals", "key46", "equals"},
        {"Plus", "key46", "plus"},
        {"Left Alt", "leftalt", "leftalt"},
        {"LB", "lb", "leftshoulder"},
        {"R2", "r2", "righttrigger"},
        {"ZL", "zl", "lefttrigger"},
        {"L3", "l3", "leftstick"},
        {"View", "view", "back"},
        {"Select", "select", "back"},
        {"Menu", "menu", "start"},
        {"DPad-Up", "dpadup", "dpup"},
        {"", "", "none"},
        {"Left_Stick_Up", "leftstickup", "leftstickup"},
    };
    for (const Canon &c : canon) {
        EXPECT_EQ(key_canon(c.name), c.key) << c.name;
        EXPECT_EQ(pad_canon(c.name), c.pad) << c.name;
    }
    EXPECT_EQ(canonical(std::string(80, 'a')).size(), 63u);
    EXPECT_EQ(key_canon(std::string(80, 'a')).size(), 47u);
    EXPECT_EQ(pad_canon(std::string(80, 'a')).size(), 31u);

    // Punctuation keys show their glyphs; other names as written.
    EXPECT_EQ(kb_display("key 45, KEY 46,key 47 , key 48, key 49, key 51, key 52, key 53, key 55, key 56"),
              "-, =, [, ], \\, ;, ', `, ., /");
    EXPECT_EQ(kb_display("key 84, key 85, key 86, key 87, key 99, key 50"),
              "Keypad /, Keypad *, Keypad -, Keypad +, Keypad ., key 50");
    EXPECT_EQ(kb_display("none"), "None");
    EXPECT_EQ(kb_display("NONE"), "None");
    EXPECT_EQ(kb_display("Left Ctrl,  Mouse X1"), "Left Ctrl, Mouse X1");
    EXPECT_EQ(char_count(kb_display(std::string(300, 'x'))), 199u);

    struct Label {
        const char *input, *label;
    };
    const Label labels[] = {
        {"a", "A"},
        {"B", "B"},
        {"back", "View"},
        {"select", "View"},
        {"start", "Menu"},
        {"guide", "Guide"},
        {"leftstick", "LS (press)"},
        {"rs", "RS (press)"},
        {"LB", "LB"},
        {"rightshoulder", "RB"},
        {"lt", "LT"},
        {"righttrigger", "RT"},
        {"dpad_up", "D-pad Up"},
        {"dpright", "D-pad Right"},
        {"misc1", "Share"},
        {"touchpad", "Touchpad"},
        {"paddle3", "Paddle 3"},
        {"none", "None"},
        {"", "None"},
        {"rightstick_down", "RS Down"},
        {"leftstick_left", "LS Left"},
        {"paddle5", "?"},
        {"x y", "?"},
    };
    for (const Label &l : labels) EXPECT_EQ(pad_display(l.input), l.label) << l.input;
}

TEST_F(LauncherControlsView, ListHasTakesTheKeyOut) {
    struct Case {
        const char *list, *key;
        bool has;
        const char *after;
    };
    const Case cases[] = {
        {"X", "x", true, "none"},
        {"Left Ctrl, Mouse X1", "leftctrl", true, "Mouse X1"},
        {"Left Ctrl, Mouse X1", "mousex1", true, "Left Ctrl"},
        {"LCtrl,  none , , Mouse X1", "mousex1", true, "LCtrl"},  // "none" and empty items go
        {"Comma, M", "key54", true, "M"},                         // an alias is the same key
        {"A, B", "c", false, "A, B"},
        {"key 54, M", "comma", false, "key 54, M"},  // the key is given canonical
    };
    for (const Case &c : cases) {
        std::string list = c.list;
        EXPECT_EQ(list_has(list, c.key), c.has) << c.list;
        EXPECT_EQ(list, c.after) << c.list;
    }
}

// The launcher's defaults, written as keys.ini lines and read by the runner's key map, are the key
// map's defaults, and its bindings follow the key map's actions in order.
TEST_F(LauncherControlsView, TheDefaultsAreTheKeyMapsDefaults) {
    std::string text;
    for (int b = 0; b < kBindCount; ++b) {
        text += std::string(k_binds[b].action) + " = " + k_binds[b].key + "\n";
        text += std::string(k_pad_prefix[0]) + k_binds[b].action + " = " + k_binds[b].pad + "\n";
        text += std::string(k_pad_prefix[1]) + k_binds[b].action + " = " + k_binds[b].pad + "\n";
    }
    for (const HiddenAction &h : k_hidden) text += std::string(h.action) + " = " + h.keys + "\n";
    // Read over a configuration with everything else bound, so that only the text gives the defaults.
    keymap::Config config = keymap::defaults();
    for (auto &inputs : config.inputs) inputs = {4};
    for (auto &player : config.pad)
        for (int &input : player) input = 0;
    std::vector<std::string> problems;
    keymap::parse(text, config, problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    keymap::Config want = keymap::defaults();
    for (auto &player : want.pad)
        for (int a = kBindCount; a < static_cast<int>(player.size()); ++a) player[a] = 0;  // no line sets these
    EXPECT_TRUE(config == want);
    for (int b = 0; b < kBindCount; ++b) {
        EXPECT_STREQ(k_binds[b].action, keymap::action_name(b));
        // The launcher writes "Stick" where the key map writes "stick".
        EXPECT_TRUE(same_text_ignoring_case(k_binds[b].label, keymap::action_label(b))) << k_binds[b].label;
    }
    for (std::size_t h = 0; h < k_hidden.size(); ++h)
        EXPECT_STREQ(k_hidden[h].action, keymap::action_name(kBindCount + static_cast<int>(h)));
}

}  // namespace
