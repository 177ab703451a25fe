// The vector-unit thread, the fence by which the emulation thread waits for it, the window
// thread's entry into the render ring, and the thin layer through which the runner shell reaches
// the graphics interface without depending on its internals.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2 {

// Fence messages the vector-unit thread has handled; it only grows.
extern std::atomic<u32> g_vu_fence;
// Milliseconds the vector-unit thread has spent waiting for messages; it only grows.
extern std::atomic<double> g_vu_idle_ms;

// How long a fence may go unanswered before the emulation thread says so.
inline constexpr int kVuSilentReportMs = 5000;

// Starts the vu ring (32 MiB); from then on the emulation thread posts VU, VIF1 and GIF work there.
// The runner shell then runs run_vu_thread on a thread of its own and detaches it.
void start_vu_thread();
// The vector-unit thread's body: drains the vu ring in order, for ever.
[[noreturn]] void run_vu_thread();
// Waits until the vector-unit thread has handled everything posted to it so far. Emulation thread
// only; returns at once on other threads, without the thread, when nothing is pending, and once
// the run has halted.
void drain_vu_thread();
double vu_thread_idle_ms();
u64 vu1_interpreted_calls();

// The host window handed to the GPU renderer.
inline constexpr s32 kWindowWin32 = 3;    // instance: module handle, window: HWND
inline constexpr s32 kWindowX11 = 4;      // instance: the Display*, window_number: the X window id
inline constexpr s32 kWindowWayland = 5;  // instance: the wl_display*, window: the wl_surface*
struct WindowTarget {
    s32 kind = 0;
    void *instance = nullptr;
    u64 window_number = 0;
    void *window = nullptr;
    const char *text = nullptr;
    u32 width = 0;  // drawable size in pixels
    u32 height = 0;
};

// Window thread: drains the render ring for up to `budget_ms`. For each picture: the problem report
// sees it, `each_picture` runs (when set), with `gpu` it goes to the window surface, and when
// `picture` is set it receives the picture's RGBA pixels. Returns 0 when the ring was empty, 1
// after a picture, 2 when the budget was spent.
using PictureFn = std::function<void(const u32 *pixels, u32 width, u32 height)>;
int render_pending(bool gpu, const PictureFn &picture, const std::function<void()> &each_picture, double budget_ms);
// Window thread, once the emulation has ended: serves what is left in the render ring, as
// render_pending does, for up to `budget_ms`, then hands `picture` (when set) the last picture
// served once more, waiting for the GPU's read-back of it, so that the game's last picture reaches
// the window before it closes (on the GPU the pictures of render_pending are earlier ones).
void render_rest(bool gpu, const PictureFn &picture, const std::function<void()> &each_picture, double budget_ms);
// Window thread: waits up to `ms` for render work.
void wait_render_work(int ms);
// Wakes the window thread out of wait_render_work.
void wake_render_thread();

// Forwarders to the GS.
void init_graphics();
void start_render_thread();
bool attach_window(const WindowTarget &target);
void resize_window(u32 width, u32 height);
void present_frame();
void post_present();
u32 picture_frame();
bool display_frame(std::vector<u32> &pixels, u32 &width, u32 &height);
bool copy_frame(std::vector<u32> &pixels, u32 &width, u32 &height);
double gpu_busy_ms();
u64 primitives_drawn();
void browser_yield();

}  // namespace ps2
