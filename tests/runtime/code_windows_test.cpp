// Where code lies: the ELF's overlay windows and segments, window lengths and names, runs of
// loaded pages and program slices, and that nothing of it reaches past the end of RAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ee_live/windows.hpp"
#include "ps2/memory.hpp"
#include "recomp/captures.hpp"
#include "recomp/code_windows.hpp"

namespace {

using namespace ps2;
namespace live = ps2::ee::live;

// The fields of an ELF32 program header that the tests vary; elf() leaves the file offset,
// physical address and alignment at 0.
struct Ph {
    u32 type, vaddr, filesz, memsz, flags;
};

// An ELF32 header followed by program headers; `cut` bytes are taken off its end.
std::vector<u8> elf(const std::vector<Ph> &headers, size_t cut = 0) {
    // An ELF32 header takes 52 bytes and each program header 32, so header i starts at 52 + 32 *
    // i.
    std::vector<u8> e(52 + 32 * headers.size(), 0);
    auto put = [&e](size_t at, u32 v, int n) {
        // Writes the low n bytes of v, lowest first, to match the little-endian mark in the
        // identification bytes.
        for (int i = 0; i < n; ++i) e[at + i] = static_cast<u8>(v >> (8 * i));
    };
    // The literal is split after \x7F because the E that follows is a hex digit and would
    // otherwise be read as part of the escape.
    std::memcpy(e.data(), "\x7F" "ELF\x01\x01\x01", 7);
    // Offset 28 holds where the program headers begin, 42 the size of one entry and 44 their
    // number. The number has only two bytes, so 65,535 is the most it can state.
    put(28, 52, 4);
    put(42, 32, 2);
    put(44, static_cast<u32>(headers.size()), 2);
    for (size_t i = 0; i < headers.size(); ++i) {
        const size_t at = 52 + 32 * i;
        put(at, headers[i].type, 4);
        put(at + 8, headers[i].vaddr, 4);
        put(at + 16, headers[i].filesz, 4);
        put(at + 20, headers[i].memsz, 4);
        put(at + 24, headers[i].flags, 4);
    }
    // The stated number of headers stays as it was, so after a cut the table claims more than the
    // file holds.
    e.resize(e.size() - cut);
    return e;
}

// ELF segment flags are bits: execute 1, write 2, read 4. So 5 is readable code and 6 is writable
// data.
constexpr u32 kX = 5, kRw = 6;

class CodeWindows : public ::testing::Test {
protected:
    // Pages count as loaded by what they contain, so RAM left over from another test would change
    // the runs found here.
    void SetUp() override { std::memset(g_ram, 0, kRamSize); }
    void TearDown() override { std::memset(g_ram, 0, kRamSize); }
    static void load_pages(u64 from, u64 to) {
        // Sets one byte near the end of each 0x4000-byte page. The range excludes `to`, and a page
        // must count as loaded even when all before that byte is zero.
        for (u64 p = from; p < to; p += 0x4000) g_ram[p + 0x3FF8] = 1;
    }
};


TEST_F(CodeWindows, TheElfListsTheirWindowsAndSegments) {
    using L = recomp::SegmentList;
    struct Case {
        const char *what;
        std::vector<u8> bytes;
        std::vector<u32> windows;
        L files, code;
    };
    // An overlay is a loadable, executable header with no bytes in the file. 0x01F02000 rounds
    // down to the page at 0x01F00000, and the next overlay in that page gets 0x01F04000. Headers
    // with file bytes become segments instead, sized by memory size (0x900, not 0x800), and only
    // executable ones are code. In the second case the last header lacks one byte and is dropped.
    const Case cases[] = {
        {"two overlays in one page give consecutive windows, in header order",
         elf({{1, 0x00100000, 0x800, 0x900, kX}, {1, 0x01F02000, 0, 0x100, kX}, {1, 0x01F00000, 0, 0x100, kX},
              {1, 0x01F00100, 0, 0x100, kRw}, {2, 0x01E00000, 0, 0x100, kX}, {1, 0x00300000, 0x10, 0x20, kRw}}),
         {0x01F00000, 0x01F04000},
         {{0x00100000, 0x900}, {0x00300000, 0x20}},
         {{0x00100000, 0x900}}},
        {"a header table that runs past the file keeps the headers that fit",
         elf({{1, 0x01F00000, 0, 0x100, kX}, {1, 0x01F10000, 0, 0x100, kX}}, 1), {0x01F00000}, {}, {}},
        {"a file shorter than an ELF header", std::vector<u8>(51, 0), {}, {}, {}},
        {"no headers", elf({}), {}, {}, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(recomp::code_windows(k.bytes), k.windows);
        EXPECT_EQ(recomp::file_segments(k.bytes), k.files);
        EXPECT_EQ(recomp::code_segments(k.bytes), k.code);
    }
}

TEST_F(CodeWindows, HostileHeaderTablesStaySmall) {
    // Entries of size 0 would repeat one header 65,535 times: not a header table.
    std::vector<u8> repeated = elf({{1, 0x01F00000, 0, 0x100, kX}});
    repeated[42] = repeated[43] = 0;
    repeated[44] = repeated[45] = 0xFF;
    EXPECT_EQ(recomp::code_windows(repeated), std::vector<u32>{});
    EXPECT_EQ(recomp::file_segments(repeated), recomp::SegmentList{});
    // 65,535 overlays in one page take consecutive windows without a search per window taken.
    const std::vector<u8> crowded = elf(std::vector<Ph>(65535, Ph{1, 0x00100000, 0, 0x100, kX}));
    const std::vector<u32> windows = recomp::code_windows(crowded);
    ASSERT_EQ(windows.size(), 65535u);
    EXPECT_EQ(windows.front(), 0x00100000u);
    EXPECT_EQ(windows[1], 0x00104000u);
    // The last window is 0x400F8000, far past the end of RAM. code_windows() reports it all the
    // same; keeping to RAM is left to windows_in_ram().
    EXPECT_EQ(windows.back(), 0x00100000u + 65534u * 0x4000u);
}

TEST_F(CodeWindows, OnlyWhatLiesInsideRamIsKept) {
    const std::vector<u8> bytes = elf({{1, 0x01FFC000, 0, 0x10000, kX},
                                       {1, 0x80000000, 0, 0x100, kX},
                                       {1, 0xFFFFC000, 0, 0x100, kX},
                                       {1, 0x01FF8000, 0, 0x100, kX},
                                       {1, 0x01F00000, 0x100, 0x400000, kX},
                                       {1, 0x02000000, 0x100, 0x100, kX},
                                       {1, 0x00100000, 0x100, 0xFFFFFFFF, kRw}});
    // A window grows past its first page; from the last page of RAM on it would grow past RAM.
    EXPECT_EQ(live::windows_in_ram(recomp::code_windows(bytes)), (std::vector<u32>{0x01FF8000}));
    // 0x01FFD000 is inside the last page, not at its start, and is dropped as well.
    EXPECT_EQ(live::windows_in_ram({0x01FFD000, 0x02000000}), std::vector<u32>{});
    // The segment at 0x01F00000 is cut to the 0x100000 bytes left before 0x02000000; the one that
    // starts at 0x02000000 has nothing left and is dropped.
    EXPECT_EQ(live::segments_in_ram(recomp::code_segments(bytes)), (recomp::SegmentList{{0x01F00000, 0x100000}}));
    // For the second entry a 32-bit sum of start and size would wrap to 0x000FFFFF and look as if
    // it ended inside RAM. It must be cut to 0x1F00000 instead.
    EXPECT_EQ(live::segments_in_ram(recomp::file_segments(bytes)),
              (recomp::SegmentList{{0x01F00000, 0x100000}, {0x00100000, 0x1F00000}}));
}

TEST_F(CodeWindows, ExtentCountsLeadingLoadedPages) {
    std::vector<u8> memory(kRamSize, 0);
    auto fill = [&](u64 at, u32 pages) { memory[at + pages * 0x4000 - 8] = 1; };
    for (u32 p = 0; p < 3; ++p) fill(0x100000 + p * 0x4000ull, 1);
    for (u32 p = 4; p < 8; ++p) fill(0x100000 + p * 0x4000ull, 1);
    // These pages are marked in their first byte, the others near their end, so both ends of a
    // page have to be looked at.
    for (u32 p = 0; p < 20; ++p) memory[0x400000 + p * 0x4000ull] = 1;
    memory[0x1FFC000] = 1;
    memory[0x1FFFFFF] = 1;
    struct Case {
        u64 offset;
        u32 extent;
    };
    // Counting stops at the first empty page: three loaded pages give 0xC000, and the four after
    // the gap add nothing. Twenty loaded pages are capped at 16, or 0x40000. The result is at
    // least one page, even for an empty page or an offset past the end of memory.
    const Case cases[] = {
        {0x100000, 0xC000},  {0x800000, 0x4000}, {0x400000, 0x40000},
        {0x1FFC000, 0x4000}, {0x1FFE000, 0x4000}, {0x2000000, 0x4000}, {0x80000000, 0x4000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.offset);
        EXPECT_EQ(recomp::window_extent(memory.data(), memory.size(), k.offset), k.extent);
    }
    EXPECT_EQ(recomp::window_name(0x01F00000, nullptr, 0), "01F00000_00000000");
    // The second half of the name depends on the content, so it tells apart different code loaded
    // at one address.
    EXPECT_EQ(recomp::window_name(0x01F00000, reinterpret_cast<const u8 *>("abc"), 3), "01F00000_352441C2");
}

TEST_F(CodeWindows, LoadedRunsAroundAnAddress) {
    load_pages(0x00200000, 0x0020C000);
    load_pages(0x00400000, 0x00404000);   // a lone page
    load_pages(0x00800000, 0x00800000 + 600 * 0x4000ull);
    load_pages(0x01FF0000, 0x02000000);   // up to the end of RAM
    load_pages(0x000F0000, 0x00108000);   // across 1 MiB
    const recomp::SegmentList none;
    const recomp::SegmentList segment{{0x00200300, 0x100}};
    const recomp::SegmentList around{{0x00400100, 0x100}};
    const recomp::SegmentList below{{0x00201000, 0x102}};
    struct Case {
        const char *what;
        const recomp::SegmentList &segments;
        u32 address;
        bool found;
        u32 start, size;
    };
    // The segment below ends at 0x00201102, which rounds up to 0x00201104 and leaves 0xAEFC bytes
    // up to 0x0020C000. In the 600-page run the 2 MiB below include the address's own page: 127
    // pages before 0x00A00000 give 0x00804000.
    const Case cases[] = {
        {"below 1 MiB", none, 0x000FFFF0, false, 0, 0},
        {"not a multiple of 4", none, 0x00200002, false, 0, 0},
        {"at or past the end of RAM", none, 0x02000000, false, 0, 0},
        {"an empty page", none, 0x00300000, false, 0, 0},
        {"a lone page", none, 0x00400010, true, 0x00400000, 0x4000},
        {"inside a file segment", around, 0x00400100, false, 0, 0},
        {"cut by a segment above to 0x300 bytes", segment, 0x00200010, false, 0, 0},
        {"cut by a segment below, at its end rounded up", below, 0x00208000, true, 0x00201104, 0xAEFC},
        {"600 pages: 2 MiB below, 4 MiB in all", none, 0x00A00000, true, 0x00804000, 0x400000},
        {"the end of RAM", none, 0x01FFFFFC, true, 0x01FF0000, 0x10000},
        {"the page at 1 MiB is the lowest", none, 0x00104000, true, 0x00100000, 0x8000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        u32 start = 0, size = 0;
        EXPECT_EQ(live::loaded_run_in(k.segments, k.address, start, size), k.found);
        if (k.found) {
            EXPECT_EQ(start, k.start);
            EXPECT_EQ(size, k.size);
            // The sum is taken in 64 bits so that a wrong start or size cannot wrap around and
            // pass.
            EXPECT_LE(u64{start} + size, kRamSize);
        }
    }
}

TEST_F(CodeWindows, ProgramSlicesStayInsideRam) {
    struct Case {
        u32 seg_start, seg_size, address, start, size;
    };
    // A slice is at most 4 MiB, begins up to 2 MiB below the address and is moved to fit the
    // segment. For 0x00A80000 that would begin at 0x00880000 and run past the segment's end at
    // 0x00B00000, so it moves back to 0x00700000. A small segment gets more than its own size,
    // 0x8000 for 0x4000, as far as RAM reaches.
    const Case cases[] = {
        {0x00100000, 0x100000, 0x00180000, 0x00100000, 0x100000},
        {0x00100000, 0xA00000, 0x00900000, 0x00700000, 0x400000},
        {0x00100000, 0xA00000, 0x00A80000, 0x00700000, 0x400000},
        {0x00100000, 0xA00000, 0x00100000, 0x00100000, 0x400000},
        {0x01FF0000, 0x4000, 0x01FF0000, 0x01FF0000, 0x8000},
        {0x01FFC000, 0x1000, 0x01FFC000, 0x01FFC000, 0x4000},
        // Larger than RAM allows (the ELF is outside input): cut at its end.
        {0x01F00000, 0xFFFFFF00, 0x01FFFFF0, 0x01F00000, 0x100000},
        {0x01FFFFFC, 0x10, 0x01FFFFFC, 0x01FFFFFC, 4},
        {0x02000000, 0x100, 0x02000000, 0x02000000, 0},
        {0xFFFFF000, 0x2000, 0xFFFFF000, 0xFFFFF000, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.seg_start << " " << k.seg_size << " " << k.address);
        // Starting from 1 shows whether both results are written even when the slice is empty.
        u32 start = 1, size = 1;
        live::segment_image(k.seg_start, k.seg_size, k.address, start, size);
        EXPECT_EQ(start, k.start);
        EXPECT_EQ(size, k.size);
        // An empty slice keeps its start, which may lie past RAM as 0xFFFFF000 does, so the bound
        // holds only for slices with content.
        if (size != 0) EXPECT_LE(u64{start} + size, kRamSize);
    }
}

}  // namespace
