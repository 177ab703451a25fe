// The device on lavapipe: start-up, its buffers and pipelines, the background mipmapped program,
// the program text from a file, the WebGPU layer's callbacks and errors, and read-backs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/device.hpp"
#include "gpu_env.hpp"
#include "runtime/run_kestrel.hpp"

using namespace ps2::gs::gpu;
using ps2::u32;
using ps2::u64;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The search resumes one character after each hit, so overlapping occurrences count as well: "aa"
// is found twice in "aaa".
size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The process id in the name keeps test processes running at the same time from overwriting each
// other's file. The stream is a temporary that closes at the end of its statement, so the text is
// on disk before the path is returned. Removing the file is left to the caller.
std::string write_file(const std::string &name, const std::string &text) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// Changes the first occurrence only. If the wanted text is absent, the test is marked failed and
// the text comes back unchanged, so a reworded declaration in the built-in shader is reported here
// instead of the test quietly running on an unedited program.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Checks the log of a start-up and the device globals it left behind. The expected sizes are
// worked out here from the scale, so a change to the device's buffer layout has to be repeated in
// this table.
void expect_buffers(u32 scale, const std::string &log) {
    EXPECT_TRUE(has(log, "[gpu] graphics API: Vulkan (the default on Linux; PS2_GPU_BACKEND=vulkan picks)\n")) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\[gpu\] 9 shaders compiled in \d+ ms\n)"))) << log;
    EXPECT_FALSE(has(log, "[gpu] error")) << log;
    EXPECT_EQ(g_scale, scale);
    EXPECT_EQ(g_current_mode, kGpuOnly);
    // Both axes grow with the scale, so memory that holds samples grows with its square: at scale
    // 2 vram is 16 MiB and scratch 40 MiB, while the entries without this factor keep their size.
    const u64 s2 = u64{scale} * scale;
    const struct {
        const char *name;
        WGPUBuffer buffer;
        u64 size;
    } buffers[] = {
        {"vram", g_vram, 0x400000 * s2},      {"tables", g_tables, 45056 * 4},
        {"clut", g_clut, 0x400000},           {"scratch", g_scratch, 10 * (u64{1} << 20) * s2},
        {"cache", g_cache, 0x1000000},        {"decoded", g_decoded, 0x1000000},
        {"readback", g_readback, 0x400000 * s2}, {"data", g_data, 4u << 20},
        {"params", g_params, 65536},
    };
    for (const auto &b : buffers) {
        // A missing buffer ends the check here, because the size query below needs a valid handle.
        ASSERT_NE(b.buffer, nullptr) << b.name;
        EXPECT_EQ(wgpu.BufferGetSize(b.buffer), b.size) << b.name;
    }
    for (int kind = 0; kind < kPipelineKinds; ++kind) EXPECT_NE(g_pipelines[kind], nullptr) << kEntryPoints[kind];
    EXPECT_NE(g_group, nullptr);
    // This is the vram size counted in 32-bit words: 0x400000 bytes are 1 << 20 words at scale 1.
    // The field count is half of that.
    EXPECT_EQ(g_copy_words, s2 << 20);
    EXPECT_EQ(g_field_words, s2 << 19);
    // The division rounds up so that a partly filled last tile still counts. At scale 2 with
    // 16-sample tiles this gives 4096 / 16 = 256 per row, hence 256 * 256 + 8 = 65544 counters and
    // 65552 touched entries.
    EXPECT_EQ(g_tiles_per_row, static_cast<ps2::s32>((2048 * scale + g_tile - 1) / g_tile));
    EXPECT_EQ(g_tile_count.size(), size_t(g_tiles_per_row) * size_t(g_tiles_per_row) + 8);
    EXPECT_EQ(g_touched.size(), g_tile_count.size() + 8);
    // The query objects are required only when the device reports timestamps; without them neither
    // is checked.
    if (g_timestamps) {
        EXPECT_NE(g_queries, nullptr);
        EXPECT_NE(g_query_read, nullptr);
    }
}

