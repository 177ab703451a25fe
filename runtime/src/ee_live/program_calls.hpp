// The functions of the main program that a translated image calls and the build lacks.
#pragma once

#include <vector>

#include "ps2/cpu.hpp"

namespace ps2::ee::live {

// Translates, loads and remembers the program's functions that the image at `base` calls through
// J and JAL and that have no code yet, while the game waits.
void translate_program_calls(const std::vector<u8> &image, u32 base);

}  // namespace ps2::ee::live
