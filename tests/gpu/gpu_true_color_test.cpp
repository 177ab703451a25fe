// True colour: which copies are remembered, the conversion they queue, what forgets them and which
// pictures they stand for; on lavapipe, the displayed picture that comes from the 32-bit source.
#include <string>

#include <random>

#include "batch_fixture.hpp"
#include "raster_harness.hpp"

namespace batch_test {
namespace {

constexpr u32 kShown = 0x1A40;  // the displayed 16-bit buffer (blocks)
constexpr u32 kSource = 0x2000;  // the 32-bit picture

class GpuTrueColor : public BatchTest {
protected:
    void SetUp() override {
        BatchTest::SetUp();
        g_true_color = true;
        g_last_shown = shown();
        g_last_shown_valid = true;
    }
    void TearDown() override {
        g_true_color = false;
        g_last_shown_valid = false;
        reset_batching();
    }
    // A 16-bit picture of the buffer at `base`.
    static DisplaySource picture(u32 base, u32 buffer_width, u32 width, u32 height, bool field_mode) {
        DisplaySource s;
        s.base = base;
        s.buffer_width = buffer_width;
        s.psm = kCt16;
        s.width = width;
        s.height = height;
        s.field_mode = field_mode;
        return s;
    }
    static DisplaySource shown() { return picture(kShown, 10, 640, 448, true); }
    u32 display_commands() const {
        u32 n = 0;
        for (const Command &c : g_commands) n += c.kind == kDisplayKind;
        return n;
    }
};

TEST_F(GpuTrueColor, OffChangesNothing) {
    g_true_color = false;
    true_color_copy(kShown, kSource, 10, kCt32);
    EXPECT_FALSE(g_true.active);
    EXPECT_EQ(display_commands(), 0u);
    EXPECT_FALSE(true_color_shows(shown()));
}

TEST_F(GpuTrueColor, ACopyIntoTheShownBufferIsConvertedOncePerFrame) {
    triangle(0, 0, 10, 0, 0, 10);  // drawn before the copy: encoded first
    testing::internal::CaptureStderr();
    true_color_copy(kShown, kSource, 10, kCt32);
    true_color_copy(kShown, kSource, 10, kCt32);  // the same frame: nothing more
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[gpu] true colour: the 32-bit picture at block 0x2000 is shown instead of the 16-bit buffer it is "
                   "copied to (0x1A40)\n");
    EXPECT_EQ(raster_commands(), 1u);
    ASSERT_EQ(display_commands(), 1u);
    const Command &c = g_commands.back();
    EXPECT_EQ(c.groups_x, 80u);
    EXPECT_EQ(c.groups_y, 56u);
    const u32 *p = params_of(c.params);
    const u32 expected[10] = {kSource, 10, kCt32, 0, 0, 640, 448, 1, true_color_slot_word(), 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], expected[i]) << "word " << i;
    EXPECT_TRUE(true_color_shows(shown()));

    // The notice is said once in the run, even after the substitution is forgotten and made again.
    true_color_forget(kShown);
    EXPECT_FALSE(true_color_shows(shown()));
    testing::internal::CaptureStderr();
    true_color_copy(kShown, kSource, 10, kCt32);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(display_commands(), 2u);
    EXPECT_TRUE(true_color_shows(shown()));
}

TEST_F(GpuTrueColor, WhatTheSubstitutionStandsFor) {
    true_color_copy(kShown, kSource, 10, kCt32);
    ASSERT_TRUE(g_true.active);
    DisplaySource other = shown();
    other.dby = 224;  // another display rectangle
    EXPECT_FALSE(true_color_shows(other));
    other = shown();
    other.height = 224;
    EXPECT_FALSE(true_color_shows(other));
    other = shown();
    other.overlay.on = true;
    EXPECT_FALSE(true_color_shows(other));
    true_color_forget(kShown + 32);  // another buffer
    EXPECT_TRUE(true_color_shows(shown()));
    true_color_forget(kShown);
    EXPECT_FALSE(true_color_shows(shown()));
}

TEST_F(GpuTrueColor, CopiesThatAreNotShownDoNothing) {
    true_color_copy(kShown + 0x100, kSource, 10, kCt32);  // not the shown buffer
    g_last_shown.overlay.on = true;
    true_color_copy(kShown, kSource, 10, kCt32);  // the second circuit is shown over it
    g_last_shown_valid = false;
    g_last_shown.overlay.on = false;
    true_color_copy(kShown, kSource, 10, kCt32);  // nothing shown yet
    EXPECT_FALSE(g_true.active);
    EXPECT_EQ(display_commands(), 0u);
}

