// Input recording and replay inside one process: the recorder's file, line by line, from frames
// stepped by hand; the reader's rules; the play and check steps. The machine is whatever the
// process holds: the digest only has to be the same when nothing changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "options.hpp"
#include "pads.hpp"
#include "ps2/memory.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "replay.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace {

namespace fs = std::filesystem;
using ps2::PadSample;
using ps2::quick::g_rec;
using ps2::quick::g_rep;

// The whole file comes back as raw bytes, so sizes and line ends compare exactly. A file that
// cannot be opened gives an empty string instead of an error.
std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the text is on disk and the
// file closed before the next line runs. Existing contents are replaced.
void write_text(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// The lines of the text from the first one that begins with `from` on.
std::string lines_from(const std::string &text, const std::string &from) {
    // Searching with the line break in front keeps `from` from matching in the middle of a line.
    // It also means that a match on the very first line of the text is not found; the recordings
    // begin with a header line, so the callers do not meet this.
    const auto at = text.find("\n" + from);
    return at == std::string::npos ? std::string() : text.substr(at + 1);
}

// Steps the recorder by hand, one vblank per call of frame(). The options, the frame counter and
// the recorder are globals of the process, so SetUp puts the first two back to a known start and
// TearDown ends a recording that a test left open.
class InputRecording : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart. Tests in one process
        // share the name, which is why the folder is removed before it is created.
        dir = fs::temp_directory_path() / ("kestrel-rec-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        ps2::g_options = ps2::Options{};
        ps2::g_options.quick_dir = dir.string();
        ps2::g_frames = 0;
        // Only the first pad is connected; the second keeps its default. That is why an untouched
        // p1 line ends in 1 and an untouched p2 line in 0.
        pads[0].connected = true;
    }
    void TearDown() override {
        // The recording is closed and the worker given time to finish before the folder goes, so
        // that neither still has work on files in it. Many tests have already stopped their
        // recording, so a second stop has to do nothing.
        ps2::quick::record_stop();
        ps2::quick::worker().drain(10000);
        fs::remove_all(dir);
    }

    // One vblank as the runner steps it: the pads pass the hook, then the checkpoint step.
    ps2::u32 frame(ps2::u64 n, ps2::u32 dirty = 0) {
        // The counter is set before the hook because the recorder takes the frame number for its
        // lines from it. The hook gets copies, so whatever it does to the samples cannot leak into
        // the pads the test holds. `dirty` is passed by reference and returned as the hook left
        // it, one bit for each pad.
        ps2::g_frames = n;
        PadSample copy[2] = {pads[0], pads[1]};
        ps2::quick::pads_hook(copy, dirty);
        ps2::quick::frame_check();
        return dirty;
    }
    std::string record(const std::string &name, const std::string &state = {},
                       ps2::quick::CardAt at = ps2::quick::CardAt::copy) {
        // Googletest allows one capture of standard error at a time, so this helper must not be
        // called while a test has its own capture open.
        testing::internal::CaptureStderr();
        ps2::quick::record_start((dir / name).string(), state, at);
        return testing::internal::GetCapturedStderr();
    }

    fs::path dir;
    PadSample pads[2];
};

