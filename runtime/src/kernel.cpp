#include "kernel.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "clock.hpp"
#include "cop0.hpp"
#include "hw.hpp"
#include "options.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"

namespace ps2::kernel {

std::map<s32, Thread> g_threads;
s32 g_current = 0;
bool g_reschedule = false;
bool g_in_handler = false;
u64 g_order = 0;
std::vector<u32> g_guest_calls;
u32 g_boot_argc = 0;
u32 g_boot_argv = 0;

namespace {

using namespace cop0;
constexpr u32 kStatusAtBoot = 0x70010C01;

// A started thread's stack pointer lies this far below the top of its stack, as the console's
// kernel leaves it.
constexpr u32 kStackReserve = 0x2A0;

// Guest functions that the kernel calls get stacks in the kernel's own low memory, which the game
// never loads into: the first level ends at 0x80000, each nested level 16 KiB below the one
// around it, so that no two levels share a stack.
constexpr u32 kGuestCallStackTop = 0x80000;
constexpr u32 kGuestCallStackSize = 0x4000;

// The guest system-call table: 256 words of replacement addresses at EE RAM 0x1800.
constexpr u32 kSyscallTable = 0x1800;
constexpr u32 kSyscallTableBytes = 1024;

enum Reg : int { kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kGp = 28, kSp = 29, kRa = 31 };

void set_reg(Reg128 &r, u32 v) { r.sd[0] = static_cast<s32>(v); }

bool can_run(u32 status) { return status == kRunning || status == kReady; }

void trace_switch(const Cpu &cpu) {
    if (!g_options.trace_threads) return;
    if (g_current == 0) {
        std::fprintf(stderr, "[thread] -> idle\n");
    } else {
        std::fprintf(stderr, "[thread] -> %d at 0x%08X\n", g_current, cpu.pc);
    }
}

}  // namespace

void reset() {
    g_threads.clear();
    g_current = 0;
    g_reschedule = false;
    g_in_handler = false;
    g_guest_calls.clear();
    std::memset(g_ram + kSyscallTable, 0, kSyscallTableBytes);
    reset_services();
}

void start_main_thread(u32 entry, u32 gp, u32 argc, u32 argv) {
    g_boot_argc = argc;
    g_boot_argv = argv;
    Thread t{};
    t.id = 1;
    t.status = kRunning;
    t.entry = entry;
    t.gp = gp;
    g_threads[1] = t;
    g_current = 1;

    // sp, ra and gp stay 0: the game's start-up code sets them through SetupThread.
    g_cpu = Cpu{};
    g_cpu.vu0.vf[0].f[3] = 1.0f;
    g_cpu.pc = entry;
    set_reg(g_cpu.r[kA0], argc);
    set_reg(g_cpu.r[kA1], argv);
    g_cpu.cop0[kStatus] = kStatusAtBoot;
    g_cpu.cop0[kPrid] = kPridValue;
}

void service(Cpu &cpu) {
    if (g_in_handler) return;
    run_alarms(cpu);
    deliver_interrupts(cpu);
    // A thread whose function returned has reached the return address every thread starts with.
    const Thread *cur = current();
    if (cpu.pc == kIdlePc && cur && (cur->status == kRunning || cur->status == kSuspended)) {
        exit_current(cpu, false);
    }
    if (g_reschedule || cpu.pc == kIdlePc) reschedule(cpu);
    cpu.pc &= ~kUnwind;
}

bool must_unwind() {
    if (g_in_handler) return false;
    if (g_reschedule || alarm_pending()) return true;
    return (g_cpu.cop0[kStatus] & kStatusDeliverMask) == kStatusDeliverable &&
           (hw::intc_pending() != 0 || hw::dmac_pending() != 0);
}

bool interruptible() { return (g_cpu.cop0[kStatus] & kStatusDeliverMask) == kStatusDeliverable && !g_in_handler; }

bool in_handler() { return g_in_handler; }

int current_thread() { return g_current; }

void wake_idle() { g_reschedule = true; }

Thread *thread(s32 id) {
    if (id == 0) return current();
    auto it = g_threads.find(id);
    return it == g_threads.end() ? nullptr : &it->second;
}

Thread *current() {
    if (g_current == 0) return nullptr;
    auto it = g_threads.find(g_current);
    return it == g_threads.end() ? nullptr : &it->second;
}

Thread *best_ready() {
    Thread *best = nullptr;
    for (auto &[id, t] : g_threads) {
        if (!can_run(t.status)) continue;
        if (!best || t.priority < best->priority || (t.priority == best->priority && t.order < best->order)) best = &t;
    }
    return best;
}

u64 next_order() { return ++g_order; }

void make_ready(Thread &t) {
    if (t.status == kWaitingSuspended) {
        t.status = kSuspended;
    } else {
        t.status = kReady;
        t.order = next_order();
        g_reschedule = true;
    }
}

void reschedule(Cpu &cpu) {
    g_reschedule = false;
    if (g_in_handler) return;  // nothing is switched inside a handler
    Thread *cur = current();
    // A thread that suspends itself keeps the processor when nothing else can run.
    if (cur && cur->status == kSuspended && !best_ready()) cur->status = kRunning;
    Thread *best = best_ready();
    if (best == cur) return;
    if (cur && cur->status != kDormant) {
        save_context(cpu, cur->context);
        if (cur->status == kRunning) cur->status = kReady;
    }
    if (best) {
        best->status = kRunning;
        g_current = best->id;
        load_context(cpu, best->context);
    } else {
        g_current = 0;
        cpu.pc = kIdlePc;
    }
    trace_switch(cpu);
    cpu.pc |= kUnwind;
}

bool block_current(Cpu &cpu, u32 wait_type, s32 wait_id) {
    Thread *cur = current();
    if (!cur) return false;
    cur->status = kWaiting;
    cur->wait_type = wait_type;
    cur->wait_id = wait_id;
    save_context(cpu, cur->context);
    reschedule(cpu);
    return true;
}

bool exit_current(Cpu &cpu, bool remove) {
    Thread *cur = current();
    if (!cur) return false;
    cur->status = kDormant;
    cur->wait_type = kWaitNone;
    cur->priority = cur->init_priority;
    if (remove) {
        g_threads.erase(cur->id);
        g_current = 0;
    }
    bool any_alive = false;
    for (const auto &[id, t] : g_threads) any_alive = any_alive || t.status != kDormant;
    if (!any_alive) {
        halt("Exit");
        return true;
    }
    // Inside an interrupt handler the switch waits for the handler's end, as for every other call.
    reschedule_now(cpu);
    if (remove && !g_in_handler && g_current == 0) {
        cpu.pc = kIdlePc | kUnwind;
        if (g_options.trace_threads) std::fprintf(stderr, "[thread] -> idle\n");
    }
    return true;
}

s32 create_thread(u32 params) {
    s32 id = 1;
    while (id <= kMaxThreads && g_threads.count(id) != 0) ++id;
    if (id > kMaxThreads) return -1;
    Thread t{};
    t.id = id;
    t.status = kDormant;
    t.entry = ld32(params + 4);
    t.stack = ld32(params + 8);
    t.stack_size = ld32(params + 12);
    t.gp = ld32(params + 16);
    t.init_priority = static_cast<s32>(ld32(params + 20));
    t.priority = t.init_priority;
    t.attr = ld32(params + 28);
    t.option = ld32(params + 32);
    const Thread *creator = current();
    t.heap_end = creator ? creator->heap_end : 0;
    g_threads[id] = t;
    if (g_options.trace_threads || g_options.trace_syscalls) {
        std::fprintf(stderr, "[thread] create %d entry 0x%08X stack 0x%08X+0x%X prio %d\n", id, t.entry, t.stack,
                     t.stack_size, t.init_priority);
    }
    return id;
}

void reset_thread(Thread &t, u32 argument) {
    t.context = ThreadContext{};
    t.context.pc = t.entry;
    set_reg(t.context.r[kA0], argument);
    set_reg(t.context.r[kGp], t.gp);
    set_reg(t.context.r[kSp], t.stack + t.stack_size - kStackReserve);
    set_reg(t.context.r[kRa], kIdlePc);
    t.priority = t.init_priority;
    t.wakeup_count = 0;
    t.wait_type = kWaitNone;
}

s32 start_thread(Cpu &cpu, s32 id, u32 argument) {
    Thread *t = thread(id);
    // Starting a thread that runs or waits would throw away its registers and strand whatever it
    // waits on; the console's kernel refuses it too.
    if (!t || t->status != kDormant) return -1;
    const s32 started = t->id;
    reset_thread(*t, argument);
    t->status = kReady;
    t->order = next_order();
    reschedule(cpu);
    return started;
}

u32 run_guest(Cpu &cpu, u32 entry, u32 a0, u32 a1, u32 a2, u32 gp, u32 a3) {
    const std::size_t level = g_guest_calls.size();
    if (level >= kMaxGuestCalls) {
        halt(fmt::format(
            "guest calls nested {} deep inside the kernel (entry 0x{:08X}); there is no stack left for them", level + 1,
            entry));
        cpu.pc |= kUnwind;
        return 0xFFFFFFFFu;
    }
    ThreadContext saved;
    save_context(cpu, saved);
    const bool was_in_handler = g_in_handler;
    g_in_handler = true;
    const u32 status = cpu.cop0[kStatus];
    cpu.cop0[kStatus] = (status | kStatusExl) & ~(kStatusIe | kStatusEie);

    set_reg(cpu.r[kA0], a0);
    set_reg(cpu.r[kA1], a1);
    set_reg(cpu.r[kA2], a2);
    set_reg(cpu.r[kA3], a3);
    if (gp != 0) set_reg(cpu.r[kGp], gp);
    set_reg(cpu.r[kSp], kGuestCallStackTop - static_cast<u32>(level) * kGuestCallStackSize);
    set_reg(cpu.r[kRa], kHostReturnPc);
    cpu.pc = entry;
    g_guest_calls.push_back(entry);

    while (!halted()) {
        cpu.pc &= ~kUnwind;
        if (cpu.pc == kHostReturnPc) break;
        // The dispatcher runs nothing at the idle address; waiting here would never end.
        if (cpu.pc == kIdlePc) {
            halt(fmt::format("the guest function at 0x{:08X} that the kernel called went to the idle address", entry));
            break;
        }
        if (cpu.budget <= 0) set_budget(cpu, kMaxSlice);
        dispatch(cpu, 0, 0);
    }

    g_guest_calls.pop_back();
    const u32 result = cpu.r[2].w[0];
    load_context(cpu, saved);
    cpu.cop0[kStatus] = status;
    g_in_handler = was_in_handler;
    return result;
}

}  // namespace ps2::kernel
