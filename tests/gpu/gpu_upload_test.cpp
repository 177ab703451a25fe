// Uploads, local copies, CLUT loads and the pre-operation queue, on the host: the records, ranges,
// dispatch runs and batch ends they produce, and the upload cache with a recording cache writer.
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "upload_fixture.hpp"

namespace batch_test {
namespace {

// Partial pixels wait for the next data; bytes that arrive while a tail waits are queued at the
// next hand-over.
TEST_F(GpuUpload, WholePixelsAreQueuedAndTheRestWaits) {
    begin(0x100, 1, kCt24, 4, 8, 4, 2);  // 8 pixels of 3 bytes
    send(std::vector<u8>(5, 1));         // one pixel, two bytes wait
    ASSERT_EQ(g_pre.size(), 1u);
    EXPECT_EQ(g_image.pending.size(), 2u);
    send(std::vector<u8>(5, 2));  // appended, not queued
    EXPECT_EQ(g_pre.size(), 1u);
    EXPECT_EQ(g_image.pending.size(), 7u);
    image_handover();  // two pixels, one byte waits
    ASSERT_EQ(g_pre.size(), 2u);
    EXPECT_EQ(g_image.pending.size(), 1u);
    send(std::vector<u8>(14, 3));
    image_handover();  // the last five pixels
    ASSERT_EQ(g_pre.size(), 3u);
    EXPECT_FALSE(g_image.active);
    EXPECT_TRUE(g_image.pending.empty());
    const u32 pixels[] = {1, 2, 5}, first[] = {0, 1, 3};
    const s32 y0[] = {8, 8, 8}, y1[] = {8, 8, 9};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_pre[i].record[6], first[i]);
        EXPECT_EQ(g_pre[i].record[7], pixels[i]);
        EXPECT_EQ(g_pre[i].record[10], 24u);
        EXPECT_EQ(g_pre[i].y0, y0[i]);
        EXPECT_EQ(g_pre[i].y1, y1[i]);
        EXPECT_EQ(g_pre[i].id, g_pre[0].id);
    }
    // Data after the end of the transfer is ignored.
    send(std::vector<u8>(6, 4));
    EXPECT_EQ(g_pre.size(), 3u);
}

// A 4-bit transfer whose pixel count is odd ends inside a byte: the bit after it is returned and
// the half byte is not queued twice.
TEST_F(GpuUpload, FourBitPixelsInChunks) {
    begin(0x200, 2, kT4, 0, 0, 5, 3);  // 15 pixels
    const std::vector<u8> data(8, 0x21);
    image_data(data.data(), 3);  // 6 pixels
    ASSERT_EQ(g_pre.size(), 1u);
    EXPECT_EQ(g_pre[0].record[7], 6u);
    EXPECT_EQ(queue_upload(data.data(), 5, 4), 4u + 9 * 4);  // from bit 4: 9 pixels, ends at bit 40
    EXPECT_EQ(g_pre[1].record[9], 4u);
    EXPECT_EQ(g_pre[1].record[7], 9u);
    EXPECT_EQ(g_image.done, 15u);
}

