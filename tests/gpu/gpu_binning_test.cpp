// Tile binning, decode and snapshot planning of a closed batch, and the submission's commands,
// without a device.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

#include "batch_fixture.hpp"

namespace batch_test {
namespace {

// Draws a few shapes, closes the batch with emit_all() and reads back what it left: spans per tile
// row, queued commands, and parameter and list words in the arena.
class GpuBinning : public BatchTest {};

// One primitive's stretch of tiles in one tile row; both columns are inclusive.
struct Span {
    u32 row, first, last, prim;
};
std::vector<Span> spans() {
    std::vector<Span> out;
    // Unpacks four 16-bit fields, lowest first: row, first column, last column, primitive.
    for (const u64 s : g_spans)
        out.push_back({static_cast<u32>(s & 0xFFFF), static_cast<u32>((s >> 16) & 0xFFFF),
                       static_cast<u32>((s >> 32) & 0xFFFF), static_cast<u32>(s >> 48)});
    return out;
}

// The first queued command of this kind, or null if there is none.
const Command *find_command(u32 kind) {
    for (const Command &c : g_commands)
        if (c.kind == kind) return &c;
    return nullptr;
}

// The tile lists of the last raster command: tile (column, row) to its primitive indices.
std::map<std::pair<u32, u32>, std::vector<u32>> tile_lists() {
    std::map<std::pair<u32, u32>, std::vector<u32>> out;
    const Command *raster = nullptr;
    // No break, so the last raster command wins; tests that emit twice see their second batch.
    for (const Command &c : g_commands)
        if (c.kind == kRasterCmd) raster = &c;
    if (raster == nullptr) return out;
    const u32 *prm = params_of(raster->params);
    const u32 tiles = prm[0], touched = prm[3], lists = prm[4];
    for (u32 i = 0; i < touched; ++i) {
        // A tile's entries end where the next tile's begin. The closing pair after the last tile
        // makes this read valid for that one too.
        const u32 origin = g_arena[tiles + 2 * i], first = g_arena[tiles + 2 * i + 1], end = g_arena[tiles + 2 * i + 3];
        auto &list = out[{origin & 0xFFFF, origin >> 16}];
        // Two entries share a word; an odd h takes the high half.
        for (u32 h = first; h < end; ++h) list.push_back((g_arena[lists + h / 2] >> (16 * (h & 1))) & 0xFFFF);
    }
    return out;
}

TEST_F(GpuBinning, WideTrianglesAreBinnedRowByRow) {
    triangle(0, 0, 15, 0, 0, 15);  // two tile columns: its box
    emit_all();
    std::vector<Span> got = spans();
    ASSERT_EQ(got.size(), 2u);
    for (const Span &s : got) EXPECT_TRUE(s.first == 0 && s.last == 1) << "row " << s.row;

    // Spans may go one column too far but not fall short. The long edge is at x 15 on the second
    // row's top line (y 8), column 1, and the span ends at 2; on the third row (y 16) it is at x
    // 7, column 0, and the span ends at 1.
    triangle(0, 0, 23, 0, 0, 23);  // three columns: the columns each row can cover
    emit_all();
    got = spans();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].last, 2u);
    EXPECT_EQ(got[1].last, 2u);
    EXPECT_EQ(got[2].last, 1u) << "the bottom row ends before the third column";
    for (const Span &s : got) EXPECT_EQ(s.first, 0u);
}

TEST_F(GpuBinning, AThinTriangleTakesOnlyTheColumnsAlongItsEdges) {
    triangle(0, 0, 8, 0, 1000, 1000);
    emit_all();
    const std::vector<Span> got = spans();
    // One span for each tile row: 1000 pixels at 8 per tile.
    ASSERT_EQ(got.size(), 125u);
    u32 entries = 0;
    for (const Span &s : got) {
        // The bound of 4 columns per row gives at most 125 x 4 = 500 entries, against 15625 tiles
        // in the box.
        EXPECT_LE(s.last - s.first + 1, 4u) << "row " << s.row;
        entries += s.last - s.first + 1;
    }
    EXPECT_LT(entries, 500u) << "not the 125 x 125 tiles of its box";
}

