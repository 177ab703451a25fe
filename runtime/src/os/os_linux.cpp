// The host layer on Linux: file names and the environment are UTF-8 bytes already.
#include "os/os.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ps2::os {

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool has_env(const char *name) { return std::getenv(name) != nullptr; }

bool set_env(const char *name, const std::string &value) { return ::setenv(name, value.c_str(), 1) == 0; }

std::filesystem::path path(const std::string &text) {
    // Linux file names are byte strings: valid UTF-8 and anything else are taken as they are.
    return std::filesystem::path(text);
}

std::string utf8(const std::filesystem::path &p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

std::FILE *open(const std::string &name, const char *mode) { return std::fopen(path(name).c_str(), mode); }

namespace {

bool test_cut_before_rename() {
    static const bool cut = !env("PS2_TEST_CUT_BEFORE_RENAME").empty();
    return cut;
}

// Commits a folder's entries (the rename) to the disk; a folder that cannot be opened is left.
void sync_folder(const std::filesystem::path &file) {
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool replace_file(const std::string &target, const void *data, std::uint64_t size, std::string *error) {
    const std::string tmp = target + ".tmp";
    std::FILE *f = open(tmp, "wb");
    if (!f) {
        if (error) *error = "cannot create " + tmp;
        return false;
    }
    const bool wrote = size == 0 || std::fwrite(data, 1, size, f) == size;
    const bool flushed = std::fflush(f) == 0;
    const bool committed = ::fsync(::fileno(f)) == 0;
    const bool closed = std::fclose(f) == 0;
    if (!(wrote && flushed && committed && closed)) {
        if (error) *error = "cannot write " + tmp + " (is the disk full?)";
        std::error_code ec;
        std::filesystem::remove(path(tmp), ec);
        return false;
    }
    if (test_cut_before_rename()) quick_exit(3);
    int last_error = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0) sleep_ms(50);
        if (::rename(path(tmp).c_str(), path(target).c_str()) == 0) {
            sync_folder(path(target));
            return true;
        }
        last_error = errno;
    }
    if (error) *error = "cannot replace " + target + ": " + std::strerror(last_error);
    std::error_code ec;
    std::filesystem::remove(path(tmp), ec);
    return false;
}

int hold_file(const std::string &name, std::string &held) {
    const int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
    held = fd < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd);
    return fd;
}

void release_file(int handle) {
    if (handle >= 0) ::close(handle);
}

