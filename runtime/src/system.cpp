#include "system.hpp"

#include "ps2/cpu.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace ps2 {

// The one register file; all zero until boot fills it.
Cpu g_cpu;

namespace {
std::atomic<bool> g_halted{false};
// Guards the reason and makes "first caller prints" exact when two threads halt at once.
std::mutex g_halt_mutex;
std::string g_halt_reason;
}  // namespace

void halt(const std::string &reason) {
    std::lock_guard lock(g_halt_mutex);
    if (!g_halted.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "[ee] halted: %s\n", reason.c_str());
    }
    g_halt_reason = reason;
    g_halted.exchange(true, std::memory_order_acq_rel);
}

bool halted() { return g_halted.load(std::memory_order_acquire); }

std::string halt_reason() {
    std::lock_guard lock(g_halt_mutex);
    return g_halt_reason;
}

}  // namespace ps2
