// The exact sprite test without a device: chains of sprites that copy between buffers in the same
// pages, the texel columns a sprite taps, and the start-up self-test against its reference.
#include <cstdio>
#include <cstring>
#include <string>

#include <random>

#include "batch_fixture.hpp"
#include "raster_harness.hpp"
#include "gpu_env.hpp"
#include "runtime/run_kestrel.hpp"

namespace batch_test {
namespace {

u32 fbits(float f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The batching fixture with the host swizzle tables that the exact test needs.
class GpuExact : public BatchTest {
protected:
    void SetUp() override {
        BatchTest::SetUp();
        build_tables();
        swizzle_tables(g_swizzle);
    }
    void TearDown() override {
        g_swizzle.clear();
        g_exact_drop_bilinear = false;
        set_tiling(1, 8);
        reset_batching();
    }
    // Buffer B (the frame) is 64 pixels wide at page 0; buffer A (the texture) 128 pixels wide at
    // page 0 too, so their pages coincide.
    void copy_setup() {
        ctx().frame = frame_reg(0, 1, kCt32);
        ctx().tex0 = tex0_reg(0, 2, kCt32, 7, 9);
        changed();
    }
    // Sprite k of the chain writes a 16 x 16 strip into the top half of page k / 4 of B and reads
    // a strip of the bottom half of an A page that the batch's frame range already covers: the
    // pages conflict, the words never do. `bad` makes it read the top half (written words).
    void chain_sprite(int k, bool bad = false) {
        const float x = 16.0f * static_cast<float>(k % 4), y = 32.0f * static_cast<float>(k / 4);
        const int page = k == 0 ? 0 : 2 * (((k - 1) / 4) / 2);
        const float v = 32.0f * static_cast<float>(page / 2) + (bad ? 0.0f : 16.0f);
        sprite(x, y, x + 16, y + 16, x, v, x + 16, v + 16);
    }
};

// A primitive record of a sprite from position p with extent d per axis, texel coordinates
// s0..s1 (in 1/16 texels with FST), and its box.
struct SpriteRecord {
    u32 prim[kPrimWords] = {};
    u32 setup[kSetupWords] = {};
    int box[4] = {};
};
SpriteRecord sprite_record(float px, float py, float dx, float dy, float s0, float t0, float s1, float t1, u32 flags) {
    SpriteRecord r;
    r.prim[kPKind] = kSprite;
    r.prim[4] = fbits(px);
    r.prim[5] = fbits(py);
    r.prim[6] = fbits(dx);
    r.prim[7] = fbits(dy);
    r.prim[kPStq] = fbits(s0);
    r.prim[kPStq + 1] = fbits(t0);
    r.prim[kPStq + 2] = fbits(1.0f);
    r.prim[kPStq + 3] = fbits(s1);
    r.prim[kPStq + 4] = fbits(t1);
    r.prim[kPStq + 5] = fbits(1.0f);
    r.box[0] = static_cast<int>(std::ceil(px));
    r.box[1] = static_cast<int>(std::ceil(py));
    r.box[2] = static_cast<int>(std::ceil(px + dx)) - 1;
    r.box[3] = static_cast<int>(std::ceil(py + dy)) - 1;
    r.setup[kSFlags] = kFTme | flags;
    r.setup[kSTbp] = 0;
    r.setup[kSTbw] = 1;
    r.setup[kSTpsm] = kCt32;
    r.setup[kSTwh] = 8 | 8 << 8;
    r.setup[kSFpsm] = kCt32;
    fmt_words(kCt32, 0, 1, r.setup + kSTf);
    fmt_words(kCt32, 64, 1, r.setup + kSFf);
    return r;
}

TEST_F(GpuExact, ACopyChainInSharedPagesStaysOneBatch) {
    copy_setup();
    for (int k = 0; k < 64; ++k) chain_sprite(k);
    EXPECT_EQ(g_batch.primitives(), 64u);
    EXPECT_EQ(g_exact.asked, 63u);
    EXPECT_EQ(g_exact.joined, 63u);
    EXPECT_EQ(g_exact.overlaps + g_exact.impossible, 0u);
    emit_all();
    EXPECT_EQ(raster_commands(), 1u);
    EXPECT_EQ(g_batch_ends[kWhyOverlap] + g_batch_ends[kWhyTexel], 0u);
}

TEST_F(GpuExact, ASpriteReadingAWrittenStripEndsTheBatchAsOverlap) {
    copy_setup();
    for (int k = 0; k < 40; ++k) chain_sprite(k);
    ASSERT_EQ(g_batch.primitives(), 40u);
    chain_sprite(40, true);
    EXPECT_EQ(g_exact.overlaps, 1u);
    EXPECT_EQ(g_batch_ends[kWhyOverlap], 1u);
    EXPECT_EQ(g_batch.primitives(), 1u);  // the refused sprite begins the next batch
    // The new batch's record starts afresh: the next sprite of the chain joins again.
    chain_sprite(41);
    EXPECT_EQ(g_batch.primitives(), 2u);
}

TEST_F(GpuExact, ATriangleBeforeTheFirstQuestionMakesTheTestImpossible) {
    copy_setup();
    kick(kTri, kAttrTme | kAttrFst, {vtx(0, 0, 0, 16), vtx(8, 0, 8, 16), vtx(0, 8, 0, 24)});
    chain_sprite(5);
    EXPECT_EQ(g_exact.asked, 1u);
    EXPECT_EQ(g_exact.impossible, 1u);
    EXPECT_EQ(g_exact.joined, 0u);
    EXPECT_EQ(g_exact.state, 0u);  // the batch ended; the record was reset with it
    EXPECT_EQ(g_batch.primitives(), 1u);
}

TEST_F(GpuExact, WithoutSwizzleTablesNothingIsDecided) {
    g_swizzle.clear();
    copy_setup();
    chain_sprite(0);
    chain_sprite(1);
    EXPECT_EQ(g_exact.impossible, 1u);
    EXPECT_EQ(g_batch.primitives(), 1u);
}

TEST_F(GpuExact, SpriteTaps) {
    struct Case {
        const char *name;
        u32 scale;
        float dx, s0, s1;  // extent and 1/16-texel coordinates of the u axis
        int x1;            // last column of the box (from 0)
        u32 flags;
        int lo, hi;
    };
    const Case cases[] = {
        {"power-of-two width, scale 1: no margin", 1, 16, 0, 256, 15, kFFst, 0, 15},
        {"same at scale 3: 1/64-texel margin", 3, 16, 0, 256, 15, kFFst, -1, 15},
        {"10.25 to 20.5, point", 1, 8, 164, 492, 4, kFFst, 10, 20},
        {"10.25 to 20.5, bilinear", 1, 8, 164, 492, 4, kFFst | kFBilinear, 9, 21},
        {"width 12 is not a power of two: margin", 1, 12, 0, 192, 11, kFFst, -1, 11},
    };
    for (const Case &c : cases) {
        set_tiling(c.scale, 8);
        const SpriteRecord r = sprite_record(0, 0, c.dx, 4, c.s0, 0, c.s1, 64, c.flags);
        int lo[2], hi[2];
        ASSERT_TRUE(sprite_taps(r.prim, r.setup, 0, 0, c.x1, 3, lo, hi)) << c.name;
        EXPECT_EQ(lo[0], c.lo) << c.name;
        EXPECT_EQ(hi[0], c.hi) << c.name;
    }
    // STQ: 2^TW / Q scales the coordinates.
    set_tiling(1, 8);
    SpriteRecord r = sprite_record(0, 0, 16, 4, 0.25f, 0, 0.5f, 0.25f, 0);
    int lo[2], hi[2];
    ASSERT_TRUE(sprite_taps(r.prim, r.setup, 0, 0, 15, 3, lo, hi));
    EXPECT_EQ(lo[0], 63);  // 0.25 x 256, less the margin
    EXPECT_EQ(hi[0], 124);  // (0.25 + 15/16 x 0.25) x 256
    // Untextured sprites and other kinds tap nothing; huge coordinates fail.
    r.setup[kSFlags] = 0;
    EXPECT_FALSE(sprite_taps(r.prim, r.setup, 0, 0, 15, 3, lo, hi));
    r = sprite_record(0, 0, 16, 4, 0, 0, 256, 64, kFFst);
    r.prim[kPKind] = kTriangle;
    EXPECT_FALSE(sprite_taps(r.prim, r.setup, 0, 0, 15, 3, lo, hi));
    r = sprite_record(0, 0, 16, 4, 0, 0, 3e7f, 64, kFFst);
    EXPECT_FALSE(sprite_taps(r.prim, r.setup, 0, 0, 15, 3, lo, hi));
}

TEST_F(GpuExact, ReadRanges) {
    // Region repeat with UMSK 0x0F and UFIX 0x30 reads columns 0x30 to 0x3F of row 0 whatever
    // the coordinates.
    SpriteRecord r = sprite_record(0, 0, 16, 1, 100 * 16, 0, 116 * 16, 16, kFFst);
    r.setup[kSModes] = 3u << 24;
    r.setup[kSClampU] = 0x0F | 0x30 << 16;
    u32 lowest = ~0u, highest = 0;
    for (u32 u = 0x30; u <= 0x3F; ++u) {
        lowest = std::min(lowest, address32(0, 1, u, 0));
        highest = std::max(highest, address32(0, 1, u, 0));
    }
    Range range;
    ASSERT_TRUE(sprite_read_range(r.prim, r.setup, 0, 0, 15, 0, range));
    EXPECT_EQ(range, (Range{lowest, highest + 4u}));

    // 32 texels on an axis (32 x 32 taps) still make a tap set; 33 do not.
    r = sprite_record(0, 0, 32, 32, 0, 0, 32 * 16, 32 * 16, kFFst);
    EXPECT_TRUE(sprite_read_range(r.prim, r.setup, 0, 0, 31, 31, range));
    r = sprite_record(0, 0, 32, 32, 0, 0, 33 * 16, 32 * 16, kFFst | kFBilinear);
    EXPECT_FALSE(sprite_read_range(r.prim, r.setup, 0, 0, 31, 31, range));
    // A region clamp with its maximum below its minimum has none.
    r = sprite_record(0, 0, 4, 4, 0, 0, 64, 64, kFFst);
    r.setup[kSModes] = 2u << 24;
    r.setup[kSClampU] = 9 | 3 << 16;
    EXPECT_FALSE(sprite_read_range(r.prim, r.setup, 0, 0, 3, 3, range));
}

// On lavapipe, in the mode that draws on both renderers: a glow-style chain of decal sprites copying
// strips of buffer A (128 wide) into buffer B (the 64-wide frame) in the same pages, none reading a
// written word, is one batch and one raster command, and its picture equals the software one.
TEST_F(GpuExact, AGlowChainOnTheGpuIsOneRasterCommandAndMatchesSoftware) {
    RASTER_START("1");
    const u64 rasters = g_dispatches[kRasterCmd];
    std::mt19937 random(155);
    raster_test::scene("exact-glow-chain", kCt32, -1, {}, [&](raster_test::Packets &p) {
        p.upload(raster_test::kFrameBlock, 1, kCt32, 0, 0, 64, 64, raster_test::random_bytes(random, 64 * 64 * 4));
        p.send();
        ASSERT_EQ(g_dispatches[kRasterCmd], rasters);
        p.reg(kTex0_1, u64{0} | u64{2} << 14 | u64{kCt32} << 20 | u64{7} << 26 | u64{6} << 30 | u64{1} << 34 | u64{1} << 35);
        // Strips of the top halves of B's two pages, each read from the bottom half of A's first page
        // (B's rows 16 to 31, never written).
        for (int k = 0; k < 8; ++k) {
            const float x = 16.0f * static_cast<float>(k % 4), y = 32.0f * static_cast<float>(k / 4);
            p.prim(6 | kAttrTme | kAttrFst, {raster_test::V{.x = x, .y = y, .u = x, .v = 16},
                                              raster_test::V{.x = x + 16, .y = y + 16, .u = x + 16, .v = 32}});
        }
    });
    EXPECT_EQ(g_exact.joined, 7u);
    EXPECT_EQ(g_exact.overlaps + g_exact.impossible, 0u);
    EXPECT_EQ(g_dispatches[kRasterCmd] - rasters, 1u);
}

// Runs the self-test with stderr caught; its output.
std::string run_selftest(int &failures) {
    testing::internal::CaptureStderr();
    failures = exact_selftest();
    return testing::internal::GetCapturedStderr();
}

class GpuSelfTest : public GpuExact {};

TEST_F(GpuSelfTest, LeavesTheBatchAndScaleAsItFoundThem) {
    set_tiling(2, 8);
    int failures = 0;
    const std::string out = run_selftest(failures);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(g_scale, 2u);
    EXPECT_EQ(g_batch.primitives(), 0u);
    EXPECT_EQ(g_exact.state, 0u);
    EXPECT_EQ(g_exact.asked, 0u);
}


TEST_F(GpuSelfTest, PassesAndFailsWhenTheBilinearWideningIsDropped) {
    int failures = 0;
    std::string out = run_selftest(failures);
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(out.rfind("[exact-selftest] PASS: ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one summary line";
    EXPECT_NE(out.find(", 0 failures\n"), std::string::npos);
    EXPECT_NE(out.find("joined"), std::string::npos);

    g_exact_drop_bilinear = true;
    out = run_selftest(failures);
    EXPECT_GT(failures, 0);
    EXPECT_NE(out.find("[exact-selftest] FAIL: axis "), std::string::npos);
    const size_t last = out.rfind("[exact-selftest] FAIL: ");
    EXPECT_NE(out.find("sprites asked about", last), std::string::npos) << "the summary comes last";
}

// From the real runner on lavapipe.
TEST_F(GpuSelfTest, FromTheRunner) {
    const runner_test::Result r =
        runner_test::kestrel({runner_test::kDemoElf, "--frames", "2"}, {"PS2_GS=gpu", "PS2_EXACT_SELFTEST=1"});
    if (gpu_test::runner_without_adapter(r.err)) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("\n[exact-selftest] PASS: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[exact-selftest] FAIL"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace batch_test
