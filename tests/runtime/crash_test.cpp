// The crash reporter, each crash in a child process of its own: the report line by cause, how the
// process ends (by the signal, or with code 3), the memory card's line by the card's answer, and
// the way the report still reaches the console and the log file when the log flusher is stuck.
#include "crash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "log_tee.hpp"
#include "memory_card.hpp"
#include "os/os.hpp"

namespace {

// What the memory card answers the crash reporter, and how long it takes to; whether it was asked.
int g_card_answer = 0;
int g_card_delay_ms = 0;
std::atomic<bool> g_card_asked{false};

}  // namespace

namespace ps2 {

int save_memory_card_after_crash(const char **out) {
    g_card_asked = true;
    if (g_card_delay_ms > 0) os::sleep_ms(static_cast<std::uint32_t>(g_card_delay_ms));
    if (g_card_answer == 1 && out != nullptr) *out = "/cards/slot1.ps2.crash";
    return g_card_answer;
}

}  // namespace ps2

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Child {
    int code = -1;  // the exit code, or 128 + the signal that ended it
    std::string err;
};

// Runs `body` in a child process with the crash reporter installed and standard error in a file.
Child in_child(const std::function<void()> &body) {
    static int runs = 0;
    const fs::path err =
        fs::temp_directory_path() / ("kestrel-crash-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A child that hangs ends by SIGALRM and fails its test.
        ::alarm(60);
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
        ps2::crash::install();
        body();
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Child c;
    c.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    c.err = read_file(err);
    fs::remove(err);
    return c;
}

// Asks for a crash test point's action, as PS2_CRASH_TEST does (read once, in the child).
void crash_at(const char *point, const char *setting) {
    setenv("PS2_CRASH_TEST", setting, 1);
    ps2::crash::test_point(point);
}

__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) int divide(int a, int b) {
    // Both through memory, so that the compiler can neither fold nor rewrite the division.
    volatile int dividend = a;
    volatile int divisor = b;
    return dividend / divisor;
}

TEST(CrashFault, ReportsTheSignalAndItsCauseThenDiesByIt) {
    const struct {
        const char *what;
        std::function<void()> crash;
        int signal;
        std::string says;
    } cases[] = {
        {"a write to address 0", [] { crash_at("main", "main:access"); }, SIGSEGV,
         "0000000B (access violation: a wrong memory address)"},
        {"main thread's stack", [] { crash_at("main", "main:stack"); }, SIGSEGV, "0000000B (stack overflow)"},
        {"a thread's stack",
         [] {
             std::thread([] {
                 const ps2::os::StackGuarantee guarantee(ps2::os::kStackGuaranteeBytes);
                 crash_at("emu", "emu:stack");
             }).join();
         },
         SIGSEGV, "0000000B (stack overflow)"},
        {"an illegal instruction", [] { __builtin_trap(); }, SIGILL, "00000004 (illegal instruction)"},
        {"a division by zero", [] { std::printf("%d", divide(1, 0)); }, SIGFPE, "00000008 (integer division by zero)"},
    };
    for (const auto &c : cases) {
        const Child child = in_child(c.crash);
        EXPECT_EQ(child.code, 128 + c.signal) << c.what << "\n" << child.err;
        std::string body = child.err;
        if (body.starts_with("[crash-test]")) body.erase(0, body.find('\n') + 1);
        const std::string start = "[crash] the program crashed: exception " + c.says + " at address ";
        EXPECT_TRUE(body.starts_with(start) && std::regex_match(body.substr(start.size()), std::regex("0x[0-9a-f]+\n")))
            << c.what << "\n"
            << child.err;
    }
}

TEST(CrashText, ReportsTheCauseAndEndsWithCodeThree) {
    const std::string caught = "[crash] the program ended by an exception nobody caught: ";
    const struct {
        const char *setting;  // for the point "main"; empty: `crash` instead
        std::function<void()> crash;
        int code;
        std::string err;
    } cases[] = {
        {"main:abort", nullptr, 3,
         "[crash-test] abort at main\n[crash] the program called abort() (a check of the program failed, or an "
         "exception nobody caught)\n"},
        {"main:throw", nullptr, 3, "[crash-test] throw at main\n" + caught + "PS2_CRASH_TEST\n"},
        {"main:param", nullptr, 3,
         "[crash-test] param at main\n[crash] the C runtime refused an argument (in _close)\n"},
        {"", [] { std::terminate(); }, 3, caught + "unknown exception\n"},
        {"", [] { throw 42; }, 3, caught + "unknown exception\n"},
        {"main:nothing", nullptr, 0, "[crash-test] nothing at main\n"},
        {"emulator:stack", nullptr, 0, ""},
        {"main", nullptr, 0, ""},
    };
    for (const auto &c : cases) {
        // On a thread of its own, so that nothing catches what is thrown.
        const Child child = in_child([&c] {
            std::thread([&c] {
                if (c.crash) {
                    c.crash();
                } else {
                    crash_at("main", c.setting);
                    crash_at("emu", c.setting);
                }
            }).join();
        });
        EXPECT_EQ(child.code, c.code) << c.setting;
        EXPECT_EQ(child.err, c.err) << c.setting;
    }
}

