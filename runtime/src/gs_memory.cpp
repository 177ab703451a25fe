// GS local memory on the host: 4 MiB in which every pixel format keeps its pixels in the console's
// swizzled order. A pixel's address is its buffer's base block, plus its page within the buffer,
// plus an offset within the page taken from a per-format table; the tables are built once from the
// console's block and column orders, and the GPU renderer reads the same tables, so every
// renderer agrees on every address.
#include <algorithm>
#include <cstring>

#include "gs.hpp"

namespace ps2::gs {

namespace {

// kMemoryBytes is a power of two, so ANDing with this mask wraps an address to the start of
// memory: 0x400010 becomes 0x10. A 32-bit overflow before the mask does no harm, because 2^32 is a
// multiple of 4 MiB.
constexpr u32 kAddressMask = kMemoryBytes - 1;
constexpr u32 kBlocks = kMemoryBytes / kBlockBytes;

// Block order within a page and column order within a block, per format family.
constexpr u32 kBlock32[32] = {0, 1, 4, 5, 16, 17, 20, 21, 2, 3, 6, 7, 18, 19, 22, 23,
                              8, 9, 12, 13, 24, 25, 28, 29, 10, 11, 14, 15, 26, 27, 30, 31};
constexpr u32 kColumn32[16] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};
// Each depth order is the matching colour order with every block number XORed with 24 (0 becomes
// 24, 16 becomes 8). A depth and a colour pixel at the same position of the same page therefore
// lie in different blocks.
constexpr u32 kBlockZ32[32] = {24, 25, 28, 29, 8, 9, 12, 13, 26, 27, 30, 31, 10, 11, 14, 15,
                               16, 17, 20, 21, 0, 1, 4, 5, 18, 19, 22, 23, 2, 3, 6, 7};
constexpr u32 kColumn16[32] = {0, 2, 8, 10, 16, 18, 24, 26, 1, 3, 9, 11, 17, 19, 25, 27,
                               4, 6, 12, 14, 20, 22, 28, 30, 5, 7, 13, 15, 21, 23, 29, 31};
constexpr u32 kBlock16[32] = {0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15,
                              16, 18, 24, 26, 17, 19, 25, 27, 20, 22, 28, 30, 21, 23, 29, 31};
constexpr u32 kBlock16S[32] = {0, 2, 16, 18, 1, 3, 17, 19, 8, 10, 24, 26, 9, 11, 25, 27,
                               4, 6, 20, 22, 5, 7, 21, 23, 12, 14, 28, 30, 13, 15, 29, 31};
constexpr u32 kBlockZ16[32] = {24, 26, 16, 18, 25, 27, 17, 19, 28, 30, 20, 22, 29, 31, 21, 23,
                               8, 10, 0, 2, 9, 11, 1, 3, 12, 14, 4, 6, 13, 15, 5, 7};
constexpr u32 kBlockZ16S[32] = {24, 26, 8, 10, 25, 27, 9, 11, 16, 18, 0, 2, 17, 19, 1, 3,
                                28, 30, 12, 14, 29, 31, 13, 15, 20, 22, 4, 6, 21, 23, 5, 7};
// Word order for T8 and T4. The second row of 16 entries is the first with its halves exchanged
// (each number XOR 8); build_tables selects between them with s.
constexpr u32 kColumnWord[32] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                 8, 9, 12, 13, 0, 1, 4, 5, 10, 11, 14, 15, 2, 3, 6, 7};

alignas(64) u8 g_memory[kMemoryBytes];

// Offsets within a page, indexed (y mod page height) x page width + (x mod page width); byte
// offsets, nibble offsets for T4.
u32 g_off32[2048];
u32 g_offz32[2048];
u32 g_off16[4096];
u32 g_off16s[4096];
u32 g_offz16[4096];
u32 g_offz16s[4096];
u32 g_off8[8192];
u32 g_off4[16384];

// How one format finds its pixels.
struct Layout {
    // The table must hold page_width x page_height entries, since locate indexes it with both
    // remainders.
    const u32 *table;
    u32 page_width;
    u32 page_height;
};

