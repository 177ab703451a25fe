// The compiler driver: the compiler search, the flags, the header files, the small helpers, jobs
// compiled and linked by the real clang++ and by fake compilers (shell scripts), the response
// file, stop_all and a runner killed while its compiler runs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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

void set(const char *name, const std::string &value) { ::setenv(name, value.c_str(), 1); }

TEST(LiveDriver, FindsTheCompilerInItsOrder) {
    TempDir t;
    const fs::path exe = t / "app/bin";
    fs::create_directories(exe);
    // Candidates: a named file, a name in two PATH folders, the runner's compiler folders.
    write(t / "tools/my-cxx", "");
    write(t / "p1/other", "");
    write(t / "p2/mycc", "");
    write(t / "p2/g++", "");
    write(t / "p3/clang++", "");
    write(t / "p3/g++", "");
    fs::create_directories(t / "p4/c++");  // a folder is not a compiler
    write(t / "p5/c++", "");
    struct Row {
        std::string vu_cxx;
        std::string cxx;
        std::string path;
        const char *beside;  // a compiler file made beside the runner, relative to app/bin
        fs::path expected;
    };
    const std::string p = t.dir.string();
    // The search's variables come back afterwards, for the tests that run later in this process.
    struct Restore {
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ~Restore() {
            set("PATH", path);
            ::unsetenv("CXX");
            ::unsetenv("PS2_VU_CXX");
        }
    } restore;
    const std::vector<Row> rows = {
        {"", "", p + "/p1::" + p + "/p2", nullptr, t / "p2/g++"},
        {(t / "tools/my-cxx").string(), "", p + "/p3", nullptr, t / "tools/my-cxx"},
        {"mycc", "", ":" + p + "/p1:" + p + "/p2:", nullptr, t / "p2/mycc"},
        // A named file that is missing falls through to the folders beside the runner.
        {(t / "tools/missing").string(), "", p + "/p3", "compiler/bin/clang++", exe / "compiler/bin/clang++"},
        {"", "", p + "/p3", "../compiler/bin/c++", t / "app/compiler/bin/c++"},
        {"", (t / "tools/my-cxx").string(), p + "/p3", nullptr, t / "tools/my-cxx"},
        {"", "cxx-not-there", p + "/p2:" + p + "/p3", nullptr, t / "p3/clang++"},
        {"", "", p + "/p4:" + p + "/p5", nullptr, t / "p5/c++"},
        {"", "", "/nonexistent", nullptr, fs::path()},
    };
    for (const Row &r : rows) {
        set("PS2_VU_CXX", r.vu_cxx);
        set("CXX", r.cxx);
        set("PATH", r.path);
        fs::remove_all(t / "app/compiler");
        fs::remove_all(exe / "compiler");
        if (r.beside != nullptr) write(exe / r.beside, "");
        EXPECT_EQ(live::find_compiler_in(exe), r.expected) << "PS2_VU_CXX=" << r.vu_cxx << " CXX=" << r.cxx << " PATH=" << r.path;
    }
}

