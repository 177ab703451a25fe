// The present program drawn into an offscreen RGBA8 window through `submit`: the crisp squares at
// whole and fractional enlargements, the sharp look and the edge pass on flat pictures and edges, the
// deinterlace blend in every look, the overlay clipped to the window and blended by its alpha, and
// FSR (EASU below the picture size, a flat picture kept, the dump written once).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

#include "present_target.hpp"

namespace present_test {
namespace {

std::vector<u32> random_picture(u32 width, u32 height, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<u32> words(std::size_t{width} * height);
    for (u32 &w : words) w = random() | 0xFF000000u;
    return words;
}

int largest_difference(u32 a, u32 b) {
    int most = 0;
    for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(static_cast<int>(channel(a, c)) - static_cast<int>(channel(b, c))));
    return most;
}

TEST(GpuLooks, CrispSquaresAndBlends) {
    std::string log;
    PRESENT_START(log);
    const u32 w = 8, h = 6;
    const std::vector<u32> picture = random_picture(w, h, 5);
    put_picture(0, picture);

    // Exactly 2x: every window pixel is one console pixel.
    Target twice(16, 12);
    const std::vector<u32> exact = twice.draw(params(w, h, 0));
    for (u32 y = 0; y < 12; ++y)
        for (u32 x = 0; x < 16; ++x)
            ASSERT_EQ(exact[y * 16 + x] & 0xFFFFFF, picture[(y / 2) * w + x / 2] & 0xFFFFFF) << x << "," << y;

    // 2.5x: the middle of each square is the console pixel, its border blends with the next.
    Target wider(20, 15);
    const std::vector<u32> fraction = wider.draw(params(w, h, 0));
    int blended = 0;
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            const u32 cx = x * 5 / 2 + 1, cy = y * 5 / 2 + 1;  // a window pixel inside the square
            EXPECT_LE(largest_difference(fraction[cy * 20 + cx], picture[y * w + x]), 1) << x << "," << y;
        }
    for (u32 y = 0; y < 15; ++y)
        for (u32 x = 0; x + 1 < 20; ++x) {
            const u32 here = fraction[y * 20 + x];
            const u32 left = picture[(y * 2 / 5) * w + std::min(x * 2 / 5, w - 1)];
            const u32 right = picture[(y * 2 / 5) * w + std::min(x * 2 / 5 + 1, w - 1)];
            if (largest_difference(here, left) > 2 && largest_difference(here, right) > 2) ++blended;
        }
    EXPECT_GT(blended, 0) << "no window pixel blends two console pixels at 2.5x";

    // Below 2x crisp is the plain bilinear blend: the same as the soft look.
    Target smaller(12, 9);
    EXPECT_EQ(smaller.draw(params(w, h, 0)), smaller.draw(params(w, h, 2)));
}

TEST(GpuLooks, SharpAndEdgesKeepFlatPicturesAndStraightEdges) {
    std::string log;
    PRESENT_START(log);
    const u32 w = 16, h = 12;
    Target window(40, 30);
    const u32 colour = rgba(200, 90, 30);
    put_picture(0, std::vector<u32>(std::size_t{w} * h, colour));
    for (const u32 look : {1u, 3u, 4u, 5u}) {
        const std::vector<u32> out = window.draw(params(w, h, look));
        int most = 0;
        for (const u32 p : out) most = std::max(most, largest_difference(p, colour));
        EXPECT_LE(most, 1) << "look " << look << " changes a flat picture";
    }

    // Straight vertical and horizontal edges are left alone by the edge pass; a diagonal staircase
    // is smoothed.
    std::vector<u32> across(std::size_t{w} * h), down(std::size_t{w} * h), stairs(std::size_t{w} * h);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            across[y * w + x] = x < w / 2 ? rgba(0, 0, 0) : rgba(255, 255, 255);
            down[y * w + x] = y < h / 2 ? rgba(0, 0, 0) : rgba(255, 255, 255);
            stairs[y * w + x] = x < y + 2 ? rgba(0, 0, 0) : rgba(255, 255, 255);
        }
    for (const std::vector<u32> *edge : {&across, &down}) {
        put_picture(0, *edge);
        EXPECT_EQ(window.draw(params(w, h, 1)), window.draw(params(w, h, 0))) << "the edge pass touched a straight edge";
    }
    put_picture(0, stairs);
    const std::vector<u32> plain = window.draw(params(w, h, 2)), smoothed = window.draw(params(w, h, 3));
    int changed = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) changed += largest_difference(plain[i], smoothed[i]) > 8;
    EXPECT_GT(changed, 0) << "the edge pass left a staircase alone";
}

TEST(GpuLooks, DeinterlaceBlendsTheFieldsInEveryLook) {
    std::string log;
    PRESENT_START(log);
    const u32 w = 8, h = 6;
    put_picture(0, std::vector<u32>(std::size_t{w} * h, rgba(255, 255, 255)));
    put_picture(1, std::vector<u32>(std::size_t{w} * h, rgba(0, 0, 0)));
    Target window(20, 15);
    for (u32 look = 0; look < 6; ++look) {
        const std::vector<u32> out = window.draw(params(w, h, look, true));
        for (const u32 p : out)
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(static_cast<int>(channel(p, c)), 128, 1) << "look " << look;
    }
}