Layout layout_of(u32 psm) {
    switch (psm) {
        case kCt16: return {g_off16, 64, 64};
        case kCt16s: return {g_off16s, 64, 64};
        case kT8: return {g_off8, 128, 64};
        case kT4: return {g_off4, 128, 128};
        case kZ32:
        case kZ24: return {g_offz32, 64, 32};
        case kZ16: return {g_offz16, 64, 64};
        case kZ16s: return {g_offz16s, 64, 64};
        // CT24, T8H, T4HL and T4HH live inside 32-bit words, so they share CT32's table. Unknown
        // format numbers land here too, which keeps the table pointer valid for any psm.
        default: return {g_off32, 64, 32};
    }
}

// The page's byte address plus the table entry (a nibble offset for T4), not yet wrapped.
u32 locate(const Layout &l, u32 bp, u32 bw, u32 x, u32 y, u32 &entry) {
    // bw counts units of 64 pixels, but a T8 or T4 page is 128 pixels wide, so a row of the buffer
    // holds half as many pages.
    u32 per_row = l.page_width == 128 ? bw / 2 : bw;
    // A bw of 0, or of 1 with a 128-pixel page, would give no pages per row and put all page rows
    // on top of each other.
    if (per_row == 0) per_row = 1;
    entry = l.table[(y % l.page_height) * l.page_width + x % l.page_width];
    // For CT32 with bw 10, pixel (100, 40) is in page 1 x 10 + 1 = 11, at byte 90112 from the
    // base; its entry, from table position 8 x 64 + 36, is 4640. An x beyond the buffer width is
    // not clipped: it runs on into the pages of the next row.
    return bp * kBlockBytes + ((y / l.page_height) * per_row + x / l.page_width) * kPageBytes;
}

u32 load32(u32 address) {
    u32 v;
    // Entries of the 32-bit tables are multiples of 4 and bases multiples of 256, so the four
    // bytes never straddle the end of the array.
    std::memcpy(&v, g_memory + (address & kAddressMask), 4);
    return v;
}

void store32(u32 address, u32 v) { std::memcpy(g_memory + (address & kAddressMask), &v, 4); }

u32 load16(u32 address) {
    u16 v;
    std::memcpy(&v, g_memory + (address & kAddressMask), 2);
    return v;
}

void store16(u32 address, u32 v) {
    const u16 h = static_cast<u16>(v);
    std::memcpy(g_memory + (address & kAddressMask), &h, 2);
}

}  // namespace

u8 *memory() { return g_memory; }

void build_tables() {
    for (u32 y = 0; y < 32; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            // A 256-byte block has four columns of 64 bytes, each two rows of eight words. Pixel
            // (9, 3) is in block 1, column 1, word 3: 256 + 64 + 12 = 332.
            const u32 within = ((y / 2) % 4) * 64 + kColumn32[(y % 2) * 8 + x % 8] * 4;
            g_off32[y * 64 + x] = kBlock32[(y / 8) * 8 + x / 8] * 256 + within;
            g_offz32[y * 64 + x] = kBlockZ32[(y / 8) * 8 + x / 8] * 256 + within;
        }
    }
    for (u32 y = 0; y < 64; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            // 16-bit blocks are 16 x 8 pixels, so a page is 4 blocks across and 8 down.
            const u32 block = (y / 8) * 4 + x / 16;
            const u32 within = ((y / 2) % 4) * 64 + kColumn16[(y % 2) * 16 + x % 16] * 2;
            g_off16[y * 64 + x] = kBlock16[block] * 256 + within;
            g_off16s[y * 64 + x] = kBlock16S[block] * 256 + within;
            g_offz16[y * 64 + x] = kBlockZ16[block] * 256 + within;
            g_offz16s[y * 64 + x] = kBlockZ16S[block] * 256 + within;
        }
    }
    for (u32 y = 0; y < 64; ++y) {
        for (u32 x = 0; x < 128; ++x) {
            // s is bit 1 of y XOR bit 2: 0 for rows 0-1 and 6-7 of each eight, 1 for rows 2-5.
            const u32 s = ((y / 2) ^ (y / 4)) % 2;
            // Blocks are 16 x 16 pixels and columns four rows high. The last two terms choose the
            // byte within the word: pixel (9, 2) has s = 1 and word 9, giving 36 + 2 + 1 = 39.
            g_off8[y * 128 + x] = kBlock32[(y / 16) * 8 + x / 16] * 256 + ((y / 4) % 4) * 64 +
                                  kColumnWord[s * 16 + (y % 2) * 8 + x % 8] * 4 + ((x / 8) % 2) * 2 + (y / 2) % 2;
        }
    }
    for (u32 y = 0; y < 128; ++y) {
        for (u32 x = 0; x < 128; ++x) {
            const u32 s = ((y / 2) ^ (y / 4)) % 2;
            // All terms count nibbles, hence 512 per block, 128 per column and 8 per word. Pixel
            // (40, 3) gives 1024 + 80 + 2 + 1 = 1107, the high nibble of byte 553 in the page.
            g_off4[y * 128 + x] = kBlock16[(y / 16) * 4 + x / 32] * 512 +
                                  kColumnWord[s * 16 + (y % 2) * 8 + x % 8] * 8 + ((y / 4) % 4) * 128 +
                                  ((x / 8) % 4) * 2 + (y / 2) % 2;
        }
    }
}

