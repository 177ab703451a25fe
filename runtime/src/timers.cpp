#include "timers.hpp"

#include "clock.hpp"
#include "hw.hpp"
#include "state.hpp"

namespace ps2::hw {

namespace {

// MODE bits.
constexpr u32 kClockMask = 0x3;
constexpr u32 kZret = 1u << 6;
constexpr u32 kCue = 1u << 7;
constexpr u32 kCmpe = 1u << 8;
constexpr u32 kOvfe = 1u << 9;
constexpr u32 kEquf = 1u << 10;
constexpr u32 kOvff = 1u << 11;
// Bits 0-9 are written as given; EQUF and OVFF are cleared by a written 1; the rest is dropped.
constexpr u32 kModeWritable = 0x3FF;
constexpr u32 kModeFlags = kEquf | kOvff;

// Timer 3 after boot: counting scan lines with the compare interrupt enabled.
constexpr u32 kTimer3BootMode = 0x183;

enum Reg : u32 { kCount = 0, kMode = 1, kComp = 2, kHold = 3 };

u64 divisor(const Timer &t);
u32 running_count(const Timer &t);
u32 timer_count(const Timer &t);
void timer_set_count(Timer &t, u32 value);
void timer_schedule(int n, u64 from);

}  // namespace

Timer g_timers[kTimers];

u32 timer_read32(u32 address) {
    const int n = static_cast<int>((address >> 11) & 3);
    const Timer &t = g_timers[n];
    switch ((address >> 4) & 3) {
        case kCount: {
            const u64 when = scheduled_at(kEventTimer0 + n);
            if (when > now()) return timer_count(t);
            // The event is due but has not run yet: show the count one cycle before it, so that a
            // read never sees the compare or overflow value ahead of its interrupt.
            return static_cast<u32>(((when - t.base - 1) / divisor(t)) & 0xFFFF);
        }
        case kMode: return t.mode;
        case kComp: return t.comp;
        default: return t.hold;
    }
}

void timer_write32(u32 address, u32 value) {
    const int n = static_cast<int>((address >> 11) & 3);
    Timer &t = g_timers[n];
    switch ((address >> 4) & 3) {
        case kCount: timer_set_count(t, value); break;
        case kMode: {
            const u32 c = timer_count(t);
            t.mode = (value & kModeWritable) | (t.mode & ~value & kModeFlags);
            // The count goes on from where it was, at the new clock's rate.
            timer_set_count(t, c);
            break;
        }
        case kComp: t.comp = value & 0xFFFF; break;
        default: t.hold = value & 0xFFFF; break;
    }
    timer_schedule(n, now());
}

void timer_event(int n, u64 when) {
    Timer &t = g_timers[n];
    if ((t.mode & kCue) == 0) return;
    const u32 f = static_cast<u32>(((when - t.base) / divisor(t)) & 0xFFFF);
    const u32 cause = kCauseTimer0 + static_cast<u32>(n);
    if (f == (t.comp & 0xFFFF)) {
        // A ZRET timer with CMPE off still restarts its count here, but sets no flag.
        if (t.mode & kCmpe) {
            t.mode |= kEquf;
            intc_raise(cause);
        }
        if (t.mode & kZret) t.base = when;
    }
    // With ZRET and COMP 0 the count never leaves 0, which is a compare, not a wrap.
    if (f == 0 && !((t.mode & kZret) && (t.comp & 0xFFFF) == 0)) {
        t.mode |= kOvff;
        if (t.mode & kOvfe) intc_raise(cause);
    }
    // The next boundary follows from this one, not from the clock: an event that runs late still
    // restarts or wraps the count where the console would, and the ones missed meanwhile follow.
    timer_schedule(n, when);
}

void timers_reset() {
    for (Timer &t : g_timers) t = Timer{};
    g_timers[3].mode = kTimer3BootMode;
}

void timers_state(state::Stream &s) { s.bytes(g_timers, sizeof g_timers); }

namespace {

u64 divisor(const Timer &t) {
    switch (t.mode & kClockMask) {
        case 0: return 2;
        case 1: return 32;
        case 2: return 512;
        default: return hblank_cycles();
    }
}

// Cycles before `base` are not expected, but the difference is taken modulo 2^64 like the base
// itself, so a count set early in the run (base "before" cycle 0) still comes out right.
u32 running_count(const Timer &t) { return static_cast<u32>(((now() - t.base) / divisor(t)) & 0xFFFF); }

u32 timer_count(const Timer &t) { return (t.mode & kCue) ? running_count(t) : t.count; }

void timer_set_count(Timer &t, u32 value) {
    t.count = value & 0xFFFF;
    t.base = now() - static_cast<u64>(t.count) * divisor(t);
}

// Arms the event for the next compare or overflow that matters after cycle `from`.
void timer_schedule(int n, u64 from) {
    Timer &t = g_timers[n];
    const s32 id = kEventTimer0 + n;
    // ZRET restarts the count at the compare whether or not that raises an interrupt, so a ZRET
    // timer needs its compare events too, or its count would run past COMP.
    const bool compare = (t.mode & (kCmpe | kZret)) != 0;
    const bool overflow = (t.mode & kOvfe) != 0;
    if ((t.mode & kCue) == 0 || (!compare && !overflow)) {
        schedule(id, kNever, [] {});
        return;
    }
    const u64 div = divisor(t);
    const u64 q = (from - t.base) / div;
    const u64 d = q & 0xFFFF;
    u64 to_compare = ((t.comp & 0xFFFF) - d) & 0xFFFF;
    if (to_compare == 0) to_compare = 0x10000;
    const u64 to_overflow = 0x10000 - d;
    u64 steps = to_overflow;
    if (compare && overflow)
        steps = to_compare < to_overflow ? to_compare : to_overflow;
    else if (compare)
        steps = to_compare;
    const u64 when = t.base + div * (q + steps);
    schedule(id, when, [n, when] { timer_event(n, when); });
}

}  // namespace

}  // namespace ps2::hw