TEST_F(InputRecording, TheHeaderHasItsLinesInOrderAndLeavesOutWhatIsNotSet) {
    // `full` decides whether the options are filled in before the recording starts; `state` and
    // `frame` go into the start line. Both cases pass CardAt::state, yet the first expects "card
    // none" because no memory card is set.
    struct Case {
        const char *what;
        bool full;
        const char *state;
        ps2::u64 frame;
        std::string expected;  // the header with the "recorded" line as RECORDED
    };
    const std::string d = dir.string();
    const Case cases[] = {
        {"power-on, nothing set", false, "", 0,
         "ps2-inputs 1\ncheck-every 15 slices 64\npal 0\nstart power-on frame 0\nRECORDED\ncard none\n"},
        {"from a state with everything set", true, "/somewhere/quick_a.state", 7,
         "ps2-inputs 1\ncheck-every 15 slices 64\npal 1\nprogram " + d + "/game.elf\ndisc-program 1\ngame-dir " + d +
             "\ndisc " + d + "/game.iso\nstart state quick_a.state frame 7\nRECORDED\nrtc 1700000000\ncard state\n"},
    };
    // The order of the cases matters: the first needs the defaults from SetUp, and the second
    // fills in options that nothing takes back. The state is given as /somewhere/quick_a.state,
    // but the header keeps only its file name.
    for (const Case &c : cases) {
        ps2::g_options.pal = c.full;
        if (c.full) {
            ps2::g_options.elf_path = d + "/game.elf";
            ps2::g_options.elf_from_disc = true;
            ps2::g_options.game_dir = d;
            ps2::g_options.disc = d + "/game.iso";
            ps2::g_options.rtc = 1700000000;
            ps2::g_options.memcard = d + "/card.ps2";
        }
        ps2::g_frames = c.frame;
        const std::string err = record("a.inputs", c.state, ps2::quick::CardAt::state);
        EXPECT_EQ(err, "[replay] recording the pad from frame " + std::to_string(c.frame) + " into " + d +
                           "/a.inputs\n");
        // The file is read while the recording is still open, so the header has to reach the disk
        // inside record_start. For the same reason there is no end line in the expected text.
        const std::string text = read_text(dir / "a.inputs");
        // The "recorded" line holds the time of day and cannot be compared as it is. Only a stamp
        // of exactly this shape is masked; another shape stays in the text and fails the
        // comparison.
        const std::string masked =
            std::regex_replace(text, std::regex("recorded \\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\n"), "RECORDED\n");
        EXPECT_EQ(masked, c.expected) << c.what;
        // Both cases write to a.inputs, so the first recording has to be closed before the second
        // opens the same name.
        ps2::quick::record_stop();
    }
}

TEST_F(InputRecording, PadLinesForTheFirstFrameAndEachChangeCheckpointsEveryFifteenFramesAndTheEndLine) {
    record("r.inputs");
    // The test keeps its own running digest beside the recorder's. It starts at zero, mixes in
    // each frame's digest and is not reset at a checkpoint, so the value for frame 45 covers
    // frames 1 to 45.
    ps2::u64 digest = 0;
    std::vector<std::uint32_t> checks;
    for (ps2::u64 n = 1; n <= 46; ++n) {
        // The changes are placed to cover one case each: a press, a release, a moved axis on a pad
        // that is not connected, and a connection at frame 30, where a pad line and a checkpoint
        // meet and the pad line has to come first.
        if (n == 5) pads[0].buttons = 0x0010;
        if (n == 8) pads[0].buttons = 0;
        if (n == 10) pads[1].axes[2] = 0;
        if (n == 30) pads[1].connected = true;
        const ps2::u32 apply = frame(n);
        // Bit 0 stands for the first pad and bit 1 for the second, so 3 means both. frame() passes
        // in 0, so the bits seen here were set by the hook.
        EXPECT_EQ(apply, n == 1 ? 3u : 0u) << "the first frame hands both pads over; later ones change nothing";
        digest = ps2::quick::mix(digest, ps2::quick::frame_digest());
        // Of the 46 frames, 15, 30 and 45 are multiples of 15, which gives the three values used
        // below. Frame 46 lies past the last of them, so the end line has to come from the last
        // frame and not from the last checkpoint.
        if (n % 15 == 0) checks.push_back(ps2::quick::checkpoint_value(digest));
    }
    ps2::quick::record_stop();
    char h[3][32];
    // Checkpoints are written as eight lower-case hex digits with leading zeros. Each text takes
    // 10 characters and the terminator, well inside the 32 bytes.
    for (int i = 0; i < 3; ++i) std::snprintf(h[i], sizeof h[i], " %08x\n", checks[static_cast<std::size_t>(i)]);
    // After the frame number come the buttons in hex, then the axes in decimal, and the connected
    // flag last. Setting axes[2] to 0 at frame 10 therefore shows up as the third number after the
    // buttons, and it stays 0 in the line for frame 30.
    EXPECT_EQ(lines_from(read_text(dir / "r.inputs"), "p1"),
              "p1 1 0000 128 128 128 128 255 255 1\n"
              "p2 1 0000 128 128 128 128 255 255 0\n"
              "p1 5 0010 128 128 128 128 255 255 1\n"
              "p1 8 0000 128 128 128 128 255 255 1\n"
              "p2 10 0000 128 128 0 128 255 255 0\n"
              "h 15" + std::string(h[0]) +
              "p2 30 0000 128 128 0 128 255 255 1\n"
              "h 30" + h[1] + "h 45" + h[2] + "e 46\n");
}

