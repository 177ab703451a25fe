// The window host's pieces: the title, the PS2_LOOK and resolution settings, pictures shown in an
// SDL window on the dummy video driver and read back, pacing on a simulated clock, the speed line,
// the frame log, and keys.ini as the host reads and rewrites it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keys_file.hpp"
#include "options.hpp"
#include "pace.hpp"
#include "window.hpp"

namespace {

namespace fs = std::filesystem;
using ps2::u32;
using ps2::u64;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string slurp(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path &file, const std::string &text) { std::ofstream(file, std::ios::binary) << text; }

struct Folder {
    fs::path path = fs::temp_directory_path() / ("kestrel-window-" + std::to_string(getpid()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
};

// ---- The title ----

TEST(WindowHost, Title) {
    struct Case {
        const char *game, *notice, *speed, *title;
    };
    const Case cases[] = {
        {"", "", "Aerie", "Aerie"},
        {"Vellumgate", "", "Aerie", "Vellumgate   |   Aerie"},
        {"Vellumgate", "F1 = menu", "Aerie  60.0 fps", "Vellumgate   |   F1 = menu   |   Aerie  60.0 fps"},
        {"", "Saved", "Aerie", "Saved   |   Aerie"},
        {"Vellumgate", "", "", "Vellumgate"},
        {"", "", "", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(ps2::window_title(c.game, c.notice, c.speed), c.title) << c.game << c.notice;

    // The host's own title: "Aerie" until the first speed line replaces it.
    ps2::show_notice("", 0);
    EXPECT_EQ(ps2::current_title(), "Aerie");
    ps2::set_speed_title("Aerie  50.0 fps");
    EXPECT_EQ(ps2::current_title(), "Aerie  50.0 fps");
}

TEST(WindowHost, LogicalSize) {
    struct Case {
        u32 width;
        bool wide;
        int w, h;
    };
    for (const Case c : {Case{640, false, 640, 480}, Case{640, true, 640, 360}, Case{512, false, 512, 384},
                         Case{160, true, 160, 90}}) {
        int w = 0, h = 0;
        ps2::logical_size(c.width, c.wide, w, h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h) << c.width << " wide " << c.wide;
    }
}

// ---- PS2_LOOK and the resolution scale ----

TEST(WindowHost, LookSetting) {
    struct Case {
        const char *text;
        int look;
    };
    for (const Case c : {Case{"2", 2}, Case{"soft", 2}, Case{"0", 0}, Case{"crisp", 0}, Case{"sharp_edges", 5},
                         Case{"5", 5}, Case{"7", -1}, Case{"Soft", -1}, Case{"02", -1}, Case{"", -1}})
        EXPECT_EQ(ps2::look_from_text(c.text), c.look) << c.text;

    // "7" is reported and ignored: the key map's look is used.
    const Folder d;
    put(d.path / "keys.ini", "look = soft_edges\n");
    ps2::set_keys_path((d.path / "keys.ini").string());
    setenv("PS2_LOOK", "7", 1);
    testing::internal::CaptureStderr();
    ps2::read_look_env();
    ps2::load_keys();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "[video] PS2_LOOK=7 is not crisp, crisp_edges, soft, soft_edges, sharp, sharp_edges or 0 to "
                         "5, ignored\n"))
        << err;
    EXPECT_FALSE(ps2::look_forced());
    EXPECT_EQ(ps2::current_look(), 3);
    EXPECT_EQ(ps2::video_options(), 3u);

    // "soft" fixes the look over the file's.
    setenv("PS2_LOOK", "soft", 1);
    ps2::read_look_env();
    ps2::load_keys();
    EXPECT_TRUE(ps2::look_forced());
    EXPECT_EQ(ps2::current_look(), 2);
    EXPECT_EQ(ps2::video_options(), 2u);
}

TEST(WindowHost, ResolutionScale) {
    struct Case {
        const char *file;   // keys.ini
        const char *env;    // PS2_SCALE, null unset
        const char *after;  // PS2_SCALE afterwards
        int now, next;
        bool locked, line;
    };
    const Case cases[] = {
        {"scale = 3\n", nullptr, "3", 3, 3, false, true},
        {"scale = 3\n", "2", "2", 2, 2, true, false},
        {"scale = 4\n", nullptr, "4", 4, 4, false, true},
        {"", nullptr, nullptr, 1, 1, false, false},
        {"", "9", "9", 4, 4, true, false},
    };
    const Folder d;
    const std::string file = (d.path / "keys.ini").string();
    for (const Case &c : cases) {
        put(file, c.file);
        ps2::set_keys_path(file);
        if (c.env != nullptr)
            setenv("PS2_SCALE", c.env, 1);
        else
            unsetenv("PS2_SCALE");
        testing::internal::CaptureStderr();
        ps2::load_keys();
        const ps2::ScaleChoice s = ps2::choose_scale();
        const std::string err = testing::internal::GetCapturedStderr();
        const char *after = std::getenv("PS2_SCALE");
        EXPECT_EQ(after ? std::string(after) : "(unset)", c.after ? std::string(c.after) : "(unset)") << c.file;
        EXPECT_EQ(s.now, c.now) << c.file;
        EXPECT_EQ(s.next, c.next) << c.file;
        EXPECT_EQ(s.locked, c.locked) << c.file;
        const std::string line =
            c.line ? "[video] resolution " + std::string(c.after) + "x from " + file + " (scale = " + c.after + ")\n"
                   : "[video] resolution";
        EXPECT_EQ(has(err, line), c.line) << err;
    }
}

// ---- Pictures through the SDL renderer ----

void keep_ppm(const std::vector<u32> &pixels, int width, int height, const std::string &name) {
    const fs::path file = fs::path(KESTREL_BINARY_DIR) / "tests" / "pictures" / name;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (const u32 p : pixels) out << char(p & 0xFF) << char((p >> 8) & 0xFF) << char((p >> 16) & 0xFF);
}

TEST(WindowHost, ShowPixels) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const Folder d;
    setenv("PS2_KEYS", (d.path / "keys.ini").c_str(), 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ps2::open_window(false));
    // A window wider than 4:3, so that the picture gets black bars at both sides.
    SDL_SetWindowSize(static_cast<SDL_Window *>(ps2::window_handle()), 1280, 720);
    ASSERT_TRUE(ps2::make_renderer()) << SDL_GetError();
    testing::internal::GetCapturedStderr();

    // 640 x 448 in four flat quadrants, shown as 640 x 480 (4:3), scaled to 960 x 720 at x 160.
    constexpr u32 kW = 640, kH = 448;
    const u32 colours[4] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFF40C0E0};  // RGBA words, red in bits 0-7
    std::vector<u32> picture(kW * kH);
    for (u32 y = 0; y < kH; ++y)
        for (u32 x = 0; x < kW; ++x) picture[y * kW + x] = colours[(y >= kH / 2) * 2 + (x >= kW / 2)];
    ps2::show_pixels(picture.data(), kW, kH);

