// kestrel-raster-bench: the GS renderers' speed, headless. Draws, through the GS register model,
// the demo's frame and a 640 x 448 frame of small textured and blended triangles with the software
// rasteriser (mode 0) and with the GPU renderer alone (mode 2: the kicks, `flush`, and a wait until
// the GPU is idle), each warmed up and averaged over about a second, and prints one line per scene
// and scale with milliseconds per frame and how many times faster than real time (one NTSC field,
// 1/59.94 s) that is.
//   kestrel-raster-bench [TRIANGLES]
// Each GPU scale runs in a child process of its own (the renderer starts once per process); without
// a WebGPU adapter the GPU figures say so.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_timing.hpp"
#include "gpu.hpp"
#include "gs.hpp"
#include "raster_scenes.hpp"

namespace {

constexpr double kFieldMs = 1000.0 / 59.94;

// Milliseconds per frame: one frame to warm up, then frames until about a second has passed.
template <class Draw>
double per_frame_ms(Draw &&draw) {
    draw(0);
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    while (frames < 3 || bench::seconds_since(start) < 1.0) draw(++frames);
    return bench::seconds_since(start) * 1000.0 / frames;
}

struct Figures {
    double demo = -1;
    double field = -1;
};

Figures measure(std::uint32_t triangles, bool gpu) {
    auto frame = [gpu](auto &&scene) {
        return [gpu, scene](int f) {
            scene(f);
            if (gpu) ps2::gs::gpu::wait_idle();
        };
    };
    Figures out;
    out.demo = per_frame_ms(frame([](int) { bench::demo_frame(); }));
    out.field = per_frame_ms(frame([triangles](int f) { bench::triangle_field(triangles, bench::kSeed + f); }));
    return out;
}

// The GPU renderer's figures at `scale`, measured in a child process; negative when it could not
// start.
Figures gpu_figures(std::uint32_t triangles, unsigned scale) {
    int pipe_ends[2];
    Figures out;
    if (pipe(pipe_ends) != 0) return out;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        setenv("PS2_SCALE", std::to_string(scale).c_str(), 1);
        Figures f;
        if (ps2::gs::gpu::init(ps2::gs::gpu::kGpuOnly)) f = measure(triangles, true);
        (void)!write(pipe_ends[1], &f, sizeof f);
        std::fflush(nullptr);
        _exit(0);
    }
    close(pipe_ends[1]);
    if (child > 0 && read(pipe_ends[0], &out, sizeof out) != sizeof out) out = Figures{};
    close(pipe_ends[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return out;
}

std::string gpu_text(double ms) {
    if (ms < 0) return "GPU not available";
    return fmt::format("GPU {:.3f} ms ({:.0f}x real time)", ms, kFieldMs / ms);
}

}  // namespace

int main(int argc, char **argv) {
    const std::uint32_t triangles = argc >= 2 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 4000;
    // The software rasteriser alone draws here; the GPU children start their renderer themselves.
    setenv("PS2_GS", "soft", 1);
    ps2::gs::reset();
    const Figures gpu1 = gpu_figures(triangles, 1);
    const Figures gpu2 = gpu_figures(triangles, 2);
    const Figures soft = measure(triangles, false);
    const auto line = [](const char *scene, unsigned scale, double soft_ms, double gpu_ms) {
        fmt::print("GS renderer, {}, scale {}: software {:.3f} ms ({:.0f}x real time), {}\n", scene, scale, soft_ms,
                   kFieldMs / soft_ms, gpu_text(gpu_ms));
    };
    line("demo frame", 1, soft.demo, gpu1.demo);
    const std::string field = fmt::format("{} x {} frame of {} small textured, blended triangles", bench::kFieldWidth,
                                          bench::kFieldHeight, triangles);
    line(field.c_str(), 1, soft.field, gpu1.field);
    line(field.c_str(), 2, soft.field, gpu2.field);
    return 0;
}
