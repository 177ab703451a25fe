#include "log_tee.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "crash.hpp"
#include "os/os.hpp"

namespace ps2::log_tee {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPipeBytes = 0x100000;  // 1 MiB
constexpr std::size_t kReadBytes = 8192;
constexpr int kStopWaitMs = 500;
// What the crash reporter takes out of the pipe of a stuck flusher at most: its whole buffer and
// what writers that were waiting for room add while it reads.
constexpr std::size_t kCrashDrainBytes = 2 * kPipeBytes;

struct LogTee {
    std::atomic<bool> running{false};
    int read_fd = -1;
    int write_fd = -1;
    int saved_fd = -1;
    int stderr_fd = 2;
    // Descriptions of the same pipe that never wait, for the crash reporter.
    int crash_write_fd = -1;
    int crash_read_fd = -1;
    std::FILE *file = nullptr;
    std::string path;
    std::uint64_t file_limit = kFileLimit;
    std::thread flusher;
    std::mutex mutex;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> seen{0};
    // The marker after which the flusher ends (0: none yet).
    std::atomic<std::uint64_t> last{0};
    std::uint64_t written = 0;
    std::deque<std::string> tail;
    std::vector<std::string> head;
    std::string line;
};

LogTee g_log;

// Writes all of `bytes` to a descriptor that may block, in writes of at most 1 MiB; false when a
// write fails.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kPipeBytes));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A write that may not wait: with a non-blocking description of the pipe when there is one, else
// only when the pipe has room for the whole (short) text, which then goes in at once.
bool write_without_waiting(std::string_view text) {
    if (g_log.crash_write_fd >= 0) {
        for (;;) {
            const ssize_t n = ::write(g_log.crash_write_fd, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            return n == static_cast<ssize_t>(text.size());
        }
    }
    if (text.size() > PIPE_BUF) return false;
    pollfd p{g_log.write_fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
    return write_all(g_log.write_fd, text);
}

std::string time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(text, n);
}

// Keeps the newest old log files of the folder, so that with the new one at most ten remain.
void rotate(const fs::path &folder) {
    std::error_code ec;
    std::vector<fs::path> logs;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = os::utf8(it->path().filename());
        if (name.starts_with("kestrel_") && name.ends_with(".log")) logs.push_back(it->path());
    }
    std::sort(logs.begin(), logs.end());
    if (logs.size() <= kKeptFiles) return;
    for (std::size_t i = 0; i + kKeptFiles < logs.size(); ++i) fs::remove(logs[i], ec);
}

fs::path free_name(const fs::path &folder, const std::string &time) {
    const std::string stem = "kestrel_" + time;
    fs::path name = folder / os::path(stem + ".log");
    for (int suffix = 2; suffix <= 99; ++suffix) {
        std::error_code ec;
        const bool taken = fs::exists(name, ec);
        if (ec || !taken) break;
        name = folder / os::path(stem + "_" + std::to_string(suffix) + ".log");
    }
    return name;
}

// One round of the file search: folder, rotation, a free name, the file opened for appending.
std::FILE *open_log(const fs::path &folder, const std::string &time, std::string &path) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    rotate(folder);
    const fs::path name = free_name(folder, time);
    // "e": the runner's child processes do not inherit the file.
    std::FILE *file = os::open(os::utf8(name), "abe");
    if (file != nullptr) path = os::utf8(name);
    return file;
}

