/*
 * Checks the run options: a fresh record's defaults, the ordering of the frame list and the
 * copying of a record. `g_options` and the video options are shared by the whole process, and the
 * last test changes both without putting them back, so the defaults test has to run before it.
 */
#include <gtest/gtest.h>

#include "options.hpp"

namespace {

TEST(Options, FreshRecordDefaults) {
    const ps2::Options &o = ps2::g_options;
    EXPECT_TRUE(o.pal);
    EXPECT_FALSE(o.video_forced);
    EXPECT_EQ(o.frame_every, 60u);
    EXPECT_EQ(o.frames, 0u);
    EXPECT_TRUE(o.frame_at.empty());
    EXPECT_FALSE(o.on_frame);
    EXPECT_FALSE(o.record);
    EXPECT_EQ(o.rtc, 0u);
    EXPECT_EQ(ps2::video_options(), 0u);

    ps2::Press p;
    EXPECT_EQ(p.duration, 6u);
    ps2::AxisPress a;
    EXPECT_EQ(a.duration, 6u);
}

TEST(Options, FrameAtIsSortedWithoutRepeats) {
    ps2::Options o;
    o.frame_at = {300, 100, 300};
    ps2::normalise_frame_at(o);
    EXPECT_EQ(o.frame_at, (std::vector<std::uint64_t>{100, 300}));
}

TEST(Options, PalFlagCopiesAndAssigns) {
    ps2::Options o;
    o.pal = false;
    ps2::Options copy = o;
    EXPECT_FALSE(copy.pal);
    ps2::g_options = copy;
    EXPECT_FALSE(ps2::g_options.pal);
    ps2::set_video_options(4);
    EXPECT_EQ(ps2::video_options(), 4u);
}

}  // namespace
