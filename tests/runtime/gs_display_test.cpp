// The displayed picture: which circuit and which part of its frame buffer the display registers
// show, the overlay of circuit 1 over circuit 2, the visible lines of the video mode, reading the
// picture out of GS memory, the blend of interlaced pictures, and the surface-less present.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gs.hpp"
#include "gs_doubles.hpp"
#include "options.hpp"

namespace {

using namespace ps2;
using namespace ps2::gs;

// Guest addresses for write_privileged(). The table test below bypasses them and hands display() a
// filled DisplayRegs instead.
constexpr u32 kPmode = 0x12000000;
constexpr u32 kSmode2 = 0x12000020;
constexpr u32 kDispfb1 = 0x12000070;
constexpr u32 kDisplay1 = 0x12000080;

// Two frame buffers, 256 pixels wide, told apart by their red: A (red 0x11) at block 0 and B (red
// 0x22) at block 3200. Green holds the row and blue the column (both mod 256).
constexpr u32 kTagA = 0x11;
constexpr u32 kTagB = 0x22;
// Each 256 x 512 buffer takes 524288 bytes, or 2048 blocks of 256 bytes, so A ends at block 2047
// and B, starting at 3200, does not overlap it.
constexpr u32 kBlockB = 3200;

// Packs a DISPFB value. The base is stored in units of 32 blocks, so `block` must be a multiple of
// 32 or the remainder is lost: block 3200 becomes 100. The width counts 64 pixels, so the default
// of 4 matches the 256-pixel buffers.
u64 dispfb(u32 block, u32 dbx = 0, u32 dby = 0, u32 psm = 0, u32 fbw = 4) {
    return block / 32 | fbw << 9 | psm << 15 | u64{dbx} << 32 | u64{dby} << 43;
}

// Packs a DISPLAY value. dw and dh are one less than the size, magh and magv one less than the
// magnification: view(639, 239, 0, 0, 3, 1) shows 640 / 4 = 160 by 240 / 2 = 120 pixels.
u64 view(u32 dw, u32 dh, u32 dx = 0, u32 dy = 0, u32 magh = 0, u32 magv = 0) {
    return dx | dy << 12 | magh << 23 | magv << 27 | u64{dw} << 32 | u64{dh} << 44;
}

// The pixel expected on output, with x and y counted inside the buffer and not on the screen.
// SetUp stores the same colour with a zero top byte, so display() has to supply the 0xFF.
u32 shown(u32 tag, u32 x, u32 y) { return tag | (y & 0xFF) << 8 | (x & 0xFF) << 16 | 0xFF000000u; }

class GsDisplay : public ::testing::Test {
protected:
    // The reset inside fresh() clears GS memory, so the pictures have to be drawn after it.
    void SetUp() override {
        doubles::fresh();
        for (u32 y = 0; y < 512; ++y) {
            for (u32 x = 0; x < 256; ++x) {
                write_pixel(kCt32, 0, 4, x, y, shown(kTagA, x, y) & 0x00FFFFFF);
                write_pixel(kCt32, kBlockB, 4, x, y, shown(kTagB, x, y) & 0x00FFFFFF);
            }
        }
    }
};

TEST_F(GsDisplay, WhatTheRegistersShow) {
    struct Probe {
        u32 x, y;
        u32 tag, bx, by;  // the buffer and where in it the pixel comes from
    };
    const u64 fb1 = dispfb(0);
    const u64 fb2 = dispfb(kBlockB);
    const u64 circuit2 = view(63, 47, 100, 50);
    const u64 overlay = view(15, 7, 108, 54);  // 8 pixels right of and 4 below circuit 2
    // The overlay at offset (8, 4) is 16 x 8 pixels and covers x 8 to 23 and y 4 to 11 of circuit
    // 2, so the probes sit just inside and just outside those edges. An overlay starting at (96,
    // 46) is cut by (4, 4), which makes output (0, 0) its pixel (4, 4). With interlaced frames 448
    // lines become 224 and output row 3 shows buffer row 3 / 2 = 1.
    const struct {
        const char *name;
        u64 pmode, smode2, display1, display2;
        u32 crt;
        bool pal;
        // When false, display() must refuse the registers, and the size and probes of the row are
        // not looked at.
        bool ok;
        u32 width, height;
        std::vector<Probe> probes;
        // Zero stands for fb1. It comes last with a default so that only the row with an origin
        // inside the buffer has to name it.
        u64 dispfb1 = 0;
    } rows[] = {
        {"circuit 1 alone", 1, 0, view(159, 119), 0, 2, false, true, 160, 120, {{0, 0, kTagA, 0, 0}, {159, 119, kTagA, 159, 119}}},
        {"circuit 2 before circuit 1", 3, 0, view(159, 119), circuit2, 2, false, true, 64, 48, {{0, 0, kTagB, 0, 0}}},
        {"circuit 2 alone", 2, 0, 0, circuit2, 2, false, true, 64, 48, {{8, 4, kTagB, 8, 4}}},
        {"no circuit", 0, 0, view(159, 119), circuit2, 2, false, false, 0, 0, {}},
        {"circuit 1 over circuit 2", 0xFF23, 0, overlay, circuit2, 2, false, true, 64, 48,
         {{0, 0, kTagB, 0, 0}, {7, 4, kTagB, 7, 4}, {8, 4, kTagA, 0, 0}, {23, 11, kTagA, 15, 7}, {24, 4, kTagB, 24, 4},
          {8, 12, kTagB, 8, 12}}},
        {"overlay partly outside", 0xFF23, 0, view(15, 7, 96, 46), circuit2, 2, false, true, 64, 48,
         {{0, 0, kTagA, 4, 4}, {11, 3, kTagA, 15, 7}, {12, 0, kTagB, 12, 0}}},
        {"no overlay with SLBG", 0xFFA3, 0, overlay, circuit2, 2, false, true, 64, 48, {{8, 4, kTagB, 8, 4}}},
        {"no overlay with ALP 0xFE", 0xFE23, 0, overlay, circuit2, 2, false, true, 64, 48, {{8, 4, kTagB, 8, 4}}},
        {"no overlay without MMOD", 0xFF03, 0, overlay, circuit2, 2, false, true, 64, 48, {{8, 4, kTagB, 8, 4}}},
        {"no overlay when magnified otherwise", 0xFF23, 0, view(31, 7, 116, 54, 1), circuit2, 2, false, true, 64,
         48, {{8, 4, kTagB, 8, 4}}},
        {"NTSC, DY 25", 1, 0, view(159, 299, 0, 25), 0, 2, false, true, 160, 240, {}},
        {"NTSC, DY 35", 1, 0, view(159, 299, 0, 35), 0, 2, false, true, 160, 214, {}},
        {"NTSC, short picture", 1, 0, view(159, 119, 0, 25), 0, 2, false, true, 160, 120, {}},
        {"NTSC below the visible lines", 1, 0, view(159, 119, 0, 300), 0, 2, false, false, 0, 0, {}},
        {"PAL, DY 36", 1, 0, view(159, 299, 0, 36), 0, 3, true, true, 160, 288, {}},
        {"PAL, DY 100", 1, 0, view(159, 299, 0, 100), 0, 3, true, true, 160, 192, {}},
        {"a video mode without a line limit", 1, 0, view(159, 299, 0, 25), 0, 0x1A, false, true, 160, 300, {}},
        {"zero width", 1, 0, view(0, 119, 0, 0, 1), 0, 2, false, false, 0, 0, {}},
        {"MAGV not below the height", 1, 0, view(159, 1, 0, 0, 0, 2), 0, 2, false, false, 0, 0, {}},
        {"MAGV just below the height", 1, 0, view(159, 1, 0, 0, 0, 1), 0, 2, false, true, 160, 1, {}},
        {"too wide", 1, 0, view(4095, 3), 0, 2, false, false, 0, 0, {}},
        {"2048 wide", 1, 0, view(2047, 3), 0, 2, false, true, 2048, 4, {}},
        {"magnified", 1, 0, view(639, 239, 0, 0, 3, 1), 0, 2, false, true, 160, 120, {{1, 1, kTagA, 1, 1}}},
        {"interlaced frame: each line shown twice", 1, 3, view(159, 447), 0, 2, false, true, 160, 224,
         {{2, 3, kTagA, 2, 1}, {2, 4, kTagA, 2, 2}}},
        {"interlaced field of 1200 lines", 1, 1, view(159, 1199, 0, 0, 0, 1), 0, 0x1A, false, true, 160, 300,
         {{2, 3, kTagA, 2, 3}}},
        {"origin inside the buffer", 1, 0, view(63, 47), 0, 2, false, true, 64, 48, {{0, 0, kTagA, 5, 7}},
         dispfb(0, 5, 7)},
    };
    for (const auto &r : rows) {
        doubles::g_crt_mode = r.crt;
        // fresh() does not touch this option, so each row sets it; otherwise the row after the PAL
        // ones would inherit true.
        g_options.pal = r.pal;
        const DisplayRegs regs{r.pmode, r.smode2, {r.dispfb1 != 0 ? r.dispfb1 : fb1, fb2}, {r.display1, r.display2}};
        std::vector<u32> pixels;
        u32 width = 0;
        u32 height = 0;
        ASSERT_EQ(display(regs, pixels, width, height), r.ok) << r.name;
        if (!r.ok) continue;
        EXPECT_EQ(width, r.width) << r.name;
        EXPECT_EQ(height, r.height) << r.name;
        // Checked with ASSERT because the probes index the vector, and a short one would be read
        // past its end.
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(width) * height) << r.name;
        for (const Probe &p : r.probes)
            EXPECT_EQ(pixels[p.y * width + p.x], shown(p.tag, p.bx, p.by)) << r.name << " at " << p.x << "," << p.y;
    }
}

