/*
 * Replaces what the GS model and the GIF call around them with versions that record or do nothing.
 * Interrupts, trace dumps and raster resets are logged as text in g_calls, while primitives are
 * kept as copies of their vertices and register file. Time is a plain number: schedule() stores
 * events and run_until() fires them as it moves the clock. All of this state is global, so a test
 * starts with fresh().
 */
#include "gs_doubles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "clock.hpp"
#include "gif.hpp"
#include "gpu.hpp"
#include "hw.hpp"
#include "ps2/vu.hpp"
#include "ps2/vu_trace.hpp"
#include "raster.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace doubles {

std::vector<std::string> g_calls;
std::vector<std::vector<ps2::gs::Vertex>> g_drawn;
std::vector<ps2::gs::State> g_drawn_states;
std::uint64_t g_frame = 0;
ps2::u32 g_crt_mode = 2;

namespace {
std::uint64_t g_now = 0;
struct Pending {
    std::uint64_t when;
    std::function<void()> action;
};
// Keyed by event id, so scheduling an id that is already pending replaces its time and action.
std::map<ps2::s32, Pending> g_events;
// fresh() leaves this set, so it lasts from the first halt() to the end of the process.
bool g_halted = false;
}  // namespace

std::uint64_t clock_now() { return g_now; }

// The earliest event is searched for again on each pass, because an action may schedule another
// one that is also due. On equal times the lower id fires first.
void run_until(std::uint64_t cycle) {
    for (;;) {
        auto first = g_events.end();
        for (auto it = g_events.begin(); it != g_events.end(); ++it)
            if (first == g_events.end() || it->second.when < first->second.when) first = it;
        if (first == g_events.end() || first->second.when > cycle) break;
        // An event scheduled for a time already past fires now, without moving the clock back.
        g_now = std::max(g_now, first->second.when);
        // The event is taken out of the map before its action runs, so the action can schedule the
        // same id again without the new entry being erased.
        std::function<void()> action = std::move(first->second.action);
        g_events.erase(first);
        action();
    }
    g_now = cycle;
}

int count(const std::string &call) { return static_cast<int>(std::count(g_calls.begin(), g_calls.end(), call)); }

// The logs are emptied after the resets, because gs::reset() itself records calls.
void fresh() {
    ps2::gs::reset();
    ps2::gif::reset();
    g_events.clear();
    g_now = 0;
    g_frame = 0;
    g_crt_mode = 2;
    g_calls.clear();
    g_drawn.clear();
    g_drawn_states.clear();
}

}  // namespace doubles

namespace ps2 {

u64 now() { return doubles::g_now; }
void schedule(s32 id, u64 when, std::function<void()> action) {
    doubles::g_events[id] = doubles::Pending{when, std::move(action)};
}
// kNever means that no event with this id is pending.
u64 scheduled_at(s32 id) {
    const auto it = doubles::g_events.find(id);
    return it == doubles::g_events.end() ? kNever : it->second.when;
}
u64 frame_count() { return doubles::g_frame; }

void halt(const std::string &reason) {
    // Only the first reason is printed; later halts stay silent.
    if (!doubles::g_halted) std::fprintf(stderr, "[ee] halted: %s\n", reason.c_str());
    doubles::g_halted = true;
}
bool halted() { return doubles::g_halted; }

namespace hw {
void intc_raise(u32 cause) { doubles::g_calls.push_back(fmt::format("intc {}", cause)); }
u32 crt_mode() { return doubles::g_crt_mode; }
}  // namespace hw

namespace vu {
std::atomic<u32> g_trace_vu1_pc{0};
void trace_dump(const char *path) { doubles::g_calls.push_back(fmt::format("vu.trace_dump {}", path)); }
}  // namespace vu

namespace gs {

// The GPU renderer never starts in these tests: the software model is what they test.
namespace gpu {
bool init(Mode) { return false; }
void draw(const State &, const Vertex *, int) {}
void flush() {}
void wait_idle() {}
void texflush() {}
void stats() {}
double busy_ms() { return 0.0; }
void image_begin(const State &) {}
void image_data(const u8 *, u32) {}
void local_copy(const State &) {}
void load_clut(u64, u64) {}
bool download(u8 *, u32, u32) { return false; }
bool display(const DisplaySource &, std::vector<u32> &, u32 &, u32 &) { return false; }
bool display_async(const DisplaySource &, std::vector<u32> &, u32 &, u32 &) { return false; }
bool download_async(u8 *, u32, u32, u32) { return false; }
bool finish_download(u32) { return false; }
bool has_surface() { return false; }
bool present(const DisplaySource &) { return false; }
bool attach_surface(const SurfaceTarget &) { return false; }
void resize_surface(u32, u32) {}
bool read_state(std::vector<u32> &, u32 &, std::vector<u32> &) { return false; }
void write_state(const std::vector<u32> &, u32, const std::vector<u32> &) {}
bool true_color_on() { return false; }
void true_color_copy(u32, u32, u32, u32) {}
void true_color_forget(u32) {}
}  // namespace gpu

namespace raster {
Probe g_probe;
// Copies are kept because the model goes on changing its queue and registers after the call.
void draw(const State &state, const Vertex *vertex, int vertices) {
    doubles::g_drawn.emplace_back(vertex, vertex + vertices);
    doubles::g_drawn_states.push_back(state);
}
void reset() { doubles::g_calls.push_back("raster.reset"); }
}  // namespace raster

}  // namespace gs

}  // namespace ps2
