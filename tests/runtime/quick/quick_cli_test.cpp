// State files and quick keys from the shell: the real runner with the demo, as a user runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/run_kestrel.hpp"

namespace {

namespace fs = std::filesystem;
using runner_test::kDemoElf;
using runner_test::kestrel;

// Binary mode keeps zero bytes and line ends as they are, so offsets into the text are offsets
// into the file. The size is asked first, and file_size throws when the file is missing.
std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::string text(fs::file_size(p), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// The process id in the folder name keeps test processes running side by side apart. Anything left
// under the same name is removed before the folder is made anew.
class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kestrel-state-cli-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};
// Adds nothing to the fixture; it gives the quick key tests a suite name of their own to filter
// by.
class QuickSaveLoad : public StateFile {};

// Lines of the text that begin with the prefix.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a line end still counts: it runs to the end of the text, and the
        // next start then lies past the end and stops the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // rfind with position 0 can match at the very start and nowhere else, so this is a test
        // for the prefix.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        at = end + 1;
    }
    return out;
}

TEST_F(StateFile, FromTheShellSaveAtAFrameThenLoadItAndPeek) {
    const std::string s = (dir / "s.state").string();
    // The argument is frame:path. The run goes on to 21 so that frame 20 is reached.
    const auto saved = kestrel({kDemoElf, "--save-state", "20:" + s, "--frames", "21"});
    ASSERT_EQ(saved.code, 0) << saved.err;
    EXPECT_NE(saved.err.find("[state] saved frame 20 to " + s + " ("), std::string::npos) << saved.err;
    const std::string bytes = read_text(s);
    ASSERT_GT(bytes.size(), 36u << 20);
    // The lengths are given because the expected text holds zero bytes, which would end a plain C
    // string early. The 14 bytes are the 8-byte magic, version 9 as four bytes with the low one
    // first, and the "ee" that opens the first section.
    EXPECT_EQ(bytes.compare(0, 14, std::string("PS2STATE\x09\0\0\0ee", 14)), 0);
    EXPECT_EQ(bytes.compare(bytes.size() - 8, 8, std::string("end\0\0\0\0\0", 8)), 0);

    // A second process has nothing but the file to go on; the peeked word shows that the loaded
    // game still reaches its result.
    const auto loaded = kestrel({kDemoElf, "--load-state", s}, {"PS2_PEEK=F0000,4"});
    EXPECT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_NE(loaded.err.find("[state] loaded frame 20\n"), std::string::npos) << loaded.err;
    EXPECT_NE(loaded.err.find("[peek] 000F0000: 600DC0DE"), std::string::npos) << loaded.err;

    std::string damaged = bytes;
    // The offset is summed from the layout of the file: 8 magic + 4 version + 8 tag + 1456 + 32
    // MiB + 16 KiB + 33 = 33572325. A change of the state layout before this point has to be
    // followed here, or the damage lands in another field.
    const std::size_t count_at = 8 + 4 + 8 + 1456 + (32u << 20) + (16u << 10) + 33;
    // Four bytes of 0xFF make the largest value a 32-bit count can hold.
    std::memset(damaged.data() + count_at, 0xFF, 4);
    const fs::path bad = dir / "bad.state";
    std::ofstream(bad, std::ios::binary) << damaged;
    const auto refused = kestrel({kDemoElf, "--load-state", bad.string()});
    EXPECT_EQ(refused.code, 1) << refused.err;
    const std::vector<std::string> state_lines = lines_with(refused.err, "[state]");
    // One line in all: the refusal, with no "loaded" line beside it. It is an ASSERT because the
    // next check indexes the list.
    ASSERT_EQ(state_lines.size(), 1u) << refused.err;
    EXPECT_EQ(state_lines[0].rfind("[state] cannot load: state file is damaged", 0), 0u) << state_lines[0];
}

