// The real runner with a window: the threaded layout on SDL's dummy video driver and under Xvfb with
// the X11 driver, the one-thread layout with its frame dumps, keys.ini made and then read, the
// pacing modes from the shell, and a pad script played through the runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo/pictures.hpp"
#include "runtime/run_kestrel.hpp"

namespace {

namespace fs = std::filesystem;
using runner_test::kDemoElf;
using runner_test::kestrel;
using runner_test::Result;

const std::string kGolden = std::string(KESTREL_SOURCE_DIR) + "/tests/demo/golden/demo.png";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int count(const std::string &text, const std::string &part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string slurp(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Folder {
    fs::path path = fs::temp_directory_path() / ("kestrel-window-run-" + std::to_string(getpid()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
};

// A window run on the dummy drivers, without the live builds (nothing to build for the demo).
std::vector<std::string> window_env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "PS2_PEEK=F0000,4",
                                    "PS2_VU_LIVE=0", "PS2_EE_LIVE=0"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

TEST(WindowLayout, ThreadedRunMakesKeysIniThenReadsIt) {
    const Folder q;
    const std::string keys = (q.path / "keys.ini").string();
    Result r = kestrel({kDemoElf, "--window", "--quick-dir", q.path.string()}, window_env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[window] presenting through SDL\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[audio] sound device")) << r.err;
    EXPECT_TRUE(has(r.err, "[keys] wrote " + keys + " with the default keys\n")) << r.err;
    const std::string made = slurp(keys);
    EXPECT_FALSE(made.empty());

    r = kestrel({kDemoElf, "--window", "--quick-dir", q.path.string()}, window_env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[keys] " + keys + ": read, 0 problems; mouse stick off\n")) << r.err;
    EXPECT_FALSE(has(r.err, "[keys] wrote")) << r.err;
    EXPECT_EQ(slurp(keys), made);
}

// A pad script played on a virtual controller in a threaded window run: SDL reports it, it goes into
// port 1, and its A button reaches the port as Cross from frame 5 to frame 15.
TEST(PadScript, PlaysThroughTheRunner) {
    const Folder q;
    const std::string script = std::string(KESTREL_SOURCE_DIR) + "/tests/runtime/data/pad_two_steps.txt";
    const Result r = kestrel({kDemoElf, "--window", "--quick-dir", q.path.string()},
                             window_env({"PS2_GS=soft", "PS2_PACE=clock", "PS2_PAD_SCRIPT=" + script, "PS2_PAD_LOG=1"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[pad] playing 2 steps from " + script + " on virtual controllers\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[pad] kestrel virtual controller 0 (virtual) in port 1\n")) << r.err;
    const auto down = r.err.find(" port 1 buttons 4000 cross, ");
    ASSERT_NE(down, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" port 1 buttons 0000 none, ", down), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "[pad] frame "), 2) << r.err;
}

TEST(WindowLayout, OneThreadPicture) {
    const Folder q;
    const fs::path frames = q.path / "frames";
    fs::create_directories(frames);
    const Result r = kestrel(
        {kDemoElf, "--window", "--quick-dir", q.path.string(), "--frames-dir", frames.string(), "--frame-at", "20"},
        window_env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[window] presenting through SDL\n")) << r.err;
    pictures::Picture got, golden;
    std::string error;
    ASSERT_TRUE(pictures::read_ppm((frames / "frame_00020.ppm").string(), got, error)) << error;
    ASSERT_TRUE(pictures::read_png(kGolden, golden, error)) << error;
    EXPECT_EQ(pictures::difference(got, golden), "");
}

TEST(WindowLayout, Xvfb) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
    const Folder q;
    const std::string err_file = (q.path / "err.txt").string();
    // SDL's X11 driver on a virtual display; the runner's own switches as in the other runs.
    const std::string command = "env -u SDL_VIDEODRIVER SDL_AUDIODRIVER=dummy PS2_GS=soft PS2_VU_LIVE=0 "
                                "PS2_EE_LIVE=0 PS2_PEEK=F0000,4 xvfb-run -a " +
                                runner_test::kBin + " " + kDemoElf + " --window --quick-dir " + q.path.string() +
                                " >/dev/null 2>" + err_file;
    const int status = std::system(command.c_str());
    const std::string err = slurp(err_file);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_TRUE(has(err, "[window] presenting through SDL\n")) << err;
    EXPECT_TRUE(has(err, "[peek] 000F0000: 600DC0DE\n")) << err;
}

TEST(WindowLayout, PacingModesFromTheShell) {
    const Folder q;
    // The demo's 30 fields at 59.94 a second take at least half a second by the clock.
    const auto start = std::chrono::steady_clock::now();
    Result r = kestrel({kDemoElf, "--window", "--quick-dir", q.path.string()}, window_env({"PS2_PACE=clock"}));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GE(seconds, 0.4) << r.err;
    EXPECT_FALSE(has(r.err, "PS2_NO_LIMIT")) << r.err;

    r = kestrel({kDemoElf, "--window", "--quick-dir", q.path.string()}, window_env({"PS2_NO_LIMIT=1"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err,
                    "[pace] PS2_NO_LIMIT is set: the game runs with no speed limit; the sound plays out of step\n"),
              1)
        << r.err;
}

}  // namespace
