// The runner's one hitch threshold and the per-thread processor time its reports use.
#include "hitch.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Hitch, ThresholdFromPs2HitchLog) {
    struct Case {
        const char *value;
        double ms;
    };
    // Unset and empty give 0. A word, or a number up to 1, gives 30; the larger numbers stand for
    // themselves.
    const Case cases[] = {{nullptr, 0}, {"", 0}, {"1", 30}, {"on", 30}, {"0", 30}, {"0.5", 30}, {"50", 50}, {"12.5", 12.5}};
    for (const Case &c : cases)
        EXPECT_EQ(ps2::hitch::threshold_from(c.value), c.ms) << (c.value != nullptr ? c.value : "unset");
}

TEST(Hitch, ThreadCpuTimeGrowsWithWork) {
    const double before = ps2::hitch::thread_cpu_ms();
    // Volatile keeps the loop from being optimised away, which would leave no work to measure.
    volatile double sink = 0;
    for (int i = 0; i < 20000000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
    const double after = ps2::hitch::thread_cpu_ms();
    EXPECT_GT(before, 0.0);
    EXPECT_GT(after, before);
}

TEST(Hitch, PictureTimesAreZeroUntilTheGpuPresents) {
    const ps2::hitch::PictureTimes &t = ps2::hitch::picture_times();
    // One sum covers the four times, as long as none is negative.
    EXPECT_EQ(t.flush_ms + t.acquire_ms + t.submit_ms + t.present_ms, 0.0);
}

}  // namespace
