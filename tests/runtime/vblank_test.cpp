// The frame sequence on its own: vblank.cpp linked with recording fakes of everything it calls.
#include "vblank.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "options.hpp"
#include "ps2/memory.hpp"
#include "system.hpp"
#include "vblank_fakes.hpp"

namespace {

using namespace ps2;
using Calls = std::vector<std::string>;

// Deletes whatever an earlier run left at this path and returns it without creating it. A test
// that needs the directory creates it itself, and the capture tests rely on its absence. The
// process id keeps test processes that run side by side apart.
std::filesystem::path fresh_dir(const std::string &name) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kestrel_vblank_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    return dir;
}

// Binary mode keeps the pixel and RAM bytes untranslated. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a failed comparison or size check.
std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Vblank, RunsTheFrameSequenceInItsFixedOrder) {
    // Every optional step switched on, at a frame where each of them acts.
    setenv("PS2_TIME", "25,10", 1);
    // The address is hexadecimal and lies outside RAM, so reading its single word shows up in the
    // log as "slow_ld32 10000000".
    setenv("PS2_TRACK", "10000000,4", 1);
    g_options = Options{};
    g_options.pal = false;
    g_options.trace_iop = true;
    g_options.frames = 25;
    g_options.save_state_frame = 25;
    g_options.frames_dir = fresh_dir("order").string();
    std::filesystem::create_directories(g_options.frames_dir);
    g_options.frame_every = 5;
    g_options.on_frame = [] { fakes::g_calls.push_back("on_frame"); };
    // With the tick answering false, both state requests checked below can only come from
    // save_state_frame.
    fakes::g_tick_answer = false;
    // The vblank counts itself first, so this one is frame 25: the start of PS2_TIME, the frame
    // limit, the save-state frame and a multiple of frame_every all at once.
    g_frames = 24;
    fakes::g_now = 1'000'000;
    vblank();
    // The whole log is compared, so an extra, missing or moved call fails. Event 101 comes 22
    // hblanks after now: 1,000,000 + 22 * 18,724 = 1,411,928. The fake halt only logs, which lets
    // the tick and the re-arm after it be seen.
    const Calls expected = {
        "update_wide",
        "report_load 25",
        "flush_and_wait",
        "play_presses 25",
        "hand_over_pads",
        "frame_check",
        "apply_patches false",
        "slow_ld32 10000000",
        "frame_tick",
        "on_frame",
        "flush_cards",
        "primitives_drawn",
        "display",
        "hw.vblank_start",
        "iop.vblank true",
        "schedule 101 " + std::to_string(1'000'000 + 22 * 18724),
        "kernel.on_vblank_start",
        "halt frame limit reached",
        "vblank_tick",
        "schedule 0 " + std::to_string(1'000'000 + 0x4B0000),
    };
    EXPECT_EQ(fakes::g_calls, expected);
    EXPECT_EQ(frame_count(), 25u);
    EXPECT_EQ(frames_run(), 25u);
    EXPECT_TRUE(g_state_request);
    EXPECT_TRUE(g_file_state_request);
    std::filesystem::remove_all(g_options.frames_dir);
}

// Nothing here sets g_frames or clears the log before the first vblank, so the expected frame 1
// holds only if no vblank ran earlier in the process.
TEST(Vblank, APlainFrameSkipsWhatIsSwitchedOffAndReadsTheModeAtEachReArm) {
    g_options = Options{};
    g_options.frame_every = 0;
    g_options.pal = true;
    fakes::g_now = 0x5A0010;  // the first vblank, 16 cycles late
    vblank();
    const Calls expected = {
        "update_wide",
        "report_load 1",
        "play_presses 1",
        "hand_over_pads",
        "frame_check",
        "apply_patches false",
        "frame_tick",
        "flush_cards",
        "hw.vblank_start",
        "iop.vblank true",
        "schedule 101 " + std::to_string(0x5A0010 + 22 * 18874),
        "kernel.on_vblank_start",
        "vblank_tick",
        // One field after the moment it ran: the lateness carries over.
        "schedule 0 " + std::to_string(0x5A0010 + 0x5A0000),
    };
    EXPECT_EQ(fakes::g_calls, expected);
    EXPECT_FALSE(g_state_request);
    EXPECT_FALSE(g_file_state_request);

    // The game switches to NTSC: the next re-arm uses its field.
    g_options.pal = false;
    fakes::g_calls.clear();
    // The first re-arm asked for 0x5A0010 + 0x5A0000 = 0xB40010, so this vblank is again 16 cycles
    // late. With the NTSC field the next one is due at 0xB40020 + 0x4B0000 = 0xFF0020.
    fakes::g_now = 0xB40020;
    // A true answer from the tick raises the plain state request but not the file one, unlike
    // save_state_frame, which raises both.
    fakes::g_tick_answer = true;
    vblank();
    EXPECT_EQ(fakes::g_calls.back(), "schedule 0 " + std::to_string(0xB40020 + 0x4B0000));
    EXPECT_TRUE(g_state_request);
    EXPECT_FALSE(g_file_state_request);
}