TEST_F(InputRecording, ARecordingFromFrameHundredChecksFirstAtHundredFiveAndReachesTheFileEverySixtyFrames) {
    // Checkpoints fall on multiples of 15 of the frame number itself, not on every fifteenth
    // recorded frame. From frame 100 the first one is 105 (7 times 15), not 115.
    ps2::g_frames = 100;
    record("r.inputs", "/x/quick.state");
    // The size right after the start is the header alone. It serves as the mark for "nothing more
    // written" and as the place where the body begins.
    const std::size_t header = read_text(dir / "r.inputs").size();
    for (ps2::u64 n = 101; n <= 159; ++n) frame(n);
    EXPECT_EQ(read_text(dir / "r.inputs").size(), header) << "nothing written before the sixtieth frame";
    // 160 is the sixtieth frame after 100, and with it the buffered lines go to the file in one
    // go, the checkpoints at 105, 120 and 150 among them.
    frame(160);
    const std::string body = read_text(dir / "r.inputs").substr(header);
    // rfind with position 0 asks whether the text begins with the pattern: the first line after
    // the header is the pad line of the first recorded frame.
    EXPECT_EQ(body.rfind("p1 101 ", 0), 0u) << body;
    EXPECT_NE(body.find("\nh 105 "), std::string::npos) << body;
    EXPECT_EQ(body.find("\nh 120 ") != std::string::npos && body.find("\nh 150 ") != std::string::npos, true);
}

TEST_F(InputRecording, AWriteThatFailsStopsTheRecordingForTheRestOfTheRun) {
    // Mid-run: the stream fails at the sixty-frame write.
    record("r.inputs");
    const std::string path = (dir / "r.inputs").string();
    // /dev/full can be opened, but data flushed to it fails with ENOSPC. Putting it in place of
    // the recorder's stream after the start lets the header succeed and moves the failure to the
    // first write of frames.
    std::FILE *full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::fclose(g_rec.file);
    // The stream now belongs to the recorder. The test does not close it, and the pointer is
    // expected to be null after the failure.
    g_rec.file = full;
    testing::internal::CaptureStderr();
    // Sixty frames reach the periodic write, where the failure comes to light. The stop that
    // follows must add no second message, because the captured text is compared as a whole.
    for (ps2::u64 n = 1; n <= 60; ++n) frame(n);
    ps2::quick::record_stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[replay] the recording " + path +
                                                          " could not be written (" + std::strerror(ENOSPC) +
                                                          "): recording stops\n");
    EXPECT_EQ(g_rec.file, nullptr);
    // Quick saves and loads start none, and neither does anything else.
    ps2::g_options.record = true;
    // Recording is switched on in the options just above, so the silence checked here comes from
    // the earlier failure and not from recording being off.
    testing::internal::CaptureStderr();
    ps2::quick::record_for_state((dir / "quick.state").string(), ps2::quick::CardAt::state);
    ps2::quick::record_start((dir / "again.inputs").string(), "", ps2::quick::CardAt::copy);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_rec.file, nullptr);
    EXPECT_FALSE(fs::exists(dir / "quick.state.inputs"));
    EXPECT_FALSE(fs::exists(dir / "again.inputs"));
}

