// GS memory: the per-format offset tables, pixel reads and writes in every format, block numbers,
// bits per pixel and mipmap bases.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gs.hpp"
#include "gs_doubles.hpp"

namespace {

using namespace ps2;
using namespace ps2::gs;

// Describes one pixel format. The page sizes are in pixels and cover 8192 bytes of memory in each
// case: 64 x 32 words for CT32, 128 x 128 nibbles for T4.
struct Format {
    const char *name;
    u32 psm;
    u32 table;  // where its table starts in swizzle_tables
    u32 page_width;
    u32 page_height;
};

// CT24, T8H, T4HL and T4HH use the CT32 table because their pixels are parts of CT32 words.
const std::vector<Format> kFormats = {
    {"CT32", kCt32, kTableOff32, 64, 32},    {"CT24", kCt24, kTableOff32, 64, 32},
    {"CT16", kCt16, kTableOff16, 64, 64},    {"CT16S", kCt16s, kTableOff16s, 64, 64},
    {"T8", kT8, kTableOff8, 128, 64},        {"T4", kT4, kTableOff4, 128, 128},
    {"T8H", kT8h, kTableOff32, 64, 32},      {"T4HL", kT4hl, kTableOff32, 64, 32},
    {"T4HH", kT4hh, kTableOff32, 64, 32},    {"Z32", kZ32, kTableOffZ32, 64, 32},
    {"Z24", kZ24, kTableOffZ32, 64, 32},     {"Z16", kZ16, kTableOffZ16, 64, 64},
    {"Z16S", kZ16s, kTableOffZ16s, 64, 64},
};

// The largest value a pixel of the format can hold, such as 0xFFFFFF for 24 bits. 32 bits are
// handled apart because shifting a 32-bit value by 32 is undefined.
u32 mask_of(u32 psm) { return bits_per_pixel(psm) == 32 ? 0xFFFFFFFFu : (1u << bits_per_pixel(psm)) - 1; }

class GsMemory : public ::testing::Test {
protected:
    void SetUp() override {
        doubles::fresh();
        swizzle_tables(tables);
    }
    std::vector<u32> tables;
};

// Shows the bijection by counting: the entries are multiples of the step, lie below the limit and
// are all different, and there are as many as there are slots. For off32 that is 8192 / 4 = 2048.
TEST_F(GsMemory, EachTableIsABijectionOntoItsPage) {
    ASSERT_EQ(tables.size(), kTableWords);
    struct Row {
        const char *name;
        // In bytes, except for off4, which counts nibbles: 16384 of them fill the same 8192 bytes.
        u32 start, entries, step, limit;
    };
    const std::vector<Row> rows = {
        {"off32", kTableOff32, 2048, 4, 8192},     {"offz32", kTableOffZ32, 2048, 4, 8192},
        {"off16", kTableOff16, 4096, 2, 8192},     {"off16s", kTableOff16s, 4096, 2, 8192},
        {"offz16", kTableOffZ16, 4096, 2, 8192},   {"offz16s", kTableOffZ16s, 4096, 2, 8192},
        {"off8", kTableOff8, 8192, 1, 8192},       {"off4 (nibbles)", kTableOff4, 16384, 1, 16384},
    };
    for (const Row &row : rows) {
        std::set<u32> seen;
        for (u32 i = 0; i < row.entries; ++i) {
            const u32 v = tables[row.start + i];
            EXPECT_EQ(v % row.step, 0u) << row.name << " entry " << i;
            EXPECT_LT(v, row.limit) << row.name << " entry " << i;
            seen.insert(v);
        }
        EXPECT_EQ(seen.size(), row.entries) << row.name;
    }
    // The next table starts where this one ends.
    EXPECT_EQ(kTableOffZ32 - kTableOff32, 2048u);
    // The T4 table is the last one, so its end has to be the end of the whole array.
    EXPECT_EQ(kTableOff4 + 16384, kTableWords);
}

// Entries are indexed as y * 64 + x and hold byte offsets. A block is 8 x 8 pixels and 256 bytes,
// so (8, 0) opens block 1 and (0, 8) opens block 2. A base of 2 blocks gives the same 512 bytes.
TEST_F(GsMemory, Ct32BlocksFollowTheConsoleOrder) {
    EXPECT_EQ(tables[kTableOff32 + 8], 256u);        // (8, 0)
    EXPECT_EQ(tables[kTableOff32 + 8 * 64], 512u);   // (0, 8)
    EXPECT_EQ(tables[kTableOff32 + 1], 4u);          // (1, 0)
    EXPECT_EQ(tables[kTableOff32 + 2], 16u);         // (2, 0): the column order 0, 1, 4, 5
    EXPECT_EQ(address32(0, 1, 8, 0), 256u);
    EXPECT_EQ(address32(0, 1, 0, 8), 512u);
    EXPECT_EQ(address32(2, 1, 0, 0), 512u);
    EXPECT_EQ(address32(16384 + 2, 1, 0, 0), 512u);  // bp taken modulo 16384
}

// Writing one pixel changes exactly the bytes the table names, and pixel_block names their block:
// reads, writes, block numbers and the tables handed to the GPU agree at every start index.
TEST_F(GsMemory, PixelsLandWhereTheTablesSay) {
    constexpr u32 kChunk = 65536;
    // The fixed seed repeats the same positions on each run, so a failure can be reproduced.
    std::mt19937 rng(3);
    std::memset(memory(), 0, kMemoryBytes);
    for (const Format &f : kFormats) {
        for (int n = 0; n < 16; ++n) {
            // The first round takes the far corner, the others random positions. These often lie
            // beyond the buffer width, where the pixel runs on into later pages.
            const u32 x = n == 0 ? 2047 : rng() % 2048;
            const u32 y = n == 0 ? 2047 : rng() % 2048;
            const u32 bw = 1 + rng() % 10;
            // Base pointers are multiples of 32 blocks, one page, so a table offset can simply be
            // added to the page start.
            const u32 bp = (rng() % 512) * 32;
            write_pixel(f.psm, bp, bw, x, y, 0xFFFFFFFF);
            // The buffer width counts 64 pixels, but T8 and T4 pages are 128 wide: a width of 5
            // gives 2 pages per row, and a width of 1 would give 0 and is raised to 1.
            u32 per_row = f.page_width == 128 ? bw / 2 : bw;
            if (per_row == 0) per_row = 1;
            // For CT32 with width 4, pixel (70, 40) lies in page row 1, column 1, which is 1 * 4 +
            // 1 = 5 pages or 40960 bytes after the base.
            const u32 page = bp * 256 + ((y / f.page_height) * per_row + x / f.page_width) * kPageBytes;
            const u32 entry = tables[f.table + (y % f.page_height) * f.page_width + x % f.page_width];
            // T4 entries count nibbles and are halved to bytes. The modulo wraps buffers that run
            // past the end of memory.
            const u32 byte = (page + (f.psm == kT4 ? entry / 2 : entry)) % kMemoryBytes;
            // The bytes that changed, found by looking at all of memory, cleared again after.
            std::vector<u32> changed;
            static const std::vector<u8> zeros(kChunk);
            for (u32 c = 0; c < kMemoryBytes; c += kChunk) {
                // Comparing whole chunks with zeros first keeps the search through all of memory
                // quick; only a chunk that differs is examined byte by byte.
                if (std::memcmp(memory() + c, zeros.data(), kChunk) == 0) continue;
                for (u32 i = c; i < c + kChunk; ++i)
                    if (memory()[i] != 0) changed.push_back(i);
            }
            const u32 bits = bits_per_pixel(f.psm);
            const bool high = f.psm == kT8h || f.psm == kT4hl || f.psm == kT4hh;
            // A T4 pixel fills half a byte, but still changes one byte. CT24 changes three,
            // leaving the top one alone.
            ASSERT_EQ(changed.size(), bits <= 8 ? 1u : bits / 8) << f.name << " at " << x << "," << y;
            // The high formats live in bits 24-31, which is the fourth byte of the little-endian
            // word.
            EXPECT_EQ(changed[0], high ? byte + 3 : byte) << f.name << " at " << x << "," << y;
            EXPECT_EQ(pixel_block(f.psm, bp, bw, x, y), byte / 256) << f.name;
            EXPECT_EQ(read_pixel(f.psm, bp, bw, x, y), mask_of(f.psm)) << f.name;
            // The next round relies on memory being all zero again, as it takes any nonzero byte
            // for a change.
            for (u32 i : changed) memory()[i] = 0;
            if (HasFailure()) return;
        }
    }
}

// Every pixel of a region two pages wide and high keeps its own value in every format.
TEST_F(GsMemory, EveryFormatKeepsEveryPixel) {
    for (const Format &f : kFormats) {
        std::memset(memory(), 0, kMemoryBytes);
        const u32 w = 2 * f.page_width;
        const u32 h = 2 * f.page_height;
        // Two pages across, in units of 64 pixels: 2 for CT32 and 4 for T8.
        const u32 bw = w / 64;
        // Mixes both coordinates, so that a pixel stored in a wrong place is likely to be noticed.
        // The mask cuts the value to what the format can return.
        const auto value = [&](u32 x, u32 y) { return ((x * 7919u) ^ (y * 104729u) ^ (x << 16)) & mask_of(f.psm); };
        for (u32 y = 0; y < h; ++y)
            for (u32 x = 0; x < w; ++x) write_pixel(f.psm, 64, bw, x, y, value(x, y));
        // The region is read only after all of it has been written, so two pixels sharing storage
        // show up as a mismatch. Counting gives one failure per format instead of thousands.
        u32 wrong = 0;
        for (u32 y = 0; y < h; ++y)
            for (u32 x = 0; x < w; ++x) wrong += read_pixel(f.psm, 64, bw, x, y) != value(x, y);
        EXPECT_EQ(wrong, 0u) << f.name;
    }
}

// The top byte holds the gradient, and the sum may pass 255: at (63, 31) it is 283, whose ninth
// bit the shift drops, leaving 27. T4HL must return the low nibble of that byte and T4HH the high
// one.
TEST_F(GsMemory, Ct32GradientReadAsHighFormats) {
    for (u32 y = 0; y < 32; ++y)
        for (u32 x = 0; x < 64; ++x) write_pixel(kCt32, 0, 1, x, y, (x * 4 + y) << 24 | 0x00ABCDEF);
    for (u32 y = 0; y < 32; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            const u32 top = (x * 4 + y) & 0xFF;
            ASSERT_EQ(read_pixel(kT8h, 0, 1, x, y), top) << x << "," << y;
            ASSERT_EQ(read_pixel(kT4hl, 0, 1, x, y), top & 0xF) << x << "," << y;
            ASSERT_EQ(read_pixel(kT4hh, 0, 1, x, y), top >> 4) << x << "," << y;
            ASSERT_EQ(read_pixel(kCt24, 0, 1, x, y), 0x00ABCDEFu) << x << "," << y;
        }
    }
}

