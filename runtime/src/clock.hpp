// The machine clock and the event list. One 64-bit clock counts EE cycles at 294,912,000 a second
// and drives every device. Generated code never reads it: it only counts down Cpu::budget, and the
// clock is derived from that budget and the two slice globals, so time costs it nothing extra.
// Timed work waits in one list with at most one pending event per id.
//
// Event ids: 0 vblank start, 1 EE vblank end, 2-5 EE timers 0-3, 6-16 unused, 17 GS FINISH,
// 18 + n kernel alarm n (n 1..63), 101 IOP vblank end.
#pragma once

#include <functional>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2 {

namespace state {
class Stream;
}

inline constexpr u64 kEeHz = 294'912'000;
// A parked event never becomes due and shortens no slice.
inline constexpr u64 kNever = ~0ull;
// The longest slice, about 68 microseconds of EE time.
inline constexpr s32 kMaxSlice = 20'000;

inline constexpr s32 kEventVblank = 0;
inline constexpr s32 kEventVblankEnd = 1;
inline constexpr s32 kEventTimer0 = 2;
inline constexpr s32 kEventGsFinish = 17;
inline constexpr s32 kEventAlarm0 = 18;
inline constexpr s32 kEventIopVblankEnd = 101;

struct Event {
    s32 id;
    u64 when;  // absolute EE cycle at which it becomes due
    std::function<void()> action;
};

// EE cycle at which the current slice started, and its length as handed out.
extern u64 g_base;
extern u64 g_given;
// In insertion order; the order breaks ties between events due at the same cycle.
extern std::vector<Event> g_events;

// The current EE cycle: g_base + g_given - budget. Emulation thread only.
u64 now();
// Ends the current slice now and starts one of `cycles` on the Cpu; the clock does not jump.
void set_budget(Cpu &c, s64 cycles);
// Replaces any event with this id by a new one at the end of the list. `when` is absolute;
// kNever parks the id.
void schedule(s32 id, u64 when, std::function<void()> action);
// When the event with this id is due, kNever when there is none.
u64 scheduled_at(s32 id);
// The smallest `when` of the list, kNever when it is empty.
u64 next_deadline();
// The action belonging to an event id, for the events of a loaded state.
std::function<void()> event_action(s32 id, u64 when);
// Catches the IOP up, then fires every due event, earliest first, list order among equals.
void run_due_events();
// Starts the next slice on the Cpu: up to the next deadline, at least 1 and at most kMaxSlice
// cycles.
void start_slice(Cpu &c);

// EE cycles of one scan line in the current video mode: 18,874 in PAL, 18,724 in NTSC.
u64 hblank_cycles();
// Seconds for the console's real-time clock: from "--rtc" plus the EE time when it was given, so
// that a recorded run sees the same date on replay; otherwise the host's time since 1970.
s64 rtc_seconds();

// The clock's part of a machine state: g_base, g_given, the frame counter, the IOP catch-up mark,
// the PAL flag, then the events (u32 count, then id and when of each in list order). Reading
// rebuilds every action from its id and keeps the loaded slice for the run loop.
void clock_state(state::Stream &s);

}  // namespace ps2