TEST_F(InputRecording, AHeaderThatCannotBeWrittenStopsAtOnceAndAFileThatCannotBeOpenedIsSaid) {
    testing::internal::CaptureStderr();
    // With /dev/full as the recording itself the open succeeds and the header is the first thing
    // to fail. The message arrives before any frame is stepped, so record_start pushes the header
    // out and checks the result.
    ps2::quick::record_start("/dev/full", "", ps2::quick::CardAt::copy);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("[replay] the recording /dev/full could not be "
                                                                  "written (") +
                                                          std::strerror(ENOSPC) + "): recording stops\n");
    EXPECT_EQ(g_rec.file, nullptr);
}

TEST_F(InputRecording, AFileThatCannotBeOpenedIsSaidAndTheRunGoesOnUnrecorded) {
    testing::internal::CaptureStderr();
    // /dev/null is not a directory, so no file can be created under it, whatever rights the test
    // runs with. This reaches the failing open, which has its own message.
    ps2::quick::record_start("/dev/null/x.inputs", "", ps2::quick::CardAt::copy);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[replay] cannot write the recording /dev/null/x.inputs\n");
    EXPECT_EQ(g_rec.file, nullptr);
    frame(1);  // no recording: nothing happens
}

TEST_F(InputRecording, QuickSavesAndLoadsBeginAFreshRecordingBesideTheStateUnlessARecordFileIsGiven) {
    // `record` lets quick saves and loads begin recordings. `record_file` stays empty until the
    // last part of the test, where setting it turns that off again.
    ps2::g_options.record = true;
    ps2::g_options.memcard = (dir / "card.ps2").string();
    record("run.inputs");
    frame(1);
    const std::string state = (dir / "quick_x.state").string();
    // The counter moves to 7 without a frame being stepped. The old recording still ends with "e
    // 1", its last stepped frame, while the new header starts at frame 7.
    ps2::g_frames = 7;
    testing::internal::CaptureStderr();
    ps2::quick::record_for_state(state, ps2::quick::CardAt::state);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(read_text(dir / "run.inputs").ends_with("\ne 1\n")) << "the recording before it ends first";
    // Read before another frame is stepped, so this is the header alone. The check of the
    // .prev.inputs file below uses it as the exact beginning of the text.
    const std::string first = read_text(state + ".inputs");
    EXPECT_NE(first.find("\nstart state quick_x.state frame 7\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\ncard state\n"), std::string::npos) << first;
    frame(8);

    // Loading the same state again keeps the first recording from it as .prev.inputs.
    testing::internal::CaptureStderr();
    ps2::quick::record_for_state(state, ps2::quick::CardAt::copy);
    // The files are read only after the worker has finished its queue, since the old recording is
    // moved aside around this call.
    ps2::quick::worker().drain(10000);
    testing::internal::GetCapturedStderr();
    // The kept file is the complete first recording, closed with its own end line. Both pads have
    // a line at frame 8 although nothing changed since frame 1, because a new recording writes
    // both pads on its first frame.
    EXPECT_EQ(read_text(state + ".prev.inputs"), first + "p1 8 0000 128 128 128 128 255 255 1\n"
                                                         "p2 8 0000 128 128 128 128 255 255 0\ne 8\n");
    EXPECT_EQ(read_text(state + ".inputs").find("p1"), std::string::npos) << "a fresh one";

    // With --record the recording runs on untouched.
    ps2::g_options.record_file = (dir / "run.inputs").string();
    // The recording now running is still the one beside the state. Had this call begun another,
    // that one would have become .prev.inputs, and the "e 8" checked below would be gone.
    ps2::quick::record_for_state(state, ps2::quick::CardAt::state);
    EXPECT_NE(g_rec.file, nullptr);
    EXPECT_EQ(g_rec.path, state + ".inputs");
    EXPECT_EQ(read_text(state + ".prev.inputs").find("e 8\n") != std::string::npos, true);
}

