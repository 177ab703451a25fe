// UNPACK on its own: the fast routines against the general one, the data-word count against what
// the general routine reads, and the formats, write cycles and modes at their edges.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "vif_unpack.hpp"

namespace {

using namespace ps2;

// Packs the fields of a VIF UNPACK command. vn is the number of components less one; vl 0, 1, 2
// and 3 select 32, 16, 8 and 5 bits. V2-16 with num 1 and the other arguments 0 gives 0x65010000.
// A num of 256 is cut to 0, which the unpacker takes as 256.
u32 command(u32 vl, u32 vn, bool usn, u32 num, u32 addr = 0, bool m = false) {
    return 0x60000000u | u32{m} << 28 | vn << 26 | vl << 24 | (num & 0xFF) << 16 | u32{usn} << 14 | (addr & 0x3FF);
}

struct Memory {
    // 1,024 quadwords of 16 bytes, the range that the address mask 0x3FF can reach.
    std::vector<u8> bytes = std::vector<u8>(16384, 0);
    u32 at(u32 q, u32 lane) const {
        u32 v;
        std::memcpy(&v, bytes.data() + 16 * q + 4 * lane, 4);
        return v;
    }
};

TEST(Unpack, FastEqualsGeneral) {
    std::mt19937 rng(34);
    for (u32 vl = 0; vl < 4; ++vl) {
        for (u32 vn = 0; vn < 4; ++vn) {
            if (vl == 3 && vn == 3) continue;  // V4-5 has no fast routine
            for (bool usn : {false, true}) {
                for (int round = 0; round < 20; ++round) {
                    const u32 wl = 1 + rng() % 8;
                    // CL is at least WL here, so writes may skip quadwords but do not fill from
                    // ROW. The assertion below relies on that: the fast routine must accept the
                    // command.
                    const u32 cl = wl + rng() % 4;
                    vif::UnpackRegs regs;
                    regs.cycle = round == 0 ? 0 : (wl << 8 | cl);
                    const u32 num = rng() % 256;
                    // The random address is cut to 10 bits, so some runs wrap from the last
                    // quadword to the first.
                    const u32 cmd = command(vl, vn, usn, num, rng());
                    ASSERT_TRUE(vif::unpack_fast_applies(cmd, regs));
                    std::vector<u32> data(vif::unpack_words(cmd, regs.cycle));
                    for (u32 &w : data) w = static_cast<u32>(rng());
                    Memory fast, general;
                    // Both memories start with the same random bytes, so a routine that touches a
                    // skipped quadword is caught too.
                    for (u8 &b : fast.bytes) b = static_cast<u8>(rng());
                    general.bytes = fast.bytes;
                    // Unpacking may change the registers, as STMOD 2 and 3 do with ROW, so both
                    // routines get a copy of their own.
                    vif::UnpackRegs r1 = regs, r2 = regs;
                    vif::unpack(cmd, cmd & 0x3FF, r1, data.data(), fast.bytes.data(), 0x3FF);
                    vif::unpack_general(cmd, cmd & 0x3FF, r2, data.data(), general.bytes.data(), 0x3FF);
                    ASSERT_EQ(fast.bytes, general.bytes) << "vl " << vl << " vn " << vn << " usn " << usn << " cycle "
                                                         << std::hex << regs.cycle << " num " << num;
                }
            }
        }
    }
}

// The count of data words is exactly what the general routine reads: it never reads past it
// (the buffer ends there, so the sanitizer build would see it), and it reads the last word.
TEST(Unpack, WordCountMatchesConsumption) {
    std::mt19937 rng(3434);
    for (int round = 0; round < 400; ++round) {
        const u32 vl = rng() % 4, vn = rng() % 4;
        // Here CL may be smaller than WL, even 0. Filled quadwords take no data, so the word count
        // can fall below the number of writes.
        const u32 cycle = (rng() % 5 == 0) ? 0 : ((1 + rng() % 8) << 8 | (rng() % 10));
        const u32 cmd = command(vl, vn, rng() & 1, rng() % 256);
        vif::UnpackRegs regs;
        regs.cycle = cycle;
        const u64 words = vif::unpack_words(cmd, cycle);
        auto data = std::make_unique<u32[]>(words + 1);  // one spare word that must not be read
        for (u64 i = 0; i <= words; ++i) data[i] = static_cast<u32>(rng());
        Memory a, b, c;
        vif::UnpackRegs ra = regs, rb = regs, rc = regs;
        vif::unpack_general(cmd, 0, ra, data.get(), a.bytes.data(), 0x3FF);
        // Only the spare word differs between the first two runs, so equal memory shows that it
        // had no influence.
        data[words] ^= 0xFFFFFFFFu;
        vif::unpack_general(cmd, 0, rb, data.get(), b.bytes.data(), 0x3FF);
        ASSERT_EQ(a.bytes, b.bytes) << "read past the count: cycle " << std::hex << cycle << " cmd " << cmd;
        // With no data there is no last word, and words - 1 would wrap around.
        if (words == 0) continue;
        // All bits are flipped because a narrow format may use just part of the last word.
        data[words - 1] ^= 0xFFFFFFFFu;
        vif::unpack_general(cmd, 0, rc, data.get(), c.bytes.data(), 0x3FF);
        ASSERT_NE(a.bytes, c.bytes) << "the last word was not read: cycle " << std::hex << cycle << " cmd " << cmd;
    }
}

TEST(Unpack, EdgeCases) {
    struct Case {
        const char *name;
        // cycle holds WL in bits 8-15 and CL in bits 0-7. mask has two bits per lane, x lowest,
        // and one byte per write: 0 takes data, 1 ROW, 2 COL, 3 keeps the old value. The byte 0xE4
        // thus means data, ROW, COL, keep.
        u32 cycle, mode, mask;
        u32 cmd;
        std::vector<u32> data;
        u32 row[4];
        u32 col[4];
        // quadword, then the four lanes expected there
        std::vector<std::vector<u32>> expect;
        u32 row_after[4];
    };
    // CYCLE 0x0204 is WL 2, CL 4: the third write lands on quadword 4. With 0x0401 one data write
    // is followed by three fills, so five writes use two words, at quadwords 0 and 4. V4-5 widens
    // 5 bits by a shift of 3, so 31 becomes 0xF8, and the top bit becomes 0x80. Expected quadwords
    // may be left out of a row; those are not checked.
    const std::vector<Case> cases = {
        {"CL 4 WL 4 writes consecutive quadwords", 0x0404, 0, 0, command(0, 0, false, 3), {1, 2, 3}, {}, {},
         {{0, 1, 1, 1, 1}, {1, 2, 2, 2, 2}, {2, 3, 3, 3, 3}}, {}},
        {"CYCLE 0 writes consecutive quadwords", 0, 0, 0, command(0, 0, false, 2), {5, 6}, {}, {},
         {{0, 5, 5, 5, 5}, {1, 6, 6, 6, 6}, {2, 0, 0, 0, 0}}, {}},
        {"CL 4 WL 2 writes two and skips two", 0x0204, 0, 0, command(0, 0, false, 3), {1, 2, 3}, {}, {},
         {{0, 1, 1, 1, 1}, {1, 2, 2, 2, 2}, {2, 0, 0, 0, 0}, {3, 0, 0, 0, 0}, {4, 3, 3, 3, 3}}, {}},
        {"CL 1 WL 4 fills from ROW", 0x0401, 0, 0, command(0, 0, false, 5), {7, 8}, {0x10, 0x11, 0x12, 0x13}, {},
         {{0, 7, 7, 7, 7}, {1, 0x10, 0x11, 0x12, 0x13}, {3, 0x10, 0x11, 0x12, 0x13}, {4, 8, 8, 8, 8}},
         {0x10, 0x11, 0x12, 0x13}},
        {"V3-32 writes 0 into w", 0, 0, 0, command(0, 2, false, 1), {1, 2, 3}, {}, {}, {{0, 1, 2, 3, 0}}, {}},
        {"V2-16 sign-extends into x and z", 0, 0, 0, command(1, 1, false, 1), {0x00058000}, {}, {},
         {{0, 0xFFFF8000, 5, 0xFFFF8000, 5}}, {}},
        {"V2-16 USN zero-extends", 0, 0, 0, command(1, 1, true, 1), {0x00058000}, {}, {},
         {{0, 0x8000, 5, 0x8000, 5}}, {}},
        {"V4-8 sign-extends each byte", 0, 0, 0, command(2, 3, false, 1), {0x7F80FF01}, {}, {},
         {{0, 1, 0xFFFFFFFF, 0xFFFFFF80, 0x7F}}, {}},
        {"V4-5 of 0xFFFF", 0, 0, 0, command(3, 3, false, 1), {0xFFFF}, {}, {}, {{0, 0xF8, 0xF8, 0xF8, 0x80}}, {}},
        {"STMOD 1 adds ROW", 0, 1, 0, command(0, 3, false, 1), {1, 2, 3, 4}, {10, 20, 30, 40}, {},
         {{0, 11, 22, 33, 44}}, {10, 20, 30, 40}},
        {"STMOD 2 accumulates into ROW", 0, 2, 0, command(0, 0, false, 1), {1}, {}, {}, {{0, 1, 1, 1, 1}},
         {1, 1, 1, 1}},
        {"STMOD 3 stores into ROW", 0, 3, 0, command(0, 0, false, 1), {9}, {1, 1, 1, 1}, {}, {{0, 9, 9, 9, 9}},
         {9, 9, 9, 9}},
        // Mask row 0: x data, y ROW, z COL, w kept; rows 1-3 all COL, so write 4 takes C3 too.
        {"the mask row stops at 3", 0x0505, 0, 0xAAAAAAE4, command(0, 0, false, 5, 0, true),
         {1, 2, 3, 4, 5}, {0x10, 0x11, 0x12, 0x13}, {0xC0, 0xC1, 0xC2, 0xC3},
         {{0, 1, 0x11, 0xC0, 0xEEEEEEEE}, {1, 0xC1, 0xC1, 0xC1, 0xC1}, {3, 0xC3, 0xC3, 0xC3, 0xC3},
          {4, 0xC3, 0xC3, 0xC3, 0xC3}},
         {0x10, 0x11, 0x12, 0x13}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vif::UnpackRegs regs;
        regs.cycle = c.cycle;
        regs.mode = c.mode;
        regs.mask = c.mask;
        std::memcpy(regs.row, c.row, 16);
        std::memcpy(regs.col, c.col, 16);
        ASSERT_EQ(vif::unpack_words(c.cmd, c.cycle), c.data.size());
        Memory m;
        for (u32 q = 0; q < 8; ++q) {
            // Quadword 0 starts with a marker in w. It shows both that a masked lane keeps its
            // value and that V3-32 really writes its 0. Elsewhere w starts at 0, which the skipped
            // quadwords are expected to keep.
            const u32 keep = q == 0 ? 0xEEEEEEEE : 0;
            std::memcpy(m.bytes.data() + 16 * q + 12, &keep, 4);
        }
        vif::unpack(c.cmd, c.cmd & 0x3FF, regs, c.data.data(), m.bytes.data(), 0x3FF);
        for (const auto &e : c.expect)
            for (u32 j = 0; j < 4; ++j) EXPECT_EQ(m.at(e[0], j), e[1 + j]) << "quadword " << e[0] << " lane " << j;
        for (u32 j = 0; j < 4; ++j) EXPECT_EQ(regs.row[j], c.row_after[j]) << "ROW " << j;
    }
}

// NUM 0 writes 256 quadwords; into VU0's 256 the address wraps to where it started.
TEST(Unpack, Num0WritesAll256AndWrapsOnVu0) {
    vif::UnpackRegs regs;
    const u32 cmd = command(0, 0, false, 0, 10);
    ASSERT_EQ(vif::unpack_words(cmd, 0), 256u);
    std::vector<u32> data(256);
    // Values start at 1, so a quadword that was not written, still 0, cannot pass for data.
    for (u32 i = 0; i < 256; ++i) data[i] = i + 1;
    std::vector<u8> vu0(4096, 0);
    // The mask 0xFF wraps within 4,096 bytes: write 246 lands on quadword 0 and the last one, 255,
    // on quadword 9, just below the start at 10.
    vif::unpack(cmd, 10, regs, data.data(), vu0.data(), 0xFF);
    for (u32 i = 0; i < 256; ++i) {
        u32 x;
        std::memcpy(&x, vu0.data() + 16 * ((10 + i) & 0xFF), 4);
        EXPECT_EQ(x, i + 1) << i;
    }
}

}  // namespace
