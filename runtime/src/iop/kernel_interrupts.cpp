// IOP interrupts and nested guest calls. Host code runs guest handlers and callbacks as the
// hardware or the kernel would call them: a nested guest call runs IOP code at an address to its
// return on a stack of its own in the kernel area, with the clock standing still and the
// interrupted registers saved around it. Interrupt delivery calls the registered handlers of the
// pending lines between interpreter slices.
#include <cstdio>

#include "iop/hw.hpp"
#include "iop/kernel.hpp"

namespace ps2::iop::kernel {

std::map<u32, Interrupt> g_interrupts;
bool g_suspended = false;
u32 g_return_stub = 0;

namespace {

// The registers the outermost nested call saved: the running thread's, put back when it returns.
Cpu *g_interrupted = nullptr;

constexpr u32 kNestedStackBytes = 0x1000;
constexpr s64 kNestedSlice = 512;
constexpr int kDeliveriesPerPass = 64;
constexpr u32 kStatLines = 32;

}  // namespace

void register_interrupt(u32 line, u32 handler, u32 arg, u32 mode) {
    g_interrupts[line] = {handler, arg, mode};
    if (g_trace_modules) std::fprintf(stderr, "[iop] interrupt %u -> 0x%08X (arg 0x%X)\n", line, handler, arg);
}

void release_interrupt(u32 line) { g_interrupts.erase(line); }

void enable_interrupt(u32 line, bool on) { hw::set_interrupt_mask(line, on); }

void interrupt_state(bool suspended) { g_suspended = suspended; }

bool interrupts_suspended() { return g_suspended; }

bool in_interrupt() { return g_nesting > 0; }

void nested_return(Cpu &) { g_nested_done = true; }

Cpu &live_registers() { return g_nesting > 0 && g_interrupted != nullptr ? *g_interrupted : g_cpu; }

u32 call_guest(u32 address, u32 a0, u32 a1, u32 a2, u32 a3) {
    Cpu saved = g_cpu;
    const bool saved_done = g_nested_done;
    const s32 depth = g_nesting;
    if (depth == 0) g_interrupted = &saved;
    g_nesting = depth + 1;
    g_nested_done = false;

    g_cpu.r[kA0] = a0;
    g_cpu.r[kA1] = a1;
    g_cpu.r[kA2] = a2;
    g_cpu.r[kA3] = a3;
    g_cpu.r[kSp] = kNestedStackTop - static_cast<u32>(depth) * kNestedStackBytes;
    g_cpu.r[kRa] = g_return_stub;
    g_cpu.pc = address;
    g_cpu.npc = address + 4;

    // A switch that the called code asks for (it woke a thread, or faulted the interrupted one)
    // waits for the catch-up's next pass; so does one that was pending before the call.
    bool requested = g_switch;
    g_switch = false;
    s64 allowance = g_guest_call_allowance;
    while (true) {
        s64 budget = kNestedSlice;
        execute(g_cpu, budget);
        requested = requested || g_switch;
        g_switch = false;
        allowance -= kNestedSlice - budget;
        if (g_nested_done || allowance <= 0) break;
    }
    g_switch = requested;
    if (!g_nested_done) std::fprintf(stderr, "[iop] guest call to 0x%08X did not return\n", address);

    const u32 result = g_cpu.r[kV0];
    g_cpu = saved;
    g_nested_done = saved_done;
    g_nesting -= 1;
    if (depth == 0) g_interrupted = nullptr;
    return result;
}

void deliver_interrupts() {
    if (g_suspended || g_nesting > 0) return;
    for (int i = 0; i < kDeliveriesPerPass; ++i) {
        const s32 pending = hw::next_pending_interrupt();
        if (pending < 0) return;
        const u32 line = static_cast<u32>(pending);
        hw::acknowledge_interrupt(line);
        const auto it = g_interrupts.find(line);
        if (it == g_interrupts.end() || it->second.handler == 0) continue;
        const Interrupt handler = it->second;  // the handler may release its own entry
        if (g_trace_modules && line == hw::kLineSpu2)
            std::fprintf(stderr, "[iop] spu2 interrupt -> 0x%08X at %llu\n", handler.handler,
                         static_cast<unsigned long long>(g_now));
        const u32 result = call_guest(handler.handler, handler.arg);
        // A handler that answers 0 asks not to be called again until the line is enabled anew.
        if (line < kStatLines && result == 0) hw::set_interrupt_mask(line, false);
    }
}

}  // namespace ps2::iop::kernel