    std::vector<u32> got;
    int w = 0, h = 0;
    ASSERT_TRUE(ps2::read_window_pixels(got, w, h)) << SDL_GetError();
    keep_ppm(got, w, h, "window-show-pixels.ppm");
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 720);
    const int left = 160, right = 1120, mid_x = 640, mid_y = 360;
    int wrong = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const u32 p = got[std::size_t(y) * w + x] | 0xFF000000u;
            if (x < left || x >= right) {
                wrong += p != 0xFF000000u;  // the bars are black
                continue;
            }
            const bool near_edge = x < left + 2 || x >= right - 2 || std::abs(x - mid_x) < 3 || y < 2 || y >= h - 2 ||
                                   std::abs(y - mid_y) < 3;
            if (near_edge) continue;  // linear scaling blends only here
            wrong += p != colours[(y >= mid_y) * 2 + (x >= mid_x)];
        }
    }
    EXPECT_EQ(wrong, 0) << "see build/tests/pictures/window-show-pixels.ppm";
}

// ---- Pacing on a simulated clock ----

// Time in microseconds; sleeping and yielding move it on.
struct FakeTime {
    u64 us = 1'000'000;
    u32 sleeps = 0;
    u64 slept_ms = 0;
    ps2::PaceClock clock() {
        ps2::PaceClock c;
        c.counter = [this] { return us; };
        c.frequency = 1'000'000;
        c.delay = [this](u32 ms) {
            ++sleeps;
            slept_ms += ms;
            us += u64(ms) * 1000;
        };
        c.yield = [this] { us += 100; };
        return c;
    }
    double seconds() const { return double(us) / 1e6; }
};

// A sound device that plays one millisecond of sound per millisecond, or none when stuck.
struct FakePipe final : ps2::PaceSound {
    FakeTime &time;
    double queued_at_mark = 0;
    u64 mark = 0;
    bool playing = true;
    double target = 80;
    double paused = 0;
    int frames = 0;
    int notes = 0;
    explicit FakePipe(FakeTime &t) : time(t) {}
    void set_queue(double ms) {
        queued_at_mark = ms;
        mark = time.us;
    }
    void frame(double) override { ++frames; }
    double queued_ms() const override {
        const double played = playing ? double(time.us - mark) / 1000.0 : 0.0;
        return std::max(0.0, queued_at_mark - played);
    }
    double target_ms() const override { return target; }
    void add_paused(double s) override { paused += s; }
    void note() override { ++notes; }
};