TEST_F(GsMemory, EdgeCases) {
    struct Row {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing; they work on the
        // global GS memory.
        u32 (*got)();
        u32 expected;
    };
    const std::vector<Row> rows = {
        {"width 0 is one page per row (CT32)", [] { return address32(0, 0, 64, 0); }, 8192},
        {"width 1 is one page per row (CT32)", [] { return address32(0, 1, 64, 0); }, 8192},
        {"width 0 is one page per row (T8)", [] { return pixel_block(kT8, 0, 0, 128, 0); }, 32},
        {"width 1 is one page per row (T8)", [] { return pixel_block(kT8, 0, 1, 128, 0); }, 32},
        {"a T4 pixel at an even nibble uses bits 0-3",
         [] {
             write_pixel(kT4, 0, 2, 0, 0, 0xA);
             return u32{memory()[0]};
         },
         0x0A},
        {"a T4 write keeps the other nibble",
         [] {
             memory()[0] = 0x5C;
             write_pixel(kT4, 0, 2, 0, 0, 0x3);
             return u32{memory()[0]};
         },
         0x53},
        {"a CT24 write keeps bits 24-31 (the T8H pixel)",
         [] {
             // The order matters: the CT32 write sets the top byte first, and the CT24 write must
             // then leave 0x7F in place although its value has all bits set.
             write_pixel(kCt32, 0, 1, 5, 3, 0x7F000000);
             write_pixel(kCt24, 0, 1, 5, 3, 0xFFFFFFFF);
             return read_pixel(kT8h, 0, 1, 5, 3) << 24 | read_pixel(kCt24, 0, 1, 5, 3);
         },
         0x7FFFFFFF},
        {"a Z24 write keeps bits 24-31",
         [] {
             write_pixel(kZ32, 0, 1, 9, 9, 0xC1000000);
             write_pixel(kZ24, 0, 1, 9, 9, 0x123456);
             return read_pixel(kZ32, 0, 1, 9, 9);
         },
         0xC1123456},
        {"an address past the end wraps to the start",
         [] {
             // The buffer starts at the last page of memory; its second page is the first.
             write_pixel(kCt32, 16383 - 31, 1, 64, 0, 0xCAFE);
             u32 w;
             std::memcpy(&w, memory(), 4);
             return w;
         },
         0xCAFE},
        {"bits_per_pixel of Z32", [] { return bits_per_pixel(kZ32); }, 32},
        {"bits_per_pixel of 0x3F", [] { return bits_per_pixel(0x3F); }, 32},
        {"bits_per_pixel of CT24", [] { return bits_per_pixel(kCt24); }, 24},
        {"bits_per_pixel of Z16S", [] { return bits_per_pixel(kZ16s); }, 16},
        {"bits_per_pixel of T8H", [] { return bits_per_pixel(kT8h); }, 8},
        {"bits_per_pixel of T4HH", [] { return bits_per_pixel(kT4hh); }, 4},
        {"an unknown format is stored as CT32",
         [] {
             write_pixel(0x3F, 0, 1, 8, 0, 0x89ABCDEF);
             u32 w;
             std::memcpy(&w, memory() + 256, 4);
             return w;
         },
         0x89ABCDEF},
    };
    for (const Row &row : rows) {
        // Rows that write only part of a word count on the rest being zero.
        std::memset(memory(), 0, kMemoryBytes);
        EXPECT_EQ(row.got(), row.expected) << row.what;
    }
}

