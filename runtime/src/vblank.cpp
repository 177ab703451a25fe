// The frame counter, and a vblank that only counts the frame and re-arms itself one field later
// until the frame sequence (pads, patches, the per-frame hook, the vblank interrupts) is built.
#include "vblank.hpp"

#include "clock.hpp"
#include "options.hpp"

namespace ps2 {

u64 g_frames = 0;

namespace {
// One field: 50 a second in PAL mode, 60 in NTSC.
constexpr u64 kPalField = 0x5A0000;
constexpr u64 kNtscField = 0x4B0000;
}  // namespace

u64 frame_count() { return g_frames; }
u64 frames_run() { return g_frames; }

void vblank() {
    g_frames += 1;
    schedule(kEventVblank, now() + (g_options.pal ? kPalField : kNtscField), [] { vblank(); });
}

}  // namespace ps2
