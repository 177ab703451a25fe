// Compiling and linking a job: parallel compiler processes, then the link into a shared library.
// Every process is registered in the shared compiler state from its start until it has been waited
// for, so that stop_all can end it.
#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <utility>

#include "ee_live/compiler.hpp"

namespace fs = std::filesystem;

namespace ps2::live {

std::atomic<bool> g_refuse_raise{false};

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 250;
constexpr int kHeldNapMs = 20;
constexpr size_t kMaxObjectText = 12000;

void say(const Job &job, const std::string &text) {
    if (job.say) job.say(text);
}

bool reads_true(const std::atomic<bool> *flag) { return flag != nullptr && flag->load(); }

// Starts one process and registers it; a process that starts after stop_all is ended at once.
// Below normal priority only while the shared `normal` flag is not set.
bool spawn(const std::vector<std::string> &args, const fs::path &log, Process &process, bool below_normal) {
    ToolchainState &t = toolchain();
    if (!os::start_process(args, os::utf8(log), below_normal && !t.normal.load(), process)) return false;
    std::lock_guard<std::mutex> hold(t.lock);
    t.running.push_back(process);
    if (t.stopping) os::end_process(process);
    return true;
}

void unregister(const Process &process) {
    ToolchainState &t = toolchain();
    std::lock_guard<std::mutex> hold(t.lock);
    std::erase_if(t.running, [&](const Process &p) { return p.id == process.id; });
}

// Every registered process of every job back to the runner's own priority, as far as the system
// allows; a refusal leaves them below normal and is no failure.
void raise_all(ToolchainState &t) {
    std::lock_guard<std::mutex> hold(t.lock);
    if (g_refuse_raise.load()) return;
    for (const Process &p : t.running) os::raise_priority(p);
}

// How a step's wait went: its end, and whether it was stopped for running over the limit.
struct StepEnd {
    os::ProcessEnd end;
    bool over_limit = false;
};

// Waits for one step in polls, watching priority; `cancellable`: ended when the job is cancelled.
StepEnd wait_step(const Job &job, const Process &process, Clock::time_point process_start, Clock::time_point phase_start,
                  bool cancellable) {
    StepEnd step;
    bool ended = false;
    while (!os::wait_process(process, kPollMs, step.end)) {
        watch_priority(phase_start, job);
        if (ended) continue;
        if (cancellable && reads_true(job.cancel)) {
            os::end_process(process);
            ended = true;
        } else if (seconds_since(process_start) >= toolchain().step_limit_s.load()) {
            os::end_process(process);
            ended = true;
            step.over_limit = true;
        }
    }
    unregister(process);
    return step;
}

std::string whole_seconds(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

}  // namespace

void watch_priority(Clock::time_point step_start, const Job &job) {
    ToolchainState &t = toolchain();
    if (reads_true(job.urgent)) {
        if (job.low_priority && !t.normal.load()) raise_all(t);
        return;
    }
    const double starve_s = t.starve_s.load();
    if (!job.may_escalate || !job.low_priority || t.normal.load() || starve_s <= 0) return;
    const double waited = seconds_since(step_start);
    if (waited < starve_s) return;
    if (t.normal.exchange(true)) return;  // another job's step got there first
    raise_all(t);
    say(job, "a compile step has taken " + std::to_string(std::llround(waited)) +
                 " s at below normal priority (the processors are busy): the compiler runs at normal priority from now on");
}

std::string log_tail(const fs::path &log) {
    std::ifstream in(log, std::ios::binary);
    if (!in) return {};
    std::deque<std::string> last;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        last.push_back(line.substr(0, 200));
        if (last.size() > 6) last.pop_front();
    }
    std::string text;
    for (const std::string &l : last) text += "\n    " + l;
    return text;
}

