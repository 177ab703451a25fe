// thmsgbx: message boxes. A message is only a guest address: the box queues addresses in the order
// sent and hands each to the first thread that still waits in ReceiveMbx, writing it at the address
// that thread gave. The box never reads or writes the message memory.
#include <algorithm>

#include "iop/hw.hpp"
#include "iop/libs.hpp"

namespace ps2::iop::kernel {

std::map<s32, Mbx> g_mbxs;

namespace {

constexpr u32 kStatusWords = 7;

Mbx *find(u32 id) { return find_object(g_mbxs, id); }

void send(Cpu &c, bool in_interrupt) {
    const s32 id = static_cast<s32>(c.r[kA0]);
    Mbx *m = find(c.r[kA0]);
    if (m == nullptr) return answer(c, kErrUnknownMbx);
    const u32 message = c.r[kA1];
    answer(c, 0);
    if (Thread *t = next_waiter(m->waiters, WaitKind::Mbx, id)) {
        if (t->mbx_result != 0) write32(t->mbx_result, message);
        wake(*t, 0);
        if (!in_interrupt) reschedule();
        return;
    }
    m->messages.push_back(message);
}

// The first queued message goes to `to`; false when none is queued.
bool take(Mbx &m, u32 to) {
    if (m.messages.empty()) return false;
    write32(to, m.messages.front());
    m.messages.pop_front();
    return true;
}

}  // namespace

namespace thmsgbx {

void create_mbx(Cpu &c) {
    const u32 block = c.r[kA0];
    Mbx m{};
    m.attr = read32(block);
    m.option = read32(block + 4);
    const s32 id = new_object_id();
    g_mbxs[id] = std::move(m);
    answer(c, id);
}

void delete_mbx(Cpu &c) {
    // The receivers still waiting get kErrDeleted, as those of a deleted semaphore do.
    if (delete_object(g_mbxs, c.r[kA0], WaitKind::Mbx)) reschedule();
    answer(c, 0);
}

void send_mbx(Cpu &c) { send(c, false); }
void isend_mbx(Cpu &c) { send(c, true); }

void receive_mbx(Cpu &c) {
    // An interrupt handler cannot wait: it gets nothing, not even a message that is there.
    if (in_interrupt()) return answer(c, kErrIllegalContext);
    const u32 to = c.r[kA0];
    const s32 id = static_cast<s32>(c.r[kA1]);
    Mbx *m = find(c.r[kA1]);
    if (m == nullptr) return answer(c, kErrUnknownMbx);
    answer(c, 0);
    if (take(*m, to)) return;
    Thread *t = current();
    if (t == nullptr) return;  // nobody to put to sleep: 0, nothing written
    t->mbx_result = to;
    m->waiters.push_back(t->id);
    block(c, WaitKind::Mbx, id);
}

void poll_mbx(Cpu &c) {
    Mbx *m = find(c.r[kA1]);
    if (m == nullptr) return answer(c, kErrUnknownMbx);
    answer(c, take(*m, c.r[kA0]) ? 0 : kErrMbxEmpty);
}

void refer_mbx_status(Cpu &c) {
    const Mbx *m = find(c.r[kA0]);
    if (m == nullptr) return answer(c, kErrUnknownMbx);
    const u32 words[kStatusWords] = {
        m->attr,
        m->option,
        static_cast<u32>(m->waiters.size()),
        static_cast<u32>(m->messages.size()),
        m->messages.empty() ? 0 : m->messages.front(),
        0,
        0,
    };
    for (u32 i = 0; i < kStatusWords; ++i) write32(c.r[kA1] + 4 * i, words[i]);
    answer(c, 0);
}

void leave(s32 thread_id) {
    for (auto &[id, m] : g_mbxs) std::erase(m.waiters, thread_id);
}

}  // namespace thmsgbx

}  // namespace ps2::iop::kernel
