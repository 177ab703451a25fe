// The crash reporter. A crashing thread may have no stack left (an overflow), may hold any lock,
// and in a signal handler may only store plain values and make a few system calls. So the handlers
// write what happened into plain globals, wake a helper thread with one byte on a pipe and wait for
// its answer on a second pipe; the helper formats the report, saves a changed memory card and
// writes the lines to standard error and the log file.
#include "crash.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "log_tee.hpp"
#include "memory_card.hpp"
#include "os/os.hpp"

namespace ps2::crash {

namespace {

constexpr std::size_t kHelperStackBytes = 0x40000;  // 256 KiB
// How long the thread that asked for the report waits for it, how long other crashing threads
// wait, and how long the report waits for the log flusher.
constexpr int kAskerWaitMs = 8000;
constexpr int kOtherWaitMs = 5000;
constexpr int kLogWaitMs = 1500;
constexpr int kTextExitCode = 3;

// The hand-over. The asking thread writes the report's values before its byte goes into g_ask; the
// helper reads them after it has taken the byte.
int g_ask[2] = {-1, -1};
int g_done[2] = {-1, -1};
bool g_helper = false;
std::atomic<long> g_reporter{0};
// 0 until the first report begins, then 1 for the rest of the process: one report per process.
std::atomic<int> g_running{0};
int g_signal = 0;  // 0 for a text report
int g_code = 0;    // the signal's cause (si_code)
const void *g_address = nullptr;
bool g_overflow = false;
char g_text[400] = {};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free);

long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

const char *description(int signal, int code, bool overflow) {
    switch (signal) {
        case SIGSEGV:
        case SIGBUS: return overflow ? " (stack overflow)" : " (access violation: a wrong memory address)";
        case SIGILL: return " (illegal instruction)";
        case SIGFPE: return code == FPE_INTDIV ? " (integer division by zero)" : "";
        default: return "";
    }
}

std::string card_line() {
    const char *path = nullptr;
    switch (save_memory_card_after_crash(&path)) {
        case 1:
            return std::string("[mc] the card changed less than a second before the crash; that newest card is kept in ") +
                   (path != nullptr ? path : "its crash sibling") +
                   " (the card file keeps the last card written normally)\n";
        case 2:
            return "[mc] the card was being changed when the program crashed; the card file keeps the last card "
                   "written normally\n";
        case 3:
            return "[mc] the card changed before the crash, but no copy could be written; the card file keeps the "
                   "last card written normally\n";
        default: return {};
    }
}

void report() {
    char first[640];
    if (g_text[0] != '\0') {
        std::snprintf(first, sizeof first, "[crash] %s\n", g_text);
    } else {
        std::snprintf(first, sizeof first, "[crash] the program crashed: exception %08lX%s at address %p\n",
                      static_cast<unsigned long>(g_signal), description(g_signal, g_code, g_overflow), g_address);
    }
    // The first line goes out before the card is looked at, which can take half a second.
    std::string unsent;
    if (!log_tee::crash_write(first)) unsent += first;
    const std::string card = card_line();
    if (!log_tee::crash_write(card)) unsent += card;
    log_tee::crash_flush(kLogWaitMs, unsent);
}

void helper(void *) {
    g_reporter = thread_id();
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(g_ask[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        report();
        while (::write(g_done[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

// Waits at most `ms` for the helper's answer. Nobody takes the answer's byte out of the pipe, so
// every thread that waits sees it.
void wait_done(int ms) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= ms) return;
        pollfd p{g_done[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(ms - waited)) >= 0 || errno != EINTR) return;
    }
}

// The first crashing thread asks for the report and waits for it; without a helper it writes the
// report itself, on what is left of its stack.
void ask() {
    if (g_helper) {
        const char byte = 1;
        while (::write(g_ask[1], &byte, 1) < 0 && errno == EINTR) {
        }
        wait_done(kAskerWaitMs);
    } else {
        g_reporter = thread_id();
        report();
    }
}

// A report is under way: other threads give it a while; a crash of the reporter itself ends at once.
void wait_for_report() {
    if (g_helper && thread_id() != g_reporter) wait_done(kOtherWaitMs);
}

void run(const char *text) {
    int idle = 0;
    if (!g_running.compare_exchange_strong(idle, 1)) {
        wait_for_report();
        return;
    }
    g_signal = 0;
    g_code = 0;
    g_address = nullptr;
    std::snprintf(g_text, sizeof g_text, "%s", text != nullptr ? text : "");
    ask();
}

const void *instruction_address(const void *context, const void *fault) {
#if defined(__x86_64__)
    if (context != nullptr) {
        const auto *uc = static_cast<const ucontext_t *>(context);
        return reinterpret_cast<const void *>(uc->uc_mcontext.gregs[REG_RIP]);
    }
#endif
    (void)context;
    return fault;
}

// Ends the process by the signal itself, as it would have ended without the runner's handler, so
// that the parent sees it.
[[noreturn]] void die_by(int signal) {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, nullptr);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// A fault: a wrong address, a stack overflow, an illegal instruction, a division by zero.
void on_fault(int signal, siginfo_t *info, void *context) {
    int idle = 0;
    if (g_running.compare_exchange_strong(idle, 1)) {
        const void *fault = info != nullptr ? info->si_addr : nullptr;
        g_signal = signal;
        g_code = info != nullptr ? info->si_code : 0;
        g_address = instruction_address(context, fault);
        g_overflow = (signal == SIGSEGV || signal == SIGBUS) && os::in_stack_guard(fault);
        g_text[0] = '\0';
        ask();
    } else {
        wait_for_report();
    }
    die_by(signal);
}

void on_abort(int) {
    run("the program called abort() (a check of the program failed, or an exception nobody caught)");
    os::quick_exit(kTextExitCode);
}

void on_terminate() {
    std::string what = "unknown exception";
    if (const std::exception_ptr error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
    }
    if (what.size() > 299) what.resize(299);
    char text[400];
    std::snprintf(text, sizeof text, "the program ended by an exception nobody caught: %s", what.c_str());
    run(text);
    os::quick_exit(kTextExitCode);
}

// What the C runtime calls for an argument it refuses. The C library here refuses none by calling
// back, so only the "param" test point comes here, the way a refused _close would.
void on_invalid_parameter(const char *, const char *function, const char *, unsigned) {
    char name[120];
    std::snprintf(name, sizeof name, "%s", function != nullptr ? function : "?");
    char text[300];
    std::snprintf(text, sizeof text, "the C runtime refused an argument (in %s)", name);
    run(text);
    os::quick_exit(kTextExitCode);
}

// A function that calls itself without end; the store after the call keeps it from becoming a loop.
__attribute__((noinline)) int overflow_stack(volatile int *depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(*depth);
    *depth = *depth + 1;
    // Never true; it only tells the compiler that the recursion could end.
    if (*depth < 0) return frame[0];
    const int deeper = overflow_stack(depth);
    frame[1] = static_cast<char>(deeper);
    return frame[0] + frame[1];
}

// The address comes from a volatile so that the compiler keeps the store as it is.
__attribute__((noinline, no_sanitize("address", "null"))) void write_to_zero() {
    volatile std::uintptr_t zero = 0;
    *reinterpret_cast<volatile int *>(zero) = 1;
}

}  // namespace

void install() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Lives as long as the process: a crash during the exit handlers still has its stack.
    static const os::StackGuarantee *const main_guarantee = new os::StackGuarantee(os::kStackGuaranteeBytes);
    (void)main_guarantee;

    if (::pipe2(g_ask, O_CLOEXEC) == 0 && ::pipe2(g_done, O_CLOEXEC) == 0) {
        os::ThreadHandle handle;
        int error = 0;
        g_helper = os::start_thread(helper, nullptr, kHelperStackBytes, handle, error);
    }

    struct sigaction fault {};
    fault.sa_sigaction = on_fault;
    fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&fault.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(signal, &fault, nullptr);
    struct sigaction abort_action {};
    abort_action.sa_handler = on_abort;
    abort_action.sa_flags = SA_ONSTACK;
    ::sigemptyset(&abort_action.sa_mask);
    ::sigaction(SIGABRT, &abort_action, nullptr);
    std::set_terminate(on_terminate);
}

void fault() { write_to_zero(); }

void test_point(const char *name) {
    static const std::string setting = os::env("PS2_CRASH_TEST");
    const std::string point = std::string(name) + ":";
    if (!setting.starts_with(point)) return;
    const std::string action = setting.substr(point.size());
    std::fprintf(stderr, "[crash-test] %s at %s\n", action.c_str(), name);
    std::fflush(stderr);
    if (action == "stack") {
        volatile int depth = 0;
        overflow_stack(&depth);
    } else if (action == "abort") {
        std::abort();
    } else if (action == "throw") {
        throw std::runtime_error("PS2_CRASH_TEST");
    } else if (action == "param") {
        on_invalid_parameter("fd", "_close", __FILE__, __LINE__);
    } else if (action == "access") {
        write_to_zero();
    }
}

}  // namespace ps2::crash
