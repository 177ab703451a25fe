/*
 * Turns PS2_HITCH_LOG into one cached threshold, and holds the timings of the last picture and the
 * presentation step under way for hitch reports to read.
 */
#include "hitch.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "os/os.hpp"

namespace ps2::hitch {

double threshold_from(const char *value) {
    if (value == nullptr || *value == '\0') return 0.0;
    const double ms = std::atof(value);
    // Even "0" gives 30 here, so writing 0 does not turn the reports off.
    return ms <= 1.0 ? 30.0 : ms;
}

double threshold_ms() {
    static const double ms = threshold_from(std::getenv("PS2_HITCH_LOG"));
    return ms;
}

bool on() { return threshold_ms() > 0.0; }

double thread_cpu_ms() { return os::thread_cpu_ms(); }

PictureTimes &picture_times() {
    static PictureTimes times;
    return times;
}

namespace {
std::atomic<const char *> g_stage{nullptr};
std::atomic<double> g_stage_start{0.0};
}  // namespace

void set_present_stage(const char *stage) {
    const double now = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // The start time is stored before the release store of the name, so a reader that acquires the
    // new name sees that step's start or a later one.
    g_stage_start.store(now, std::memory_order_relaxed);
    g_stage.store(stage, std::memory_order_release);
}

const char *present_stage(double &started_ms) {
    const char *stage = g_stage.load(std::memory_order_acquire);
    started_ms = g_stage_start.load(std::memory_order_relaxed);
    return stage;
}

}  // namespace ps2::hitch
