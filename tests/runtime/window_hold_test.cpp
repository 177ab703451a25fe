// The quick menu's hold on the emulation thread's frame hook, with two real threads (also in the
// ThreadSanitizer pass): the hook waits while the hold is set and goes on once it is cleared, and
// what the window thread did before clearing it is seen by the emulation thread afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "menu_hold.hpp"

namespace {

TEST(WindowHost, HookWaitsWhileHeld) {
    // No hold: no wait.
    EXPECT_EQ(ps2::wait_while_menu_held(), 0.0);

    ps2::set_menu_hold(true);
    int overlay = 1;  // written by the window thread before it lets the game go, plain on purpose
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    double held = 0;
    int seen = 0;
    std::thread emulation([&] {
        started.store(true);
        held = ps2::wait_while_menu_held();
        seen = overlay;
        returned.store(true);
    });
    // The 30 ms count from the thread's start: on a loaded machine a thread can start late.
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load()) << "the hook went on while the hold was set";
    overlay = 0;  // the overlay is gone
    ps2::set_menu_hold(false);
    emulation.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(seen, 0);
    EXPECT_GE(held, 0.025);
    EXPECT_FALSE(ps2::menu_held());
}

}  // namespace
