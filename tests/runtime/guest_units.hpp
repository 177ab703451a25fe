// Code units written by hand in the shape the generator writes them (entry switch, budget charges,
// budget tests at backward jumps, calls with a return check, returns through ra), for running
// guest threads and guest calls through the real dispatcher and run loop.
#pragma once

#include <functional>
#include <vector>

#include "ps2/generated.hpp"

namespace units {

// Counter thread: a0 points at {count, iterations}; adds 1 to count `iterations` times, then
// returns. Each pass costs 6 cycles, the entry and the return 2 each.
inline constexpr ps2::u32 kCounter = 0x00100000;
inline constexpr ps2::u32 kCounterLoop = 0x00100008;
// Recursion: a0 levels of nested guest calls (each a host call one level deeper), then at the
// innermost level the counter loop on {count, iterations} at kDeepCounter, then returns level by
// level.
inline constexpr ps2::u32 kRecurse = 0x00100100;
inline constexpr ps2::u32 kDeepCounter = 0x2100;
// Probe: records what it sees and returns at once.
inline constexpr ps2::u32 kProbe = 0x00100200;
// Guest call: records what it sees; with a0 > 0 it makes a nested kernel guest call of itself with
// a0 - 1, as a replaced system call inside a handler would; v0 = a0 + 100.
inline constexpr ps2::u32 kGuestCall = 0x00100300;
// Jumps to the idle address.
inline constexpr ps2::u32 kGoIdle = 0x00100304;

struct Seen {
    ps2::u32 unit;
    ps2::u32 entry;
    ps2::u32 depth;
    ps2::u32 a0;
    ps2::u32 sp;
    ps2::u32 gp;
    ps2::u32 status;
    bool in_handler;
    const void *frame;  // host stack position
};
extern std::vector<Seen> g_seen;
// Called after every preempt() in the counter loops.
extern std::function<void(bool unwind)> g_after_preempt;
// Results of the nested guest calls, innermost first.
extern std::vector<ps2::u32> g_nested_results;

void register_all();

}  // namespace units
