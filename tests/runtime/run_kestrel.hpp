// Runs the real runner as a separate process for the tests that drive it from the shell.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace runner_test {

inline const std::string kBin = std::string(KESTREL_BINARY_DIR) + "/bin/kestrel";
inline const std::string kDemoElf = std::string(KESTREL_BINARY_DIR) + "/demo/demo.elf";
inline const std::string kDemoDisc = std::string(KESTREL_BINARY_DIR) + "/demo/demo.iso";

struct Result {
    int code = -1;
    std::string err;
};

// Runs the runner with these arguments and extra environment entries; standard error is kept,
// standard output dropped. The runner's own PS2_ switches come only from the test; unless the test
// names PS2_GS itself (or asks for none), the software renderer is chosen, so that no run asks for
// the GPU renderer.
inline Result run(const std::string &program, const std::vector<std::string> &args,
                  const std::vector<std::string> &env = {}, bool software_renderer = true) {
    const std::string err_file =
        (std::filesystem::temp_directory_path() / ("kestrel-run-" + std::to_string(getpid()) + ".err")).string();
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = env;
    bool renderer_named = false;
    for (const std::string &e : env) renderer_named = renderer_named || e.rfind("PS2_GS=", 0) == 0;
    if (software_renderer && !renderer_named) environment.push_back("PS2_GS=soft");
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("PS2_", 0) != 0) environment.push_back(entry);
    }
    std::vector<char *> envp;
    for (auto &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Result r;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(err_file, std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(err_file);
    return r;
}

inline Result kestrel(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                      bool software_renderer = true) {
    return run(kBin, args, env, software_renderer);
}

}  // namespace runner_test