// Five-bit channels are shifted up by three and the low bits stay zero: 0x7C1F has red 31 and blue
// 31, giving 0xF8 in each. The stored alpha bit is ignored, as 0x801F shows.
TEST_F(GsDisplay, SixteenBitFramesAreWidenedWithAlpha255) {
    const struct {
        u32 psm, stored, expected;
    } rows[] = {
        {kCt16, 0x801F, 0xFF0000F8},
        {kCt16s, 0x7C1F, 0xFFF800F8},
        {kCt16, 0x03E0, 0xFF00F800},
        {kCt32, 0x12345678, 0xFF345678},
        {kCt24, 0x00ABCDEF, 0xFFABCDEF},
    };
    for (const auto &r : rows) {
        write_pixel(r.psm, 0, 4, 3, 2, r.stored);
        if (r.psm == kCt24) write_pixel(kT8h, 0, 4, 3, 2, 0x5A);  // what shares the word stays unseen
        // Shows 8 x 8 pixels from block 0 in the row's own format, so the pixel written at (3, 2)
        // is found at index 2 * width + 3.
        const DisplayRegs regs{1, 0, {dispfb(0, 0, 0, r.psm), 0}, {view(7, 7), 0}};
        std::vector<u32> pixels;
        u32 width = 0;
        u32 height = 0;
        ASSERT_TRUE(display(regs, pixels, width, height));
        EXPECT_EQ(pixels[2 * width + 3], r.expected) << "psm " << r.psm;
    }
}