// Polls until the background build of the mipmapped program has answered, or a minute has gone.
void wait_for_mip_line(std::string &log) {
    // Capturing starts before the first poll so that the line announcing the finished build lands
    // in the log. On a timeout the function still returns normally, and the caller's own checks on
    // the log and the pipeline then fail.
    testing::internal::CaptureStderr();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string seen;
    while (g_raster_mip == nullptr && std::chrono::steady_clock::now() < until) {
        poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    log = testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(GpuStartup, EveryBufferAtScale1) {
    std::string log;
    GPU_TEST_START(log);
    expect_buffers(1, log);
}

TEST(GpuStartup, EveryBufferAtScale2) {
    std::string log;
    GPU_TEST_START(log, {{"PS2_SCALE", "2"}, {"PS2_TILE", "16"}});
    expect_buffers(2, log);
    EXPECT_EQ(g_tile, 16u);
}

TEST(GpuStartup, ScaleBeyondTheChipIsLowered) {
    std::string log;
    GPU_TEST_START(log, {{"PS2_SCALE", "4"}});
    // Scratch is the largest buffer in the table, at 10 MiB times the square of the scale: 160 MiB
    // at scale 4 and 90 MiB at scale 3. The lowering can be observed only on an adapter whose
    // limit lies between the two.
    if (g_scale == 4) GTEST_SKIP() << "this adapter holds scale 4 in one binding:\n" << log;
    EXPECT_EQ(g_scale, 3u);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[gpu\] this graphics chip holds at most \d+ MiB in one buffer: scale 3 is used instead of 4\n)")))
        << log;
    // 2048 * 3 = 6144 samples in 768 tiles means tiles of 8 samples, and 768 * 768 + 8 = 589832
    // counters.
    EXPECT_EQ(g_tiles_per_row, 768);
    EXPECT_EQ(g_tile_count.size(), 589832u);
    EXPECT_EQ(wgpu.BufferGetSize(g_scratch), 90u << 20);
}

TEST(GpuStartup, AskedForVulkan) {
    std::string log;
    // The upper-case spelling is accepted too, and the log tells an explicit request from the
    // default.
    GPU_TEST_START(log, {{"PS2_GPU_BACKEND", "VULKAN"}});
    EXPECT_TRUE(has(log, "[gpu] graphics API: Vulkan (asked for by PS2_GPU_BACKEND)\n")) << log;
}

TEST(GpuStartup, Direct3DIsIgnored) {
    std::string log;
    // The refused choice falls back to the Linux default, and the two other settings must leave no
    // trace in the log.
    GPU_TEST_START(log, {{"PS2_GPU_BACKEND", "dx12"}, {"PS2_DX12_COMPILER", "dxc"}, {"PS2_EXPLICIT_FMA", "1"}});
    EXPECT_TRUE(has(log, "[gpu] PS2_GPU_BACKEND=dx12: Direct3D 12 does not exist on this system: ignored\n")) << log;
    EXPECT_TRUE(has(log, "[gpu] graphics API: Vulkan (the default on Linux; PS2_GPU_BACKEND=vulkan picks)\n")) << log;
    EXPECT_FALSE(has(log, "DXC")) << log;
    EXPECT_FALSE(has(log, "fma")) << log;
}

TEST(GpuStartup, ProfileFileOpened) {
    const std::string file = write_file("gpu-profile", "");
    std::string log;
    // The profile setting holds the first and last number, then the output path. The bench setting
    // asks for 0 repetitions, which is raised to 1.
    GPU_TEST_START(log, {{"PS2_GPU_PROFILE", ("3,7," + file).c_str()}, {"PS2_GPU_BENCH", "5,0"}});
    EXPECT_NE(g_profile_out, nullptr);
    EXPECT_EQ(g_profile_from, 3u);
    EXPECT_EQ(g_profile_to, 7u);
    EXPECT_TRUE(g_bench.on);
    EXPECT_EQ(g_bench.repetitions, 1u);
    std::filesystem::remove(file);
}

TEST(GpuStartup, NoAdapterWithoutADriver) {
    // The Vulkan loader takes its driver list from this variable, so a path that does not exist
    // leaves it without a driver. It has to be set before the device starts.
    setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
    std::string log;
    EXPECT_FALSE(gpu_test::start(log));
    EXPECT_TRUE(has(log, "[gpu] no adapter for Vulkan\n")) << log;
    EXPECT_EQ(g_current_mode, kSoftware);
}

TEST(GpuStartup, MipmappedProgramArrivesLater) {
    std::string log;
    GPU_TEST_START(log);
    // Start-up must return without waiting for the mipmapped program, so neither its log line nor
    // its ready flag may be there yet.
    EXPECT_FALSE(has(log, "mipmap draw program")) << log;
    EXPECT_FALSE(g_raster_mip_ready);
    wait_for_mip_line(log);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\[gpu\] mipmap draw program compiled in \d+ ms\n)"))) << log;
    ASSERT_NE(g_raster_mip, nullptr);
    EXPECT_NE(g_raster_mip, g_pipelines[kRasterKind]);
}

