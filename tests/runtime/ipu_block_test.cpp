// One macroblock decoded by BDEC from hand-made bitstreams: DC prediction, the coefficient codes
// and escapes, inverse quantisation with its MPEG-1 and MPEG-2 rules, mismatch control, the
// quantiser scales, and the placing of the blocks. Expected blocks are typed as coefficients and
// turned into samples by the decoder's own inverse DCT (tested on its own in IpuIdct); each case
// also names the coefficients a plausible mistake would give and checks that they would show.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "ipu.hpp"
#include "ipu_fixture.hpp"
#include "ipu_tables.hpp"

namespace {

using namespace ipu_test;

using Samples = std::array<s16, 64>;
using Coefficients = std::map<int, int>;  // raster index -> value

Samples idct_of(const Coefficients &c) {
    s32 in[64] = {};
    for (const auto &[i, v] : c) in[i] = v;
    Samples out;
    ps2::ipu::idct(in, out.data());
    return out;
}

// Block b of a decoded macroblock: 0-3 the luma quarters (frame layout), 4 Cb, 5 Cr.
Samples block_of(const std::vector<s16> &mb, int b) {
    Samples s{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            s[8 * r + c] = b >= 4 ? mb[256 + 64 * (b - 4) + 8 * r + c] : mb[16 * (r + 8 * (b >> 1)) + 8 * (b & 1) + c];
    return s;
}

std::vector<s16> decode(const Stream &s, u32 ctrl, u32 cmd) {
    restart(ctrl);
    write_fifo(macroblock(s).quadwords(0xFF));
    command(cmd);
    EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit), 0u);
    EXPECT_EQ(interrupts(), 1);
    std::vector<s16> v = taken_values();
    EXPECT_EQ(v.size(), 384u);
    v.resize(384);
    return v;
}

TEST(IpuBlock, DcResetWithoutCoefficientsGives128Everywhere) {
    for (u32 idp = 0; idp < 4; ++idp) {
        SCOPED_TRACE(testing::Message() << "intra DC precision " << idp);
        const std::vector<s16> mb = decode(Stream{}, idp << 16, bdec(true, true, false, 1));
        for (int i = 0; i < 384; ++i) ASSERT_EQ(mb[i], 128) << i;
    }
}

struct BlockCase {
    const char *name;
    u32 ctrl;
    bool intra;
    u32 qsc;
    int dc;  // Y0's DC differential (intra)
    std::vector<Coefficient> coefficients;
    bool escape;
    Coefficients expected;
    std::vector<Coefficients> mistakes;
};

// Y0 decoded from the case's coefficients (the only coded block of a non-intra macroblock).
void check_y0(const std::vector<BlockCase> &cases) {
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Coefficients &m : c.mistakes) ASSERT_NE(idct_of(m), idct_of(c.expected)) << "cannot tell";
        Stream s;
        s.intra = c.intra;
        s.mpeg1 = (c.ctrl & kMpeg1) != 0;
        s.table1 = (c.ctrl & kIntraVlcFormat) != 0;
        s.pattern = 32;  // non-intra: Y0 only
        s.blocks[0].dc_differential = c.dc;
        s.blocks[0].coefficients = c.coefficients;
        s.blocks[0].escape_all = c.escape;
        const std::vector<s16> mb = decode(s, c.ctrl, bdec(c.intra, true, false, c.qsc));
        EXPECT_EQ(block_of(mb, 0), idct_of(c.expected));
        if (!c.intra)
            for (int b = 1; b < 6; ++b) EXPECT_EQ(block_of(mb, b), Samples{}) << "uncoded block " << b;
    }
}

constexpr u32 kIdp3 = 3u << 16;

TEST(IpuBlock, Mpeg1Escape) {
    // Non-intra, q = 8, W = 16: F = 4 (2L + sign L), then MPEG-1 makes even values odd.
    check_y0({
        {"0x80 0x7F: -129", kMpeg1, false, 4, 0, {{0, -129}}, true, {{0, -1035}}, {{{0, -1027}}}},
        {"0x00 0x85: 133", kMpeg1, false, 4, 0, {{0, 133}}, true, {{0, 1067}}, {{{0, 1059}}}},
        {"0xFF: -1", kMpeg1, false, 4, 0, {{0, -1}}, true, {{0, -11}}, {{{0, 11}}}},
    });
}