u32 read_pixel(u32 psm, u32 bp, u32 bw, u32 x, u32 y) {
    const Layout l = layout_of(psm);
    u32 entry = 0;
    const u32 page = locate(l, bp, bw, x, y, entry);
    switch (psm) {
        case kCt24:
        case kZ24: return load32(page + entry) & 0xFFFFFF;
        case kCt16:
        case kCt16s:
        case kZ16:
        case kZ16s: return load16(page + entry);
        case kT8: return g_memory[(page + entry) & kAddressMask];
        case kT4: {
            // Only the entry is halved, because page is already a byte address; the entry's lowest
            // bit then picks the nibble, odd meaning high.
            const u8 byte = g_memory[(page + entry / 2) & kAddressMask];
            return (entry & 1) ? byte >> 4 : byte & 0xF;
        }
        case kT8h: return load32(page + entry) >> 24;
        case kT4hl: return (load32(page + entry) >> 24) & 0xF;
        case kT4hh: return load32(page + entry) >> 28;
        default: return load32(page + entry);
    }
}

void write_pixel(u32 psm, u32 bp, u32 bw, u32 x, u32 y, u32 value) {
    const Layout l = layout_of(psm);
    u32 entry = 0;
    const u32 page = locate(l, bp, bw, x, y, entry);
    const u32 a = page + entry;
    switch (psm) {
        case kCt24:
        // Formats narrower than their word read it, replace their own bits and store it back, so a
        // CT24 picture and T8H or T4HL/T4HH texels can occupy the same words.
        case kZ24: store32(a, (load32(a) & 0xFF000000u) | (value & 0xFFFFFF)); return;
        case kCt16:
        case kCt16s:
        case kZ16:
        case kZ16s: store16(a, value); return;
        case kT8: g_memory[a & kAddressMask] = static_cast<u8>(value); return;
        case kT4: {
            u8 &byte = g_memory[(page + entry / 2) & kAddressMask];
            byte = (entry & 1) ? static_cast<u8>((byte & 0x0F) | (value & 0xF) << 4)
                               : static_cast<u8>((byte & 0xF0) | (value & 0xF));
            return;
        }
        case kT8h: store32(a, (load32(a) & 0x00FFFFFFu) | (value & 0xFF) << 24); return;
        case kT4hl: store32(a, (load32(a) & 0xF0FFFFFFu) | (value & 0xF) << 24); return;
        case kT4hh: store32(a, (load32(a) & 0x0FFFFFFFu) | (value & 0xF) << 28); return;
        default: store32(a, value); return;
    }
}