TEST(Vblank, FrameLimitHaltsFromItsFrameOnAndTheVblankStillFinishes) {
    g_options = Options{};
    g_options.frames = 3;
    for (int i = 0; i < 3; ++i) {
        // Emptied on each pass, so that a halt found below belongs to this vblank and not to an
        // earlier one.
        fakes::g_calls.clear();
        vblank();
        const bool halted_here =
            std::find(fakes::g_calls.begin(), fakes::g_calls.end(), "halt frame limit reached") != fakes::g_calls.end();
        EXPECT_EQ(halted_here, i == 2) << i;
    }
    // rfind from position 0 is a starts-with test: even on the halting frame the last call is the
    // re-arm of event 0.
    EXPECT_EQ(fakes::g_calls.back().rfind("schedule 0 ", 0), 0u);
}

TEST(Vblank, FrameCaptureRequests) {
    g_options = Options{};
    g_options.frame_every = 0;
    // An interval of 0 means no periodic capture, so not even frame 0 matches, although it is a
    // multiple of every other interval.
    EXPECT_FALSE(frame_capture_requested(0));
    EXPECT_FALSE(frame_capture_requested(60));
    g_options.frame_every = 60;
    EXPECT_TRUE(frame_capture_requested(0));
    EXPECT_TRUE(frame_capture_requested(120));
    EXPECT_FALSE(frame_capture_requested(61));
    g_options.frame_every = 0;
    // The explicit list works with the interval at 0; 18, next to a listed frame, must not match.
    g_options.frame_at = {3, 17, 900};
    EXPECT_TRUE(frame_capture_requested(17));
    EXPECT_TRUE(frame_capture_requested(900));
    EXPECT_FALSE(frame_capture_requested(18));
}

TEST(Vblank, PictureDumpsEverySixtiethFrameAsPpm) {
    g_options = Options{};
    g_options.frame_every = 60;
    g_options.frames_dir = fresh_dir("ppm").string();
    std::filesystem::create_directories(g_options.frames_dir);
    // Red sits in the lowest byte and the top byte is dropped: 0xFF0C0B0A is written as 0A 0B 0C.
    fakes::g_picture = {0x00030201, 0x00060504, 0x00090807, 0xFF0C0B0A};
    fakes::g_picture_width = 2;
    fakes::g_picture_height = 2;
    for (int i = 0; i < 120; ++i) vblank();
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(g_options.frames_dir))
        files.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before the comparison.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"frame_00060.ppm", "frame_00120.ppm"}));
    const std::string expected = std::string("P6\n2 2\n255\n") + "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C";
    EXPECT_EQ(read_file(std::filesystem::path(g_options.frames_dir) / "frame_00060.ppm"), expected);
    std::filesystem::remove_all(g_options.frames_dir);
}

// PS2_TIME: the text, the frames at which the GPU is drained, and the closing line.
struct TimingCase {
    const char *text;
    std::vector<u64> drained_at;
    const char *line;
};

class VblankTiming : public testing::TestWithParam<TimingCase> {};

