// The "ioplibs" section of a machine state: every object the IOP system libraries hold (semaphores,
// event flags, message boxes, both kinds of pool, heaps, vblank handlers and waiters, alarms, both
// kinds of timer) and their id counters. Threads with their waits come from "iopkern" and the timed
// jobs from its event queue; the objects here name those threads by id and are taken as stored.
//
// The layout grew: rows 19-21 (interrupt timers) come with version 8, and version 9 appends the
// hard timers' start times and the reached bits not yet reported, so that GetTimerCounter and
// GetTimerStatus go on across a save and load. Older states load those as empty.
#include <cstring>

#include "iop/libs.hpp"
#include "state.hpp"

namespace ps2::iop::kernel {

namespace {

constexpr u32 kIrqTimersVersion = 8;
constexpr u32 kTimerStartsVersion = 9;

void padding(state::Stream &s, u32 bytes) {
    u8 zeros[4] = {};
    s.bytes(zeros, bytes);
}

void sema(state::Stream &s, Sema &e) {
    s.value(e.count);
    s.value(e.max_count);
    s.value(e.attr);
    s.value(e.option);
    s.deque(e.waiters);
}

void event_flag(state::Stream &s, EventFlag &e) {
    s.value(e.bits);
    s.value(e.attr);
    s.value(e.option);
    s.deque(e.waiters);
}

void mbx(state::Stream &s, Mbx &e) {
    s.value(e.attr);
    s.value(e.option);
    s.deque(e.messages);
    s.deque(e.waiters);
}

void fpl(state::Stream &s, Fpl &e) {
    s.value(e.attr);
    s.value(e.option);
    s.value(e.block_size);
    s.value(e.block_count);
    s.value(e.base);
    s.vec(e.free_blocks);
    s.deque(e.waiters);
}

void vpl(state::Stream &s, Vpl &e) {
    s.value(e.attr);
    s.value(e.option);
    s.value(e.base);
    s.value(e.size);
    s.map(e.used);
    s.deque(e.waiters);
}

void alarm(state::Stream &s, Alarm &e) {
    s.value(e.handler);
    s.value(e.arg);
    s.flag(e.active);
    padding(s, 3);
}

void hard_timer(state::Stream &s, HardTimer &e) {
    s.value(e.compare);
    s.value(e.handler);
    s.value(e.arg);
    s.value(e.source);
    s.value(e.prescale);
    s.flag(e.running);
    padding(s, 3);
    s.value(e.generation);
}

void irq_timer(state::Stream &s, IrqTimer &e) {
    s.value(e.compare);
    s.value(e.mode);
    s.value(e.source);
    s.value(e.prescale);
    s.value(e.line);
    padding(s, 4);
    s.value(e.generation);
}

static_assert(sizeof(VblankHandler) == 12 && sizeof(VplWaiter) == 8, "stored as their raw bytes");

}  // namespace

void libs_state(state::Stream &s) {
    s.tag("ioplibs");
    s.map(g_semas, sema);
    s.map(g_event_flags, event_flag);
    s.map(g_mbxs, mbx);
    s.map(g_fpls, fpl);
    s.map(g_vpls, vpl);
    s.map(g_heaps, [](state::Stream &st, std::set<u32> &blocks) { st.set(blocks); });
    s.vec(g_vblank_handlers);
    s.vec(g_vblank_start_waiters);
    s.vec(g_vblank_end_waiters);
    s.map(g_alarms, alarm);
    s.map(g_hard_timers, hard_timer);
    s.value(g_next_alarm);
    s.value(g_next_object);
    s.value(g_rotate_order);
    s.value(g_strtok_next);
    s.value(g_next_hard_timer);
    s.bytes(g_dma_direction, sizeof g_dma_direction);
    if (s.writing || s.version >= kIrqTimersVersion) {
        s.map(g_irq_timers, irq_timer);
        s.value(g_irq_timers_16);
        s.value(g_irq_timers_32);
    } else {
        g_irq_timers.clear();
        g_irq_timers_16 = 0;
        g_irq_timers_32 = 0;
    }
    if (s.writing || s.version >= kTimerStartsVersion) {
        s.map(g_hard_timer_start);
        s.map(g_irq_timer_reached);
    } else {
        g_hard_timer_start.clear();
        g_irq_timer_reached.clear();
    }
}

}  // namespace ps2::iop::kernel
