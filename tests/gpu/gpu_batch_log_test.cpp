// The batch log without a device: per frame why batches ended and how many shapes they held, the
// word test's statistics, and the chosen frame's "[break]" lines.
#include <string>

#include "batch_fixture.hpp"
#include "gpu_env.hpp"
#include "runtime/run_kestrel.hpp"
#include "vblank.hpp"

namespace batch_test {
namespace {

// Switches the batch log on with no frame chosen, and puts the log's globals and the frame counter
// back afterwards, since tests here change them. Each test draws, flushes and compares what
// reached stderr.
class GpuBatchLog : public BatchTest {
protected:
    void SetUp() override {
        BatchTest::SetUp();
        saved_frames = g_frames;
        g_batch_log = true;
        g_batch_log_frame = 0;
    }
    void TearDown() override {
        g_batch_log = false;
        g_batch_log_frame = 0;
        g_frames = saved_frames;
        reset_batching();
    }
    // Returns what one flush prints; text printed by earlier kicks is not included.
    std::string flushed() {
        testing::internal::CaptureStderr();
        flush();
        return testing::internal::GetCapturedStderr();
    }
    u64 saved_frames = 0;
};

// Two silent cases: the log is on but nothing was drawn, then a triangle was drawn but the log is
// off.
TEST_F(GpuBatchLog, AFrameWithoutBatchEndsSaysNothing) {
    EXPECT_EQ(flushed(), "");
    g_batch_log = false;
    triangle(0, 0, 10, 0, 0, 10);
    EXPECT_EQ(flushed(), "");
}

// The first two triangles share a batch. The new frame buffer ends it with 2 shapes, and the flush
// ends the second batch, with 1 shape, as "other": 2 runs, 3 shapes.
TEST_F(GpuBatchLog, CountsPerReasonAndFrame) {
    g_frames = 7;
    triangle(0, 0, 10, 0, 0, 10);
    triangle(0, 0, 10, 0, 0, 10);
    ctx().frame = frame_reg(40, 10, kCt32);  // other buffers
    changed();
    triangle(0, 0, 10, 0, 0, 10);
    const std::string line = flushed();
    // Only the start of the line is compared, because the processor time after it differs from run
    // to run.
    EXPECT_EQ(line.rfind("[batch] frame " + std::to_string(frame_count()) +
                             ": 2 runs, 3 shapes, ended by: buffers 1 (2 shapes) other 1 (1 shapes); word test: 0 asked, 0 joined, "
                             "0 real overlaps, 0 not possible, processor time ",
                         0),
              0u)
        << line;
    EXPECT_EQ(line.find("[break]"), std::string::npos) << "no frame chosen";
    EXPECT_EQ(flushed(), "") << "the counts cover one frame";
}

TEST_F(GpuBatchLog, TheChosenFramePrintsItsBreaksShapesAndReasons) {
    g_batch_log_frame = frame_count();
    // Moves the counter so that the chosen frame is at least 2: a count of 0 adds 2, a count of 1
    // adds 1. The count is then read again.
    if (g_batch_log_frame < 2) {
        g_frames += 2 - g_batch_log_frame;
        g_batch_log_frame = frame_count();
    }
    ASSERT_GE(g_batch_log_frame, 2u);
    triangle(0, 0, 10, 0, 0, 10);
    ctx().tex0 = tex0_reg(0, 10, kCt32, 6, 6);  // reads what the triangle drew
    changed();
    texflush();
    // Capturing starts after the triangle, so the shape line must be the sprite's: 20 to 30 across
    // covers pixels 20 to 29.
    testing::internal::CaptureStderr();
    sprite(20, 0, 30, 10, 0, 0, 10, 10);
    flush();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[shape] box 20 0 29 9 tex 1"), std::string::npos) << out;
    EXPECT_NE(out.find("[why] "), std::string::npos) << out;
    // The sprite ends the triangle's batch and the flush ends the sprite's, so the two lines
    // follow each other in this order.
    EXPECT_NE(out.find("[break] drawn-under 1\n[break] other 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ended by: drawn-under 1 (1 shapes) other 1 (1 shapes)"), std::string::npos) << out;
}

// From the real runner on lavapipe.
TEST_F(GpuBatchLog, FromTheRunner) {
    // Twelve frames are run so that frame 10, the one chosen for the log, is finished.
    const runner_test::Result r = runner_test::kestrel({runner_test::kDemoElf, "--frames", "12"}, {"PS2_GS=gpu", "PS2_BATCH_LOG=10"});
    if (gpu_test::runner_without_adapter(r.err)) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("\n[batch] frame 10: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n[break] "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace batch_test