TEST_F(InputRecording, RunRecordingsKeepTheTenNewestAndTheClockIsPinnedOnce) {
    const fs::path states = dir / "states";
    fs::create_directories(states);
    // The base lies an hour back and the files are a minute apart, so the youngest is still fifty
    // minutes older than the recording this run makes. The file with i = 0 is the oldest.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 11; ++i) {
        const fs::path p = states / ("run_2026-01-01_00-00-" + std::to_string(10 + i) + "_f000000.inputs");
        write_text(p, "x");
        // Each old recording gets a companion file, to show that the pair is removed together.
        write_text(p.string() + ".ps2", "c");
        fs::last_write_time(p, base + std::chrono::minutes(i));
    }
    // This file is older than all the others but has a short name. It must be neither counted
    // among the ten nor deleted.
    write_text(states / "run_x.inputs", "short name");
    fs::last_write_time(states / "run_x.inputs", base - std::chrono::hours(1));
    ps2::g_options.record = true;
    testing::internal::CaptureStderr();
    // Of the eleven old recordings the oldest is removed, which leaves ten; the one begun here
    // makes eleven.
    ps2::record_begin_run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(states / "run_2026-01-01_00-00-10_f000000.inputs"));
    EXPECT_FALSE(fs::exists(states / "run_2026-01-01_00-00-10_f000000.inputs.ps2"));
    EXPECT_TRUE(fs::exists(states / "run_2026-01-01_00-00-11_f000000.inputs.ps2"));
    EXPECT_TRUE(fs::exists(states / "run_x.inputs"));
    int runs = 0;
    for (const auto &e : fs::directory_iterator(states)) {
        const std::string name = e.path().filename().string();
        // The ending leaves out the .inputs.ps2 companions, and the length leaves out run_x.inputs
        // with its 12 characters.
        if (name.size() > 14 && name.rfind("run_", 0) == 0 && name.ends_with(".inputs")) ++runs;
    }
    EXPECT_EQ(runs, 11) << "ten kept and the new one";
    ASSERT_NE(g_rec.file, nullptr) << err;
    EXPECT_NE(g_rec.path.find("_f000000.inputs"), std::string::npos);
    // The clock base is pinned to the wall clock and carried in the header.
    const auto wall = static_cast<std::uint64_t>(std::time(nullptr));
    // `wall` was read after the run began, so the pinned base cannot lie after it. The next check
    // allows five seconds for a slow machine.
    EXPECT_LE(ps2::g_options.rtc, wall);
    EXPECT_GE(ps2::g_options.rtc + 5, wall);
    // Pushes out what the recorder still holds, so that the file can be read while the recording
    // stays open.
    ps2::quick::rec_flush();
    EXPECT_NE(read_text(g_rec.path).find("\nrtc " + std::to_string(ps2::g_options.rtc) + "\n"), std::string::npos);
    // A base given on the command line is left alone.
    ps2::g_options.rtc = 1234;
    // A base that is already set wins over the wall clock, so calling this again changes nothing.
    ps2::quick::pin_rtc();
    EXPECT_EQ(ps2::g_options.rtc, 1234u);
}

// ---- Replay -------------------------------------------------------------------------------------

