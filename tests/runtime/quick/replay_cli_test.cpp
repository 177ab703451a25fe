// Recordings, replays and problem reports from the shell: the real runners as a user runs them.
// A recording made in one run layout replays to the same end in every other one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "demo/pictures.hpp"
#include "runtime/run_kestrel.hpp"

namespace {

namespace fs = std::filesystem;
using runner_test::kDemoElf;
using runner_test::kestrel;
using runner_test::Result;

// The fixture's runner and its program come from the build tree and the golden picture from the
// source tree, so the tests need a finished build.
const std::string kFramesRunner = std::string(KESTREL_BINARY_DIR) + "/tests/kestrel-frames";
const std::string kFramesElf = std::string(KESTREL_BINARY_DIR) + "/tests/frames/frames.elf";
const std::string kGolden = std::string(KESTREL_SOURCE_DIR) + "/tests/demo/golden/demo.png";

// The run layouts: one thread, headless threads with and without the vector-unit thread.
struct Layout {
    const char *name;
    std::vector<std::string> env;
};
// The tests pick rows by index (0 for one thread, 1 for threads, 2 for threads without the
// vector-unit thread), so the order must stay as it is.
const Layout kLayouts[] = {
    {"one thread", {}},
    {"threads", {"PS2_THREADS=1"}},
    {"threads without the vector-unit thread", {"PS2_THREADS=1", "PS2_NO_VU_THREAD=1"}},
};

// A file that cannot be opened reads as empty text, so a missing log or recording fails the
// comparison that follows rather than the read.
std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The fixture's program has to be the first argument; the options follow it. The tests read the
// exit code and standard error from the result.
Result frames_run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    std::vector<std::string> all = {kFramesElf};
    all.insert(all.end(), args.begin(), args.end());
    return runner_test::run(kFramesRunner, all, env);
}

// Gives each test an empty folder for recordings and reports, which it passes to the runners by
// path. The process id in the name keeps parallel test processes from deleting each other's files.
class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kestrel-replay-cli-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string &name) const { return (dir / name).string(); }
    fs::path dir;
};
// Adds nothing to the folder; the separate types only give the tests their suite names.
class InputRecording : public Folder {};
class InputReplay : public Folder {};
class ProblemReport : public Folder {
protected:
    // The one report folder made under the quick folder.
    fs::path only_report(const std::string &err) {
        // Exactly one report is expected. With none the result is an empty path, which callers
        // must check before they build file names from it. The test for the folder comes first
        // because iterating over a missing one throws.
        std::vector<fs::path> found;
        if (fs::exists(dir / "reports"))
            for (const auto &e : fs::directory_iterator(dir / "reports")) found.push_back(e.path());
        EXPECT_EQ(found.size(), 1u) << err;
        return found.empty() ? fs::path() : found[0];
    }
    // The report of the demo at frame 20 in a layout: its files, its picture and its state.
    void expect_frame_twenty_report(const std::vector<std::string> &layout_env, const char *layout) {
        // The test key entry is a frame and an action, so "20:report" asks for the report at frame
        // 20. The folder name, the golden picture and the loaded state are then all checked
        // against that frame.
        std::vector<std::string> env = layout_env;
        env.insert(env.end(), {"PS2_LOG_COPY=1", "PS2_TEST_KEYS=20:report"});
        const Result run = kestrel({kDemoElf, "--quick-dir", dir.string()}, env);
        EXPECT_EQ(run.code, 0) << run.err;
        const fs::path folder = only_report(run.err);
        ASSERT_FALSE(folder.empty());
        EXPECT_TRUE(folder.filename().string().ends_with("_f000020")) << folder;
        EXPECT_EQ(read_text(folder / "info.txt").rfind("Problem report of kestrel (pressed F9 in the game window)", 0),
                  0u);
        EXPECT_TRUE(has(read_text(folder / "log.txt"), "[log] this log is also written to")) << layout;
        EXPECT_TRUE(has(run.err, "[keys] report written: " + folder.string() + "\n")) << run.err;
        pictures::Picture got, golden;
        std::string error;
        ASSERT_TRUE(pictures::read_png((folder / "picture.png").string(), got, error)) << layout << ": " << error;
        ASSERT_TRUE(pictures::read_png(kGolden, golden, error)) << error;
        EXPECT_EQ(pictures::difference(got, golden), "") << layout;
        // A second run loads the state to show that it is usable. It gets no layout settings, so a
        // state saved with threads is loaded by a run on one thread.
        const Result loaded = kestrel({kDemoElf, "--load-state", (folder / "report.state").string()});
        EXPECT_EQ(loaded.code, 0) << loaded.err;
        EXPECT_TRUE(has(loaded.err, "[state] loaded frame 20\n")) << loaded.err;
        // Removed so that another call in the same test would again find a single report.
        fs::remove_all(dir / "reports");
    }
};

