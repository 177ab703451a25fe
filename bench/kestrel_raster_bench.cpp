// kestrel-raster-bench: the software rasteriser's speed, headless. Draws, through the GS register
// model, a 640 x 448 frame of small textured and blended triangles, then the demo's frame, and
// prints milliseconds per frame for each.
//   kestrel-raster-bench [TRIANGLES]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench_timing.hpp"
#include "gs.hpp"
#include "raster_scenes.hpp"

int main(int argc, char **argv) {
    const std::uint32_t triangles = argc >= 2 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 4000;
    // The software rasteriser alone draws.
    setenv("PS2_GS", "soft", 1);
    ps2::gs::reset();

    const auto per_frame_ms = [](int frames, auto &&draw) {
        draw(0);  // once to warm up
        const auto start = std::chrono::steady_clock::now();
        for (int f = 1; f <= frames; ++f) draw(f);
        return bench::seconds_since(start) * 1000.0 / frames;
    };
    const double field = per_frame_ms(20, [&](int f) { bench::triangle_field(triangles, bench::kSeed + f); });
    fmt::print("software rasteriser: {} x {} frame of {} small textured, blended triangles: {:.2f} ms per frame\n",
               bench::kFieldWidth, bench::kFieldHeight, triangles, field);
    const double demo = per_frame_ms(2000, [](int) { bench::demo_frame(); });
    fmt::print("software rasteriser: the demo's {} x {} frame: {:.3f} ms per frame\n", bench::kDemoWidth,
               bench::kDemoHeight, demo);
    return 0;
}
