// Counting semaphores on which guest threads wait. A waiter blocks inside its WaitSema call, so
// whoever wakes it writes the call's result into its saved v0: the semaphore id on a signal, the
// console kernel's "deleted" code on DeleteSema.
#include <algorithm>
#include <cstdio>

#include "kernel.hpp"
#include "ps2/memory.hpp"

namespace ps2::kernel {

std::map<s32, Semaphore> g_semas;
Semaphore *g_sema_index[kMaxSemas] = {};

namespace {

// What a waiter's WaitSema answers when its semaphore is deleted under it.
constexpr s32 kSemaDeleted = -425;

// A waiter that is woken gets its WaitSema result and is ready again (or stays suspended).
void wake(Thread &t, s32 result) {
    t.wait_type = kWaitNone;
    set_saved_result(t, result);
    make_ready(t);
}

}  // namespace

void index_semas() {
    std::fill(std::begin(g_sema_index), std::end(g_sema_index), nullptr);
    for (auto &[id, s] : g_semas) {
        if (id >= 0 && id < kMaxSemas) g_sema_index[id] = &s;
    }
}

Semaphore *sema(s32 id) {
    if (id >= 0 && id < kMaxSemas) return g_sema_index[id];
    auto it = g_semas.find(id);
    return it == g_semas.end() ? nullptr : &it->second;
}

void create_sema(Cpu &cpu, u32 params) {
    s32 id = 0;
    while (id < kMaxSemas && g_semas.count(id) != 0) ++id;
    if (id == kMaxSemas) {
        set_result(cpu, -1);
        return;
    }
    Semaphore s{};
    s.max_count = static_cast<s32>(ld32(params + 4));
    s.init_count = static_cast<s32>(ld32(params + 8));
    s.count = s.init_count;
    s.attr = ld32(params + 16);
    s.option = ld32(params + 20);
    g_semas[id] = std::move(s);
    index_semas();
    set_result(cpu, id);
}

void delete_sema(Cpu &cpu, s32 id) {
    Semaphore *s = sema(id);
    if (!s) {
        set_result(cpu, -1);
        return;
    }
    for (s32 waiter : s->waiters) {
        if (Thread *t = thread(waiter); t && waiter != 0) wake(*t, kSemaDeleted);
    }
    g_semas.erase(id);
    index_semas();
    set_result(cpu, id);
    reschedule_now(cpu);
}

void signal_sema(Cpu &cpu, s32 id, bool from_interrupt) {
    Semaphore *s = sema(id);
    if (!s) {
        set_result(cpu, -1);
        return;
    }
    set_result(cpu, id);
    if (s->waiters.empty()) {
        // Not limited by the maximum: the console's kernel keeps counting too.
        s->count += 1;
        return;
    }
    const s32 waiter = s->waiters.front();
    s->waiters.erase(s->waiters.begin());
    if (Thread *t = thread(waiter); t && waiter != 0) wake(*t, id);
    if (!from_interrupt) reschedule_now(cpu);
}

void wait_sema(Cpu &cpu, s32 id) {
    Semaphore *s = sema(id);
    if (!s) {
        set_result(cpu, -1);
        return;
    }
    set_result(cpu, id);
    if (s->count > 0) {
        s->count -= 1;
        return;
    }
    if (g_in_handler) {
        // A handler cannot wait: there is no thread of its own to put aside.
        std::fprintf(stderr,
                     "[kernel] WaitSema(%d) inside an interrupt handler (ra 0x%08X, thread %d, handler 0x%08X)\n", id,
                     cpu.r[31].w[0], g_current, g_guest_calls.empty() ? 0u : g_guest_calls.back());
        return;
    }
    Thread *cur = current();
    if (!cur) {
        set_result(cpu, -1);
        return;
    }
    s->waiters.push_back(cur->id);
    block_current(cpu, kWaitSema, id);
}

void leave_semas(s32 thread_id) {
    for (auto &[id, s] : g_semas) std::erase(s.waiters, thread_id);
}

}  // namespace ps2::kernel
