// The launcher's host layer on Linux: file names and the environment are UTF-8 bytes already; the
// runner is started with fork and exec and looked at with waitpid.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/os.hpp"

// Answers file, environment and process requests with direct Linux system calls. Files are
// replaced by way of a temporary file that is synced and then renamed. The environment is handled
// as a list of "NAME=VALUE" strings, which start_process turns into the child's own block. A
// started child is then polled with process_ended, which also reaps it, so the Process must be
// kept until that call returns true. Stop signals only set a flag, which stop_requested reads.
extern char **environ;

namespace launcher::os {

// When set, replace_file calls this at the point where the temporary file is complete and the
// target still holds its old content.
void (*g_replace_cut)() = nullptr;

namespace {

// Sets close-on-exec on every descriptor from 3 up, in the child between fork and exec: only
// system calls that are safe there.
void close_on_exec_from_3(long max_fd) {
#ifdef SYS_close_range
    constexpr unsigned kCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
    // Older kernels lack this call and fail it, in which case the loop below marks the descriptors
    // one by one.
    if (::syscall(SYS_close_range, 3u, ~0u, kCloexec) == 0) return;
#endif
    for (long fd = 3; fd < max_fd; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// write may take only part of the data, so the loop goes on from where it stopped. A signal before
// the first byte (EINTR) is no failure. Empty data succeeds without a call.
bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Whether the environment entry ("NAME=VALUE") is the one of `name`.
bool names(const std::string &entry, std::string_view name) {
    // Testing for '=' right after the name keeps a longer name from matching: "PS2_LOOK" does not
    // match "PS2_LOOKS=1".
    return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
}

// A rename is a change to the folder, so the folder needs its own fsync for the new name to
// outlast a power cut. A failure is passed over, because the rename itself is already done.
void sync_folder_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    // "boot.txt" gives ".", "/boot.txt" gives "/", and "/a/boot.txt" gives "/a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string exe_dir() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink neither ends the text with a NUL nor reports that it cut it, so a result that
        // fills the buffer may be incomplete. The buffer then doubles, from 256 to 512 and so on,
        // and the link is read again.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const std::size_t slash = buffer.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : buffer.substr(0, slash);
}

// The count wraps to 0 after 2^32 ms, about 49.7 days. Compare two ticks by unsigned 32-bit
// subtraction, which stays right across one wrap.
std::uint32_t tick_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

bool exists(const std::string &path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_file(const std::string &path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string &path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_file(const std::string &path) {
    // Opening a folder for reading can succeed, and opening a FIFO can block, so only regular
    // files get as far as fopen.
    if (!is_file(path)) return std::nullopt;
    std::FILE *f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return std::nullopt;
    std::string data;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return data;
}

bool write_file(const std::string &path, std::string_view data) {
    std::FILE *f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) return false;
    const bool wrote = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose writes out what is still buffered, so a full disk may show only here.
    const bool closed = std::fclose(f) == 0;
    return wrote && closed;
}

// The order is what protects the old content: write and sync the temporary file, rename it over
// the path, then sync the folder. The suffix is added to the full path, so both names share a
// folder and rename stays within one file system. Until the rename, a failure leaves the old file
// as it was.
bool replace_file(const std::string &path, std::string_view data, std::string &error, const char *temp_suffix) {
    const std::string tmp = path + temp_suffix;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "Could not create " + tmp + " (" + std::strerror(errno) + ").";
        return false;
    }
    const bool wrote = write_all(fd, data.data(), data.size());
    const bool synced = ::fsync(fd) == 0;
    // The three steps run whatever the earlier ones gave, so the descriptor is closed after a
    // failed write too.
    const bool closed = ::close(fd) == 0;
    if (!(wrote && synced && closed)) {
        error = "Could not write " + tmp + " (is the disk full?).";
        ::unlink(tmp.c_str());
        return false;
    }
    if (g_replace_cut != nullptr) g_replace_cut();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "Could not replace " + path + " (" + std::strerror(errno) + ").";
        ::unlink(tmp.c_str());
        return false;
    }
    sync_folder_of(path);
    return true;
}

// Does the last half of replace_file for a file that is already written. On any failure `from` is
// deleted, so the caller cannot try again with it.
bool settle_file(const std::string &from, const std::string &to) {
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced || ::rename(from.c_str(), to.c_str()) != 0) {
        ::unlink(from.c_str());
        return false;
    }
    sync_folder_of(to);
    return true;
}

// Makes one level only; the parent must exist. A folder that is already there counts as success, a
// file of that name does not.
bool make_folder(const std::string &path) { return ::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && is_dir(path)); }