TEST_F(InputRecording, FromTheShellTheHeaderAndThePressesOfARun) {
    const Result frames = frames_run({"--frames", "120", "--record", at("r.inputs")});
    ASSERT_EQ(frames.code, 0) << frames.err;
    EXPECT_TRUE(has(frames.err, "[replay] recording the pad from frame 0 into " + at("r.inputs") + "\n"));
    const std::string text = read_text(at("r.inputs"));
    // Only the beginning is compared, because the value after "pal" depends on the run.
    EXPECT_EQ(text.rfind("ps2-inputs 1\ncheck-every 15 slices 64\npal ", 0), 0u) << text;
    // The last checkpoint's value is not known beforehand, so it is cut out of the text and put
    // into the expected ending. "\ne 120\n" has 7 characters and the value 8, which is why it
    // starts 15 from the end.
    EXPECT_TRUE(text.ends_with("\nh 120 " + text.substr(text.size() - 15, 8) + "\ne 120\n")) << text;

    // --press reaches the recording as the changes it makes, and only those.
    const Result demo = kestrel({kDemoElf, "--press", "5:cross:10", "--record", at("d.inputs")});
    ASSERT_EQ(demo.code, 0) << demo.err;
    const std::string d = read_text(at("d.inputs"));
    std::vector<std::string> pads;
    // The pattern takes the line break before a pad line but leaves the one after it. That one is
    // needed to match the next line when two pad lines follow each other.
    std::regex pad_line("(^|\n)(p[12] [^\n]*)");
    for (auto it = std::sregex_iterator(d.begin(), d.end(), pad_line); it != std::sregex_iterator(); ++it)
        pads.push_back((*it)[2]);
    // Two lines come from the first frame, one from the press at frame 5, and one from the release
    // at 15, ten frames later.
    ASSERT_EQ(pads.size(), 4u) << d;
    EXPECT_EQ(pads[0], "p1 1 0000 128 128 128 128 255 255 1");
    EXPECT_EQ(pads[1], "p2 1 0000 128 128 128 128 255 255 0");
    EXPECT_EQ(pads[2], "p1 5 4000 128 128 128 128 255 255 1");
    EXPECT_EQ(pads[3], "p1 15 0000 128 128 128 128 255 255 1");
}

// The determinism of translated runs: recorded in one layout, replayed in the others. The frames
// fixture's work is the EE's alone; the demo's also goes through the vector units and the GS.
TEST_F(InputReplay, FromTheShellARecordingReplaysToTheSameEndInEveryLayout) {
    struct Pair {
        const Layout &made;
        std::vector<const Layout *> played;
    };
    // One thread is replayed in all three layouts, itself included, and a threaded recording goes
    // back to one thread. This covers both directions without running all nine combinations.
    const Pair pairs[] = {{kLayouts[0], {&kLayouts[0], &kLayouts[1], &kLayouts[2]}}, {kLayouts[1], {&kLayouts[0]}}};
    for (const Pair &pair : pairs) {
        // Each pair records over the same file, so its replays have to finish before the next pair
        // starts.
        const Result rec = frames_run({"--frames", "120", "--record", at("r.inputs")}, pair.made.env);
        ASSERT_EQ(rec.code, 0) << rec.err;
        for (const Layout *layout : pair.played) {
            // No --frames is given: the replay itself ends the run at the recording's last frame.
            // 120 frames with a checkpoint every 15 make the 8 in the message.
            const Result play = frames_run({"--replay", at("r.inputs")}, layout->env);
            EXPECT_EQ(play.code, 0) << pair.made.name << " -> " << layout->name << "\n" << play.err;
            EXPECT_TRUE(has(play.err, "[replay] same to the end: frames 0 to 120, 8 checkpoints all equal\n"))
                << pair.made.name << " -> " << layout->name << "\n" << play.err;
        }
    }
}

TEST_F(InputReplay, FromTheShellTheDemoWithItsPressesReplaysInEveryLayout) {
    // Made with threads and replayed in the two other layouts. The demo ends at frame 30, which
    // leaves the checkpoints at 15 and 30.
    const Result rec = kestrel({kDemoElf, "--press", "5:cross:10", "--record", at("d.inputs")}, kLayouts[1].env);
    ASSERT_EQ(rec.code, 0) << rec.err;
    for (const Layout *layout : {&kLayouts[0], &kLayouts[2]}) {
        const Result play = kestrel({kDemoElf, "--replay", at("d.inputs")}, layout->env);
        EXPECT_EQ(play.code, 0) << layout->name << "\n" << play.err;
        EXPECT_TRUE(has(play.err, "[replay] same to the end: frames 0 to 30, 2 checkpoints all equal\n"))
            << layout->name << "\n" << play.err;
    }
}