// Every sample the exact edge rule covers lies in a tile whose list names the triangle, and every
// list is in batch order.
TEST_F(GpuBinning, CoversEveryPixel) {
    // A fixed seed, so a failure repeats with the same triangles.
    std::mt19937 random(44);
    for (const u32 scale : {1u, 2u, 3u})
        for (const u32 tile : {4u, 8u, 16u}) {
            SetUp();
            set_tiling(scale, tile);
            // Vertex positions are in sixteenths of a pixel, so corners fall between pixels as
            // well as on them.
            std::uniform_int_distribution<int> coordinate(0, 100 * 16);
            for (int i = 0; i < 30; ++i) {
                Vertex v[3];
                for (Vertex &x : v) {
                    x = vtx(0, 0);
                    x.x = static_cast<u32>(coordinate(random));
                    x.y = static_cast<u32>(coordinate(random));
                }
                s.prim = kTri;
                draw(s, v, 3);
            }
            // Taken from the batch and not assumed to be 30, since a random triangle without area
            // adds no record.
            const u32 count = g_batch.primitives();
            std::vector<std::vector<u32>> prims;
            // The records are copied first, because emit_all() closes the batch and they could not
            // be read from it afterwards.
            for (u32 j = 0; j < count; ++j) prims.emplace_back(g_batch.prim(j), g_batch.prim(j) + kPrimWords);
            emit_all();
            const auto lists = tile_lists();
            for (const auto &[where, list] : lists)
                EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << "tile " << where.first << "," << where.second;
            for (u32 j = 0; j < count; ++j) {
                const u32 *p = prims[j].data();
                float x[3], y[3], inv;
                // Words 4 to 9 hold the three corners as x, y pairs of floats.
                for (int i = 0; i < 3; ++i) std::memcpy(&x[i], &p[4 + 2 * i], 4), std::memcpy(&y[i], &p[5 + 2 * i], 4);
                std::memcpy(&inv, &p[kPInvArea], 4);
                const u32 bx0 = p[kPBoxLo] & 0xFFFF, by0 = p[kPBoxLo] >> 16, bx1 = p[kPBoxHi] & 0xFFFF, by1 = p[kPBoxHi] >> 16;
                u32 missing = 0;
                std::pair<u32, u32> last_tile{~0u, ~0u};
                bool listed = false;
                // Walks samples, not pixels. The box is inclusive, hence the + 1: pixels 3 to 4 at
                // scale 2 are samples 6 to 9.
                for (u32 sy = by0 * scale; sy < (by1 + 1) * scale; ++sy)
                    for (u32 sx = bx0 * scale; sx < (bx1 + 1) * scale; ++sx) {
                        // Whole pixel plus fraction: sample 5 at scale 2 is 2 + 1/2 = 2.5.
                        const float px = static_cast<float>(sx / scale) + static_cast<float>(sx % scale) / scale;
                        const float py = static_cast<float>(sy / scale) + static_cast<float>(sy % scale) / scale;
                        // e[i] is the signed area opposite corner i times the inverse area in the
                        // record, so inside the triangle the three values are positive.
                        const float e[3] = {((x[1] - px) * (y[2] - py) - (x[2] - px) * (y[1] - py)) * inv,
                                            ((x[2] - px) * (y[0] - py) - (x[0] - px) * (y[2] - py)) * inv,
                                            ((x[0] - px) * (y[1] - py) - (x[1] - px) * (y[0] - py)) * inv};
                        bool covered = true;
                        // A sample exactly on an edge counts only if the record's bit says that
                        // edge is owned.
                        for (int i = 0; i < 3; ++i) covered = covered && (e[i] > 0 || (e[i] == 0 && ((p[kPEdges] >> i) & 1)));
                        if (!covered) continue;
                        const std::pair<u32, u32> where{sx / tile, sy / tile};
                        // Neighbouring samples mostly share a tile, so the list is searched again
                        // only when the tile changes.
                        if (where != last_tile) {
                            const auto it = lists.find(where);
                            listed = it != lists.end() && std::find(it->second.begin(), it->second.end(), j) != it->second.end();
                            last_tile = where;
                        }
                        // Misses are counted and checked once per triangle, so one bad tile does
                        // not print a failure for each sample.
                        missing += listed ? 0 : 1;
                    }
                EXPECT_EQ(missing, 0u) << "triangle " << j << " at scale " << scale << ", tile " << tile;
            }
        }
}

TEST_F(GpuBinning, TilesAtScale2) {
    set_tiling(2, 8);  // a tile is 4 console pixels on a side
    kick(kSpriteType, 0, {vtx(0, 0), vtx(4, 4)});  // box 0..3
    emit_all();
    EXPECT_EQ(tile_lists().size(), 1u);
    // One pixel wider: column 4 is the first pixel of the second tile, 4 / 4 = 1.
    kick(kSpriteType, 0, {vtx(0, 0), vtx(5, 4)});  // box 0..4 by 0..3
    emit_all();
    const auto lists = tile_lists();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists.begin()->first, (std::pair<u32, u32>{0, 0}));
    EXPECT_EQ(lists.rbegin()->first, (std::pair<u32, u32>{1, 0}));
}

