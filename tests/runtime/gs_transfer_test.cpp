// GS transfers and CLUT loads on one thread, through the register writes a game makes: uploads and
// downloads of every pixel format across the 2048 wrap, the 24-bit carry, nibble order, empty
// rectangles, local copies with the mirror bits, the CLD table and the three CLUT layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gs.hpp"
#include "gs_doubles.hpp"
#include "gs_transfer_helpers.hpp"

namespace {

using namespace ps2;
using namespace ps2::gs;
using namespace gs_helpers;

class GsTransfer : public ::testing::Test {
protected:
    void SetUp() override { doubles::fresh(); }
};

// The pixel at index i of packed transfer data in a format of `bpp` bits.
u32 packed_pixel(const std::vector<u8> &data, u32 bpp, u32 i) {
    if (bpp == 4) return (data[i / 2] >> (4 * (i & 1))) & 0xF;
    u32 v = 0;
    std::memcpy(&v, data.data() + static_cast<std::size_t>(i) * (bpp / 8), bpp / 8);
    return v;
}

TEST_F(GsTransfer, UploadThenDownloadRoundTripsEveryFormat) {
    struct Format {
        u32 psm;
        u32 bpp;
    };
    const Format formats[] = {{kCt32, 32}, {kCt24, 24}, {kCt16, 16}, {kCt16s, 16}, {kT8, 8},   {kT4, 4},    {kT8h, 8},
                              {kT4hl, 4},  {kT4hh, 4},  {kZ32, 32},  {kZ24, 24},   {kZ16, 16}, {kZ16s, 16}};
    struct Rect {
        u32 x, y, w, h;
    };
    // Odd sizes, one rectangle crossing the wrap in both directions.
    const Rect rects[] = {{2045, 2046, 7, 6}, {3, 1000, 13, 2}, {2047, 5, 3, 9}};
    std::mt19937 random(24);
    for (const Format &f : formats) {
        for (const Rect &r : rects) {
            SCOPED_TRACE("psm " + std::to_string(f.psm) + " at " + std::to_string(r.x) + "," + std::to_string(r.y));
            doubles::fresh();
            const u32 pixels = r.w * r.h;
            std::vector<u8> data((pixels * f.bpp + 7) / 8);
            for (u8 &b : data) b = static_cast<u8>(random());
            if (pixels * f.bpp % 8 != 0) data.back() &= 0x0F;  // half a byte is no pixel
            // Full-width buffers, so the wrapped columns land on their own pixels.
            const u32 bp = 0x200;
            const u32 bw = 32;
            set_blit(blitbuf(bp, bw, f.psm, bp, bw, f.psm), trxpos(r.x, r.y, r.x, r.y), trxreg(r.w, r.h));
            upload(data);
            for (u32 i = 0; i < pixels; ++i) {
                const u32 x = (r.x + i % r.w) % 2048;
                const u32 y = (r.y + i / r.w) % 2048;
                ASSERT_EQ(read_pixel(f.psm, bp, bw, x, y), packed_pixel(data, f.bpp, i)) << "pixel " << i;
            }
            EXPECT_EQ(g_transfer.active, 0);
            const std::vector<u8> back = download(data.size());
            EXPECT_EQ(back, data);
        }
    }
}

TEST_F(GsTransfer, TwentyFourBitPixelsCarryAcrossPackets) {
    std::vector<u8> bytes(16);
    for (u32 i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(0x10 + i);
    // Over a pixel whose alpha byte a 24-bit transfer leaves alone.
    write_pixel(kCt32, 0, 1, 0, 0, 0xAB000000);
    set_blit(blitbuf(0, 1, kCt24, 0, 1, kCt24), trxpos(0, 0, 0, 0), trxreg(7, 1));
    write(kTrxdir, 0);
    feed_image(bytes.data(), 4);  // four bytes: one pixel written, one byte carried
    EXPECT_EQ(read_pixel(kCt32, 0, 1, 0, 0), 0xAB121110u);
    EXPECT_EQ(read_pixel(kCt24, 0, 1, 1, 0), 0u);
    EXPECT_EQ(g_carried, 1u);
    EXPECT_EQ(g_carry[0], bytes[3]);
    feed_image(bytes.data() + 4, 12);  // the packet's other twelve: four pixels, one byte carried
    EXPECT_EQ(g_carried, 1u);
    EXPECT_EQ(g_carry[0], bytes[15]);
    EXPECT_EQ(read_pixel(kCt32, 0, 1, 0, 0), 0xAB121110u);
    EXPECT_EQ(read_pixel(kCt24, 0, 1, 4, 0), 0x1E1D1Cu);
    EXPECT_EQ(read_pixel(kCt24, 0, 1, 5, 0), 0u);
    write_hwreg(0x2726252423222120ull);  // the next packet: 8 more bytes
    EXPECT_EQ(read_pixel(kCt24, 0, 1, 5, 0), 0x21201Fu);
    EXPECT_EQ(read_pixel(kCt24, 0, 1, 6, 0), 0x242322u);
    EXPECT_EQ(g_transfer.active, 0);
    EXPECT_EQ(g_carried, 0u);  // bytes after the transfer's end are dropped

    // Reading back hands out the straddling pixel's bytes over two reads.
    write(kTrxdir, 1);
    std::vector<u8> out(32);
    read_image(out.data(), 1);
    read_image(out.data() + 16, 1);
    std::vector<u8> want(21);
    for (u32 i = 0; i < want.size(); ++i) want[i] = static_cast<u8>(0x10 + i);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 21), want);
    EXPECT_EQ(std::vector<u8>(out.begin() + 21, out.end()), std::vector<u8>(11, 0));
}

