// Controllers: every game controller SDL opens, read together as one set of buttons and one set of
// analog inputs, and their new presses turned into keys of the page that shows.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <functional>

namespace launcher {

// The button set (the bits a PC controller's state is known by).
enum PadButton : std::uint16_t {
    kPadUp = 0x0001,
    kPadDown = 0x0002,
    kPadLeft = 0x0004,
    kPadRight = 0x0008,
    kPadStart = 0x0010,
    kPadBack = 0x0020,
    kPadLeftStick = 0x0040,
    kPadRightStick = 0x0080,
    kPadLb = 0x0100,
    kPadRb = 0x0200,
    kPadA = 0x1000,
    kPadB = 0x2000,
    kPadX = 0x4000,
    kPadY = 0x8000,
};
// The analog set: triggers pulled, sticks pushed far in a direction.
enum PadAxis : std::uint16_t {
    kAxisLeftTrigger = 0x001,
    kAxisRightTrigger = 0x002,
    kAxisLeftLeft = 0x004,
    kAxisLeftRight = 0x008,
    kAxisLeftUp = 0x010,
    kAxisLeftDown = 0x020,
    kAxisRightLeft = 0x040,
    kAxisRightRight = 0x080,
    kAxisRightUp = 0x100,
    kAxisRightDown = 0x200,
};

struct PadState {
    std::uint16_t buttons = 0;
    std::uint16_t axes = 0;
};

// The analog set of one controller's axes, indexed by SDL_GameControllerAxis: a trigger pulled
// past 12,850 of 32,767 (100 of 255), a stick pushed past 16,000 either way (SDL's y grows
// downwards, so "up" is below -16,000).
std::uint16_t analog_bits(const std::array<Sint16, SDL_CONTROLLER_AXIS_MAX> &axes);

// Opens the controller SDL added at this device index; forgets one that was removed.
void pad_added(int device_index);
void pad_removed(SDL_JoystickID id);
void pads_close();
// What all open controllers hold now, together.
PadState pads_read();
// Whether the launcher's window has the keyboard focus; controllers are read only then. Tests put
// their own answer here.
extern std::function<bool()> g_has_focus;
// One poll: new presses become keys (D-pad, A and B on every page; Y, LB and RB also on the
// settings page).
void pad_poll();

}  // namespace launcher