Environment environment() {
    Environment env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

// A variable set to nothing gives an empty string, an absent one gives nullopt. With duplicates
// the first entry counts, the same one env_set keeps.
std::optional<std::string> env_get(const Environment &env, std::string_view name) {
    for (const std::string &entry : env)
        if (names(entry, name)) return entry.substr(name.size() + 1);
    return std::nullopt;
}

void env_set(Environment &env, std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    // A block made by hand may hold the name twice: the first entry takes the value, the others go.
    bool set = false;
    for (auto it = env.begin(); it != env.end();) {
        if (!names(*it, name)) {
            ++it;
        } else if (!set) {
            *it++ = entry;
            set = true;
        } else {
            it = env.erase(it);
        }
    }
    if (!set) env.push_back(std::move(entry));
}

void env_remove(Environment &env, std::string_view name) {
    std::erase_if(env, [&](const std::string &entry) { return names(entry, name); });
}

// Returns once the child has either become `exe` or failed to. `args` must begin with the
// program's own name, since it becomes argv as it is. The child enters `folder` before the exec,
// so a relative `exe` is looked up from there, and PATH is not searched.
bool start_process(const std::string &exe, const std::vector<std::string> &args, const std::string &folder,
                   const Environment &env, Process &process, std::string &error) {
    // Everything the child needs is made before the fork: between fork and exec only system calls
    // are made.
    std::vector<char *> argv;
    // These pointers reach into the caller's strings, which must stay unchanged until the exec.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit. The cap keeps the fallback loop short where
    // the limit is huge.
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;

    // The child reports a failed chdir or exec through this pipe, which closes by itself on a
    // successful exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("cannot start ") + exe + ": " + std::strerror(errno);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Kept at once, because the close calls may change errno.
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        error = std::string("cannot start ") + exe + ": " + std::strerror(e);
        return false;
    }
    if (pid == 0) {
        // A blocked-signal mask survives exec, so it is emptied here; otherwise the new program
        // could start with SIGTERM blocked.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        close_on_exec_from_3(max_fd);
        int failure[2] = {0, 0};
        if (::chdir(folder.c_str()) != 0) {
            failure[0] = 1;
        } else {
            ::execve(exe.c_str(), argv.data(), envp.data());
            failure[0] = 2;
        }
        failure[1] = errno;
        write_all(report[1], reinterpret_cast<const char *>(failure), sizeof failure);
        ::_exit(127);
    }
    ::close(report[1]);
    // With the parent's write end closed, only the child holds one, so read meets the end of the
    // pipe when the exec succeeds or the child ends.
    int failure[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof failure) {
        const ssize_t n = ::read(report[0], reinterpret_cast<char *>(failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    // Nothing came through the pipe, which is how a successful exec looks from here.
    if (got == 0) {
        process.id = pid;
        return true;
    }
    // The failed child is waited for, so that it does not stay behind as a zombie.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (failure[0] == 1)
        error = "cannot enter the folder " + folder + ": " + std::strerror(failure[1]);
    else
        error = "cannot start " + exe + ": " + std::strerror(failure[1]);
    return false;
}

// Polls without blocking. The real exit code is handed out once: after that the id is 0, and
// further calls return true with code 0.
bool process_ended(Process &process, std::uint32_t &code) {
    if (process.id == 0) {
        code = 0;
        return true;
    }
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(static_cast<pid_t>(process.id), &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return false;
    // Also the answer when waitpid fails, for example because there is no such child: it counts as
    // ended, with code 0.
    code = 0;
    if (r > 0 && WIFEXITED(status)) code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    // The shell's convention: a child ended by SIGKILL (9) gives 137, by SIGTERM (15) gives 143.
    if (r > 0 && WIFSIGNALED(status)) code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    // The kernel may reuse a reaped id, so it must not be waited on again.
    process.id = 0;
    return true;
}

namespace {
// The type a signal handler may safely write. Nothing sets it back to 0, so a request stays noted.
volatile sig_atomic_t g_stop = 0;
void note_stop(int) { g_stop = 1; }
}  // namespace

void watch_stop_requests() {
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume where they can instead of failing with EINTR, so a stop is
    // noticed only when stop_requested is polled.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool stop_requested() { return g_stop != 0; }

}  // namespace launcher::os