TEST(Pace, Modes) {
    struct Case {
        const char *no_limit, *pace;
        ps2::PaceMode mode;
    };
    for (const Case c : {Case{"", "", ps2::PaceMode::sound}, Case{"0", "", ps2::PaceMode::sound},
                         Case{"1", "", ps2::PaceMode::none}, Case{"yes", "clock", ps2::PaceMode::none},
                         Case{"0", "clock", ps2::PaceMode::clock}, Case{"", "Clock", ps2::PaceMode::sound},
                         Case{"", "sound", ps2::PaceMode::sound}})
        EXPECT_EQ(ps2::pace_mode(c.no_limit, c.pace), c.mode) << c.no_limit << "/" << c.pace;

    // With no limit nothing ever waits.
    FakeTime t;
    ps2::Pacer p;
    p.mode = ps2::PaceMode::none;
    p.clock = t.clock();
    for (int i = 0; i < 5; ++i) p.pace(false);
    EXPECT_EQ(t.sleeps, 0u);
}

TEST(Pace, FallbackPeriodWithoutCatchUp) {
    FakeTime t;
    ps2::Pacer p;
    p.clock = t.clock();  // no sound: the fixed period
    p.pace(true);         // the first frame only takes the time
    EXPECT_EQ(t.sleeps, 0u);
    const u64 start = t.us;
    for (int i = 0; i < 10; ++i) p.pace(true);
    EXPECT_EQ(t.slept_ms, 200u);  // 20 ms a frame at 50 per second
    EXPECT_EQ(p.last, start + 10 * 20000);

    // A frame that took longer than a period does not sleep.
    t.us += 30000;
    p.pace(true);
    EXPECT_EQ(t.slept_ms, 200u);

    // A pause cleared the last tick: no catch-up, then a whole period again.
    t.us += 1'000'000;
    p.last = 0;
    p.pace(false);
    EXPECT_EQ(t.slept_ms, 200u);
    p.pace(false);
    EXPECT_EQ(t.slept_ms, 216u);  // 16 666 us rounded down to whole milliseconds
}

TEST(Pace, ClockModePeriods) {
    // The period stretches or shrinks by up to half a percent so that the queue drifts to 60 ms.
    struct Case {
        double queued, period_us;
    };
    for (const Case c : {Case{0, 16683.35 * 0.995}, Case{60, 16683.35}, Case{120, 16683.35 * 1.005}}) {
        FakeTime t;
        FakePipe pipe(t);
        pipe.playing = false;  // the queue stays where it is
        pipe.set_queue(c.queued);
        ps2::Pacer p;
        p.mode = ps2::PaceMode::clock;
        p.clock = t.clock();
        p.sound = &pipe;
        p.pace(false);
        const u64 first = t.us;
        p.pace(false);
        EXPECT_NEAR(double(t.us - first), c.period_us, 150) << c.queued;  // the yields land within 0.1 ms
        EXPECT_NEAR(p.next * 1e6 - double(t.us), 0, 150) << c.queued;
        EXPECT_EQ(pipe.frames, 2);
        EXPECT_EQ(pipe.notes, 2);
        EXPECT_GT(pipe.paused, 0.0);
    }
    // Above 160 ms the game waits until no more than 120 ms are queued, and the due time is forgotten.
    FakeTime t;
    FakePipe pipe(t);
    ps2::Pacer p;
    p.mode = ps2::PaceMode::clock;
    p.clock = t.clock();
    p.sound = &pipe;
    p.next = t.seconds() + 5;  // far ahead: forgotten by the wait
    pipe.set_queue(200);
    p.pace(true);
    // 80 ms drained to 120, then one PAL period of 20 ms, shortened by 0.5 % for the full queue.
    EXPECT_NEAR(double(t.us - 1'000'000), 80000 + 20000 * 1.005, 300);
    EXPECT_NEAR(pipe.paused, 0.080 + 0.020 * 1.005, 0.0005);
}

