// Changing the controls: keys.ini lines set in place, captures that swap inputs between bindings,
// refused keys, clear, reset, player 1's device; the cross-check that every name the launcher writes
// reads back through the runner's key map as the input it meant; and keys.ini as a file (kept
// whole, never written while it cannot be read, never left cut).
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "controls.hpp"
#include "launcher/ui_util.hpp"
#include "os/os.hpp"
#include "pad.hpp"
#include "rebind.hpp"
#include "runtime/src/keymap.hpp"
#include "settings.hpp"
#include "window.hpp"

namespace {

using namespace launcher;
using launcher_test::get;
using launcher_test::put;
using launcher_test::UiTest;

constexpr int kCross = 12, kCircle = 13, kSquare = 14, kR2 = 19;

class ControlsTest : public UiTest {
protected:
    void TearDown() override { g_keys_reader = read_keys_file; }
    std::string path() { return inst / "root/games/gamea/keys.ini"; }
    // Writes game A's keys.ini (unless `text` is null) and shows a tab of its controls; on P1 the
    // Show row picks the keyboard's bindings or the controller's.
    void open(const char *text, int tab, bool keyboard = false) {
        if (text != nullptr) put(path(), text);
        g_page = kSettingsPage;
        set_tab(tab, false);
        if (tab == kP1Tab) g_dev = keyboard ? 1 : 0;
    }
    static int row_of(int binding) { return g_tab == kP1Tab ? binding + 2 : binding; }
    // Selects a binding's row and presses Enter: a capture of it starts.
    static void capture(int binding) {
        g_srow = row_of(binding);
        key(SDLK_RETURN);
        ASSERT_EQ(g_capture, row_of(binding));
    }
    static void select(int row) {
        g_srow = row;
        scroll_to_row(row);
    }
    // A key as the window's event loop gets it.
    static void keydown(SDL_Scancode scancode, SDL_Keycode sym, bool repeat = false) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.scancode = scancode;
        e.key.keysym.sym = sym;
        e.key.repeat = repeat ? 1 : 0;
        handle_event(e);
    }
};

using LauncherControlsEdit = ControlsTest;
using LauncherKeysFile = ControlsTest;

TEST_F(LauncherControlsEdit, KeysSetChangesOneLineInPlace) {
    struct Case {
        const char *text, *name, *value, *after;
    };
    const std::string header = k_keys_header;
    const Case cases[] = {
        {"", "cross", "X", nullptr},  // the header, then the line
        {"look = soft\r\ncross = C\r\nmouse_speed = 2\r\n", "cross", "X",
         "look = soft\r\ncross = X\r\nmouse_speed = 2\r\n"},
        {"cross = C\nCROSS = V  # two\n", "Cross", "X", "cross = C\nCross = X\n"},  // the last line, any spelling
        {"  cross=C\r\n", "cross", "X", "cross = X\r\n"},
        {"# cross = C\r\n; cross = C\r\n", "cross", "X", "# cross = C\r\n; cross = C\r\ncross = X\r\n"},
        {"look = soft", "cross", "X", "look = soft\r\ncross = X\r\n"},  // no final line feed
        {"look = soft\n", "pad2_cross", "a", "look = soft\npad2_cross = a\r\n"},
        {"cross = C", "cross", "X", "cross = X"},
        {"pad_cross = a\r\n", "cross", "X", "pad_cross = a\r\ncross = X\r\n"},  // another name
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        g_keys_text = c.text;
        keys_set(c.name, c.value);
        EXPECT_EQ(g_keys_text, c.after != nullptr ? c.after : header + "cross = X\r\n");
    }
    // The header is two comment lines.
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 2);
    EXPECT_EQ(header.rfind("# keys.ini: the controls.", 0), 0u);
    EXPECT_EQ(header.find("\r\n# here keeps the game's default."), header.find('\r'));
}

