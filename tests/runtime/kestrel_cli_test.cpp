// The real runner from the shell: exit codes and messages of its start-up, and the bundled demo
// run from its ELF and from its disc image.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "runtime/run_kestrel.hpp"
#include "runtime/shell_fixtures.hpp"

namespace {

using runner_test::kDemoDisc;
using runner_test::kDemoElf;
using runner_test::kestrel;
using runner_test::Result;

const std::string kUsageFirst = "usage: kestrel [elf] [--arg text]... [--frames n] [--ntsc] [--misses file]\n";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(EntryBinary, WithoutArgumentsItPrintsTheUsageText) {
    const Result r = kestrel({});
    EXPECT_EQ(r.code, 2);
    // With a start position of 0, rfind can match only at the very beginning, so the usage line
    // must be the first thing on stderr.
    EXPECT_EQ(r.err.rfind(kUsageFirst, 0), 0u) << r.err;
}

TEST(EntryBinary, RefusedCommandLines) {
    // Code 2 goes with the usage text, when the command line itself is refused; code 1 means the
    // line was accepted but a disc image or folder it names cannot be used. The --Frames case pins
    // that option names are case-sensitive.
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
    // Exit code 0 alone would prove little, since a run stopped by the frame limit or by missing
    // code also gives 0. The peek shows the word at F0000, which has to be 600DC0DE.
    const Result r = kestrel({kDemoElf}, {"PS2_PEEK=F0000,4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[peek] 000F0000: 600DC0DE\n")) << r.err;
    // The frame count is exact, but the cycle count is left open so that a changed total does not
    // fail the test.
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[ee\] stopped after 30 frames, \d+ cycles: Exit\n)"))) << r.err;
}

TEST(EntryBinary, AFrameLimitStopsTheDemoEarly) {
    // Ten is below the 30 frames the demo takes to reach its own Exit, so the limit must be what
    // ends this run.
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
    // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before
    // the runner opens it.
    std::ofstream(elf, std::ios::binary) << shell_test::tiny_elf(0x01800000);
    const Result r = kestrel({elf});
    std::filesystem::remove(elf);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[ee] halted: missing code at 0x01800000")) << r.err;
}

}  // namespace