TEST_F(GsDisplay, TheCurrentRegistersAndNoSurface) {
    write_privileged(kPmode, 1);
    // The origin (1, 2) makes the first output pixel differ from buffer pixel (0, 0), so an
    // ignored origin would show.
    write_privileged(kDispfb1, dispfb(0, 1, 2));
    write_privileged(kDisplay1, view(15, 9));
    std::vector<u32> pixels;
    u32 width = 0;
    u32 height = 0;
    ASSERT_TRUE(display(pixels, width, height));
    EXPECT_EQ(width, 16u);
    EXPECT_EQ(height, 10u);
    EXPECT_EQ(pixels[0], shown(kTagA, 1, 2));
    // Without a window surface there is nowhere to present.
    EXPECT_FALSE(present());
    EXPECT_FALSE(present(display_regs()));
}

TEST_F(GsDisplay, CopyFrameBlendsInterlacedPictures) {
    write_privileged(kPmode, 1);
    // Both low bits are set, as in the interlaced frame row above. This is the mode in which
    // copy_frame() blends.
    write_privileged(kSmode2, 3);
    write_privileged(kDispfb1, dispfb(0));
    write_privileged(kDisplay1, view(7, 15));  // 8 x 8 shown lines
    const auto fill = [](u32 value) {
        for (u32 y = 0; y < 8; ++y)
            for (u32 x = 0; x < 8; ++x) write_pixel(kCt32, 0, 4, x, y, value);
    };
    std::vector<u32> pixels;
    u32 width = 0;
    u32 height = 0;
    fill(0x00102030);
    ASSERT_TRUE(copy_frame(pixels, width, height));
    EXPECT_EQ(pixels[0], 0xFF102030u) << "the first picture is shown as it is";
    fill(0x00305070);
    ASSERT_TRUE(copy_frame(pixels, width, height));
    // Each channel is the mean of both pictures: (0x10 + 0x30) / 2 = 0x20, (0x20 + 0x50) / 2 =
    // 0x38 and (0x30 + 0x70) / 2 = 0x50.
    EXPECT_EQ(pixels[0], 0xFF203850u) << "the second is blended with the first";
    fill(0x00FF0001);
    ASSERT_TRUE(copy_frame(pixels, width, height));
    // The partner is the raw 0x305070 and not the blended 0x203850: (0xFF + 0x30) / 2 = 0x97,
    // while the blended red would give 0x8F.
    EXPECT_EQ(pixels[0], 0xFF972838u) << "blended with the previous picture as it was, rounded down";
    // A new size starts afresh.
    write_privileged(kDisplay1, view(3, 15));
    // Black after 0xFF0001 tells the cases apart, since a blend would leave 0x7F in the top colour
    // channel.
    fill(0x00000000);
    ASSERT_TRUE(copy_frame(pixels, width, height));
    EXPECT_EQ(width, 4u);
    EXPECT_EQ(pixels[0], 0xFF000000u);
    // Without interlaced frame mode nothing is blended.
    write_privileged(kSmode2, 0);
    // Taken only to leave a black picture of the same size behind, so the white one that follows
    // has something it could wrongly be blended with.
    ASSERT_TRUE(copy_frame(pixels, width, height));
    fill(0x00FFFFFF);
    ASSERT_TRUE(copy_frame(pixels, width, height));
    EXPECT_EQ(pixels[0], 0xFFFFFFFFu);
}

}  // namespace
