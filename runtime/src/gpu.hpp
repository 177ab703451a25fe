// What the GS model uses of the GPU renderer. Every call is made only in a GPU mode
// (g_current_mode 1 or 2).
#pragma once

#include <vector>

#include "gs.hpp"
#include "vu_thread.hpp"

namespace ps2::gs::gpu {

// 0 no GPU renderer (the software rasteriser alone draws), 1 both renderers draw and host memory
// is shown, 2 the GPU renderer alone.
enum Mode : int { kSoftware = 0, kBoth = 1, kGpuOnly = 2 };

// The mode the GPU renderer started in; 0 until it has.
extern Mode g_current_mode;
// Whether the GPU renderer draws (modes 1 and 2).
inline bool in_use() { return g_current_mode == kBoth || g_current_mode == kGpuOnly; }
// Set while a remapped texture takes its alpha from green.
extern bool g_alpha_from_green;

// What to show: the displayed frame buffer of one read circuit, and the second circuit laid over it.
struct DisplayOverlay {
    bool on = false;
    u32 base = 0;          // blocks of 256 bytes
    u32 buffer_width = 0;  // units of 64 pixels
    u32 psm = 0;
    u32 dbx = 0;
    u32 dby = 0;
    s32 dx = 0;  // position relative to the first circuit's picture, in console pixels
    s32 dy = 0;
    u32 width = 0;
    u32 height = 0;
};
struct DisplaySource {
    u32 base = 0;
    u32 buffer_width = 0;
    u32 psm = 0;
    u32 dbx = 0;
    u32 dby = 0;
    u32 width = 0;
    u32 height = 0;
    bool field_mode = false;  // each buffer line is shown twice
    DisplayOverlay overlay;
};

// Starts the renderer on the thread that will do all GS work; false leaves mode 0.
bool init(Mode mode);
// Ends the renderer on the same thread: the window's surface, everything made on the device, the
// device, adapter and instance, so that no thread of the WebGPU library or the graphics driver is
// left running; mode 0 afterwards. Nothing happens when it never started.
void close();
// Whether there is a window surface to present to.
bool has_surface();
// Shows the picture on the surface; false when there is none.
bool present(const DisplaySource &source);
// The displayed picture read back as RGBA pixels (red in the low byte, alpha 0xFF): at once, and
// without waiting (true when a picture that finished earlier came back). `display` answers false,
// with `pixels` unchanged, when the read-back failed.
bool display(const DisplaySource &source, std::vector<u32> &pixels, u32 &width, u32 &height);
bool display_async(const DisplaySource &source, std::vector<u32> &pixels, u32 &width, u32 &height);
// Copies GS memory bytes [offset, offset + len) (whole words) into the host image `memory`;
// false, with `memory` unchanged, when the read-back failed.
bool download(u8 *memory, u32 offset, u32 len);
// Waits until the GPU has finished all submitted work.
void wait_idle();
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

// Host-to-local transfers, local copies and CLUT loads on the GPU's copy of GS memory.
void image_begin(const State &state);
void image_data(const u8 *data, u32 bytes);
void local_copy(const State &state);
void load_clut(u64 tex0, u64 texclut);
// A read-back of GS memory bytes [first, first + length) into `memory` started without waiting
// (false, nothing started, while the previous one has not come back), and its end: false when no
// read with that serial is pending or it failed (the caller then downloads synchronously).
bool download_async(u8 *memory, u32 first, u32 length, u32 serial);
bool finish_download(u32 serial);

// The window the renderer presents to.
using SurfaceTarget = WindowTarget;
// Makes the window's surface and the present programs (GPU-only mode, X11 windows); false when
// the window cannot be presented to through WebGPU.
bool attach_surface(const SurfaceTarget &target);
void resize_surface(u32 width, u32 height);
// Shows the last picture again with the current look and window size; false without a surface or
// before the first picture.
bool present_again();
// Shows `pixels` (width x height RGBA words) at (x, y) of the window over every following picture;
// hides it for a null picture, a zero size or without a surface.
void set_overlay(const u32 *pixels, u32 width, u32 height, u32 x, u32 y);
// GPU busy time so far in milliseconds.
double busy_ms();

// The GPU's scaled GS memory (scale x scale x 1,048,576 words) and its CLUT (512 words), for
// save states. Reading throws std::runtime_error when the read-back fails (nothing changed);
// writing throws it for a scale outside 1 to 4 or a memory image of another size than
// scale x scale x 1,048,576 words (nothing changed). A CLUT image of fewer than 512 words leaves
// the CLUT alone.
bool read_state(std::vector<u32> &words, u32 &scale, std::vector<u32> &clut);
void write_state(const std::vector<u32> &words, u32 scale, const std::vector<u32> &clut);

}  // namespace ps2::gs::gpu
