// Presentation's decisions that need no device: the letterbox, the present mode, the frame latency
// setting, and what a failed or slow acquire of the next screen picture means. GS thread only.
#pragma once

#include <string>
#include <vector>

#include "gpu.hpp"
#include "gpu/webgpu.hpp"

namespace ps2::gs::gpu {

// The picture's place in a surface of width x height: 4:3, or 16:9 when `wide`, as large as fits,
// centred. `out_width` and `out_height` are the size truncated to whole pixels.
struct Letterbox {
    float x = 0, y = 0, width = 0, height = 0;
    u32 out_width = 0, out_height = 0;
};
Letterbox letterbox(float surface_width, float surface_height, bool wide);

// Mailbox when offered, else Immediate when offered, else Fifo; `asked` (PS2_PRESENT_MODE: "fifo",
// "relaxed", "mailbox" or "immediate", any case) picks an offered mode, and anything else that is
// not empty is reported and ignored.
WGPUPresentMode choose_present_mode(const std::vector<WGPUPresentMode> &offered, const std::string &asked);
// The library has no frame latency setting: a PS2_FRAME_LATENCY that is set is reported once.
void note_frame_latency(const char *asked);

// Names of acquire statuses ("unknown" for others) and present modes ("?").
const char *acquire_status_name(u32 status);
const char *present_mode_name(WGPUPresentMode mode);

// Counts and reports an acquire that failed or took more than 500 ms; true when the surface must
// be configured again.
bool note_acquire(u32 status, double ms);
// The acquire counters (timeouts in a row, problems reported), for the tests.
extern u32 g_timeouts_in_a_row;
extern u32 g_acquire_problems;

}  // namespace ps2::gs::gpu
