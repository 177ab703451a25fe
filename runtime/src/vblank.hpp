// The vblank event, once per video field: the heartbeat of a run. It advances the frame counter,
// hands the controllers to the machine, applies patches, gives the runner shell and the live
// translator their per-frame turn, raises both processors' vblank interrupts, checks the frame
// limit and the save requests, and re-arms itself one field later. Developer facilities hang off
// the same point: picture dumps, memory captures for the ahead-of-time build, word tracking and
// frame timing.
#pragma once

#include <string>

#include "ps2/cpu.hpp"

namespace ps2 {

// Vblanks run so far; 0 before the first.
extern u64 g_frames;
u64 frame_count();
u64 frames_run();
// EE cycles of one video field in the current mode: 0x5A0000 in PAL mode, 0x4B0000 in NTSC.
u64 field_cycles();
// The action of event 0.
void vblank();
// Whether the picture of this frame is dumped: "--frame-every" divides it (when not 0) or it is in
// the "--frame-at" list.
bool frame_capture_requested(u64 frame);
// Writes a picture (pixels with red in bits 0-7, green 8-15, blue 16-23) to folder/frame_NNNNN.ppm
// as a P6 file; a file that cannot be opened is skipped.
void write_frame_picture(const std::string &folder, u64 number, const u32 *pixels, u32 width, u32 height);

}  // namespace ps2
