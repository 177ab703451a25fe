// Stand-ins of the GPU renderer's true colour until it is built. Its start-up is gpu/device.cpp,
// its batching and submission gpu/batch.cpp and gpu/submit.cpp, its uploads, copies and CLUT loads gpu/upload.cpp, its downloads (also without
// waiting), displayed picture and state gpu/readback.cpp, the display pass gpu/present.cpp,
// the surface and presentation gpu/surface.cpp, the present programs gpu/looks.cpp.
#include "gpu.hpp"

namespace ps2::gs::gpu {

Mode g_current_mode = kSoftware;
bool g_alpha_from_green = false;

bool true_color_on() { return false; }
void true_color_copy(u32, u32, u32, u32) {}
void true_color_forget(u32) {}

}  // namespace ps2::gs::gpu
