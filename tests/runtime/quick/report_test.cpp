// Problem reports inside one process: the summary's text, its small helpers, and reports gathered
// from a machine booted from a one-instruction program (no picture and no card there), with the
// recording files they take along.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "boot.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "runtime/shell_fixtures.hpp"
#include "vblank.hpp"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a missing report file shows up as a
// failed comparison instead of an exception.
std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory_iterator gives entries in no fixed order; the tests compare the result
// with lists written in alphabetical order. A missing folder throws.
std::vector<std::string> names_in(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A quick folder of its own; the tests that gather reports boot a machine from a one-instruction
// program first.
class ProblemReport : public ::testing::Test {
protected:
    // An ASSERT returns only from the function it stands in, so this must return void, and a
    // program that fails to load ends this helper but not the test that called it.
    static void boot_machine() {
        const std::string elf = shell_test::tiny_elf();
        ps2::u32 entry = 0;
        ASSERT_TRUE(ps2::load_elf(std::span(reinterpret_cast<const std::uint8_t *>(elf.data()), elf.size()), entry));
        ps2::boot(entry, {"tiny.elf"});
    }
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folders;
        // the removal below clears what an earlier process with the same id may have left.
        dir = fs::temp_directory_path() / ("kestrel-report-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        ps2::g_options.quick_dir = dir.string();
        // The frame number goes into the report folder's name as six digits, so a test that leaves
        // it alone expects "_f000042".
        ps2::g_frames = 42;
    }
    void TearDown() override {
        // A test may end with its recording still open in this folder, so the recording is stopped
        // before the folder goes.
        ps2::quick::record_stop();
        fs::remove_all(dir);
    }
    // Serves the report request and waits for the writer; the one report folder made.
    fs::path serve() {
        // The capture spans both the request and the writer's work, so err holds the lines of both
        // in the order they were printed.
        testing::internal::CaptureStderr();
        ps2::quick::report(false);
        ps2::quick::worker().drain(20000);
        err = testing::internal::GetCapturedStderr();
        return only_report();
    }
    fs::path only_report() {
        std::vector<fs::path> found;
        for (const auto &e : fs::directory_iterator(dir / "reports")) found.push_back(e.path());
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value. With no report found the caller gets an empty path, and its own checks then fail.
        EXPECT_EQ(found.size(), 1u) << err;
        return found.empty() ? fs::path() : found[0];
    }
    fs::path dir;
    std::string err;
};

TEST_F(ProblemReport, MinutesAndPickedLines) {
    // Fractions are cut, not rounded: 59.9 gives 59 s and 3599.99 stays under the hour. Hours
    // don't roll over into days: 90061 = 25 * 3600 + 60 + 1 gives 25 h 1 min 1 s.
    const std::pair<double, const char *> minutes[] = {
        {0, "0 min 0 s"}, {59.9, "0 min 59 s"}, {61, "1 min 1 s"}, {3599.99, "59 min 59 s"},
        {3600, "1 h 0 min 0 s"}, {3725, "1 h 2 min 5 s"}, {90061, "25 h 1 min 1 s"}};
    for (auto [s, text] : minutes) EXPECT_EQ(ps2::quick::minutes_text(s), text) << s;

    const std::vector<const char *> prefixes = {"[gpu]", "[window]", "[audio] sound device", "[pad]"};
    // A prefix must match from the first character of a line, so the indented "[gpu]" and the
    // unclosed "[gpu" are dropped, and "[audio] other" fails the longer audio prefix. Picked lines
    // keep their order and get four spaces in front.
    const std::pair<const char *, const char *> picks[] = {
        {"", ""},
        {"[gpu] a\n[ee] b\n[pad] c", "    [gpu] a\n    [pad] c\n"},  // a last line without its feed counts
        {"[audio] sound device x\n[audio] other\n", "    [audio] sound device x\n"},
        {" [gpu] indented\n[gpu\n[window]\n", "    [window]\n"},
    };
    for (auto [text, want] : picks) EXPECT_EQ(ps2::quick::pick_lines(text, prefixes), want) << text;
}

TEST_F(ProblemReport, TheSummaryHasItsKeyLinesAtColumnEighteenAndFilesByTheirFlags) {
    ps2::g_options.pal = false;
    ps2::g_frames = 1234;
    ps2::g_options.elf_path = "/games/x.elf";
    ps2::g_options.command_line = "kestrel /games/x.elf";
    struct Case {
        bool no_answer, state, card, picture;
        bool hooks;
        std::vector<std::string> present, absent;
    };
    // The two cases are opposites: everything present, and nothing present after no answer. "(no "
    // with its trailing space begins each missing-file line, but it doesn't match "(not
    // captured)".
    const Case cases[] = {
        {false, true, true, true, true,
         {"    report.state       the machine at that moment (kestrel <program> --load-state report.state)\n",
          "    report.state.ps2   the memory card at that moment\n", "    picture.png        the picture on the screen\n",
          "\nsave state size: 1.5 MB\n", "\nfrom the start of the log:\n    [gpu] chosen\n", "memory card:      none\n"},
         {"did not answer", "(no "}},
        {true, false, false, false, false,
         {"    (no save state)\n", "    (no memory card copy)\n", "    (no picture)\n",
          "\nThe emulation did not answer F9 within 4 seconds, so this report was written by the window.\nThe game "
          "is probably hanging inside the runner.\n",
          "\nfrom the start of the log:\n    (not captured)\n"},
         {"save state size"}},
    };
    for (const Case &c : cases) {
        // The chosen line must follow the heading directly, which shows that the "[ee] x" line
        // before it was filtered out. With an empty function the summary says "(not captured)"
        // instead.
        ps2::g_options.log_head = c.hooks ? [](std::uint64_t n) {
            EXPECT_EQ(n, 80u);
            return std::string("[ee] x\n[gpu] chosen\n");
        } : std::function<std::string(std::uint64_t)>();
        // 1572864 bytes are 1.5 * 1024 * 1024, hence "1.5 MB". The second case passes the same
        // size but has no state, so the size line must be left out.
        const std::string t = ps2::quick::report_info(c.no_answer, "/q/reports/r", c.state, c.card, c.picture,
                                                      1572864);
        EXPECT_EQ(t.rfind("Problem report of kestrel (pressed F9 in the game window)\n\nwritten:          ", 0), 0u)
            << t;
        // 1234 frames at 60 a second are 20.57 s, shown as 20 s.
        for (const char *line : {"\nframe:            1234 (about 0 min 20 s of game time)\n",
                                 "\ntime since start: ", "\nspeed:            ", "\nrunner built:     ",
                                 "\nprogram:          /games/x.elf\n", "\ncommand line:     kestrel /games/x.elf\n",
                                 "\nreport folder:    /q/reports/r\n\nfiles:\n",
                                 "    log.txt            the last lines of the runner's log\n"})
            EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
        for (const std::string &s : c.present) EXPECT_NE(t.find(s), std::string::npos) << s << "\n" << t;
        for (const std::string &s : c.absent) EXPECT_EQ(t.find(s), std::string::npos) << s << "\n" << t;
        EXPECT_NE(t.find("frames a second over the last 5 seconds (the game runs at 60); the last frame was "),
                  std::string::npos);
    }
    // The PAL rate of 50 frames a second turns the same 1234 frames into 24.68 s, shown as 24 s.
    ps2::g_options.pal = true;
    EXPECT_NE(ps2::quick::report_info(false, "r", false, false, false, 0)
                  .find("frame:            1234 (about 0 min 24 s of game time)"),
              std::string::npos);
}

TEST_F(ProblemReport, AReportTakesTheRecordingFromItsStateWithTheCopiesBesideIt) {
    boot_machine();
    // The state and the two card files get different short texts, so the checks below can tell
    // which source each copy in the report came from.
    const fs::path state = dir / "quick_s.state";
    std::ofstream(state) << "state";
    std::ofstream(dir / "quick_s.state.ps2") << "state card";
    ps2::g_frames = 40;
    testing::internal::CaptureStderr();
    ps2::quick::record_start((dir / "quick_s.state.inputs").string(), state.string(), ps2::quick::CardAt::copy);
    testing::internal::GetCapturedStderr();
    std::ofstream(dir / "quick_s.state.inputs.ps2") << "recording card";
    ps2::PadSample pads[2];
    ps2::u32 apply = 0;
    // One pad sample is recorded at frame 41, then the counter moves to 42. The report is named
    // after frame 42, while the recording it takes along ends at 41.
    ps2::g_frames = 41;
    ps2::quick::pads_hook(pads, apply);
    ps2::quick::frame_check();
    ps2::g_frames = 42;
    const fs::path folder = serve();
    EXPECT_TRUE(folder.filename().string().ends_with("_f000042")) << folder;
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"info.txt", "log.txt", "recording.state", "recording.state.inputs",
                                        "recording.state.inputs.ps2", "recording.state.ps2", "report.state"}));
    EXPECT_EQ(read_text(folder / "recording.state"), "state");
    EXPECT_EQ(read_text(folder / "recording.state.ps2"), "state card");
    EXPECT_EQ(read_text(folder / "recording.state.inputs.ps2"), "recording card");
    // The copy is closed with its end line "e 41" although the recording itself is still running,
    // so it is complete on its own.
    const std::string rec = read_text(folder / "recording.state.inputs");
    EXPECT_TRUE(rec.ends_with("p2 41 0000 128 128 128 128 255 255 0\ne 41\n")) << rec;
    EXPECT_EQ(read_text(folder / "log.txt"), "(the log was not captured in this run)\n");
    EXPECT_NE(err.find("[keys] report written: " + folder.string() + "\n[keys] Problem noted (F9), thank you\n"),
              std::string::npos)
        << err;
    EXPECT_NE(ps2::quick::g_rec.file, nullptr) << "the recording goes on";
    // The report's state is a whole state file.
    std::vector<std::uint8_t> image;
    ASSERT_TRUE(ps2::quick::read_whole(folder / "report.state", image));
    EXPECT_TRUE(ps2::quick::looks_like_state(image));

    // A recording from power-on, or from a state that is gone: "recording.inputs" only.
    fs::remove_all(dir / "reports");
    // Only the state is removed; its card copy stays in the quick folder. The list below shows
    // that the card copy isn't taken without its state.
    fs::remove(state);
    ps2::g_frames = 43;
    const fs::path second = serve();
    EXPECT_EQ(names_in(second), (std::vector<std::string>{"info.txt", "log.txt", "recording.inputs",
                                                          "recording.inputs.ps2", "report.state"}));
}

