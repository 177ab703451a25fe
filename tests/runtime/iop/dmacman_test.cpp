// The DMA manager writes a channel's registers through the memory map and the DMA model starts the
// transfer; heaps are lists of blocks from the IOP allocator that DeleteHeap gives back.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace dmacman_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop_test::call_export;
using iop_test::captured;
using iop_test::put_word;
using iop_test::word;

constexpr u32 kStack = 0x00080000;

u32 u(s32 v) { return static_cast<u32>(v); }

// sceSetSliceDMA with its fifth argument, the direction, in the stack word at sp + 16.
s32 set_slice(u32 channel, u32 address, u32 block_size, u32 blocks, u32 direction) {
    iop::g_cpu.r[iop::kSp] = kStack;
    put_word(kStack + 16, direction);
    return call_export("dmacman", 28, {channel, address, block_size, blocks});
}

class IopDmacman : public ::testing::Test {
protected:
    void SetUp() override {
        iop_test::boot();
        for (u32 &d : kernel::g_dma_direction) d = 0;
    }
};

class IopHeaplib : public IopDmacman {};

TEST_F(IopDmacman, SliceAndStartWriteTheChannelRegisters) {
    EXPECT_EQ(set_slice(7, 0x00012340, 0x12345, 4, 1), 1);
    EXPECT_EQ(word(0x1F801500), 0x00012340u);
    EXPECT_EQ(word(0x1F801504), 0x00042345u) << "the block size keeps its low half";
    iop::set_trace(true, false);
    const std::string printed = captured([] { EXPECT_EQ(call_export("dmacman", 32, {7}), 1); });
    iop::set_trace(false, false);
    EXPECT_NE(printed.find("[iop-dma] start ch 7 madr 0x00012340 bcr 0x00042345 chcr 0x01000201\n"), std::string::npos)
        << printed;

    // The channel is taken AND 0xF; the low channels lie at 0x1F801080 on.
    EXPECT_EQ(set_slice(0x13, 0x00020000, 0x10, 2, 0), 1);
    EXPECT_EQ(word(0x1F8010B0), 0x00020000u);
    EXPECT_EQ(word(0x1F8010B4), 0x00020010u);
    EXPECT_EQ(captured([] { EXPECT_EQ(call_export("dmacman", 32, {0x23}), 1); }),
              "[iop-dma] channel 3 start madr 0x00020000 bcr 0x00020010 chcr 0x01000200 (not emulated)\n");

    // No earlier slice: direction 0.
    EXPECT_EQ(captured([] { EXPECT_EQ(call_export("dmacman", 32, {2}), 1); }),
              "[iop-dma] channel 2 start madr 0x00000000 bcr 0x00000000 chcr 0x01000200 (not emulated)\n");

    // The directions survive an IOP reset; only bit 0 counts.
    EXPECT_EQ(set_slice(9, 0x00030000, 8, 1, 0xFFFFFFF3), 1);
    iop_test::boot();
    EXPECT_EQ(kernel::g_dma_direction[9], 0xFFFFFFF3u);
    EXPECT_EQ(captured([] { EXPECT_EQ(call_export("dmacman", 32, {9}), 1); }),
              "[iop-dma] channel 9 start madr 0x00000000 bcr 0x00000000 chcr 0x01000201 (not emulated)\n");

    EXPECT_EQ(call_export("dmacman", 16, {5}), 0);
    EXPECT_EQ(call_export("dmacman", 17), 0);
    for (const u32 n : {33u, 34u, 35u}) EXPECT_EQ(call_export("dmacman", n, {3, 1}), 1) << n;
}

TEST_F(IopHeaplib, HeapsHandOutBlocksAndDeletionGivesThemBack) {
    const u32 a = u(call_export("heaplib", 4, {0x1000, 0}));
    const u32 b = u(call_export("heaplib", 4, {0x1000, 0}));
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_GE(b > a ? b - a : a - b, 16u);

    const u32 first = u(call_export("heaplib", 6, {a, 100}));
    const u32 second = u(call_export("heaplib", 6, {a, 0x2000}));  // the heap's size is not enforced
    const u32 other = u(call_export("heaplib", 6, {b, 8}));
    EXPECT_EQ(kernel::g_heaps.at(a), (std::set<u32>{first, second}));
    const u32 free_before = kernel::free_total();
    EXPECT_EQ(call_export("heaplib", 5, {a}), 0);
    EXPECT_EQ(kernel::free_total(), free_before + 0x100 + 0x2000);
    EXPECT_FALSE(kernel::g_heaps.contains(a));
    EXPECT_EQ(call_export("heaplib", 6, {b, 100}), s32(first)) << "the same addresses again";
    EXPECT_EQ(call_export("heaplib", 5, {0x1234}), 0) << "an unknown handle";

    // More than there is: 0, nothing recorded.
    std::string printed = captured([&] { EXPECT_EQ(call_export("heaplib", 6, {b, 0x1F0000}), 0); });
    EXPECT_EQ(printed, "[iop] out of memory allocating 0x1F0000\n");
    EXPECT_EQ(kernel::g_heaps.at(b), (std::set<u32>{other, first}));

    // FreeHeapMemory frees whatever it is given, under any handle.
    EXPECT_EQ(call_export("heaplib", 7, {0x5678, other}), 0);
    EXPECT_FALSE(kernel::g_used.contains(other));
    EXPECT_TRUE(kernel::g_heaps.at(0x5678).empty());
    EXPECT_EQ(kernel::g_heaps.at(b), (std::set<u32>{other, first}));

    // Once the kernel area is full a heap has no handle: 0.
    printed = captured([] {
        while (kernel::kernel_alloc(256) != 0) {
        }
        while (kernel::kernel_alloc(16) != 0) {
        }
        EXPECT_EQ(call_export("heaplib", 4, {0x1000, 0}), 0);
    });
    EXPECT_FALSE(kernel::g_heaps.contains(0));
}

}  // namespace dmacman_test
}  // namespace
