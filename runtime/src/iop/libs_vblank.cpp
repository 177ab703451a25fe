// vblank: the IOP's view of the EE's vertical blank. Each edge that the EE side raises sets its
// interrupt line, releases the threads waiting for that edge and runs the handlers registered for
// it, as nested guest calls, before the IOP runs again. A wait lasts one edge.
#include <algorithm>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/libs.hpp"

namespace ps2::iop {

namespace kernel {

std::vector<VblankHandler> g_vblank_handlers;
std::vector<s32> g_vblank_start_waiters;
std::vector<s32> g_vblank_end_waiters;

namespace {

constexpr s32 kStartEdge = 0;
constexpr s32 kEndEdge = 1;

void wait_for(Cpu &c, bool start) {
    // A handler cannot wait for anything; with no thread there is nobody to wait.
    if (in_interrupt()) return answer(c, kErrIllegalContext);
    answer(c, 0);
    if (current() == nullptr) return;
    (start ? g_vblank_start_waiters : g_vblank_end_waiters).push_back(g_current);
    block(c, WaitKind::Vblank, start ? kStartEdge : kEndEdge);
}

}  // namespace

void vblank_edge(bool start) {
    std::vector<s32> waiters;
    waiters.swap(start ? g_vblank_start_waiters : g_vblank_end_waiters);
    const s32 edge = start ? kStartEdge : kEndEdge;
    for (const s32 id : waiters)
        if (Thread *t = thread_by_id(id); t != nullptr && waits_on(*t, WaitKind::Vblank, edge)) wake(*t, 0);
    if (!waiters.empty()) reschedule();

    // A handler may register or release handlers: that counts from the next edge.
    const std::vector<VblankHandler> handlers = g_vblank_handlers;
    for (const VblankHandler &h : handlers)
        if ((h.edge == 0) == start) call_guest(h.handler, h.arg);
}

namespace vblank {

void wait_vblank_start(Cpu &c) { wait_for(c, true); }
void wait_vblank_end(Cpu &c) { wait_for(c, false); }

void register_vblank_handler(Cpu &c) {
    g_vblank_handlers.push_back({static_cast<s32>(c.r[kA0]), c.r[kA2], c.r[kA3]});
    answer(c, 0);
}

void release_vblank_handler(Cpu &c) {
    const s32 edge = static_cast<s32>(c.r[kA0]);
    const u32 handler = c.r[kA1];
    std::erase_if(g_vblank_handlers, [&](const VblankHandler &h) { return h.edge == edge && h.handler == handler; });
    answer(c, 0);
}

void leave(s32 thread_id) {
    std::erase(g_vblank_start_waiters, thread_id);
    std::erase(g_vblank_end_waiters, thread_id);
}

}  // namespace vblank

}  // namespace kernel

void vblank(bool start) {
    hw::raise_interrupt(start ? hw::kLineVblankStart : hw::kLineVblankEnd);
    kernel::vblank_edge(start);
}

}  // namespace ps2::iop
