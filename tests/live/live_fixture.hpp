// Shared pieces of the live-build tests: a temporary folder, small files, fake compilers as shell
// scripts, and waiting with generous limits.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ee_live/compiler.hpp"

namespace live_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
struct TempDir {
    fs::path dir;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kestrel-live-XXXXXX").string();
        dir = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path operator/(const std::string &name) const { return dir / name; }
};

inline void write(const fs::path &file, const std::string &text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string read(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An executable shell script.
inline fs::path script(const fs::path &file, const std::string &body) {
    write(file, "#!/bin/sh\n" + body);
    ::chmod(file.c_str(), 0755);
    return file;
}

// Polls `done` until it holds or `seconds` have passed.
inline bool wait_until(const std::function<bool()> &done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
inline bool ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// A fake compiler that does what each source tells it. A source (or, for the link, link.cfg in the
// fake's folder) is a shell fragment that may set SLEEP (seconds), FAIL (an exit code), WAITFOR (a
// source name whose start it waits to see, 12 s at most, else it notes "alone"), WAITFILE (a file
// in the fake's folder it waits for in the same way), CHILD (seconds
// after which a child of its own touches marker.<name>), SAY (a line for the log) and KILL (a
// signal it sends itself after the sleep). It notes "start <name> <niceness>" and "end <name>
// <niceness>" in the journal, its arguments in args.<name>, its process id in pid.<name> and its
// child's in child.<name>, and writes the object or the library.
struct FakeCompiler {
    TempDir t;
    fs::path cxx;
    FakeCompiler() {
        const std::string d = t.dir.string();
        cxx = script(t / "fake-cxx",
                     "d=" + d + "\n"
                     "src=; out=; prev=\n"
                     "for a in \"$@\"; do\n"
                     "  case \"$prev\" in -c) src=$a;; -o) out=$a;; esac\n"
                     "  prev=$a\n"
                     "done\n"
                     "if [ -n \"$src\" ]; then name=${src##*/}; cfg=$src; else name=link; cfg=$d/link.cfg; fi\n"
                     "SLEEP=0; FAIL=0; WAITFOR=; WAITFILE=; CHILD=; SAY=; KILL=\n"
                     "[ -f \"$cfg\" ] && . \"$cfg\"\n"
                     "printf '%s\\n' \"$*\" > \"$d/args.$name\"\n"
                     "echo $$ > \"$d/pid.$name\"\n"
                     "echo \"start $name $(nice)\" >> \"$d/journal\"\n"
                     "[ -n \"$SAY\" ] && printf '%s\\n' \"$SAY\"\n"
                     "if [ -n \"$CHILD\" ]; then (sleep \"$CHILD\"; touch \"$d/marker.$name\") & echo $! > \"$d/child.$name\"; fi\n"
                     "if [ -n \"$WAITFOR\" ]; then i=0\n"
                     "  until grep -q \"^start $WAITFOR \" \"$d/journal\" || [ $i -ge 600 ]; do sleep 0.02; i=$((i+1)); done\n"
                     "  [ $i -lt 600 ] || echo \"alone $name\" >> \"$d/journal\"\n"
                     "fi\n"
                     "if [ -n \"$WAITFILE\" ]; then i=0\n"
                     "  until [ -e \"$d/$WAITFILE\" ] || [ $i -ge 600 ]; do sleep 0.02; i=$((i+1)); done\n"
                     "  [ $i -lt 600 ] || echo \"alone $name\" >> \"$d/journal\"\n"
                     "fi\n"
                     "sleep \"$SLEEP\"\n"
                     "[ -n \"$KILL\" ] && kill -\"$KILL\" $$\n"
                     "echo \"end $name $(nice)\" >> \"$d/journal\"\n"
                     "[ \"$FAIL\" = 0 ] || exit \"$FAIL\"\n"
                     ": > \"$out\"\n");
    }
    fs::path operator/(const std::string &name) const { return t / name; }
    // A source with these settings ("SLEEP=1\nFAIL=2\n").
    fs::path source(const std::string &name, const std::string &settings = "") const {
        write(t / name, settings);
        return t / name;
    }
    void link_settings(const std::string &settings) const { write(t / "link.cfg", settings); }
    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::ifstream in(t / "journal");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool noted(const std::string &line) const {
        const auto lines = journal();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Whether some journal line begins with `start`.
    bool started(const std::string &name) const {
        for (const std::string &l : journal()) {
            if (l.rfind("start " + name + " ", 0) == 0) return true;
        }
        return false;
    }
    int pid(const std::string &file) const {
        const std::string text = read(t / file);
        return text.empty() ? 0 : std::atoi(text.c_str());
    }
};

// The shared compiler state as a fresh process has it.
inline void reset_toolchain() {
    ps2::live::ToolchainState &t = ps2::live::toolchain();
    {
        std::lock_guard<std::mutex> hold(t.lock);
        t.stopping = false;
    }
    t.normal = false;
    t.starve_s = 5.0;
    t.step_limit_s = 300.0;
    ps2::live::g_refuse_raise = false;
}

// A job of the fake compiler at normal priority, one process, its messages into `said`.
inline ps2::live::Job fake_job(const FakeCompiler &f, const std::vector<fs::path> &sources, std::vector<std::string> &said,
                               const std::string &output = "out.so") {
    ps2::live::Job job;
    job.sources = sources;
    job.include_dir = f / "include";
    job.work_dir = f.t.dir;
    job.output = f / output;
    job.compiler = f.cxx;
    job.flags = ps2::live::compile_flags("-O0", true);
    job.processes = 1;
    job.low_priority = false;
    job.may_escalate = false;
    job.say = [&said](const std::string &s) { said.push_back(s); };
    return job;
}

// compile_and_link on a thread of its own: `result` is -1 while it runs, then 1 (built) or 0.
struct BuildThread {
    std::atomic<int> result{-1};
    std::thread thread;
    explicit BuildThread(const ps2::live::Job &job)
        : thread([this, &job] {
              ps2::live::Timing timing;
              result = ps2::live::compile_and_link(job, timing) ? 1 : 0;
          }) {}
    ~BuildThread() {
        if (thread.joinable()) thread.join();
    }
    BuildThread(const BuildThread &) = delete;
    BuildThread &operator=(const BuildThread &) = delete;
    void join() { thread.join(); }
};

// A forked copy of this process that runs the job, to be killed as a runner can be.
inline pid_t start_runner(const ps2::live::Job &job) {
    const pid_t runner = ::fork();
    if (runner == 0) {
        ps2::live::Timing timing;
        ps2::live::compile_and_link(job, timing);
        ::_exit(0);
    }
    return runner;
}

}  // namespace live_test
