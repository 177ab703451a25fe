// The real runner from the shell: exit codes and messages of its start-up, and the bundled demo
// run from its ELF and from its disc image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "runtime/shell_fixtures.hpp"

extern char **environ;

namespace {

const std::string kBin = std::string(KESTREL_BINARY_DIR) + "/bin/kestrel";
const std::string kDemoElf = std::string(KESTREL_BINARY_DIR) + "/demo/demo.elf";
const std::string kDemoDisc = std::string(KESTREL_BINARY_DIR) + "/demo/demo.iso";
const std::string kUsageFirst = "usage: kestrel [elf] [--arg text]... [--frames n] [--ntsc] [--misses file]\n";

struct Result {
    int code = -1;
    std::string err;
};

// Runs the runner with these arguments and extra environment entries; standard error is kept,
// standard output dropped.
Result kestrel(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    const std::string err_file =
        (std::filesystem::temp_directory_path() / ("kestrel-cli-" + std::to_string(getpid()) + ".err")).string();
    std::vector<std::string> all = {kBin};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The runner's own switches come only from the test.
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
    if (posix_spawn(&pid, kBin.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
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

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(EntryBinary, WithoutArgumentsItPrintsTheUsageText) {
    const Result r = kestrel({});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind(kUsageFirst, 0), 0u) << r.err;
}

TEST(EntryBinary, RefusedCommandLines) {
    const struct {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"--window"}, 2, kUsageFirst},
        {{"x.elf", "--frames"}, 2, kUsageFirst},
        {{"x.elf", "--Frames", "3"}, 2, kUsageFirst},
        {{"--disc", "/nonexistent.iso"}, 1, "[elf] cannot open disc image /nonexistent.iso\n"},
        {{"--disc", "/"}, 1, "[elf] cannot open disc image /\n"},
        {{kDemoElf, "--game-dir", "/nonexistent"}, 1, "[game] not a directory: /nonexistent\n"},
    };
    for (const auto &c : cases) {
        const Result r = kestrel(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
}

TEST(EntryBinary, TheDemoRunsToItsEndAndReportsSuccess) {
    const Result r = kestrel({kDemoElf}, {"PS2_PEEK=F0000,4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[ee\] stopped after 30 frames, \d+ cycles: Exit\n)"))) << r.err;
}

TEST(EntryBinary, AFrameLimitStopsTheDemoEarly) {
    const Result r = kestrel({kDemoElf, "--frames", "10"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[ee] halted: frame limit reached\n")) << r.err;
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex(R"(\[ee\] stopped after 10 frames, \d+ cycles: frame limit reached\n)")))
        << r.err;
}

TEST(EntryBinary, TheDemoBootsFromItsDisc) {
    const Result r = kestrel({"--disc", kDemoDisc}, {"PS2_PEEK=F0000,4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[elf\] read cdrom0:\\DEMO\.ELF;1 from disc \(\d+ bytes\)\n)")))
        << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
    EXPECT_TRUE(has(r.err, "cycles: Exit\n")) << r.err;
}

TEST(EntryBinary, AProgramWhoseCodeIsNotBuiltInStopsAtItsFirstMissingAddress) {
    const std::string elf =
        (std::filesystem::temp_directory_path() / ("kestrel-cli-" + std::to_string(getpid()) + ".elf")).string();
    std::ofstream(elf, std::ios::binary) << shell_test::tiny_elf(0x01800000);
    const Result r = kestrel({elf});
    std::filesystem::remove(elf);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[ee] halted: missing code at 0x01800000")) << r.err;
}

}  // namespace