TEST(GpuOverlay, ClippedToTheWindowBlendedAndHidden) {
    std::string log;
    PRESENT_START(log);
    const u32 W = 1920, H = 1080, w = 300, h = 200;
    put_picture(0, std::vector<u32>(4, rgba(0, 0, 255)));
    std::vector<u32> menu(std::size_t{w} * h);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) menu[y * w + x] = rgba(x % 256, y, 77);
    set_overlay(menu.data(), w, h, 1800, 1000);
    ASSERT_TRUE(g_overlay.shown);
    Target window(W, H);
    std::vector<u32> out = window.draw(params(2, 2, 0));
    u32 covered = 0;
    for (u32 y = 0; y < H; ++y)
        for (u32 x = 0; x < W; ++x)
            if (channel(out[y * W + x], 2) == 77) {
                ++covered;
                ASSERT_GE(x, 1800u);
                ASSERT_GE(y, 1000u);
                ASSERT_EQ(out[y * W + x] & 0xFFFFFF, menu[(y - 1000) * w + (x - 1800)] & 0xFFFFFF) << x << "," << y;
            }
    EXPECT_EQ(covered, 120u * 80u);
    EXPECT_EQ(out[500 * W + 960] & 0xFFFFFF, rgba(0, 0, 255) & 0xFFFFFF) << "the picture under the overlay";

    // Half transparent white over the blue picture; then hidden by a null picture.
    const std::vector<u32> veil(16, rgba(255, 255, 255, 128));
    set_overlay(veil.data(), 4, 4, 960, 500);
    out = window.draw(params(2, 2, 0));
    const u32 mixed = out[501 * W + 961];
    EXPECT_NEAR(static_cast<int>(channel(mixed, 0)), 128, 1);
    EXPECT_NEAR(static_cast<int>(channel(mixed, 2)), 255, 1);
    set_overlay(nullptr, 4, 4, 960, 500);
    EXPECT_FALSE(g_overlay.shown);
    out = window.draw(params(2, 2, 0));
    EXPECT_EQ(out[501 * W + 961] & 0xFFFFFF, rgba(0, 0, 255) & 0xFFFFFF);
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GpuFsr, UpscalesKeepsFlatPicturesAndDumpsOnce) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("kestrel-fsr-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string prefix = (folder / "shot").string();
    const std::string dump = "3," + prefix;
    std::string log;
    g_fsr = true;
    GPU_TEST_START(log, {{"PS2_FSR_DUMP", dump.c_str()}});
    testing::internal::CaptureStderr();
    g_surface_format = WGPUTextureFormat_RGBA8Unorm;
    const bool made = make_present_programs(WGPUTextureFormat_RGBA8Unorm);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made);
    EXPECT_NE(said.find("[gpu] FSR 1 (EASU + RCAS) on\n"), std::string::npos) << said;

    // A flat picture stays flat through both passes.
    const u32 colour = rgba(40, 160, 220);
    put_picture(0, std::vector<u32>(16 * 12, colour));
    Target big(40, 30);
    testing::internal::CaptureStderr();
    const std::vector<u32> flat = big.draw(params(16, 12, 0));
    fsr_dump();
    testing::internal::GetCapturedStderr();
    for (const u32 p : flat) ASSERT_LE(largest_difference(p, colour), 1);
    EXPECT_EQ(g_fsr_width, 40u);
    EXPECT_EQ(g_fsr_height, 30u);

    // Below the picture size EASU is the plain bilinear blend of the picture: the dump, written on
    // the third FSR picture (the flat one was the first) and never again, shows it.
    const std::vector<u32> picture = random_picture(16, 12, 9);
    put_picture(0, picture);
    Target small(8, 6);
    testing::internal::CaptureStderr();
    small.draw(params(16, 12, 0));
    fsr_dump();
    const bool early = std::filesystem::exists(prefix + "_easu.ppm");
    small.draw(params(16, 12, 0));
    fsr_dump();
    const std::string dumped = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(early) << "dumped before the third picture";
    ASSERT_NE(dumped.find("[gpu] FSR dump: " + prefix + "_easu.ppm (8x6)\n"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("[gpu] FSR dump: " + prefix + "_rcas.ppm (8x6)\n"), std::string::npos) << dumped;
    const std::string easu = read_file(prefix + "_easu.ppm");
    const std::string header = "P6\n8 6\n255\n";
    ASSERT_EQ(easu.size(), header.size() + 8 * 6 * 3);
    EXPECT_EQ(easu.substr(0, header.size()), header);
    g_fsr = false;
    const std::vector<u32> bilinear = small.draw(params(16, 12, 2));
    for (u32 i = 0; i < 8 * 6; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(static_cast<u8>(easu[header.size() + 3 * i + c]), static_cast<int>(channel(bilinear[i], c)), 1) << i;
    g_fsr = true;
    std::filesystem::remove(prefix + "_easu.ppm");
    small.draw(params(16, 12, 0));
    fsr_dump();
    EXPECT_FALSE(std::filesystem::exists(prefix + "_easu.ppm")) << "dumped twice";
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace present_test
