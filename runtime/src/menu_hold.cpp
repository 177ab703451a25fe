/*
 * One thread parks by polling an atomic flag until another clears it, and the wait is timed.
 */
#include "menu_hold.hpp"

#include <atomic>
#include <chrono>

#include "os/os.hpp"

namespace ps2 {

namespace {
std::atomic<bool> g_menu_hold{false};
constexpr unsigned kHoldStepMs = 2;
}  // namespace

void set_menu_hold(bool on) { g_menu_hold.store(on, std::memory_order_release); }

bool menu_held() { return g_menu_hold.load(std::memory_order_acquire); }

double wait_while_menu_held() {
    if (!menu_held()) return 0.0;
    // Steady time keeps wall-clock changes out of the result, which includes the last sleep's
    // overrun.
    const auto start = std::chrono::steady_clock::now();
    while (menu_held()) os::sleep_ms(kHoldStepMs);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ps2
