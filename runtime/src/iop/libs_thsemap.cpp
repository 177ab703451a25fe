// thsemap: counting semaphores. The records live on the host, keyed by id; guest memory holds only
// the parameter block that CreateSema reads and the status record that ReferSemaStatus writes.
// Waiters are served first in first out, and a unit that a signal gives goes straight to the first
// thread that still waits on the semaphore.
#include <algorithm>

#include "iop/hw.hpp"
#include "iop/libs.hpp"

namespace ps2::iop::kernel {

std::map<s32, Sema> g_semas;

namespace {

Sema *find(u32 id) { return find_object(g_semas, id); }

void signal(Cpu &c, bool in_interrupt) {
    const s32 id = static_cast<s32>(c.r[kA0]);
    Sema *s = find(c.r[kA0]);
    if (s == nullptr) return answer(c, kErrUnknownSema);
    answer(c, 0);
    if (Thread *t = next_waiter(s->waiters, WaitKind::Sema, id)) {
        wake(*t, 0);  // the unit goes to the woken thread; the count stays
        if (!in_interrupt) reschedule();
        return;
    }
    if (s->max_count > 0 && s->count >= s->max_count) return;  // dropped, still 0
    s->count += 1;
}

}  // namespace

namespace thsemap {

void create_sema(Cpu &c) {
    const u32 block = c.r[kA0];
    Sema s{};
    s.attr = read32(block);
    s.option = read32(block + 4);
    s.count = static_cast<s32>(read32(block + 8));
    s.max_count = static_cast<s32>(read32(block + 12));
    const s32 id = new_object_id();
    g_semas[id] = std::move(s);
    answer(c, id);
}

void delete_sema(Cpu &c) {
    if (!delete_object(g_semas, c.r[kA0], WaitKind::Sema)) return answer(c, kErrUnknownSema);
    reschedule();
    answer(c, 0);
}

void signal_sema(Cpu &c) { signal(c, false); }
void isignal_sema(Cpu &c) { signal(c, true); }

void wait_sema(Cpu &c) {
    if (cannot_wait()) return answer(c, kErrIllegalContext);
    Sema *s = find(c.r[kA0]);
    if (s == nullptr) return answer(c, kErrUnknownSema);
    answer(c, 0);
    if (s->count > 0) {
        s->count -= 1;
        return;
    }
    s->waiters.push_back(g_current);
    block(c, WaitKind::Sema, static_cast<s32>(c.r[kA0]));
}

void poll_sema(Cpu &c) {
    Sema *s = find(c.r[kA0]);
    if (s == nullptr) return answer(c, kErrUnknownSema);
    if (s->count < 1) return answer(c, kErrSemaZero);
    s->count -= 1;
    answer(c, 0);
}

void refer_sema_status(Cpu &c) {
    const Sema *s = find(c.r[kA0]);
    if (s == nullptr) return answer(c, kErrUnknownSema);
    const u32 record = c.r[kA1];
    write32(record, s->attr);
    write32(record + 4, s->option);
    write32(record + 8, 0);  // the initial count is not kept
    write32(record + 12, static_cast<u32>(s->max_count));
    write32(record + 16, static_cast<u32>(s->count));
    write32(record + 20, static_cast<u32>(s->waiters.size()));
    answer(c, 0);
}

void leave(s32 thread_id) {
    for (auto &[id, s] : g_semas) std::erase(s.waiters, thread_id);
}

}  // namespace thsemap

}  // namespace ps2::iop::kernel