TEST(GpuStartup, EarlyWaiterWaits) {
    std::string log;
    GPU_TEST_START(log);
    testing::internal::CaptureStderr();
    // No poll comes first, so this call itself has to block until the build has answered. The log
    // must show the compile line, then the wait line, and nothing after it.
    const WGPUComputePipeline pipeline = raster_mip_pipeline();
    raster_mip_pipeline();  // waits once
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[gpu\] mipmap draw program compiled in \d+ ms\n\[gpu\] waited \d+ ms for the mipmap draw program\n$)")))
        << log;
    EXPECT_EQ(count(log, "waited"), 1u) << log;
    EXPECT_EQ(pipeline, g_raster_mip);
    EXPECT_NE(pipeline, nullptr);
}

TEST(GpuStartup, ShaderFileUnreadableOrEmpty) {
    // Both cases fall back to the built-in program and still start; they differ only in the reason
    // logged.
    for (const bool empty : {false, true}) {
        const std::string path = empty ? write_file("gs-empty.wgsl", "") : std::string("/nonexistent/gs.wgsl");
        std::string log;
        GPU_TEST_START(log, {{"PS2_GS_SHADER", path.c_str()}});
        const std::string line = empty ? "[gpu] PS2_GS_SHADER: empty file " + path + ", using the built-in shader\n"
                                       : "[gpu] PS2_GS_SHADER: cannot read " + path + ", using the built-in shader\n";
        EXPECT_TRUE(has(log, line)) << log;
        EXPECT_TRUE(has(log, "[gpu] 9 shaders compiled in")) << log;
        if (empty) std::filesystem::remove(path);
    }
}

// WebGPU refuses a pipeline constant that the shader does not declare as an override, so the
// device must look at the text before it passes TILE.
TEST(GpuStartup, ShaderFileWithoutTile) {
    // TILE becomes a constant of the text: only SCALE is passed, and the text still builds.
    const std::string text = replaced(kGsShader, "override TILE: u32 = 16u;", "const TILE: u32 = 4u;");
    const std::string path = write_file("gs-no-tile.wgsl", text);
    std::string log;
    GPU_TEST_START(log, {{"PS2_GS_SHADER", path.c_str()}});
    EXPECT_TRUE(has(log, "[gpu] shader from " + path + " (" + std::to_string(text.size()) + " bytes)\n")) << log;
    EXPECT_TRUE(has(log, "[gpu] 9 shaders compiled in")) << log;
    EXPECT_FALSE(has(log, "[gpu] error")) << log;
    std::filesystem::remove(path);
}

// With HAS_MIP fixed in the text there is no second variant to build. The ready flag is therefore
// set from the start, and the mipmapped request gets the ordinary raster pipeline at once.
TEST(GpuStartup, ShaderFileWithoutMipmaps) {
    const std::string text = replaced(kGsShader, "override HAS_MIP: bool = false;", "const HAS_MIP: bool = false;");
    const std::string path = write_file("gs-no-mip.wgsl", text);
    std::string log;
    GPU_TEST_START(log, {{"PS2_GS_SHADER", path.c_str()}});
    EXPECT_TRUE(has(log, "[gpu] 9 shaders compiled in")) << log;
    EXPECT_TRUE(g_raster_mip_ready) << "no background build starts";
    testing::internal::CaptureStderr();
    EXPECT_EQ(raster_mip_pipeline(), g_pipelines[kRasterKind]);
    // Repeated polling gives a stray background build the chance to report; the log must stay
    // empty.
    for (int i = 0; i < 20; ++i) poll();
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "");
    std::filesystem::remove(path);
}

// Unlike a missing or empty file, a file whose text does not compile is not replaced by the
// built-in program: start-up fails and the mode stays software.
TEST(GpuStartup, BrokenShaderFileLeavesNoRenderer) {
    const std::string path = write_file("gs-broken.wgsl", "fn upload( {");
    std::string log;
    setenv("PS2_GS_SHADER", path.c_str(), 1);
    const bool ok = gpu_test::start(log);
    // Without an adapter the start fails as well, but for another reason, so that case is skipped
    // before the failure is checked.
    if (has(log, "no adapter")) GTEST_SKIP() << log;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has(log, "[gpu] error 2: ")) << log;
    EXPECT_EQ(g_current_mode, kSoftware);
    std::filesystem::remove(path);
}