u32 address32(u32 bp, u32 bw, u32 x, u32 y) {
    u32 entry = 0;
    const u32 page = locate(layout_of(kCt32), bp % kBlocks, bw, x, y, entry);
    return (page + entry) & kAddressMask;
}

u32 pixel_block(u32 psm, u32 bp, u32 bw, u32 x, u32 y) {
    u32 entry = 0;
    const u32 page = locate(layout_of(psm), bp, bw, x, y, entry);
    // The nibble offset has to become bytes before it is added to the page address.
    if (psm == kT4) entry /= 2;
    return ((page + entry) & kAddressMask) / kBlockBytes;
}

// Counts the pixel's own bits, not the word it sits in: T8H gives 8 and T4HL gives 4.
u32 bits_per_pixel(u32 psm) {
    switch (psm) {
        case kCt24:
        case kZ24: return 24;
        case kCt16:
        case kCt16s:
        case kZ16:
        case kZ16s: return 16;
        case kT8:
        case kT8h: return 8;
        case kT4:
        case kT4hl:
        case kT4hh: return 4;
        default: return 32;
    }
}

void swizzle_tables(std::vector<u32> &out) {
    out.clear();
    out.reserve(kTableWords);
    // The order and sizes must match the kTableOff constants, and build_tables must have run
    // first, or the copied tables hold zeros.
    for (const auto &table : {std::pair{g_off32, 2048}, std::pair{g_offz32, 2048}, std::pair{g_off16, 4096},
                              std::pair{g_off16s, 4096}, std::pair{g_offz16, 4096}, std::pair{g_offz16s, 4096},
                              std::pair{g_off8, 8192}, std::pair{g_off4, 16384}})
        out.insert(out.end(), table.first, table.first + table.second);
}

// bp and bw must each have room for seven entries. Each MIPTBP register packs three levels of 20
// bits: 14 for the base block, then 6 for the width.
void mip_levels(const Context &ctx, u32 *bp, u32 *bw) {
    bp[0] = ctx.tex0 & 0x3FFF;
    bw[0] = (ctx.tex0 >> 14) & 0x3F;
    for (int k = 0; k < 3; ++k) {
        bp[1 + k] = (ctx.miptbp1 >> (20 * k)) & 0x3FFF;
        bw[1 + k] = (ctx.miptbp1 >> (20 * k + 14)) & 0x3F;
        bp[4 + k] = (ctx.miptbp2 >> (20 * k)) & 0x3FFF;
        bw[4 + k] = (ctx.miptbp2 >> (20 * k + 14)) & 0x3F;
    }
    if (((ctx.tex1 >> 9) & 1) == 0) return;
    // MTBA: levels 1 to 3 follow each other in memory.
    const u64 bits = bits_per_pixel((ctx.tex0 >> 20) & 0x3F);
    // The size fields are base-2 logarithms; limiting them to 10 caps a side at 1024 texels.
    const u32 w = std::min<u32>((ctx.tex0 >> 26) & 0xF, 10);
    const u32 h = std::min<u32>((ctx.tex0 >> 30) & 0xF, 10);
    for (u32 k = 1; k <= 3; ++k) {
        const u32 j = k - 1;
        const u32 lw = w > j ? w - j : 0;
        const u32 lh = h > j ? h - j : 0;
        const u64 level_bits = bits << (lw + lh);
        // Sizes round up to whole blocks, and the minimum of 1 covers a 1 x 1 level of 4-bit
        // texels, whose 4 bits come to 0 bytes.
        const u64 blocks = std::max<u64>((level_bits / 8 + kBlockBytes - 1) / kBlockBytes, 1);
        // Each level starts where the one before it ends, so k must ascend. A 256 x 256 T8 texture
        // fills 256 blocks and its level 1 fills 64, which puts level 1 at base + 256 and level 2
        // at base + 320. Levels 4 to 6 keep their MIPTBP2 values.
        bp[k] = static_cast<u32>((bp[k - 1] + blocks) % kBlocks);
        bw[k] = std::max<u32>(bw[k - 1] / 2, 1);
    }
}

}  // namespace ps2::gs
