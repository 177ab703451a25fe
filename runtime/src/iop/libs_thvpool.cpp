// thvpool: pools of variable-size blocks. Blocks are placed first fit from the pool's lowest
// address and recorded on the host (address -> rounded size); the pool memory itself is never
// written. Waiters are served strictly in order: one whose request does not fit yet holds back
// those behind it.
#include <algorithm>

#include "iop/hw.hpp"
#include "iop/libs.hpp"

namespace ps2::iop::kernel {

std::map<s32, Vpl> g_vpls;

namespace {

constexpr s32 kLowestFit = 0;
constexpr u32 kStatusWords = 5;

Vpl *find(u32 id) { return find_object(g_vpls, id); }

bool still_waits(const VplWaiter &w, s32 id) {
    const Thread *t = thread_by_id(w.thread);
    return t != nullptr && waits_on(*t, WaitKind::Vpl, id);
}

// Serves the waiters in order while their requests fit; entries of threads that no longer wait
// here are dropped on the way. Answers whether anybody was served.
bool serve_waiters(Vpl &pool, s32 id) {
    bool served = false;
    while (!pool.waiters.empty()) {
        const VplWaiter w = pool.waiters.front();
        if (!still_waits(w, id)) {
            pool.waiters.pop_front();
            continue;
        }
        const u32 block = vpl_take(pool, w.size);
        if (block == 0) break;
        pool.waiters.pop_front();
        wake(*thread_by_id(w.thread), block);
        served = true;
    }
    return served;
}

}  // namespace

u32 vpl_take(Vpl &pool, u32 request) {
    u64 need = (u64{request} + 7) & ~u64{7};
    if (need == 0) need = 8;
    u64 cursor = pool.base;
    for (const auto &[address, size] : pool.used) {
        if (address >= cursor && address - cursor >= need) break;  // the gap before this block fits
        cursor = u64{address} + size;
    }
    if (cursor + need > u64{pool.base} + pool.size) return 0;
    pool.used[static_cast<u32>(cursor)] = static_cast<u32>(need);
    return static_cast<u32>(cursor);
}

namespace thvpool {

void create_vpl(Cpu &c) {
    const u32 block = c.r[kA0];
    Vpl p{};
    p.attr = read32(block);
    p.option = read32(block + 4);
    const u64 size = (u64{read32(block + 8)} + 7) & ~u64{7};
    p.base = size > 0xFFFFFFFF ? 0 : alloc(static_cast<u32>(size), kLowestFit, 0);
    if (p.base == 0) return answer(c, kErrNoMemory);
    p.size = static_cast<u32>(size);
    const s32 id = new_object_id();
    g_vpls[id] = std::move(p);
    answer(c, id);
}

void delete_vpl(Cpu &c) {
    const s32 id = static_cast<s32>(c.r[kA0]);
    const auto it = g_vpls.find(id);
    if (it == g_vpls.end()) return answer(c, kErrUnknownVpl);
    const std::deque<VplWaiter> waiters = std::move(it->second.waiters);
    free(it->second.base);
    g_vpls.erase(it);
    bool woken = false;
    for (const VplWaiter &w : waiters) {
        if (!still_waits(w, id)) continue;
        wake(*thread_by_id(w.thread), static_cast<u32>(kErrDeleted));
        woken = true;
    }
    if (woken) reschedule();
    answer(c, 0);
}

void allocate_vpl(Cpu &c) {
    if (in_interrupt()) return answer(c, kErrIllegalContext);
    const s32 id = static_cast<s32>(c.r[kA0]);
    Vpl *p = find(c.r[kA0]);
    if (p == nullptr) return answer(c, kErrUnknownVpl);
    const u32 size = c.r[kA1];
    if (const u32 got = vpl_take(*p, size); got != 0) return answer(c, static_cast<s32>(got));
    // No thread to put to sleep: refused as a wait outside a thread, nothing queued.
    if (current() == nullptr) return answer(c, kErrIllegalContext);
    p->waiters.push_back({g_current, size});
    block(c, WaitKind::Vpl, id);
}

void pallocate_vpl(Cpu &c) {
    Vpl *p = find(c.r[kA0]);
    if (p == nullptr) return answer(c, kErrUnknownVpl);
    const u32 got = vpl_take(*p, c.r[kA1]);
    answer(c, got != 0 ? static_cast<s32>(got) : kErrNoMemory);
}

void free_vpl(Cpu &c) {
    const s32 id = static_cast<s32>(c.r[kA0]);
    Vpl *p = find(c.r[kA0]);
    if (p == nullptr) return answer(c, kErrUnknownVpl);
    p->used.erase(c.r[kA1]);  // an address that starts no block changes nothing
    if (serve_waiters(*p, id)) reschedule();
    answer(c, 0);
}

void refer_vpl_status(Cpu &c) {
    const Vpl *p = find(c.r[kA0]);
    if (p == nullptr) return answer(c, kErrUnknownVpl);
    answer(c, 0);
    if (c.r[kA1] == 0) return;
    u64 in_use = 0;
    for (const auto &[address, size] : p->used) in_use += size;
    const u32 words[kStatusWords] = {p->attr, p->option, p->size, static_cast<u32>(p->size - in_use),
                                     static_cast<u32>(p->waiters.size())};
    for (u32 i = 0; i < kStatusWords; ++i) write32(c.r[kA1] + 4 * i, words[i]);
}

void leave(s32 thread_id) {
    for (auto &[id, p] : g_vpls) std::erase_if(p.waiters, [&](const VplWaiter &w) { return w.thread == thread_id; });
}

}  // namespace thvpool

}  // namespace ps2::iop::kernel
