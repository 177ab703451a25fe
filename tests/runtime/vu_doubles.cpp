/*
 * Recording replacements for the ps2::gif functions and, unless KESTREL_REAL_VU_LIVE is defined,
 * for ps2::vu::live. Packets, runaway addresses, program keys and interpreter runs are appended to
 * vectors under one mutex, and tests read them back as copies. The remaining GIF calls go to the
 * shared text log or do nothing.
 */
#include "vu_doubles.hpp"

#include <fmt/format.h>

#include <mutex>

#include "gif.hpp"
#include "queue.hpp"
#include "ring_doubles.hpp"
#include "vu_live/vu_live.hpp"
#include "vu_micro.hpp"

namespace doubles {

bool g_live_active = false;
std::vector<std::pair<std::uint64_t, ps2::vu::ProgramFn>> g_live_loaded;
std::function<void(const Interpreted &)> g_interpreter_script;

namespace {
// Guards the five vectors below; the three globals above are accessed without it.
std::mutex g_mutex;
std::vector<Packet> g_packets;
std::vector<std::uint32_t> g_runaways;
std::vector<std::uint64_t> g_unknown;
std::vector<std::uint64_t> g_noted;
std::vector<Interpreted> g_interpreted;

// Takes a reference so that the copy into the return value happens while the lock is still held.
template <class T>
std::vector<T> copy(const std::vector<T> &v) {
    std::lock_guard lock(g_mutex);
    return v;
}

}  // namespace

void interpreter(const char *which, int unit, std::uint32_t pc) {
    const Interpreted run{which, unit, pc, ps2::vu::g_reference_dry};
    {
        std::lock_guard lock(g_mutex);
        g_interpreted.push_back(run);
    }
    // Called after the lock is released: the mutex is not recursive, so a script calling
    // interpreted() or gif::transfer would otherwise deadlock.
    if (g_interpreter_script) g_interpreter_script(run);
}

std::vector<Packet> packets() { return copy(g_packets); }
std::vector<std::uint32_t> runaways() { return copy(g_runaways); }
std::vector<std::uint64_t> live_unknown() { return copy(g_unknown); }
std::vector<std::uint64_t> live_noted() { return copy(g_noted); }
std::vector<Interpreted> interpreted() { return copy(g_interpreted); }
void clear_interpreted() {
    std::lock_guard lock(g_mutex);
    g_interpreted.clear();
}

}  // namespace doubles

namespace ps2 {

namespace gif {
void transfer(int path, const u8 *data, u32 quadwords) {
    std::lock_guard lock(doubles::g_mutex);
    // Copies the bytes, 7 quadwords giving 112, so later writes to the source memory leave the
    // record intact.
    doubles::g_packets.push_back({path, quadwords, std::vector<u8>(data, data + quadwords * 16), gs::queue::role()});
}
void end_runaway_kick(u32 address) {
    std::lock_guard lock(doubles::g_mutex);
    doubles::g_runaways.push_back(address);
}
void scan_signals(int, const u8 *, u32) {}
void set_path3_masked(bool masked) { doubles::log(fmt::format("gif.set_path3_masked {}", masked)); }
void hud_mark(u32 mark) { doubles::log(fmt::format("gif.hud_mark {:X}", mark)); }
void vif1_idle() { doubles::log("gif.vif1_idle"); }
void drop_held() { doubles::log("gif.drop_held"); }
}  // namespace gif

#ifndef KESTREL_REAL_VU_LIVE
namespace vu {
namespace live {
std::atomic<bool> g_ready{false};
void start(const std::string &) {}
bool active() { return doubles::g_live_active; }
void note_call(u64 key) {
    std::lock_guard lock(doubles::g_mutex);
    doubles::g_noted.push_back(key);
}
// Keeps just the key and ignores the other two arguments.
void unknown(u64 key, u32, const u8 *) {
    std::lock_guard lock(doubles::g_mutex);
    doubles::g_unknown.push_back(key);
}
std::vector<std::pair<u64, ProgramFn>> take() {
    g_ready.store(false, std::memory_order_release);
    // Moving empties the list, so a second take() returns nothing until a test refills it.
    return std::move(doubles::g_live_loaded);
}
}  // namespace live
}  // namespace vu
#endif

}  // namespace ps2