TEST_F(GpuTrueColor, TheSlotHoldsAtMostAFieldArea) {
    g_last_shown.width = 1024;
    g_last_shown.height = 1024;  // from display, which allows twice as much
    true_color_copy(kShown, kSource, 10, kCt32);
    ASSERT_EQ(display_commands(), 1u);
    EXPECT_EQ(params_of(g_commands.back().params)[6], 512u);
    EXPECT_EQ(g_true.height, 512u);
}


// On lavapipe: after the copy the displayed picture is the 32-bit source; once forgotten, the 16-bit
// buffer again.
TEST_F(GpuTrueColor, TheDisplayedPictureComesFromThe32BitSource) {
    RASTER_START("1");
    g_true_color = true;
    constexpr u32 kBits32 = raster_test::kTextureBlock, kBits16 = raster_test::kTextureBlock + 512;
    std::mt19937 random(55);
    raster_test::Packets p;
    p.upload(kBits32, 1, kCt32, 0, 0, 64, 32, raster_test::random_bytes(random, 64 * 32 * 4));
    p.upload(kBits16, 1, kCt16, 0, 0, 64, 32, raster_test::random_bytes(random, 64 * 32 * 2));
    p.send();
    const DisplaySource s = picture(kBits16, 1, 64, 32, false);
    std::vector<u32> pixels;
    u32 w = 0, h = 0;
    ASSERT_TRUE(display(s, pixels, w, h));  // shown once: the copy may now stand for it
    true_color_copy(kBits16, kBits32, 1, kCt32);
    ASSERT_TRUE(display(s, pixels, w, h));
    ASSERT_EQ(pixels.size(), 64u * 32u);
    for (u32 y = 0; y < 32; ++y)
        for (u32 x = 0; x < 64; ++x)
            ASSERT_EQ(pixels[y * 64 + x], read_pixel(kCt32, kBits32, 1, x, y) | 0xFF000000u) << x << "," << y;
    true_color_forget(kBits16);
    ASSERT_TRUE(display(s, pixels, w, h));
    for (u32 y = 0; y < 32; ++y)
        for (u32 x = 0; x < 64; ++x)
            ASSERT_EQ(pixels[y * 64 + x], widen16(read_pixel(kCt16, kBits16, 1, x, y)) | 0xFF000000u) << x << "," << y;
}


// On lavapipe, through the GS model's kick: a one-to-one sprite copy of the 32-bit picture into the
// shown 16-bit buffer makes the displayed picture the 32-bit one (the notice said once, a second copy
// in the frame converting nothing); a triangle drawn into the 16-bit buffer brings it back.
TEST_F(GpuTrueColor, TheKickRemembersAndForgets) {
    RASTER_START("1");
    g_true_color = true;
    constexpr u32 kBits32 = raster_test::kTextureBlock, kBits16 = raster_test::kTextureBlock + 512;
    std::mt19937 random(56);
    raster_test::Packets p;
    raster_test::base_registers(p, kCt16, -1);
    p.upload(kBits32, 1, kCt32, 0, 0, 64, 32, raster_test::random_bytes(random, 64 * 32 * 4));
    p.reg(kFrame1, u64{kBits16 / 32} | u64{1} << 16 | u64{kCt16} << 24);
    p.send();
    const DisplaySource s = picture(kBits16, 1, 64, 32, false);
    std::vector<u32> pixels;
    u32 w = 0, h = 0;
    ASSERT_TRUE(display(s, pixels, w, h));
    const u64 displays = g_dispatches[kDisplayKind];
    p.reg(kTex0_1, u64{kBits32} | u64{1} << 14 | u64{kCt32} << 20 | u64{6} << 26 | u64{5} << 30 | u64{1} << 34 | u64{1} << 35);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i)
        p.prim(6 | kAttrTme | kAttrFst, {raster_test::V{.x = 0, .y = 0, .u = 0, .v = 0}, raster_test::V{.x = 64, .y = 32, .u = 64, .v = 32}});
    p.send();
    ASSERT_TRUE(display(s, pixels, w, h));
    const std::string err = testing::internal::GetCapturedStderr();
    // Other lines (a slow start of the mipmap program on a loaded machine) may come between.
    const std::string notice = "[gpu] true colour: the 32-bit picture at block 0x400 is shown instead of the 16-bit buffer it "
                               "is copied to (0x600)\n";
    EXPECT_NE(err.find(notice), std::string::npos) << err;
    EXPECT_EQ(err.find("[gpu] true colour:", err.find(notice) + 1), std::string::npos) << "said once: " << err;
    EXPECT_EQ(g_dispatches[kDisplayKind] - displays, 1u) << "one conversion, the picture read from its slot";
    for (u32 y = 0; y < 32; ++y)
        for (u32 x = 0; x < 64; ++x)
            ASSERT_EQ(pixels[y * 64 + x], read_pixel(kCt32, kBits32, 1, x, y) | 0xFF000000u) << x << "," << y;
    p.prim(3, {raster_test::V{.x = 0, .y = 0, .rgba = 0xFF00FF00}, raster_test::V{.x = 8, .y = 0, .rgba = 0xFF00FF00},
               raster_test::V{.x = 0, .y = 8, .rgba = 0xFF00FF00}});
    p.send();
    ASSERT_TRUE(display(s, pixels, w, h));
    wait_idle();
    for (u32 y = 0; y < 32; ++y)
        for (u32 x = 0; x < 64; ++x)
            ASSERT_EQ(pixels[y * 64 + x], widen16(read_pixel(kCt16, kBits16, 1, x, y)) | 0xFF000000u) << x << "," << y;
    EXPECT_EQ(pixels[0], 0xFF00F800u) << "the triangle is in the shown picture";
}


