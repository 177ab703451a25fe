// The IOP memory allocator and the kernel area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace alloc_test {

using namespace ps2;
namespace kernel = iop::kernel;

// The tests call the allocator directly and check its global state, above all kernel::g_used, the
// map from each block's start to its rounded size. No test relies on what an earlier one left:
// FreedHolesAreReused and the random test count on starting with an empty arena.
class IopAlloc : public ::testing::Test {
protected:
    void SetUp() override { iop_test::clear(); }
};

// One allocation and its expected answer. The address matters only to mode 2, and a result of 0
// means the request was refused.
struct Step {
    u32 size;
    s32 mode;
    u32 address;
    u32 result;
};

TEST_F(IopAlloc, PlacementByMode) {
    struct Scenario {
        const char *name;
        std::vector<Step> steps;
        std::string messages;
    };
    // Sizes round up to 256 bytes and the arena spans 0x20000 up to 0x200000. From the top, 0x100
    // bytes land at 0x1FFF00, and the next 0x101 bytes, rounded to 0x200, at 0x1FFD00. A refusal
    // reports the rounded size, so a request for 1 byte prints 0x100.
    const Scenario scenarios[] = {
        {"lowest fit, one granule each", {{1, 0, 0, 0x20000}, {1, 0, 0, 0x20100}, {0, 0, 0, 0x20200}}, ""},
        {"any mode but 1 and 2 is the lowest fit", {{0x300, 7, 0, 0x20000}, {0x100, -1, 0, 0x20300}}, ""},
        {"highest fit", {{0x100, 1, 0, 0x1FFF00}, {0x101, 1, 0, 0x1FFD00}}, ""},
        {"at an address, rounded down", {{0x100, 2, 0x30080, 0x30000}, {0x100, 2, 0x30000, 0}},
         "[iop] out of memory allocating 0x100\n"},
        {"the whole arena", {{0x1E0000, 0, 0, 0x20000}, {1, 0, 0, 0}, {1, 1, 0, 0}},
         "[iop] out of memory allocating 0x100\n[iop] out of memory allocating 0x100\n"},
        {"at an address: below the arena, past its end, segment bits kept",
         {{0x100, 2, 0x1FF00, 0}, {0x200, 2, 0x1FFF00, 0}, {0x100, 2, 0x80030000, 0}, {0x100, 2, 0x1FFF00, 0x1FFF00}},
         "[iop] out of memory allocating 0x100\n[iop] out of memory allocating 0x200\n"
         "[iop] out of memory allocating 0x100\n"},
        {"at an address: the block before reaches past the start",
         {{0x200, 2, 0x30000, 0x30000}, {0x100, 2, 0x30100, 0}, {0x100, 2, 0x2FF00, 0x2FF00}, {0x100, 2, 0x2FF00, 0}},
         "[iop] out of memory allocating 0x100\n[iop] out of memory allocating 0x100\n"},
        // A size near 4 GiB must not wrap to a small block.
        {"a size that rounds past 32 bits", {{0xFFFFFFFF, 0, 0, 0}, {0xFFFFFF01, 1, 0, 0}},
         "[iop] out of memory allocating 0x100000000\n[iop] out of memory allocating 0x100000000\n"},
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        // Steps within a scenario build on each other's blocks, so the map is emptied only between
        // scenarios.
        kernel::g_used.clear();
        testing::internal::CaptureStderr();
        for (const Step &step : s.steps) EXPECT_EQ(kernel::alloc(step.size, step.mode, step.address), step.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), s.messages);
    }
    // A placed block records its rounded size.
    kernel::g_used.clear();
    // Size 0 still takes a whole granule, which is why the next block starts at 0x20100.
    kernel::alloc(0, 0, 0);
    kernel::alloc(0x101, 0, 0);
    EXPECT_EQ(kernel::g_used, (std::map<u32, u32>{{0x20000, 0x100}, {0x20100, 0x200}}));
}

