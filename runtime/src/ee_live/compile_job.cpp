// Compiling and linking a job: parallel compiler processes, then the link into a shared library.
// Every process is registered in the shared compiler state from its start until it has been waited
// for, so that stop_all can end it.
#include <algorithm>
#include <deque>
#include <fstream>
#include <utility>

#include "ee_live/compiler.hpp"

namespace fs = std::filesystem;

namespace ps2::live {

namespace {

constexpr int kPollMs = 250;
constexpr size_t kMaxObjectText = 12000;

void say(const Job &job, const std::string &text) {
    if (job.say) job.say(text);
}

// Starts one process and registers it; a process that starts after stop_all is ended at once.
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

os::ProcessEnd wait_for(const Process &process) {
    os::ProcessEnd end;
    while (!os::wait_process(process, kPollMs, end)) {
    }
    unregister(process);
    return end;
}

}  // namespace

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
    const auto start = std::chrono::steady_clock::now();
    const std::string compiler = os::utf8(job.compiler);
    const std::string include = "-I" + os::utf8(job.include_dir);
    const fs::path log = job.work_dir / "log.txt";
    const size_t limit = std::max<size_t>(job.processes, 1);
    std::deque<std::pair<Process, size_t>> running;
    std::vector<std::string> objects;
    size_t next = 0;
    bool failed = false;
    for (;;) {
        while (!failed && next < job.sources.size() && running.size() < limit) {
            const fs::path &source = job.sources[next];
            fs::path object = source;
            object.replace_extension(".o");
            std::vector<std::string> args{compiler};
            args.insert(args.end(), job.flags.begin(), job.flags.end());
            args.insert(args.end(), {include, "-c", os::utf8(source), "-o", os::utf8(object)});
            Process p;
            if (!spawn(args, log, p, job.low_priority)) {
                say(job, "cannot start " + compiler);
                failed = true;
                break;
            }
            objects.push_back(os::utf8(object));
            running.emplace_back(p, next);
            ++next;
        }
        if (running.empty()) break;
        const auto [process, index] = running.front();
        running.pop_front();
        const os::ProcessEnd end = wait_for(process);
        timing.processor_s += end.cpu_s;
        timing.longest_s = std::max(timing.longest_s, end.wall_s);
        if (end.code != 0) {
            say(job, "the compiler stopped with code " + std::to_string(end.code) + " on " +
                         os::utf8(job.sources[index].filename()) + ":" + log_tail(log));
            failed = true;
        }
    }
    timing.compile_s = seconds_since(start);
    if (failed) return false;

    const auto link_start = std::chrono::steady_clock::now();
    std::vector<std::string> args;
    if (!link_arguments(job, objects, args)) return false;
    Process linker;
    if (!spawn(args, log, linker, job.low_priority)) {
        say(job, "cannot start " + compiler);
        return false;
    }
    const os::ProcessEnd end = wait_for(linker);
    if (end.code != 0) {
        say(job, "the linker stopped with code " + std::to_string(end.code) + ":" + log_tail(log));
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
