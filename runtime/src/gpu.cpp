// The GPU renderer's stand-in until it is built: it never starts, so the GS model stays in mode 0
// and none of the other calls is reached.
#include "gpu.hpp"

namespace ps2::gs::gpu {

Mode g_current_mode = kSoftware;
bool g_alpha_from_green = false;

bool init(Mode) { return false; }
bool has_surface() { return false; }
bool present(const DisplaySource &) { return false; }
bool display(const DisplaySource &, std::vector<u32> &, u32 &, u32 &) { return false; }
bool display_async(const DisplaySource &, std::vector<u32> &, u32 &, u32 &) { return false; }
void download(u8 *, u32, u32) {}
void wait_idle() {}
void draw(const State &, const Vertex *, int) {}
void flush() {}
void texflush() {}
bool true_color_on() { return false; }
void true_color_copy(u32, u32, u32, u32) {}
void true_color_forget(u32) {}
void stats() {}

}  // namespace ps2::gs::gpu
