// The real program: "--render" of settings pages compared with golden pictures, its refusals, the
// window ended by SIGTERM with the dummy and the X11 video drivers, and the icon it makes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/picture.hpp"
#include "launcher/util.hpp"

namespace {

namespace fs = std::filesystem;
using launcher_test::get;
using launcher_test::Installation;
using launcher_test::put;
using launcher_test::RenderCase;
using launcher_test::Rgb;

std::string hex(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", rgb & 0xFFFFFFu);
    return text;
}

// Starts a program with these arguments and extra environment entries; its pid.
pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const std::string &e : env) ::putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for the process (two minutes at most, for a loaded machine): its exit code, or -1.
int wait_for(pid_t pid) {
    for (int i = 0; i < 1200; ++i) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

std::string corvid(const Installation &inst) {
    const std::string program = inst / "Corvid";
    if (!fs::exists(program)) fs::copy_file(KESTREL_BINARY_DIR "/bin/Corvid", program);
    return program;
}

TEST(LauncherRender, PagesEqualTheirGoldenPictures) {
    Installation inst;
    const std::string kept = KESTREL_BINARY_DIR "/tests/launcher-render";
    fs::create_directories(kept);
    for (const RenderCase &c : launcher_test::kGoldenRenders) {
        const std::string name = launcher_test::golden_name(c);
        SCOPED_TRACE(name);
        const std::string bmp = kept + "/" + name.substr(0, name.size() - 4) + ".bmp";  // kept for a look
        ASSERT_EQ(launcher_test::render(inst.dir(), c, bmp), 0);
        const std::string data = get(bmp);
        ASSERT_EQ(data.size(), 1654614u);
        ASSERT_EQ(data.substr(0, 2), "BM");
        Rgb got, golden;
        std::string error;
        ASSERT_TRUE(launcher_test::read_bmp(data, got, error)) << error;
        ASSERT_EQ(got.width, 540);
        ASSERT_EQ(got.height, 766);
        ASSERT_TRUE(launcher_test::read_png(KESTREL_SOURCE_DIR "/tests/launcher/golden/" + name, golden));
        ASSERT_EQ(golden.width, 540);
        ASSERT_EQ(golden.height, 766);
        for (std::size_t i = 0; i < got.pixels.size(); ++i) {
            if (got.pixels[i] != golden.pixels[i]) {
                ADD_FAILURE() << "first difference at x " << i % 540 << ", y " << i / 540 << ": " << hex(got.pixels[i])
                              << " where the golden picture has " << hex(golden.pixels[i])
                              << "; the picture painted is " << bmp;
                break;
            }
        }
    }
}

TEST(LauncherRender, Refusals) {
    Installation inst;
    const std::string program = corvid(inst);
    struct Case {
        std::vector<std::string> args;  // after "--render"
        int code;
    };
    const Case cases[] = {
        {{" 1", "+1", "-4", inst / "negative-row.bmp"}, 0},  // blanks and signs; a negative row scrolls nothing
        {{"3", "0", "3", inst / "tab.bmp"}, 1},
        {{"0", "2", "3", inst / "device.bmp"}, 1},
        {{"0", "0", "3", inst / "no/such/folder/p.bmp"}, 1},
        {{"0", "0", "3", "/dev/full"}, 1},  // created, but the picture does not fit
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {program, "--render"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(wait_for(spawn(args)), c.code) << c.args.back();
    }
    EXPECT_EQ(get(inst / "negative-row.bmp").size(), 1654614u);
    EXPECT_FALSE(fs::exists(inst / "tab.bmp"));
    // Without a game there is nothing to paint.
    put(inst / "games.txt", "");
    EXPECT_EQ(wait_for(spawn({program, "--render", "0", "0", "3", inst / "empty.bmp"})), 1);
    EXPECT_FALSE(fs::exists(inst / "empty.bmp"));
}

// Whether process `pid` catches SIGTERM yet (the SigCgt mask of its status).
bool catches_sigterm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// The window runs until SIGTERM, which ends it with exit code 0.
TEST(LauncherWindow, SigtermEndsTheWindowWithZero) {
    Installation inst;
    const std::string program = corvid(inst);
    const pid_t pid = spawn({program}, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"});
    // A loaded machine can take a while to start it: the signal is sent once it is caught.
    for (int i = 0; i < 600 && !catches_sigterm(pid) && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the window did not stay open";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid), 0);
    // The same with SDL's X11 driver on a virtual display, where xvfb-run is at hand. The X11, GL
    // and D-Bus libraries under SDL keep a few allocations to the end, which the leak checker of the
    // sanitizer build would count as the launcher's: it is off for this run (the run above and the
    // in-process tests check the launcher's own memory).
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
    const std::string script =
        "'" + program + "' & pid=$!; i=0; "
        "while [ $i -lt 600 ] && kill -0 $pid 2>/dev/null && "
        "[ $(( 0x$(awk '/^SigCgt:/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0) & 0x4000 )) -eq 0 ]; "
        "do sleep 0.1; i=$((i + 1)); done; sleep 1; kill -0 $pid || exit 90; kill -TERM $pid; wait $pid";
    EXPECT_EQ(wait_for(spawn({"xvfb-run", "-a", "sh", "-c", script},
                             {"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "ASAN_OPTIONS=detect_leaks=0"})),
              0);
}

// The program in window mode makes covers/icon.ico from covers/icon.png (no picture service is
// named), and never touches its own executable.
TEST(LauncherIcon, TheProgramMakesIconIcoAndLeavesItselfAlone) {
    Installation inst;
    const std::string program = corvid(inst);
    fs::copy_file(inst / "covers/gamea.png", inst / "covers/icon.png");
    const pid_t pid = spawn({program}, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"});
    for (int i = 0; i < 600 && !fs::exists(inst / "covers/icon.ico"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid), 0);
    const std::string ico = get(inst / "covers/icon.ico");
    ASSERT_GT(ico.size(), 70u);
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\4\0", 6));
    EXPECT_EQ(ico.substr(6 + 12, 4), std::string("\x46\0\0\0", 4));  // the first image at 70
    EXPECT_EQ(get(program), get(KESTREL_BINARY_DIR "/bin/Corvid"));
    EXPECT_FALSE(fs::exists(program + ".old"));
}

}  // namespace
