// The GPU renderer's profile of chosen frames and its bench, from the real runner on lavapipe.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "gpu/batch.hpp"
#include "gpu_env.hpp"
#include "raster_harness.hpp"
#include "runtime/run_kestrel.hpp"

namespace {

namespace fs = std::filesystem;

TEST(GpuProfile, OnlyTheChosenFrames) {
    const fs::path file = fs::temp_directory_path() / ("kestrel-gpu-profile-" + std::to_string(getpid()) + ".txt");
    const runner_test::Result r = runner_test::kestrel({runner_test::kDemoElf, "--frames", "8"},
                                                       {"PS2_GS=gpu", "PS2_GPU_PROFILE=5,6," + file.string()});
    if (gpu_test::runner_without_adapter(r.err)) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    std::ifstream in(file);
    std::string line;
    int lines = 0, rasters = 0;
    while (std::getline(in, line)) {
        ++lines;
        std::istringstream fields(line);
        std::string frame, index, kind, word;
        fields >> frame >> index >> kind;
        int numbers = 0;
        while (fields >> word) ++numbers;
        EXPECT_EQ(frame, "5") << line;
        if (kind == "raster") {
            ++rasters;
            EXPECT_EQ(numbers, 3 + 8) << line;
        } else {
            EXPECT_EQ(numbers, 3) << line;
        }
    }
    fs::remove(file);
    if (r.err.find("timestamp") != std::string::npos && lines == 0) GTEST_SKIP() << "no timestamp queries here";
    EXPECT_GT(lines, 0) << r.err;
    EXPECT_GT(rasters, 0);
}


// The bench's report at the flush after the captured frame: the capture, the counts, the variant
// table in order, the tiny dispatches, the runs unless left out, and the memory hash, the same
// however many replays ran before it.
TEST(GpuBench, ReportsTheCapturedFrame) {
    const char *kVariants[] = {"restore only", "everything", "without raster", "without decode", "without snapshot",
                               "without decode and snapshot", "without raster and snapshot", "raster only", "snapshot only",
                               "decode only", "upload and clut only", "upload only", "clut only", "copy and display only",
                               "raster, big runs only (over 8 tiles)", "raster, small runs only (8 tiles or fewer)",
                               "everything but the sprite-only runs", "everything but the sprite-only runs, raster only",
                               "raster, sprite-only runs (glow) only"};
    std::string hashes[2];
    for (int detail = 0; detail < 2; ++detail) {
        std::vector<std::string> env = {"PS2_GS=gpu", "PS2_GPU_BENCH=5,1"};
        if (detail == 0) env.push_back("PS2_GPU_BENCH_DETAIL=0");
        const runner_test::Result r = runner_test::kestrel({runner_test::kDemoElf, "--frames", "7"}, env);
        if (gpu_test::runner_without_adapter(r.err)) GTEST_SKIP() << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.err);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("[bench", 0) == 0) lines.push_back(line);
        ASSERT_GE(lines.size(), 24u) << r.err;
        EXPECT_EQ(lines[0].rfind("[bench] capturing the chip work of vblank 5 (game frame ", 0), 0u) << lines[0];
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[bench\] \d+ submits, \d+ commands:( [a-z_]+ \d+){9})"))) << lines[1];
        for (size_t i = 0; i < 19; ++i) {
            const std::string &line = lines[2 + i];
            EXPECT_EQ(line.rfind("[bench] " + std::string(kVariants[i]), 0), 0u) << line;
            EXPECT_NE(line.find(" ms per frame"), std::string::npos) << line;
        }
        EXPECT_EQ(lines[21].rfind("[bench] tiny dispatch: ", 0), 0u) << lines[21];
        EXPECT_EQ(lines[22].rfind("[bench] submit and wait for one tiny dispatch: ", 0), 0u) << lines[22];
        size_t runs = 0;
        for (const std::string &line : lines) runs += line.rfind("[bench-run] ", 0) == 0;
        if (detail == 0) EXPECT_EQ(runs, 0u);
        else EXPECT_GT(runs, 0u);
        EXPECT_EQ(lines.size(), 24u + runs);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines.back(), m, std::regex(R"(\[bench\] memory after the frame: hash ([0-9a-f]{16}))"))) << lines.back();
        hashes[detail] = m[1];
    }
    EXPECT_EQ(hashes[0], hashes[1]);
}