TEST_F(InputReplay, FromTheShellADifferenceABadFileAndARunCutShortGiveTheirExitCodes) {
    ASSERT_EQ(frames_run({"--frames", "120", "--record", at("r.inputs")}).code, 0);
    const std::string text = read_text(at("r.inputs"));
    const std::regex h45("\nh 45 ([0-9a-f]{8})\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, h45)) << text;
    // The replacement has to differ from the recorded value. All zeros serves, unless the
    // recording already has that, and then the last digit becomes 1.
    const std::string other = m[1].str() == "00000000" ? "00000001" : "00000000";
    std::ofstream(at("edited.inputs"), std::ios::binary) << std::regex_replace(text, h45, "\nh 45 " + other + "\n");

    const Result differs = frames_run({"--replay", at("edited.inputs")});
    EXPECT_EQ(differs.code, 3) << differs.err;
    EXPECT_TRUE(has(differs.err, "[replay] DIFFERENT: the game went another way between frame 30 and frame 45 "
                                 "(the checkpoint at 45 differs)\n"))
        << differs.err;
    // Playing on changes how far the run goes, here to frame 120, but not its exit code, which
    // still reports the difference.
    const Result played_on = frames_run({"--replay", at("edited.inputs"), "--replay-continue"});
    EXPECT_EQ(played_on.code, 3) << played_on.err;
    EXPECT_TRUE(has(played_on.err, "[replay] played on to frame 120 as asked (--replay-continue); the game went "
                                   "another way at the checkpoint of frame 45\n"))
        << played_on.err;

    // Cuts off the first line, the one that marks a recording, and leaves the pad lines and
    // checkpoints in place. The refusal is therefore due to the missing mark alone.
    std::ofstream(at("headless.inputs"), std::ios::binary) << text.substr(text.find('\n') + 1);
    const Result unusable = frames_run({"--replay", at("headless.inputs")});
    EXPECT_EQ(unusable.code, 5) << unusable.err;
    EXPECT_TRUE(has(unusable.err, "[replay] " + at("headless.inputs") + " is not a recording of this program\n"));

    // The run stops at 60 of 120 frames. Nothing has differed by then, but the end was not
    // reached, so the code is 4 and not 0.
    const Result cut = frames_run({"--replay", at("r.inputs"), "--frames", "60"});
    EXPECT_EQ(cut.code, 4) << cut.err;
}

TEST_F(ProblemReport, FromTheShellTheDemoAtFrameTwentyOnOneThread) { expect_frame_twenty_report({}, "one thread"); }

// The picture comes from the window thread's present.
TEST_F(ProblemReport, FromTheShellTheDemoAtFrameTwentyWithThreads) {
    expect_frame_twenty_report({"PS2_THREADS=1"}, "threads");
}

TEST_F(ProblemReport, FromTheShellTheWindowWritesTheReportTheHangingGameLeaves) {
    // The dummy SDL drivers let the window run without a screen or sound device. Both keys fall on
    // frame 5: the report is asked for and the game hangs at once, so the window has to step in
    // after its 4 seconds of waiting. The test takes at least that long.
    const Result run = kestrel({kDemoElf, "--window", "--quick-dir", dir.string(), "--frames", "8"},
                               {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "PS2_TEST_KEYS=5:report,5:hang"});
    EXPECT_EQ(run.code, 0) << run.err;
    const fs::path folder = only_report(run.err);
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(folder.filename().string().ends_with("_f000005_noanswer")) << folder;
    // The window writes this report without the emulation's help, so it contains neither a state
    // nor a recording.
    EXPECT_FALSE(fs::exists(folder / "report.state"));
    EXPECT_FALSE(fs::exists(folder / "recording.inputs"));
    EXPECT_TRUE(has(read_text(folder / "info.txt"), "\nThe emulation did not answer F9 within 4 seconds, so this "
                                                     "report was written by the window.\n"));
    // The window run recorded on its own, into the states folder.
    bool run_recording = false;
    // No --record was passed, so a name beginning with "run_" can only come from the recording the
    // window run starts by itself.
    for (const auto &e : fs::directory_iterator(dir / "states"))
        run_recording = run_recording || e.path().filename().string().rfind("run_", 0) == 0;
    EXPECT_TRUE(run_recording);
}

}  // namespace