TEST(IpuBlock, Mpeg1MakesEvenCoefficientsOdd) {
    // Intra AC, q = 2, W = 16 at raster 1: F = 2L; 8 and -8 become 7 and -7, the intra DC stays even.
    check_y0({
        {"8 becomes 7",
         kMpeg1 | kIdp3,
         true,
         1,
         2,
         {{0, 4}},
         false,
         {{0, 1026}, {1, 7}},
         {{{0, 1026}, {1, 8}}, {{0, 1025}, {1, 7}}}},
        {"-8 becomes -7", kMpeg1 | kIdp3, true, 1, 6, {{0, -4}}, false, {{0, 1030}, {1, -7}}, {{{0, 1030}, {1, -8}}}},
    });
}

TEST(IpuBlock, NonIntraFirstCoefficient) {
    // "1s": q = 16, F = 24; the even sum sets coefficient 63.
    check_y0({
        {"10: +1", 0, false, 8, 0, {{0, 1}}, false, {{0, 24}, {63, 1}}, {{{0, -24}, {63, 1}}}},
        {"11: -1", 0, false, 8, 0, {{0, -1}}, false, {{0, -24}, {63, 1}}, {{{0, 24}, {63, 1}}}},
    });
}

TEST(IpuBlock, Mpeg2EscapeAndSaturation) {
    check_y0({
        // A signed 12-bit level.
        {"-300", 0, true, 1, 0, {{0, -300}}, true, {{0, 1024}, {1, -600}, {63, 1}}, {{{0, 1024}, {1, 600}, {63, 1}}}},
        // 2 x 2047 x 16 / 16 and 2 x -2048 x 19 / 16 saturate; the odd sum leaves coefficient 63.
        {"2047 and -2048",
         0,
         true,
         1,
         0,
         {{3, 2047}, {0, -2048}},
         true,
         {{0, 1024}, {9, 2047}, {2, -2048}},
         {{{0, 1024}, {9, 2047}, {2, -2048}, {63, 1}}}},
    });
}

TEST(IpuBlock, MismatchControl) {
    check_y0({
        // q = 8: F = 12, an even sum: coefficient 63 becomes 1.
        {"even sum", 0, false, 4, 0, {{0, 1}}, false, {{0, 12}, {63, 1}}, {{{0, 12}}}},
        // q = 2, level 2: F = 5, an odd sum: left alone.
        {"odd sum", 0, false, 1, 0, {{0, 2}}, false, {{0, 5}}, {{{0, 5}, {63, 1}}}},
    });
}

TEST(IpuBlock, QuantiserScale) {
    // Code 31: 112 from the non-linear table (bit 22 without bit 23), else 2 x 31.
    check_y0({
        {"non-linear", kNonLinear, false, 31, 0, {{0, 1}}, false, {{0, 168}, {63, 1}}, {{{0, 93}}}},
        {"non-linear bit with MPEG-1", kNonLinear | kMpeg1, false, 31, 0, {{0, 1}}, false, {{0, 93}}, {{{0, 167}}}},
        {"linear", 0, false, 31, 0, {{0, 1}}, false, {{0, 93}}, {{{0, 168}, {63, 1}}}},
    });
}

TEST(IpuBlock, AlternateScanAndTruncation) {
    // Scan position 2 is raster 16 (W 19): 2 x -5 x 19 / 16 = -11.875, cut toward zero. The DC
    // of 1027 puts samples near a rounding step, so that one unit shows.
    check_y0({
        {"alternate",
         kAlternateScan | kIdp3,
         true,
         1,
         3,
         {{1, -5}},
         false,
         {{0, 1027}, {16, -11}, {63, 1}},
         {{{0, 1027}, {8, -10}}, {{0, 1027}, {16, -12}}}},
    });
}

