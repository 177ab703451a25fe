// The compiler processes on this system: exit codes of steps ended by a signal, the time limit of
// a step, and the guard that ends a compiler's whole process group when the runner is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ee_live/compiler.hpp"
#include "live/live_fixture.hpp"

namespace {

using namespace live_test;
namespace live = ps2::live;

TEST(LiveProcess, AStepEndedByASignalGivesMinusTheSignal) {
    struct Row {
        const char *source;
        const char *link;
        const char *expected;
    };
    const Row rows[] = {
        {"KILL=KILL\n", "", "the compiler stopped with code -9 on a.cpp:"},
        {"SAY=crashed\nKILL=SEGV\n", "", "the compiler stopped with code -11 on a.cpp:\n    crashed"},
        {"", "KILL=TERM\n", "the linker stopped with code -15:"},
        {"FAIL=3\n", "", "the compiler stopped with code 3 on a.cpp:"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.expected);
        reset_toolchain();
        FakeCompiler f;
        std::vector<std::string> said;
        f.link_settings(r.link);
        const live::Job job = fake_job(f, {f.source("a.cpp", r.source)}, said);
        live::Timing timing;
        EXPECT_FALSE(live::compile_and_link(job, timing));
        EXPECT_EQ(said, (std::vector<std::string>{r.expected}));
    }
}

// A step over the limit has its whole group ended (its child's marker never appears) and fails
// like a failed step: nothing further starts.
TEST(LiveProcess, AStepOverTheTimeLimitIsStopped) {
    for (const bool in_link : {false, true}) {
        SCOPED_TRACE(in_link);
        reset_toolchain();
        FakeCompiler f;
        std::vector<std::string> said;
        const std::string hang = "SLEEP=60\nCHILD=3\n";
        f.link_settings(in_link ? hang : "");
        const live::Job job = fake_job(f, {f.source("a.cpp", in_link ? "" : hang), f.source("b.cpp")}, said);
        const std::string step = in_link ? "link" : "a.cpp";
        const auto start = std::chrono::steady_clock::now();
        BuildThread build(job);
        // The limit drops to a second once the hanging step runs, so that the quick steps before it
        // are not stopped on a loaded machine.
        EXPECT_TRUE(wait_until([&] { return f.started(step); }, 60));
        const auto limited = std::chrono::steady_clock::now();
        live::toolchain().step_limit_s = 1;
        build.join();
        EXPECT_EQ(build.result, 0);
        EXPECT_GE(live::seconds_since(start), 1.0);
        EXPECT_LT(live::seconds_since(limited), 20.0);  // about a second, with room for a loaded machine
        EXPECT_EQ(said, (std::vector<std::string>{in_link ? "the linker took more than 1 s: it was stopped"
                                                          : "the compiler took more than 1 s on a.cpp: it was stopped"}));
        EXPECT_TRUE(ended(f.pid("pid." + step)));
        EXPECT_TRUE(wait_until([&] { return ended(f.pid("child." + step)); }, 10));
        EXPECT_EQ(f.started("b.cpp"), in_link);
        EXPECT_FALSE(!in_link && f.started("link"));
        EXPECT_FALSE(fs::exists(f / "out.so"));
        if (!in_link) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 3.5 - live::seconds_since(start))));
            EXPECT_FALSE(fs::exists(f / ("marker." + step)));
        }
    }
}

// A runner killed with SIGKILL while its compiler's own child sleeps: the compiler's leader follows
// its parent, and the guard ends the rest of the group.
TEST(LiveProcess, GuardEndsTheGroupWhenTheRunnerIsKilled) {
    reset_toolchain();
    FakeCompiler f;
    std::vector<std::string> said;
    const live::Job job = fake_job(f, {f.source("a.cpp", "SLEEP=60\nCHILD=2\n")}, said);
    const pid_t runner = start_runner(job);
    ASSERT_GE(runner, 0);
    ASSERT_TRUE(wait_until([&] { return f.pid("pid.a.cpp") > 0 && f.pid("child.a.cpp") > 0; }, 60));
    const auto start = std::chrono::steady_clock::now();
    ::kill(runner, SIGKILL);
    ::waitpid(runner, nullptr, 0);
    EXPECT_TRUE(wait_until([&] { return ended(f.pid("pid.a.cpp")) && ended(f.pid("child.a.cpp")); }, 10));
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 2.5 - live::seconds_since(start))));
    EXPECT_FALSE(fs::exists(f / "marker.a.cpp"));
}

}  // namespace
