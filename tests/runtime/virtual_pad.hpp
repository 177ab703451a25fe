// SDL virtual controllers for the tests of the window's poll step.
#pragma once

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

namespace {

// A virtual controller of SDL's: a game controller with every button and axis, or a joystick
// without a button layout.
struct Virtual {
    int device = -1;
    SDL_Joystick *joystick = nullptr;
    explicit Virtual(const char *name, bool layout = true) {
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = layout ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
        d.naxes = 6;
        d.nbuttons = 15;
        d.name = name;
        device = SDL_JoystickAttachVirtualEx(&d);
        EXPECT_GE(device, 0) << SDL_GetError();
        joystick = SDL_JoystickOpen(device);
        EXPECT_NE(joystick, nullptr) << SDL_GetError();
    }
    void button(SDL_GameControllerButton b, bool down) const { SDL_JoystickSetVirtualButton(joystick, b, down ? 1 : 0); }
    void axis(SDL_GameControllerAxis a, int value) const { SDL_JoystickSetVirtualAxis(joystick, a, Sint16(value)); }
    void detach() {
        const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
        SDL_JoystickClose(joystick);
        joystick = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
};

}  // namespace