namespace {

// A scratch quick folder for one run of the runner, removed with the object.
struct QuickDir {
    // The process id separates test processes running at the same time, and the counter separates
    // folders within one process.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("kestrel-cli-quick-" + std::to_string(getpid()) + "-" + std::to_string(next++));
    // Clears what an earlier process with the same id may have left, but does not create the
    // folder. A test that writes into it directly has to create it first.
    QuickDir() { std::filesystem::remove_all(path); }
    ~QuickDir() { std::filesystem::remove_all(path); }
    // The log files the run left.
    std::vector<std::filesystem::path> logs() const {
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        // The error_code overloads turn a missing logs folder into an empty result instead of an
        // exception, so a run without a log copy simply yields no files.
        for (std::filesystem::directory_iterator it(path / "logs", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("kestrel_") && name.ends_with(".log")) found.push_back(it->path());
        }
        return found;
    }
    static inline int next = 0;
};

std::string read_text(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogTeeBinary, ALogCopyLeavesOneFileUnlessForbidden) {
    const QuickDir q;
    const Result r = kestrel({kDemoElf, "--quick-dir", q.path.string()}, {"PS2_LOG_COPY=1"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto logs = q.logs();
    ASSERT_EQ(logs.size(), 1u) << r.err;
    const std::string file = read_text(logs[0]);
    EXPECT_TRUE(has(file, "[log] this log is also written to " + logs[0].string() + "\n")) << file;
    EXPECT_TRUE(has(file, "[ee] stopped after")) << file;

    // With both variables set the prohibition wins: no logs folder appears and no [log] line is
    // printed.
    const QuickDir none;
    const Result forbidden =
        kestrel({kDemoElf, "--quick-dir", none.path.string()}, {"PS2_LOG_COPY=1", "PS2_NO_LOG_COPY=1"});
    EXPECT_EQ(forbidden.code, 0) << forbidden.err;
    EXPECT_FALSE(std::filesystem::exists(none.path / "logs"));
    EXPECT_FALSE(has(forbidden.err, "[log]")) << forbidden.err;
}

TEST(CrashBinary, EachTestPointEndsTheRunAsItShould) {
    // 0000000B is 11, the number of SIGSEGV on Linux, and the matching exit code is 128 + 11 =
    // 139.
    const std::string fault = R"(\[crash\] the program crashed: exception 0000000B )";
    const struct {
        const char *setting;
        bool log;
        int code;
        std::string says;   // a pattern both the console and the log file must hold
        std::string then = {};  // plain text that must come after it (a regex gap over the whole log
                                // recurses once per character and overflows the stack)
    } cases[] = {
        {"main:access", true, 128 + SIGSEGV,
         R"(\[crash-test\] access at main\n)" + fault +
             R"(\(access violation: a wrong memory address\) at address 0x[0-9a-f]+\n)"},
        {"main:access", false, 128 + SIGSEGV,
         R"(\[crash-test\] access at main\n)" + fault +
             R"(\(access violation: a wrong memory address\) at address 0x[0-9a-f]+\n)"},
        {"emu:stack", true, 128 + SIGSEGV,
         R"(\[crash-test\] stack at emu\n)" + fault + R"(\(stack overflow\) at address 0x[0-9a-f]+\n)"},
        // The emulation goes on printing while the flusher's thread ends, so other lines may come between.
        {"tee:throw", true, 3, R"(\[crash-test\] throw at tee\n)",
         "[crash] the program ended by an exception nobody caught: PS2_CRASH_TEST\n"},
        {"main:abort", true, 3,
         R"(\[crash-test\] abort at main\n\[crash\] the program called abort\(\) \(a check of the program failed, or an exception nobody caught\)\n)"},
        {"main:param", true, 3,
         R"(\[crash-test\] param at main\n\[crash\] the C runtime refused an argument \(in _close\)\n)"},
        {"emulator:stack", true, 0, R"(\[ee\] stopped after 30 frames)"},
        {"main:nothing", true, 0, R"(\[crash-test\] nothing at main\n)", "[peek] 000F0000: 600DC0DE\n"},
    };
    for (const auto &c : cases) {
        // A new folder for each case keeps the log count below to the files of this run alone.
        const QuickDir q;
        std::vector<std::string> env = {std::string("PS2_CRASH_TEST=") + c.setting, "PS2_PEEK=F0000,4"};
        if (c.log) env.push_back("PS2_LOG_COPY=1");
        const Result r = kestrel({kDemoElf, "--quick-dir", q.path.string()}, env);
        EXPECT_EQ(r.code, c.code) << c.setting << "\n" << r.err;
        const std::regex says(c.says);
        // Finds the first match of the pattern, then searches for the plain text from the end of
        // that match, so the order counts. For tee:throw the [crash] line must follow the "throw
        // at tee" line, with anything in between. An empty second text makes the pattern alone
        // enough.
        const auto holds = [&](const std::string &text) {
            std::smatch m;
            if (!std::regex_search(text, m, says)) return false;
            return c.then.empty() || text.find(c.then, static_cast<std::size_t>(m.position(0) + m.length(0))) !=
                                         std::string::npos;
        };
        EXPECT_TRUE(holds(r.err)) << c.setting << "\n" << r.err;
        // The [crash-test] announcement does not trip this check, because the closing bracket must
        // follow "crash" directly.
        if (c.code == 0) EXPECT_FALSE(has(r.err, "[crash]")) << c.setting << "\n" << r.err;
        if (!c.log) continue;
        const auto logs = q.logs();
        // A failed ASSERT returns from the whole test, so the cases after this one are not run;
        // going on would index an empty vector.
        ASSERT_EQ(logs.size(), 1u) << c.setting;
        const std::string file = read_text(logs[0]);
        EXPECT_TRUE(holds(file)) << c.setting << "\n" << file;
    }
}

TEST(ProfileBinary, AProfiledRunWritesItsReport) {
    const QuickDir q;
    // QuickDir only names its folder, and the report is written straight into it, so it is made
    // here.
    std::filesystem::create_directories(q.path);
    const std::filesystem::path report = q.path / "p.txt";
    const Result r = kestrel({kDemoElf}, {"PS2_PROFILE=" + report.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string text = read_text(report);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^# [0-9]+ samples of the emulation thread .* inside kestrel\n)")))
        << text;
}

}  // namespace
