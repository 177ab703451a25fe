// Controllers: SDL virtual game controllers (under the dummy video driver) driving the pages as
// keys: presses only, never repeats, nothing without the keyboard focus.
#include "pad.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include "launcher/ui_util.hpp"
#include "controls.hpp"
#include "settings.hpp"
#include "window.hpp"

namespace {

using namespace launcher;
using launcher_test::UiTest;

class LauncherPad : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        launcher_test::dummy_video();
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        g_has_focus = [this] { return focus; };
    }
    void TearDown() override {
        pads_close();
        for (SDL_Joystick *j : joysticks) SDL_JoystickClose(j);
        SDL_Quit();
    }
    // Attaches a virtual controller with every button and axis, and lets the window's event
    // handling open it.
    SDL_Joystick *attach() {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
        desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
        desc.name = "test controller";
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        SDL_Joystick *joystick = SDL_JoystickOpen(index);
        EXPECT_NE(joystick, nullptr) << SDL_GetError();
        joysticks.push_back(joystick);
        events();
        return joystick;
    }
    static void events() {
        SDL_Event e;
        while (SDL_PollEvent(&e) != 0) handle_event(e);
    }
    // Sets a button or an axis of a controller and lets SDL take it in.
    static void button(SDL_Joystick *j, SDL_GameControllerButton b, bool down) {
        SDL_JoystickSetVirtualButton(j, b, down ? 1 : 0);
        SDL_GameControllerUpdate();
        events();
    }
    static void axis(SDL_Joystick *j, SDL_GameControllerAxis a, Sint16 value) {
        SDL_JoystickSetVirtualAxis(j, a, value);
        SDL_GameControllerUpdate();
        events();
    }
    // Presses and releases a button, polling in between as the tick does.
    static void press(SDL_Joystick *j, SDL_GameControllerButton b) {
        button(j, b, true);
        pad_poll();
        button(j, b, false);
        pad_poll();
    }

    bool focus = true;
    std::vector<SDL_Joystick *> joysticks;
};

