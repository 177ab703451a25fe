// The EE's four 16-bit timers (T0-T3, register blocks at 0x10000000, 0x10000800, 0x10001000 and
// 0x10001800). They do not tick: a running timer is the cycle at which its count was 0, its count
// is computed when read, and one clock event per timer (ids 2-5) is armed only for the next compare
// or overflow that can raise an interrupt.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::hw {

// One timer as the "eehw" state section holds it, byte for byte.
struct Timer {
    u32 mode;  // MODE: clock, gate, ZRET, CUE, CMPE, OVFE, EQUF, OVFF
    u32 comp;  // COMP, low 16 bits used
    u32 hold;  // HOLD, only stored
    u32 pad0;
    u64 base;   // EE cycle at which the count was 0
    u32 count;  // the count kept while the timer is stopped
    u32 pad1;
};
static_assert(sizeof(Timer) == 32, "saved states hold timer records byte for byte");

inline constexpr int kTimers = 4;
extern Timer g_timers[kTimers];

// The register blocks: address & ~0x183F is 0x10000000.
inline bool timer_owns(u32 address) { return (address & ~0x183Fu) == 0x10000000u; }
// COUNT, MODE, COMP or HOLD of the timer that the address selects.
u32 timer_read32(u32 address);
void timer_write32(u32 address, u32 value);
// The action of event 2 + n, with the cycle the event was armed for.
void timer_event(int n, u64 when);
// Zeroes the records and gives timer 3 the scan-line clock with CUE and CMPE, as the console's
// boot leaves it; no event is armed until the game writes a timer register.
void timers_reset();
// The four records, 128 raw bytes.
void timers_state(state::Stream &s);

}  // namespace ps2::hw