// Tile 0 lists A, B and C as entries 0 to 2 and tile 1 lists B as entry 3, so the pairs are (0, 0)
// and (1, 3), closed by (0, 4). An origin has the column in its low half, so tile 1 of row 0 is
// simply 1.
TEST_F(GpuBinning, TileRecordsAndLists) {
    struct Case {
        bool third;
        std::vector<u32> words;  // tile pairs, the closing pair, the list words
    } cases[] = {
        // A in tile 0; B in tiles 0 and 1; C in tile 0.
        {true, {0, 0, 1, 3, 0, 4, 0 | 1u << 16, 2 | 1u << 16}},
        // Without C the total is odd: a zero half pads the last word.
        {false, {0, 0, 1, 2, 0, 3, 0 | 1u << 16, 1}},
    };
    for (const Case &c : cases) {
        SetUp();
        kick(kSpriteType, 0, {vtx(0, 0), vtx(4, 4)});
        kick(kSpriteType, 0, {vtx(4, 4), vtx(12, 6)});
        if (c.third) kick(kSpriteType, 0, {vtx(2, 2), vtx(3, 3)});
        emit_all();
        const u32 *prm = params_of(g_commands.back().params);
        ASSERT_EQ(prm[3], 2u) << "touched tiles";
        // Runs to the end of the arena, so stray words after the lists fail the comparison too.
        const std::vector<u32> got(g_arena.begin() + prm[0], g_arena.end());
        EXPECT_EQ(got, c.words) << "the tile block ends the arena";
        // Two tiles and the closing pair take 3 x 2 = 6 words, and the lists follow directly.
        EXPECT_EQ(prm[4], prm[0] + 6);
    }
}

