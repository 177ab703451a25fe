// Runs of kestrel-overlay, whose guest program calls code the build cannot have, with the real
// compiler: the missed code is translated once while the game waits and kept for the next run and
// the next build; a compiler that fails or hangs stops the game; a window that settles first is
// built in the background.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ee_live_fixture.hpp"
#include "program_run.hpp"
#include "test_folder.hpp"

namespace {
namespace e2e_live_miss_test {

namespace fs = std::filesystem;
using test_support::ProgramRun;

const std::string kRunner = KESTREL_OVERLAY_RUNNER;
const std::string kElf = KESTREL_OVERLAY_ELF;

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class E2eLiveMiss : public ::testing::Test {
protected:
    const test_support::TestFolder folder{"kestrel-e2e-live-miss-"};
    const fs::path dir = folder.path;

    void SetUp() override {
        ee_live_test::clear_live_settings();
        for (const char *v : {"PS2_EE_LIVE_FOCUS", "PS2_EE_LIVE_OVERLAYS", "PS2_LIVE_STEP_LIMIT_S", "PS2_VU_LIVE"})
            unsetenv(v);
        setenv("PS2_VU_CXX", KESTREL_CXX, 1);
        setenv("PS2_PEEK", "F0000,4", 1);
    }
    ProgramRun run(const fs::path &live, std::vector<std::string> args = {}) {
        setenv("PS2_EE_LIVE", live.c_str(), 1);
        std::vector<std::string> argv{kRunner, kElf};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run_program(argv);
    }
    // A compiler that does what the shell text says.
    void fake_compiler(const std::string &body) {
        const fs::path script = dir / "cxx.sh";
        ee_live_test::write(script, "#!/bin/sh\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
        setenv("PS2_VU_CXX", script.c_str(), 1);
    }
};

TEST_F(E2eLiveMiss, TheWindowIsTranslatedOnceAndKeptForTheNextRunAndBuild) {
    const fs::path game = dir / "game";
    fs::create_directories(game / "overlays");
    ee_live_test::write(game / "entries.txt", "# found while playing\n100000");
    const ProgramRun first = run(dir / "live", {"--game-dir", game.string()});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("[peek] 000F0000: 600DC0DE"), std::string::npos) << first.err;
    const std::string asked = "no translated code at 0x01F00000 (window 0x01F00000, image 01F00000_";
    const size_t at = first.err.find(asked);
    ASSERT_NE(at, std::string::npos) << first.err;
    const std::string image = first.err.substr(at + asked.size() - 9, 17);
    EXPECT_NE(first.err.find(image + ", 16 KiB): translating it now, the game waits"), std::string::npos) << first.err;
    EXPECT_EQ(first.err.rfind("[ee-live +", at), first.err.rfind('\n', at) + 1) << first.err;
    EXPECT_EQ(count(first.err, "translating it now"), 1u) << first.err;
    EXPECT_NE(first.err.find("switched in after"), std::string::npos) << first.err;

    // The next build gets the window's image and where it was entered.
    const std::string saved = ee_live_test::read(game / "overlays" / (image + ".bin"));
    EXPECT_EQ(saved.size(), 0x4000u);
    EXPECT_EQ(ee_live_test::read(game / "entries.txt"), "# found while playing\n100000\n" + image + ":0\n");

    const ProgramRun second = run(dir / "live");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("[peek] 000F0000: 600DC0DE"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("loaded 1 translated code windows from 1 files in " + (dir / "live").string()),
              std::string::npos)
        << second.err;
    EXPECT_EQ(count(second.err, "translating it now"), 0u) << second.err;
}

TEST_F(E2eLiveMiss, LoadedCodeIsTranslatedToo) {
    const ProgramRun r = run(dir / "live", {"--arg", "loaded"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[peek] 000F0000: 600DC0DE"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no translated code at 0x01000000 (loaded code at 0x01000000, image 01000000_"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count(r.err, "translating it now"), 1u) << r.err;
}

TEST_F(E2eLiveMiss, ACompilerThatFailsOrHangsStopsTheGame) {
    fake_compiler("echo 'cxx.sh: no such luck' >&2\nexit 1");
    const ProgramRun failed = run(dir / "failed");
    EXPECT_EQ(failed.status, 0) << failed.err;
    EXPECT_NE(failed.err.find("cxx.sh: no such luck"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("the game stops"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("[ee] halted: missing code at 0x01F00000"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find("[peek] 000F0000: 600DC0DE"), std::string::npos) << failed.err;

    fake_compiler("exec sleep 120");
    setenv("PS2_LIVE_STEP_LIMIT_S", "2", 1);
    const auto begin = std::chrono::steady_clock::now();
    const ProgramRun hung = run(dir / "hung");
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(hung.status, 0) << hung.err;
    EXPECT_NE(hung.err.find("the compiler took more than 2 s"), std::string::npos) << hung.err;
    EXPECT_NE(hung.err.find("the game stops"), std::string::npos) << hung.err;
    EXPECT_NE(hung.err.find("[ee] halted: missing code at 0x01F00000"), std::string::npos) << hung.err;
    EXPECT_LT(seconds, 60);  // not the compiler's two minutes
}

// The "settle" run: the window settles before the game calls it, so the background worker builds
// it (the game may still have to wait for the worker); with the background off the game translates
// it in the foreground.
using E2eLiveBackground = E2eLiveMiss;

TEST_F(E2eLiveBackground, TheSettledWindowIsBuiltByTheWorker) {
    const ProgramRun r = run(dir / "live", {"--arg", "settle"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[peek] 000F0000: 600DC0DE"), std::string::npos) << r.err;
    const bool switched = r.err.find("switched in the background translation of window 0x01F00000") != std::string::npos;
    const bool waited = r.err.find("of waiting for the background translation\n") != std::string::npos;
    EXPECT_TRUE(switched || waited) << r.err;
    EXPECT_EQ(count(r.err, "translating it now"), 0u) << r.err;
    EXPECT_EQ(count(r.err, "[ee-live] background watch: "), 1u) << r.err;
    // The upgrade the exit cuts short ends without a word.
    EXPECT_EQ(r.err.find("stopped with code"), std::string::npos) << r.err;
}

TEST_F(E2eLiveBackground, WithTheBackgroundOffTheGameTranslatesTheWindowItself) {
    setenv("PS2_EE_LIVE_BG", "0", 1);
    const ProgramRun r = run(dir / "live", {"--arg", "settle"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[peek] 000F0000: 600DC0DE"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "translating it now, the game waits"), 1u) << r.err;
    EXPECT_EQ(r.err.find("background translation"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[ee-live] background watch: "), std::string::npos) << r.err;
}

}  // namespace e2e_live_miss_test
}  // namespace