TEST(Pace, SoundPacing) {
    FakeTime t;
    FakePipe pipe(t);
    ps2::Pacer p;
    p.clock = t.clock();
    p.sound = &pipe;

    // At or below the target the game goes on at once.
    pipe.set_queue(80);
    p.pace(false);
    EXPECT_EQ(t.sleeps, 0u);
    // Above it, 1 ms steps until the queue is down to the target.
    pipe.set_queue(95);
    p.pace(false);
    EXPECT_EQ(t.slept_ms, 15u);
    EXPECT_NEAR(pipe.paused, 0.015, 1e-9);
    EXPECT_EQ(pipe.frames, 2);
    EXPECT_EQ(pipe.notes, 2);

    // A device that takes no sound: one line after a second, then the fixed period.
    pipe.playing = false;
    pipe.set_queue(200);
    testing::internal::CaptureStderr();
    p.pace(false);
    EXPECT_TRUE(p.stuck);
    const u64 slept = t.slept_ms;
    for (int i = 0; i < 5; ++i) p.pace(false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[audio] the sound device took no sound for a second (unplugged?); the clock paces the game until it "
              "does\n");
    // Four fallback periods after the first fallback frame, in whole milliseconds that keep 60 a
    // second: 16, 17, 16, 17.
    EXPECT_EQ(t.slept_ms - slept, 66u);
    EXPECT_EQ(pipe.frames, 3);           // the pipe is not asked while stuck

    // The queue drains again: sound pacing at once, and stuck clears.
    pipe.playing = true;
    pipe.set_queue(50);
    p.pace(false);
    EXPECT_FALSE(p.stuck);
    EXPECT_EQ(pipe.frames, 4);
}

// ---- The speed line and the frame log ----

TEST(SpeedLine, FixedInputs) {
    EXPECT_EQ(ps2::speed_text(59.94, 123.4, 7.5, 512.2, 81.6, 1.0),
              "Aerie  59.9 fps  CPU 123%  GPU 8%  RAM 512 MB  audio 82 ms");
    EXPECT_EQ(ps2::speed_text(30, 50, 0, 100, 140, 0.5), "Aerie  30.0 fps  CPU 50%  GPU 0%  RAM 100 MB  audio 140 ms, "
                                                         "stretched x2.0");
    EXPECT_EQ(ps2::speed_text(30, 50, 0, 100, 140, 0.996), "Aerie  30.0 fps  CPU 50%  GPU 0%  RAM 100 MB  audio 140 ms");

    // The first line comes a second after the first picture, then every second.
    ps2::SpeedMeter m;
    std::string line;
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(m.picture({10.0 + i * 0.02, 5.0, 100.0}, 64, 60, 1.0, line));
    ASSERT_TRUE(m.picture({11.0, 5.5, 150.0}, 64, 60, 1.0, line));
    EXPECT_EQ(line, "Aerie  51.0 fps  CPU 50%  GPU 5%  RAM 64 MB  audio 60 ms");
    EXPECT_FALSE(m.picture({11.5, 5.6, 150.0}, 64, 60, 1.0, line));
    ASSERT_TRUE(m.picture({12.0, 6.0, 150.0}, 64, 60, 1.0, line));
    EXPECT_EQ(line, "Aerie  2.0 fps  CPU 50%  GPU 0%  RAM 64 MB  audio 60 ms");
}

TEST(FrameLog, FixedInputs) {
    const Folder d;
    const fs::path file = d.path / "frames.txt";
    {
        ps2::FrameLog log;
        log.open(file.string());
        ASSERT_NE(log.file, nullptr);
        log.line(1, {1.0, 0.5, 10, 2}, 1, 2, 3);  // the first call only takes the sample
        log.line(2, {1.0165, 0.51, 25, 2}, 0.25, 12.5, 61.6);
        log.line(3, {1.0335, 0.525, 25, 9}, 0, 0, 58.4);
        std::fclose(log.file);
    }
    EXPECT_EQ(slurp(file),
              "frame wall_ms cpu_ms wait_window_ms wait_sound_ms shapes interpreted audio_ms\n"
              "2 16.50 10.00 0.25 12.50 15 0 62\n"
              "3 17.00 15.00 0.00 0.00 0 7 58\n");
    // A file that cannot be made: no log.
    ps2::FrameLog none;
    none.open((d.path / "missing" / "frames.txt").string());
    EXPECT_EQ(none.file, nullptr);
    none.line(2, {}, 0, 0, 0);
}

// ---- keys.ini ----

