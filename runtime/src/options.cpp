/*
 * Keeps the shared options record and, separately, an atomic word for the picture look.
 */
#include "options.hpp"

#include <algorithm>

namespace ps2 {

Options g_options;

namespace {
std::atomic<std::uint32_t> g_video_options{0};
}  // namespace

void normalise_frame_at(Options &options) {
    // unique drops only equal neighbours, so sorting comes first: 90, 30, 90 becomes 30, 90.
    auto &v = options.frame_at;
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

void set_video_options(std::uint32_t value) { g_video_options.store(value, std::memory_order_relaxed); }

std::uint32_t video_options() { return g_video_options.load(std::memory_order_relaxed); }

}  // namespace ps2