// The three blocks lie back to back: a at 0x20000, b at 0x21000 and c at 0x24000. The tail
// therefore starts at 0x25000 and holds 0x1DB000 bytes.
TEST_F(IopAlloc, FreedHolesAreReused) {
    const u32 a = kernel::alloc(0x1000, 0, 0);
    const u32 b = kernel::alloc(0x3000, 0, 0);
    const u32 c = kernel::alloc(0x1000, 0, 0);
    EXPECT_EQ(kernel::free_max(), 0x200000u - (c + 0x1000));
    kernel::free(b | 0x80000000);  // segment bits are dropped
    EXPECT_EQ(kernel::free_total(), 0x1E0000u - 0x2000);
    EXPECT_EQ(kernel::free_max(), 0x200000u - (c + 0x1000));  // the tail is larger than the hole
    // The lowest fit prefers the hole over the larger tail. 0x2000 and then 0x1000 bytes fill the
    // 0x3000 hole exactly.
    EXPECT_EQ(kernel::alloc(0x2000, 0, 0), b);
    EXPECT_EQ(kernel::alloc(0x1000, 0, 0), b + 0x2000);
    // Fill the tail: the hole is now the largest gap.
    kernel::free(b + 0x2000);
    // Mode 2 pins the block to the first byte after c and its size reaches the arena's end, so the
    // only gap left is the 0x1000 bytes just freed.
    kernel::alloc(0x200000 - (c + 0x1000), 2, c + 0x1000);
    EXPECT_EQ(kernel::free_max(), 0x1000u);
    EXPECT_EQ(kernel::alloc(0x1000, 1, 0), b + 0x2000);  // the highest fit is the hole too
    // Frees of addresses that start no block change nothing.
    const auto before = kernel::g_used;
    kernel::free(0);
    kernel::free(a + 0x100);
    kernel::free(0x1FFF00);
    EXPECT_EQ(kernel::g_used, before);
}

// A simple model: a bitmap of the arena's 256-byte granules and the blocks placed in it.
struct Model {
    // 0x1E0000 bytes of arena make 7,680 granules.
    static constexpr u32 kGranules = (kernel::kArenaEnd - kernel::kArenaStart) / 256;
    std::vector<u8> used = std::vector<u8>(kGranules, 0);
    // Start address to rounded size, the same shape as kernel::g_used, so that the two maps can be
    // compared directly.
    std::map<u32, u32> blocks;

    // Maximal free runs as (first granule, length), ascending.
    std::vector<std::pair<u32, u32>> runs() const {
        std::vector<std::pair<u32, u32>> out;
        const u8 *u = used.data();
        for (u32 g = 0; g < kGranules;) {
            if (u[g]) {
                ++g;
                continue;
            }
            // The granule at g is free here, so e ends at least one past it and the outer loop,
            // which has no step of its own, moves on.
            u32 e = g;
            while (e < kGranules && !u[e]) ++e;
            out.push_back({g, e - g});
            g = e;
        }
        return out;
    }
    static u32 address(u32 granule) { return kernel::kArenaStart + granule * 256; }

    // Works out placement by scanning granules and does not consult the kernel's map. The sum size
    // + 255 must not wrap, which holds for the random test's sizes, all below 0x40000; the sizes
    // near 4 GiB are left to PlacementByMode.
    u32 alloc(u32 size, s32 mode, u32 at) {
        const u32 n = size == 0 ? 1 : (size + 255) / 256;
        u32 first = 0;
        bool found = false;
        if (mode == 2) {
            // The range check comes first because it keeps the iterators of the count below inside
            // the bitmap.
            if (at >= kernel::kArenaStart && (at & ~255u) + n * 256 <= kernel::kArenaEnd) {
                first = ((at & ~255u) - kernel::kArenaStart) / 256;
                found = std::count(used.begin() + first, used.begin() + first + n, 1) == 0;
            }
        } else {
            auto list = runs();
            // With the runs in descending order, the first one long enough is also the highest.
            if (mode == 1) std::reverse(list.begin(), list.end());
            for (const auto &[g, length] : list) {
                if (length < n) continue;
                // Mode 1 takes the top end of the run: 2 granules from a run of 5 that starts at
                // granule 10 go to granule 13.
                first = mode == 1 ? g + length - n : g;
                found = true;
                break;
            }
        }
        if (!found) return 0;
        std::fill(used.begin() + first, used.begin() + first + n, 1);
        blocks[address(first)] = n * 256;
        return address(first);
    }
    void free(u32 a) {
        // Only an exact block start matches, so an address inside a block leaves the model
        // unchanged.
        const auto it = blocks.find(a);
        if (it == blocks.end()) return;
        const u32 first = (a - kernel::kArenaStart) / 256;
        std::fill(used.begin() + first, used.begin() + first + it->second / 256, 0);
        blocks.erase(it);
    }
    // The free bytes in all and in the largest run.
    std::pair<u32, u32> free_bytes() const {
        u32 total = 0;
        u32 best = 0;
        for (const auto &run : runs()) {
            total += run.second * 256;
            best = std::max(best, run.second * 256);
        }
        return {total, best};
    }
};

