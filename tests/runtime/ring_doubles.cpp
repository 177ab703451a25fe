/*
 * Replaces the functions of ps2, ps2::gs and ps2::quick that the code under test calls, and turns
 * most calls into one line of text in a shared log. A test sets plain globals such as g_now,
 * g_pictures and g_fetch_ok to choose the results, runs the code, and compares calls() with the
 * lines it expects; clear_calls() starts a new stretch. Those globals have no lock, so they must
 * be set before another thread can read them. The log and the halt reason each have their own
 * mutex.
 */
#include "ring_doubles.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "clock.hpp"
#include "options.hpp"
#include "ps2/generated.hpp"
#include "queue.hpp"
#include "quick.hpp"
#include "system.hpp"
#include "tuning.hpp"
#include "vif.hpp"

namespace doubles {

std::function<void(std::uint32_t, std::uint32_t)> g_vif_write_hook;
std::uint64_t g_now = 0;
std::vector<ps2::gs::DisplayRegs> g_pictures;
bool g_fetch_ok = true;

namespace {
std::mutex g_log_mutex;
std::vector<std::string> g_log;
std::mutex g_halt_mutex;
// Atomic so that halted() can be polled without the mutex; the text beside it does need the lock.
std::atomic<bool> g_halted{false};
std::string g_reason;
}  // namespace

void log(std::string line) {
    std::lock_guard lock(g_log_mutex);
    g_log.push_back(std::move(line));
}

std::vector<std::string> calls() {
    std::lock_guard lock(g_log_mutex);
    // Returns a copy made under the lock, so the caller can walk through it while another thread
    // goes on logging.
    return g_log;
}

void clear_calls() {
    std::lock_guard lock(g_log_mutex);
    g_log.clear();
}

}  // namespace doubles

namespace ps2 {

Cpu g_cpu;
Options g_options;

void halt(const std::string &reason) {
    std::lock_guard lock(doubles::g_halt_mutex);
    // Only the first halt is printed, but each later one still overwrites the reason.
    if (!doubles::g_halted.load()) std::fprintf(stderr, "[ee] halted: %s\n", reason.c_str());
    doubles::g_reason = reason;
    // Stored after the reason: whoever sees halted() return true then also gets a reason from
    // halt_reason().
    doubles::g_halted.store(true);
}
bool halted() { return doubles::g_halted.load(); }
std::string halt_reason() {
    std::lock_guard lock(doubles::g_halt_mutex);
    return doubles::g_reason;
}

// Time stands still until a test changes g_now.
u64 now() { return doubles::g_now; }

void thread_tune(Who who) { doubles::log(fmt::format("tune {}", static_cast<int>(who))); }
void core_sample(Who) {}



namespace gs {
void init() { doubles::log("gs.init"); }
void start_thread() { doubles::log("gs.start_thread"); }
int render_pending(const std::function<void(const DisplayRegs &)> &on_present, double budget_ms) {
    doubles::log(fmt::format("gs.render_pending {}", budget_ms));
    // Calls back on the caller's own thread, in list order. The budget is logged but cuts nothing
    // short, and the result is 1 for one picture or for several.
    for (const DisplayRegs &regs : doubles::g_pictures) on_present(regs);
    return doubles::g_pictures.empty() ? 0 : 1;
}
void post_present() { doubles::log("gs.post_present"); }
bool present() {
    doubles::log("gs.present");
    return true;
}
bool present(const DisplayRegs &regs) {
    doubles::log(fmt::format("gs.present {:X}", regs.pmode));
    return true;
}
namespace {
bool fetch(const char *what, const DisplayRegs *regs, std::vector<u32> &pixels, u32 &width, u32 &height) {
    // A null regs marks the overloads without registers; their log line carries no PMODE.
    doubles::log(regs ? fmt::format("gs.{} {:X}", what, regs->pmode) : fmt::format("gs.{}", what));
    // Refuses after logging, so failed tries show up in the log too, and leaves the three outputs
    // untouched.
    if (!doubles::g_fetch_ok) return false;
    pixels.assign({regs ? static_cast<u32>(regs->pmode) : 0u, 0u});
    width = 2;
    height = 1;
    return true;
}
}  // namespace
bool display(std::vector<u32> &pixels, u32 &width, u32 &height) {
    return fetch("display", nullptr, pixels, width, height);
}
bool display(const DisplayRegs &regs, std::vector<u32> &pixels, u32 &width, u32 &height) {
    return fetch("display", &regs, pixels, width, height);
}
bool copy_frame(std::vector<u32> &pixels, u32 &width, u32 &height) {
    return fetch("copy_frame", nullptr, pixels, width, height);
}
// The settled flag changes only the logged name; the picture is the same.
bool copy_frame(const DisplayRegs &regs, std::vector<u32> &pixels, u32 &width, u32 &height, bool settled) {
    return fetch(settled ? "copy_frame_settled" : "copy_frame", &regs, pixels, width, height);
}
int attach_window(int kind, void *instance, u64 window_number, void *window, const char *name, u32 width, u32 height) {
    doubles::log(fmt::format("gs.attach_window {} {} {:X} {} {} {}x{}", kind, instance, window_number, window,
                             name ? name : "(null)", width, height));
    // Kind 4 alone succeeds, which lets a test take both outcomes by its choice of kind.
    return kind == 4 ? 1 : 0;
}
void resize_window(u32 width, u32 height) { doubles::log(fmt::format("gs.resize_window {}x{}", width, height)); }
u32 present_frame() { return 77; }
double gpu_busy_ms() { return 1.5; }
u64 primitives_drawn() { return 1234; }
void stats() {}
}  // namespace gs

namespace quick {
void on_present(const gs::DisplayRegs &regs) { doubles::log(fmt::format("quick.on_present {:X}", regs.pmode)); }
}  // namespace quick

}  // namespace ps2