// The raster filters: 1 and 2 split the raster runs between them, 3 and 4 by the glow mark, and
// other kinds pass every filter.
TEST(GpuBench, Filters) {
    using namespace ps2;
    using namespace ps2::gs::gpu;
    for (u32 kind = 0; kind < kPipelineKinds; ++kind)
        for (u32 groups : {1u, 8u, 9u, 400u})
            for (bool glow : {false, true}) {
                const Command c{kind, groups, 1, 0, false};
                const std::string what = std::to_string(kind) + " " + std::to_string(groups) + " " + std::to_string(glow);
                EXPECT_TRUE(bench_keeps(c, 0, glow)) << what;
                if (kind != kRasterCmd) {
                    for (int filter = 1; filter <= 4; ++filter) EXPECT_TRUE(bench_keeps(c, filter, glow)) << what;
                    continue;
                }
                EXPECT_NE(bench_keeps(c, 1, glow), bench_keeps(c, 2, glow)) << what;
                EXPECT_EQ(bench_keeps(c, 1, glow), groups >= 9) << what;
                EXPECT_NE(bench_keeps(c, 3, glow), bench_keeps(c, 4, glow)) << what;
                EXPECT_EQ(bench_keeps(c, 4, glow), glow) << what;
            }
    const u32 words[2] = {0, 1};
    EXPECT_EQ(bench_hash(words, 0), 0x14650fb0739d0383ull);
    EXPECT_EQ(bench_hash(words, 1), 0x14650fb0739d0383ull * 0x100000001B3ull);
}


// A small frame for the bench: a texture upload, a shaded triangle and a textured sprite.
void bench_frame(raster_test::Packets &p) {
    using namespace raster_test;
    std::mt19937 random(57);
    p.upload(kTextureBlock, 1, kCt32, 0, 0, 64, 64, random_bytes(random, 64 * 64 * 4));
    p.reg(kTex0_1, u64{kTextureBlock} | u64{1} << 14 | u64{kCt32} << 20 | u64{6} << 26 | u64{6} << 30 | u64{1} << 34);
    p.prim(3 | kAttrIip, {V{.x = 1, .y = 2, .rgba = 0xFF0000FF}, V{.x = 60, .y = 9, .rgba = 0xFF00FF00}, V{.x = 9, .y = 61, .rgba = 0xFFFF0000}});
    p.prim(6 | kAttrTme | kAttrFst, {V{.x = 8, .y = 8, .u = 3, .v = 5}, V{.x = 40, .y = 30, .u = 35, .v = 27}});
}

// In one process on lavapipe: the bench's memory hash equals the hash of GPU memory after the same
// frame drawn without the bench.
TEST(GpuBench, TheReplayLeavesTheMemoryTheFrameLeft) {
    using namespace raster_test;
    RASTER_START("1");
    auto frame = bench_frame;
    auto memory_hash = [] {
        std::vector<u32> words, clut;
        u32 scale = 0;
        EXPECT_TRUE(read_state(words, scale, clut));
        return bench_hash(words.data(), words.size());
    };
    clear_both();
    Packets p;
    base_registers(p, kCt32, 0x30);
    frame(p);
    p.send();
    flush();
    const u64 expected = memory_hash();

    clear_both();
    g_bench.on = true;
    g_bench.vblank = 2;
    g_bench.repetitions = 1;
    g_vblanks = 0;
    flush();  // the flush with no earlier one counted saves the memory and starts capturing
    base_registers(p, kCt32, 0x30);
    frame(p);
    p.send();
    testing::internal::CaptureStderr();
    setenv("PS2_GPU_BENCH_DETAIL", "0", 1);
    flush();
    const std::string err = testing::internal::GetCapturedStderr();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(expected));
    EXPECT_NE(err.find("[bench] memory after the frame: hash " + std::string(text) + "\n"), std::string::npos) << err;
    EXPECT_EQ(memory_hash(), expected);
}


