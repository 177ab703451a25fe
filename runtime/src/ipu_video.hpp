// What the wide-screen rule asks of the IPU: when it last decoded a picture, so that a playing
// video can be told apart from the game's own drawing.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::ipu {

// The frame number at which the IPU last decoded a picture; 0 when it never did.
u64 last_decode_frame();

// Until the MPEG decoder is built, its stand-in reports this frame; tests set it.
extern u64 g_stand_in_decode_frame;

}  // namespace ps2::ipu
