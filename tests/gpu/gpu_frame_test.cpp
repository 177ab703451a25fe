// A frame drawn through the GS model on the device (lavapipe): one submission, one compute pass,
// the expected dispatches, no WebGPU error, and the measured busy time.
#include <random>
#include <regex>

#include "batch_fixture.hpp"
#include "gpu_env.hpp"
#include "runtime/run_kestrel.hpp"

namespace batch_test {
namespace {

// Seeded random untextured triangles, sprites, lines and points into one 640 x 448 frame.
void draw_frame(std::mt19937 &random) {
    gs::write(kFrame1, u64{10} << 16);
    gs::write(kScissor1, u64{639} << 16 | u64{447} << 48);
    gs::write(kXyoffset1, 0);
    gs::write(kTest1, 0);
    std::uniform_int_distribution<u32> x(0, 640 * 16 - 1), y(0, 448 * 16 - 1), colour;
    static constexpr u32 kTypes[4] = {3, 6, 1, 0};
    static constexpr int kVertices[4] = {3, 2, 2, 1};
    for (int i = 0; i < 400; ++i) {
        const int pick = i % 4;
        gs::write(kPrim, kTypes[pick]);
        for (int v = 0; v < kVertices[pick]; ++v) {
            gs::write(kRgbaq, colour(random));
            gs::write(kXyz2, x(random) | u64{y(random)} << 16 | u64{100} << 32);
        }
    }
}

TEST_F(GpuSubmit, FrameOnDevice) {
    std::string log;
    GPU_TEST_START(log);
    g_seam = kWebGpuSeam;
    reset_batching();
    std::mt19937 random(44);
    testing::internal::CaptureStderr();
    draw_frame(random);
    EXPECT_EQ(g_batch.primitives(), 400u) << "one batch: one target, nothing read";
    flush();
    EXPECT_EQ(g_submits, 1u);
    EXPECT_EQ(g_total_passes, 1u);
    for (int kind = 0; kind < kPipelineKinds; ++kind)
        EXPECT_EQ(g_dispatches[kind], kind == kRasterKind ? 1u : 0u) << kEntryPoints[kind];
    wait_idle();
    EXPECT_EQ(g_submits, 1u) << "nothing was left to submit";
    draw_frame(random);
    flush();
    wait_idle();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("[gpu] error"), std::string::npos) << errors;
    EXPECT_EQ(g_dispatches[kRasterKind], 2u);
    if (g_timestamps)
        EXPECT_GT(busy_ms(), 0.0) << "measured passes: " << g_measured;
    else
        std::printf("no timestamps on this device: busy time not measured\n");
}

// The demo drawn on the GPU alone: its end-of-run statistics count the submissions and the
// raster dispatches.
TEST_F(GpuSubmit, DemoRunsOnTheGpu) {
    const std::string demo = std::string(KESTREL_BINARY_DIR) + "/demo/demo.elf";
    const runner_test::Result r = runner_test::kestrel({demo}, {"PS2_GS=gpu"});
    EXPECT_EQ(r.code, 0) << r.err;
    if (r.err.find("no adapter") != std::string::npos && !gpu_test::in_ci()) GTEST_SKIP() << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(\n\[gpu\] (\d+) submits, dispatches: upload \d+ copy_read \d+ copy_write \d+ load_clut \d+ display \d+ raster (\d+) resolve \d+ snapshot \d+ decode \d+\n)")))
        << r.err;
    EXPECT_GT(std::stoull(m[1]), 0u);
    EXPECT_GT(std::stoull(m[2]), 0u);
    EXPECT_NE(r.err.find("\n[gpu] mipmaps: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[gpu] error"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace batch_test