TEST_F(ProblemReport, InsideAGuestHandlerTheReportIsTriedAgainFiftyNineTimesThenWrittenWithoutState) {
    boot_machine();
    ps2::kernel::g_in_handler = true;
    for (int i = 0; i < 59; ++i) {
        ps2::quick::report(false);
        // take_requests both shows that the report put its request back and clears it, so each
        // turn starts with nothing pending. The sixtieth try is the one made by serve() below.
        ASSERT_EQ(ps2::quick::take_requests(), ps2::quick::kReportBit) << "put back, try " << i;
        ASSERT_FALSE(fs::exists(dir / "reports"));
    }
    const fs::path folder = serve();
    ps2::kernel::g_in_handler = false;
    EXPECT_EQ(ps2::quick::pending_requests(), 0);
    EXPECT_NE(err.find("[keys] the report has no save state: "), std::string::npos) << err;
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"info.txt", "log.txt"}));
    EXPECT_NE(read_text(folder / "info.txt").find("    (no save state)\n"), std::string::npos);
    // The try counter is back at zero, so a later report gets its full number of tries again.
    EXPECT_EQ(ps2::quick::g_tries[2], 0);
}

TEST_F(ProblemReport, AFolderThatCannotBeMadeIsANoticeAndNothingIsWritten) {
    // /dev/null is a device and not a folder, so nothing can be created below it, whatever rights
    // the test runs with.
    ps2::g_options.quick_dir = "/dev/null/q";
    testing::internal::CaptureStderr();
    ps2::quick::report(true);
    ps2::quick::worker().drain(20000);
    const std::string e = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.rfind("[keys] Could not write the report: no folder /dev/null/q/reports/", 0), 0u) << e;
    // The true passed to report marks the case where the emulation didn't answer, which adds
    // "_noanswer" after the frame number.
    EXPECT_TRUE(e.ends_with("_f000042_noanswer\n")) << e;
}

}  // namespace
