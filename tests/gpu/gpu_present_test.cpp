// Presentation's decisions, no device needed: the letterbox, the present mode and its setting, the
// frame latency setting, and the counting and reporting of failed or slow acquires.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/present.hpp"

using namespace ps2::gs::gpu;
using ps2::u32;

namespace {

u32 count_of(const std::string &text, const std::string &part) {
    u32 n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(GpuPresent, Letterbox) {
    const struct {
        float w, h;
        bool wide;
        float x, y;
        u32 out_w, out_h;
    } cases[] = {
        {1920, 1080, false, 240, 0, 1440, 1080}, {1920, 1080, true, 0, 0, 1920, 1080},
        {1000, 1000, false, 0, 125, 1000, 750},  {640, 480, true, 0, 60, 640, 360},
        {640, 480, false, 0, 0, 640, 480},       {0, 0, false, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        const Letterbox box = letterbox(c.w, c.h, c.wide);
        EXPECT_FLOAT_EQ(box.x, c.x) << c.w << "x" << c.h << " " << c.wide;
        EXPECT_FLOAT_EQ(box.y, c.y) << c.w << "x" << c.h << " " << c.wide;
        EXPECT_EQ(box.out_width, c.out_w) << c.w << "x" << c.h << " " << c.wide;
        EXPECT_EQ(box.out_height, c.out_h) << c.w << "x" << c.h << " " << c.wide;
    }
}

TEST(GpuPresent, ModeChoiceAndNames) {
    using M = WGPUPresentMode;
    const std::vector<M> all = {WGPUPresentMode_Fifo, WGPUPresentMode_FifoRelaxed, WGPUPresentMode_Immediate,
                                WGPUPresentMode_Mailbox};
    const std::vector<M> two = {WGPUPresentMode_Fifo, WGPUPresentMode_Immediate};
    const struct {
        const std::vector<M> *offered;
        const char *asked;
        M mode;
        bool reported;
    } cases[] = {
        {&two, "", WGPUPresentMode_Immediate, false},      {&all, "", WGPUPresentMode_Mailbox, false},
        {&all, "FIFO", WGPUPresentMode_Fifo, false},       {&all, "relaxed", WGPUPresentMode_FifoRelaxed, false},
        {&two, "relaxed", WGPUPresentMode_Immediate, true}, {&all, "vsync", WGPUPresentMode_Mailbox, true},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(choose_present_mode(*c.offered, c.asked), c.mode) << c.asked;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.reported)
            EXPECT_NE(err.find("[gpu] PS2_PRESENT_MODE=" + std::string(c.asked) +
                               " is not fifo, relaxed, mailbox or immediate, or this surface does not offer it: ignored\n"),
                      std::string::npos)
                << err;
        else
            EXPECT_EQ(err, "") << c.asked;
    }
    EXPECT_STREQ(present_mode_name(WGPUPresentMode_Fifo), "Fifo");
    EXPECT_STREQ(present_mode_name(WGPUPresentMode_FifoRelaxed), "FifoRelaxed");
    EXPECT_STREQ(present_mode_name(WGPUPresentMode_Immediate), "Immediate");
    EXPECT_STREQ(present_mode_name(WGPUPresentMode_Mailbox), "Mailbox");
    EXPECT_STREQ(present_mode_name(static_cast<M>(9)), "?");
    const char *statuses[] = {"unknown", "SuccessOptimal", "SuccessSuboptimal", "Timeout", "Outdated", "Lost", "Error", "unknown"};
    for (u32 s = 0; s < 8; ++s) EXPECT_STREQ(acquire_status_name(s), statuses[s]) << s;
    EXPECT_STREQ(acquire_status_name(0x30001), "Occluded");

    // The frame latency cannot be set with this library: said once when asked for, never otherwise.
    testing::internal::CaptureStderr();
    note_frame_latency(nullptr);
    note_frame_latency("2");
    note_frame_latency("3");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gpu] PS2_FRAME_LATENCY has no effect with this WebGPU library: ignored\n");
}

TEST(GpuPresent, AcquireFailures) {
    g_timeouts_in_a_row = 0;
    g_acquire_problems = 0;
    constexpr u32 kOk = WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal, kTimeout = WGPUSurfaceGetCurrentTextureStatus_Timeout,
                  kOutdated = WGPUSurfaceGetCurrentTextureStatus_Outdated;
    testing::internal::CaptureStderr();
    // Two timeouts drop two pictures; the third reconfigures; a timeout after another status starts
    // the count again.
    EXPECT_FALSE(note_acquire(kTimeout, 1));
    EXPECT_FALSE(note_acquire(kTimeout, 1));
    EXPECT_TRUE(note_acquire(kTimeout, 1));
    EXPECT_FALSE(note_acquire(kTimeout, 1));
    EXPECT_FALSE(note_acquire(kOk, 2));
    EXPECT_FALSE(note_acquire(kTimeout, 1));
    EXPECT_FALSE(note_acquire(kTimeout, 1));
    EXPECT_TRUE(note_acquire(kTimeout, 1));
    // Outdated, Lost, Error and unnamed statuses reconfigure at once; Occluded never.
    for (const u32 s : {kOutdated, 5u, 6u, 77u}) EXPECT_TRUE(note_acquire(s, 3)) << s;
    EXPECT_FALSE(note_acquire(WGPUSurfaceGetCurrentTextureStatus_Occluded, 3));
    // A success is a problem only after more than 500 ms, and the picture is kept.
    EXPECT_FALSE(note_acquire(kOk, 500));
    EXPECT_FALSE(note_acquire(WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal, 612));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_acquire_problems, 13u);
    EXPECT_NE(err.find("[present] getting the next screen picture: status Timeout after 1 ms (problem 1): this picture is "
                       "dropped\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("status Timeout after 1 ms (problem 3): this picture is dropped, the swap chain is made again\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("status unknown after 3 ms (problem 11): this picture is dropped, the swap chain is made again\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("status Occluded after 3 ms (problem 12): this picture is dropped\n"), std::string::npos) << err;
    EXPECT_NE(err.find("status SuccessSuboptimal after 612 ms (problem 13)\n"), std::string::npos) << err;

    // Problems are reported for the first 20 and every 100th after.
    g_acquire_problems = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 250; ++i) note_acquire(kOutdated, 0);
    const std::string many = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(many, "[present] getting the next screen picture"), 22u);
    EXPECT_NE(many.find("(problem 20)"), std::string::npos);
    EXPECT_EQ(many.find("(problem 21)"), std::string::npos);
    EXPECT_NE(many.find("(problem 200)"), std::string::npos);
}

}  // namespace