TEST_F(GpuBinning, BigBatchesDecodeTheirTextures) {
    struct Case {
        const char *name;
        u32 shapes, scale;
        bool second_slot, flagged;
        u32 decodes;
    } cases[] = {
        {"65 shapes", 65, 1, false, false, 1},
        {"64 shapes", 64, 1, false, false, 0},
        {"two CLUT slots", 65, 1, true, false, 2},
        {"drawn pages at scale 2", 65, 2, false, true, 0},
        {"drawn pages at scale 1", 65, 1, false, true, 1},
    };
    for (const Case &c : cases) {
        SetUp();
        set_tiling(c.scale, 8);
        // The texture at block 100 * 32 starts in page 100. Marked as drawn, it is not decoded at
        // scale 2, but at scale 1 it still is.
        if (c.flagged) g_rendered[100] = 1;
        ctx().tex0 = tex0_reg(100 * 32, 4, kCt32, 8, 8);
        changed();
        for (u32 i = 0; i < c.shapes; ++i) {
            // Splits the batch into 33 and 32 shapes with different setups. Both are decoded, so
            // the limit of 64 applies to the whole batch and not to each setup.
            if (c.second_slot && i == 33) g_clut_slot = 1;
            sprite(static_cast<float>(i % 60) * 8, 0, static_cast<float>(i % 60) * 8 + 8, 8, 0, 0, 16, 16);
        }
        emit_all();
        const Command *decode = find_command(kDecodeKind);
        if (c.decodes == 0) {
            EXPECT_EQ(decode, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(decode, nullptr) << c.name;
        const u32 *prm = params_of(decode->params);
        EXPECT_EQ(prm[1], c.decodes) << c.name;
        // Each texture is 256 x 256 = 65536 texels.
        EXPECT_EQ(prm[2], 65536u * c.decodes) << c.name;
        EXPECT_EQ(decode->groups_x, 1024u) << c.name;
        // One row of groups for each texture.
        EXPECT_EQ(decode->groups_y, c.decodes) << c.name;
        EXPECT_EQ(g_arena[prm[0] + 2], 65536u) << c.name << ": texels of the first";
        EXPECT_EQ(g_commands.back().kind, kRasterCmd) << "the decode comes before the raster";
        const u32 setups = params_of(g_commands.back().params)[2];
        // 0 is the place of the first decoded copy.
        EXPECT_EQ(g_arena[setups + kSDec], 0u) << "the setup reads its decoded copy";
    }
}

// A sprite that reads each pixel where it writes it needs no copy of the frame. Shifted by one
// pixel, it reads neighbours that the same batch may already have overwritten, so the old contents
// have to be kept.
TEST_F(GpuBinning, SelfCopiesNeedNoSnapshot) {
    struct Case {
        const char *name;
        float shift;
        bool snapshot;
    } cases[] = {{"one to one", 0, false}, {"one pixel over", 1, true}};
    for (const Case &c : cases) {
        SetUp();
        ctx().tex0 = tex0_reg(0, 10, kCt32, 10, 10);
        changed();
        sprite(10, 10, 42, 42, 10 + c.shift, 10, 42 + c.shift, 42);
        emit_all();
        const Command *snap = find_command(kSnapshotKind);
        EXPECT_EQ(snap != nullptr, c.snapshot) << c.name;
        const u32 *prm = params_of(g_commands.back().params);
        // Words 5 and 6 of the raster parameters are the start and end of the copied range; equal
        // values mean no snapshot.
        EXPECT_EQ(prm[5] < prm[6], c.snapshot) << c.name;
        if (snap != nullptr) {
            EXPECT_EQ(params_of(snap->params)[0], prm[5]);
            // The snapshot command takes a start and a length, the raster command a start and an
            // end.
            EXPECT_EQ(params_of(snap->params)[1], prm[6] - prm[5]);
        }
    }
}

// The triangle's pass is counted as submitted and dispatched, yet the recorder sees no dispatch.
TEST_F(GpuSubmit, SkippedKindsAreStillCounted) {
    setenv("PS2_GPU_SKIP", "raster", 1);
    triangle(0, 0, 8, 0, 0, 8);
    flush();
    EXPECT_EQ(g_submits, 1u);
    EXPECT_EQ(g_dispatches[kRasterCmd], 1u);
    EXPECT_TRUE(g_recorded.dispatched.empty());
}

// Both ways of sending are tried with nothing queued. Neither may use up a serial.
TEST_F(GpuSubmit, NothingToSendSendsNothing) {
    flush();
    submit(nullptr);
    EXPECT_EQ(g_recorded.prepares, 0);
    EXPECT_EQ(g_recorded.passes, 0);
    EXPECT_EQ(g_submits, 0u);
    EXPECT_EQ(g_serial, 0u);
}

TEST_F(GpuSubmit, AFrameIsOneSubmission) {
    triangle(0, 0, 8, 0, 0, 8);
    ctx().frame = frame_reg(100, 10, kCt32);
    // The next triangle then closes the first batch, which queues its raster command; the second
    // batch stays open until the flush and so comes last.
    changed();
    triangle(0, 0, 8, 0, 0, 8);
    // By hand, after the first batch's raster command: another plain one, a mipmapped one and a
    // snapshot.
    push_command(kRasterCmd, 1, push_params());
    push_command(kRasterCmd, 1, push_params(), true);
    push_command(kSnapshotKind, 1, push_params());
    flush();
    EXPECT_EQ(g_recorded.prepares, 1);
    EXPECT_EQ(g_recorded.passes, 1);
    // In order: the first batch, the three commands pushed by hand, then the second batch. Raster
    // is kind 5 and snapshot kind 7.
    EXPECT_EQ(g_recorded.dispatched, (std::vector<u32>{5, 5, 5, 7, 5}));
    EXPECT_EQ(g_recorded.pipelines, (std::vector<u32>{5, 0x105, 7, 5})) << "set only when the kind or mip flag changes";
    EXPECT_EQ(g_submits, 1u);
    EXPECT_EQ(g_serial, 1u);
    EXPECT_TRUE(g_commands.empty());
    EXPECT_TRUE(g_param_records.empty());
    EXPECT_TRUE(g_arena.empty());
}

TEST_F(GpuSubmit, BusyTimeFromMeasurements) {
    // The measured average is scaled up to all passes: 8 ms over 4 passes is 2 ms each, times 10
    // is 20 ms. A timestamp period of 2 doubles it.
    g_measured = 4;
    g_measured_ns = 8'000'000;
    g_total_passes = 10;
    EXPECT_DOUBLE_EQ(busy_ms(), 20.0);
    g_recorded.period = 2.0;
    EXPECT_DOUBLE_EQ(busy_ms(), 40.0);

    // Measured passes: the first submission asks, the next one reads what arrived.
    reset_batching();
    g_recorded.period = 1.0;
    // With nothing measured yet the answer has to be 0, not a division by zero.
    EXPECT_EQ(busy_ms(), 0.0);
    g_timestamps = true;
    triangle(0, 0, 8, 0, 0, 8);
    flush();
    EXPECT_TRUE(g_query_pending);
    // Stands in for the result of the first query arriving between the two submissions.
    g_query_ready = true;
    g_recorded.times = true;
    g_recorded.begin = 1000;
    g_recorded.end = 4000;
    triangle(0, 0, 8, 0, 0, 8);
    flush();
    EXPECT_EQ(g_measured, 1u);
    // 4000 - 1000 ticks at a period of 1. The second pass is not measured yet, but it counts in
    // the total, so the busy time is 3000 ns x 2.
    EXPECT_EQ(g_measured_ns, 3000u);
    EXPECT_DOUBLE_EQ(busy_ms(), 3000.0 * 2 / 1e6);
}

}  // namespace
}  // namespace batch_test
