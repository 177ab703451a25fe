// IOP memory: the allocator that hands out the arena 0x20000-0x200000 in 256-byte granules, and
// the kernel area below it that the host kernel fills for itself. The allocator only records which
// ranges are in use; the bytes stay in g_ram and a new block is not cleared.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "iop/hw.hpp"
#include "iop/kernel.hpp"

namespace ps2::iop::kernel {

std::map<u32, u32> g_used;
u32 g_kernel_top = kKernelAreaStart;

namespace {

constexpr s32 kHighest = 1;
constexpr s32 kAtAddress = 2;

u64 end_of(const std::pair<const u32, u32> &block) { return static_cast<u64>(block.first) + block.second; }

// Highest fit: below each block from the top down, the first gap that holds the size.
bool place_highest(u64 size, u64 &start) {
    u64 h = kArenaEnd;
    for (auto it = g_used.rbegin(); it != g_used.rend(); ++it) {
        if (h >= kArenaStart + size && end_of(*it) + size <= h) {
            start = h - size;
            return true;
        }
        h = it->first;
    }
    if (h < kArenaStart + size) return false;
    start = h - size;
    return true;
}

// At an address: the block must lie inside the arena and touch no other block.
bool place_at(u32 address, u64 size, u64 &start) {
    if (address < kArenaStart) return false;
    start = address & ~(kGranule - 1);
    if (start + size > kArenaEnd) return false;
    const auto next = g_used.lower_bound(static_cast<u32>(start));
    if (next != g_used.end() && next->first < start + size) return false;
    if (next != g_used.begin() && end_of(*std::prev(next)) > start) return false;
    return true;
}

// Lowest fit: step past every block that starts before the candidate's end.
bool place_lowest(u64 size, u64 &start) {
    u64 b = kArenaStart;
    for (auto it = g_used.begin(); it != g_used.end() && it->first < b + size; ++it) b = std::max(b, end_of(*it));
    if (b + size > kArenaEnd) return false;
    start = b;
    return true;
}

// Whether the kernel area has `bytes` more; reported when it has not.
bool kernel_area_has(u64 bytes) {
    if (g_kernel_top + bytes <= kKernelAreaLimit) return true;
    std::fprintf(stderr, "[iop] kernel area exhausted\n");
    return false;
}

}  // namespace

u32 alloc(u32 size, s32 mode, u32 address) {
    // In 64 bits: a request near 4 GiB must not round to a small block.
    u64 rounded = (static_cast<u64>(size) + kGranule - 1) & ~static_cast<u64>(kGranule - 1);
    if (rounded == 0) rounded = kGranule;
    u64 start = 0;
    bool placed = false;
    if (mode == kHighest)
        placed = place_highest(rounded, start);
    else if (mode == kAtAddress)
        placed = place_at(address, rounded, start);
    else
        placed = place_lowest(rounded, start);
    if (!placed) {
        std::fprintf(stderr, "[iop] out of memory allocating 0x%llX\n", static_cast<unsigned long long>(rounded));
        return 0;
    }
    g_used[static_cast<u32>(start)] = static_cast<u32>(rounded);
    return static_cast<u32>(start);
}

void free(u32 address) { g_used.erase(address & kPhysicalMask); }

u32 free_total() {
    u64 used = 0;
    for (const auto &block : g_used) used += block.second;
    return static_cast<u32>((kArenaEnd - kArenaStart) - used);
}

u32 free_max() {
    u64 c = kArenaStart;
    u64 best = 0;
    for (const auto &block : g_used) {
        if (block.first > c) best = std::max<u64>(best, block.first - c);
        c = std::max(c, end_of(block));
    }
    return static_cast<u32>(std::max<u64>(best, kArenaEnd - c));
}

u32 kernel_alloc(u32 size) {
    const u64 rounded = (static_cast<u64>(size) + 15) & ~u64{15};
    if (!kernel_area_has(rounded)) return 0;
    const u32 at = g_kernel_top;
    g_kernel_top += static_cast<u32>(rounded);
    std::memset(g_ram + at, 0, size);
    return at;
}

// Built-in stubs live in the kernel area too: a trap word and a zero word; words 2 and 3 are left.
u32 hle_stub(HleFn fn) {
    // Checked before anything is registered, so that a refused stub takes no trap id.
    if (!kernel_area_has(16)) return 0;
    const u32 id = register_hle("kernel", 4096 + static_cast<u32>(g_hle.size()), std::move(fn));
    const u32 at = g_kernel_top;
    g_kernel_top += 16;
    const u32 words[2] = {kTrapWord | id, 0};
    std::memcpy(g_ram + at, words, sizeof words);
    g_hle_stubs.emplace_back(at, id);
    return at;
}

}  // namespace ps2::iop::kernel
