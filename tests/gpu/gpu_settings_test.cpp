// Start-up settings, the record layout the host shares with the GS program, and the WebGPU
// library's loading and layout: no device needed.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gpu/device.hpp"
#include "gpu/records.hpp"
#include "gpu/webgpu.hpp"
#include "gpu_env.hpp"

using namespace ps2::gs::gpu;
using ps2::u32;
using ps2::u64;

// The scale is held to 1 to 4. Text that gives no number, and "0", fall back to 1, while "9" is
// cut to 4; "-2" also ends at 4, not at 1. The tile is not clamped: only 4, 8 and 16 are accepted,
// so "12" and "32" both give the default 8 rather than the nearest size.
TEST(GpuEnv, ScaleAndTile) {
    const struct {
        const char *text;
        u32 scale;
    } scales[] = {{"", 1}, {"0", 1}, {"abc", 1}, {"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"9", 4}, {"-2", 4}};
    for (const auto &c : scales) EXPECT_EQ(parse_scale(c.text), c.scale) << c.text;
    const struct {
        const char *text;
        u32 tile;
    } tiles[] = {{"", 8}, {"4", 4}, {"8", 8}, {"16", 16}, {"12", 8}, {"32", 8}};
    for (const auto &c : tiles) EXPECT_EQ(parse_tile(c.text), c.tile) << c.text;
    // Largest scale whose 10 MiB x scale² working buffer fits one binding.
    EXPECT_EQ(fitting_scale(4, u64{128} << 20), 3u);
    // The request is an upper limit: scale 3 (90 MiB) would also fit in 128 MiB, but 2 was asked
    // for.
    EXPECT_EQ(fitting_scale(2, u64{128} << 20), 2u);
    // 4 x 4 x 10 = 160 MiB fits in 2 GiB, so the request stands.
    EXPECT_EQ(fitting_scale(4, u64{2} << 30), 4u);
    // One MiB short of scale 2 (40 MiB), so the result drops from 3 past 2 to 1.
    EXPECT_EQ(fitting_scale(3, u64{39} << 20), 1u);
}

// The text is a vblank with an optional repetition count, 20 when left out and held to 1 to 500. A
// refused text also loses its valid parts: "1,30" gives vblank 0 and the default 20, not 30.
TEST(GpuEnv, BenchAndProfile) {
    const struct {
        const char *text;
        bool on;
        u64 vblank, repetitions;
    } benches[] = {{"5", true, 5, 20},     {"1,30", false, 0, 20},    {"5,0", true, 5, 1},
                   {"5,9999", true, 5, 500}, {"", false, 0, 20},        {"x", false, 0, 20}};
    for (const auto &c : benches) {
        const Bench b = parse_bench(c.text);
        EXPECT_EQ(b.on, c.on) << c.text;
        EXPECT_EQ(b.vblank, c.vblank) << c.text;
        EXPECT_EQ(b.repetitions, c.repetitions) << c.text;
    }
    u64 from = 0, to = 0;
    std::string file;
    // Two numbers without a file name are refused; the outputs are checked only after the accepted
    // text.
    EXPECT_FALSE(parse_profile("10,20", from, to, file));
    EXPECT_TRUE(parse_profile("10,20,/tmp/profile.txt", from, to, file));
    EXPECT_EQ(from, 10u);
    EXPECT_EQ(to, 20u);
    EXPECT_EQ(file, "/tmp/profile.txt");
}

// Names match in any letter case, but the message quotes the value as it was typed. The Direct3D
// lines hold only for a build on a system without it.
TEST(GpuEnv, BackendChoiceLines) {
    const struct {
        const char *value;
        bool asked;
        const char *line;
    } cases[] = {
        {"", false, ""},
        {"vulkan", true, ""},
        {"VULKAN", true, ""},
        {"dx12", false, "[gpu] PS2_GPU_BACKEND=dx12: Direct3D 12 does not exist on this system: ignored\n"},
        {"D3D12", false, "[gpu] PS2_GPU_BACKEND=D3D12: Direct3D 12 does not exist on this system: ignored\n"},
        {"metal", false, "[gpu] PS2_GPU_BACKEND=metal is not vulkan, dx12 or d3d12: ignored\n"},
    };
    for (const auto &c : cases) {
        // Captured anew for each case, so the accepted and empty values are also shown to print
        // nothing.
        testing::internal::CaptureStderr();
        EXPECT_EQ(backend_asked(c.value), c.asked) << c.value;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.value;
    }
}

// The base is bp x 256, so bp 10 gives 2560 and the largest, 16383, gives 0x3FFF00. For 0x13 and
// 0x14 per_row is half of bw, with a minimum of 1: bw 4 gives 2, bw 1 gives 1.
TEST(GpuRecords, FormatRecords) {
    // psm, bp, bw -> base, per_row, table, bits, mask
    const struct {
        u32 psm, bp, bw;
        std::array<u32, 5> want;
    } cases[] = {
        {0x00, 10, 10, {2560, 10, 0, 0x56, 0xFFFFFFFF}},
        {0x01, 0, 10, {0, 10, 0, 0x56, 0xFFFFFF}},
        {0x02, 1, 10, {256, 10, 4096, 0x266, 0xFFFF}},
        {0x0A, 0, 4, {0, 4, 8192, 0x266, 0xFFFF}},
        {0x13, 0, 4, {0, 2, 20480, 0x367, 0xFF}},
        {0x14, 0, 1, {0, 1, 28672, 0x777, 0xF}},  // half a page wide: at least one page
        {0x1B, 0, 2, {0, 2, 0, 0xC056, 0xFF}},
        {0x24, 0, 2, {0, 2, 0, 0xC056, 0xF}},
        {0x2C, 0, 2, {0, 2, 0, 0xE056, 0xF}},
        {0x30, 0, 2, {0, 2, 2048, 0x56, 0xFFFFFFFF}},
        {0x31, 0, 2, {0, 2, 2048, 0x56, 0xFFFFFF}},
        {0x32, 0, 2, {0, 2, 12288, 0x266, 0xFFFF}},
        {0x3A, 0, 2, {0, 2, 16384, 0x266, 0xFFFF}},
        {0x00, 0, 0, {0, 1, 0, 0x56, 0xFFFFFFFF}},  // width 0: one page per row
        {0x3F, 16383, 1, {0x3FFF00, 1, 0, 0x56, 0xFFFFFFFF}},  // unknown code: as PSMCT32
    };
    for (const auto &c : cases) {
        std::array<u32, 5> out{};
        fmt_words(c.psm, c.bp, c.bw, out.data());
        EXPECT_EQ(out, c.want) << std::hex << "psm 0x" << c.psm;
    }
}

TEST(GpuLoader, MissingLibraryNamesItsPath) {
    // Must be set before the first init in the process, because the path is read only once.
    setenv("PS2_WEBGPU_LIBRARY", "/nonexistent/libwebgpu.so", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(init(kGpuOnly));
    EXPECT_FALSE(init(kGpuOnly));  // read once, said once
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[gpu] cannot load the WebGPU library /nonexistent/libwebgpu.so: "), 0u) << err;
    // The search starts at index 1 to step over the first message's own tag; a second tag would
    // mean that the repeated init had reported again.
    EXPECT_EQ(err.find("[gpu]", 1), std::string::npos) << err;
    // A failed init leaves software mode and an empty function table.
    EXPECT_EQ(g_current_mode, kSoftware);
    EXPECT_EQ(wgpu.CreateInstance, nullptr);
}

TEST(GpuLoader, LibraryLackingFunctionsIsRefused) {
    // A table of the test's own, so the shared wgpu table is not touched by this load.
    WebGpu table;
    std::string error;
    EXPECT_FALSE(load_webgpu_from(KESTREL_PARTIAL_WEBGPU, table, error));
    EXPECT_EQ(error, std::string("the WebGPU library ") + KESTREL_PARTIAL_WEBGPU + " has no function wgpuInstanceRelease");
    EXPECT_EQ(table.CreateInstance, nullptr) << "nothing of a refused library is kept";
}

TEST(GpuLoader, ModeZeroIsRefused) { EXPECT_FALSE(init(kSoftware)); }

namespace {
const std::string kLibrary = std::string(KESTREL_BINARY_DIR) + "/tests/libwebgpu_wrapper.so";
bool library_here() { return std::ifstream(kLibrary).good(); }
}  // namespace

// Runs the layout script on the installed library and compares its output, as text, with the
// header kept in the source tree. A change in either the library's structures or webgpu.hpp that
// alters the layout therefore shows up here.
TEST(GpuAbi, LayoutRegeneratedEqual) {
    if (!library_here()) {
        // FAIL returns from the test, so the skip below is reached only outside CI, where a
        // missing library is tolerated.
        if (gpu_test::in_ci()) FAIL() << kLibrary << " is missing under CI=true";
        GTEST_SKIP() << kLibrary << " is missing (scripts/setup installs it)";
    }
    const std::string out = std::string(KESTREL_BINARY_DIR) + "/tests/webgpu_layout_regenerated.hpp";
    const std::string command = std::string("python3 ") + KESTREL_SOURCE_DIR + "/scripts/webgpu_layout " + kLibrary + " " +
                                KESTREL_SOURCE_DIR + "/runtime/src/gpu/webgpu.hpp " + out;
    // Fatal on purpose: after a failed script, the output path could still hold the file of an
    // earlier run, and the comparison would then prove nothing.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // A file that cannot be opened reads as an empty string, not as an error.
    auto read = [](const std::string &path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string made = read(out);
    // Guards the comparison below, since two unreadable files would both be empty and compare
    // equal.
    EXPECT_NE(made.find("static_assert(sizeof(WGPUDeviceDescriptor) == "), std::string::npos);
    EXPECT_EQ(made, read(std::string(KESTREL_SOURCE_DIR) + "/runtime/src/gpu/webgpu_layout.hpp"))
        << "the library's structures differ from webgpu.hpp: run scripts/webgpu_layout";
}
