// The two handler lists through which the game hears the interrupt controller (INTC) and the DMA
// controller, and the delivery of pending causes to them. Delivery happens only in the kernel's
// turn between dispatches; every handler runs to its end as a guest call.
#include <algorithm>
#include <bit>
#include <cstdio>

#include "cop0.hpp"
#include "hw.hpp"
#include "kernel.hpp"
#include "os/os.hpp"
#include "system.hpp"

namespace ps2::kernel {

std::vector<Handler> g_intc_handlers;
std::vector<Handler> g_dmac_handlers;
s32 g_next_handler = 1;

namespace {

using cop0::kStatusDeliverable;
using cop0::kStatusDeliverMask;
// Causes still pending after this many deliveries wait for the next turn, which must_unwind
// brings soon.
constexpr int kMaxDeliveries = 16;
constexpr u32 kDmaChannels = 10;

// Where the search for a pending DMA channel starts, so that channels are served in rotation,
// and whether the INTC goes first when both controllers have something pending.
u32 g_next_dmac = 0;
bool g_intc_turn = false;

bool trace_dma() {
    static const bool on = os::has_env("PS2_TRACE_DMA");
    return on;
}

// Runs the handlers of one cause in list order over a copy, so that a handler that changes the
// list affects only later deliveries. A negative result ends the chain.
void run_chain(Cpu &cpu, const std::vector<Handler> &list, u32 cause) {
    const std::vector<Handler> chain = list;
    for (const Handler &h : chain) {
        if (h.cause != cause) continue;
        if (halted()) return;
        const u32 v = run_guest(cpu, h.func, cause, h.arg, 0, h.gp, 0);
        if (static_cast<s32>(v) < 0) return;
    }
}

}  // namespace

void add_handler(Cpu &cpu, std::vector<Handler> &list) {
    const Handler h{g_next_handler++, cpu.r[4].w[0], cpu.r[5].w[0], cpu.r[7].w[0], cpu.r[28].w[0]};
    const s32 position = static_cast<s32>(cpu.r[6].w[0]);
    auto at = list.end();
    if (position == 0) {
        at = list.begin();
    } else if (position != -1) {
        at = std::find_if(list.begin(), list.end(), [position](const Handler &e) { return e.id == position; });
    }
    list.insert(at, h);
    set_result(cpu, h.id);
}

void remove_handler(Cpu &cpu, std::vector<Handler> &list) {
    const s32 id = static_cast<s32>(cpu.r[5].w[0]);
    const std::size_t removed = std::erase_if(list, [id](const Handler &e) { return e.id == id; });
    set_result(cpu, removed != 0 ? id : -1);
}

void deliver_interrupts(Cpu &cpu) {
    for (int n = 0; n < kMaxDeliveries; ++n) {
        if ((cpu.cop0[cop0::kStatus] & kStatusDeliverMask) != kStatusDeliverable || halted()) return;
        const u32 intc = hw::intc_pending();
        const u32 dmac = hw::dmac_pending();
        if (intc == 0 && dmac == 0) return;
        if (dmac == 0 || (intc != 0 && g_intc_turn)) {
            g_intc_turn = false;
            const u32 cause = static_cast<u32>(std::countr_zero(intc));
            hw::intc_ack(cause);
            run_chain(cpu, g_intc_handlers, cause);
            continue;
        }
        u32 channel = g_next_dmac;
        while ((dmac & (1u << channel)) == 0) channel = (channel + 1) % kDmaChannels;
        g_next_dmac = (channel + 1) % kDmaChannels;
        g_intc_turn = true;
        hw::dmac_ack(channel);
        if (trace_dma()) std::fprintf(stderr, "[dmac] interrupt ch%u thread %d\n", channel, g_current);
        run_chain(cpu, g_dmac_handlers, channel);
    }
}

}  // namespace ps2::kernel