// The runner: the GPU renderer's lines, and the fallback with its reason.
TEST(GpuStartup, RunnerLines) {
    using runner_test::kestrel;
    const std::string demo = std::string(KESTREL_BINARY_DIR) + "/demo/demo.elf";
    {
        const runner_test::Result r = kestrel({demo, "--frames", "3"}, {"PS2_GS=gpu"});
        EXPECT_EQ(r.code, 0) << r.err;
        // On a developer's machine a missing adapter skips the test. In CI it goes on and fails at
        // the llvmpipe line below, so a broken driver set-up cannot pass unnoticed.
        if (has(r.err, "no adapter") && !gpu_test::in_ci()) GTEST_SKIP() << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex(R"((^|\n)\[gpu\] llvmpipe.* on Vulkan\n)"))) << r.err;
        EXPECT_TRUE(has(r.err, "[gpu] graphics API: Vulkan (the default on Linux; PS2_GPU_BACKEND=vulkan picks)\n")) << r.err;
        EXPECT_TRUE(has(r.err, "[gpu] 9 shaders compiled in")) << r.err;
        EXPECT_FALSE(has(r.err, "WebGPU unavailable")) << r.err;
    }
    {
        // The library cannot be loaded, so exactly one [gpu] line gives the reason. The demo must
        // still run to its end on the software renderer and leave its check word in memory.
        const runner_test::Result r =
            kestrel({demo}, {"PS2_GS=gpu", "PS2_WEBGPU_LIBRARY=/nonexistent", "PS2_PEEK=F0000,4"}, false);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(count(r.err, "[gpu]"), 1u) << r.err;
        EXPECT_TRUE(has(r.err, "[gpu] cannot load the WebGPU library /nonexistent: ")) << r.err;
        EXPECT_TRUE(has(r.err, "[gs] WebGPU unavailable, using the software renderer\n")) << r.err;
        EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
    }
    {
        // This block comes last because the variable stays set in this process, and the first
        // block needs a working driver.
        setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
        const runner_test::Result r = kestrel({demo, "--frames", "3"}, {"PS2_GS=gpu"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "[gpu] no adapter for Vulkan\n[gs] WebGPU unavailable, using the software renderer\n")) << r.err;
    }
}

TEST(GpuReadBack, PatternComesBack) {
    std::string log;
    GPU_TEST_START(log);
    // The pattern fills all of vram at scale 1, 4 MiB. Multiplying by an odd number modulo 2^32
    // gives every index a different value, so a shifted or repeated piece cannot go unnoticed.
    std::vector<u32> pattern(1u << 20);
    for (u32 i = 0; i < pattern.size(); ++i) pattern[i] = i * 2654435761u;
    wgpu.QueueWriteBuffer(g_queue, g_vram, 0, pattern.data(), pattern.size() * 4);
    std::vector<u32> back(pattern.size(), 0);
    ASSERT_TRUE(read_back(g_vram, back.size() * 4, back.data(), 0));
    EXPECT_EQ(back, pattern);
    // A piece from an offset.
    std::vector<u32> piece(1000, 0);
    // The size and the offset are in bytes: 4 * 5000 starts at word 5000, and 4000 bytes are read.
    ASSERT_TRUE(read_back(g_vram, piece.size() * 4, piece.data(), 4 * 5000));
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), pattern.begin() + 5000));
}

TEST(GpuReadBack, FailedMapLeavesTheDestination) {
    std::string log;
    GPU_TEST_START(log);
    // More than the read-back buffer holds: the copy and the map are refused.
    std::vector<u32> destination(16, 0x5A5A5A5A);
    testing::internal::CaptureStderr();
    // At scale 1 this asks for 4194304 + 256 bytes. The destination holds only 64, so the refusal
    // has to come before anything is copied out; the 0x5A fill would show a stray write.
    const bool ok = read_back(g_vram, u64{g_copy_words} * 4 + 256, destination.data(), 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\[gpu\] map failed \d+\n)"))) << log;
    EXPECT_EQ(destination, std::vector<u32>(16, 0x5A5A5A5A));
    // The device goes on working.
    std::vector<u32> one(1, 0);
    EXPECT_TRUE(read_back(g_vram, 4, one.data(), 0));
}