struct KeysFile : testing::Test {
    Folder d;
    std::string file = (d.path / "keys.ini").string();
    void SetUp() override {
        unsetenv("PS2_LOOK");
        ps2::set_keys_path(file);
    }
    std::string load() {
        testing::internal::CaptureStderr();
        ps2::load_keys();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(KeysFile, MadeWhenMissingAndReadAfterwards) {
    std::string err = load();
    EXPECT_TRUE(has(err, "[keys] wrote " + file + " with the default keys\n")) << err;
    EXPECT_TRUE(has(err, "[keys] " + file + ": defaults, 0 problems; mouse stick off\n")) << err;
    EXPECT_EQ(slurp(file), keymap::default_file_text());
    EXPECT_EQ(ps2::keys().inputs, keymap::defaults().inputs);

    err = load();
    EXPECT_FALSE(has(err, "wrote")) << err;
    EXPECT_TRUE(has(err, "[keys] " + file + ": read, 0 problems; mouse stick off\n")) << err;
    EXPECT_EQ(slurp(file), keymap::default_file_text());

    // Problems are listed one by one and counted.
    put(file, "scale = 9\nmouse_stick = right\nlook = nice\n");
    err = load();
    EXPECT_TRUE(has(err, "[keys] " + file + ": read, 2 problems; mouse stick right\n")) << err;
}

TEST_F(KeysFile, AFileThatCannotBeReadIsLeftAsItIs) {
    const std::string mine = "# my keys\ncross = Space\n";
    put(file, mine);
    ps2::fail_keys_reads_for_test(true);
    std::string err = load();
    EXPECT_TRUE(has(err, "[keys] cannot read " + file +
                             ": the default keys are used for this run and the file is left as it is\n"))
        << err;
    EXPECT_TRUE(has(err, ": defaults, 0 problems")) << err;
    EXPECT_EQ(ps2::keys().inputs, keymap::defaults().inputs);
    // Changes made in the run are not written over it.
    testing::internal::CaptureStderr();
    ps2::cycle_look(1);
    ps2::write_key_lines({12});
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "[keys] cannot write " + file + ": the look is kept until the game closes\n")) << err;
    EXPECT_TRUE(has(err, "[keys] cannot write " + file + ": the new keys is kept until the game closes\n")) << err;
    ps2::fail_keys_reads_for_test(false);
    EXPECT_EQ(slurp(file), mine);
}

TEST_F(KeysFile, OutsideEditsArePickedUpByTheirWriteTime) {
    put(file, "cross = Space\n");
    load();
    int space = 0;
    ASSERT_TRUE(keymap::lookup("Space", space));
    EXPECT_EQ(ps2::keys().inputs[12], std::vector<int>{space});
    // Nothing changed: nothing is read.
    testing::internal::CaptureStderr();
    ps2::reload_keys_if_changed();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // An editor writes the file.
    put(file, "cross = Return\n");
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
    testing::internal::CaptureStderr();
    ps2::reload_keys_if_changed();
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), ": read, 0 problems"));
    int ret = 0;
    ASSERT_TRUE(keymap::lookup("Return", ret));
    EXPECT_EQ(ps2::keys().inputs[12], std::vector<int>{ret});
}

TEST_F(KeysFile, RewritesKeepEveryOtherLine) {
    const std::string mine = "# my keys\r\ncross = Space   # jump\r\n\r\n[odd section]\r\nlook = crisp\r\nsquare = Q\r\n";
    put(file, mine);
    load();
    EXPECT_EQ(ps2::current_look(), 0);
    testing::internal::CaptureStderr();
    ps2::cycle_look(-1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "[video] picture look 5: ")) << err;
    EXPECT_EQ(ps2::video_options(), 5u);
    EXPECT_EQ(slurp(file), keymap::with_look(mine, 5));
    ps2::write_key_lines({12, 14});
    EXPECT_EQ(slurp(file), keymap::with_inputs(keymap::with_inputs(keymap::with_look(mine, 5), 12,
                                                                   ps2::keys().inputs[12]),
                                               14, ps2::keys().inputs[14]));
    // The program's own writes are not taken for outside edits.
    testing::internal::CaptureStderr();
    ps2::reload_keys_if_changed();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(KeysFile, CycleLookLeavesTheFileUnderPs2Look) {
    const std::string mine = "look = crisp\n";
    put(file, mine);
    setenv("PS2_LOOK", "sharp", 1);
    ps2::read_look_env();
    load();
    EXPECT_EQ(ps2::current_look(), 4);
    testing::internal::CaptureStderr();
    ps2::cycle_look(1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ps2::current_look(), 5);
    EXPECT_EQ(ps2::video_options(), 5u);
    EXPECT_TRUE(has(ps2::current_title(), "Picture look (F2): ")) << ps2::current_title();
    EXPECT_EQ(slurp(file), mine);
}

TEST_F(KeysFile, ARewriteCutBeforeItsRenameLeavesTheOldFile) {
    const std::string mine = "# mine\nlook = crisp\n";
    put(file, mine);
    load();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("PS2_TEST_CUT_BEFORE_RENAME", "1", 1);
        ps2::cycle_look(1);
        std::_Exit(0);  // not reached when the cut works
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(file), mine);
}

}  // namespace
