#include "hitch.hpp"

#include <cstdlib>

#include "os/os.hpp"

namespace ps2::hitch {

double threshold_from(const char *value) {
    if (value == nullptr || *value == '\0') return 0.0;
    const double ms = std::atof(value);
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

}  // namespace ps2::hitch
