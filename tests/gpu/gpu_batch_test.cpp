// Primitive batching without a device: which kicks share a batch, why a batch ends, and the
// records that the batch holds.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "batch_fixture.hpp"

namespace batch_test {
namespace {

// Kicks shapes through the fixture, then reads the open batch, the cached setup and the count of
// batch ends per reason. Tests with a table call SetUp() again for each row, and their exact
// counts rely on that starting from a fresh state.
class GpuBatch : public BatchTest {};

// How many batches have ended for this reason since the counters were last reset.
u64 ends(u32 why) { return g_batch_ends[why]; }

TEST_F(GpuBatch, UntexturedShapesShareABatchUntilTheBuffersChange) {
    triangle(10, 10, 50, 10, 10, 50);
    triangle(60, 60, 100, 60, 60, 100);
    ASSERT_EQ(g_batch.primitives(), 2u);
    // A box corner packs x in the low half and y in the high half.
    EXPECT_EQ(g_batch.prim(0)[kPBoxLo], 10u | 10u << 16) << "kick order";
    EXPECT_EQ(g_batch.prim(1)[kPBoxLo], 60u | 60u << 16);
    EXPECT_EQ(g_batch.setups.size(), kSetupWords) << "one shared setup";
    // Nothing is queued while the batch is open; the raster command appears once it ends.
    EXPECT_TRUE(g_commands.empty());

    ctx().frame = frame_reg(100, 10, kCt32);
    // Register writes made directly in the context need this call, or the next kick would reuse
    // the cached setup.
    changed();
    triangle(0, 0, 8, 0, 0, 8);
    EXPECT_EQ(ends(kWhyBuffers), 1u);
    EXPECT_EQ(raster_commands(), 1u);
    EXPECT_EQ(g_batch.primitives(), 1u);
    // The register counts in pages and the batch in blocks, 32 to a page, so 100 becomes 3200.
    EXPECT_EQ(g_batch.fbp, 100u * 32);
}

// A sprite that reads a 32 x 32 area of the buffer it draws into, after an untextured triangle
// whose pages (not necessarily its pixels) the texture shares.
TEST_F(GpuBatch, SpriteReadingItsOwnFrame) {
    struct Case {
        const char *name;
        bool texflush;
        float x0, y0;  // the earlier triangle's corner (40 pixels wide and high)
        bool joins;
    } cases[] = {
        {"no TEXFLUSH, pixels read were drawn", false, 0, 0, true},
        {"no TEXFLUSH, elsewhere", false, 100, 10, true},
        {"TEXFLUSH, nothing drawn under the texels", true, 100, 10, true},
        {"TEXFLUSH, drawn under the texels", true, 0, 0, false},
    };
    for (const Case &c : cases) {
        SetUp();
        ctx().tex0 = tex0_reg(0, 10, kCt32, 6, 6);
        changed();
        triangle(c.x0, c.y0, c.x0 + 40, c.y0, c.x0, c.y0 + 40);
        if (c.texflush) texflush();
        // Reads texels 0 to 31 on both axes and draws far away at 300. The triangle at (0, 0) lies
        // under those texels, while the one at (100, 10) starts to the right of them.
        sprite(300, 300, 332, 332, 0, 0, 32, 32);
        // Sharing leaves two shapes in the open batch. Otherwise the triangle's batch has been
        // closed and the sprite is alone in a new one.
        EXPECT_EQ(g_batch.primitives(), c.joins ? 2u : 1u) << c.name;
        EXPECT_EQ(ends(kWhyDrawnUnder), c.joins ? 0u : 1u) << c.name;
    }
}

TEST_F(GpuBatch, TexturesInPagesTheBatchWritesEndIt) {
    struct Case {
        const char *name;
        // Despite its name, frame_block goes to frame_reg as a page number; tex_block is in
        // blocks, so 35 * 32 is page 35.
        u32 frame_block, tex_block;
        bool depth_written;
        u32 why;  // kWhyOther: the batch goes on
    } cases[] = {
        {"another buffer in the frame's pages", 0, 35 * 32, false, kWhyOverlap},
        {"the depth buffer's pages, depth written", 0, 120 * 32, true, kWhyDepth},
        {"the depth buffer's pages, depth only tested", 0, 120 * 32, false, kWhyOther},
        {"untouched pages", 0, 300 * 32, true, kWhyOther},
        // The frame at the top of memory runs on at page 0: pages 508 to 547 are 508-511 and 0-35.
        {"a frame wrapping onto a texture at the bottom", 508, 20 * 32, false, kWhyOverlap},
    };
    for (const Case &c : cases) {
        SetUp();
        ctx().frame = frame_reg(c.frame_block, 10, kCt32);
        ctx().test = 1u << 16 | 1u << 17;  // depth test, always passing
        // The last argument masks depth writes. With it set, depth is tested but not stored, so a
        // texture in those pages stays valid.
        ctx().zbuf = zbuf_reg(100, 0, !c.depth_written);
        ctx().tex0 = tex0_reg(c.tex_block, 1, kCt32, 4, 4);
        changed();
        // Large enough to reach the pages in the table. Page 35 of a frame 10 pages wide is column
        // 5 of page row 3, which starts at pixel (320, 96); at y 96 the triangle is still 332
        // pixels wide.
        triangle(0, 0, 640, 0, 0, 200);
        kick(kTri, kAttrTme | kAttrFst, {vtx(700, 0, 2, 2), vtx(720, 0, 10, 2), vtx(700, 20, 2, 10)});
        // Checks each reason and not just the expected one, so a batch that ends for a wrong
        // reason fails too. In rows marked kWhyOther the counts must all be 0.
        for (u32 why = 0; why < 10; ++why)
            EXPECT_EQ(ends(why), why == c.why && why != kWhyOther ? 1u : 0u) << c.name << ": " << kWhyName[why];
    }
}

// T8H texels sit in the top byte of each 32-bit word. A 24-bit frame leaves that byte alone, so
// drawing does not change the texture; a 32-bit frame writes it, and the batch has to end.
TEST_F(GpuBatch, HighByteTexturesOverA24BitFrame) {
    for (const u32 fpsm : {kCt24, kCt32}) {
        SetUp();
        ctx().frame = frame_reg(0, 10, fpsm);
        ctx().tex0 = tex0_reg(0, 10, kT8h, 6, 6);
        changed();
        triangle(0, 0, 40, 0, 0, 40);
        texflush();
        sprite(300, 300, 332, 332, 0, 0, 32, 32);
        EXPECT_EQ(ends(kWhyDrawnUnder), fpsm == kCt24 ? 0u : 1u) << "frame format " << fpsm;
    }
}

TEST_F(GpuBatch, MipmappedTextureOverTheFrameEndsAsTexel) {
    // Block 32 is page 1, in the top page row that the 640 pixel wide triangle crosses.
    ctx().tex0 = tex0_reg(32, 1, kCt32, 4, 4);
    ctx().tex1 = 2u << 2 | 2u << 6;  // MXL 2, MMIN nearest-mipmap-nearest
    changed();
    triangle(0, 0, 640, 0, 0, 200);
    kick(kTri, kAttrTme | kAttrFst, {vtx(700, 0, 2, 2), vtx(720, 0, 10, 2), vtx(700, 20, 2, 10)});
    EXPECT_EQ(g_setup_cache.levels, 2u);
    EXPECT_EQ(ends(kWhyTexel), 1u);
}

// Region repeat reads (c AND MSK) OR FIX, up to row 63 of a 16-row texture: rows 32-63 lie in the
// second page row, which the batch draws.
TEST_F(GpuBatch, RegionRepeatReachesPastTheTextureSize) {
    // With a frame one page wide, page 1 holds rows 32 to 63.
    ctx().frame = frame_reg(0, 1, kCt32);
    ctx().tex0 = tex0_reg(0, 1, kCt32, 4, 4);
    // Mask 0x3F and fix 0 on both axes let coordinates run from 0 to 63, although the texture size
    // in TEX0 is 16 x 16.
    ctx().clamp = clamp_reg(3, 3, 0x3F, 0, 0x3F, 0);
    changed();
    triangle(0, 32, 63, 32, 0, 63);
    kick(kTri, kAttrTme | kAttrFst, {vtx(0, 0, 2, 2), vtx(10, 0, 10, 2), vtx(0, 10, 2, 10)});
    // The range covers two pages of 8192 bytes. Going by the 16 rows of TEX0 it would stop in the
    // first page and miss the overlap.
    EXPECT_EQ(g_setup_cache.texture_range, (Range{0, 2 * 8192}));
    EXPECT_EQ(ends(kWhyTexel), 1u);
}

TEST_F(GpuBatch, ShapesThatDrawNothingAddNothing) {
    triangle(0, 0, 10, 10, 20, 20);                                   // zero area
    kick(kTri, 0, {vtx(0, 0), vtx(10, 0)});                           // two vertices
    kick(kSpriteType, 0, {vtx(2050, 10), vtx(2100, 20)});             // beyond 2047
    kick(7, 0, {vtx(5, 5)});                                          // type 7
    ctx().scissor = scissor_reg(0, 100, 0, 100);
    changed();
    kick(kPointType, 0, {vtx(200, 50)});                              // outside the scissor
    kick(kSpriteType, 0, {vtx(150, 150), vtx(160, 160)});             // scissored away
    // None of the rejected shapes may leave even part of a record behind, nor open a batch: the
    // key is still all ones.
    EXPECT_EQ(g_batch.prim_words, 0u);
    EXPECT_EQ(g_batch.key, ~u64{0});
}

// Bit i of kPEdges says whether samples exactly on edge i belong to the triangle. Swapping two
// vertices turns the winding round but must not change which boundaries are drawn, or neighbouring
// triangles would leave gaps or draw a shared edge twice.
TEST_F(GpuBatch, ReversedVertexOrderKeepsTheInclusiveEdges) {
    const float tris[][6] = {
        {0, 0, 10, 0, 0, 10}, {0, 0, 10, 5, 3, 12}, {5, 0, 10, 10, 0, 10}, {0, 0, 10, 10, 10, 0}, {2.5f, 1, 9, 1, 4, 7.25f},
    };
    for (const auto &t : tris) {
        SetUp();
        triangle(t[0], t[1], t[2], t[3], t[4], t[5]);
        // The same triangle with its second and third vertices exchanged.
        triangle(t[0], t[1], t[4], t[5], t[2], t[3]);
        ASSERT_EQ(g_batch.primitives(), 2u);
        const u32 a = g_batch.prim(0)[kPEdges], b = g_batch.prim(1)[kPEdges];
        // Reversed, edge 0 is the same segment; edges 1 and 2 swap.
        EXPECT_EQ(b & 1, a & 1) << t[2] << "," << t[3];
        EXPECT_EQ((b >> 1) & 1, (a >> 2) & 1);
        EXPECT_EQ((b >> 2) & 1, (a >> 1) & 1);
        EXPECT_NE(a, 0u);
        EXPECT_NE(a, 7u) << "an edge never owns every boundary";
    }
}

// Tile lists hold primitive indices in 16 bits, so a batch can hold at most 65536 shapes, numbered
// 0 to 65535.
TEST_F(GpuBatch, TheLastIndexFitsThenTheBatchEndsForSize) {
    s.prim = kPointType;
    for (u32 i = 0; i < 65536; ++i) {
        // The last one alone in a tile of its own, the last tile listed.
        const Vertex v = i == 65535 ? vtx(1000, 1000) : vtx(static_cast<float>(i % 500), static_cast<float>(i / 500));
        draw(s, &v, 1);
        // One short of the limit the batch is still open. The next point fills it and ends it at
        // once, without waiting for another kick.
        if (i == 65534) ASSERT_EQ(g_batch.primitives(), 65535u);
    }
    EXPECT_EQ(ends(kWhySize), 1u);
    EXPECT_EQ(g_batch.prim_words, 0u);
    ASSERT_EQ(raster_commands(), 1u);
    // The last entry of the last tile names primitive 65535.
    const u32 *prm = params_of(g_commands.back().params);
    const u32 touched = prm[3], lists = prm[4];
    // Each touched tile has two words, its origin and the index of its first list entry. A closing
    // pair follows, and its second word is the total number of entries.
    const u32 entries = g_arena[prm[0] + 2 * touched + 1];
    EXPECT_EQ(entries, 65536u);
    // Entries are packed two to a word, the even one in the low half. Entry 65535 is odd, so it is
    // the high half of word 32767.
    EXPECT_EQ(g_arena[lists + (entries - 1) / 2] >> 16, 65535u);
}

// The serial counts rebuilds of the cached setup, while the batch's setup list grows only if the
// rebuilt words differ from the last ones stored. The two are checked apart, because a rebuild may
// give the same words.
TEST_F(GpuBatch, TheSetupIsRebuiltAndSharedOnlyWhenItChanges) {
    triangle(0, 0, 8, 0, 0, 8);
    const u32 first = g_setup_cache.serial;
    triangle(0, 0, 8, 0, 0, 8);
    EXPECT_EQ(g_setup_cache.serial, first) << "nothing changed: the cached setup";
    changed();
    triangle(0, 0, 8, 0, 0, 8);
    EXPECT_EQ(g_setup_cache.serial, first + 1) << "a register write rebuilds";
    EXPECT_EQ(g_batch.setups.size(), kSetupWords) << "the same 50 words: the last setup";
    triangle(0, 0, 8, 0, 0, 8, kAttrIip);
    EXPECT_EQ(g_setup_cache.serial, first + 2) << "other attributes rebuild";
    EXPECT_EQ(g_batch.setups.size(), 2 * kSetupWords);
    // The slot is changed without changed(), so the cache has to notice it by itself, as it does
    // the attributes.
    g_clut_slot = 5;
    triangle(0, 0, 8, 0, 0, 8, kAttrIip);
    EXPECT_EQ(g_setup_cache.serial, first + 3) << "another CLUT slot rebuilds";
    EXPECT_EQ(g_batch.setups.size(), 3 * kSetupWords);
    EXPECT_EQ(g_batch.setups[2 * kSetupWords + kSClut], 5u);
    g_clut_slot = 0;
    triangle(0, 0, 8, 0, 0, 8);
    // These words equal setup 0, but setup 2 is the last one stored, so a fourth copy is added.
    EXPECT_EQ(g_batch.setups.size(), 4 * kSetupWords) << "only the last setup is compared";
    // The sixth triangle, index 5, points to the fourth setup, index 3.
    EXPECT_EQ(g_batch.prim(5)[kPSetup], 3u);
}

// Records keep floats as raw bits in u32 words; memcpy gives the value back without breaking the
// aliasing rules.
float f(u32 word) {
    float v;
    std::memcpy(&v, &word, 4);
    return v;
}

TEST_F(GpuBatch, PrimitiveRecords) {
    Vertex a = vtx(10, 20, 0, 0, 0x11), b = vtx(30, 25, 0, 0, 0x22), c = vtx(12, 40, 0, 0, 0x33);
    // Depth falls from a to b, so a difference taken in unsigned arithmetic would wrap.
    a.z = 100, b.z = 50, c.z = 400;
    a.f = 1, b.f = 2, c.f = 3;
    struct Case {
        const char *name;
        u32 type;
        u64 attributes;
        u32 scale;
        std::vector<Vertex> v;
        // Corners are inclusive. A triangle from x 10 to 30 covers 10 to 29, a line grows by one
        // pixel on each side (10 to 30 gives 9 to 31), and a point rounds down.
        u32 lo, hi;                 // box corners
        // Word index and expected value, for the words that matter to the row. Flat lines and
        // triangles repeat the last vertex's colour, while a flat sprite keeps both; fog takes one
        // byte per vertex.
        std::vector<std::pair<u32, u32>> words;
    } cases[] = {
        {"line with IIP", kLineType, kAttrIip, 1, {a, b}, 9u | 19u << 16, 31u | 26u << 16,
         {{kPKind, kLine}, {8, 20}, {kPColor, 0x11}, {kPColor + 1, 0x22}, {kPFog, 1 | 2 << 8}, {kPZ, 100}}},
        {"flat line", kLineType, 0, 1, {a, b}, 9u | 19u << 16, 31u | 26u << 16, {{kPColor, 0x22}, {kPColor + 1, 0x22}}},
        {"flat triangle", kTri, 0, 1, {a, b, c}, 10u | 20u << 16, 29u | 39u << 16,
         {{kPKind, kTriangle}, {kPColor, 0x33}, {kPColor + 1, 0x33}, {kPColor + 2, 0x33}, {kPFog, 1 | 2 << 8 | 3 << 16},
          {kPZ, 100}}},
        {"triangle with IIP", kTri, kAttrIip, 1, {a, b, c}, 10u | 20u << 16, 29u | 39u << 16,
         {{kPColor, 0x11}, {kPColor + 1, 0x22}, {kPColor + 2, 0x33}}},
        // floor(ceil(10.25 x 2) / 2) = 10 and floor(ceil(5.75 x 2) / 2) = 6 at scale 2; 11 and 6 at scale 1.
        {"triangle at scale 2", kTri, 0, 2, {vtx(10.25f, 5.75f), vtx(20, 5.75f), vtx(10.25f, 15)}, 10u | 6u << 16,
         19u | 14u << 16, {}},
        {"triangle at scale 1", kTri, 0, 1, {vtx(10.25f, 5.75f), vtx(20, 5.75f), vtx(10.25f, 15)}, 11u | 6u << 16,
         19u | 14u << 16, {}},
        {"sprite", kSpriteType, 0, 1, {vtx(10.5f, 20.5f, 0, 0, 0x11), b}, 11u | 21u << 16, 29u | 24u << 16,
         {{kPKind, kSprite}, {kPZ, 50}, {kPColor, 0x11}, {kPColor + 1, 0x22}}},
        {"sprite clipped to 2047", kSpriteType, 0, 1, {vtx(2000, 10), vtx(2100, 20)}, 2000u | 10u << 16, 2047u | 19u << 16, {}},
        {"point", kPointType, 0, 1, {vtx(5.75f, 6.25f, 0, 0, 0x44)}, 5u | 6u << 16, 5u | 6u << 16,
         {{kPKind, kPoint}, {4, 5}, {5, 6}, {kPColor, 0x44}}},
    };
    for (const Case &k : cases) {
        SetUp();
        // Set before drawing, because the box corners depend on the scale, as the two triangle
        // rows show.
        set_tiling(k.scale, 8);
        s.prim = k.type | k.attributes;
        draw(s, k.v.data(), static_cast<int>(k.v.size()));
        ASSERT_EQ(g_batch.primitives(), 1u) << k.name;
        const u32 *p = g_batch.prim(0);
        EXPECT_EQ(p[kPBoxLo], k.lo) << k.name;
        EXPECT_EQ(p[kPBoxHi], k.hi) << k.name;
        for (const auto &[word, value] : k.words) EXPECT_EQ(p[word], value) << k.name << " word " << word;
    }
    SetUp();
    kick(kLineType, 0, {a, b});
    // b.z - a.z = 50 - 100.
    EXPECT_EQ(f(g_batch.prim(0)[kPDz]), -50.0f) << "signed depth difference";
    kick(kSpriteType, 0, {vtx(10.5f, 20.5f), vtx(30, 40)});
    // Words 6 and 7 of a sprite hold its width and height: 30 - 10.5 and 40 - 20.5.
    EXPECT_EQ(f(g_batch.prim(1)[6]), 19.5f);
    EXPECT_EQ(f(g_batch.prim(1)[7]), 19.5f);
}

TEST_F(GpuBatch, LevelCount) {
    auto word = [](u32 lcm, u32 mxl, u32 mmin, s32 k16) {
        // K is a signed 12-bit number in sixteenths, so 24 is 1.5. The mask keeps the sign bits of
        // a negative K out of bit 31, which is set in each word that describes mipmaps.
        return lcm | mxl << 1 | mmin << 5 | (static_cast<u32>(k16) & 0xFFF) << 16 | 0x80000000u;
    };
    struct Case {
        u32 mip0, levels;
    } cases[] = {
        {0, 0},
        {word(0, 3, 2, 0), 3},
        {word(0, 3, 5, -32), 3},   // K does not matter without LCM
        {word(0, 3, 1, 0), 0},     // linear, no levels
        {word(0, 0, 4, 0), 0},     // MXL 0
        {word(1, 3, 2, 32), 3},    // K 2.0: levels 0 to 3 reachable
        {word(1, 3, 2, 24), 2},    // K 1.5
        {word(1, 3, 2, 8), 1},     // K 0.5
        {word(1, 3, 2, 0), 0},
        {word(1, 3, 2, -16), 0},   // K -1.0
        {word(1, 6, 3, 0x7F0), 6}, // K 127
    };
    for (const Case &c : cases) EXPECT_EQ(level_count(c.mip0), c.levels) << std::hex << c.mip0;
}

// The rectangle is the inclusive range of texels a shape can read, with one texel of margin on
// each side: coordinates 2 to 10 give 1 to 11. If the margin crosses the edge of a repeating
// texture, reads wrap, and the whole axis 0 to 15 is taken.
TEST_F(GpuBatch, TexelRectangles) {
    u32 setup[kSetupWords] = {};
    // Sizes are stored as powers of two, 4 for 16 texels.
    setup[kSTwh] = 4 | 4 << 8;  // 16 x 16
    struct Case {
        const char *name;
        u32 mode;
        u32 clamp_word;  // MIN | MAX << 16, both axes
        float lo, hi;    // texel coordinates on both axes
        bool ok;
        int r0, r1;
    } cases[] = {
        {"repeat inside", 0, 0, 2, 10, true, 1, 11},
        {"repeat from 0", 0, 0, 0, 10, true, 0, 15},
        {"repeat to the edge", 0, 0, 2, 15.5f, true, 0, 15},
        {"clamp", 1, 0, -3, 20, true, 0, 15},
        {"clamp inside", 1, 0, 4, 6, true, 3, 7},
        {"region clamp", 2, 4 | 8 << 16, 0, 20, true, 4, 8},
        {"region clamp with MAX below MIN", 2, 8 | 4 << 16, 0, 20, true, 8, 8},
        {"region repeat", 3, 0xF | 0x30 << 16, 2, 10, false, 0, 0},
    };
    for (const Case &c : cases) {
        // The wrap mode of U is at bit 24 and that of V at bit 26; both axes get the same one.
        setup[kSModes] = c.mode << 24 | c.mode << 26;
        setup[kSClampU] = setup[kSClampV] = c.clamp_word;
        for (const bool fst : {true, false}) {
            if (fst && c.lo < 0) continue;  // U and V are unsigned
            Vertex v[2] = {vtx(0, 0, c.lo, c.lo), vtx(1, 1, c.hi, c.hi)};
            for (Vertex &x : v) x.s /= 16, x.t /= 16;  // S / Q x 16 gives the texel coordinate
            int rect[4] = {};
            ASSERT_EQ(texel_rect(setup, v, 2, kTri, fst, rect), c.ok) << c.name;
            // When no rectangle can be given, the array's content is not checked.
            if (!c.ok) continue;
            EXPECT_EQ(rect[0], c.r0) << c.name << (fst ? " fst" : " stq");
            EXPECT_EQ(rect[2], c.r1) << c.name;
            EXPECT_EQ(rect[1], c.r0) << c.name;
            EXPECT_EQ(rect[3], c.r1) << c.name;
        }
    }
    // Back to plain repeat, so that only the bad coordinates can be the cause of a refusal.
    setup[kSModes] = 0;
    Vertex v[2] = {vtx(0, 0), vtx(1, 1, 0.5f, 0.5f)};
    int rect[4];
    struct Bad {
        const char *name;
        float q0, q1, s1;
    } bad[] = {
        {"Q 0", 1, 0, 0.5f},
        {"negative Q", -1, 1, 0.5f},
        {"infinite S", 1, 1, std::numeric_limits<float>::infinity()},
        {"NaN S", 1, 1, std::numeric_limits<float>::quiet_NaN()},
    };
    // Dividing by a zero or negative Q, or by way of a non-finite S, gives no usable bounds, so
    // the function must refuse instead of returning a wrong rectangle.
    for (const Bad &b : bad) {
        v[0].q = b.q0, v[1].q = b.q1, v[1].s = b.s1;
        EXPECT_FALSE(texel_rect(setup, v, 2, kSpriteType, false, rect)) << b.name;
        EXPECT_FALSE(texel_rect(setup, v, 2, kTri, false, rect)) << b.name;
    }
}

TEST_F(GpuBatch, ForcedBilinearLeavesRenderedTexturesAlone) {
    setenv("PS2_TEX_FILTER", "bilinear", 1);
    ctx().tex0 = tex0_reg(50 * 32, 1, kCt32, 4, 4);
    changed();
    sprite(0, 0, 16, 16, 0, 0, 16, 16);
    EXPECT_TRUE(g_setup_cache.setup[kSFlags] & kFBilinear);
    // Indexed by page: the texture starts at block 50 * 32, which is page 50.
    g_rendered[50] = 1;
    // Forces the setup to be built again, so that the new mark is taken into account.
    changed();
    sprite(0, 0, 16, 16, 0, 0, 16, 16);
    EXPECT_FALSE(g_setup_cache.setup[kSFlags] & kFBilinear) << "the GPU drew the texture: the game's filter";
}

TEST_F(GpuBatch, MipmapRecordsAreMadeUnlessSwitchedOff) {
    ctx().tex0 = tex0_reg(50 * 32, 1, kCt32, 4, 4);
    ctx().tex1 = 3u << 2 | 4u << 6;  // MXL 3, MMIN linear within the nearest level
    changed();
    sprite(0, 0, 16, 16, 0, 0, 16, 16);
    // The word layout of LevelCount, with LCM and K both 0.
    EXPECT_EQ(g_setup_cache.mip[0], 0x80000000u | 3u << 1 | 4u << 5);
    EXPECT_TRUE(g_batch.has_mip);
    EXPECT_EQ(g_mip_setups, 1u);
    EXPECT_EQ(g_mip_shapes, 1u);
}

TEST_F(GpuBatch, NoMipmapRecordsWithMipmapsOff) {
    setenv("PS2_MIPMAP", "0", 1);
    ctx().tex0 = tex0_reg(50 * 32, 1, kCt32, 4, 4);
    ctx().tex1 = 3u << 2 | 4u << 6;
    changed();
    sprite(0, 0, 16, 16, 0, 0, 16, 16);
    // A zero word stands for no mipmapping; level_count() gives 0 for it.
    EXPECT_EQ(g_setup_cache.mip[0], 0u);
    EXPECT_FALSE(g_batch.has_mip);
}

}  // namespace
}  // namespace batch_test
