// The IPU's colour conversion, CSC and IDEC. Conversion cases are typed by hand; IDEC's pixels are
// checked against BDEC's samples of the same macroblocks (BDEC is tested on its own) put through the
// tests' own conversion (mpeg_walk_rgb, shared with the stream tests and the demo).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "../demo/mpeg_walk.h"
#include "ipu.hpp"
#include "ipu_fixture.hpp"
#include "ipu_tables.hpp"

namespace {

using namespace ipu_test;

constexpr u32 kCsc = 0x70000000;
constexpr u32 kIdec = 0x10000000;
constexpr u32 kRgb16 = 1u << 27;
constexpr u32 kDctType = 1u << 24;

u32 setth(u32 th0, u32 th1) { return 0x90000000u | th1 << 16 | th0; }

// A raw macroblock for CSC: 256 Y, 64 Cb, 64 Cr bytes.
std::vector<u8> raw(u8 y, u8 cb, u8 cr) {
    std::vector<u8> v(384, y);
    std::fill(v.begin() + 256, v.begin() + 320, cb);
    std::fill(v.begin() + 320, v.end(), cr);
    return v;
}

// Every sample different: a luma ramp, chroma ramps that differ from one 2 x 2 group to the next.
std::vector<u8> pattern(int seed) {
    std::vector<u8> v(384);
    for (int i = 0; i < 256; ++i) v[i] = static_cast<u8>(i * 7 + seed);
    for (int i = 0; i < 64; ++i) {
        v[256 + i] = static_cast<u8>(40 + 3 * i + seed);
        v[320 + i] = static_cast<u8>(220 - 2 * i - seed);
    }
    return v;
}

// The pixels the IPU must give for 384 samples (clamped to bytes), with alpha 0x80 (thresholds 0).
std::vector<u8> pixels_of(const std::vector<s16> &samples, bool rgb16) {
    std::vector<u8> out;
    for (std::size_t mb = 0; mb + 384 <= samples.size(); mb += 384) {
        const auto at = [&](int i) { return static_cast<u32>(std::clamp<s16>(samples[mb + i], 0, 255)); };
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                u8 rgb[3];
                const int c = (y / 2) * 8 + x / 2;
                mpeg_walk_rgb(at(16 * y + x), at(256 + c), at(320 + c), rgb);
                if (rgb16) {
                    const u32 v = rgb[0] >> 3 | (rgb[1] >> 3) << 5 | (rgb[2] >> 3) << 10 | 0x8000;
                    out.insert(out.end(), {static_cast<u8>(v), static_cast<u8>(v >> 8)});
                } else {
                    out.insert(out.end(), {rgb[0], rgb[1], rgb[2], 0x80});
                }
            }
        }
    }
    return out;
}

std::vector<s16> widened(const std::vector<u8> &bytes) { return std::vector<s16>(bytes.begin(), bytes.end()); }

struct ConvertCase {
    const char *name;
    u8 y, cb, cr;
    u32 th0, th1;
    u8 r, g, b, a;
};

TEST(IpuConvert, UniformMacroblocks) {
    const ConvertCase cases[] = {
        {"Y 16, neutral chroma: black", 16, 128, 128, 0, 0, 0, 0, 0, 0x80},
        {"Y 235, neutral chroma: white", 235, 128, 128, 0, 0, 255, 255, 255, 0x80},
        {"Y 0 converts as 16", 0, 128, 255, 0, 0, 202, 0, 0, 0x80},
        {"Y 16 with the same chroma", 16, 128, 255, 0, 0, 202, 0, 0, 0x80},
        {"all three coefficients", 100, 90, 200, 0, 0, 213, 54, 21, 0x80},
        {"clamped above", 200, 30, 220, 0, 0, 255, 178, 17, 0x80},
        {"clamped below", 60, 60, 60, 0, 0, 0, 133, 0, 0x80},
        {"every channel below TH0", 40, 128, 128, 0x20, 0x80, 28, 28, 28, 0},
        {"between TH0 and TH1", 60, 128, 128, 0x20, 0x80, 51, 51, 51, 0x40},
        {"equal to both thresholds", 60, 60, 60, 133, 133, 0, 133, 0, 0x80},
        {"nine-bit thresholds above 255", 235, 128, 128, 0x100, 0x100, 255, 255, 255, 0},
    };
    for (const ConvertCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool rgb16 : {false, true}) {
            restart();
            command(setth(c.th0, c.th1));
            Bits b;
            b.bytes(raw(c.y, c.cb, c.cr));
            write_fifo(b.quadwords());
            command(kCsc | (rgb16 ? kRgb16 : 0) | 1);
            ASSERT_EQ(reg(kCmdHigh), 0u);
            ASSERT_EQ(g_taken.size(), rgb16 ? 512u : 1024u);
            const u32 word =
                static_cast<u32>(c.r >> 3 | (c.g >> 3) << 5 | (c.b >> 3) << 10) | (c.a == 0x80 ? 0x8000u : 0);
            for (int p = 0; p < 256; ++p) {
                if (rgb16) {
                    ASSERT_EQ(g_taken[2 * p] | g_taken[2 * p + 1] << 8, static_cast<int>(word)) << "pixel " << p;
                } else {
                    ASSERT_EQ(std::vector<u8>(g_taken.begin() + 4 * p, g_taken.begin() + 4 * p + 4),
                              (std::vector<u8>{c.r, c.g, c.b, c.a}))
                        << "pixel " << p;
                }
            }
        }
    }
    // The 16-bit packing, typed out: R 213, G 54, B 21 and the alpha bit.
    restart();
    write_fifo(Bits().bytes(raw(100, 90, 200)).quadwords());
    command(kCsc | kRgb16 | 1);
    EXPECT_EQ(g_taken[0] | g_taken[1] << 8, 0x88DA);
}