// The loop counter stands for the vblank's own frame number, so the two agree only if counting
// starts from zero. 700 frames carry the longest case past its end at 600.
TEST_P(VblankTiming, TimesTheFramesItNames) {
    setenv("PS2_TIME", GetParam().text, 1);
    g_options = Options{};
    g_options.frame_every = 0;
    std::vector<u64> drained;
    testing::internal::CaptureStderr();
    for (u64 f = 1; f <= 700; ++f) {
        // Without this, one drain would be found again on every later frame.
        fakes::g_calls.clear();
        vblank();
        if (std::find(fakes::g_calls.begin(), fakes::g_calls.end(), "flush_and_wait") != fakes::g_calls.end())
            drained.push_back(f);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(drained, GetParam().drained_at);
    EXPECT_NE(err.find(GetParam().line), std::string::npos) << err;
}

// The second number is a length, not an end: "100,50" closes at 150. Left out, it is 500, so "100"
// closes at 600. Text that is not a number drains nothing and only prints its complaint.
INSTANTIATE_TEST_SUITE_P(Vblank, VblankTiming,
                         testing::Values(TimingCase{"100", {100, 600}, "[time] frames 100-600: "},
                                         TimingCase{"100,50", {100, 150}, "[time] frames 100-150: "},
                                         TimingCase{"x", {}, "[time] PS2_TIME=x does not start with a frame number"}));

TEST(Vblank, CaptureWritesWholePagesUpToTheFirstEmptyOne) {
    // Neither the directory nor its parents exist, so the capture has to create the whole chain.
    const auto dir = fresh_dir("capture") / "deep" / "er";
    setenv("PS2_CAPTURE_AOT_DIR", dir.c_str(), 1);
    // Out of order and with a duplicate on purpose: frames 1 and 2 must be captured, frame 3 not.
    setenv("PS2_CAPTURE_AOT_FRAMES", "2,1,2", 1);
    setenv("PS2_CAPTURE_AOT_BASES", "0x100000,0x200000", 1);
    g_options = Options{};
    g_options.frame_every = 0;
    // Clears four pages of 0x4000 bytes, so only the bytes set below decide where the capture
    // ends: pages 1 and 2 give 0x8000 bytes, and the empty page 3 stops it before page 4.
    std::memset(g_ram + 0x100000, 0, 0x10000);
    g_ram[0x100000 + 0x3FFF] = 1;  // page 1 holds only its last byte
    g_ram[0x104000] = 2;           // page 2 its first
    g_ram[0x10C000] = 3;           // page 4 is behind the empty page 3
    testing::internal::CaptureStderr();
    vblank();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string file = read_file(dir / "frame_0000000001_00100000.bin");
    // An ASSERT, because the lines below index into the file and must not run on a shorter one.
    ASSERT_EQ(file.size(), 0x8000u);
    EXPECT_EQ(file[0x3FFF], 1);
    EXPECT_EQ(file[0x4000], 2);
    EXPECT_NE(err.find("[aot-capture] frame 1 base 00100000 bytes 32768 written 32768\n"), std::string::npos) << err;
    // The second base's first page is empty: no file.
    EXPECT_FALSE(std::filesystem::exists(dir / "frame_0000000001_00200000.bin"));
    vblank();
    vblank();
    EXPECT_TRUE(std::filesystem::exists(dir / "frame_0000000002_00100000.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir / "frame_0000000003_00100000.bin"));
    // dir points two levels down, so the root path is built again here to remove the whole tree.
    std::filesystem::remove_all(fresh_dir("capture"));
}

// Capture settings that switch capture off, and what they print.
struct CaptureCase {
    const char *frames;
    const char *bases;
    const char *message;
};

class VblankCaptureSettings : public testing::TestWithParam<CaptureCase> {};

TEST_P(VblankCaptureSettings, BadListsSwitchCaptureOff) {
    const auto dir = fresh_dir("capture_off");
    setenv("PS2_CAPTURE_AOT_DIR", dir.c_str(), 1);
    setenv("PS2_CAPTURE_AOT_FRAMES", GetParam().frames, 1);
    setenv("PS2_CAPTURE_AOT_BASES", GetParam().bases, 1);
    g_options = Options{};
    g_options.frame_every = 0;
    // Puts data at 0x100000, so that a capture from that base would have something to write and
    // the missing directory means capture is off.
    g_ram[0x100000] = 1;
    testing::internal::CaptureStderr();
    vblank();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, GetParam().message);
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// A trailing comma or stray character spoils a list. Frame numbers must be decimal, while bases
// may be hexadecimal. One bad base rejects the whole list, even after the good 1048576. 0x2000000
// is the first address past the end of RAM.
INSTANTIATE_TEST_SUITE_P(
    Vblank, VblankCaptureSettings,
    testing::Values(CaptureCase{"1,", "0x100000", "[aot-capture] invalid PS2_CAPTURE_AOT_FRAMES list\n"},
                    CaptureCase{"1", "0x100000x", "[aot-capture] invalid PS2_CAPTURE_AOT_BASES list\n"},
                    CaptureCase{"0x1", "0x100000", "[aot-capture] invalid PS2_CAPTURE_AOT_FRAMES list\n"},
                    CaptureCase{"1", "1048576,0x2000", "[aot-capture] invalid EE RAM base: 2000\n"},
                    CaptureCase{"1", "0x2000000", "[aot-capture] invalid EE RAM base: 2000000\n"},
                    CaptureCase{"1", "0", "[aot-capture] invalid EE RAM base: 0\n"}));

// 1048576 is 0x100000; the file name shows the base in hexadecimal however it was written.
TEST(Vblank, CaptureDecimalBaseIsAccepted) {
    const auto dir = fresh_dir("capture_dec");
    setenv("PS2_CAPTURE_AOT_DIR", dir.c_str(), 1);
    setenv("PS2_CAPTURE_AOT_FRAMES", "1", 1);
    setenv("PS2_CAPTURE_AOT_BASES", "1048576", 1);
    g_options = Options{};
    g_options.frame_every = 0;
    g_ram[0x100000] = 1;
    vblank();
    EXPECT_TRUE(std::filesystem::exists(dir / "frame_0000000001_00100000.bin"));
    std::filesystem::remove_all(dir);
}

TEST(Vblank, TrackedWordsPrintTheirChanges) {
    setenv("PS2_TRACK", "1FFFFFC,9", 1);  // the length is cut to 8: the last word straddles the end of RAM
    g_options = Options{};
    g_options.frame_every = 0;
    store<u32>(g_ram + 0x1FFFFFC, 7);
    testing::internal::CaptureStderr();
    vblank();
    vblank();
    store<u32>(g_ram + 0x1FFFFFC, 9);
    vblank();
    const std::string err = testing::internal::GetCapturedStderr();
    // The remembered values start at zero, so frame 1 reports both words. The second lies at
    // 0x2000000, where the fake slow read answers 0x5100 + 0x00 each time, so it is reported once.
    // Frame 2 changes nothing and prints nothing.
    EXPECT_EQ(err,
              "[track] frame 1 01FFFFFC 00000007\n"
              "[track] frame 1 02000000 00005100\n"
              "[track] frame 3 01FFFFFC 00000009\n");
}

// PS2_TRACK with a length of 4 GiB once allocated as much; it is cut to a megabyte.
TEST(Hostile, TrackOfFourGibibytesIsCut) {
    setenv("PS2_TRACK", "0,FFFFFFFF", 1);
    g_options = Options{};
    g_options.frame_every = 0;
    // Zeroed words equal the starting values, so the first vblank reports no changes.
    std::memset(g_ram, 0, 0x200000);
    testing::internal::CaptureStderr();
    vblank();
    // The last word inside the followed 0x100000 bytes; the store after it hits the first word
    // outside and must stay unreported.
    store<u32>(g_ram + 0xFFFFC, 5);
    store<u32>(g_ram + 0x100000, 6);
    vblank();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[track] PS2_TRACK asks for 0xFFFFFFFF bytes; only the first 0x100000 are followed\n"
              "[track] frame 2 000FFFFC 00000005\n");
}

TEST(Vblank, TrackSmallShowsOnlyChangesBetweenSmallValues) {
    setenv("PS2_TRACK", "100,8", 1);
    setenv("PS2_TRACK_SMALL", "", 1);
    g_options = Options{};
    g_options.frame_every = 0;
    store<u32>(g_ram + 0x100, 5);
    // The change from 0 to 0x1000 is hidden because the new value is large, while the 5 stored at
    // 0x100 is shown in frame 1.
    store<u32>(g_ram + 0x104, 0x1000);
    testing::internal::CaptureStderr();
    vblank();
    store<u32>(g_ram + 0x104, 6);  // from 0x1000: old value is large, not shown
    vblank();
    store<u32>(g_ram + 0x104, 7);
    vblank();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[track] frame 1 00000100 00000005\n[track] frame 3 00000104 00000007\n");
}

}  // namespace