TEST_F(GsMemory, MipLevels) {
    Context ctx{};
    // MIPTBP1 levels 1-3 and MIPTBP2 levels 4-6: TBP in bits 0-13, 20-33, 40-53, TBW above each.
    ctx.tex0 = 0x100 | 4u << 14 | u64{kCt32} << 20 | u64{8} << 26 | u64{7} << 30;
    ctx.miptbp1 = 0x200 | u64{3} << 14 | u64{0x300} << 20 | u64{2} << 34 | u64{0x3FFF} << 40 | u64{1} << 54;
    ctx.miptbp2 = 0x400 | u64{5} << 14 | u64{0x500} << 20 | u64{6} << 34 | u64{0x600} << 40 | u64{7} << 54;
    u32 bp[7];
    u32 bw[7];
    // TEX1 is still zero here, so levels 1 to 6 come straight from the two registers and level 0
    // from TEX0.
    mip_levels(ctx, bp, bw);
    EXPECT_EQ(std::vector<u32>(bp, bp + 7), (std::vector<u32>{0x100, 0x200, 0x300, 0x3FFF, 0x400, 0x500, 0x600}));
    EXPECT_EQ(std::vector<u32>(bw, bw + 7), (std::vector<u32>{4, 3, 2, 1, 5, 6, 7}));

    // MTBA: levels 1-3 follow each other; a 256 x 128 CT32 level 0 is 512 blocks.
    ctx.tex1 = 1u << 9;
    mip_levels(ctx, bp, bw);
    EXPECT_EQ(std::vector<u32>(bp, bp + 7), (std::vector<u32>{0x100, 0x300, 0x380, 0x3A0, 0x400, 0x500, 0x600}));
    EXPECT_EQ(std::vector<u32>(bw, bw + 7), (std::vector<u32>{4, 2, 1, 1, 5, 6, 7}));

    // A 1 x 1 texture of 4 bits: each level one block after the previous, wrapping at the end.
    ctx.tex0 = 16383u | 1u << 14 | u64{kT4} << 20;
    mip_levels(ctx, bp, bw);
    EXPECT_EQ(std::vector<u32>(bp, bp + 4), (std::vector<u32>{16383, 0, 1, 2}));
    EXPECT_EQ(std::vector<u32>(bw, bw + 4), (std::vector<u32>{1, 1, 1, 1}));
    // Sizes above 1024 count as 1024: a 1024 x 1024 T4 level 0 is 2048 blocks.
    ctx.tex0 = u64{kT4} << 20 | u64{15} << 26 | u64{15} << 30;
    mip_levels(ctx, bp, bw);
    EXPECT_EQ(bp[1], 2048u);
}

}  // namespace
