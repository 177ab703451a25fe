// The vector-unit thread runs VIF1, VU1 microprograms and the GIF; everything else the emulation
// thread posts passes through it unchanged to the render ring. Because one thread forwards in
// order, the window thread sees the emulation thread's GS work in the order it was posted,
// interleaved with the GIF packets that VU1 produces.
#include "vu_thread.hpp"

#include <immintrin.h>

#include <cassert>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "gif.hpp"
#include "gs.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "ps2/vu.hpp"
#include "queue.hpp"
#include "quick.hpp"
#include "system.hpp"
#include "tuning.hpp"
#include "vif.hpp"

namespace ps2 {

std::atomic<u32> g_vu_fence{0};
std::atomic<double> g_vu_idle_ms{0.0};

namespace {

namespace queue = gs::queue;
using queue::Type;

// The vector-unit thread never sleeps longer than this, so a lost wake-up costs at most one wait.
constexpr int kVuWaitMs = 50;
// The emulation thread's fence wait looks at the run's state this often.
constexpr int kFenceSliceMs = 100;

// PS2_VU_SPIN: microseconds to poll an empty ring before sleeping; the leading digits of a decimal
// number with an optional sign, 0 when unset or not a number.
int spin_us() {
    static const int us = [] {
        const long v = std::strtol(os::env("PS2_VU_SPIN").c_str(), nullptr, 10);
        return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
    }();
    return us;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void handle(const queue::Header &h, const u8 *payload) {
    switch (static_cast<Type>(h.type)) {
        case Type::Gif: gif::transfer(static_cast<int>(h.arg_a), payload, h.arg_b); break;
        case Type::GifReset:
            gif::drop_held();
            queue::render().post(Type::GifReset, h.arg_a, h.arg_b, payload, h.bytes);
            break;
        case Type::Vif1:
            assert(h.bytes >= h.arg_a * 4u);
            vif::transfer_words(1, reinterpret_cast<const u32 *>(payload), h.arg_a);
            break;
        case Type::Vif1Write: vif::write(1, h.arg_a, h.arg_b); break;
        case Type::VuReset:
            vif::reset_vu_side();
            vu::reset();
            break;
        case Type::VuFence:
            // Everything posted before the fence has been handled: its effects are published here.
            g_vu_fence.fetch_add(1, std::memory_order_release);
            queue::notify(g_vu_fence);
            break;
        case Type::Path3Idle: gif::vif1_idle(); break;
        default: queue::render().post(static_cast<Type>(h.type), h.arg_a, h.arg_b, payload, h.bytes); break;
    }
}

// The ring is empty: poll it for the spin window, then sleep on it.
void idle(queue::Ring &ring, int spin) {
    const auto start = std::chrono::steady_clock::now();
    bool arrived = false;
    if (spin > 0) {
        const auto until = start + std::chrono::microseconds(spin);
        while (!(arrived = !ring.empty()) && std::chrono::steady_clock::now() < until) _mm_pause();
    }
    if (!arrived) ring.wait_for_work(kVuWaitMs);
    // This thread is the only writer.
    g_vu_idle_ms.store(g_vu_idle_ms.load(std::memory_order_relaxed) + ms_since(start), std::memory_order_relaxed);
}

}  // namespace

void start_vu_thread() { queue::vu().start(queue::kRingBytes); }

void run_vu_thread() {
    // Room for the crash handlers when this thread's stack has overflowed.
    const os::StackGuarantee guarantee(os::kStackGuaranteeBytes);
    queue::role() = 1;
    thread_tune(Who::vector_units);
    const int spin = spin_us();
    queue::Ring &ring = queue::vu();
    for (;;) {
        core_sample(Who::vector_units);
        queue::Header header;
        const u8 *payload = nullptr;
        while (ring.peek(header, payload)) {
            handle(header, payload);
            ring.pop(header);
        }
        idle(ring, spin);
    }
}

void drain_vu_thread() {
    if (queue::role() != 0 || !queue::vu_active()) return;
    queue::Ring &ring = queue::vu();
    // Popped means handled: the thread pops a message only after it is done with it.
    if (ring.empty()) return;
    const u32 seen = g_vu_fence.load(std::memory_order_acquire);
    ring.post(Type::VuFence, 0, 0, nullptr, 0);
    // Waited in slices, so that a halted run (whose vector-unit thread may be stuck on a full
    // render ring nobody drains any more) does not hold the emulation thread for ever.
    const auto start = std::chrono::steady_clock::now();
    bool reported = false;
    while (g_vu_fence.load(std::memory_order_acquire) == seen) {
        if (halted()) return;
        if (!reported && ms_since(start) >= kVuSilentReportMs) {
            reported = true;
            std::fprintf(stderr, "[vu] The vector-unit thread has not answered for %d seconds; still waiting.\n",
                         kVuSilentReportMs / 1000);
        }
        queue::wait(g_vu_fence, seen, kFenceSliceMs);
    }
    if (reported)
        std::fprintf(stderr, "[vu] The vector-unit thread has answered after %.1f seconds.\n",
                     ms_since(start) / 1000.0);
}

double vu_thread_idle_ms() { return g_vu_idle_ms.load(std::memory_order_relaxed); }

u64 vu1_interpreted_calls() { return vu::interpreted_calls(); }

namespace {

// The window thread's: the registers of the last picture served, and whether there was one.
gs::DisplayRegs g_last_picture{};
bool g_served_picture = false;

// Hands `picture` the picture of `regs`; with `settled` it waits for the GPU's read-back of it.
void show_picture(const PictureFn &picture, const gs::DisplayRegs &regs, bool settled) {
    // Reused for every picture; only the window thread comes here.
    static std::vector<u32> pixels;
    u32 width = 0;
    u32 height = 0;
    const bool ok = g_options.headless_capture ? gs::display(regs, pixels, width, height)
                                               : gs::copy_frame(regs, pixels, width, height, settled);
    if (ok) picture(pixels.data(), width, height);
}

}  // namespace

int render_pending(bool gpu, const PictureFn &picture, const std::function<void()> &each_picture, double budget_ms) {
    static thread_local bool tuned = false;
    if (!tuned) {
        tuned = true;
        thread_tune(Who::window);
    }
    core_sample(Who::window);
    return gs::render_pending(
        [&](const gs::DisplayRegs &regs) {
            quick::on_present(regs);
            if (each_picture) each_picture();
            if (gpu) gs::present(regs);
            g_last_picture = regs;
            g_served_picture = true;
            if (picture) show_picture(picture, regs, false);
        },
        budget_ms);
}

void render_rest(bool gpu, const PictureFn &picture, const std::function<void()> &each_picture, double budget_ms) {
    const auto start = std::chrono::steady_clock::now();
    for (double left = budget_ms; left > 0; left = budget_ms - ms_since(start))
        if (render_pending(gpu, picture, each_picture, left) == 0) break;
    if (picture && g_served_picture) show_picture(picture, g_last_picture, true);
}

void wait_render_work(int ms) { queue::render().wait_for_work(ms); }

void wake_render_thread() { queue::render().wake(); }

void init_graphics() { gs::init(); }
void start_render_thread() { gs::start_thread(); }
bool attach_window(const WindowTarget &t) {
    return gs::attach_window(t.kind, t.instance, t.window_number, t.window, t.text, t.width, t.height) != 0;
}
void resize_window(u32 width, u32 height) { gs::resize_window(width, height); }
void present_frame() { gs::present(); }
void post_present() { gs::post_present(); }
u32 picture_frame() { return gs::present_frame(); }
bool display_frame(std::vector<u32> &pixels, u32 &width, u32 &height) { return gs::display(pixels, width, height); }
bool copy_frame(std::vector<u32> &pixels, u32 &width, u32 &height) { return gs::copy_frame(pixels, width, height); }
double gpu_busy_ms() { return gs::gpu_busy_ms(); }
u64 primitives_drawn() { return gs::primitives_drawn(); }
void browser_yield() {}

}  // namespace ps2
