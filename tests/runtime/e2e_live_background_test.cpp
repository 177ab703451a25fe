// Runs of kestrel-overlay with the real compiler whose overlay window settles before the game calls
// it: the background worker builds it (the game may still have to wait for the worker), and with
// the background off the game translates it in the foreground.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "program_run.hpp"

namespace {
namespace e2e_live_background_test {

namespace fs = std::filesystem;

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class E2eLiveBackground : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        dir = fs::path(testing::TempDir()) /
              ("e2e_live_bg_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        for (const char *v : {"PS2_EE_LIVE_OPT", "PS2_EE_LIVE_QUICK", "PS2_EE_LIVE_KEEP", "PS2_EE_LIVE_JOBS",
                              "PS2_EE_LIVE_BG", "PS2_EE_LIVE_VERBOSE", "PS2_EE_LIVE_FOCUS", "PS2_EE_LIVE_OVERLAYS",
                              "PS2_LIVE_STEP_LIMIT_S", "PS2_VU_LIVE"})
            unsetenv(v);
        setenv("PS2_VU_CXX", KESTREL_CXX, 1);
        setenv("PS2_PEEK", "F0000,4", 1);
        setenv("PS2_EE_LIVE", (dir / "live").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    test_support::ProgramRun settle() {
        return test_support::run_program({KESTREL_OVERLAY_RUNNER, KESTREL_OVERLAY_ELF, "--arg", "settle"});
    }
};

TEST_F(E2eLiveBackground, TheSettledWindowIsBuiltByTheWorker) {
    const test_support::ProgramRun r = settle();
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
    const test_support::ProgramRun r = settle();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[peek] 000F0000: 600DC0DE"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "translating it now, the game waits"), 1u) << r.err;
    EXPECT_EQ(r.err.find("background translation"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[ee-live] background watch: "), std::string::npos) << r.err;
}

}  // namespace e2e_live_background_test
}  // namespace
