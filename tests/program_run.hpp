// Runs a program of the build as a user would, with its arguments passed as a list (no shell, so
// paths with blanks or quotes stay whole), and collects its exit status and both output streams.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace test_support {

struct ProgramRun {
    int status = -1;  // the exit code; -1 when the program could not start or was ended by a signal
    std::string out;
    std::string err;
};

inline std::string slurp_and_remove(const std::string &path) {
    std::string text;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
        std::fclose(f);
    }
    std::remove(path.c_str());
    return text;
}

// `argv[0]` is the program's path. Output goes through temporary files, so a chatty program never
// blocks on a full pipe.
inline ProgramRun run_program(const std::vector<std::string> &argv) {
    ProgramRun r;
    char out_name[] = "/tmp/kestrel-run-out-XXXXXX";
    char err_name[] = "/tmp/kestrel-run-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    if (out_fd < 0 || err_fd < 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int raw = 0;
        pid_t done;
        while ((done = waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
        }
        if (done == pid) r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    r.out = slurp_and_remove(out_name);
    r.err = slurp_and_remove(err_name);
    return r;
}

}  // namespace test_support