// What the replays time, on lavapipe with a fake clock that the WebGPU calls move on: each dispatch
// encoded 1,000 ms, each command buffer finished 100, each wait for the idle queue 2, a submission 7.
// A replay that encodes outside the measured time and times one submission with the wait after it
// gives 9 ms per submission, however much it encoded before.
namespace fake {
using namespace ps2::gs::gpu;
WebGpu real;
double now = 0;
std::string events;
// Puts the fake calls and clock in; the guard puts the real ones back.
void start() {
    now = 0;
    events.clear();
    wgpu.ComputePassEncoderDispatchWorkgroups = [](WGPUComputePassEncoder pass, uint32_t x, uint32_t y, uint32_t z) {
        now += 1000;
        events += 'd';
        real.ComputePassEncoderDispatchWorkgroups(pass, x, y, z);
    };
    wgpu.CommandEncoderFinish = [](WGPUCommandEncoder encoder, const WGPUCommandBufferDescriptor *desc) {
        now += 100;
        events += 'f';
        return real.CommandEncoderFinish(encoder, desc);
    };
    wgpu.QueueOnSubmittedWorkDone = [](WGPUQueue queue, WGPUQueueWorkDoneCallbackInfo info) {
        now += 2;
        events += 'w';
        return real.QueueOnSubmittedWorkDone(queue, info);
    };
    wgpu.QueueSubmit = [](WGPUQueue queue, size_t count, const WGPUCommandBuffer *buffers) {
        now += 7;
        events += 's' + std::to_string(count);
        real.QueueSubmit(queue, count, buffers);
    };
    g_bench_clock = [] {
        events += 't';
        return now;
    };
}
struct Guard {
    double (*clock)() = g_bench_clock;
    Guard() { real = wgpu; }
    ~Guard() {
        wgpu = real;
        g_bench_clock = clock;
    }
};
}  // namespace fake

// Two captured submissions replayed: with one repetition (and with three) every command of both is
// encoded before the clock starts, and the clock sees the one submission of all command buffers
// between two waits for the idle queue; one command timed alone the same way.
TEST(GpuBench, ARepetitionTimesOneSubmission) {
    using namespace raster_test;
    RASTER_START("1");
    clear_both();
    g_bench_capturing = true;
    for (int i = 0; i < 2; ++i) {
        Packets p;
        base_registers(p, kCt32, 0x30);
        bench_frame(p);
        p.send();
        flush();
    }
    g_bench_capturing = false;
    ASSERT_EQ(g_bench_passes.size(), 2u);
    std::vector<BenchBuffers> buffers;
    size_t commands = 0;
    for (const CapturedPass &pass : g_bench_passes) {
        buffers.push_back(bench_buffers(pass.params, pass.data));
        commands += pass.commands.size();
    }
    ASSERT_GT(g_bench_passes[1].commands.size(), 0u);
    {
        const fake::Guard guard;
        for (const unsigned repetitions : {1u, 3u}) {
            fake::start();
            const double ms = bench_time(buffers, 0, repetitions, false, 0);
            std::string expected;
            for (unsigned r = 0; r < repetitions; ++r) expected += std::string(commands, 'd') + "f";
            expected += "wts" + std::to_string(repetitions) + "wt";
            EXPECT_EQ(fake::events, expected) << repetitions << " repetitions";
            EXPECT_DOUBLE_EQ(ms, 9.0 / repetitions) << repetitions << " repetitions";
        }
        fake::start();
        EXPECT_DOUBLE_EQ(bench_one(buffers[1], g_bench_passes[1].commands.back(), 4), 9.0);
        EXPECT_EQ(fake::events, "ddddfwts1wt");
    }
    wait_gpu();
    for (BenchBuffers &b : buffers) bench_release(b);
    g_bench_passes.clear();
}

}  // namespace
