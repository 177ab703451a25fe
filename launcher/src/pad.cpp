// Controllers: SDL game controllers read as one, and their presses as keys.
#include "pad.hpp"

#include <vector>

#include "activate.hpp"
#include "rebind.hpp"
#include "settings.hpp"
#include "ui.hpp"

namespace launcher {

// Merges the open SDL controllers into one state and turns buttons that went down since the last
// poll into key calls. pad_added and pad_removed keep the list of open controllers, pads_read
// combines what they hold, and pad_poll compares that with g_pad_prev. While an input is being
// captured, the state goes to the capture instead of the page. pad_poll does nothing without the
// focus, which by default needs a window that exists.
std::function<bool()> g_has_focus = [] {
    return g_window != nullptr && (SDL_GetWindowFlags(g_window) & SDL_WINDOW_INPUT_FOCUS) != 0;
};

namespace {

// Each controller stands here once and holds one SDL open count, which is given back when it
// leaves the list.
std::vector<SDL_GameController *> g_pads;

// A trigger pulled past 100 of 255, and a stick pushed past 16000 of 32767.
constexpr Sint16 kTrigger = 12850;
constexpr Sint16 kStick = 16000;

struct ButtonBit {
    SDL_GameControllerButton button;
    std::uint16_t bit;
};
constexpr ButtonBit kButtons[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadRight},
    {SDL_CONTROLLER_BUTTON_START, kPadStart},
    {SDL_CONTROLLER_BUTTON_BACK, kPadBack},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadLeftStick},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadRightStick},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kPadLb},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kPadRb},
    {SDL_CONTROLLER_BUTTON_A, kPadA},
    {SDL_CONTROLLER_BUTTON_B, kPadB},
    {SDL_CONTROLLER_BUTTON_X, kPadX},
    {SDL_CONTROLLER_BUTTON_Y, kPadY},
};

// Presses and the keys they stand for, in the order they are passed on.
struct PressKey {
    std::uint16_t bit;
    int keycode;
};
constexpr PressKey kAnyPageKeys[] = {
    {kPadUp, SDLK_UP},       {kPadDown, SDLK_DOWN}, {kPadLeft, SDLK_LEFT},
    {kPadRight, SDLK_RIGHT}, {kPadA, SDLK_RETURN},  {kPadB, SDLK_ESCAPE},
};
constexpr PressKey kSettingsKeys[] = {{kPadY, SDLK_DELETE}, {kPadLb, SDLK_PAGEUP}, {kPadRb, SDLK_PAGEDOWN}};

}  // namespace

std::uint16_t analog_bits(const std::array<Sint16, SDL_CONTROLLER_AXIS_MAX> &axes) {
    struct Rule {
        SDL_GameControllerAxis axis;
        int sign;  // +1: past the threshold upwards, -1: below minus the threshold
        Sint16 threshold;
        std::uint16_t bit;
    };
    static constexpr Rule kRules[] = {
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 1, kTrigger, kAxisLeftTrigger},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 1, kTrigger, kAxisRightTrigger},
        {SDL_CONTROLLER_AXIS_LEFTX, -1, kStick, kAxisLeftLeft},
        {SDL_CONTROLLER_AXIS_LEFTX, 1, kStick, kAxisLeftRight},
        {SDL_CONTROLLER_AXIS_LEFTY, -1, kStick, kAxisLeftUp},
        {SDL_CONTROLLER_AXIS_LEFTY, 1, kStick, kAxisLeftDown},
        {SDL_CONTROLLER_AXIS_RIGHTX, -1, kStick, kAxisRightLeft},
        {SDL_CONTROLLER_AXIS_RIGHTX, 1, kStick, kAxisRightRight},
        {SDL_CONTROLLER_AXIS_RIGHTY, -1, kStick, kAxisRightUp},
        {SDL_CONTROLLER_AXIS_RIGHTY, 1, kStick, kAxisRightDown},
    };
    std::uint16_t bits = 0;
    // Multiplying by the sign lets one comparison serve both directions: left x at -20000 with
    // sign -1 gives 20000, past 16000, so kAxisLeftLeft is set. The product is an int, so -32768
    // turns into 32768 without overflow. A value exactly on the threshold does not count.
    for (const Rule &r : kRules)
        if (r.sign * axes[r.axis] > r.threshold) bits |= r.bit;
    return bits;
}

void pad_added(int device_index) {
    SDL_GameController *pad = SDL_GameControllerOpen(device_index);
    if (pad == nullptr) return;
    for (SDL_GameController *open : g_pads) {
        if (open == pad) {  // SDL hands out one object per controller, counted: keep one count
            SDL_GameControllerClose(pad);
            return;
        }
    }
    g_pads.push_back(pad);
}

// Takes SDL's instance id, not the device index pad_added gets. An id that is not in the list
// changes nothing.
void pad_removed(SDL_JoystickID id) {
    for (auto it = g_pads.begin(); it != g_pads.end(); ++it) {
        if (SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(*it)) == id) {
            SDL_GameControllerClose(*it);
            g_pads.erase(it);
            return;
        }
    }
}

void pads_close() {
    for (SDL_GameController *pad : g_pads) SDL_GameControllerClose(pad);
    g_pads.clear();
}

PadState pads_read() {
    PadState state;
    // Bits are only ever added, so a button counts as held while at least one controller holds it.
    // Pressing A on a second controller while the first holds it is therefore no new press.
    for (SDL_GameController *pad : g_pads) {
        for (const ButtonBit &b : kButtons)
            if (SDL_GameControllerGetButton(pad, b.button) != 0) state.buttons |= b.bit;
        std::array<Sint16, SDL_CONTROLLER_AXIS_MAX> axes{};
        for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a)
            axes[a] = SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(a));
        // Thresholds apply to each controller by itself, so two sticks pushed opposite ways set
        // both directions.
        state.axes |= analog_bits(axes);
    }
    return state;
}

void pad_poll() {
    // Returning here leaves g_pad_prev as it was, so a button pressed while the focus was away and
    // still held when it returns counts as new.
    if (g_pads.empty() || !g_has_focus()) return;
    const PadState state = pads_read();
    // With A held before (0x1000) and A and up held now (0x1001), only up (0x0001) is new.
    const std::uint16_t pressed = state.buttons & ~g_pad_prev;
    // Stored before the capture branch, so a button held when a capture ends does not act on the
    // page at the next poll.
    g_pad_prev = state.buttons;
    if (g_capture >= 0) {
        // A controller capture takes the first new input; a keyboard capture ends on B.
        if (!keyboard_shown()) {
            capture_from_pad(state.buttons, state.axes);
        } else if ((pressed & kPadB) != 0) {
            g_capture = -1;
            g_dirty = true;
        }
        // Presses during a capture must not also move or activate something on the page.
        return;
    }
    for (const PressKey &p : kAnyPageKeys)
        if ((pressed & p.bit) != 0) key(p.keycode);
    // Read after the keys above were passed on, so if one of them changed the page, the new page
    // decides.
    if (g_page != kSettingsPage) return;
    for (const PressKey &p : kSettingsKeys)
        if ((pressed & p.bit) != 0) key(p.keycode);
}

}  // namespace launcher
