// thfpool: pools of fixed-size blocks. The pool memory comes from the IOP allocator in one piece;
// which blocks are free is kept on the host (a stack), so nothing is written into guest memory. A
// freed block goes straight to the first thread that still waits for one.
#include <algorithm>

#include "iop/hw.hpp"
#include "iop/libs.hpp"

namespace ps2::iop::kernel {

std::map<s32, Fpl> g_fpls;

namespace {

constexpr s32 kLowestFit = 0;

Fpl *find(u32 id) { return find_object(g_fpls, id); }

// The block on top of the stack, or 0 when none is free.
u32 pop(Fpl &p) {
    if (p.free_blocks.empty()) return 0;
    const u32 block = p.free_blocks.back();
    p.free_blocks.pop_back();
    return block;
}

}  // namespace

namespace thfpool {

void create_fpl(Cpu &c) {
    const u32 block = c.r[kA0];
    Fpl p{};
    p.attr = read32(block);
    p.option = read32(block + 4);
    // In 64 bits: a size near 4 GiB must not round to 0, nor a huge count wrap to a small product.
    const u64 block_size = (u64{read32(block + 8)} + 3) & ~u64{3};
    const u64 count = read32(block + 12);
    const u64 bytes = block_size * count;
    if (bytes == 0 || bytes > kArenaEnd - kArenaStart) return answer(c, kErrNoMemory);
    p.block_size = static_cast<u32>(block_size);
    p.block_count = static_cast<u32>(count);
    p.base = alloc(static_cast<u32>(bytes), kLowestFit, 0);
    if (p.base == 0) return answer(c, kErrNoMemory);
    // The first allocation hands out the base, the next base + block_size, and so on.
    p.free_blocks.reserve(p.block_count);
    for (u32 n = p.block_count; n > 0; --n) p.free_blocks.push_back(p.base + (n - 1) * p.block_size);
    const s32 id = new_object_id();
    g_fpls[id] = std::move(p);
    answer(c, id);
}

void delete_fpl(Cpu &c) {
    if (Fpl *p = find(c.r[kA0])) {
        free(p->base);
        // Its waiters get kErrDeleted, as those of a deleted semaphore do.
        delete_object(g_fpls, c.r[kA0], WaitKind::Fpl);
        reschedule();
    }
    answer(c, 0);
}

void allocate_fpl(Cpu &c) {
    if (in_interrupt()) return answer(c, kErrIllegalContext);
    const s32 id = static_cast<s32>(c.r[kA0]);
    Fpl *p = find(c.r[kA0]);
    if (p == nullptr) return answer(c, kErrUnknownFpl);
    if (const u32 got = pop(*p); got != 0) return answer(c, static_cast<s32>(got));
    // No thread to put to sleep: refused as a wait outside a thread, nothing queued.
    if (current() == nullptr) return answer(c, kErrIllegalContext);
    p->waiters.push_back(g_current);
    block(c, WaitKind::Fpl, id);
}

void pallocate_fpl(Cpu &c) {
    Fpl *p = find(c.r[kA0]);
    if (p == nullptr) return answer(c, kErrUnknownFpl);
    answer(c, static_cast<s32>(pop(*p)));
}

void free_fpl(Cpu &c) {
    const s32 id = static_cast<s32>(c.r[kA0]);
    Fpl *p = find(c.r[kA0]);
    if (p == nullptr) return answer(c, kErrUnknownFpl);
    const u32 block = c.r[kA1];  // not checked against the pool
    answer(c, 0);
    if (Thread *t = next_waiter(p->waiters, WaitKind::Fpl, id)) {
        wake(*t, block);
        reschedule();
        return;
    }
    p->free_blocks.push_back(block);
}

void leave(s32 thread_id) {
    for (auto &[id, p] : g_fpls) std::erase(p.waiters, thread_id);
}

}  // namespace thfpool

}  // namespace ps2::iop::kernel