TEST_F(GsTransfer, FourBitDataIsTakenLowNibbleFirst) {
    for (const u32 psm : {kT4, kT4hl, kT4hh}) {
        doubles::fresh();
        set_blit(blitbuf(0, 2, psm, 0, 2, psm), trxpos(0, 0, 0, 0), trxreg(4, 1));
        upload({0x21, 0x43});
        for (u32 x = 0; x < 4; ++x) EXPECT_EQ(read_pixel(psm, 0, 2, x, 0), x + 1) << psm;
    }
}

TEST_F(GsTransfer, EmptyRectanglesConsumeTheirDataWithoutWriting) {
    for (const u64 reg : {trxreg(0, 4), trxreg(4, 0)}) {
        doubles::fresh();
        set_blit(blitbuf(0, 1, kCt32, 0, 1, kCt32), trxpos(0, 0, 0, 0), reg);
        upload(std::vector<u8>(64, 0xEE));
        EXPECT_EQ(g_transfer.x, 0u);
        EXPECT_EQ(g_transfer.y, 0u);
        for (u32 i = 0; i < kMemoryBytes; i += 4) ASSERT_EQ(memory()[i], 0) << i;
        // The next transfer starts normally.
        set_blit(blitbuf(0, 1, kCt32, 0, 1, kCt32), trxpos(0, 0, 0, 0), trxreg(1, 1));
        upload({1, 2, 3, 4});
        EXPECT_EQ(read_pixel(kCt32, 0, 1, 0, 0), 0x04030201u);
    }
}

TEST_F(GsTransfer, DownloadWithoutALocalToHostTransferReadsZeros) {
    set_blit(blitbuf(0, 1, kCt32, 0, 1, kCt32), trxpos(0, 0, 0, 0), trxreg(2, 2));
    upload(std::vector<u8>(16, 0x5A));
    std::vector<u8> out(32, 0x77);
    read_image(out.data(), 2);  // TRXDIR is still 0
    EXPECT_EQ(out, std::vector<u8>(32, 0));
}

TEST_F(GsTransfer, LocalCopyMirrorsByTrxposBits59And60) {
    // A 3 x 2 source with distinct pixels at (100, 50); copies at (200, 60).
    for (u32 y = 0; y < 2; ++y)
        for (u32 x = 0; x < 3; ++x) write_pixel(kCt32, 0, 8, 100 + x, 50 + y, 10 * y + x);
    struct Case {
        u64 dir;
        u32 want[2][3];
    };
    const Case cases[] = {
        {0, {{0, 1, 2}, {10, 11, 12}}},
        {1, {{2, 1, 0}, {12, 11, 10}}},
        {2, {{10, 11, 12}, {0, 1, 2}}},
        {3, {{12, 11, 10}, {2, 1, 0}}},
    };
    for (const Case &c : cases) {
        set_blit(blitbuf(0, 8, kCt32, 0, 8, kCt32), trxpos(100, 50, 200, 60) | c.dir << 59, trxreg(3, 2));
        write(kTrxdir, 2);
        for (u32 y = 0; y < 2; ++y)
            for (u32 x = 0; x < 3; ++x)
                EXPECT_EQ(read_pixel(kCt32, 0, 8, 200 + x, 60 + y), c.want[y][x]) << "dir " << c.dir << " " << x << ","
                                                                                   << y;
    }
    // Formats convert as pixels: a 32-bit source into a 16-bit buffer keeps the low 16 bits.
    set_blit(blitbuf(0, 8, kCt32, 0x1000, 8, kCt16), trxpos(100, 50, 0, 0), trxreg(3, 1));
    write_pixel(kCt32, 0, 8, 101, 50, 0x12345678);
    write(kTrxdir, 2);
    EXPECT_EQ(read_pixel(kCt16, 0x1000, 8, 1, 0), 0x5678u);
}

// ---- CLUT ----------------------------------------------------------------------------------------

class GsClut : public GsTransfer {};

constexpr u32 kMarker = 0xDEADBEEF;

