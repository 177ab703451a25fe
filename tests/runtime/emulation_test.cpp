// The emulation body: loading, the state to load, recording and replay decisions, its result, and
// the body on the big-stack thread. The programs here have no translated code, so each run stops
// at its first instruction; what matters is what happens before and after the run.
#include "emulation.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "big_stack_thread.hpp"
#include "options.hpp"
#include "runtime/shell_fixtures.hpp"
#include "system.hpp"

namespace {

namespace fs = std::filesystem;
using ps2::g_options;
using ps2::shell::StartUp;

// Each test starts from a StartUp that would run a tiny ELF without trouble, then changes the few
// fields or options it is about. body() makes the call and leaves the captured text in err, so
// ran() speaks only for the latest call.
class EmuBody : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time from writing
        // or removing each other's program.
        elf = (fs::temp_directory_path() / ("kestrel-body-" + std::to_string(getpid()) + ".elf")).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before a test loads it.
        std::ofstream(elf, std::ios::binary) << shell_test::tiny_elf();
        g_options.elf_path = elf;
        values.boot_name = elf;
        values.guest_args = {elf};
        // Variables inherited from the shell that started the tests could otherwise change the
        // recording decision.
        unsetenv("PS2_RECORD");
        unsetenv("PS2_PROFILE");
    }
    void TearDown() override { fs::remove(elf); }

    int body() {
        testing::internal::CaptureStderr();
        const int code = ps2::shell::emulation_body(values);
        err = testing::internal::GetCapturedStderr();
        return code;
    }

    // The line belongs to the end of a run, so its absence shows that the body returned before
    // running the program.
    bool ran() const { return err.find("[ee] stopped after") != std::string::npos; }

    std::string elf;
    StartUp values;
    std::string err;
};

TEST_F(EmuBody, RunsTheProgramToItsEndAndAnswersZero) {
    EXPECT_EQ(body(), 0);
    EXPECT_TRUE(ran()) << err;
    EXPECT_TRUE(ps2::halted());
    EXPECT_EQ(g_options.loaded_state, "");
}

TEST_F(EmuBody, ARunFromTheDiscLoadsTheBytesAndLetsThemGo) {
    const std::string program = shell_test::tiny_elf();
    values.no_elf = true;
    values.boot_bytes.assign(program.begin(), program.end());
    values.boot_name = "cdrom0:\\SLUS_123.45;1";
    g_options.elf_path = "/no/such/file";  // the bytes are used, not the file
    EXPECT_EQ(body(), 0);
    EXPECT_TRUE(ran()) << err;
    EXPECT_TRUE(values.boot_bytes.empty());
    // Being empty is not enough: a plain clear() may keep the allocation, and the capacity shows
    // that the memory itself was given back before the body returned.
    EXPECT_EQ(values.boot_bytes.capacity(), 0u);
}

TEST_F(EmuBody, AProgramThatCannotBeLoadedAnswersOneWithoutARun) {
    g_options.elf_path = "/no/such/file.elf";
    values.boot_name = "/no/such/file.elf";
    EXPECT_EQ(body(), 1);
    // The whole output is compared, so this also rules out the closing line of a run.
    EXPECT_EQ(err, "cannot load /no/such/file.elf\n");

    values.no_elf = true;
    values.boot_name = "cdrom0:\\BAD.ELF;1";
    // Three bytes are too few for an ELF header. The refusal names boot_name, since these bytes
    // have no file path of their own.
    values.boot_bytes = {1, 2, 3};
    EXPECT_EQ(body(), 1);
    EXPECT_NE(err.find("cannot load cdrom0:\\BAD.ELF;1\n"), std::string::npos) << err;
    EXPECT_FALSE(ran());
}

TEST_F(EmuBody, NewestWithoutAQuickSaveStartsFromTheBeginning) {
    // Asking for the newest state is a wish, not a demand: with nothing saved the run still
    // happens. A state named by its path, as in the next test, must load or the body answers 1.
    values.load_state = "newest";
    EXPECT_EQ(body(), 0);
    EXPECT_NE(err.find("[state] there is no quick save yet: starting from the beginning\n"), std::string::npos) << err;
    EXPECT_TRUE(ran());
    EXPECT_EQ(g_options.loaded_state, "");
}

TEST_F(EmuBody, AStateThatCannotBeLoadedAnswersOneBeforeTheRun) {
    values.load_state = "/no/such/state";
    EXPECT_EQ(body(), 1);
    EXPECT_NE(err.find("[state] cannot"), std::string::npos) << err;
    EXPECT_FALSE(ran());
}

TEST_F(EmuBody, AReplayThatCannotBeginAnswersFiveBeforeTheRun) {
    g_options.replay_file = "/no/such/recording";
    // Recording is switched on beforehand so that the last check proves the replay turned it off,
    // even though the replay could not begin.
    g_options.record = true;
    EXPECT_EQ(body(), 5);
    EXPECT_NE(err.find("[replay] cannot"), std::string::npos) << err;
    EXPECT_FALSE(ran());
    EXPECT_FALSE(g_options.record);
}

TEST_F(EmuBody, RecordingRules) {
    // Without a window nothing is recorded, even with PS2_RECORD set to "1". With a window
    // recording is the default, and "0" or no_record turns it off; "false" and an empty value do
    // not.
    const struct {
        bool window;
        bool no_record;
        const char *variable;
        bool record;
    } cases[] = {
        {false, false, nullptr, false}, {false, false, "1", false},   {true, false, nullptr, true},
        {true, false, "0", false},      {true, false, "false", true}, {true, false, "", true},
        {true, true, nullptr, false},
    };
    for (const auto &c : cases) {
        // Only the decision is looked at; the machine halted in the first run stays halted.
        values.window = c.window;
        values.no_record = c.no_record;
        // A null entry means the variable is unset, which is kept apart from the row where it is
        // set but empty.
        c.variable ? setenv("PS2_RECORD", c.variable, 1) : unsetenv("PS2_RECORD");
        // The option starts as the opposite of the expected answer, so the body must write it in
        // each case. For the window row with "0" it starts true and has to become false.
        g_options.record = !c.record;
        EXPECT_EQ(body(), 0);
        EXPECT_EQ(g_options.record, c.record) << c.window << c.no_record << (c.variable ? c.variable : "-");
    }
}

TEST_F(EmuBody, TheBodyNamesItsThreadAndRunsOnTheBigStack) {
    // The start value differs from success, so a body that did not run cannot pass as 0.
    int code = -1;
    char name[32] = {};
    // The name is read on the same thread after the body has returned, because the name belongs to
    // the thread and goes with it. Joining at once keeps the captured locals alive for as long as
    // the lambda uses them.
    ps2::host::BigStackThread([&] {
        code = body();
        pthread_getname_np(pthread_self(), name, sizeof name);
    }).join();
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(name, "ps2 emulation");
    EXPECT_TRUE(ran());
}

}  // namespace
