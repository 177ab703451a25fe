// How the compiler driver schedules a job's steps, with a fake compiler that does what each source
// tells it: no sources, urgent jobs, held jobs, cancelling, a failure among running compiles, the
// priority settings and raising, the flags, and two jobs on two threads sharing the toolchain.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ee_live/compiler.hpp"
#include "live/live_fixture.hpp"

namespace {

using namespace live_test;
namespace live = ps2::live;

int own_nice() { return ::getpriority(PRIO_PROCESS, 0); }
std::string below_nice() { return std::to_string(std::max(own_nice(), 10)); }
std::string normal_nice() { return std::to_string(own_nice()); }

// Whether this process may set a lowered priority back (root, CAP_SYS_NICE or RLIMIT_NICE).
bool may_raise() {
    const pid_t probe = ::fork();
    if (probe == 0) {
        const int own = ::getpriority(PRIO_PROCESS, 0);
        ::_exit(::setpriority(PRIO_PROCESS, 0, std::max(own, 10)) == 0 && ::setpriority(PRIO_PROCESS, 0, own) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(probe, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LiveSchedule, AJobWithoutSourcesLinksAtOnce) {
    reset_toolchain();
    FakeCompiler f;
    std::vector<std::string> said;
    const live::Job job = fake_job(f, {}, said);
    live::Timing timing;
    ASSERT_TRUE(live::compile_and_link(job, timing));
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(f.journal(), (std::vector<std::string>{"start link " + normal_nice(), "end link " + normal_nice()}));
    EXPECT_EQ(read(f / "args.link"), "-shared -DNDEBUG -ffp-contract=off -w -mavx2 -fPIC -o " + (f / "out.so").string() + "\n");
    EXPECT_LT(timing.compile_s, 0.5);
    EXPECT_EQ(timing.processor_s, 0);
    EXPECT_TRUE(fs::exists(f / "out.so"));
}

// processes 1 and urgent_processes 2: while urgent the two compiles run together (each waits to see
// the other start) at normal priority; otherwise in turn, below normal priority.
TEST(LiveSchedule, AnUrgentJobRunsMoreCompilesAtNormalPriority) {
    for (const bool urgent : {true, false}) {
        SCOPED_TRACE(urgent);
        reset_toolchain();
        FakeCompiler f;
        const std::string a = urgent ? "WAITFOR=b.cpp\n" : "SLEEP=0.2\n";
        const std::string b = urgent ? "WAITFOR=a.cpp\n" : "";
        std::vector<std::string> said;
        live::Job job = fake_job(f, {f.source("a.cpp", a), f.source("b.cpp", b)}, said);
        job.urgent_processes = 2;
        job.low_priority = true;
        std::atomic<bool> urgent_flag{urgent};
        job.urgent = &urgent_flag;
        live::Timing timing;
        ASSERT_TRUE(live::compile_and_link(job, timing)) << (said.empty() ? "" : said[0]);
        const std::vector<std::string> journal = f.journal();
        const std::string nice = urgent ? normal_nice() : below_nice();
        if (urgent) {
            // Both start before either ends, in either order.
            ASSERT_EQ(journal.size(), 6u);
            std::vector<std::string> starts{journal[0], journal[1]};
            std::sort(starts.begin(), starts.end());
            EXPECT_EQ(starts, (std::vector<std::string>{"start a.cpp " + nice, "start b.cpp " + nice}));
            for (const std::string &l : journal) EXPECT_EQ(l.find("alone"), std::string::npos) << l;
        } else {
            EXPECT_EQ(journal, (std::vector<std::string>{"start a.cpp " + nice, "end a.cpp " + nice, "start b.cpp " + nice,
                                                         "end b.cpp " + nice, "start link " + nice, "end link " + nice}));
        }
        EXPECT_EQ(journal.back(), "end link " + nice);
    }
}

// A held job starts nothing while nothing runs; it goes on when the hold drops or the job turns
// urgent, and gives up at once without a word when cancelled.
TEST(LiveSchedule, AHeldJobWaitsUntilReleasedOrUrgentAndGivesUpWhenCancelled) {
    enum class Then { Release, Urgent, Cancel };
    for (const Then then : {Then::Release, Then::Urgent, Then::Cancel}) {
        SCOPED_TRACE(static_cast<int>(then));
        reset_toolchain();
        FakeCompiler f;
        std::vector<std::string> said;
        live::Job job = fake_job(f, {f.source("a.cpp")}, said);
        std::atomic<int> hold{1};
        std::atomic<bool> urgent{false};
        std::atomic<bool> cancel{false};
        job.hold = &hold;
        job.urgent = &urgent;
        job.cancel = &cancel;
        BuildThread build(job);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(build.result, -1);
        EXPECT_TRUE(f.journal().empty());
        if (then == Then::Release) hold = 0;
        if (then == Then::Urgent) urgent = true;
        if (then == Then::Cancel) cancel = true;
        EXPECT_TRUE(wait_until([&] { return build.result != -1; }, 30));
        build.join();
        EXPECT_EQ(build.result, then == Then::Cancel ? 0 : 1);
        EXPECT_EQ(f.started("a.cpp"), then != Then::Cancel);
        EXPECT_TRUE(said.empty());
    }
}

// The first of three running compiles fails while two sources wait: it is named, the other two run
// to their end, nothing further starts and nothing is linked.
TEST(LiveSchedule, AFailureAmongRunningCompilesStartsNothingMore) {
    reset_toolchain();
    FakeCompiler f;
    std::vector<std::string> said;
    live::Job job = fake_job(f,
                            {f.source("a.cpp", "WAITFOR=c.cpp\nFAIL=2\nSAY='a.cpp:1: error: no'\n"),
                             f.source("b.cpp", "SLEEP=0.3\n"), f.source("c.cpp", "SLEEP=0.3\n"), f.source("d.cpp"),
                             f.source("e.cpp")},
                            said);
    job.processes = 3;
    live::Timing timing;
    EXPECT_FALSE(live::compile_and_link(job, timing));
    EXPECT_EQ(said, (std::vector<std::string>{"the compiler stopped with code 2 on a.cpp:\n    a.cpp:1: error: no"}));
    EXPECT_TRUE(f.noted("end b.cpp " + normal_nice()));
    EXPECT_TRUE(f.noted("end c.cpp " + normal_nice()));
    EXPECT_FALSE(f.started("d.cpp"));
    EXPECT_FALSE(f.started("e.cpp"));
    EXPECT_FALSE(f.started("link"));
    EXPECT_GT(timing.compile_s, 0.25);
}

// Cancelling ends a running compile (and what it started) without a word; during the link it is
// not looked at and the library is made.
TEST(LiveSchedule, CancelEndsCompilesButNotTheLink) {
    for (const bool in_link : {false, true}) {
        SCOPED_TRACE(in_link);
        reset_toolchain();
        FakeCompiler f;
        std::vector<std::string> said;
        live::Job job = fake_job(f, {f.source("a.cpp", in_link ? "" : "SLEEP=60\nCHILD=60\n"), f.source("b.cpp")}, said);
        f.link_settings("SLEEP=0.6\n");
        std::atomic<bool> cancel{false};
        job.cancel = &cancel;
        BuildThread build(job);
        const std::string step = in_link ? "link" : "a.cpp";
        ASSERT_TRUE(wait_until([&] { return f.started(step) && (in_link || f.pid("child.a.cpp") > 0); }, 60));
        cancel = true;
        build.join();
        EXPECT_TRUE(said.empty()) << said[0];
        EXPECT_EQ(build.result, in_link ? 1 : 0);
        EXPECT_EQ(fs::exists(f / "out.so"), in_link);
        EXPECT_FALSE(f.started("b.cpp") && !in_link);
        if (!in_link) {
            EXPECT_TRUE(ended(f.pid("pid.a.cpp")));
            EXPECT_TRUE(wait_until([&] { return ended(f.pid("child.a.cpp")); }, 30));
        }
    }
}

TEST(LiveSchedule, PrioritySettingsAndTheStepLimitComeFromTheEnvironment) {
    struct Row {
        const char *priority;
        const char *starve;
        const char *limit;
        bool normal;
        double starve_s;
        double limit_s;
    };
    const Row rows[] = {
        {"", "", "", false, 5.0, 300.0},
        {"normal", "", "", true, 5.0, 300.0},
        {"low", "", "", false, 0.0, 300.0},
        {"low", "20", "", false, 20.0, 300.0},
        {"Low", "", "", false, 5.0, 300.0},
        {"", "abc", "0", false, 0.0, 300.0},
        {"", "2.5", "x", false, 2.5, 300.0},
        {"", "", "1.5", false, 5.0, 1.5},
        {"", "", "-3", false, 5.0, 300.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.priority) + "|" + r.starve + "|" + r.limit);
        ::setenv("PS2_VU_LIVE_PRIORITY", r.priority, 1);
        ::setenv("PS2_VU_LIVE_STARVE_S", r.starve, 1);
        ::setenv("PS2_LIVE_STEP_LIMIT_S", r.limit, 1);
        live::ToolchainState state;
        live::apply_environment(state);
        EXPECT_EQ(state.normal.load(), r.normal);
        EXPECT_DOUBLE_EQ(state.starve_s, r.starve_s);
        EXPECT_DOUBLE_EQ(state.step_limit_s, r.limit_s);
    }
    ::unsetenv("PS2_VU_LIVE_PRIORITY");
    ::unsetenv("PS2_VU_LIVE_STARVE_S");
    ::unsetenv("PS2_LIVE_STEP_LIMIT_S");
}

// A low-priority step that runs past starve_s raises every compiler (as far as the system lets it;
// a refusal is no failure), says so once for the whole run, and every later step starts at normal
// priority; with "normal" set from the start nothing runs below normal priority.
// The threshold drops to 0.3 s only once the first compile has noted its starting priority (a
// compiler below normal priority on a busy machine can take longer than that to get going), and in
// the raising rows it ends only once the driver has spoken, that is after the raise.
TEST(LiveSchedule, AStarvedStepRaisesEveryCompilerOnceForTheRun) {
    const std::string raised = may_raise() ? normal_nice() : below_nice();
    struct Row {
        const char *name;
        bool refuse;
        bool normal_from_start;
    };
    for (const Row &r : {Row{"raise", false, false}, Row{"refused", true, false}, Row{"normal", false, true}}) {
        SCOPED_TRACE(r.name);
        reset_toolchain();
        live::toolchain().starve_s = 1e9;
        live::toolchain().normal = r.normal_from_start;
        live::g_refuse_raise = r.refuse;
        FakeCompiler f;
        std::vector<std::string> said;
        live::Job job = fake_job(f, {f.source("a.cpp", r.normal_from_start ? "SLEEP=0.8\n" : "WAITFILE=said\n"), f.source("b.cpp")}, said);
        job.say = [&said, &f](const std::string &s) {
            said.push_back(s);
            write(f / "said", s);
        };
        job.low_priority = true;
        job.may_escalate = true;
        BuildThread build(job);
        EXPECT_TRUE(wait_until([&] { return f.started("a.cpp"); }, 60));
        live::toolchain().starve_s = 0.3;
        build.join();
        ASSERT_EQ(build.result, 1) << (said.empty() ? "" : said[0]);
        const std::string first = r.normal_from_start ? normal_nice() : below_nice();
        const std::string after = r.normal_from_start ? normal_nice() : r.refuse ? below_nice() : raised;
        EXPECT_EQ(f.journal(), (std::vector<std::string>{"start a.cpp " + first, "end a.cpp " + after,
                                                         "start b.cpp " + normal_nice(), "end b.cpp " + normal_nice(),
                                                         "start link " + normal_nice(), "end link " + normal_nice()}));
        if (r.normal_from_start) {
            EXPECT_TRUE(said.empty());
        } else {
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0].rfind("a compile step has taken ", 0), 0u) << said[0];
            const std::string tail =
                " s at below normal priority (the processors are busy): the compiler runs at normal priority from now on";
            EXPECT_EQ(said[0].substr(said[0].size() - tail.size()), tail);
        }
        // A later job of the run whose step starves too: no second message, normal priority.
        said.clear();
        fs::remove(f / "journal");
        job.sources = {f.source("c.cpp", "SLEEP=0.4\n")};
        live::Timing timing;
        ASSERT_TRUE(live::compile_and_link(job, timing));
        EXPECT_TRUE(said.empty());
        EXPECT_EQ(f.journal()[0], "start c.cpp " + normal_nice());
    }
}

TEST(LiveSchedule, CompileFlagsAskForAvx2OnlyWhenTheProcessorHasIt) {
    EXPECT_EQ(live::compile_flags("-O0", true),
              (std::vector<std::string>{"-std=c++20", "-O0", "-DNDEBUG", "-ffp-contract=off", "-w", "-mavx2", "-fPIC"}));
    EXPECT_EQ(live::compile_flags("-O0", false),
              (std::vector<std::string>{"-std=c++20", "-O0", "-DNDEBUG", "-ffp-contract=off", "-w", "-fPIC"}));
}

// Two jobs on two threads share the compiler state: an urgent one runs its two compiles together
// while a held one waits; released, the held one builds too, and a step of it that starves raises
// the compilers of both.
TEST(LiveSchedule, TwoJobsShareTheToolchain) {
    reset_toolchain();
    live::toolchain().starve_s = 0.3;
    FakeCompiler f;
    std::vector<std::string> said_u, said_h;
    live::Job urgent_job = fake_job(f, {f.source("u1.cpp", "WAITFOR=u2.cpp\n"), f.source("u2.cpp", "WAITFOR=u1.cpp\n")},
                                   said_u, "u.so");
    std::atomic<bool> urgent{true};
    urgent_job.urgent = &urgent;
    urgent_job.urgent_processes = 2;
    urgent_job.low_priority = true;
    live::Job held_job = fake_job(f, {f.source("h1.cpp", "SLEEP=0.8\n"), f.source("h2.cpp")}, said_h, "h.so");
    std::atomic<int> hold{1};
    held_job.hold = &hold;
    held_job.low_priority = true;
    held_job.may_escalate = true;
    BuildThread held(held_job);
    BuildThread hurried(urgent_job);
    hurried.join();
    EXPECT_EQ(hurried.result, 1) << (said_u.empty() ? "" : said_u[0]);
    EXPECT_TRUE(said_u.empty());
    EXPECT_FALSE(f.started("h1.cpp"));
    hold = 0;
    held.join();
    EXPECT_EQ(held.result, 1);
    EXPECT_EQ(said_h.size(), 1u);
    EXPECT_TRUE(f.noted("start h2.cpp " + normal_nice()));
    EXPECT_TRUE(fs::exists(f / "u.so"));
    EXPECT_TRUE(fs::exists(f / "h.so"));
    for (const std::string &l : f.journal()) EXPECT_EQ(l.find("alone"), std::string::npos) << l;
}

}  // namespace
