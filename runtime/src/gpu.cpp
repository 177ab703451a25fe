// The GPU renderer's mode. Its start-up is gpu/device.cpp,
// its batching and submission gpu/batch.cpp and gpu/submit.cpp, its uploads, copies and CLUT loads gpu/upload.cpp, its downloads (also without
// waiting), displayed picture and state gpu/readback.cpp, the display pass gpu/present.cpp,
// the surface and presentation gpu/surface.cpp, the present programs gpu/looks.cpp, true colour gpu/true_color.cpp.
#include "gpu.hpp"

namespace ps2::gs::gpu {

Mode g_current_mode = kSoftware;
bool g_alpha_from_green = false;

}  // namespace ps2::gs::gpu