bool link_arguments(const Job &job, const std::vector<std::string> &objects, std::vector<std::string> &args) {
    args = {os::utf8(job.compiler), "-shared"};
    // A shared object uses the C++ runtime the runner has loaded: no static runtimes.
    for (const std::string &f : job.flags) {
        if (f.rfind("-O", 0) != 0 && f.rfind("-std", 0) != 0) args.push_back(f);
    }
    size_t length = 0;
    for (const std::string &o : objects) length += o.size() + 3;
    if (length <= kMaxObjectText) {
        args.insert(args.end(), objects.begin(), objects.end());
    } else {
        const fs::path rsp = job.work_dir / "link.rsp";
        std::ofstream out(rsp, std::ios::binary | std::ios::trunc);
        for (std::string o : objects) {
            std::replace(o.begin(), o.end(), '\\', '/');
            out << '"' << o << "\"\n";
        }
        out.close();
        if (!out) {
            say(job, "cannot write " + os::utf8(rsp));
            return false;
        }
        args.push_back("@" + os::utf8(rsp));
    }
    args.push_back("-o");
    args.push_back(os::utf8(job.output));
    return true;
}

bool compile_and_link(const Job &job, Timing &timing) {
    const auto start = Clock::now();
    const std::string compiler = os::utf8(job.compiler);
    const std::string include = "-I" + os::utf8(job.include_dir);
    const fs::path log = job.work_dir / "log.txt";
    struct Running {
        Process process;
        size_t source;
        Clock::time_point started;
    };
    std::deque<Running> running;
    std::vector<std::string> objects;
    size_t next = 0;
    bool failed = false;
    for (;;) {
        if (reads_true(job.cancel)) failed = true;
        while (!failed && next < job.sources.size()) {
            const bool urgent = reads_true(job.urgent);
            // A limit of 0 would never start a compile.
            const size_t limit = std::max<size_t>(urgent ? std::max(job.processes, job.urgent_processes) : job.processes, 1);
            if (running.size() >= limit) break;
            if (!urgent && job.hold != nullptr && job.hold->load() > 0) break;
            const fs::path &source = job.sources[next];
            fs::path object = source;
            object.replace_extension(".o");
            std::vector<std::string> args{compiler};
            args.insert(args.end(), job.flags.begin(), job.flags.end());
            args.insert(args.end(), {include, "-c", os::utf8(source), "-o", os::utf8(object)});
            Process p;
            const auto started = Clock::now();
            if (!spawn(args, log, p, job.low_priority && !urgent)) {
                say(job, "cannot start " + compiler);
                failed = true;
                break;
            }
            objects.push_back(os::utf8(object));
            running.push_back({p, next, started});
            ++next;
        }
        if (running.empty()) {
            if (failed || next >= job.sources.size()) break;
            // Held (or over the limit with nothing running): look again shortly.
            os::sleep_ms(kHeldNapMs);
            continue;
        }
        const Running oldest = running.front();
        running.pop_front();
        const StepEnd step = wait_step(job, oldest.process, oldest.started, start, true);
        timing.processor_s += step.end.cpu_s;
        timing.longest_s = std::max(timing.longest_s, step.end.wall_s);
        const std::string file = os::utf8(job.sources[oldest.source].filename());
        if (step.over_limit) {
            say(job, "the compiler took more than " + whole_seconds(toolchain().step_limit_s.load()) + " s on " + file +
                         ": it was stopped");
            failed = true;
        } else if (step.end.code != 0) {
            // A cancelled job's compiles end without a word.
            if (!reads_true(job.cancel)) {
                say(job, "the compiler stopped with code " + std::to_string(step.end.code) + " on " + file + ":" +
                             log_tail(log));
            }
            failed = true;
        }
    }
    timing.compile_s = seconds_since(start);
    if (failed) return false;

    // Cancelling is not looked at from here on: the link is short and its result is kept.
    const auto link_start = Clock::now();
    std::vector<std::string> args;
    if (!link_arguments(job, objects, args)) return false;
    Process linker;
    if (!spawn(args, log, linker, job.low_priority && !reads_true(job.urgent))) {
        say(job, "cannot start " + compiler);
        return false;
    }
    const StepEnd step = wait_step(job, linker, link_start, link_start, false);
    if (step.over_limit) {
        say(job, "the linker took more than " + whole_seconds(toolchain().step_limit_s.load()) + " s: it was stopped");
        return false;
    }
    if (step.end.code != 0) {
        say(job, "the linker stopped with code " + std::to_string(step.end.code) + ":" + log_tail(log));
        return false;
    }
    timing.link_s = seconds_since(link_start);
    return true;
}

void stop_all() {
    ToolchainState &t = toolchain();
    std::lock_guard<std::mutex> hold(t.lock);
    t.stopping = true;
    for (const Process &p : t.running) os::end_process(p);
}

}  // namespace ps2::live
