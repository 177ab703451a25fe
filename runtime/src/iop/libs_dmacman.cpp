// dmacman and heaplib. The DMA manager only writes a channel's registers through the memory map,
// so the IOP's DMA model runs the transfer as if the guest had written them itself. A heap is a
// list of blocks taken from the general IOP allocator, so that deleting the heap gives them back;
// its size is not enforced.
#include "iop/hw.hpp"
#include "iop/libs.hpp"

namespace ps2::iop::kernel {

u32 g_dma_direction[16] = {};
std::map<u32, std::set<u32>> g_heaps;

namespace {

constexpr u32 kChannelMask = 0xF;
constexpr u32 kLowChannels = 0x1F801080;   // channels 0-6
constexpr u32 kHighChannels = 0x1F801500;  // channels 7 and up
constexpr u32 kChannelStride = 16;
constexpr u32 kBcr = 4;
constexpr u32 kChcr = 8;
constexpr u32 kChcrSliceStart = 0x01000200;  // start, block (slice) mode
constexpr u32 kHeapHandleBytes = 16;
constexpr s32 kLowestFit = 0;

u32 channel_registers(u32 channel) {
    return channel < 7 ? kLowChannels + kChannelStride * channel : kHighChannels + kChannelStride * (channel - 7);
}

}  // namespace

namespace dmacman {

void dpcr2(Cpu &c) { answer(c, 0); }

void set_slice_dma(Cpu &c) {
    const u32 channel = c.r[kA0] & kChannelMask;
    const u32 base = channel_registers(channel);
    write32(base, c.r[kA1]);
    write32(base + kBcr, (c.r[kA2] & 0xFFFF) | c.r[kA3] << 16);
    g_dma_direction[channel] = arg(c, 4);
    answer(c, 1);
}

void start_dma(Cpu &c) {
    const u32 channel = c.r[kA0] & kChannelMask;
    write32(channel_registers(channel) + kChcr, kChcrSliceStart | (g_dma_direction[channel] & 1));
    answer(c, 1);
}

void no_effect(Cpu &c) { answer(c, 1); }

}  // namespace dmacman

namespace heaplib {

void create_heap(Cpu &c) {
    const u32 handle = kernel_alloc(kHeapHandleBytes);  // 0 once the kernel area is full
    if (handle != 0) g_heaps[handle];
    answer(c, static_cast<s32>(handle));
}

void delete_heap(Cpu &c) {
    const auto it = g_heaps.find(c.r[kA0]);
    if (it != g_heaps.end()) {
        for (const u32 block : it->second) free(block);
        g_heaps.erase(it);  // the handle's own bytes stay taken
    }
    answer(c, 0);
}

void alloc_heap_memory(Cpu &c) {
    const u32 block = alloc(c.r[kA1], kLowestFit, 0);
    if (block != 0) g_heaps[c.r[kA0]].insert(block);
    answer(c, static_cast<s32>(block));
}

void free_heap_memory(Cpu &c) {
    free(c.r[kA1]);  // whatever address it is given
    g_heaps[c.r[kA0]].erase(c.r[kA1]);
    answer(c, 0);
}

}  // namespace heaplib

}  // namespace ps2::iop::kernel
