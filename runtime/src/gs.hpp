// What the EE side and the runner shell use of the GS register model.
#pragma once

#include <functional>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2::gs {

// The display registers of one picture: the payload of a "present" message.
struct DisplayRegs {
    u64 pmode;
    u64 smode2;
    u64 dispfb[2];   // DISPFB1, DISPFB2
    u64 display[2];  // DISPLAY1, DISPLAY2
};
static_assert(sizeof(DisplayRegs) == 48);

// Builds the GS tables and chooses the renderer, once per process.
void init();
// Starts the render ring; from then on GS work goes to the window thread.
void start_thread();
// On the window thread: runs the render ring's messages, calling `on_present` for each picture.
// 0 when the ring was empty, 1 right after a picture, 2 when `budget_ms` was spent.
int render_pending(const std::function<void(const DisplayRegs &)> &on_present, double budget_ms);
// Emulation thread, threaded layouts: posts the current display registers as a picture.
void post_present();
// Shows a picture on the window surface: the current display registers (one-thread layouts) or
// the given ones. False when there is no surface.
bool present();
bool present(const DisplayRegs &regs);
// The displayed picture as RGBA pixels (red in the low byte); false when there is none.
bool display(std::vector<u32> &pixels, u32 &width, u32 &height);
bool display(const DisplayRegs &regs, std::vector<u32> &pixels, u32 &width, u32 &height);
// The same for the window's own drawing path.
bool copy_frame(std::vector<u32> &pixels, u32 &width, u32 &height);
bool copy_frame(const DisplayRegs &regs, std::vector<u32> &pixels, u32 &width, u32 &height);
// Hands the window to the GPU renderer for a surface; non-zero when it now presents there.
int attach_window(int kind, void *instance, u64 window_number, void *window, const char *name, u32 width, u32 height);
void resize_window(u32 width, u32 height);
// Frame number of the last picture the window thread presented.
u32 present_frame();
// Waits until the GPU has finished all submitted work (frame timing).
void flush_and_wait();
// GPU time per frame in milliseconds.
double gpu_busy_ms();
u64 primitives_drawn();

// The GS's side of the EE hardware registers, the vblank and FINISH events and the GS-to-host
// transfer.
// Resets the GS register model; the hardware reset calls it first.
void reset();
// The 64-bit privileged register at this address (0x12000000 block, bits 4-12 select it).
u64 read_privileged(u32 address);
void write_privileged(u32 address, u64 value);
// The vblank's start (true) or end (false).
void vblank(bool start);
// The action of the GS FINISH event.
void raise_finish();
// The next quadwords of the current GS-to-host transfer.
void read_image(u8 *out, u32 quadwords);

// Prints the GS end-of-run report.
void stats();

}  // namespace ps2::gs