TEST_F(QuickSaveLoad, FromTheShellQuickSaveAndLoadFromTestKeysThenNewestAndTheCardNote) {
    const fs::path q = dir / "q";
    fs::create_directories(q);
    const std::string card = (q / "card.ps2").string();
    // Both keys act in one run: the state written at frame 10 is the one loaded at frame 20.
    const auto run = kestrel({kDemoElf, "--quick-dir", q.string(), "--memcard", card},
                             {"PS2_TEST_KEYS=10:save,20:load", "PS2_PEEK=F0000,4"});
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<fs::path> states;
    for (const auto &e : fs::directory_iterator(q / "states")) states.push_back(e.path());
    fs::path state;
    for (const fs::path &p : states) {
        const std::string name = p.filename().string();
        // The tail "_f000010.state" is 14 characters and "quick_" is 6, so a size above 20 demands
        // something between them. The size is tested before substr, which keeps size() - 14 from
        // wrapping on short names.
        if (name.rfind("quick_", 0) == 0 && name.size() > 20 && name.substr(name.size() - 14) == "_f000010.state")
            state = p;
    }
    // The rest of the test builds its paths from this name, so it stops here when no state was
    // found.
    ASSERT_FALSE(state.empty()) << run.err;
    EXPECT_TRUE(fs::exists(state.string() + ".ps2"));
    EXPECT_NE(run.err.find("[state] quick save " + state.string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[state] quick load " + state.string() + " (frame 10)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[keys] the game stood still for"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[peek] 000F0000: 600DC0DE"), std::string::npos) << run.err;

    // A new process finds the state through the folder alone. Frame 12 lies just past the saved
    // frame 10, which keeps the run short.
    const auto newest = kestrel({kDemoElf, "--quick-dir", q.string(), "--load-state", "newest", "--frames", "12"});
    EXPECT_EQ(newest.code, 0) << newest.err;
    EXPECT_NE(newest.err.find("[state] loaded frame 10\n"), std::string::npos) << newest.err;
    EXPECT_EQ(newest.err.find("[state] note"), std::string::npos) << "no card in use, no note";

    // With another card than the one saved with the state: the note, and the card stays.
    const std::string other = (dir / "other.ps2").string();
    std::string changed = read_text(state.string() + ".ps2");
    // 16384 pages of 528 bytes; the check also makes sure that the index on the next line is
    // inside the text.
    ASSERT_EQ(changed.size(), 8650752u);
    // One flipped byte, the first of page 4000, is enough to make it another card. XOR with a
    // nonzero value changes the byte whatever it held.
    changed[4000 * 528] ^= 0x55;
    std::ofstream(other, std::ios::binary) << changed;
    const auto noted = kestrel(
        {kDemoElf, "--quick-dir", q.string(), "--memcard", other, "--load-state", "newest", "--frames", "12"});
    EXPECT_EQ(noted.code, 0) << noted.err;
    // The note names the state by its file name, while the copy instruction further down gives
    // full paths.
    EXPECT_NE(noted.err.find("[state] note: the memory card is not the one that was in use when " +
                             state.filename().string() + " was saved.\n"),
              std::string::npos)
        << noted.err;
    EXPECT_NE(noted.err.find("moment, close the game and copy " + state.string() + ".ps2 over " + other + ".\n"),
              std::string::npos)
        << noted.err;
}

// The frames fixture does the same work every frame; with "handler" it spends its vblanks inside
// its interrupt handler, and a request waits until the run loop is reached outside it (some frames
// later). Going back and running on ends with the work of an uninterrupted run.
TEST_F(QuickSaveLoad, FromTheShellTheFramesFixtureGoesBackAndEndsAsAnUninterruptedRun) {
    const std::string runner = std::string(KESTREL_BINARY_DIR) + "/tests/kestrel-frames";
    const std::string elf = std::string(KESTREL_BINARY_DIR) + "/tests/frames/frames.elf";
    for (const bool handler : {false, true}) {
        std::vector<std::string> args = {elf, "--frames", "60", "--quick-dir", dir.string()};
        if (handler) args.insert(args.end(), {"--arg", "handler"});
        // The same run twice, without and with the keys. The twelve peeked bytes (C is
        // hexadecimal) are what the two are compared by.
        runner_test::Result through = runner_test::run(runner, args, {"PS2_PEEK=F0000,C"});
        runner_test::Result back =
            runner_test::run(runner, args, {"PS2_PEEK=F0000,C", "PS2_TEST_KEYS=10:save,20:load"});
        // Cuts out the peek line up to its line end. An absent line gives an empty text.
        const auto peek = [](const std::string &err) {
            const auto at = err.find("[peek] 000F0000:");
            return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
        };
        EXPECT_NE(back.err.find("[state] quick save "), std::string::npos) << back.err;
        EXPECT_NE(back.err.find("[state] quick load "), std::string::npos) << back.err;
        // The handler run may serve the save some frames late, so the exact frame is checked for
        // the plain run alone.
        if (!handler) EXPECT_NE(back.err.find("(frame 10)\n"), std::string::npos) << back.err;
        // Without this check two runs that both printed no peek line would compare equal.
        EXPECT_NE(peek(through.err), "") << through.err;
        EXPECT_EQ(peek(back.err), peek(through.err)) << (handler ? "handler" : "thread");
        // Both rounds share the folder; the second has to start without the states of the first.
        fs::remove_all(dir / "states");
    }
}

TEST_F(QuickSaveLoad, FromTheShellNewestWithoutAQuickSaveStartsFromTheBeginning) {
    // Asking for the newest state when there is none is no error: the game starts and the exit
    // code stays 0.
    const auto run = kestrel({kDemoElf, "--quick-dir", dir.string(), "--load-state", "newest", "--frames", "3"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("[state] there is no quick save yet: starting from the beginning\n"), std::string::npos)
        << run.err;
}

TEST_F(QuickSaveLoad, FromTheShellTheWatchdogAnswersARequestTheHangingGameLeaves) {
    // The save and the hang fall on the same frame, so the request is pending while the game
    // stands still. The watchdog belongs to the window thread, hence --window; the dummy drivers
    // let it run without a display or sound device.
    const auto run = kestrel({kDemoElf, "--window", "--quick-dir", dir.string(), "--frames", "8"},
                             {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "PS2_TEST_KEYS=5:save,5:hang",
                              "PS2_RECORD=0"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("[keys] The game does not answer; nothing was saved or loaded\n"), std::string::npos)
        << run.err;
    // A missing folder and an empty one both mean that nothing was saved. The order matters, since
    // is_empty throws on a path that does not exist.
    EXPECT_FALSE(fs::exists(dir / "states") && !fs::is_empty(dir / "states"));
}

}  // namespace