class InputReplay : public InputRecording {
protected:
    // The replay state and the slice count are globals too, and a replay changes both. 64 is the
    // value the tests expect when a header has no usable count.
    void SetUp() override {
        InputRecording::SetUp();
        g_rep = ps2::quick::Replay{};
        ps2::quick::g_slices = 64;
    }
    // Reads the text as the --replay file; standard error in `err`.
    bool begin(const std::string &text) {
        // Starting from an empty Replay lets one test begin several times without pads,
        // checkpoints or the ended flag carrying over. Options are not reset, so a setting such as
        // replay_continue stays in force until the test changes it.
        g_rep = ps2::quick::Replay{};
        write_text(dir / "play.inputs", text);
        ps2::g_options.replay_file = (dir / "play.inputs").string();
        testing::internal::CaptureStderr();
        const bool ok = ps2::replay_begin();
        err = testing::internal::GetCapturedStderr();
        return ok;
    }
    // Records frames 1 to `last` with a press at frame 5, and gives the recording's text.
    std::string recorded(ps2::u64 last) {
        // The header takes its start frame from the global counter, which is 0 after SetUp. The
        // press covers frames 5 to 8, so the recording has a pad line at 5 and another for the
        // release at 9.
        record("made.inputs");
        for (ps2::u64 n = 1; n <= last; ++n) {
            pads[0].buttons = n >= 5 && n < 9 ? 0x4000 : 0;
            frame(n);
        }
        // The stop writes the end line and closes the file, so it has to come before the text is
        // read.
        ps2::quick::record_stop();
        pads[0].buttons = 0;
        return read_text(dir / "made.inputs");
    }
    // Plays frames from 1 until the replay ends or `last`; the pads the machine got in `got`.
    void play(ps2::u64 last) {
        testing::internal::CaptureStderr();
        // The loop leaves as soon as the replay has ended, so `last` may lie beyond the end of the
        // recording. `err` is replaced by each call, while `got` keeps growing.
        for (ps2::u64 n = 1; n <= last && !g_rep.ended; ++n) {
            ps2::g_frames = n;
            PadSample live[2];
            live[0].buttons = 0xFFFF;  // never reaches the machine
            // Both bits go in set, as if both live pads had changed. A bit that is still set
            // afterwards means the recording has a line for that pad at this frame; otherwise the
            // hook has cleared it.
            ps2::u32 apply = 3;
            ps2::quick::pads_hook(live, apply);
            // Kept as frame and buttons in decimal: the press of 0x4000 at frame 5 becomes
            // "5:16384".
            if (apply & 1) got.push_back(std::to_string(n) + ":" + std::to_string(live[0].buttons));
            ps2::quick::frame_check();
        }
        err = testing::internal::GetCapturedStderr();
    }
    std::string err;
    std::vector<std::string> got;
};

const std::string kPad = "p1 1 0000 128 128 128 128 255 255 1\n";

TEST_F(InputReplay, TheReaderAcceptsOnlyRecordingsWithPadLines) {
    struct Case {
        const char *what;
        std::string text;
        bool accepted;
    };
    // Accepted is a text with the "ps2-inputs 1" line anywhere and at least one usable pad line.
    // In the p3 and short-line cases the only pad line does not count, so they end up as a header
    // without pads.
    const Case cases[] = {
        {"header and a pad line", "ps2-inputs 1\n" + kPad, true},
        {"the header line anywhere", kPad + "ps2-inputs 1\n", true},
        {"header without pad lines", "ps2-inputs 1\nh 15 12345678\ne 20\n", false},
        {"pad lines without the header", kPad + "h 15 1\n", false},
        {"a pad number other than 1 or 2", "ps2-inputs 1\np3 1 0000 1 2 3 4 5 6 1\n", false},
        {"a pad line short of a field", "ps2-inputs 1\np1 1 0000 1 2 3 4 5 6\n", false},
        {"empty", "", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(begin(c.text), c.accepted) << c.what << "\n" << err;
        EXPECT_EQ(g_rep.active, c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(err, "[replay] " + (dir / "play.inputs").string() + " is not a recording of this program\n")
                << c.what;
            EXPECT_EQ(ps2::replay_status(), 5) << c.what;
        }
    }
    // A missing file is reported with another message than an unusable one, but both give status
    // 5. begin() cannot be used here because it would create the file.
    ps2::g_options.replay_file = (dir / "missing.inputs").string();
    g_rep = ps2::quick::Replay{};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ps2::replay_begin());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[replay] cannot open " + ps2::g_options.replay_file + "\n");
    EXPECT_EQ(ps2::replay_status(), 5);
}

