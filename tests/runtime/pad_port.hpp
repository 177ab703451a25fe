// What the SIO2 port's stand-in was given: the calls in order, and each controller as the game's
// pad driver would see it after them.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "sio2.hpp"

namespace test_pads {

struct Port {
    unsigned buttons = 0;
    unsigned axes[4] = {128, 128, 128, 128};
    unsigned pressure[16] = {};
    bool connected = false;
};

struct Sio2Log {
    std::vector<std::string> calls;
    Port pads[2];

    Sio2Log() {
        ps2::iop::sio2::g_stand_in.on_call = [this](const char *call, int pad, int index, unsigned value) {
            calls.push_back(fmt::format("{} {} {} {}", call, pad, index, value));
            Port &p = pads[pad];
            if (!std::strcmp(call, "buttons")) p.buttons = value;
            if (!std::strcmp(call, "axis")) p.axes[index] = value;
            if (!std::strcmp(call, "pressure")) p.pressure[index] = value;
            if (!std::strcmp(call, "connected")) p.connected = value != 0;
        };
    }
    ~Sio2Log() { ps2::iop::sio2::g_stand_in.on_call = nullptr; }
};

}  // namespace test_pads