TEST(LiveDriver, FlagsHelpersAndHeaderFiles) {
    // This processor's flags: "-mavx2" only when it has AVX2.
    EXPECT_EQ(live::compile_flags("-O0"), live::compile_flags("-O0", __builtin_cpu_supports("avx2")));
    const struct {
        std::uint64_t value;
        int width;
        const char *text;
    } hexes[] = {{0, 8, "00000000"}, {0xABCDEFull, 4, "abcdef"}, {0x17f3a2b4c5dull, 11, "17f3a2b4c5d"}, {5, 0, "5"}};
    for (const auto &h : hexes) EXPECT_EQ(live::hex(h.value, h.width), h.text);
    const std::uint64_t basis = 0xCBF29CE484222325ull;
    EXPECT_EQ(live::fnv(basis, "", 0), basis);
    EXPECT_EQ(live::fnv(basis, "a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(live::fnv(live::fnv(basis, "foo", 3), "bar", 3), live::fnv(basis, "foobar", 6));

    TempDir t;
    const std::vector<live::HeaderFile> headers{{"a.hpp", "// a\n"}, {"b.hpp", "// b\n"}};
    ASSERT_TRUE(live::write_headers(t / "include", headers));
    EXPECT_EQ(read(t / "include/ps2/a.hpp"), "// a\n");
    // Files that hold the same text are left alone (their time stays); a changed byte is written.
    const auto old_time = fs::last_write_time(t / "include/ps2/a.hpp") - std::chrono::hours(1);
    fs::last_write_time(t / "include/ps2/a.hpp", old_time);
    fs::last_write_time(t / "include/ps2/b.hpp", old_time);
    write(t / "include/ps2/b.hpp", "// c\n");
    fs::last_write_time(t / "include/ps2/b.hpp", old_time);
    ASSERT_TRUE(live::write_headers(t / "include", headers));
    EXPECT_EQ(fs::last_write_time(t / "include/ps2/a.hpp"), old_time);
    EXPECT_NE(fs::last_write_time(t / "include/ps2/b.hpp"), old_time);
    EXPECT_EQ(read(t / "include/ps2/b.hpp"), "// b\n");
    // A file where the ps2 folder should be: nothing can be written.
    write(t / "blocked/ps2", "");
    EXPECT_FALSE(live::write_headers(t / "blocked", headers));
}

// Two sources compiled by clang++ through a wrapper that notes how many compiles run at once:
// with two processes both run together (each waits to see the other), with one they run in turn.
TEST(LiveDriver, CompilesSourcesTogetherOrInTurnAndLinksALibrary) {
    TempDir t;
    const fs::path marks = t / "marks";
    fs::create_directories(marks);
    const fs::path wrapper = script(t / "cxx",
                                    "m=" + marks.string() + "\n"
                                    "case \" $* \" in *\" -c \"*)\n"
                                    "  touch $m/seen.$$ $m/run.$$\n"
                                    "  echo \"running $(ls $m | grep -c '^run')\" >> $m/journal\n"
                                    "  if [ \"$TOGETHER\" = 1 ]; then i=0\n"
                                    "    while [ $(ls $m | grep -c '^seen') -lt 2 ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                    "    [ $i -lt 1200 ] || echo alone >> $m/journal\n"
                                    "  fi\n"
                                    "  " KESTREL_CXX " \"$@\"; rc=$?; rm -f $m/run.$$; exit $rc;;\n"
                                    "esac\n"
                                    "exec " KESTREL_CXX " \"$@\"\n");
    write(t / "one.cpp", "extern \"C\" int one() { return 11; }\n");
    write(t / "two.cpp", "extern \"C\" int two() { return 22; }\n");
    for (const int processes : {2, 1}) {
        SCOPED_TRACE(processes);
        fs::remove_all(marks);
        fs::create_directories(marks);
        set("TOGETHER", processes == 2 ? "1" : "0");
        const fs::path work = t / ("work" + std::to_string(processes));
        fs::create_directories(work);
        live::Job job;
        job.sources = {t / "one.cpp", t / "two.cpp"};
        job.include_dir = t / "include";
        job.work_dir = work;
        job.output = work / "library.so";
        job.compiler = wrapper;
        job.flags = live::compile_flags("-O1");
        job.processes = static_cast<size_t>(processes);
        // Raising a starved compile is not what this test is about: on a busy machine a compile
        // below normal priority can run past the threshold and the driver would say so.
        job.may_escalate = false;
        std::vector<std::string> said;
        job.say = [&](const std::string &s) { said.push_back(s); };
        live::Timing timing;
        ASSERT_TRUE(live::compile_and_link(job, timing)) << (said.empty() ? "" : said[0]);
        EXPECT_TRUE(said.empty());
        const std::string journal = read(marks / "journal");
        EXPECT_EQ(journal.find("alone"), std::string::npos) << journal;
        if (processes == 1) EXPECT_EQ(journal, "running 1\nrunning 1\n");
        EXPECT_GT(timing.compile_s, 0);
        EXPECT_GT(timing.link_s, 0);
        EXPECT_GE(timing.longest_s, 0);
        void *lib = ::dlopen(job.output.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << ::dlerror();
        EXPECT_EQ(reinterpret_cast<int (*)()>(::dlsym(lib, "one"))(), 11);
        EXPECT_EQ(reinterpret_cast<int (*)()>(::dlsym(lib, "two"))(), 22);
    }
}

TEST(LiveDriver, FailuresSayWhyWithTheTailOfTheLog) {
    TempDir t;
    write(t / "a.cpp", "");
    std::string noisy = "i=1; while [ $i -le 8 ]; do echo \"line $i\"; i=$((i+1)); done; echo; echo '";
    noisy += std::string(300, 'x') + "'; printf '\\r\\n'\n";
    std::string tail;
    for (int i = 4; i <= 8; ++i) tail += "\n    line " + std::to_string(i);
    tail += "\n    " + std::string(200, 'x');
    struct Row {
        const char *name;
        std::string body;  // empty: no such compiler
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"compile", noisy + "exit 1\n", "the compiler stopped with code 1 on a.cpp:" + tail},
        {"link", "case \"$*\" in *-shared*) echo 'undefined symbol'; exit 3;; esac\n",
         "the linker stopped with code 3:\n    undefined symbol"},
        {"missing", "", "cannot start " + (t / "missing").string()},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path work = t / r.name;
        fs::create_directories(work);
        live::Job job;
        job.sources = {t / "a.cpp"};
        job.work_dir = work;
        job.output = work / "library.so";
        job.compiler = r.body.empty() ? t / "missing" : script(t / (std::string(r.name) + ".sh"), r.body);
        job.flags = live::compile_flags("-O0");
        std::vector<std::string> said;
        job.say = [&](const std::string &s) { said.push_back(s); };
        live::Timing timing;
        EXPECT_FALSE(live::compile_and_link(job, timing));
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], r.expected);
    }
}