TEST_F(InputReplay, TheReaderTakesStartEndCheckpointsPadsAndSkipsLongLinesWhole) {
    // The tail would be a valid pad line for frame 7. A reader that went on with it after the
    // first 255 characters would take it, so the rest of an overlong line has to be dropped as
    // well.
    const std::string long_line = std::string(255, 'x') + "p1 7 0010 128 128 128 128 255 255 1";
    // Padded with spaces to exactly 255 characters, the longest line that must still be read. It
    // also has capital hex digits in the buttons.
    std::string exactly_255 = "p2 3 00FF 1 2 3 4 5 6 7";
    exactly_255 += std::string(255 - exactly_255.size(), ' ');
    ASSERT_TRUE(begin("ps2-inputs 1\nstart state quick_a.state frame 12\n"
                      "p1 13 1234 300 2 3 4 5 6 0\n"  // values above 255 keep their low 8 bits
                      "  h   30  abcdef01 trailing text\n"
                      "h 30 00000002\n"   // a second line for a frame replaces the value
                      "h 37 00000005\n"   // not a multiple of 15: never compared, but the end
                      "p1 13 0000 128 128 128 128 255 255 1\n" +
                      long_line + "\n" + exactly_255 + "\n" + std::string(300, 'y') + "\ne 20\n"))
        << err;
    // The end is the highest frame named by any line, here the checkpoint at 37; "e 20" does not
    // lower it. The two lines for frame 30 count as one checkpoint, which makes two with frame 37.
    EXPECT_EQ(err, "[replay] " + (dir / "play.inputs").string() + ": frames 12 to 37, 2 checkpoints\n");
    EXPECT_EQ(g_rep.start, 12u);
    EXPECT_EQ(g_rep.end, 37u);
    EXPECT_EQ(g_rep.checkpoints.at(30), 2u);
    ASSERT_EQ(g_rep.pads.size(), 2u) << "frames 13 and 3; nothing of the long line";
    EXPECT_EQ(g_rep.pads.count(7), 0u);
    const auto &f13 = g_rep.pads.at(13);
    // Unlike checkpoints, pad lines for the same frame do not replace each other. Both are kept in
    // file order, so entry 0 is the line with buttons 1234.
    ASSERT_EQ(f13.size(), 2u);
    EXPECT_EQ(f13[0].second.buttons, 0x1234);
    EXPECT_EQ(f13[0].second.axes[0], 300 & 0xFF);
    EXPECT_FALSE(f13[0].second.connected);
    // The first member of each pair is the pad index counted from 0, so a p2 line gives 1.
    EXPECT_EQ(g_rep.pads.at(3)[0].first, 1);
    EXPECT_EQ(g_rep.pads.at(3)[0].second.buttons, 0xFF);

    ASSERT_TRUE(begin("ps2-inputs 1\nstart power-on frame 0\n" + kPad + "e 900\n"));
    EXPECT_EQ(g_rep.start, 0u);
    EXPECT_EQ(g_rep.end, 900u) << "an end line extends the end";
}

TEST_F(InputReplay, TheSliceCountAndTheClockBaseComeFromTheHeaderWhenUsable) {
    struct Case {
        const char *line;
        unsigned slices;
    };
    // The counts taken over are 128, 4096 and 1. With 100, 8192 or 0, or with an interval other
    // than 15, the count stays at 64 and the recording is still accepted.
    const Case cases[] = {{"check-every 15 slices 128", 128}, {"check-every 15 slices 4096", 4096},
                          {"check-every 15 slices 1", 1},     {"check-every 15 slices 100", 64},
                          {"check-every 30 slices 64", 64},   {"check-every 15 slices 8192", 64},
                          {"check-every 15 slices 0", 64}};
    for (const Case &c : cases) {
        // Put back for each case, because an unusable line leaves the count as it was and the
        // value of the case before would show through.
        ps2::quick::g_slices = 64;
        ASSERT_TRUE(begin("ps2-inputs 1\n" + std::string(c.line) + "\n" + kPad)) << err;
        EXPECT_EQ(ps2::quick::g_slices, c.slices) << c.line;
    }
    ps2::quick::g_slices = 64;
    // 0 stands for "no base given", and only then is the one from the header used.
    ps2::g_options.rtc = 0;
    ASSERT_TRUE(begin("ps2-inputs 1\nrtc 1600000000\n" + kPad));
    EXPECT_EQ(ps2::g_options.rtc, 1600000000u);
    ps2::g_options.rtc = 99;
    ASSERT_TRUE(begin("ps2-inputs 1\nrtc 1600000000\n" + kPad));
    EXPECT_EQ(ps2::g_options.rtc, 99u) << "--rtc wins";
}