TEST(IpuConvert, ChromaIsSharedByEachTwoByTwoGroup) {
    const std::vector<u8> mb = pattern(0);
    for (const bool rgb16 : {false, true}) {
        restart();
        write_fifo(Bits().bytes(mb).quadwords());
        command(kCsc | (rgb16 ? kRgb16 : 0) | 1);
        EXPECT_EQ(g_taken, pixels_of(widened(mb), rgb16)) << (rgb16 ? "RGB16" : "RGB32");
    }
}

TEST(IpuCsc, MacroblocksArrivingInPieces) {
    Bits b;
    b.bytes(pattern(1)).bytes(pattern(50));
    const std::vector<Quadword> q = b.quadwords();
    ASSERT_EQ(q.size(), 48u);
    for (const bool rgb16 : {false, true}) {
        SCOPED_TRACE(rgb16 ? "RGB16" : "RGB32");
        const u32 cmd = kCsc | (rgb16 ? kRgb16 : 0) | 2;
        std::vector<s16> both = widened(pattern(1));
        const std::vector<s16> second = widened(pattern(50));
        both.insert(both.end(), second.begin(), second.end());
        const std::vector<u8> expected = pixels_of(both, rgb16);

        restart();
        write_fifo({q.begin(), q.begin() + 30});  // the first macroblock and part of the second
        command(cmd);
        EXPECT_EQ(reg(kCmdHigh), kBusy);
        EXPECT_EQ(section().count, 1u) << "one macroblock still to convert";
        EXPECT_EQ(g_taken, std::vector<u8>(expected.begin(), expected.begin() + expected.size() / 2))
            << "the first macroblock stays done";
        EXPECT_EQ(interrupts(), 0);

        queue_dma({q.begin() + 30, q.begin() + 40});
        ps2::ipu::dma_started(4);
        EXPECT_EQ(reg(kCmdHigh), kBusy) << "still short of the second macroblock's end";
        queue_dma({q.begin() + 40, q.end()});
        ps2::ipu::dma_started(4);
        EXPECT_EQ(reg(kCmdHigh), 0u);
        EXPECT_EQ(g_taken, expected);
        EXPECT_EQ(interrupts(), 1);
    }
}

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IpuCsc, ItsInputIsNotPassedToTheBitDump) {
    const std::string passed = ::testing::TempDir() + std::to_string(::getpid()) + "_csc_bits.bin";
    ::setenv("PS2_DUMP_IPU_BITS", passed.c_str(), 1);
    restart();
    // Four bytes read by FDEC, the raw macroblock for CSC, then 28 bytes read by FDEC again.
    Bits b;
    for (int i = 0; i < 4; ++i) b.put(0xA0 + i, 8);
    b.bytes(raw(16, 128, 128));
    for (int i = 0; i < 28; ++i) b.put(0xC0 + i, 8);
    write_fifo(b.quadwords());
    command(0x40000020);
    command(kCsc | 1);
    ASSERT_EQ(g_taken.size(), 1024u);
    command(0x4000003F);
    command(0x4000003F);  // passes the quadword that holds the first 12 bytes after the macroblock
    std::string expected;
    for (int i = 0; i < 4; ++i) expected += static_cast<char>(0xA0 + i);
    for (int i = 0; i < 12; ++i) expected += static_cast<char>(0xC0 + i);
    EXPECT_EQ(file_text(passed), expected);
    std::filesystem::remove(passed);
}

// ---- IDEC ------------------------------------------------------------------------------------

// One intra macroblock of a slice: its coefficients, and what precedes them after the type.
struct Mb {
    Stream s;
    int quant = -1;  // a quantiser scale code sent with the type (quant flag), or none
    int field = -1;  // the DCT type bit, when the command asks for it
};