// A CT32 CLUT buffer whose pixel at (x, y) holds 0xC0000000 | base | y << 8 | x.
void fill_clut_buffer(u32 cbp, u32 bw, u32 base) {
    for (u32 y = 0; y < 16; ++y)
        for (u32 x = 0; x < 64; ++x) write_pixel(kCt32, cbp, bw, x, y, 0xC0000000u | base | y << 8 | x);
}

TEST_F(GsClut, CldDecidesWhetherTheClutIsLoaded) {
    fill_clut_buffer(0x100, 1, 0x10000);
    fill_clut_buffer(0x200, 1, 0x20000);
    struct Step {
        u32 cld;
        u32 cbp;
        bool loads;
    };
    // Slot 0 and slot 1 remember what CLD 2 and 3 (and 4 and 5) loaded.
    const Step steps[] = {
        {0, 0x100, false}, {1, 0x100, true},  {2, 0x200, true},  {4, 0x200, false}, {4, 0x100, true},
        {4, 0x100, false}, {3, 0x100, true},  {5, 0x100, false}, {5, 0x200, true},  {5, 0x200, false},
        {2, 0x200, true},  {6, 0x100, false}, {7, 0x100, false},
    };
    int n = 0;
    for (const Step &s : steps) {
        g_state.clut[0] = kMarker;
        write(kTex0_1, tex0(kT4, kCt32, s.cbp, 0, 0, s.cld));
        EXPECT_EQ(g_state.clut[0] != kMarker, s.loads) << "step " << n << " cld " << s.cld;
        if (s.loads) EXPECT_EQ(g_state.clut[0] & 0xF0000, s.cbp == 0x100 ? 0x10000u : 0x20000u) << "step " << n;
        ++n;
    }
    // TEX2 loads as TEX0 does.
    g_state.clut[0] = kMarker;
    write(kTex2_1, tex0(kT4, kCt32, 0x100, 0, 0, 1));
    EXPECT_NE(g_state.clut[0], kMarker);
}

TEST_F(GsClut, LayoutsOfCsm0AndCsm1) {
    fill_clut_buffer(0x100, 1, 0);
    fill_clut_buffer(0x300, 2, 0);
    struct Spot {
        u32 entry;
        u32 x, y;
    };
    // CSM 0, 256 entries: blocks of 8 x 2 pixels, two blocks side by side per 32 entries.
    write(kTex0_1, tex0(kT8, kCt32, 0x100, 0, 0, 1));
    const Spot eight_bit[] = {{0, 0, 0},  {7, 7, 0},  {8, 0, 1},   {15, 7, 1},   {16, 8, 0},
                              {31, 15, 1}, {32, 0, 2}, {200, 0, 13}, {255, 15, 15}};
    for (const Spot &s : eight_bit)
        EXPECT_EQ(g_state.clut[s.entry], 0xC0000000u | s.y << 8 | s.x) << "entry " << s.entry;

    // CSM 0, 16 entries at (CSA mod 16) x 16: two rows of eight. A 16-bit CLUT with CSA 19 lands
    // where CSA 3 does.
    for (const u32 csa : {3u, 19u}) {
        std::fill(std::begin(g_state.clut), std::end(g_state.clut), kMarker);
        write(kTex0_1, tex0(kT4, kCt32, 0x100, csa, 0, 1));
        const Spot four_bit[] = {{48, 0, 0}, {55, 7, 0}, {56, 0, 1}, {63, 7, 1}};
        for (const Spot &s : four_bit)
            EXPECT_EQ(g_state.clut[s.entry], 0xC0000000u | s.y << 8 | s.x) << "csa " << csa << " entry " << s.entry;
        EXPECT_EQ(g_state.clut[47], kMarker);
        EXPECT_EQ(g_state.clut[64], kMarker);
    }

    // CSM 1: one row of the TEXCLUT buffer from column COU x 16, entries from CSA x 16 modulo 512.
    write(kTexclut, 2 | 1u << 6 | 5u << 12);
    write(kTex0_1, tex0(kT4, kCt32, 0x300, 2, 1, 1));
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(g_state.clut[32 + i], 0xC0000000u | 5u << 8 | (16 + i)) << i;
    write(kTex0_1, tex0(kT8, kCt32, 0x300, 31, 1, 1));
    EXPECT_EQ(g_state.clut[496], 0xC0000000u | 5u << 8 | 16u);
    EXPECT_EQ(g_state.clut[0], 0xC0000000u | 5u << 8 | 32u);  // entry 512 wraps to 0

    // A 16-bit CLUT keeps its raw 16-bit values.
    for (u32 x = 0; x < 8; ++x) write_pixel(kCt16, 0x400, 1, x, 0, 0x8000 | x);
    write(kTex0_1, tex0(kT4, kCt16, 0x400, 0, 0, 1));
    EXPECT_EQ(g_state.clut[5], 0x8005u);
}

}  // namespace
