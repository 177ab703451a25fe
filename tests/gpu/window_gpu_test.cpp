// The real runner's window with the GPU renderer: on SDL's dummy driver with PS2_SDL_RENDERER the
// threaded layout shows the pictures of display_async through SDL, and what the window shows at
// frame 5, or at the end of a run too short for any read-back to come back, is the golden picture;
// under Xvfb the window presents through WebGPU, also with FSR.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "demo/pictures.hpp"
#include "gpu_env.hpp"
#include "runtime/run_kestrel.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kGolden = std::string(KESTREL_SOURCE_DIR) + "/tests/demo/golden/demo.png";

struct Folder {
    fs::path path = fs::temp_directory_path() / ("kestrel-window-gpu-" + std::to_string(getpid()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

bool no_adapter(const std::string &err) { return has(err, "[gs] WebGPU unavailable") && !gpu_test::in_ci(); }

TEST(WindowGpu, SdlPath) {
    // The whole demo, and a run that ends after its first field: its only picture has not come
    // back from the GPU when the run ends, and still reaches the window before it closes. The
    // demo's picture stands from its first field on.
    struct Case {
        const char *what;
        int shot_frame;
        std::vector<std::string> args;
        bool demo_ends;
    };
    const Case cases[] = {
        {"the whole demo", 5, {}, true},
        {"one field", 1, {"--frames", "1"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Folder q;
        // Nearest scaling, so that each console pixel is a whole 6 x 6 square of the 960 x 720
        // window; paced by the clock, as a window run with sound is.
        std::vector<std::string> args = {runner_test::kDemoElf, "--window", "--quick-dir", q.path.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const runner_test::Result r = runner_test::kestrel(
            args, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "SDL_RENDER_SCALE_QUALITY=nearest", "PS2_GS=gpu",
                   "PS2_SDL_RENDERER=1", "PS2_PACE=clock", "PS2_PEEK=F0000,4", "PS2_VU_LIVE=0", "PS2_EE_LIVE=0",
                   "PS2_WINDOW_SHOT=" + std::to_string(c.shot_frame) + "," + q.path.string()});
        if (no_adapter(r.err)) GTEST_SKIP() << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(has(r.err, "[peek] 000F0000: 600DC0DE\n"), c.demo_ends) << r.err;
        EXPECT_TRUE(has(r.err, "[window] presenting through SDL\n")) << r.err;
        EXPECT_TRUE(has(r.err, " on Vulkan\n")) << r.err;
        pictures::Picture window, golden;
        std::string error;
        char shot[32];
        std::snprintf(shot, sizeof shot, "frame_%05d.ppm", c.shot_frame);
        ASSERT_TRUE(pictures::read_ppm((q.path / shot).string(), window, error)) << error << "\n" << r.err;
        ASSERT_TRUE(pictures::read_png(kGolden, golden, error)) << error;
        ASSERT_EQ(window.width, golden.width * 6);
        ASSERT_EQ(window.height, golden.height * 6);
        pictures::Picture centres;
        centres.width = golden.width;
        centres.height = golden.height;
        for (unsigned y = 0; y < golden.height; ++y)
            for (unsigned x = 0; x < golden.width; ++x)
                for (int k = 0; k < 3; ++k)
                    centres.rgb.push_back(window.rgb[3 * ((std::size_t{y} * 6 + 3) * window.width + x * 6 + 3) + k]);
        EXPECT_EQ(pictures::difference(centres, golden, 1), "");
    }
}

// The runner under xvfb-run with the GPU renderer presenting to the window; its standard error.
int run_under_xvfb(const fs::path &folder, const std::string &extra, std::string &err) {
    const std::string err_file = (folder / "err.txt").string();
    const std::string command = "env -u SDL_VIDEODRIVER SDL_AUDIODRIVER=dummy PS2_GS=gpu PS2_VU_LIVE=0 PS2_EE_LIVE=0 "
                                "PS2_PEEK=F0000,4 " +
                                extra + " xvfb-run -a " + runner_test::kBin + " " + runner_test::kDemoElf +
                                " --window --quick-dir " + folder.string() + " >/dev/null 2>" + err_file;
    const int status = std::system(command.c_str());
    std::ifstream in(err_file, std::ios::binary);
    err.assign(std::istreambuf_iterator<char>(in), {});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WindowGpu, XvfbPresentsThroughWebGpu) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) {
        if (gpu_test::in_ci()) FAIL() << "xvfb-run is needed under CI=true";
        GTEST_SKIP() << "xvfb-run is not installed";
    }
    const Folder q;
    for (const char *extra : {"", "PS2_FSR=1"}) {
        std::string err;
        const int code = run_under_xvfb(q.path, extra, err);
        if (no_adapter(err)) GTEST_SKIP() << err;
        EXPECT_EQ(code, 0) << extra << "\n" << err;
        EXPECT_TRUE(has(err, "[peek] 000F0000: 600DC0DE\n")) << err;
        EXPECT_TRUE(has(err, "[window] presenting through WebGPU\n")) << err;
        const auto line = err.find("[gpu] presenting with Mailbox (the surface offers ");
        ASSERT_NE(line, std::string::npos) << err;
        const std::string said = err.substr(line, err.find('\n', line) - line);
        EXPECT_EQ(said.substr(said.size() - 21), "frame latency default") << said;
        EXPECT_EQ(has(err, "[gpu] FSR 1 (EASU + RCAS) on\n"), *extra != 0) << err;
    }
}

}  // namespace