// On lavapipe, at a game's picture size: one sprite copying a 640 x 448 PSMCT32 picture one to one
// through the kick into the shown 640 x 448 PSMCT16 buffer, twice in the frame, is converted once,
// and the displayed picture is the 32-bit one, every pixel. Both buffers lie above the first MiB
// that the raster scenes use.
TEST_F(GpuTrueColor, AWholePictureThroughTheKick) {
    RASTER_START("1");
    g_true_color = true;
    constexpr u32 kWidth = 640, kHeight = 448, kBuffer = kWidth / 64;
    constexpr u32 kBits32 = 0x1000, kBits16 = kBits32 + kBuffer * (kHeight / 32) * 32;  // 140 pages of 32 blocks
    std::mt19937 random(58);
    raster_test::Packets p;
    raster_test::base_registers(p, kCt16, -1);
    p.upload(kBits32, kBuffer, kCt32, 0, 0, kWidth, kHeight, raster_test::random_bytes(random, kWidth * kHeight * 4));
    p.reg(kFrame1, u64{kBits16 / 32} | u64{kBuffer} << 16 | u64{kCt16} << 24);
    p.reg(kScissor1, u64{kWidth - 1} << 16 | u64{kHeight - 1} << 48);
    p.send();
    const DisplaySource s = picture(kBits16, kBuffer, kWidth, kHeight, false);
    std::vector<u32> pixels;
    u32 w = 0, h = 0;
    ASSERT_TRUE(display(s, pixels, w, h));
    const u64 displays = g_dispatches[kDisplayKind];
    // TW 1024, TH 512, decal.
    p.reg(kTex0_1, u64{kBits32} | u64{kBuffer} << 14 | u64{kCt32} << 20 | u64{10} << 26 | u64{9} << 30 | u64{1} << 34 | u64{1} << 35);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i)
        p.prim(6 | kAttrTme | kAttrFst,
               {raster_test::V{.x = 0, .y = 0, .u = 0, .v = 0}, raster_test::V{.x = kWidth, .y = kHeight, .u = kWidth, .v = kHeight}});
    p.send();
    ASSERT_TRUE(display(s, pixels, w, h));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_dispatches[kDisplayKind] - displays, 1u) << "one conversion, the picture read from its slot\n" << err;
    EXPECT_TRUE(g_true.active);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    u32 wrong = 0;
    for (u32 y = 0; y < kHeight; ++y)
        for (u32 x = 0; x < kWidth; ++x) {
            const u32 expected = read_pixel(kCt32, kBits32, kBuffer, x, y) | 0xFF000000u;
            if (pixels[y * kWidth + x] != expected && wrong++ < 5)
                ADD_FAILURE() << x << "," << y << ": " << std::hex << pixels[y * kWidth + x] << " instead of " << expected;
        }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace batch_test
