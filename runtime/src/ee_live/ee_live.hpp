// Live translation of main-processor code: what the rest of the runtime calls.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::ee::live {

// The dispatcher found no code for pc. True when code for pc may now be found (the translator
// built or took a library and registered its modules); false when live translation is off, pc
// failed before, or no code could be made.
bool translate_missing(u32 pc);

// Once per vblank: takes finished background translations and looks for settled code windows.
void frame_tick();

}  // namespace ps2::ee::live