Stream intra_mb(int k) {
    Stream s;
    for (int i = 0; i < 6; ++i) {
        s.blocks[i].dc_differential = (5 * k + 3 * i) % 17 - 8;
        s.blocks[i].coefficients = {{0, 4 + k + i}, {1, -3}, {4, 2}, {9, -1}, {2, 5 - k}};
    }
    return s;
}

// A slice's bits from the first macroblock's type on; `between[i]` goes before macroblock i + 1's
// address increment "1".
Bits slice(const std::vector<Mb> &mbs, const std::vector<std::string> &between = {}) {
    Bits b;
    for (std::size_t i = 0; i < mbs.size(); ++i) {
        if (i > 0) b.code(i - 1 < between.size() ? between[i - 1] : "").code("1");
        b.code(mbs[i].quant >= 0 ? "01" : "1");
        if (mbs[i].field >= 0) b.put(static_cast<u32>(mbs[i].field), 1);
        if (mbs[i].quant >= 0) b.put(static_cast<u32>(mbs[i].quant), 5);
        b.append(macroblock(mbs[i].s));
    }
    return b;
}

// Zero bits up to the next byte, then `bytes`.
Bits &end_slice(Bits &b, const std::vector<u8> &bytes) {
    while (b.size() % 8 != 0) b.put(0, 1);
    return b.bytes(bytes);
}

// The pixels IDEC must give: each macroblock by BDEC (the DC predictors reset for the first only),
// put through the conversion.
std::vector<u8> expected_pixels(const std::vector<Mb> &mbs, u32 qsc, bool rgb16, u32 ctrl = 0) {
    restart(ctrl);
    Bits all;
    for (const Mb &m : mbs) all.append(macroblock(m.s));
    write_fifo(all.quadwords(0xFF));
    for (std::size_t i = 0; i < mbs.size(); ++i) {
        if (mbs[i].quant >= 0) qsc = static_cast<u32>(mbs[i].quant);
        command(bdec(true, i == 0, mbs[i].field == 1, qsc));
    }
    EXPECT_EQ(g_taken.size(), 768 * mbs.size());
    return pixels_of(taken_values(), rgb16);
}

u32 idec(u32 qsc, bool rgb16 = false, bool dct_type = false) {
    return kIdec | (rgb16 ? kRgb16 : 0) | (dct_type ? kDctType : 0) | qsc << 16;
}

struct SliceCase {
    const char *name;
    std::vector<Mb> mbs;
    std::vector<std::string> between;
    bool rgb16, dct_type;
};

TEST(IpuIdec, DecodesASliceToPixels) {
    const Stream a = intra_mb(0), b = intra_mb(1), c = intra_mb(2);
    const SliceCase cases[] = {
        {"three macroblocks", {{a}, {b}, {c}}, {}, false, false},
        {"in RGB16", {{a}, {b}, {c}}, {}, true, false},
        {"quantiser codes from the types", {{a, 9}, {b}, {c, 20}}, {}, false, false},
        {"DCT type bits", {{a, -1, 1}, {b, -1, 0}, {c, 4, 1}}, {}, false, true},
        {"stuffing and escape between macroblocks",
         {{a}, {b}, {c}},
         {"0000 0001 111 0000 0001 111", "0000 0001 000"},
         false,
         false},
    };
    for (const SliceCase &k : cases) {
        SCOPED_TRACE(k.name);
        const u32 qsc = 5;
        const std::vector<u8> expected = expected_pixels(k.mbs, qsc, k.rgb16);
        Bits bits = slice(k.mbs, k.between);
        end_slice(bits, {0x00, 0x00, 0x01, 0xB2, 0x12, 0x34});
        restart();
        write_fifo(bits.quadwords(0xFF));
        command(idec(qsc, k.rgb16, k.dct_type));
        EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit | kStartCodeBit), kStartCodeBit);
        EXPECT_EQ(interrupts(), 1);
        EXPECT_EQ(g_taken.size(), (k.rgb16 ? 512u : 1024u) * 3);
        EXPECT_TRUE(g_taken == expected) << "the pixels differ";
        EXPECT_EQ(reg(kTop), 0x000001B2u) << "the read position stays at the start code";
    }
    // The decoding differs when the quantiser codes are not followed: a check of the case above.
    EXPECT_NE(expected_pixels({{a, 9}, {b}, {c, 20}}, 5, false), expected_pixels({{a}, {b}, {c}}, 5, false));
}

