// Presentation's decisions, no device needed: the letterbox, the present mode and its setting, the
// frame latency setting, the counting and reporting of failed or slow acquires, faked statuses, and
// the picture slots with the deinterlace blend and the clip of pictures larger than a slot.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gpu/batch.hpp"
#include "gpu/present.hpp"

using namespace ps2::gs::gpu;
using ps2::u32;

namespace {

// Matches may overlap, because the search resumes one character after each hit rather than after
// the whole part.
u32 count_of(const std::string &text, const std::string &part) {
    u32 n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(GpuPresent, Letterbox) {
    // Each row is a window size, the wide flag, and the expected bars and picture size. In 1920 x
    // 1080 a 4:3 picture is limited by height: 1080 * 4 / 3 = 1440 wide, leaving (1920 - 1440) / 2
    // = 240 at each side. In 1000 x 1000 it is limited by width: 750 lines with bars of 125. The
    // wide flag means 16:9, so 640 x 480 gives 360 lines. An empty window must give zeros, as a
    // NaN from a division would fail the comparison.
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
    // Without Mailbox on offer the unset choice falls to Immediate, so this list tells the
    // preferred mode from its fallback.
    const std::vector<M> two = {WGPUPresentMode_Fifo, WGPUPresentMode_Immediate};
    // An empty setting picks the default silently. A word that is unknown, or names a mode not
    // offered, ends at that same default but must be reported: "relaxed" is honoured with the full
    // list and refused with the short one. "FIFO" shows that case does not matter.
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
    // A value outside the named modes must still give a printable string.
    EXPECT_STREQ(present_mode_name(static_cast<M>(9)), "?");
    // Indexed by the numeric status, so the order matters; 0 and 7 lie on either side of the named
    // range.
    const char *statuses[] = {"unknown", "SuccessOptimal", "SuccessSuboptimal", "Timeout", "Outdated", "Lost", "Error", "unknown"};
    for (u32 s = 0; s < 8; ++s) EXPECT_STREQ(acquire_status_name(s), statuses[s]) << s;
    // This status is numbered far from the others, so the table loop above cannot reach it.
    EXPECT_STREQ(acquire_status_name(0x30001), "Occluded");

    // The frame latency cannot be set with this library: said once when asked for, never otherwise.
    testing::internal::CaptureStderr();
    // Null stands for a setting that is absent and must print nothing. The next two calls both ask
    // for a latency, yet the exact comparison below allows a single line, so the note must not
    // have been printed earlier in the same process.
    note_frame_latency(nullptr);
    note_frame_latency("2");
    note_frame_latency("3");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gpu] PS2_FRAME_LATENCY has no effect with this WebGPU library: ignored\n");
}

TEST(GpuPresent, AcquireFailures) {
    // Both counters are globals shared with other tests; the problem numbers and the timeout
    // sequence below hold only from zero.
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
    // This success must clear the run of timeouts. If it did not, the timeout before it would
    // count as the first and the second one after it would already ask for a reconfigure.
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
    // Seven timeouts, four statuses that reconfigure, one Occluded and one slow success make 13.
    // The successes after 2 ms and exactly 500 ms are not counted.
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
    // The line break straight after the number proves that a slow success is not reported as a
    // dropped picture.
    EXPECT_NE(err.find("status SuccessSuboptimal after 612 ms (problem 13)\n"), std::string::npos) << err;

    // Problems are reported for the first 20 and every 100th after.
    g_acquire_problems = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 250; ++i) note_acquire(kOutdated, 0);
    const std::string many = testing::internal::GetCapturedStderr();
    // Of 250 problems, numbers 1 to 20 are printed, then 100 and 200: 22 lines.
    EXPECT_EQ(count_of(many, "[present] getting the next screen picture"), 22u);
    // The closing bracket keeps this from matching "(problem 200)".
    EXPECT_NE(many.find("(problem 20)"), std::string::npos);
    EXPECT_EQ(many.find("(problem 21)"), std::string::npos);
    EXPECT_NE(many.find("(problem 200)"), std::string::npos);
}

}  // namespace

