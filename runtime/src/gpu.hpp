// What the GS model uses of the GPU renderer. Every call is made only in a GPU mode
// (g_current_mode 1 or 2).
#pragma once

#include "gs.hpp"

namespace ps2::gs::gpu {

// 0 no GPU renderer (the software rasteriser alone draws), 1 both renderers draw and host memory
// is shown, 2 the GPU renderer alone.
enum Mode : int { kSoftware = 0, kBoth = 1, kGpuOnly = 2 };

// The mode the GPU renderer started in; 0 until it has.
extern Mode g_current_mode;
// Set while a remapped texture takes its alpha from green.
extern bool g_alpha_from_green;

// Starts the renderer on the thread that will do all GS work; false leaves mode 0.
bool init(Mode mode);
// One kicked primitive.
void draw(const State &state, const Vertex *vertex, int vertices);
// End of frame: submits the frame's work.
void flush();
// A TEXFLUSH register write.
void texflush();
// 16-bit frame buffers kept in true colour.
bool true_color_on();
void true_color_copy(u32 frame_block, u32 texture_block, u32 texture_width, u32 psm);
void true_color_forget(u32 frame_block);
// Prints the renderer's counters at exit.
void stats();

}  // namespace ps2::gs::gpu
