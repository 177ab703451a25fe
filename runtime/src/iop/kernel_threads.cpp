// IOP threads: records, the primitives the system libraries build on (create, start, delete,
// ready, block, wake), the choice of the next thread and the exit stub. The highest-priority ready
// thread runs until it blocks, exits or a higher-priority one becomes ready; threads of equal
// priority keep the order in which they became ready.
#include <algorithm>
#include <cstdio>

#include "iop/kernel.hpp"

namespace ps2::iop::kernel {

std::map<s32, Thread> g_threads;
s32 g_next_thread = 1;
u64 g_order = 0;
u64 g_switch_count = 0;
u32 g_exit_stub = 0;

namespace {

std::vector<LeaveFn> g_wait_queues;

constexpr u32 kStartStatus = 0x401;  // Status at a thread's start
constexpr u32 kStackRoom = 16;       // sp starts this far below the stack's top
constexpr s32 kHighestFit = 1;

}  // namespace

Thread *thread(s32 id) {
    const auto it = g_threads.find(id == 0 ? g_current : id);
    return it == g_threads.end() ? nullptr : &it->second;
}

Thread *current() { return g_current == 0 ? nullptr : thread(g_current); }

std::vector<s32> thread_ids() {
    std::vector<s32> ids;
    ids.reserve(g_threads.size());
    for (const auto &[id, t] : g_threads) ids.push_back(id);
    return ids;
}

u64 switch_count() { return g_switch_count; }

s32 create_thread(u32 entry, u32 stack_size, s32 priority, u32 gp, u32 attr, u32 option) {
    // A thread without its stack would run with sp near address 0, over the kernel area: refused
    // instead (the allocator has said why).
    const u32 stack = alloc(stack_size, kHighestFit, 0);
    if (stack == 0) return 0;
    const u64 rounded = (static_cast<u64>(stack_size) + kGranule - 1) & ~static_cast<u64>(kGranule - 1);
    const s32 id = g_next_thread++;
    Thread &t = g_threads[id];
    t = Thread{};
    t.id = id;
    t.status = kDormant;
    t.priority = t.init_priority = priority;
    t.entry = entry;
    t.stack = stack;
    t.stack_size = static_cast<u32>(rounded);
    t.gp = gp;
    t.attr = attr;
    t.option = option;
    if (g_trace_modules) std::fprintf(stderr, "[iop] thread %d entry 0x%08X prio %d\n", id, entry, priority);
    return id;
}

Thread *start_thread(s32 id, u32 a0, u32 a1) {
    Thread *t = thread(id);
    if (t == nullptr) return nullptr;
    leave_wait_queues(t->id);
    t->wait_kind = WaitKind::None;
    t->wait_value = 0;
    t->regs = Cpu{};
    t->regs.pc = t->entry;
    t->regs.npc = t->entry + 4;
    t->regs.r[kA0] = a0;
    t->regs.r[kA1] = a1;
    t->regs.r[kGp] = t->gp;
    t->regs.r[kSp] = t->stack + t->stack_size - kStackRoom;
    t->regs.r[kRa] = g_exit_stub;
    t->regs.sr = kStartStatus;
    t->priority = t->init_priority;
    t->wakeups = 0;
    // The running thread restarts for real: its live registers take the fresh values, or the
    // next switch would save the old ones over them.
    if (t->id == g_current) live_registers() = t->regs;
    ready(*t);
    return t;
}

bool delete_thread(s32 id) {
    const auto it = g_threads.find(id);
    if (it == g_threads.end() || it->second.status != kDormant || id == g_current) return false;
    leave_wait_queues(id);
    if (it->second.stack != 0) free(it->second.stack);
    g_threads.erase(it);
    return true;
}

void register_wait_queue(LeaveFn leave) {
    if (std::find(g_wait_queues.begin(), g_wait_queues.end(), leave) == g_wait_queues.end())
        g_wait_queues.push_back(leave);
}

void leave_wait_queues(s32 thread_id) {
    for (LeaveFn leave : g_wait_queues) leave(thread_id);
}

void ready(Thread &t) {
    t.status = kReady;
    t.ready_order = ++g_order;
    reschedule();
}

void block(Cpu &cpu, WaitKind kind, s32 value) {
    Thread *t = current();
    if (t == nullptr || g_nesting > 0) {
        std::fprintf(stderr, "[iop] blocking call outside a thread (kind %d)\n", static_cast<int>(kind));
        return;
    }
    t->status = kWait;
    t->wait_kind = kind;
    t->wait_value = value;
    t->regs = cpu;
    reschedule();
}

void wake(Thread &t, u32 value) {
    if (t.status != kWait && t.status != kWaitSuspend) return;
    t.wait_kind = WaitKind::None;
    t.regs.r[kV0] = value;
    if (t.status == kWaitSuspend) {
        t.status = kSuspend;
        return;
    }
    ready(t);
}

void pick_thread() {
    Thread *best = nullptr;
    for (auto &[id, t] : g_threads) {
        if (t.status != kRun && t.status != kReady) continue;
        if (best == nullptr || t.priority < best->priority ||
            (t.priority == best->priority && t.ready_order < best->ready_order))
            best = &t;
    }
    Thread *running = current();
    if (best != nullptr && best == running && running->status == kRun) return;
    ++g_switch_count;
    if (running != nullptr && running->status != kDormant) {
        running->regs = g_cpu;
        running->int_suspended = g_suspended;
        // A preempted thread keeps its stamp: among equal priorities it stays ahead of later ones.
        if (running->status == kRun) running->status = kReady;
    }
    if (best == nullptr) {
        g_current = 0;
        g_suspended = false;
        return;
    }
    best->status = kRun;
    g_current = best->id;
    g_cpu = best->regs;
    g_suspended = best->int_suspended;
}

// The exit stub's function: the running thread's entry has returned.
void thread_exit(Cpu &cpu) {
    if (Thread *t = current()) {
        t->regs = cpu;
        t->status = kDormant;
        leave_wait_queues(t->id);
        // Taken out first: it runs once, and may well delete or restart records.
        std::function<void()> on_exit = std::move(t->on_exit);
        t->on_exit = nullptr;
        if (on_exit) on_exit();
    }
    reschedule();
}

}  // namespace ps2::iop::kernel