namespace {

TEST(GpuPresent, FakedStatusesAndStalls) {
    // A period of 0 is the parsed result for both an absent and a malformed setting.
    EXPECT_EQ(parse_fake_status(nullptr).period, 0u);
    EXPECT_EQ(parse_fake_status("four").period, 0u);
    // A setting reads status:period, so "4:10" replaces every tenth acquire with Outdated. Status
    // 0 is the exception: the acquire still goes ahead, but after a stall.
    const struct {
        const char *setting;
        bool acquires;  // on the tenth picture
        u32 status;
        bool reconfigure;
    } cases[] = {
        {"4:10", false, WGPUSurfaceGetCurrentTextureStatus_Outdated, true},
        {"3:10", false, WGPUSurfaceGetCurrentTextureStatus_Timeout, false},
        {"0:10", true, 0, false},
    };
    // Sets a known, short stall, which the elapsed time is measured against below.
    g_fake_stall_ms = 30;
    for (const auto &c : cases) {
        FakeStatus fake = parse_fake_status(c.setting);
        // Nine turns pass untouched, so the tenth, timed below, is the first one faked.
        for (int i = 1; i < 10; ++i) {
            u32 status = 0;
            EXPECT_TRUE(fake_turn(fake, status)) << c.setting << " picture " << i;
        }
        u32 status = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(fake_turn(fake, status), c.acquires) << c.setting;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(status, c.status) << c.setting;
        if (!c.acquires) {
            // With the run cleared, the faked Timeout is the first in a row and must drop its
            // picture without a reconfigure.
            g_timeouts_in_a_row = 0;
            g_acquire_problems = 0;
            testing::internal::CaptureStderr();
            EXPECT_EQ(note_acquire(status, 0), c.reconfigure) << c.setting;
            EXPECT_NE(testing::internal::GetCapturedStderr().find(": this picture is dropped"), std::string::npos);
        } else {
            // Only a lower bound is checked, since a busy host may make the stall longer.
            EXPECT_GE(ms, 30.0) << "the stall of " << c.setting;
        }
    }
}

TEST(GpuPresent, PictureSlotsBlendAndClip) {
    reset_batching();
    // Slot choice and blending depend on globals left by earlier pictures. Starting at field 0
    // with no previous picture makes the slot addresses below predictable.
    g_field = 0;
    g_have_previous = false;
    g_surface_width = 640;
    g_surface_height = 480;
    DisplaySource field;
    field.width = 640;
    field.height = 224;
    field.field_mode = true;
    // The first picture has nothing to blend with; the next field of the same size does and swaps
    // the slots; a change of size starts again.
    prepare_picture(field);
    EXPECT_EQ(g_blit_last.blend, 0u);
    // The two slots lie one after the other, g_field_words apart. The previous address names the
    // other slot even while blending is off.
    EXPECT_EQ(g_blit_last.current, g_copy_words);
    EXPECT_EQ(g_blit_last.previous, g_copy_words + g_field_words);
    EXPECT_EQ(g_blit_last.out_width, 640u);
    EXPECT_EQ(g_blit_last.out_height, 480u);
    prepare_picture(field);
    EXPECT_EQ(g_blit_last.blend, 1u);
    EXPECT_EQ(g_blit_last.current, g_copy_words + g_field_words);
    EXPECT_EQ(g_blit_last.previous, g_copy_words);
    // Still a field-mode source, so the changed height alone has to stop the blend.
    field.height = 448;
    prepare_picture(field);
    EXPECT_EQ(g_blit_last.blend, 0u);
    DisplaySource frame = field;
    // The size equals that of the picture before, leaving the mode as the only reason not to
    // blend.
    frame.field_mode = false;
    prepare_picture(frame);
    EXPECT_EQ(g_blit_last.blend, 0u) << "a frame-mode picture blended";

    // A source larger than a slot is cut to its top lines, with one line said.
    DisplaySource wide;
    wide.width = 2048;
    wide.height = 480;
    testing::internal::CaptureStderr();
    prepare_picture(wide);
    // The second call repeats the oversized picture so that the exact comparison of the message
    // also proves it is said once.
    prepare_picture(wide);
    const std::string err = testing::internal::GetCapturedStderr();
    // The cut height must agree in the blit, in the record of what was last shown and in the
    // parameters sent for the copy. At 2048 pixels a line, 256 lines are 524288 pixels, where the
    // full 480 would be 983040.
    EXPECT_EQ(g_blit_last.height, 256u);
    EXPECT_EQ(g_last_shown.height, 256u);
    // The records are stored as one flat run of words, so size / kParamWords - 1 is the index of
    // the newest; its word 6 carries the height.
    EXPECT_EQ(params_of(static_cast<u32>(g_param_records.size() / kParamWords - 1))[6], 256u);
    EXPECT_EQ(err,
              "[gpu] a displayed picture of 2048 x 480 pixels is larger than the renderer's picture area: only its top "
              "256 lines are shown\n");
    // Keeps the work queued by these pictures from reaching a later test.
    reset_batching();
}

}  // namespace