TEST_F(LauncherControlsEdit, AKeyChangesPlacesWithTheBindingThatHadIt) {
    open("cross = X\r\ncircle = C\r\n", kP1Tab, true);
    capture(kCircle);
    capture_key("X");
    EXPECT_EQ(g_kb[kCircle], "X");
    EXPECT_EQ(g_kb[kCross], "C");
    EXPECT_EQ(get(path()), "cross = C\r\ncircle = X\r\n");
    EXPECT_EQ(g_cmsg, "Circle: X");
    EXPECT_EQ(g_capture, -1);

    // A key only "roll" holds leaves roll's other key; the hidden action's line is written.
    capture(kSquare);
    capture_key("Left Ctrl");
    EXPECT_EQ(g_kb[kSquare], "Left Ctrl");
    EXPECT_EQ(g_hidden[0], "Mouse X1");
    EXPECT_NE(get(path()).find("roll = Mouse X1\r\nsquare = Left Ctrl\r\n"), std::string::npos);

    // The key the row holds alone: nothing else changes.
    const std::string before = get(path());
    capture(kSquare);
    capture_key("LCtrl");
    EXPECT_EQ(get(path()), before.substr(0, before.find("square = ")) + "square = LCtrl\r\n");

    // A row that held several keys gives them all; a list that had none takes them as they are;
    // the status line shows the key's glyph.
    g_kb[kR2] = "none";
    keys_set("r2", "none");
    g_kb[kCross] = "C, Q";
    capture(kCross);
    capture_key("key 54");  // the comma, r2's default: r2 shows "none" in memory only
    EXPECT_EQ(g_cmsg, "Cross: ,");
    g_kb[kCircle] = "V, B";
    capture(kCircle);
    capture_key("key 54");
    EXPECT_EQ(g_kb[kCross], "V, B");
    EXPECT_EQ(kb_display(g_kb[kCircle]), ",");
}

TEST_F(LauncherControlsEdit, AControllerInputChangesPlaces) {
    // A capital A is the input a; player 2's lines are apart from player 1's.
    open("pad_cross = A\r\n", kP1Tab);
    capture(kCircle);
    capture_from_pad(kPadA, 0);
    EXPECT_EQ(g_pad[0][kCircle], "a");
    EXPECT_EQ(g_pad[0][kCross], "b");
    EXPECT_EQ(get(path()), "pad_cross = b\r\npad_circle = a\r\n");
    EXPECT_EQ(g_cmsg, "Circle: A");
    // Analog inputs come before buttons; the name written is the canonical one.
    open(nullptr, kP2Tab);
    capture(kSquare);
    capture_from_pad(kPadA | kPadY, kAxisRightDown | kAxisLeftUp);
    EXPECT_EQ(g_pad[1][kSquare], "leftstickup");
    EXPECT_EQ(g_pad[1][4], "x");  // Left Stick Up took Square's former input
    EXPECT_EQ(g_cmsg, "Square: LS Up");
    EXPECT_NE(get(path()).find("pad2_left_up = x\r\npad2_square = leftstickup\r\n"), std::string::npos);
    EXPECT_EQ(g_pad[0][kCircle], "a");
    // B is an answer, not a cancel; nothing new keeps the capture waiting.
    capture(kSquare);
    capture_from_pad(0, 0);
    EXPECT_EQ(g_capture, row_of(kSquare));
    capture_from_pad(kPadB, 0);
    EXPECT_EQ(g_pad[1][kSquare], "b");
}