TEST_F(IopAlloc, RandomAllocationsAndFreesMatchTheModel) {
    // The fixed seed gives the same sequence of calls on every run, so a failing step number can
    // be reproduced.
    std::mt19937 random(20240611);
    Model model;
    testing::internal::CaptureStderr();  // the out-of-memory lines
    for (int step = 0; step < 2000; ++step) {
        SCOPED_TRACE(step);
        // The check for an empty map also guards the remainder by its size below.
        if (random() % 3 == 0 && !model.blocks.empty()) {
            auto it = model.blocks.begin();
            std::advance(it, random() % model.blocks.size());
            // The address is copied before model.free erases the entry. If the chosen block is a
            // single granule, 0x100 further on may be the start of its neighbour; both sides then
            // free that one and still agree.
            const u32 a = random() % 8 == 0 ? it->first + 0x100 : it->first;  // now and then no block start
            model.free(a);
            kernel::free(a);
        } else {
            // Mostly small requests, some large ones, so that the arena fills and empties.
            const u32 size = random() % 10 == 0 ? random() % 0x40000 : random() % 0x3000;
            const s32 mode = static_cast<s32>(random() % 3);
            // Addresses run from 0x1F000 to 0x200FFF, so mode 2 also gets requests up to 0x1000
            // bytes outside the arena on either side.
            const u32 at = 0x1F000 + random() % 0x1E2000;
            ASSERT_EQ(kernel::alloc(size, mode, at), model.alloc(size, mode, at))
                << "size " << size << " mode " << mode << " at " << at;
        }
        ASSERT_EQ(kernel::g_used, model.blocks);
        // The end is kept in 64 bits so that a bad start or size cannot wrap round and pass the
        // order checks.
        u64 end = kernel::kArenaStart;
        for (const auto &[start, size] : kernel::g_used) {
            ASSERT_GE(start, end);  // no overlap, inside the arena
            ASSERT_EQ(start % 256, 0u);
            ASSERT_TRUE(size > 0 && size % 256 == 0);
            end = static_cast<u64>(start) + size;
        }
        ASSERT_LE(end, kernel::kArenaEnd);
        const auto [total, largest] = model.free_bytes();
        ASSERT_EQ(kernel::free_total(), total);
        ASSERT_EQ(kernel::free_max(), largest);
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(IopAlloc, KernelAreaHandsOutZeroedBytesUpTo0x1B000) {
    const u32 top = kernel::g_kernel_top;
    // The marker bytes show how far the zeroing goes: 20 bytes are cleared, while the top moves on
    // by 32, the next multiple of 16.
    std::memset(iop::g_ram + top, 0xEE, 64);
    EXPECT_EQ(kernel::kernel_alloc(20), top);
    EXPECT_EQ(kernel::g_kernel_top, top + 32);
    for (u32 i = 0; i < 32; ++i) EXPECT_EQ(iop::g_ram[top + i], i < 20 ? 0 : 0xEE) << i;

    // This leaves exactly 16 bytes below the limit of 0x1B000.
    kernel::g_kernel_top = 0x1AFF0;
    std::memset(iop::g_ram + 0x1AFF0, 0xEE, 0x200);
    EXPECT_EQ(kernel::kernel_alloc(16), 0x1AFF0u);  // ends exactly at the limit
    const std::size_t entries = kernel::g_hle.size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(kernel::kernel_alloc(1), 0u);
    // Rounded up to 16 in 32 bits, this size would wrap to 0 and seem to fit.
    EXPECT_EQ(kernel::kernel_alloc(0xFFFFFFFF), 0u);
    // A stub needs room in the same area, hence the third message.
    EXPECT_EQ(kernel::hle_stub([](iop::Cpu &) {}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[iop] kernel area exhausted\n[iop] kernel area exhausted\n[iop] kernel area exhausted\n");
    EXPECT_EQ(kernel::g_kernel_top, 0x1B000u);
    EXPECT_EQ(kernel::g_hle.size(), entries);  // a refused stub takes no trap id
    for (u32 a = 0x1B000; a < 0x1B1F0; ++a) ASSERT_EQ(iop::g_ram[a], 0xEE) << std::hex << a;
}

}  // namespace alloc_test
}  // namespace