TEST(IpuBlock, IntraDcPrecision) {
    // Precision 2: the predictor restarts at 512 and counts double.
    check_y0({{"precision 2", 2u << 16, true, 1, 5, {}, false, {{0, 1034}, {63, 1}}, {{{0, 1064}, {63, 1}}}}});
}

TEST(IpuBlock, Table15EndOfBlock) {
    // B-15 for intra blocks: "10s", "110s", "010s", then its end of block "0110".
    check_y0({{"B-15",
               kIntraVlcFormat,
               true,
               1,
               0,
               {{0, 1}, {0, 2}, {1, 1}},
               false,
               {{0, 1024}, {1, 2}, {8, 4}, {9, 2}, {63, 1}},
               {{{0, 1024}, {1, 2}, {63, 1}}}}});
}

TEST(IpuBlock, RunPastPosition63IsABadCode) {
    struct Case {
        std::vector<Coefficient> coefficients;
        bool bad;
    };
    for (const Case &c : {Case{{{62, 5}}, false}, Case{{{62, 5}, {0, 1}}, true}, Case{{{63, 5}}, true}}) {
        SCOPED_TRACE(c.coefficients.size() * 100 + c.coefficients[0].run);
        Stream s;
        s.blocks[0].coefficients = c.coefficients;
        s.blocks[0].escape_all = true;
        restart();
        write_fifo(macroblock(s).quadwords(0xFF));
        const std::string printed = stderr_of([] { command(bdec(true, true, false, 1)); });
        EXPECT_EQ((reg(kCtrl) & kBadCodeBit) != 0, c.bad);
        EXPECT_EQ(reg(kCmdHigh), 0u);
        EXPECT_EQ(interrupts(), c.bad ? 0 : 1);
        EXPECT_EQ(g_taken.size(), c.bad ? 0u : 768u);
        EXPECT_EQ(printed.find("[ipu] bad code in command 0x2C010000") != std::string::npos, c.bad) << printed;
    }
}

TEST(IpuBlock, FieldDctInterleavesTheLumaRows) {
    // Y0 and Y2 carry a vertical coefficient (scan 2 = raster 8), so their rows differ.
    Stream s;
    s.blocks[0] = Block{10, {{1, 20}}};
    s.blocks[1] = Block{-30, {}};
    s.blocks[2] = Block{50, {{1, -20}}};
    s.blocks[3] = Block{-40, {}};
    const Samples y0 = idct_of({{0, 138 * 8}, {8, 40}, {63, 1}});
    const Samples y1 = idct_of({{0, 108 * 8}, {63, 1}});
    const Samples y2 = idct_of({{0, 158 * 8}, {8, -40}, {63, 1}});
    const Samples y3 = idct_of({{0, 118 * 8}, {63, 1}});
    ASSERT_NE(std::vector<s16>(y0.begin(), y0.begin() + 8), std::vector<s16>(y0.begin() + 8, y0.begin() + 16));
    const auto row = [](const std::vector<s16> &mb, int r, int half) {
        return std::vector<s16>(mb.begin() + 16 * r + 8 * half, mb.begin() + 16 * r + 8 * half + 8);
    };
    const auto row_of = [](const Samples &b, int r) {
        return std::vector<s16>(b.begin() + 8 * r, b.begin() + 8 * r + 8);
    };

    const std::vector<s16> field = decode(s, 0, bdec(true, true, true, 1));
    EXPECT_EQ(row(field, 0, 0), row_of(y0, 0));
    EXPECT_EQ(row(field, 1, 0), row_of(y2, 0)) << "the first row of Y2 in output row 1";
    EXPECT_EQ(row(field, 2, 0), row_of(y0, 1)) << "the second row of Y0 in output row 2";
    EXPECT_EQ(row(field, 15, 0), row_of(y2, 7));
    EXPECT_EQ(row(field, 1, 1), row_of(y3, 0));
    EXPECT_EQ(row(field, 14, 1), row_of(y1, 7));

    const std::vector<s16> frame = decode(s, 0, bdec(true, true, false, 1));
    for (int b = 0; b < 4; ++b) EXPECT_EQ(block_of(frame, b), (std::array<Samples, 4>{y0, y1, y2, y3}[b])) << b;
}

}  // namespace