TEST_F(InputReplay, ARecordingPlaysBackItsPadsAndEndsTheSameToTheEnd) {
    const std::string text = recorded(50);
    ps2::g_frames = 0;
    ASSERT_TRUE(begin(text)) << err;
    // Ten frames more than were recorded: the loop has to stop by itself at frame 50. Checkpoints
    // 15, 30 and 45 lie within it, hence the three in the message.
    play(60);
    EXPECT_EQ(got, (std::vector<std::string>{"1:0", "5:16384", "9:0"}));
    EXPECT_EQ(err, "[replay] same to the end: frames 0 to 50, 3 checkpoints all equal\n[ee] halted: the replay is over\n");
    EXPECT_EQ(ps2::replay_status(), 0);
    EXPECT_TRUE(ps2::replay_active());
}

TEST_F(InputReplay, ADifferentCheckpointEndsTheReplayOrPlaysOnWhenAsked) {
    const std::string text = recorded(90);
    const std::string edited = std::regex_replace(text, std::regex("\nh 45 [0-9a-f]{8}\n"), "\nh 45 00000000\n");
    // Were the real checkpoint already all zeros, the edit would change nothing and the replay
    // would rightly end the same. This stops the test in that case.
    ASSERT_NE(edited, text);
    ASSERT_TRUE(begin(edited));
    play(100);
    EXPECT_EQ(err,
              "[replay] DIFFERENT: the game went another way between frame 30 and frame 45 (the checkpoint at 45 "
              "differs)\n[ee] halted: the replay went another way\n");
    EXPECT_EQ(ps2::replay_status(), 3);
    // 15 and 30 matched and 45 was the third comparison. The later checkpoints at 60, 75 and 90
    // are not looked at.
    EXPECT_EQ(g_rep.compared, 3u);

    // The same edited recording again, now played on to its end at frame 90. The status stays 3,
    // because going on does not undo the difference.
    ps2::g_options.replay_continue = true;
    ASSERT_TRUE(begin(edited));
    play(100);
    EXPECT_NE(err.find("[replay] DIFFERENT: the game went another way between frame 30 and frame 45"),
              std::string::npos);
    EXPECT_NE(err.find("[replay] played on to frame 90 as asked (--replay-continue); the game went another way at "
                       "the checkpoint of frame 45\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(ps2::replay_status(), 3);
    EXPECT_EQ(g_rep.compared, 3u) << "nothing compared after the difference";

    // A difference at the very first checkpoint names frame 0 as the earlier one.
    ps2::g_options.replay_continue = false;
    ASSERT_TRUE(begin(std::regex_replace(text, std::regex("\nh 15 [0-9a-f]{8}\n"), "\nh 15 00000000\n")));
    play(100);
    EXPECT_NE(err.find("between frame 0 and frame 15 (the checkpoint at 15 differs)"), std::string::npos) << err;
}

TEST_F(InputReplay, AReplayFromTheWrongStartAndOneCutShortAnswerFiveAndFour) {
    ASSERT_TRUE(begin("ps2-inputs 1\nstart state quick_a.state frame 100\np1 101 0000 1 2 3 4 5 6 1\n"));
    // The first frame played is 1, so the run stands at frame 0 while the recording wants 100.
    // That ends the replay at once.
    play(10);
    EXPECT_EQ(err,
              "[replay] the recording began at frame 100, but this run is at frame 0: wrong state for this "
              "recording?\n[ee] halted: wrong start for the recording\n");
    EXPECT_EQ(ps2::replay_status(), 5);
    EXPECT_TRUE(g_rep.ended);

    // No end line (a crashed run): the end is the last line; a run stopped before it stays at 4.
    ASSERT_TRUE(begin("ps2-inputs 1\nstart power-on frame 0\n" + kPad + "h 30 0\np1 40 0000 1 1 1 1 1 1 1\n"));
    // The pad line at frame 40 sets the end, although the last checkpoint is at 30.
    EXPECT_EQ(g_rep.end, 40u);
    // Without checkpoints no difference can arise, and frame 20 lies short of the end at 40. What
    // remains is status 4, the answer for a replay that has not finished.
    g_rep.checkpoints.clear();
    play(20);
    EXPECT_FALSE(g_rep.ended);
    EXPECT_EQ(ps2::replay_status(), 4);
}

}  // namespace