TEST(LiveDriver, ObjectPathsGoIntoAResponseFileAbove12000Characters) {
    TempDir t;
    live::Job job;
    job.compiler = "/usr/bin/clang++";
    job.work_dir = t.dir;
    job.output = t / "out.so";
    job.flags = live::compile_flags("-O2", true);
    // 40 paths of 297 characters: 12,000 with 3 for each.
    std::vector<std::string> objects(40, "/o/" + std::string(290, 'a') + "\\x.o");
    ASSERT_EQ(objects[0].size(), 297u);
    std::vector<std::string> args;
    ASSERT_TRUE(live::link_arguments(job, objects, args));
    const std::vector<std::string> head{"/usr/bin/clang++", "-shared", "-DNDEBUG", "-ffp-contract=off", "-w", "-mavx2", "-fPIC"};
    ASSERT_EQ(args.size(), head.size() + objects.size() + 2);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), args.begin()));
    EXPECT_EQ(args[head.size()], objects[0]);
    EXPECT_FALSE(fs::exists(t / "link.rsp"));

    objects.back() += "c";
    ASSERT_TRUE(live::link_arguments(job, objects, args));
    EXPECT_EQ(args, [&] {
        std::vector<std::string> a = head;
        a.insert(a.end(), {"@" + (t / "link.rsp").string(), "-o", (t / "out.so").string()});
        return a;
    }());
    const std::string rsp = read(t / "link.rsp");
    EXPECT_EQ(rsp.substr(0, 300), "\"/o/" + std::string(290, 'a') + "/x.o\"\n");
    EXPECT_EQ(std::count(rsp.begin(), rsp.end(), '\n'), 40);
    EXPECT_EQ(rsp.find('\\'), std::string::npos);

    // A response file that cannot be written.
    job.work_dir = t / "no-such-folder";
    std::string said;
    job.say = [&](const std::string &s) { said = s; };
    EXPECT_FALSE(live::link_arguments(job, objects, args));
    EXPECT_EQ(said, "cannot write " + (t / "no-such-folder/link.rsp").string());
}

// A fake compiler that becomes a long sleep, optionally after starting a sleep of its own.
fs::path sleeper(const TempDir &t, bool with_child) {
    const std::string child = with_child ? "sleep 60 & echo $! > " + (t / "child.pid").string() + "\n" : "";
    return script(t / "slow-cxx", child + "echo $$ > " + (t / "compiler.pid").string() + "\nexec sleep 60\n");
}

int read_pid(const fs::path &file) {
    const std::string text = read(file);
    return text.empty() ? 0 : std::atoi(text.c_str());
}

live::Job slow_job(const TempDir &t, bool with_child) {
    write(t / "a.cpp", "");
    live::Job job;
    job.sources = {t / "a.cpp"};
    job.work_dir = t.dir;
    job.output = t / "library.so";
    job.compiler = sleeper(t, with_child);
    job.flags = live::compile_flags("-O0");
    return job;
}

TEST(LiveDriver, StopAllEndsACompilerAndWhatItStarted) {
    TempDir t;
    live::Job job = slow_job(t, true);
    std::string said;
    job.say = [&](const std::string &s) { said = s; };
    BuildThread build(job);
    ASSERT_TRUE(wait_until([&] { return read_pid(t / "compiler.pid") > 0 && read_pid(t / "child.pid") > 0; }, 60));
    live::stop_all();
    build.join();
    EXPECT_EQ(build.result, 0);
    EXPECT_EQ(said.rfind("the compiler stopped with code -9 on a.cpp:", 0), 0u) << said;
    EXPECT_TRUE(ended(read_pid(t / "compiler.pid")));
    EXPECT_TRUE(wait_until([&] { return ended(read_pid(t / "child.pid")); }, 30));
    // Whatever starts afterwards is ended at once.
    live::Timing timing;
    EXPECT_FALSE(live::compile_and_link(job, timing));
}

TEST(LiveDriver, ARunnerKilledDuringACompileLeavesNoCompiler) {
    TempDir t;
    const live::Job job = slow_job(t, false);
    const pid_t runner = start_runner(job);
    ASSERT_GE(runner, 0);
    ASSERT_TRUE(wait_until([&] { return read_pid(t / "compiler.pid") > 0; }, 60));
    ::kill(runner, SIGKILL);
    ::waitpid(runner, nullptr, 0);
    // The compiler follows its runner at once (a second, with room for a busy machine).
    EXPECT_TRUE(wait_until([&] { return ended(read_pid(t / "compiler.pid")); }, 3));
}

}  // namespace