// Copies one piece of the stream to the earlier standard error, the file and the line store.
void pass(std::string_view piece) {
    write_all(g_log.saved_fd, piece);
    const std::lock_guard lock(g_log.mutex);
    if (g_log.file != nullptr && g_log.written < g_log.file_limit) {
        std::fwrite(piece.data(), 1, piece.size(), g_log.file);
        std::fflush(g_log.file);
        g_log.written += piece.size();
        if (g_log.written >= g_log.file_limit) {
            std::fputs("\n[log] this file reached 64 MB and stops here\n", g_log.file);
            std::fflush(g_log.file);
        }
    }
    for (const char c : piece) {
        if (c != '\n') {
            if (g_log.line.size() < kLineChars) g_log.line.push_back(c);
            continue;
        }
        if (!g_log.line.empty() && g_log.line.back() == '\r') g_log.line.pop_back();
        if (g_log.head.size() < kHeadLines) g_log.head.push_back(g_log.line);
        g_log.tail.push_back(std::move(g_log.line));
        if (g_log.tail.size() > kTailLines) g_log.tail.pop_front();
        g_log.line.clear();
    }
}

void flusher() {
    const os::StackGuarantee guarantee(os::kStackGuaranteeBytes);
    crash::test_point("tee");
    MarkerScanner scanner;
    std::vector<char> buffer(kReadBytes);
    bool done = false;
    while (!done) {
        const ssize_t n = ::read(g_log.read_fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        scanner.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), pass, [&done] {
            const std::uint64_t seen = g_log.seen.fetch_add(1) + 1;
            const std::uint64_t last = g_log.last.load();
            if (last != 0 && seen >= last) done = true;
        });
    }
    scanner.finish(pass);
}

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Opens a second description of one end of the pipe, one whose reads and writes never wait; the
// standard-error descriptor shares the first one and must keep waiting.
int open_without_waiting(int fd, int mode) {
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    return ::open(name.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
}

// Sends a marker and waits (1 ms steps, at most `wait_ms`) for the flusher to pass it.
bool pass_marker(int wait_ms, bool may_wait_for_room) {
    const bool written = may_wait_for_room ? write_all(g_log.write_fd, MarkerScanner::kMarker)
                                           : write_without_waiting(MarkerScanner::kMarker);
    if (!written) return false;
    const std::uint64_t target = g_log.sent.fetch_add(1) + 1;
    for (int i = 0; i < wait_ms; ++i) {
        if (g_log.seen.load() >= target) return true;
        os::sleep_ms(1);
    }
    return g_log.seen.load() >= target;
}

}  // namespace

bool start(const std::string &folder) { return start(folder, Settings{}); }

bool start(const std::string &folder, const Settings &settings) {
    if (g_log.running) return true;
    const std::string time = settings.time_text.empty() ? time_text() : settings.time_text;

    std::string path;
    bool fallback = false;
    std::FILE *file = open_log(os::path(folder), time, path);
    if (file == nullptr) {
        std::error_code ec;
        const fs::path temp = fs::temp_directory_path(ec);
        if (!ec && !temp.empty()) {
            file = open_log(temp / "kestrel-logs", time, path);
            fallback = file != nullptr;
        }
    }

    int stderr_fd = ::fileno(stderr);
    if (stderr_fd < 0) {
        stderr_fd = std::freopen("/dev/null", "wb", stderr) != nullptr ? ::fileno(stderr) : -1;
        if (stderr_fd < 0) stderr_fd = 2;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        if (file != nullptr) std::fclose(file);
        return false;
    }
    // A smaller pipe only makes writers wait sooner.
    ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
    int saved = ::fcntl(stderr_fd, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) saved = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::fflush(stderr);
    if (::dup2(ends[1], stderr_fd) < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        if (saved >= 0) ::close(saved);
        if (file != nullptr) std::fclose(file);
        return false;
    }

    g_log.read_fd = ends[0];
    g_log.write_fd = ends[1];
    g_log.saved_fd = saved;
    g_log.stderr_fd = stderr_fd;
    g_log.crash_write_fd = open_without_waiting(ends[1], O_WRONLY);
    g_log.crash_read_fd = open_without_waiting(ends[0], O_RDONLY);
    {
        const std::lock_guard lock(g_log.mutex);
        g_log.file = file;
        g_log.path = file != nullptr ? path : std::string();
        g_log.file_limit = settings.file_limit;
        g_log.written = 0;
    }
    g_log.last = 0;
    g_log.running = true;

    // Said before the flusher starts, so that this line always comes first in the log, ahead of anything the
    // flusher itself prints; the pipe holds it until the flusher reads.
    if (file == nullptr) {
        std::fprintf(stderr,
                     "[log] no log file could be made in %s or in the temporary folder: this log is not written to "
                     "disk\n",
                     folder.c_str());
    } else if (fallback) {
        std::fprintf(stderr, "[log] %s cannot be written to; this log is written to %s instead\n", folder.c_str(),
                     path.c_str());
    } else {
        std::fprintf(stderr, "[log] this log is also written to %s\n", path.c_str());
    }
    g_log.flusher = std::thread(flusher);
    return true;
}