TEST_F(LauncherPad, DPadAAndBOnBothPages) {
    SDL_Joystick *pad = attach();
    press(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    EXPECT_EQ(g_sel, 1);
    press(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    EXPECT_EQ(g_col, 1);
    press(pad, SDL_CONTROLLER_BUTTON_A);  // SETTINGS
    ASSERT_EQ(g_page, kSettingsPage);
    press(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    EXPECT_EQ(g_srow, 1);
    press(pad, SDL_CONTROLLER_BUTTON_DPAD_UP);
    press(pad, SDL_CONTROLLER_BUTTON_DPAD_UP);
    EXPECT_EQ(g_srow, -1);
    press(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);  // on the strip: the next tab
    EXPECT_EQ(g_tab, kP1Tab);
    press(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    EXPECT_EQ(g_tab, kGraphicsTab);
    press(pad, SDL_CONTROLLER_BUTTON_B);  // back to the list
    EXPECT_EQ(g_page, kListPage);
    EXPECT_FALSE(g_quit);
    press(pad, SDL_CONTROLLER_BUTTON_B);  // B on the list quits, like Esc
    EXPECT_TRUE(g_quit);
}

TEST_F(LauncherPad, YAndTheShouldersOnlyOnTheSettingsPage) {
    SDL_Joystick *pad = attach();
    g_dirty = false;
    for (auto b : {SDL_CONTROLLER_BUTTON_Y, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
                   SDL_CONTROLLER_BUTTON_X, SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_BUTTON_BACK,
                   SDL_CONTROLLER_BUTTON_LEFTSTICK})
        press(pad, b);
    EXPECT_EQ(g_page, kListPage);
    EXPECT_EQ(g_sel, 0);
    EXPECT_EQ(g_col, 0);
    EXPECT_FALSE(g_dirty);
    g_col = 1;
    press(pad, SDL_CONTROLLER_BUTTON_A);
    ASSERT_EQ(g_page, kSettingsPage);
    press(pad, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    EXPECT_EQ(g_tab, kP1Tab);
    press(pad, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    EXPECT_EQ(g_tab, kP2Tab);
    press(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    EXPECT_EQ(g_tab, kP1Tab);
    g_cmsg = "a message";
    press(pad, SDL_CONTROLLER_BUTTON_Y);  // Delete: the status line goes
    EXPECT_EQ(g_cmsg, "");
    // B and RB in one poll: B leaves the page first, so RB is not passed on.
    button(pad, SDL_CONTROLLER_BUTTON_B, true);
    button(pad, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    pad_poll();
    EXPECT_EQ(g_page, kListPage);
    EXPECT_EQ(g_tab, kP1Tab);
}

TEST_F(LauncherPad, ACaptureTakesTheControllers) {
    SDL_Joystick *pad = attach();
    g_page = kSettingsPage;
    set_tab(kP2Tab, false);
    g_srow = 13;  // Circle
    // A held while it starts the capture is no answer until it has been let go.
    button(pad, SDL_CONTROLLER_BUTTON_A, true);
    pad_poll();
    ASSERT_EQ(g_capture, 13);
    pad_poll();
    EXPECT_EQ(g_capture, 13);
    button(pad, SDL_CONTROLLER_BUTTON_A, false);
    pad_poll();
    EXPECT_EQ(g_capture, 13);
    button(pad, SDL_CONTROLLER_BUTTON_A, true);
    pad_poll();
    EXPECT_EQ(g_capture, -1);
    EXPECT_EQ(g_pad[1][13], "a");
    EXPECT_EQ(g_pad[1][12], "b");  // Cross took Circle's former input
    button(pad, SDL_CONTROLLER_BUTTON_A, false);
    pad_poll();
    // A pushed stick answers too; during a keyboard capture B cancels and writes nothing.
    g_srow = 12;
    key(SDLK_RETURN);
    axis(pad, SDL_CONTROLLER_AXIS_RIGHTX, 30000);
    pad_poll();
    EXPECT_EQ(g_pad[1][12], "rightstickright");
    axis(pad, SDL_CONTROLLER_AXIS_RIGHTX, 0);
    set_tab(kP1Tab, false);
    g_dev = 1;
    g_srow = 14;  // Cross on P1
    key(SDLK_RETURN);
    ASSERT_EQ(g_capture, 14);
    const std::string before = g_keys_text;
    press(pad, SDL_CONTROLLER_BUTTON_X);
    EXPECT_EQ(g_capture, 14);
    press(pad, SDL_CONTROLLER_BUTTON_B);
    EXPECT_EQ(g_capture, -1);
    EXPECT_EQ(g_keys_text, before);
    EXPECT_EQ(g_page, kSettingsPage);
}

TEST_F(LauncherPad, PressesDoNotRepeat) {
    SDL_Joystick *pad = attach();
    button(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
    for (int i = 0; i < 5; ++i) pad_poll();
    EXPECT_EQ(g_sel, 1);
    button(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN, false);
    pad_poll();
    button(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
    pad_poll();
    EXPECT_EQ(g_sel, 0);  // two games: the second press wrapped round
    EXPECT_EQ(g_pad_prev, kPadDown);
}

TEST_F(LauncherPad, NothingWithoutTheKeyboardFocus) {
    SDL_Joystick *pad = attach();
    focus = false;
    button(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
    pad_poll();
    EXPECT_EQ(g_sel, 0);
    EXPECT_EQ(g_pad_prev, 0);
    // The tick polls too.
    tick();
    EXPECT_EQ(g_sel, 0);
    focus = true;
    tick();
    EXPECT_EQ(g_sel, 1);
}

TEST_F(LauncherPad, AllControllersActAsOne) {
    SDL_Joystick *first = attach();
    SDL_Joystick *second = attach();
    button(first, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
    pad_poll();
    EXPECT_EQ(g_sel, 1);
    button(second, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);  // held on both: still no new press
    pad_poll();
    EXPECT_EQ(g_sel, 1);
    button(first, SDL_CONTROLLER_BUTTON_A, true);
    button(second, SDL_CONTROLLER_BUTTON_X, true);
    EXPECT_EQ(pads_read().buttons, kPadDown | kPadA | kPadX);
    // A controller that goes away no longer counts.
    const SDL_JoystickID id = SDL_JoystickInstanceID(second);
    SDL_Event removed{};
    removed.type = SDL_CONTROLLERDEVICEREMOVED;
    removed.cdevice.which = id;
    handle_event(removed);
    EXPECT_EQ(pads_read().buttons, kPadDown | kPadA);
}

TEST_F(LauncherPad, TheAnalogSet) {
    struct Case {
        SDL_GameControllerAxis axis;
        Sint16 value;
        std::uint16_t bits;
    };
    const Case cases[] = {
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 12851, kAxisLeftTrigger},  // past 100 of 255
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 12850, 0},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, kAxisRightTrigger},
        {SDL_CONTROLLER_AXIS_LEFTX, -16001, kAxisLeftLeft},
        {SDL_CONTROLLER_AXIS_LEFTX, -16000, 0},
        {SDL_CONTROLLER_AXIS_LEFTX, 16001, kAxisLeftRight},
        {SDL_CONTROLLER_AXIS_LEFTX, 16000, 0},
        {SDL_CONTROLLER_AXIS_LEFTY, -16001, kAxisLeftUp},  // SDL's y grows downwards
        {SDL_CONTROLLER_AXIS_LEFTY, 16001, kAxisLeftDown},
        {SDL_CONTROLLER_AXIS_RIGHTX, -32768, kAxisRightLeft},
        {SDL_CONTROLLER_AXIS_RIGHTX, 20000, kAxisRightRight},
        {SDL_CONTROLLER_AXIS_RIGHTY, -20000, kAxisRightUp},
        {SDL_CONTROLLER_AXIS_RIGHTY, 32767, kAxisRightDown},
    };
    for (const Case &c : cases) {
        std::array<Sint16, SDL_CONTROLLER_AXIS_MAX> axes{};
        axes[c.axis] = c.value;
        EXPECT_EQ(analog_bits(axes), c.bits) << SDL_GameControllerGetStringForAxis(c.axis) << " " << c.value;
    }
    // Through a controller: a virtual one's triggers rest at the low end of their axis.
    SDL_Joystick *pad = attach();
    axis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    axis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    EXPECT_EQ(pads_read().axes, 0);
    axis(pad, SDL_CONTROLLER_AXIS_LEFTY, -30000);
    axis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    EXPECT_EQ(pads_read().axes, kAxisLeftUp | kAxisRightTrigger);
    // Sticks and triggers do not navigate.
    pad_poll();
    EXPECT_EQ(g_sel, 0);
    EXPECT_EQ(g_page, kListPage);
}

}  // namespace