TEST_F(LauncherControlsEdit, RefusedKeysEscAndTheTimeOut) {
    open("", kP1Tab, true);
    capture(kCross);
    // F5 belongs to the game window: the warning sound, the capture goes on, and the refusal shows
    // once the capture has timed out.
    keydown(SDL_SCANCODE_F5, SDLK_F5);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(g_capture, row_of(kCross));
    keydown(SDL_SCANCODE_NONUSBACKSLASH, SDLK_UNKNOWN);
    EXPECT_EQ(beeps, 2);
    g_capture_until = os::tick_ms() - 1;
    tick();
    EXPECT_EQ(g_capture, -1);
    EXPECT_EQ(g_cmsg, "That key belongs to the game window (F1, F2, F5, F8, F9, F11): press another");
    EXPECT_EQ(get(path()), "");
    // Auto-repeats are dropped; Esc is a key like any other; Alt combinations arrive too.
    capture(kCross);
    keydown(SDL_SCANCODE_Q, SDLK_q, true);
    EXPECT_EQ(g_capture, row_of(kCross));
    keydown(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
    EXPECT_EQ(g_kb[kCross], "Esc");
    EXPECT_EQ(g_page, kSettingsPage);
    capture(kCross);
    keydown(SDL_SCANCODE_RALT, SDLK_RALT);
    EXPECT_EQ(g_kb[kCross], "Right Alt");
    // Mouse buttons and the wheel; the release of a bound left button is no click.
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    capture(kCross);
    handle_event(e);
    EXPECT_EQ(g_kb[kCross], "Left Mouse");
    EXPECT_TRUE(g_ignore_up);
    e = SDL_Event{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = 1;
    capture(kCircle);
    handle_event(e);
    EXPECT_EQ(g_kb[kCircle], "Wheel Up");
    // On a controller capture Esc cancels and writes nothing.
    const std::string before = get(path());
    g_dev = 0;
    capture(kCross);
    keydown(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
    EXPECT_EQ(g_capture, -1);
    EXPECT_EQ(g_pad[0][kCross], "a");
    EXPECT_EQ(get(path()), before);
}

TEST_F(LauncherControlsEdit, ClearAndResetActOnTheBindingsShown) {
    open("cross = Q\r\npad_cross = y\r\npad2_cross = x\r\nroll = none\r\nlook = soft\r\n", kP1Tab, true);
    select(row_of(kCross));
    key(SDLK_DELETE);
    EXPECT_EQ(g_kb[kCross], "none");
    EXPECT_EQ(g_cmsg, "Cross: None");
    EXPECT_EQ(get(path()), "cross = none\r\npad_cross = y\r\npad2_cross = x\r\nroll = none\r\nlook = soft\r\n");

    struct Case {
        int tab;
        bool keyboard;
        const char *message;
        const char *line;                // a line the reset writes
        std::vector<const char *> kept;  // the other device's lines, the hidden actions, other settings
    };
    const Case cases[] = {
        {kP1Tab, true, "Keyboard controls set back to the defaults", "cross = X\r\n",
         {"pad_cross = y\r\n", "pad2_cross = x\r\n", "roll = none\r\n", "look = soft\r\n"}},
        {kP1Tab, false, "Controller buttons set back to the defaults", "pad_cross = a\r\n",
         {"cross = Q\r\n", "pad2_cross = x\r\n", "roll = none\r\n", "look = soft\r\n"}},
        {kP2Tab, false, "Player 2's controller buttons set back to the defaults", "pad2_cross = a\r\n",
         {"cross = Q\r\n", "pad_cross = y\r\n", "roll = none\r\n", "look = soft\r\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        open("cross = Q\r\npad_cross = y\r\npad2_cross = x\r\nroll = none\r\nlook = soft\r\n", c.tab, c.keyboard);
        select(row_count(c.tab) - 2);
        key(SDLK_RETURN);
        EXPECT_EQ(g_cmsg, c.message);
        const std::string text = get(path());
        EXPECT_NE(text.find(c.line), std::string::npos);
        for (const char *kept : c.kept) EXPECT_NE(text.find(kept), std::string::npos) << kept;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5 + 23);  // 24 lines set, one of them there
    }
}

TEST_F(LauncherControlsEdit, TheDeviceRowWritesOnlyARealChange) {
    fonts();
    const int both = 288 + 10, keyboard = 432 + 10;  // inside the first and the last segment
    // Clicking the current segment, or Left on it, leaves the file untouched.
    open("p1_device = both\r\n", kP1Tab);
    select(kRowDevice);
    settings_click(both, row_y(kRowDevice) + 20);
    key(SDLK_LEFT);  // Both is the first segment
    EXPECT_EQ(g_p1_device, kBoth);
    EXPECT_EQ(get(path()), "p1_device = both\r\n");
    EXPECT_TRUE(g_cmsg.empty());
    // Keyboard over "both" replaces that line's value, and the keyboard's bindings show.
    settings_click(keyboard, row_y(kRowDevice) + 20);
    EXPECT_EQ(g_p1_device, kKeyboard);
    EXPECT_EQ(g_dev, 1);
    EXPECT_EQ(get(path()), "p1_device = keyboard\r\n");
    EXPECT_EQ(g_cmsg, "Player 1 plays with the keyboard; the first controller is player 2");
    // Left: Controller; Left again: Both, which writes "both".
    key(SDLK_LEFT);
    EXPECT_EQ(get(path()), "p1_device = controller\r\n");
    EXPECT_EQ(g_cmsg, "Player 1 plays with a controller; the keyboard does not work the game");
    EXPECT_EQ(g_dev, 0);
    key(SDLK_LEFT);
    EXPECT_EQ(get(path()), "p1_device = both\r\n");
    EXPECT_EQ(g_cmsg, "Player 1 plays with the keyboard and the first controller; the second controller is player 2");
    // The runner's key map reads what was written.
    for (int device : {kKeyboard, kController, kBoth}) {
        device_set(device);
        keymap::Config config = keymap::defaults();
        std::vector<std::string> problems;
        keymap::parse(get(path()), config, problems);
        EXPECT_TRUE(problems.empty());
        EXPECT_EQ(config.p1_device, device);
    }
}

// Every name the launcher can write reads back through the runner's key map without a problem, as
// the input the launcher meant.
TEST_F(LauncherControlsEdit, EveryNameWrittenIsTheKeyMapsInput) {
    const auto parsed = [](const std::string &line, keymap::Config &config) {
        config = keymap::defaults();
        std::vector<std::string> problems;
        keymap::parse(line + "\r\n", config, problems);
        EXPECT_EQ(problems, std::vector<std::string>{}) << line;
    };
    keymap::Config config;
    int named = 0;
    for (int s = 0; s < SDL_NUM_SCANCODES; ++s) {
        const std::string name = vk_token(static_cast<SDL_Scancode>(s));
        if (name.empty()) continue;
        ++named;
        parsed("cross = " + name, config);
        EXPECT_EQ(config.inputs[kCross], std::vector<int>{s}) << name;
        EXPECT_FALSE(keymap::is_reserved(s)) << name;
    }
    EXPECT_EQ(named, 26 + 10 + 10 + 6 + 12 + 23 + 5 + 11);  // letters, digits, keypad, F keys, named, key N
    for (SDL_Scancode f : {SDL_SCANCODE_F1, SDL_SCANCODE_F2, SDL_SCANCODE_F5, SDL_SCANCODE_F8, SDL_SCANCODE_F9,
                           SDL_SCANCODE_F11, SDL_SCANCODE_NONUSHASH, SDL_SCANCODE_PRINTSCREEN, SDL_SCANCODE_LGUI})
        EXPECT_EQ(vk_token(f), "") << SDL_GetScancodeName(f);
    EXPECT_EQ(vk_token(SDL_SCANCODE_KP_ENTER), "Keypad Enter");
    EXPECT_EQ(vk_token(SDL_SCANCODE_KP_0), "Keypad 0");
    EXPECT_EQ(vk_token(SDL_SCANCODE_COMMA), "key 54");
    EXPECT_EQ(vk_token(SDL_SCANCODE_F24), "F24");

    const std::pair<std::string, int> mouse[] = {
        {mouse_button_name(SDL_BUTTON_LEFT), keymap::kMouseLeft},
        {mouse_button_name(SDL_BUTTON_RIGHT), keymap::kMouseRight},
        {mouse_button_name(SDL_BUTTON_MIDDLE), keymap::kMouseMiddle},
        {mouse_button_name(SDL_BUTTON_X1), keymap::kMouseX1},
        {mouse_button_name(SDL_BUTTON_X2), keymap::kMouseX2},
        {wheel_name(true), keymap::kWheelUp},
        {wheel_name(false), keymap::kWheelDown},
    };
    for (const auto &[name, code] : mouse) {
        parsed("cross = " + name, config);
        EXPECT_EQ(config.inputs[kCross], std::vector<int>{code}) << name;
    }

    // Controller names in the capture's order, as the launcher writes them (canonical).
    const std::pair<std::uint16_t, int> analog[] = {
        {kAxisLeftTrigger, keymap::kPadLeftTrigger},   {kAxisRightTrigger, keymap::kPadRightTrigger},
        {kAxisLeftLeft, keymap::kPadStick + 0},        {kAxisLeftRight, keymap::kPadStick + 1},
        {kAxisLeftUp, keymap::kPadStick + 2},          {kAxisLeftDown, keymap::kPadStick + 3},
        {kAxisRightLeft, keymap::kPadStick + 4},       {kAxisRightRight, keymap::kPadStick + 5},
        {kAxisRightUp, keymap::kPadStick + 6},         {kAxisRightDown, keymap::kPadStick + 7},
    };
    const std::pair<std::uint16_t, int> buttons[] = {
        {kPadUp, SDL_CONTROLLER_BUTTON_DPAD_UP},        {kPadDown, SDL_CONTROLLER_BUTTON_DPAD_DOWN},
        {kPadLeft, SDL_CONTROLLER_BUTTON_DPAD_LEFT},    {kPadRight, SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
        {kPadStart, SDL_CONTROLLER_BUTTON_START},       {kPadBack, SDL_CONTROLLER_BUTTON_BACK},
        {kPadLeftStick, SDL_CONTROLLER_BUTTON_LEFTSTICK}, {kPadRightStick, SDL_CONTROLLER_BUTTON_RIGHTSTICK},
        {kPadLb, SDL_CONTROLLER_BUTTON_LEFTSHOULDER},   {kPadRb, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
        {kPadA, SDL_CONTROLLER_BUTTON_A},               {kPadB, SDL_CONTROLLER_BUTTON_B},
        {kPadX, SDL_CONTROLLER_BUTTON_X},               {kPadY, SDL_CONTROLLER_BUTTON_Y},
    };
    open(nullptr, kP2Tab);
    const auto check_pad = [&](std::uint16_t b, std::uint16_t a, int code) {
        capture(kCross);
        capture_from_pad(b, a);
        parsed("pad2_cross = " + g_pad[1][kCross], config);
        EXPECT_EQ(config.pad[1][kCross], code) << g_pad[1][kCross];
        EXPECT_NE(pad_display(g_pad[1][kCross]), "?");
    };
    for (const auto &[bit, code] : analog) check_pad(0, bit, code);
    for (const auto &[bit, code] : buttons) check_pad(bit, 0, code);

    // A file the launcher wrote from nothing reads without a problem.
    std::filesystem::remove(path());
    open(nullptr, kP1Tab, true);
    select(row_count(kP1Tab) - 2);
    key(SDLK_RETURN);  // Reset
    capture(kCross);
    capture_key("key 99");
    capture(kCircle);
    capture_key("Mouse X2");
    select(row_of(kSquare));
    key(SDLK_DELETE);
    g_dev = 0;
    capture(kR2);
    capture_from_pad(kPadLb, 0);
    device_set(kKeyboard);
    const std::string text = get(path());
    EXPECT_EQ(text.rfind(k_keys_header, 0), 0u);
    keymap::Config from_file = keymap::defaults();
    std::vector<std::string> problems;
    keymap::parse(text, from_file, problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(from_file.inputs[kCross], std::vector<int>{SDL_SCANCODE_KP_PERIOD});
    EXPECT_EQ(from_file.inputs[kCircle], std::vector<int>{keymap::kMouseX2});
    EXPECT_EQ(from_file.inputs[kSquare], std::vector<int>{});
    EXPECT_EQ(from_file.pad[0][kR2], SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    EXPECT_EQ(from_file.pad[0][16], keymap::kPadRightTrigger);  // L1 took R2's former input
    EXPECT_EQ(from_file.p1_device, 2);
}

TEST_F(LauncherKeysFile, ALongFileIsKeptWholeByteForByte) {
    // 200 KB of lines of its own (comments, settings, names the launcher does not know) in CR LF.
    std::string text = "look = soft\r\n";
    for (int i = 0; text.size() < 200 * 1024; ++i)
        text += "# note " + std::to_string(i) + "\r\nunknown_" + std::to_string(i) + " = " + std::string(40, 'v') + "\r\n";
    const std::string tail = "circle = C\r\nmouse_speed = 1.5\r\n";
    open((text + tail).c_str(), kP1Tab, true);
    EXPECT_EQ(g_keys_text.size(), text.size() + tail.size());
    capture(kCircle);
    capture_key("Q");
    EXPECT_EQ(get(path()), text + "circle = Q\r\nmouse_speed = 1.5\r\n");
    EXPECT_FALSE(os::exists(path() + ".tmp"));
}

TEST_F(LauncherKeysFile, AFileThatCannotBeReadIsNeverWritten) {
    const std::string old = "cross = Q\r\np1_device = keyboard\r\n";
    put(path(), old);
    g_keys_reader = [](const std::string &, bool &missing) -> std::optional<std::string> {
        missing = false;  // there, but it cannot be read
        return std::nullopt;
    };
    open(nullptr, kP1Tab, true);
    const std::string refusal =
        "Could not read " + path() + ": the controls cannot be changed until it can be read";
    EXPECT_EQ(g_cmsg, refusal);
    EXPECT_EQ(g_kb[kCross], "X");  // the defaults show
    EXPECT_EQ(g_p1_device, kBoth);
    // Every change is refused with that line: a capture, Delete, Reset, the Device row.
    g_cmsg.clear();
    g_srow = row_of(kCross);
    key(SDLK_RETURN);
    EXPECT_EQ(g_capture, -1);
    EXPECT_EQ(g_cmsg, refusal);
    g_capture = row_of(kCross);
    capture_key("Z");
    g_dev = 0;
    g_capture = row_of(kCross);
    capture_from_pad(kPadX, 0);
    select(row_of(kCross));
    key(SDLK_DELETE);
    EXPECT_EQ(g_cmsg, refusal);
    select(row_count(kP1Tab) - 2);
    key(SDLK_RETURN);
    EXPECT_EQ(g_cmsg, refusal);
    select(kRowDevice);
    key(SDLK_RIGHT);
    EXPECT_EQ(g_cmsg, refusal);
    EXPECT_EQ(get(path()), old);
    EXPECT_FALSE(os::exists(path() + ".tmp"));
    // Once it reads again, changes go through.
    g_keys_reader = read_keys_file;
    set_tab(kP1Tab, false);
    EXPECT_TRUE(g_cmsg.empty());
    device_set(kController);
    EXPECT_EQ(get(path()), "cross = Q\r\np1_device = controller\r\n");
}

TEST_F(LauncherKeysFile, AWriteCutBeforeItsRenameLeavesTheOldFileWhole) {
    const std::string old = "cross = Q\r\n";
    open(old.c_str(), kP1Tab, true);
    EXPECT_EXIT(
        {
            os::g_replace_cut = [] { ::_exit(3); };
            capture(kCross);
            capture_key("Z");
        },
        testing::ExitedWithCode(3), "");
    EXPECT_EQ(get(path()), old);
    // A file that cannot be written: the message names it, and the text keeps the change for the
    // next write.
    std::filesystem::remove_all(inst / "root/games/gamea");
    capture(kCross);
    capture_key("Z");
    EXPECT_EQ(g_cmsg, "Could not write " + path());
    std::filesystem::create_directories(inst / "root/games/gamea");
    capture(kCircle);
    capture_key("Y");
    EXPECT_EQ(get(path()), "cross = Z\r\nsquare = Q\r\ncircle = Y\r\n");  // Z was Square's: it took Q
}

}  // namespace