bool running() { return g_log.running; }

std::string path() {
    const std::lock_guard lock(g_log.mutex);
    return g_log.path;
}

std::string tail(std::uint64_t lines) {
    const std::lock_guard lock(g_log.mutex);
    std::string text;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(lines, g_log.tail.size()));
    for (std::size_t i = g_log.tail.size() - count; i < g_log.tail.size(); ++i) {
        text += g_log.tail[i];
        text += '\n';
    }
    return text + g_log.line;
}

std::string head(std::uint64_t lines) {
    const std::lock_guard lock(g_log.mutex);
    std::string text;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(lines, g_log.head.size()));
    for (std::size_t i = 0; i < count; ++i) {
        text += g_log.head[i];
        text += '\n';
    }
    return text;
}

void stop() {
    if (!g_log.running) return;
    std::fflush(stderr);
    // Everything printed so far reaches the file (unless the flusher is stuck).
    pass_marker(kStopWaitMs, true);
    g_log.running = false;
    ::dup2(g_log.saved_fd, g_log.stderr_fd);
    // A last marker ends the flusher once it has passed what came in before standard error was put
    // back. Child processes that inherited the pipe as their standard error may keep it open, so
    // the end of the stream is not waited for.
    g_log.last = g_log.sent.load() + 1;
    if (write_all(g_log.write_fd, MarkerScanner::kMarker)) g_log.sent.fetch_add(1);
    close_fd(g_log.write_fd);
    close_fd(g_log.crash_write_fd);
    if (g_log.flusher.joinable()) g_log.flusher.join();
    close_fd(g_log.read_fd);
    close_fd(g_log.crash_read_fd);
    close_fd(g_log.saved_fd);
    const std::lock_guard lock(g_log.mutex);
    if (g_log.file != nullptr) std::fclose(g_log.file);
    g_log.file = nullptr;
}

bool crash_write(std::string_view text) {
    if (text.empty()) return true;
    if (!g_log.running) return write_all(2, text);
    return write_without_waiting(text);
}

void crash_flush(int wait_ms, std::string_view unsent) {
    if (!g_log.running) {
        if (!unsent.empty()) write_all(2, unsent);
        return;
    }
    const bool passed = pass_marker(wait_ms, false);
    if (passed && unsent.empty()) return;
    // The flusher does not answer (or had no room for the report): the rest goes out from here,
    // without the flusher's lock, which it may hold.
    const int file = g_log.path.empty() ? -1 : ::open(g_log.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const auto out = [file](std::string_view bytes) {
        write_all(g_log.saved_fd, bytes);
        if (file >= 0) write_all(file, bytes);
    };
    if (!passed && g_log.crash_read_fd >= 0) {
        MarkerScanner scanner;
        std::vector<char> buffer(kReadBytes);
        std::size_t taken = 0;
        while (taken < kCrashDrainBytes) {
            const ssize_t n = ::read(g_log.crash_read_fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            taken += static_cast<std::size_t>(n);
            scanner.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), out, [] {});
        }
        scanner.finish(out);
    }
    out(unsent);
    if (file >= 0) ::close(file);
}

}  // namespace ps2::log_tee