void *open_library(const std::string &name, std::string *error) {
    // A name without a folder would be searched for in the system's library folders; it means a
    // file here, like every other path.
    const std::string file = name.find('/') == std::string::npos ? "./" + name : name;
    ::dlerror();
    void *library = ::dlopen(path(file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && error != nullptr) {
        const char *reason = ::dlerror();
        *error = reason != nullptr ? reason : "cannot load " + name;
    }
    return library;
}

void keep_libraries_loaded(const char *part) {
    struct Search {
        const char *part;
        std::vector<std::string> files;
    } search{part, {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *s = static_cast<Search *>(data);
            const char *name = info->dlpi_name;
            const char *slash = name != nullptr ? std::strrchr(name, '/') : nullptr;
            const char *file = slash != nullptr ? slash + 1 : name;
            if (file != nullptr && std::strstr(file, s->part) != nullptr) s->files.emplace_back(name);
            return 0;
        },
        &search);
    // Opening a loaded library again with NODELETE marks it to stay; the handle is never closed.
    for (const std::string &f : search.files) ::dlopen(f.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

std::string executable_folder() {
    char file[4096];
    const ssize_t n = ::readlink("/proc/self/exe", file, sizeof file - 1);
    if (n <= 0) return ".";
    std::string text(file, static_cast<size_t>(n));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : ".") : text.substr(0, slash);
}

void *library_symbol(void *library, const char *name) {
    if (library == nullptr) return nullptr;
    return ::dlsym(library, name);
}

namespace {

double monotonic_s() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

// The guard: a small process forked with the first compile that ends every compiler group still
// running when the runner ends by any road (a normal exit, _Exit, a crash, SIGKILL). It holds one
// end of a socket pair whose other end only the runner holds (close-on-exec, so no compiler
// inherits it past its exec); each compiler announces its group from its side of the fork before
// it runs anything, and the runner says when it has reaped one. End of file on the guard's end
// means the runner is gone: the guard kills every group still listed and ends. A compiler's own
// parent-death signal stays as a second line for the group's leader.
namespace {

struct GuardNote {
    std::int32_t starts;  // 1: the group starts, 0: its leader has been reaped
    std::int32_t group;
};

constexpr int kGuardGroups = 1024;

std::mutex g_guard_lock;
int g_guard_fd = -1;      // the runner's end; -1: no guard
pid_t g_guard_pid = 0;
pid_t g_guard_owner = 0;  // the process that started it: a forked copy of the runner starts its own

// After the fork only async-signal-safe calls: the runner may have other threads.
[[noreturn]] void guard_main(int fd, int max_fd) {
    // Out of the terminal's process group (Ctrl+C is the runner's to handle), without the runner's
    // signal handlers and with nothing of the runner open but its own end.
    ::setpgid(0, 0);
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction a {};
        a.sa_handler = SIG_DFL;
        ::sigaction(s, &a, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
#ifdef SYS_close_range
    const bool closed = ::syscall(SYS_close_range, 0u, static_cast<unsigned>(fd - 1), 0u) == 0 &&
                        ::syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0u, 0u) == 0;
#else
    const bool closed = false;
#endif
    if (!closed) {
        for (int other = 0; other < max_fd; ++other) {
            if (other != fd) ::close(other);
        }
    }
    int groups[kGuardGroups] = {};
    for (;;) {
        GuardNote note{};
        const ssize_t n = ::recv(fd, &note, sizeof note, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (n != sizeof note || note.group <= 0) continue;
        int *slot = nullptr;
        for (int &g : groups) {
            if (g == note.group) slot = &g;
            if (slot == nullptr && g == 0 && note.starts != 0) slot = &g;
        }
        if (slot != nullptr) *slot = note.starts != 0 ? note.group : 0;
    }
    for (const int g : groups) {
        if (g > 0) ::kill(-g, SIGKILL);
    }
    ::_exit(0);
}

// The guard of this process, started when there is none (or it has gone); with g_guard_lock held.
// Without one, compilers still run: the parent-death signal ends their leaders.
void ensure_guard() {
    const pid_t self = ::getpid();
    // A guard that this process has reaped is gone; one that cannot be waited for is taken as
    // running (closing our end would make it kill every listed compiler).
    if (g_guard_fd >= 0 && g_guard_owner == self && ::waitpid(g_guard_pid, nullptr, WNOHANG) != g_guard_pid) return;
    if (g_guard_fd >= 0) {
        // Ours and gone, or inherited from the process that forked this one, whose guard must not
        // wait for us.
        ::close(g_guard_fd);
        g_guard_fd = -1;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    rlimit files{};
    const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536))
                           : 65536;
    const pid_t pid = ::fork();
    if (pid == 0) guard_main(ends[0], max_fd);
    ::close(ends[0]);
    if (pid < 0) {
        ::close(ends[1]);
        return;
    }
    g_guard_fd = ends[1];
    g_guard_pid = pid;
    g_guard_owner = self;
}

void guard_note(std::int32_t starts, pid_t group) {
    std::lock_guard<std::mutex> hold(g_guard_lock);
    if (g_guard_fd < 0 || g_guard_owner != ::getpid()) return;
    const GuardNote note{starts, group};
    ::send(g_guard_fd, &note, sizeof note, MSG_NOSIGNAL);
}

}  // namespace

bool start_process(const std::vector<std::string> &args, const std::string &log, bool below_normal, Process &process) {
    process = Process{};
    if (args.empty()) return false;
    // Everything the child needs is made before the fork: between fork and exec a child of a
    // threaded process may only make async-signal-safe calls.
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const int out = ::open(path(log).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return false;
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];
    if (in < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        ::close(out);
        if (in >= 0) ::close(in);
        return false;
    }
    const pid_t forker = ::getpid();
    const int nice_now = ::getpriority(PRIO_PROCESS, 0);
    const int nice_wanted = below_normal ? std::max(nice_now, 10) : nice_now;
    const double started = monotonic_s();
    pid_t pid;
    {
        // Held over the fork so that the guard's end the child writes to stays the guard's.
        std::lock_guard<std::mutex> hold(g_guard_lock);
        ensure_guard();
        const int guard = g_guard_fd;
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            if (guard >= 0) {
                const GuardNote note{1, ::getpid()};
                ::send(guard, &note, sizeof note, MSG_NOSIGNAL);
            }
            // Ended with the thread that started it, should the guard be missing. The parent may
            // have gone before the request took hold.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != forker) ::_exit(127);
            if (nice_wanted != nice_now) ::setpriority(PRIO_PROCESS, 0, nice_wanted);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(argv[0], argv.data());
            const int e = errno;
            [[maybe_unused]] const ssize_t n = ::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
    }
    ::close(out);
    ::close(in);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return false;
    }
    // The group exists before anyone can signal it, whichever side runs first.
    ::setpgid(pid, pid);
    int e = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        guard_note(0, pid);
        return false;
    }
    process.id = pid;
    process.started_s = started;
    return true;
}

bool wait_process(const Process &process, int timeout_ms, ProcessEnd &end) {
    if (process.id <= 0) return false;
    const double until = monotonic_s() + timeout_ms / 1000.0;
    int pause_us = 500;
    for (;;) {
        int status = 0;
        rusage use{};
        const pid_t r = ::wait4(process.id, &status, WNOHANG, &use);
        if (r == process.id) {
            guard_note(0, process.id);
            end.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : 1;
            end.cpu_s = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                        static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
            end.wall_s = monotonic_s() - process.started_s;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            // Not ours to wait for any more (reaped elsewhere): it has ended, how is unknown.
            guard_note(0, process.id);
            end = ProcessEnd{};
            end.wall_s = monotonic_s() - process.started_s;
            return true;
        }
        if (monotonic_s() >= until) return false;
        ::usleep(static_cast<useconds_t>(pause_us));
        pause_us = std::min(pause_us * 2, 10000);
    }
}

void end_process(const Process &process) {
    if (process.id > 0) ::kill(-process.id, SIGKILL);
}

bool raise_priority(const Process &process) {
    if (process.id <= 0) return false;
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (own == -1 && errno != 0) return false;
    // Lowering a nice value needs root, CAP_SYS_NICE or room under RLIMIT_NICE; else refused.
    return ::setpriority(PRIO_PGRP, static_cast<id_t>(process.id), own) == 0;
}

ThreadControls thread_controls() { return ThreadControls{false, false}; }

bool disable_power_throttling() { return false; }

bool set_thread_ideal_processor(std::uint32_t) { return false; }

bool set_thread_affinity(std::uint64_t mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned i = 0; i < 64; ++i) {
        if ((mask >> i) & 1u) CPU_SET(i, &set);
    }
    return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

bool set_thread_priority(int level) {
    // Linux has per-thread nice values from -20 (most favoured) to 19; the steps of the Windows
    // scale map five nice steps each, time-critical and idle to the ends.
    const int nice = std::clamp(-5 * level, -20, 19);
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

std::uint32_t current_processor() {
    const int cpu = ::sched_getcpu();
    return cpu < 0 ? 0u : static_cast<std::uint32_t>(cpu);
}

// sleep_for sleeps again for the rest when a signal (the profiler's) cuts nanosleep short.
void sleep_ms(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double thread_cpu_ms() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0.0;
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double process_cpu_seconds() {
    timespec t{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0.0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::uint64_t working_set_bytes() {
    // statm: total size, then resident pages.
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (n != 2) return 0;
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

// The futex compares and sleeps in one step, so a change of the word between the caller's look and
// the sleep makes the wait return at once instead of being lost.
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free);

void wait_on_address(const std::atomic<std::uint32_t> &word, std::uint32_t value, int timeout_ms) {
    timespec limit{};
    timespec *limit_ptr = nullptr;
    if (timeout_ms >= 0) {
        limit.tv_sec = timeout_ms / 1000;
        limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1'000'000L;
        limit_ptr = &limit;
    }
    // EINTR (a signal such as the profiler's), EAGAIN (the word has changed) and ETIMEDOUT all
    // mean: look again. Callers treat every return as possibly spurious.
    ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, limit_ptr, nullptr,
              0);
}

void wake_by_address_all(std::atomic<std::uint32_t> &word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

namespace {

// Ending the process must not wait on a stream that another thread holds (one blocked on a pipe
// that nobody reads any more, say): such a stream is flushed only if it is let go soon.
void flush_if_free(std::FILE *stream) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::ftrylockfile(stream) == 0) {
            ::fflush_unlocked(stream);
            ::funlockfile(stream);
            return;
        }
        sleep_ms(1);
    }
}

}  // namespace

bool start_program(const std::vector<std::string> &args, std::string &error) {
    if (args.empty()) {
        error = "no program named";
        return false;
    }
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    for (std::string &arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (failed != 0) {
        error = std::strerror(failed);
        return false;
    }
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}

void quick_exit(int code) {
    flush_if_free(stdout);
    flush_if_free(stderr);
    std::_Exit(code);
}

namespace {

struct ThreadStart {
    void (*function)(void *);
    void *argument;
};

void *thread_start(void *p) {
    const ThreadStart start = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    start.function(start.argument);
    return nullptr;
}

}  // namespace

bool start_thread(void (*function)(void *), void *argument, std::size_t stack_bytes, ThreadHandle &handle, int &error) {
    pthread_attr_t attr;
    error = ::pthread_attr_init(&attr);
    if (error != 0) return false;
    if (stack_bytes != 0) error = ::pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    auto *start = new ThreadStart{function, argument};
    if (error == 0) error = ::pthread_create(&thread, &attr, thread_start, start);
    ::pthread_attr_destroy(&attr);
    if (error != 0) {
        delete start;
        return false;
    }
    static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
    handle.id = static_cast<std::uintptr_t>(thread);
    return true;
}

void join_thread(const ThreadHandle &handle) { ::pthread_join(static_cast<pthread_t>(handle.id), nullptr); }

bool set_thread_name(const char *name) {
    // The kernel keeps 15 bytes of a thread's name.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    return ::pthread_setname_np(::pthread_self(), cut) == 0;
}

StackUse stack_use() {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return {};
    void *low = nullptr;
    std::size_t size = 0;
    const int got = ::pthread_attr_getstack(&attr, &low, &size);
    ::pthread_attr_destroy(&attr);
    if (got != 0 || size == 0) return {};
    // A thread's stack is mapped whole but its pages are given to it only when first touched; the
    // lowest page it has (the stack grows down) marks how deep it has been.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(low) & ~(page - 1);
    const auto top = reinterpret_cast<std::uintptr_t>(low) + size;
    std::vector<unsigned char> resident((top - base + page - 1) / page);
    if (::mincore(reinterpret_cast<void *>(base), top - base, resident.data()) != 0) return {size, 0};
    std::size_t first = 0;
    while (first < resident.size() && (resident[first] & 1) == 0) ++first;
    const std::uintptr_t deepest = base + first * page;
    return {size, deepest >= top ? 0 : static_cast<std::size_t>(top - deepest)};
}

namespace {

// The lowest usable address of the calling thread's stack, noted by its StackGuarantee; 0 where
// none is held. A plain thread-local word, so that a signal handler can read it.
thread_local std::uintptr_t t_stack_low = 0;

// How far below the stack a fault still counts as an overflow: the guard page of a thread's stack,
// or the gap the system keeps below the main thread's, and a frame large enough to step over it.
constexpr std::uintptr_t kGuardReach = std::uintptr_t{1} << 20;

std::uintptr_t stack_low() {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
    void *low = nullptr;
    std::size_t size = 0;
    const int got = ::pthread_attr_getstack(&attr, &low, &size);
    ::pthread_attr_destroy(&attr);
    return got == 0 ? reinterpret_cast<std::uintptr_t>(low) : 0;
}

}  // namespace

bool in_stack_guard(const void *address) {
    const std::uintptr_t low = t_stack_low;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (low == 0) return false;
    // The page at the stack's lowest address counts too: the system's idea of where the main
    // thread's stack may end can differ from the library's by a page.
    return at < low + 4096 && at + kGuardReach >= low;
}

StackGuarantee::StackGuarantee(std::size_t bytes) {
    previous_low_ = t_stack_low;
    t_stack_low = stack_low();
    const std::size_t size = bytes + static_cast<std::size_t>(SIGSTKSZ);
    memory_ = std::malloc(size);
    if (memory_ == nullptr) return;
    stack_t next{};
    next.ss_sp = memory_;
    next.ss_size = size;
    stack_t previous{};
    if (::sigaltstack(&next, &previous) != 0) {
        std::free(memory_);
        memory_ = nullptr;
        return;
    }
    previous_base_ = previous.ss_sp;
    previous_size_ = previous.ss_size;
    previous_flags_ = previous.ss_flags;
    installed_ = true;
}

StackGuarantee::~StackGuarantee() {
    t_stack_low = previous_low_;
    if (installed_) {
        stack_t previous{};
        previous.ss_sp = previous_base_;
        previous.ss_size = previous_size_;
        previous.ss_flags = previous_flags_ & SS_DISABLE;
        ::sigaltstack(&previous, nullptr);
    }
    std::free(memory_);
}

void ensure_standard_streams() {
    for (const int fd : {1, 2}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) continue;
        if (null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

namespace {

sem_t g_stop_wake;
// The first stop signal received; the handler touches nothing but this and the semaphore, both
// safe to use inside a signal handler.
std::atomic<int> g_stop_signal{0};
void (*g_on_stop)() = nullptr;
static_assert(std::atomic<int>::is_always_lock_free);

void stop_signal_handler(int signal) {
    int none = 0;
    if (g_stop_signal.compare_exchange_strong(none, signal)) ::sem_post(&g_stop_wake);
}

void stop_watcher() {
    while (::sem_wait(&g_stop_wake) != 0) {
    }
    const int signal = g_stop_signal.load();
    if (g_on_stop != nullptr) g_on_stop();
    std::fflush(nullptr);
    // Now the request takes its ordinary course: the process ends by the same signal.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, nullptr);
    ::kill(::getpid(), signal);
    for (;;) ::pause();
}

}  // namespace

void on_stop_request(void (*on_stop)()) {
    if (g_on_stop != nullptr) return;
    g_on_stop = on_stop;
    ::sem_init(&g_stop_wake, 0, 0);
    std::thread(stop_watcher).detach();
    struct sigaction action {};
    action.sa_handler = stop_signal_handler;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

namespace {

std::string processor_brand() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0x80000000u, a, b, c, d);
    if (a <= 0x80000003u) return {};
    char text[49] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        unsigned r[4];
        __cpuid(0x80000002u + leaf, r[0], r[1], r[2], r[3]);
        std::memcpy(text + 16 * leaf, r, 16);
    }
    std::string name(text);
    const auto first = name.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : name.substr(first);
#else
    return {};
#endif
}

std::string read_line(const std::string &file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

MachineInfo machine_info() {
    MachineInfo info;
    info.processor = processor_brand();
    info.logical = std::thread::hardware_concurrency();
    // A core is a (package, core) pair of the topology; its speed class is the largest capacity
    // the kernel gives any of its processors (present on machines with cores of two kinds).
    std::map<std::pair<long, long>, long> cores;
    for (unsigned cpu = 0; cpu < 4096; ++cpu) {
        const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
        const std::string core = read_line(dir + "/topology/core_id");
        if (core.empty()) {
            if (cpu >= info.logical) break;
            continue;
        }
        const std::string package = read_line(dir + "/topology/physical_package_id");
        const std::string capacity = read_line(dir + "/cpu_capacity");
        const long cap = capacity.empty() ? 0 : std::strtol(capacity.c_str(), nullptr, 10);
        auto &slot = cores[{std::strtol(package.c_str(), nullptr, 10), std::strtol(core.c_str(), nullptr, 10)}];
        slot = std::max(slot, cap);
    }
    long best = 0;
    for (const auto &[id, cap] : cores) best = std::max(best, cap);
    info.cores = static_cast<int>(cores.size());
    for (const auto &[id, cap] : cores) info.fast_cores += cap == best ? 1 : 0;
    struct sysinfo sys {};
    if (::sysinfo(&sys) == 0) info.memory_bytes = static_cast<std::uint64_t>(sys.totalram) * sys.mem_unit;
    return info;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
namespace {

// In the AddressSanitizer build the leak checker reads all of the program's writable data at every
// exit, the guest memories (tens of MiB, mostly never touched) with it: on large pages the untouched
// parts read as a few shared zero pages instead of one page fault per 4 KiB, which took about a
// third of a short test process's time. The program's own segments only (it is the first object).
int advise_large_pages(dl_phdr_info *info, std::size_t, void *) {
    constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
        const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        const std::uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
        const std::uintptr_t end = (begin + segment.p_memsz) & ~(kLarge - 1);
        if (first < end) madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
    }
    return 1;
}

[[maybe_unused]] const int g_large_pages = dl_iterate_phdr(advise_large_pages, nullptr);

}  // namespace
#endif
#endif

}  // namespace ps2::os

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The leak check scans each thread's dynamic TLS (the thread-local data of libraries opened while
// running, such as the GPU renderer's) where the sanitizer noted it at first use. This toolchain's
// sanitizer (clang 14) takes a block that starts 16 bytes into a page for an old C library's layout
// and reads its bounds from the 16 bytes before it; with this C library those are the allocator's
// own header, so the check scans a wild range and dies ("Tracer caught signal 11"), in a run or two
// of a hundred, as the heap happens to lie. The blocks go unnoted: they are heap blocks that the
// thread's block table holds, so what they point to is still reached.
extern "C" const char *__asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
#endif
