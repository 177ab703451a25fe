// The host layer on Linux: file names and the environment are UTF-8 bytes already.
#include "os/os.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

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

void *library_symbol(void *library, const char *name) {
    if (library == nullptr) return nullptr;
    return ::dlsym(library, name);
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

void sleep_ms(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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
    // EINTR, EAGAIN (the word has changed) and ETIMEDOUT all mean: look again.
    ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, limit_ptr, nullptr,
              0);
}

void wake_by_address_all(std::atomic<std::uint32_t> &word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void quick_exit(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace ps2::os