// An upload whose rectangle runs past column or row 2047 continues at 0, outside its page span: it
// ends the open batch whatever its range says; one that stays inside the plane does not.
TEST_F(GpuUpload, AWrappingRectangleEndsTheOpenBatch) {
    struct Case {
        u32 x, y, w, h;
        bool ends;
    } cases[] = {{2040, 0, 16, 1, true}, {0, 2046, 8, 4, true}, {1024, 1024, 16, 16, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        SetUp();
        triangle(0, 0, 100, 0, 0, 100);
        upload(0x2000, 32, kCt32, c.x, c.y, c.w, c.h);
        EXPECT_EQ(g_batch_ends[kWhyUpload], c.ends ? 1u : 0u);
        EXPECT_EQ(g_batch.prim_words != 0, !c.ends);
    }
}

// An upload into the pages of a texture the open batch only reads keeps the batch only when the
// textures can be renamed; with renaming off the batch ends as "upload".
TEST_F(GpuUpload, AnUploadIntoATextureTheBatchReads) {
    g_rename = false;
    textured_sprite(0x1000);
    ASSERT_NE(g_batch.prim_words, 0u);
    upload(0x2000, 1, kCt32, 0, 0, 16, 16);  // other pages
    EXPECT_NE(g_batch.prim_words, 0u);
    upload(0x1000, 1, kCt32, 0, 0, 16, 16);
    EXPECT_EQ(g_batch.prim_words, 0u);
    EXPECT_EQ(g_batch_ends[kWhyUpload], 1u);
    EXPECT_EQ(raster_commands(), 1u);
    // The first upload precedes the raster, the second waits for the next batch.
    EXPECT_EQ(kinds(), (std::vector<u32>{kUploadKind, kRasterCmd}));
    EXPECT_EQ(g_pre.size(), 1u);
}

// With renaming the same upload keeps the batch: the batch's texture is decoded first (after the
// pre-operations queued before), its setup points at the copy and the upload waits for the raster.
TEST_F(GpuUpload, RenamingKeepsTheBatchAndDecodesItsTexturesFirst) {
    upload(0x3000, 1, kCt32, 0, 0, 4, 4);  // queued before: runs ahead of the decode
    textured_sprite(0x1000);
    ctx().tex0 = tex0_reg(0x1000, 1, kCt32, 3, 3);  // the same pages, another size: its own copy
    changed();
    sprite(20, 0, 28, 8, 0, 0, 8, 8);
    upload(0x1000, 1, kCt32, 0, 0, 16, 16);
    EXPECT_NE(g_batch.prim_words, 0u);
    EXPECT_EQ(g_batch_ends[kWhyUpload], 0u);
    EXPECT_TRUE(g_renamed);
    EXPECT_TRUE(g_batch_reads.empty());
    ASSERT_EQ(kinds(), (std::vector<u32>{kUploadKind, kDecodeKind}));
    const u32 *prm = params_of(g_commands[1].params);
    EXPECT_EQ(prm[1], 2u);
    EXPECT_EQ(prm[2], 256u + 64u);
    const u32 *records = g_arena.data() + prm[0];
    EXPECT_EQ(g_arena[records[0] + kSTbp], 0x1000u);
    EXPECT_EQ((g_arena[records[4] + kSTwh]) & 0xFF, 3u);
    EXPECT_EQ(std::vector<u32>(records + 1, records + 4), (std::vector<u32>{0, 256, 0}));
    EXPECT_EQ(std::vector<u32>(records + 5, records + 8), (std::vector<u32>{256, 64, 256}));
    EXPECT_EQ(g_batch.setups[kSDec], 0u);
    EXPECT_EQ(g_batch.setups[kSetupWords + kSDec], 256u);
    EXPECT_EQ(g_pre.size(), 1u);
    // The batch ends with the upload ahead of its raster, and a submission never keeps it open.
    sprite(40, 0, 56, 16, 0, 0, 16, 16);
    submit(nullptr);
    EXPECT_FALSE(g_renamed);
    EXPECT_EQ(g_recorded.dispatched,
              (std::vector<u32>{kUploadKind, kDecodeKind, kUploadKind, kRasterCmd}));
}

// Renaming refuses, and the batch ends as "upload", whenever a texture cannot be copied ahead.
TEST_F(GpuUpload, RenamingRefusesTexturesItCannotCopy) {
    enum How { kRegionRepeatPastTheTexture, kDrawnPagesAboveScale1, kTextureTheBatchDrawsInto };
    for (How how : {kRegionRepeatPastTheTexture, kDrawnPagesAboveScale1, kTextureTheBatchDrawsInto}) {
        SCOPED_TRACE(how);
        SetUp();
        if (how == kRegionRepeatPastTheTexture) ctx().clamp = clamp_reg(3, 0, 0x3FF, 0, 0, 0);
        if (how == kDrawnPagesAboveScale1) {
            set_tiling(2, 8);
            g_rendered[0x1000 / 32] = 1;
        }
        if (how == kTextureTheBatchDrawsInto) {
            // A 64 x 64 texture over two pages; the batch draws into the second, the upload
            // writes the first.
            ctx().frame = frame_reg(0x1000 / 32 + 1, 1, kCt32);
            ctx().tex0 = tex0_reg(0x1000, 1, kCt32, 6, 6);
            changed();
            sprite(0, 0, 16, 16, 0, 0, 16, 16);
        } else {
            textured_sprite(0x1000);
        }
        upload(0x1000, 1, kCt32, 0, 0, 16, 16);
        EXPECT_EQ(g_batch_ends[kWhyUpload], 1u);
        EXPECT_FALSE(g_renamed);
        EXPECT_EQ(g_decoded_used, 0u);
        const std::vector<u32> k = kinds();
        EXPECT_EQ(std::count(k.begin(), k.end(), kDecodeKind), 0);
        EXPECT_EQ(k.back(), kRasterCmd);
    }
    set_tiling(1, 8);
}

// An upload covering whole pages clears their rendered flags; partly covered pages keep them.
TEST_F(GpuUpload, WholePagesLoseTheirRenderedFlags) {
    std::fill(std::begin(g_rendered), std::end(g_rendered), 1);
    upload(0x100, 2, kCt32, 0, 16, 128, 64);  // 128 pixels: two page columns; rows 16-79 cover page row 1
    const u32 first = 0x100 / 32;
    EXPECT_EQ(g_rendered[first + 0], 1);  // page row 0, half covered
    EXPECT_EQ(g_rendered[first + 2], 0);
    EXPECT_EQ(g_rendered[first + 3], 0);
    EXPECT_EQ(g_rendered[first + 4], 1);  // page row 2, half covered
    std::fill(std::begin(g_rendered), std::end(g_rendered), 1);
    upload(0x100, 2, kCt24, 0, 0, 128, 64);  // 24-bit uploads keep the upper bytes
    EXPECT_EQ(std::count(std::begin(g_rendered), std::end(g_rendered), 0), 0);
}

// A local copy ends the batch as "copy", flags its destination pages and is encoded at once.
TEST_F(GpuCopy, EndsTheBatchAndFlagsItsDestination) {
    triangle(0, 0, 100, 0, 0, 100);
    const u8 rendered_before = g_rendered[0x42];
    s.bitbltbuf = 0x40 | u64{2} << 16 | u64{kCt32} << 24 | u64{0x800} << 32 | u64{1} << 48 | u64{kCt16} << 56;
    s.trxpos = 3 | u64{4} << 16 | u64{60} << 32 | u64{5} << 48 | u64{3} << 59;
    s.trxreg = 10 | u64{20} << 32;
    local_copy(s);
    EXPECT_EQ(g_batch_ends[kWhyCopy], 1u);
    EXPECT_EQ(kinds(), (std::vector<u32>{kRasterCmd, kCopyReadKind, kCopyWriteKind}));
    const u32 *read = params_of(g_commands[1].params), *write = params_of(g_commands[2].params);
    EXPECT_EQ(std::vector<u32>(read, read + 7), (std::vector<u32>{0x40, 2, kCt32, 3, 4, 10, 20}));
    EXPECT_EQ(std::vector<u32>(write, write + 8), (std::vector<u32>{0x800, 1, kCt16, 60, 5, 10, 20, 3}));
    EXPECT_EQ(g_commands[1].groups_x, (200u + 63) / 64);
    // CT16 pages are 64 wide: columns 60-69 reach pages 0x40 and 0x41 of the buffer.
    EXPECT_EQ(g_rendered[0x40], 1);
    EXPECT_EQ(g_rendered[0x41], 1);
    EXPECT_EQ(g_rendered[0x42], rendered_before);
    EXPECT_EQ(g_rendered[0x3F], 0);
    // Nothing to copy: the batch still ends, nothing is encoded.
    g_commands.clear();
    s.trxreg = 0;
    local_copy(s);
    EXPECT_TRUE(g_commands.empty());
}

// A copy past column 2047 flags the pages where it continues at column 0.
TEST_F(GpuCopy, AWrappingDestinationFlagsBothEnds) {
    s.bitbltbuf = u64{0} << 32 | u64{32} << 48;  // CT32, 2048 wide: 32 pages a row
    s.trxpos = u64{2040} << 32;
    s.trxreg = 16 | u64{1} << 32;
    local_copy(s);
    EXPECT_EQ(g_rendered[31], 1);
    EXPECT_EQ(g_rendered[0], 1);
    EXPECT_EQ(std::count(std::begin(g_rendered), std::end(g_rendered), 1), 2);
}

// A copy larger than the scratch area goes in bands of whole rows; with the vertical mirror bit the
// source's last rows go first, to the destination's first rows.
TEST_F(GpuCopy, ARectangleLargerThanTheScratchAreaGoesInBands) {
    s.bitbltbuf = u64{kCt16} << 24 | u64{kCt16} << 56 | u64{0x1000} << 32;
    s.trxreg = 4095 | u64{600} << 32;  // 2,457,000 pixels: bands of 256 rows
    for (const u32 dir : {0u, 2u}) {
        g_commands.clear();
        s.trxpos = u64{10} << 16 | u64{2000} << 48 | u64{dir} << 59;
        local_copy(s);
        ASSERT_EQ(g_commands.size(), 6u) << dir;
        const u32 rows[] = {256, 256, 88};
        const u32 from[] = {0, 256, 512}, from_mirrored[] = {344, 88, 0};
        for (int i = 0; i < 3; ++i) {
            const u32 *read = params_of(g_commands[2 * i].params), *write = params_of(g_commands[2 * i + 1].params);
            EXPECT_EQ(g_commands[2 * i].kind, kCopyReadKind);
            EXPECT_EQ(read[4], 10 + (dir != 0 ? from_mirrored[i] : from[i])) << dir << " band " << i;
            EXPECT_EQ(read[6], rows[i]);
            EXPECT_EQ(write[4], (2000 + from[i]) & 0x7FF) << "destination rows wrap at 2048";
            EXPECT_EQ(write[6], rows[i]);
            EXPECT_EQ(write[7], dir);
            EXPECT_LE(u64{read[5]} * read[6], kCopyPixels);
        }
    }
}

u64 clut_tex0(u32 psm, u32 cbp, u32 cpsm, u32 csm, u32 csa) {
    return u64{psm} << 20 | u64{cbp} << 37 | u64{cpsm} << 51 | u64{csm} << 55 | u64{csa} << 56;
}

// CLUT load records, their ranges and the slots they move through.
TEST_F(GpuClut, RecordsRangesAndSlots) {
    g_clut_slot = 2047;
    load_clut(clut_tex0(kT8, 0x300, kCt32, 0, 3), 0);
    load_clut(clut_tex0(kT4, 0x3FFF, kCt16, 1, 17), 2 | 1 << 6 | 100 << 12);
    ASSERT_EQ(g_pre.size(), 2u);
    EXPECT_EQ(std::vector<u32>(g_pre[0].record, g_pre[0].record + 10),
              (std::vector<u32>{2047, 0, 0x300, kCt32, 0, 3, 1, 0, 0, 0}));
    EXPECT_EQ(g_pre[0].range, (Range{0x30000, 0x32000}));
    EXPECT_EQ(g_pre[0].blocks.size(), 4u);  // 16 x 16 in 8 x 8 blocks
    EXPECT_EQ(std::vector<u32>(g_pre[1].record, g_pre[1].record + 10),
              (std::vector<u32>{0, 1, 0x3FFF, kCt16, 1, 17, 0, 2, 1, 100}));
    // CSM 1, 16-bit: (16 + 240) >> 6 = 4 pages along, row 100 >> 6 = 1 times width 2.
    EXPECT_EQ(g_pre[1].range, wrapped(0x3FFF00, 0x3FFF00 + 6 * 8192 + 8192));
    EXPECT_EQ(g_clut_slot, 1u);
    EXPECT_EQ(g_clut_loads, 2u);
    emit_pre();
    ASSERT_EQ(kinds(), (std::vector<u32>{kLoadClutKind}));
    EXPECT_EQ(params_of(g_commands[0].params)[1], 2u);
    EXPECT_EQ(g_arena[params_of(g_commands[0].params)[0] + kClutLoadWords], 0u);  // second record, source slot
}

// The 2,046th CLUT load since a submission still fits; the 2,047th submits first so that no slot
// the frame being built needs is overwritten.
TEST_F(GpuClut, TheSlotsOfOneSubmissionNeverWrap) {
    triangle(0, 0, 10, 0, 0, 10);
    for (int i = 0; i < 2046; ++i) load_clut(clut_tex0(kT8, 0x300, kCt32, 0, 0), 0);
    EXPECT_EQ(g_submits, 0u);
    EXPECT_NE(g_batch.prim_words, 0u);
    load_clut(clut_tex0(kT8, 0x300, kCt32, 0, 0), 0);
    EXPECT_EQ(g_submits, 1u);
    EXPECT_EQ(g_batch.prim_words, 0u);
    EXPECT_EQ(g_pre.size(), 1u);
    EXPECT_EQ(g_clut_loads, 1u);
    EXPECT_EQ(g_clut_slot, 2047u);
}

// A CLUT load never writes GS memory: it ends a batch only when it reads what the batch draws.
TEST_F(GpuClut, EndsTheBatchOnlyWhenItReadsTheFrame) {
    triangle(0, 0, 100, 0, 0, 100);
    load_clut(clut_tex0(kT8, 0x3000, kCt32, 0, 0), 0);
    EXPECT_NE(g_batch.prim_words, 0u);
    load_clut(clut_tex0(kT8, 0, kCt32, 0, 0), 0);
    EXPECT_EQ(g_batch_ends[kWhyPalette], 1u);
}

// Uploads of one buffer share a dispatch unless their rectangles meet; the records carry the
// pixels before them in the run.
TEST_F(GpuPreOps, UploadRunsSplitWhereRectanglesMeet) {
    struct Case {
        u32 x, y;
        std::vector<u32> counts;
    } cases[] = {{32, 0, {2}}, {8, 8, {1, 1}}, {200, 0, {2}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        SetUp();
        upload(0x400, 4, kCt32, 0, 0, 16, 16);
        upload(0x400, 4, kCt32, c.x, c.y, 16, 16);
        emit_pre();
        std::vector<u32> counts;
        for (const Command &cmd : g_commands) {
            ASSERT_EQ(cmd.kind, kUploadKind);
            counts.push_back(params_of(cmd.params)[1]);
        }
        EXPECT_EQ(counts, c.counts);
        if (c.counts.size() == 1) {
            EXPECT_EQ(params_of(g_commands[0].params)[2], 512u);
            EXPECT_EQ(g_arena[params_of(g_commands[0].params)[0] + kUploadWords + 11], 256u);
        }
    }
}

// Two rectangles that wrap never share a dispatch; pieces of one transfer always do.
TEST_F(GpuPreOps, WrappingUploadsAndPiecesOfOneTransfer) {
    upload(0x400, 32, kCt32, 2040, 0, 16, 2);
    upload(0x800, 32, kCt32, 2040, 100, 16, 2);
    begin(0x1000, 4, kCt32, 0, 0, 16, 16);
    send(std::vector<u8>(400, 1));
    send(std::vector<u8>(624, 1));
    ASSERT_EQ(g_pre.size(), 4u);
    emit_pre();
    ASSERT_EQ(g_commands.size(), 3u);
    EXPECT_EQ(params_of(g_commands[2].params)[1], 2u);
}

// Uploads move ahead of CLUT loads that do not read what they write; a CLUT load whose source an
// upload overwrites keeps running before it.
TEST_F(GpuPreOps, ReorderingKeepsALoadBeforeTheUploadOverItsSource) {
    struct Case {
        u32 upload_block;
        bool reorder;
        std::vector<u32> kinds;
    } cases[] = {
        {0x300, true, {kLoadClutKind, kUploadKind, kLoadClutKind}},
        {0x900, true, {kUploadKind, kLoadClutKind}},
        {0x900, false, {kLoadClutKind, kUploadKind, kLoadClutKind}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.upload_block << " " << c.reorder);
        SetUp();
        g_pre_reorder = c.reorder;
        load_clut(clut_tex0(kT8, 0x300, kCt32, 0, 0), 0);
        upload(c.upload_block, 1, kCt32, 0, 0, 16, 16);
        load_clut(clut_tex0(kT8, 0x300, kCt32, 0, 0), 0);
        emit_pre();
        EXPECT_EQ(kinds(), c.kinds);
        EXPECT_TRUE(g_pre.empty());
    }
}

// PS2_PRE_LOG lists the operations of the frame it names.
TEST_F(GpuPreOps, TheLogLine) {
    load_clut(clut_tex0(kT8, 0x300, kCt32, 0, 0), 0);
    load_clut(clut_tex0(kT4, 0x2A0, kCt16, 0, 0), 0);
    upload(0x1F40, 4, kCt16, 0, 0, 10, 3);
    EXPECT_EQ(pre_line(), "[pre] C300/256 C2A0/16 U30@1F40/2");
}

// The same 300 bytes in three frames: through the arena, then stored in the cache, then a hit.
TEST_F(GpuUploadCache, TheSecondSightingIsCachedAndTheThirdHits) {
    std::vector<u8> picture(300);
    std::iota(picture.begin(), picture.end(), u8{7});
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        begin(0x1000, 2, kCt32, 0, 0, 15, 5);
        send(picture);
        ASSERT_EQ(g_pre.size(), 1u);
        const u32 *record = g_pre[0].record;
        EXPECT_EQ(record[10] >> 31, frame == 0 ? 0u : 1u);
        EXPECT_EQ(record[10] & 0xFF, 32u);
        if (frame > 0) EXPECT_EQ(record[8], 0u);  // the first entry of the cache
        EXPECT_EQ(g_cache_writes.size(), frame == 0 ? 0u : 1u);
        flush();
    }
    ASSERT_EQ(g_cache_writes.size(), 1u);
    EXPECT_EQ(g_cache_writes[0], (std::pair<u32, u32>{0, 76}));
    EXPECT_EQ(std::memcmp(g_cache_copy.data(), picture.data(), 300), 0);
    EXPECT_EQ(g_cache_copy[75], 0u);
    // Equal keys are confirmed byte for byte: different content under a key is not a hit.
    std::vector<u8> big(8192, 1), other = big;
    other[4000] = 2;  // the key samples every 128th byte of 8 KiB
    ASSERT_EQ(content_key(other.data(), big.size()), content_key(big.data(), big.size()));
    for (const std::vector<u8> *data : {&big, &big, &other}) {
        begin(0x1000, 2, kCt32, 0, 0, 64, 32);
        send(*data);
    }
    ASSERT_EQ(g_pre.size(), 3u);
    EXPECT_EQ(g_pre[1].record[10] >> 31, 1u);
    EXPECT_EQ(g_pre[2].record[10] >> 31, 1u);
    EXPECT_NE(g_pre[2].record[8], g_pre[1].record[8]);  // stored anew, not read from the other entry
}

// Small uploads never touch the cache.
TEST_F(GpuUploadCache, SmallDataGoesThroughTheArena) {
    for (int i = 0; i < 3; ++i) upload(0x1000, 2, kCt32, 0, 0, 8, 7);  // 224 bytes
    EXPECT_TRUE(g_cache_writes.empty());
    EXPECT_TRUE(g_cache_seen.empty());
}

// When the cache is full of entries the submission being built reads, the insert submits once
// and retries; the new entry starts again at word 0.
TEST_F(GpuUploadCache, AFullCacheSubmitsOnceAndWraps) {
    const u32 words = 0x100000 - 1;  // each entry reserves 0x100000 words with its zero word
    std::vector<u8> fill(u64{words} * 4);
    u32 at = 0;
    for (u32 i = 0; i < 4; ++i) {
        fill[0] = static_cast<u8>(i);
        ASSERT_TRUE(cache_insert(i + 1, fill.data(), fill.size(), at));
        EXPECT_EQ(at, i * 0x100000);
    }
    EXPECT_EQ(g_cache_head, kCacheWords);
    fill[0] = 9;
    EXPECT_FALSE(cache_insert(99, fill.data(), fill.size(), at));  // the oldest entry is in use
    EXPECT_EQ(g_cache_ring.size(), 4u);

    triangle(0, 0, 10, 0, 0, 10);
    g_cache_seen[content_key(fill.data(), fill.size())] = 1;
    begin(0x2000, 32, kCt32, 0, 0, 1025, 1023);  // 0xFFFFF pixels
    send(fill);
    EXPECT_EQ(g_submits, 1u);
    ASSERT_EQ(g_pre.size(), 1u);
    EXPECT_EQ(g_pre[0].record[10] >> 31, 1u);
    EXPECT_EQ(g_pre[0].record[8], 0u);
    EXPECT_EQ(g_cache_ring.size(), 4u);  // the oldest entry made room
    EXPECT_EQ(g_cache_ring.back().offset, 0u);
    EXPECT_EQ(g_cache_head, 0x100000u);
    // More than 4 MiB of content is never cached.
    std::vector<u8> big(0x400000 + 4);
    EXPECT_FALSE(cache_insert(7, big.data(), big.size(), at));
}

}  // namespace
}  // namespace batch_test
