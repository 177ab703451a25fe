// The snapshot of what a batch both reads and draws, the displayed picture read back from the GPU
// (display kernel, second circuit, field mode, scale, the clip of oversized pictures, a failed
// read-back), and the GPU part of save states with the "gs" section around it.
#include <stdexcept>

#include "raster_harness.hpp"
#include "state.hpp"

namespace raster_test {
namespace {

constexpr u64 kTme = kAttrTme, kFst = kAttrFst, kIip = kAttrIip;

u64 tex0(u32 tbp, u32 tbw, u32 psm, u32 tw, u32 th) {
    return u64{tbp} | u64{tbw} << 14 | u64{psm} << 20 | u64{tw} << 26 | u64{th} << 30 | u64{1} << 34 | u64{1} << 35;
}

// A decal sprite that copies frame pixels (sx, sy)-(sx + n, sy + n) to (dx, dy), reading the frame
// it draws into.
void copy_within_frame(Packets &p, float sx, float sy, float dx, float dy, float n) {
    p.reg(kTex0_1, tex0(kFrameBlock, 1, kCt32, 6, 6));
    p.prim(6 | kTme | kFst, {V{.x = dx, .y = dy, .u = sx, .v = sy}, V{.x = dx + n, .y = dy + n, .u = sx + n, .v = sy + n}});
}

TEST(GpuSnapshot, SpriteReadsTheFrameItDraws) {
    RASTER_START("1");
    std::mt19937 random(70);
    const u64 snapshots = g_dispatches[kSnapshotKind];
    scene("snapshot", kCt32, -1, kGouraud, [&](Packets &p) {
        p.upload(kFrameBlock, 1, kCt32, 0, 0, 64, 64, random_bytes(random, 64 * 64 * 4));
        // Drawn first, then (after TEXFLUSH, as a game must) read by an overlapping copy up and to
        // the left: tiles drawn side by side would overwrite what other tiles still read.
        p.prim(3 | kIip, {V{.x = 12, .y = 9, .rgba = 0xFF0000FF}, V{.x = 52, .y = 9, .rgba = 0xFF00FF00}, V{.x = 12, .y = 49, .rgba = 0xFFFF0000}});
        p.reg(kTexflush, 0);
        copy_within_frame(p, 12, 9, 0, 0, 40);
    });
    EXPECT_GT(g_dispatches[kSnapshotKind], snapshots) << "the copy was not drawn from a snapshot";
}

// At scale 2 a picture copied onto itself one to one keeps every sample as it was.
TEST(GpuSnapshot, SelfCopyAtScale2KeepsTheSamples) {
    RASTER_START("2");
    ASSERT_EQ(g_scale, 2u);
    clear_both();
    Packets p;
    base_registers(p, kCt32, -1);
    for (int i = 0; i < 6; ++i)
        p.prim(3 | kIip, {V{.x = 3.3f * i, .y = 0.7f, .rgba = 0xFF0000FFu + 40u * i}, V{.x = 60.1f, .y = 9.5f * i, .rgba = 0xFF00FF00},
                          V{.x = 7.7f, .y = 63.2f - i, .rgba = 0xFFFF0000}});
    p.send();
    std::vector<u32> before, after, clut;
    u32 scale = 0;
    ASSERT_TRUE(read_state(before, scale, clut));
    copy_within_frame(p, 0, 0, 0, 0, 64);
    p.send();
    ASSERT_TRUE(read_state(after, scale, clut));
    u32 distinct = 0;
    for (u32 w = 0; w < 64 * 64; ++w) {
        ASSERT_EQ(std::vector<u32>(after.begin() + 4 * w, after.begin() + 4 * w + 4),
                  std::vector<u32>(before.begin() + 4 * w, before.begin() + 4 * w + 4))
            << "word " << w;
        distinct += before[4 * w] != before[4 * w + 3];
    }
    EXPECT_GT(distinct, 50u) << "the picture has few pixels whose samples differ";
}

// ---- The displayed picture --------------------------------------------------------------------

DisplaySource source_of(u32 psm, u32 width, u32 height) {
    DisplaySource s;
    s.base = kTextureBlock;
    s.buffer_width = 1;
    s.psm = psm;
    s.width = width;
    s.height = height;
    return s;
}

// 0xAABBGGRR of a stored pixel as the display shows it.
u32 shown(u32 psm, u32 v) {
    if (psm == kCt16 || psm == kCt16s) v = (v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19;
    return (v & 0xFFFFFF) | 0xFF000000u;
}

TEST(GpuDisplay, PictureOverlayFieldModeAndFailure) {
    RASTER_START("1");
    std::mt19937 random(71);
    clear_both();
    Packets p;
    p.upload(kTextureBlock, 1, kCt32, 0, 0, 64, 32, random_bytes(random, 64 * 32 * 4));
    p.upload(kTextureBlock + 512, 1, kCt16, 0, 0, 64, 32, random_bytes(random, 64 * 32 * 2));
    p.send();
    for (const u32 psm : {kCt32, kCt24, kCt16}) {
        DisplaySource s = source_of(psm, 40, 20);
        if (psm == kCt16) s.base += 512;
        s.dbx = 3;
        s.dby = 5;
        std::vector<u32> pixels;
        u32 w = 0, h = 0;
        ASSERT_TRUE(display(s, pixels, w, h));
        ASSERT_EQ(w, 40u);
        ASSERT_EQ(h, 20u);
        for (u32 y = 0; y < h; ++y)
            for (u32 x = 0; x < w; ++x)
                ASSERT_EQ(pixels[y * w + x], shown(psm, read_pixel(psm, s.base, 1, x + 3, y + 5))) << psm << " " << x << "," << y;
    }
    // A 16-bit pixel with its alpha bit set still shows alpha 0xFF, its colour unchanged.
    {
        Packets one;
        one.upload(kTextureBlock + 512, 1, kCt16, 0, 0, 4, 1, {0xFF, 0xFF, 0x1F, 0x80, 0x00, 0x80, 0xE0, 0x03});
        one.send();
        std::vector<u32> pixels;
        u32 w = 0, h = 0;
        DisplaySource s = source_of(kCt16, 4, 1);
        s.base += 512;
        ASSERT_TRUE(display(s, pixels, w, h));
        EXPECT_EQ(pixels[0], 0xFFF8F8F8u);
        EXPECT_EQ(pixels[1], 0xFF0000F8u);
        EXPECT_EQ(pixels[2], 0xFF000000u);
        EXPECT_EQ(pixels[3], 0xFF00F800u);
    }
    // The second circuit over the first, and field mode (each line shown twice).
    DisplaySource s = source_of(kCt32, 32, 16);
    s.field_mode = true;
    s.overlay = DisplayOverlay{true, kTextureBlock + 512, 1, kCt16, 2, 1, 5, -2, 8, 6};
    std::vector<u32> pixels;
    u32 w = 0, h = 0;
    ASSERT_TRUE(display(s, pixels, w, h));
    ASSERT_EQ(pixels.size(), 32u * 16u);
    for (u32 y = 0; y < 16; ++y)
        for (u32 x = 0; x < 32; ++x) {
            const int lx = static_cast<int>(x) - 5, ly = static_cast<int>(y) + 2;
            const bool over = lx >= 0 && lx < 8 && ly >= 0 && ly < 6;
            const u32 expected = over ? shown(kCt16, read_pixel(kCt16, kTextureBlock + 512, 1, 2 + lx, 1 + ly / 2))
                                      : shown(kCt32, read_pixel(kCt32, kTextureBlock, 1, x, y / 2));
            ASSERT_EQ(pixels[y * 32 + x], expected) << x << "," << y;
        }
    // A failed read-back answers false and leaves the pixels as they were.
    g_read_back = [](WGPUBuffer, u64, void *, u64) { return false; };
    std::vector<u32> kept = pixels;
    EXPECT_FALSE(display(source_of(kCt32, 8, 8), pixels, w, h));
    EXPECT_EQ(pixels, kept);
    g_read_back = read_back;
}

TEST(GpuDisplay, Scale2AndTheClipOfLargePictures) {
    RASTER_START("2");
    ASSERT_EQ(g_scale, 2u);
    std::mt19937 random(72);
    clear_both();
    Packets p;
    p.upload(kTextureBlock, 1, kCt32, 0, 0, 16, 8, random_bytes(random, 16 * 8 * 4));
    p.send();
    std::vector<u32> pixels;
    u32 w = 0, h = 0;
    ASSERT_TRUE(display(source_of(kCt32, 16, 8), pixels, w, h));
    ASSERT_EQ(w, 32u);
    ASSERT_EQ(h, 16u);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x)
            ASSERT_EQ(pixels[y * w + x], shown(kCt32, read_pixel(kCt32, kTextureBlock, 1, x / 2, y / 2))) << x << "," << y;

    // 2048 x 1024 is twice the picture area: its top 512 lines are shown, said once.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(display(source_of(kCt32, 2048, 1024), pixels, w, h));
    ASSERT_TRUE(display(source_of(kCt32, 2048, 1024), pixels, w, h));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w, 4096u);
    EXPECT_EQ(h, 1024u);
    const std::string line =
        "[gpu] a displayed picture of 2048 x 1024 pixels is larger than the renderer's picture area: only its top 512 "
        "lines are shown\n";
    const auto at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said more than once:\n" << err;
    const DisplaySource small = clip_to_area(source_of(kCt32, 640, 448), 1u << 19);
    EXPECT_EQ(small.height, 448u);
    EXPECT_EQ(clip_to_area(source_of(kCt32, 2048, 1024), 1u << 19).height, 256u);
}

// ---- Save states --------------------------------------------------------------------------------

TEST(GpuState, ScalesClutAndRefusals) {
    RASTER_START("2");
    ASSERT_EQ(g_scale, 2u);
    std::vector<u32> words(4u << 20), clut(512);
    for (u32 i = 0; i < words.size(); ++i) words[i] = i * 2654435761u;
    for (u32 e = 0; e < 512; ++e) clut[e] = 0xC1000000u + e;
    write_state(words, 2, clut);
    EXPECT_EQ(std::count(std::begin(g_rendered), std::end(g_rendered), 1), 512);
    std::vector<u32> got, got_clut;
    u32 scale = 0;
    ASSERT_TRUE(read_state(got, scale, got_clut));
    EXPECT_EQ(scale, 2u);
    EXPECT_TRUE(got == words);
    EXPECT_TRUE(got_clut == clut);

    // Another scale gives every sample the word's first one and clears the marks; a short CLUT
    // image leaves the slot alone.
    for (const u32 other : {1u, 3u}) {
        std::vector<u32> image(u64{other} * other << 20);
        for (u32 i = 0; i < image.size(); ++i) image[i] = ~i * other;
        write_state(image, other, std::vector<u32>(10, 0));
        EXPECT_EQ(std::count(std::begin(g_rendered), std::end(g_rendered), 0), 512);
        ASSERT_TRUE(read_state(got, scale, got_clut));
        for (u32 w = 0; w < (1u << 20); ++w)
            for (u32 k = 0; k < 4; ++k) ASSERT_EQ(got[4 * w + k], image[u64{w} * other * other]) << other << ": " << w << " " << k;
        EXPECT_TRUE(got_clut == clut);
    }

    // Refused, nothing changed: scale 0, scale 5, a memory image one word short.
    const std::vector<u32> before = got;
    EXPECT_THROW(write_state(std::vector<u32>(0), 0, clut), std::runtime_error);
    EXPECT_THROW(write_state(std::vector<u32>(25u << 20), 5, clut), std::runtime_error);
    EXPECT_THROW(write_state(std::vector<u32>((4u << 20) - 1), 2, std::vector<u32>(512, 7)), std::runtime_error);
    ASSERT_TRUE(read_state(got, scale, got_clut));
    EXPECT_TRUE(got == before);
    EXPECT_TRUE(got_clut == clut);

    // A read-back that fails refuses the save.
    g_read_back = [](WGPUBuffer, u64, void *, u64) { return false; };
    EXPECT_THROW(read_state(got, scale, got_clut), std::runtime_error);
    g_read_back = read_back;
}

// Two scenes in mode 2 at scale 2, then the "gs" section saved; after a reset it loads and saves
// again to the same bytes, and a third scene drawn after the load equals the same scene drawn
// without the save.
TEST(GpuState, ChunkRoundTrip) {
    RASTER_START("2");
    ASSERT_EQ(g_scale, 2u);
    g_mode = kGpuOnly;
    g_current_mode = kGpuOnly;
    auto first_two = [](Packets &p) {
        std::mt19937 random(73);
        base_registers(p, kCt32, kZ24);
        p.upload(kTextureBlock, 1, kCt32, 0, 0, 16, 16, random_bytes(random, 1024));
        p.prim(3 | kIip, {V{.x = 0.5f, .y = 0, .z = 100, .rgba = 0xFF0000FF}, V{.x = 63.3f, .y = 7, .z = 9000, .rgba = 0xFF00FF00},
                          V{.x = 9, .y = 60.7f, .z = 500, .rgba = 0xFFFF0000}});
        p.send();
        flush();
        p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, 4, 4));
        p.prim(6 | kTme | kFst, {V{.x = 20, .y = 20, .z = 50, .u = 0, .v = 0}, V{.x = 52, .y = 44, .z = 50, .u = 16, .v = 16}});
        p.send();
    };
    auto third = [](Packets &p) {
        p.reg(kTest1, u64{1} << 16 | u64{2} << 17);
        p.prim(4 | kIip, {V{.x = 0, .y = 64, .z = 4000, .rgba = 0x80FFFFFF}, V{.x = 10, .y = 0, .z = 4000, .rgba = 0x80000080},
                          V{.x = 60, .y = 60, .z = 4000, .rgba = 0x80808000}, V{.x = 64, .y = 5, .z = 4000, .rgba = 0x80008000}});
        p.send();
    };
    auto gpu_memory = [] {
        std::vector<u32> words, clut;
        u32 scale = 0;
        EXPECT_TRUE(read_state(words, scale, clut));
        return words;
    };

    clear_both();
    render_reset();
    Packets p;
    first_two(p);
    third(p);
    const std::vector<u32> without_save = gpu_memory();

    clear_both();
    render_reset();
    first_two(p);
    state::Writer saved;
    gs::state(saved);
    clear_both();
    render_reset();
    state::Reader reader(saved.buffer().data(), saved.buffer().size());
    reader.version = 9;
    gs::state(reader);
    state::Writer again;
    gs::state(again);
    EXPECT_TRUE(again.buffer() == saved.buffer()) << "the section saved after loading differs";
    third(p);
    EXPECT_TRUE(gpu_memory() == without_save) << "the scene drawn after the load differs";
}

}  // namespace
}  // namespace raster_test
