// The vblank event, once per video field, and the frame counter it advances.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2 {

// Vblanks run so far; 0 before the first.
extern u64 g_frames;
u64 frame_count();
u64 frames_run();
// The action of event 0.
void vblank();

}  // namespace ps2
