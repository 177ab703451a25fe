// Pad scripts (PS2_PAD_SCRIPT): timed controller input from a text file, played through SDL
// virtual controllers so that it takes the road of a real controller (SDL reports it plugged in,
// the pad ports take it like any other). Window thread only.
//
// One step a line: "FRAME plug PORT", "FRAME unplug PORT", "FRAME button PORT NAME FRAMES" or
// "FRAME axis PORT NAME VALUE FRAMES", with SDL's controller button and axis names; "#" starts a
// comment line.
#pragma once

#include <string>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2::pads {

enum StepKind { kPlug = 0, kUnplug = 1, kButton = 2, kAxis = 3 };

struct Step {
    u64 frame = 0;
    u64 frames = 0;
    s32 kind = kPlug;
    s32 port = 0;   // 0..3
    s32 index = 0;  // SDL button or axis
    s32 value = 0;
    bool operator==(const Step &) const = default;
};

// The steps of a script's text, in frame order (steps of one frame in file order). Each line that
// is not a step is reported into `messages` as "[pad] FILE line N is not a step: LINE".
std::vector<Step> parse_pad_script(const std::string &text, const std::string &file, std::string &messages);
// Reads the script file and says how many steps it plays; false when it cannot be read.
bool load_pad_script(const std::string &path);
bool pad_script_loaded();
// Plays the steps that are due (the frame is the game's, going on by itself while the quick menu
// holds the game).
void play_pad_script();
// Plays the steps due by this script frame.
void play_pad_script_at(u64 frame);
// The SDL joystick of a port's virtual controller (an SDL_Joystick*), null when it is unplugged.
void *virtual_joystick(int port);

}  // namespace ps2::pads
