// The GS trace: which frames it covers, one line per group of alike draws, vertex lines, vetoes by
// draw number (only in traced frames), the register text, transfer lines and the texture dump.
// Its settings are read once, so each test sets its own before the first draw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gs.hpp"
#include "gs_doubles.hpp"

namespace {

using namespace ps2;
using namespace ps2::gs;

u64 xy(u32 x, u32 y) { return x | u64{y} << 16; }

// A sprite from (x0, y0) to (x1, y1) in pixels, drawn through the register writes.
void sprite(u32 x0, u32 y0, u32 x1, u32 y1) {
    write(kPrim, 6);
    write(kXyz2, xy(x0 * 16, y0 * 16));
    write(kXyz2, xy(x1 * 16, y1 * 16));
}

std::string file_text(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int count(const std::string &text, const std::string &pattern) {
    const std::regex re(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

class GsTrace : public ::testing::Test {
protected:
    void SetUp() override {
        doubles::fresh();
        write(kPrmodecont, 1);
    }
};

TEST_F(GsTrace, OneFrameByDefault) {
    setenv("PS2_TRACE_DRAWS", "10", 1);
    EXPECT_FALSE(trace::traced(9));
    EXPECT_TRUE(trace::traced(10));
    EXPECT_FALSE(trace::traced(11));
}

TEST_F(GsTrace, AFrameCountTracesThatManyFrames) {
    setenv("PS2_TRACE_DRAWS", "10,3", 1);
    testing::internal::CaptureStderr();
    for (u64 frame = 8; frame <= 14; ++frame) {
        trace::frame_start(frame);
        sprite(1, 2, 3, 4);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, R"(\[gs-draw\] f\d+ #0-0 n1 )"), 3) << err;
    for (const char *frame : {"f10", "f11", "f12"}) EXPECT_EQ(count(err, std::string(R"(\[gs-draw\] )") + frame), 1);
}

TEST_F(GsTrace, AlikeDrawsShareALine) {
    setenv("PS2_TRACE_DRAWS", "5", 1);
    setenv("PS2_TRACE_VERTS", "1,1", 1);
    setenv("PS2_DUMP_VU1AT", "2,vu1-at-2", 1);
    trace::frame_start(5);
    testing::internal::CaptureStderr();
    sprite(10, 20, 30, 40);
    sprite(25, 35, 40, 60);
    const State first_two = g_state;
    write(kAlpha1, 0x44);
    sprite(0, 0, 1, 1);
    const std::string after_three = testing::internal::GetCapturedStderr();
    // The third draw differs, so the first two are printed as one group with the union of their
    // boxes and the vertices of the first.
    const std::string registers = trace::registers(first_two, 6) + "| vu1pc 0 ";
    EXPECT_EQ(after_three,
              "[gs-vert] f5 #1 | 25.000 35.000 0 0.00000 0.00000 0.00000 | 40.000 60.000 0 0.00000 0.00000 0.00000\n"
              "[gs-draw] f5 #0-1 n2 box 10,20-40,60 | v0 10,20 z 0 rgba 00000000 stq 0,0,0 uv 0,0 v1 30,40 z 0 rgba "
              "00000000 stq 0,0,0 uv 0,0 | " +
                  registers + "\n");
    EXPECT_EQ(doubles::count("vu.trace_dump vu1-at-2"), 1);
    // A transfer start prints the pending group first.
    testing::internal::CaptureStderr();
    write(kBitbltbuf, 0x0002000400000000ull | 0x0A0102 << 0);
    write(kTrxpos, 0x0008000400020001ull);
    write(kTrxreg, 0x0000001000000020ull);
    trace::transfer(g_state, 0);
    trace::flush();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, R"(^\[gs-draw\] f5 #2-2 n1 box 0,0-1,1 )"), 1) << err;
    EXPECT_NE(err.find("\n[gs-xfer] f5 after #3 dir 0 | src bp 102 bw 10 psm 00 at 1,2 | dst bp 4 bw 2 psm 00 at 4,8 "
                       "| 32x16\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(count(err, R"(\[gs-draw\])"), 1) << err;
}

TEST_F(GsTrace, RegisterTextOfAKnownState) {
    State s{};
    s.prim = 0x1FE;  // a sprite with every flag but context 2
    Context &c = s.ctx[1];
    c.frame = 0x5 | 10ull << 16 | 0x02ull << 24 | 0xFF00FF00ull << 32;
    c.zbuf = 0x7 | 0x1ull << 24 | 1ull << 32;
    c.test = 1 | 6 << 1 | 0x80 << 4 | 3 << 12 | 1 << 14 | 1 << 15 | 1 << 16 | 2 << 17;
    c.alpha = 0 | 1 << 2 | 2 << 4 | 1 << 6 | 0x40ull << 32;
    c.fba = 1;
    c.tex0 = 0x1234 | 4ull << 14 | 0x13ull << 20 | 8ull << 26 | 7ull << 30 | 1ull << 34 | 2ull << 35 | 0x3FFFull << 37 |
             0x2ull << 51 | 1ull << 55 | 5ull << 56;
    c.tex1 = 1 | 3 << 2 | 1 << 5 | 4 << 6 | 2 << 19 | 0xFF8ull << 32;
    c.clamp = 3 | 2 << 2 | 5 << 4 | 6 << 14 | 7ull << 24 | 8ull << 34;
    c.scissor = 1 | 639 << 16 | 2ull << 32 | 447ull << 48;
    s.pabe = 1;
    s.colclamp = 1;
    s.texa = 0x80 | 1 << 15 | 0x7Full << 32;
    s.dthe = 1;
    s.dimx = 0x0123456789ABCDEFull;
    s.scanmsk = 2;
    EXPECT_EQ(trace::registers(s, s.prim | 1 << 9),
              "prim 6 IIP TME FGE ABE AA1 FST ctx1 | FRAME fbp A0 fbw 10 psm 02 fbmsk FF00FF00 | ZBUF zbp E0 psm 31 "
              "zmsk 1 | TEST ate 1 atst 6 aref 80 afail 3 date 1 datm 1 zte 1 ztst 2 | ALPHA a0 b1 c2 d1 fix 40 pabe 1 "
              "fba 1 colclamp 1 | TEX0 tbp 1234 tbw 4 psm 13 256x128 tcc 1 tfx 2 cbp 3FFF cpsm 02 csm 1 csa 5 | TEX1 "
              "lcm 1 mxl 3 mmag 1 mmin 4 l 2 k 4088 | CLAMP wms 3 wmt 2 u 5-6 v 7-8 | TEXA ta0 80 aem 1 ta1 7F | dthe 1 "
              "dimx 0123456789ABCDEF | scissor 1,2-639,447 scanmsk 2 ");
}

// Draws 8 sprites, the n-th at x = n, and returns which were drawn.
std::string drawn_in_frame(u64 frame) {
    trace::frame_start(frame);
    doubles::g_drawn.clear();
    for (u32 n = 0; n < 8; ++n) sprite(n, 0, n + 1, 1);
    std::string out;
    for (const auto &prim : doubles::g_drawn) out += std::to_string(prim[0].x / 16);
    return out;
}

TEST_F(GsTrace, DrawSkipVetoesOnlyInTracedFrames) {
    setenv("PS2_TRACE_DRAWS", "3", 1);
    setenv("PS2_DRAW_SKIP", "5", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drawn_in_frame(2), "01234567");
    EXPECT_EQ(drawn_in_frame(3), "0123467");
    EXPECT_EQ(drawn_in_frame(4), "01234567");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(primitives_drawn(), 24u) << "vetoed draws still count";
}

TEST_F(GsTrace, DrawRangeVetoesOnlyInTracedFrames) {
    setenv("PS2_TRACE_DRAWS", "3", 1);
    setenv("PS2_DRAW_RANGE", "3,4", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drawn_in_frame(2), "01234567");
    EXPECT_EQ(drawn_in_frame(3), "34");
    EXPECT_EQ(drawn_in_frame(4), "01234567");
    testing::internal::GetCapturedStderr();
}

TEST_F(GsTrace, TextureDump) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kestrel-gs-trace-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string prefix = (dir / "t").string();
    // Through PS2_DUMP_TEXAT at draw 1: a T8 texture of 4 x 2 texels, one byte per texel.
    setenv("PS2_TRACE_DRAWS", "0", 1);
    setenv("PS2_DUMP_TEXAT", ("1," + prefix).c_str(), 1);
    for (u32 i = 0; i < 8; ++i) write_pixel(kT8, 0x100, 1, i % 4, i / 4, 0x40 + i);
    g_state.clut[255] = 0xAABBCCDD;
    write(kTex0_1, 0x100 | 1ull << 14 | u64{kT8} << 20 | 2ull << 26 | 1ull << 30);
    testing::internal::CaptureStderr();
    trace::frame_start(0);
    sprite(0, 0, 1, 1);
    EXPECT_FALSE(std::filesystem::exists(prefix + "_tex.pgm"));
    sprite(0, 0, 1, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_text(prefix + "_tex.pgm"), std::string("P5\n4 2\n255\n") + "\x40\x41\x42\x43\x44\x45\x46\x47");
    const std::string clut = file_text(prefix + "_clut.txt");
    EXPECT_EQ(std::count(clut.begin(), clut.end(), '\n'), 256);
    EXPECT_EQ(clut.substr(clut.size() - 12), "FF AABBCCDD\n");

    // A texture of 2^15 x 2^15 texels is dumped as 1024 x 1024, three bytes a texel.
    State s{};
    s.ctx[0].tex0 = 0x200 | 1ull << 14 | u64{kCt32} << 20 | 15ull << 26 | 15ull << 30;
    trace::dump_texture(s, 0, ("9," + prefix + "-big").c_str());
    const std::string big = file_text(prefix + "-big_tex.ppm");
    const std::string header = "P6\n1024 1024\n255\n";
    EXPECT_EQ(big.substr(0, header.size()), header);
    EXPECT_EQ(big.size(), header.size() + 1024u * 1024 * 3);
    // Without a comma there is no prefix, and nothing is written.
    trace::dump_texture(s, 0, "9");
    std::filesystem::remove_all(dir);
}

}  // namespace