TEST(CrashCard, TheCardLineFollowsTheCardsAnswer) {
    const std::string abort_line =
        "[crash] the program called abort() (a check of the program failed, or an exception nobody caught)\n";
    const std::string lines[] = {
        "",
        "[mc] the card changed less than a second before the crash; that newest card is kept in "
        "/cards/slot1.ps2.crash (the card file keeps the last card written normally)\n",
        "[mc] the card was being changed when the program crashed; the card file keeps the last card written "
        "normally\n",
        "[mc] the card changed before the crash, but no copy could be written; the card file keeps the last card "
        "written normally\n",
    };
    for (int answer = 0; answer <= 3; ++answer) {
        g_card_answer = answer;
        const Child child = in_child([] { std::abort(); });
        EXPECT_EQ(child.code, 3);
        EXPECT_EQ(child.err, abort_line + lines[answer]) << answer;
    }
    g_card_answer = 0;
}

TEST(CrashLog, TheReportPassesThroughTheLogFile) {
    const fs::path dir = fs::temp_directory_path() / ("kestrel-crash-log-" + std::to_string(getpid()));
    fs::remove_all(dir);
    g_card_answer = 2;
    const Child child = in_child([&dir] {
        // Set first: the flusher's own test point reads the setting as it starts.
        setenv("PS2_CRASH_TEST", "main:access", 1);
        ps2::log_tee::start(dir.string(), ps2::log_tee::Settings{"2025-03-01_18-04-59"});
        ps2::crash::test_point("main");
    });
    g_card_answer = 0;
    const std::string file = read_file(dir / "kestrel_2025-03-01_18-04-59.log");
    fs::remove_all(dir);
    EXPECT_EQ(child.code, 128 + SIGSEGV);
    const std::regex report(
        R"(\[crash-test\] access at main\n\[crash\] the program crashed: exception 0000000B \(access violation: a wrong memory address\) at address 0x[0-9a-f]+\n\[mc\] the card was being changed when the program crashed; the card file keeps the last card written normally\n$)");
    EXPECT_TRUE(std::regex_search(child.err, report)) << child.err;
    EXPECT_TRUE(std::regex_search(file, report)) << file;
}

TEST(CrashLog, AStuckFlusherWithAFullPipeStillGetsTheReportOut) {
    // The flusher throws as it starts, so nobody reads the pipe; while the card is looked at, this
    // thread fills the pipe and waits for room. The report must neither wait for room nor be lost.
    // (Filled any earlier, the pipe would stop the flusher's own test line, and so the flusher.)
    const fs::path dir = fs::temp_directory_path() / ("kestrel-crash-stuck-" + std::to_string(getpid()));
    fs::remove_all(dir);
    g_card_answer = 3;
    g_card_delay_ms = 300;
    const Child child = in_child([&dir] {
        setenv("PS2_CRASH_TEST", "tee:throw", 1);
        ps2::log_tee::start(dir.string(), ps2::log_tee::Settings{"2025-03-01_18-04-59"});
        while (!g_card_asked) ps2::os::sleep_ms(1);
        const std::string line = std::string(99, 'z') + "\n";
        for (int i = 0; i < 15000; ++i) std::fputs(line.c_str(), stderr);
        // The report ends the process.
        for (;;) ::pause();
    });
    g_card_answer = 0;
    g_card_delay_ms = 0;
    const std::string file = read_file(dir / "kestrel_2025-03-01_18-04-59.log");
    fs::remove_all(dir);
    EXPECT_EQ(child.code, 3);
    const std::string report =
        "[crash] the program ended by an exception nobody caught: PS2_CRASH_TEST\n"
        "[mc] the card changed before the crash, but no copy could be written; the card file keeps the last card "
        "written normally\n";
    for (const std::string *text : {&child.err, &file}) {
        EXPECT_NE(text->find("[crash-test] throw at tee\n"), std::string::npos);
        const std::size_t first = text->find(report.substr(0, report.find('\n') + 1));
        const std::size_t card = text->find(report.substr(report.find('\n') + 1));
        EXPECT_NE(first, std::string::npos);
        EXPECT_NE(card, std::string::npos);
        EXPECT_LT(first, card);
        EXPECT_EQ(text->find(ps2::log_tee::MarkerScanner::kMarker), std::string::npos);
    }
}

}  // namespace
