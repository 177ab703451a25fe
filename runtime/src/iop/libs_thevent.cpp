// thevent: event flags, 32 bits that threads set, clear and wait for. A waiter names a pattern and
// a mode: bit 0 chooses OR (any bit of the pattern) over AND (all of them); when the condition
// holds, the bits are first reported to the waiter's result word, then bit 4 clears the pattern's
// bits and bit 5 clears them all. Any number of threads may wait on one flag, first in first out.
#include <algorithm>

#include "iop/hw.hpp"
#include "iop/libs.hpp"

namespace ps2::iop::kernel {

std::map<s32, EventFlag> g_event_flags;

namespace {

constexpr u32 kModeOr = 0x01;
constexpr u32 kModeClearPattern = 0x10;
constexpr u32 kModeClearAll = 0x20;

EventFlag *find(u32 id) { return find_object(g_event_flags, id); }

bool holds(u32 bits, u32 pattern, u32 mode) {
    return (mode & kModeOr) != 0 ? (bits & pattern) != 0 : (bits & pattern) == pattern;
}

// What a met condition does: the bits as they were go to the result word, then the clears.
void met(EventFlag &f, u32 pattern, u32 mode, u32 result) {
    if (result != 0) write32(result, f.bits);
    if ((mode & kModeClearPattern) != 0) f.bits &= ~pattern;
    if ((mode & kModeClearAll) != 0) f.bits = 0;
}

void set(Cpu &c, bool in_interrupt) {
    const s32 id = static_cast<s32>(c.r[kA0]);
    EventFlag *f = find(c.r[kA0]);
    if (f == nullptr) return answer(c, kErrUnknownEventFlag);
    f->bits |= c.r[kA1];
    answer(c, 0);
    // Each waiter is tested against the bits as the clears of those before it left them.
    for (auto it = f->waiters.begin(); it != f->waiters.end();) {
        Thread *t = thread_by_id(*it);
        if (t == nullptr || !waits_on(*t, WaitKind::EventFlag, id)) {
            it = f->waiters.erase(it);  // no longer waits here
            continue;
        }
        if (!holds(f->bits, t->ef_bits, t->ef_mode)) {
            ++it;
            continue;
        }
        met(*f, t->ef_bits, t->ef_mode, t->ef_result);
        wake(*t, 0);
        it = f->waiters.erase(it);
        if (!in_interrupt) reschedule();
    }
}

// WaitEventFlag and PollEventFlag: the condition is met now, with its actions run.
bool try_now(Cpu &c, EventFlag &f) {
    if (!holds(f.bits, c.r[kA1], c.r[kA2])) return false;
    met(f, c.r[kA1], c.r[kA2], c.r[kA3]);
    return true;
}

}  // namespace

namespace thevent {

void create_event_flag(Cpu &c) {
    const u32 block = c.r[kA0];
    EventFlag f{};
    f.attr = read32(block);
    f.option = read32(block + 4);
    f.bits = read32(block + 8);
    const s32 id = new_object_id();
    g_event_flags[id] = std::move(f);
    answer(c, id);
}

void delete_event_flag(Cpu &c) {
    if (!delete_object(g_event_flags, c.r[kA0], WaitKind::EventFlag)) return answer(c, kErrUnknownEventFlag);
    answer(c, 0);
}

void set_event_flag(Cpu &c) { set(c, false); }
void iset_event_flag(Cpu &c) { set(c, true); }

void clear_event_flag(Cpu &c) {
    EventFlag *f = find(c.r[kA0]);
    if (f == nullptr) return answer(c, kErrUnknownEventFlag);
    f->bits &= c.r[kA1];
    answer(c, 0);
}

void wait_event_flag(Cpu &c) {
    if (cannot_wait()) return answer(c, kErrIllegalContext);
    EventFlag *f = find(c.r[kA0]);
    if (f == nullptr) return answer(c, kErrUnknownEventFlag);
    answer(c, 0);
    if (try_now(c, *f)) return;
    Thread &t = *current();
    t.ef_bits = c.r[kA1];
    t.ef_mode = c.r[kA2];
    t.ef_result = c.r[kA3];
    f->waiters.push_back(t.id);
    block(c, WaitKind::EventFlag, static_cast<s32>(c.r[kA0]));
}

void poll_event_flag(Cpu &c) {
    EventFlag *f = find(c.r[kA0]);
    if (f == nullptr) return answer(c, kErrUnknownEventFlag);
    answer(c, try_now(c, *f) ? 0 : kErrConditionNotMet);
}

void refer_event_flag_status(Cpu &c) {
    const EventFlag *f = find(c.r[kA0]);
    if (f == nullptr) return answer(c, kErrUnknownEventFlag);
    const u32 record = c.r[kA1];
    write32(record, f->attr);
    write32(record + 4, f->option);
    write32(record + 8, 0);  // the initial bits are not kept
    write32(record + 12, f->bits);
    write32(record + 16, static_cast<u32>(f->waiters.size()));
    answer(c, 0);
}

void leave(s32 thread_id) {
    for (auto &[id, f] : g_event_flags) std::erase(f.waiters, thread_id);
}

}  // namespace thevent

}  // namespace ps2::iop::kernel