// A slice that starts at a bit position (set by BCLR) chosen so that its first macroblock ends four
// bits before a quadword's end: fed by quadwords, IDEC waits right there for the next one.
struct ShiftedSlice {
    u32 start;
    std::vector<Quadword> q;
};
ShiftedSlice shifted(const std::vector<Mb> &mbs) {
    const std::size_t first = slice({mbs[0]}).size();
    ShiftedSlice s;
    s.start = static_cast<u32>((124 + 128 - first % 128) % 128);
    Bits bits;
    bits.put(0, static_cast<int>(s.start)).append(slice(mbs));
    end_slice(bits, {0x00, 0x00, 0x01, 0xB5});
    s.q = bits.quadwords(0xFF);
    return s;
}

TEST(IpuIdec, WaitsInPhaseOneAndTwoAndFinishesTheSame) {
    const std::vector<Mb> mbs = {{intra_mb(0)}, {intra_mb(1)}, {intra_mb(2)}};
    const std::vector<u8> expected = expected_pixels(mbs, 7, false);
    const ShiftedSlice sliced = shifted(mbs);
    const std::vector<Quadword> &q = sliced.q;

    restart();
    command(sliced.start);  // BCLR: the input is read from bit `start` on
    command(idec(7));
    std::set<u32> phases;
    for (const Quadword &w : q) {
        EXPECT_EQ(reg(kCmdHigh), kBusy);
        const Section s = section();
        if (s.starved) phases.insert(s.phase);
        queue_dma({w});
        ps2::ipu::dma_started(4);
    }
    EXPECT_EQ(phases.count(1), 1u) << "waited inside a macroblock";
    EXPECT_EQ(phases.count(2), 1u) << "waited after a macroblock";
    EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit | kStartCodeBit), kStartCodeBit);
    EXPECT_EQ(interrupts(), 2);  // the BCLR's and the IDEC's
    EXPECT_TRUE(g_taken == expected) << "the pixels differ";
}

TEST(IpuIdec, ResumesAfterAStateLoad) {
    // Saved while waiting after the first macroblock, whose type carried a quantiser code that the
    // second one uses; loaded into a reset IPU, the slice finishes as it would have.
    const std::vector<Mb> mbs = {{intra_mb(0), 12}, {intra_mb(1)}, {intra_mb(2)}};
    const std::vector<u8> expected = expected_pixels(mbs, 3, false);
    const ShiftedSlice sliced = shifted(mbs);
    restart();
    command(sliced.start);
    command(idec(3));
    std::size_t fed = 0;
    while (fed < sliced.q.size() && !(section().starved && section().phase == 2)) {
        queue_dma({sliced.q[fed++]});
        ps2::ipu::dma_started(4);
    }
    ASSERT_LT(fed, sliced.q.size());
    const std::vector<u8> saved = save();
    const std::vector<u8> before = g_taken;
    restart();
    load(saved);
    queue_dma({sliced.q.begin() + static_cast<std::ptrdiff_t>(fed), sliced.q.end()});
    ps2::ipu::dma_started(4);
    EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit | kStartCodeBit), kStartCodeBit);
    std::vector<u8> all = before;
    all.insert(all.end(), g_taken.begin(), g_taken.end());
    EXPECT_TRUE(all == expected) << "the pixels differ";
}

TEST(IpuIdec, SliceEndingWithoutAStartCodeWaitsForIt) {
    const std::vector<Mb> mbs = {{intra_mb(0)}, {intra_mb(1)}, {intra_mb(2)}};
    const std::vector<u8> expected = expected_pixels(mbs, 5, false);
    Bits bits = slice(mbs);
    end_slice(bits, {0x00, 0x00});
    restart();
    write_fifo(bits.quadwords(0x00));
    command(idec(5));
    EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit | kStartCodeBit), kBusy) << "no start code yet";
    EXPECT_EQ(section().phase, 3u);
    EXPECT_EQ(interrupts(), 0);
    EXPECT_TRUE(g_taken == expected) << "the macroblocks are out already";

    write_fifo(Bits().bytes({0x00, 0x00, 0x01, 0xB3}).quadwords(0xFF));
    EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit | kStartCodeBit), kStartCodeBit);
    EXPECT_EQ(interrupts(), 1);
    EXPECT_EQ(reg(kTop), 0x000001B3u);
    EXPECT_TRUE(g_taken == expected);
}

TEST(IpuIdec, NonZeroByteBeforeTheStartCodeIsABadCode) {
    Bits bits = slice({{intra_mb(0)}});
    end_slice(bits, {0x00, 0x07, 0x00, 0x00, 0x01, 0xB2});
    restart();
    write_fifo(bits.quadwords(0xFF));
    const std::string printed = stderr_of([] { command(idec(5)); });
    EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit | kStartCodeBit), kBadCodeBit);
    EXPECT_EQ(interrupts(), 0);
    EXPECT_EQ(printed.rfind("[ipu] bad code in command 0x10050000 ", 0), 0u) << printed;
}

}  // namespace
