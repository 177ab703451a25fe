// Scripted controller input for unattended runs and tests: "--press frame:button[+button][:frames]"
// presses buttons and pushes the left stick, "--axis" sets stick values, both at chosen frames.
#pragma once

#include <string>

#include "options.hpp"
#include "ps2/cpu.hpp"

namespace ps2 {

// Parse one "--press" or "--axis" value; false (out untouched) when the text is refused.
bool parse_press(const std::string &text, Press &out);
bool parse_axis(const std::string &text, AxisPress &out);

// At the vblank of frame n: writes the presses and stick values of g_options that are active into
// the pad state, exactly as a player's controls would.
void play_presses(u64 n);

}  // namespace ps2
