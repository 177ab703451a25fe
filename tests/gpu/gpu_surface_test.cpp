// The window surface on a real X server: an Xvfb of the test's own, an SDL window on the X11 driver,
// its surface attached, a known picture presented with the crisp look, and the window's contents
// taken with xwd and read here: exact quadrant colours, every console pixel a 2 x 2 square, the
// 16:9 letterbox, what the surface offers, and a true-colour picture shown in place of the 16-bit
// buffer it was copied to. The screenshots are kept under build/tests/pictures/.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "demo/pictures.hpp"
#include "gif.hpp"
#include "gpu/batch.hpp"
#include "gpu/present.hpp"
#include "gpu_env.hpp"
#include "gs.hpp"
#include "options.hpp"
#include "wide.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace ps2;
using namespace ps2::gs::gpu;

// The first program of that name on the PATH; empty when there is none.
std::string on_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out = {}) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// An Xvfb of this test's own on a free display number, ended by its process id.
struct Xvfb {
    pid_t pid = -1;
    int display = -1;
    bool start(const std::string &binary) {
        for (int n = 90 + getpid() % 50; n < 400; ++n) {
            if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
                continue;
            pid = spawn({binary, ":" + std::to_string(n), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
            if (pid < 0) return false;
            for (int i = 0; i < 200; ++i) {
                if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                    display = n;
                    return true;
                }
                if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // it lost the race for the number
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            stop();
        }
        return false;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Xvfb() { stop(); }
};

// An XWD file (ZPixmap, 24 or 32 bits a pixel) read into RGB pixels.
bool read_xwd(const std::string &path, pictures::Picture &out, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    auto card = [&](size_t i) {
        const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + 4 * i;
        return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3];
    };
    if (data.size() < 100) return error = "short file", false;
    const u32 header = card(0), format = card(2), width = card(4), height = card(5), order = card(7), bits = card(11),
              line = card(12), red = card(14), green = card(15), blue = card(16), colours = card(19);
    if (format != 2 || (bits != 32 && bits != 24)) return error = "not a 24 or 32-bit ZPixmap", false;
    const size_t start = header + size_t{colours} * 12;
    if (data.size() < start + size_t{line} * height) return error = "pixels cut short", false;
    auto shift = [](u32 mask) { return mask == 0 ? 0 : __builtin_ctz(mask); };
    out.width = width;
    out.height = height;
    out.rgb.resize(size_t{width} * height * 3);
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x) {
            const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + start + size_t{y} * line + x * (bits / 8);
            u32 v = 0;
            for (u32 b = 0; b < bits / 8; ++b) v |= order == 0 ? u32{p[b]} << (8 * b) : u32{p[b]} << (8 * (bits / 8 - 1 - b));
            u8 *o = &out.rgb[(size_t{y} * width + x) * 3];
            o[0] = static_cast<u8>((v & red) >> shift(red));
            o[1] = static_cast<u8>((v & green) >> shift(green));
            o[2] = static_cast<u8>((v & blue) >> shift(blue));
        }
    return true;
}

// The console picture: four coloured quadrants and, on row 100, a one-pixel checkerboard.
constexpr u32 kWidth = 320, kHeight = 240, kCheckRow = 100;
u32 console_pixel(u32 x, u32 y) {
    if (y == kCheckRow) return (x & 1) != 0 ? 0xFFFFFFFF : 0xFF000000;
    const bool right = x >= kWidth / 2, bottom = y >= kHeight / 2;
    if (!bottom) return right ? 0xFF00FF00 : 0xFF0000FF;  // green, red (red in the low byte)
    return right ? 0xFF00FFFF : 0xFFFF0000;              // yellow, blue
}

// A 320-pixel-wide buffer at `block` filled with `bytes` through the GS model.
void upload(u32 block, u32 psm, const std::vector<u8> &bytes) {
    std::vector<u64> words;
    auto ad = [&](u32 reg, u64 value) {
        words.push_back(value);
        words.push_back(reg);
    };
    words.push_back(4 | u64{1} << 60);  // A+D, 4 registers
    words.push_back(0xE);
    ad(gs::kBitbltbuf, u64{block} << 32 | u64{kWidth / 64} << 48 | u64{psm} << 56);
    ad(gs::kTrxpos, 0);
    ad(gs::kTrxreg, u64{kWidth} | u64{kHeight} << 32);
    ad(gs::kTrxdir, 0);
    const u32 qwc = static_cast<u32>(bytes.size() / 16);
    words.push_back(qwc | u64{1} << 15 | u64{2} << 58);  // IMAGE, end of packet
    words.push_back(0);
    const size_t at = words.size();
    words.resize(at + 2 * size_t{qwc});
    std::memcpy(words.data() + at, bytes.data(), bytes.size());
    gif::render(3, reinterpret_cast<const u8 *>(words.data()), static_cast<u32>(words.size() / 2));
}

// The picture as a 32-bit frame buffer at block 0.
void upload_picture() {
    std::vector<u8> bytes(size_t{kWidth} * kHeight * 4);
    for (u32 y = 0; y < kHeight; ++y)
        for (u32 x = 0; x < kWidth; ++x) {
            const u32 pixel = console_pixel(x, y);
            std::memcpy(&bytes[(size_t{y} * kWidth + x) * 4], &pixel, 4);
        }
    upload(0, gs::kCt32, bytes);
}

DisplaySource picture_source() {
    DisplaySource source;
    source.buffer_width = kWidth / 64;
    source.width = kWidth;
    source.height = kHeight;
    return source;
}

// Presents the picture (or `source`) and takes the window's contents.
bool shoot(const std::string &xwd, Uint32 window, const fs::path &file, pictures::Picture &shot, std::string &error,
           const DisplaySource &source = picture_source()) {
    // A few presents, so that the window shows one whatever the swap chain holds back.
    for (int i = 0; i < 3; ++i) {
        SDL_PumpEvents();
        present(source);
    }
    wait_idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t pid = spawn({xwd, "-id", std::to_string(window), "-silent"}, file.string());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return error = "xwd failed", false;
    return read_xwd(file.string(), shot, error);
}

u32 shot_pixel(const pictures::Picture &p, u32 x, u32 y) {
    const u8 *o = &p.rgb[(size_t{y} * p.width + x) * 3];
    return u32{o[0]} | u32{o[1]} << 8 | u32{o[2]} << 16 | 0xFF000000u;
}

// The window pixels of a 640 x 480 shot that differ from the console picture drawn in crisp 2 x 2
// squares (the first few reported).
u32 differences(const pictures::Picture &shot) {
    u32 wrong = 0;
    for (u32 y = 0; y < 480; ++y)
        for (u32 x = 0; x < 640; ++x)
            if ((shot_pixel(shot, x, y) & 0xFFFFFF) != (console_pixel(x / 2, y / 2) & 0xFFFFFF) && wrong++ < 5)
                ADD_FAILURE() << "window pixel " << x << "," << y << " is " << std::hex << shot_pixel(shot, x, y)
                              << ", console pixel " << std::dec << x / 2 << "," << y / 2 << " is " << std::hex
                              << console_pixel(x / 2, y / 2);
    return wrong;
}

TEST(GpuSurface, XvfbScreenshot) {
    const std::string xvfb = on_path("Xvfb"), xwd = on_path("xwd");
    if (xvfb.empty() || xwd.empty()) {
        if (gpu_test::in_ci()) FAIL() << "Xvfb and xwd are needed under CI=true";
        GTEST_SKIP() << "no Xvfb or xwd here";
    }
    Xvfb server;
    ASSERT_TRUE(server.start(xvfb)) << "Xvfb did not start";
    setenv("DISPLAY", (":" + std::to_string(server.display)).c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *window = SDL_CreateWindow("kestrel surface test", 0, 0, 640, 480, SDL_WINDOW_SHOWN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_EQ(SDL_GetWindowWMInfo(window, &info), SDL_TRUE);
    ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);

    std::string log;
    GPU_TEST_START(log);
    reset_batching();
    SurfaceTarget target;
    target.kind = kWindowX11;
    target.instance = info.info.x11.display;
    target.window_number = static_cast<u64>(info.info.x11.window);
    target.width = 640;
    target.height = 480;
    testing::internal::CaptureStderr();
    const bool attached = attach_surface(target);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(attached) << said;
    EXPECT_TRUE(std::count(g_surface_formats.begin(), g_surface_formats.end(), WGPUTextureFormat_BGRA8Unorm) == 1) << said;
    for (const WGPUPresentMode m : {WGPUPresentMode_Fifo, WGPUPresentMode_FifoRelaxed, WGPUPresentMode_Immediate, WGPUPresentMode_Mailbox})
        EXPECT_EQ(std::count(g_surface_modes.begin(), g_surface_modes.end(), m), 1) << present_mode_name(m) << "\n" << said;
    EXPECT_NE(said.find("[gpu] presenting with Mailbox (the surface offers "), std::string::npos) << said;
    EXPECT_NE(said.find("), frame latency default\n"), std::string::npos) << said;

    upload_picture();
    set_video_options(0);  // crisp
    const fs::path folder = fs::path(KESTREL_BINARY_DIR) / "tests" / "pictures";
    fs::create_directories(folder);
    const Uint32 id = static_cast<Uint32>(info.info.x11.window);
    pictures::Picture shot;
    std::string error;
    ASSERT_TRUE(shoot(xwd, id, folder / "surface-4x3.xwd", shot, error)) << error;
    ASSERT_TRUE(pictures::write_png((folder / "surface-4x3.png").string(), shot, error)) << error;
    ASSERT_EQ(shot.width, 640u);
    ASSERT_EQ(shot.height, 480u);
    EXPECT_EQ(differences(shot), 0u) << "(the screenshot is build/tests/pictures/surface-4x3.png)";

    // 16:9: 640 x 360 between black bars of 60 rows.
    g_options.widescreen = true;
    update_wide();
    ASSERT_TRUE(shoot(xwd, id, folder / "surface-16x9.xwd", shot, error)) << error;
    ASSERT_TRUE(pictures::write_png((folder / "surface-16x9.png").string(), shot, error)) << error;
    for (u32 y : {0u, 59u, 420u, 479u})
        for (u32 x : {0u, 320u, 639u}) EXPECT_EQ(shot_pixel(shot, x, y) & 0xFFFFFF, 0u) << x << "," << y;
    for (u32 x : {10u, 630u}) {
        EXPECT_EQ(shot_pixel(shot, x, 62) & 0xFFFFFF, console_pixel(x / 2, 1) & 0xFFFFFF) << x;
        EXPECT_EQ(shot_pixel(shot, x, 417) & 0xFFFFFF, console_pixel(x / 2, kHeight - 2) & 0xFFFFFF) << x;
    }
    g_options.widescreen = false;
    update_wide();

    // True colour: a 16-bit buffer of one colour is shown; once the 32-bit picture is copied into it,
    // the window shows the 32-bit picture, every pixel; once that is forgotten, the 16-bit buffer.
    constexpr u32 kBits16 = 0x500;  // after the 32-bit picture's 40 pages
    constexpr u16 kColour16 = 12 | 20 << 5 | 28 << 10;
    const std::vector<u16> colours(size_t{kWidth} * kHeight, kColour16);
    std::vector<u8> bytes(colours.size() * 2);
    std::memcpy(bytes.data(), colours.data(), bytes.size());
    upload(kBits16, gs::kCt16, bytes);
    DisplaySource buffer16 = picture_source();
    buffer16.base = kBits16;
    buffer16.psm = gs::kCt16;
    const u32 shown16 = gs::widen16(kColour16);
    const auto all_16_bit = [&] {
        for (u32 y : {0u, 200u, 479u})
            for (u32 x : {0u, 320u, 639u}) EXPECT_EQ(shot_pixel(shot, x, y) & 0xFFFFFF, shown16) << x << "," << y;
    };
    g_true_color = true;
    ASSERT_TRUE(shoot(xwd, id, folder / "surface-16.xwd", shot, error, buffer16)) << error;
    all_16_bit();
    true_color_copy(kBits16, 0, kWidth / 64, gs::kCt32);
    ASSERT_TRUE(shoot(xwd, id, folder / "surface-true-colour.xwd", shot, error, buffer16)) << error;
    ASSERT_TRUE(pictures::write_png((folder / "surface-true-colour.png").string(), shot, error)) << error;
    EXPECT_EQ(differences(shot), 0u) << "(the screenshot is build/tests/pictures/surface-true-colour.png)";
    true_color_forget(kBits16);
    ASSERT_TRUE(shoot(xwd, id, folder / "surface-16.xwd", shot, error, buffer16)) << error;
    all_16_bit();
    g_true_color = false;

    SDL_DestroyWindow(window);
    SDL_Quit();
    fs::remove(folder / "surface-4x3.xwd");
    fs::remove(folder / "surface-16x9.xwd");
    fs::remove(folder / "surface-16.xwd");
    fs::remove(folder / "surface-true-colour.xwd");
}

}  // namespace
