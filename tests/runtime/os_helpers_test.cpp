// The host helpers the runner shell adds to ps2::os: threads with a chosen stack, stack use, thread
// names, the signal stack kept for crash handlers, standard streams and stop requests; and, in the
// AddressSanitizer build, the leak check over an opened library's thread-local data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "os/os.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define KESTREL_TEST_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;

#ifdef KESTREL_TEST_ASAN
constexpr bool kAsan = true;
// Runs the leak check now, while every thread lives; answers whether it found leaks.
bool leaks_now() { return __lsan_do_recoverable_leak_check() != 0; }
#else
constexpr bool kAsan = false;
bool leaks_now() { return false; }
#endif

// Runs `f` on a thread of `stack` bytes and waits for it.
template <typename F>
void on_thread(std::size_t stack, F f) {
    struct Call {
        static void run(void *p) { (*static_cast<F *>(p))(); }
    };
    ps2::os::ThreadHandle handle;
    int error = -1;
    ASSERT_TRUE(ps2::os::start_thread(&Call::run, &f, stack, handle, error));
    EXPECT_EQ(error, 0);
    ps2::os::join_thread(handle);
}

// Touches `depth` bytes of stack below the caller and answers the committed size seen there.
__attribute__((noinline)) std::size_t committed_at_depth(std::size_t depth) {
    auto *block = static_cast<volatile unsigned char *>(__builtin_alloca(depth));
    for (std::size_t i = depth; i >= 4096; i -= 4096) block[i - 1] = 1;
    block[0] = 1;
    const std::size_t committed = ps2::os::stack_use().committed;
    return committed + block[0] - 1;
}

TEST(OsHelpers, ThreadsGetTheStackTheyAskFor) {
    for (const std::size_t bytes : {std::size_t{16} << 20, std::size_t{64} << 20}) {
        ps2::os::StackUse use;
        on_thread(bytes, [&] { use = ps2::os::stack_use(); });
        EXPECT_GE(use.size, bytes - (64u << 10)) << bytes;
        EXPECT_LE(use.size, bytes + (64u << 10)) << bytes;
        // A fresh thread has used little of it.
        EXPECT_GT(use.committed, 0u);
        EXPECT_LT(use.committed, std::size_t{1} << 20);
    }
}

TEST(OsHelpers, CommittedStackFollowsTheDeepestUse) {
    on_thread(std::size_t{16} << 20, [] {
        const std::size_t before = ps2::os::stack_use().committed;
        const std::size_t deep = committed_at_depth(std::size_t{3} << 20);
        EXPECT_GE(deep, before + (std::size_t{3} << 20));
        // Pages once touched stay the thread's: the figure is the deepest use, not the current one.
        EXPECT_GE(ps2::os::stack_use().committed, std::size_t{3} << 20);
    });
}

TEST(OsHelpers, ThreadNamesAreCutToWhatTheSystemKeeps) {
    on_thread(0, [] {
        char name[32] = {};
        EXPECT_TRUE(ps2::os::set_thread_name("ps2 emulation"));
        ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
        EXPECT_STREQ(name, "ps2 emulation");
        EXPECT_TRUE(ps2::os::set_thread_name("a name far longer than fifteen bytes"));
        ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
        EXPECT_STREQ(name, "a name far long");
    });
}

TEST(OsHelpers, StackGuaranteeIsHeldWhileTheObjectLives) {
    stack_t before{};
    ASSERT_EQ(sigaltstack(nullptr, &before), 0);
    {
        const ps2::os::StackGuarantee guarantee(0x20000);
        stack_t now{};
        ASSERT_EQ(sigaltstack(nullptr, &now), 0);
        EXPECT_EQ(now.ss_flags & SS_DISABLE, 0);
        EXPECT_GE(now.ss_size, 0x20000u);
    }
    stack_t after{};
    ASSERT_EQ(sigaltstack(nullptr, &after), 0);
    EXPECT_EQ(after.ss_sp, before.ss_sp);
    EXPECT_EQ(after.ss_size, before.ss_size);
    EXPECT_EQ(after.ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
}

__attribute__((noinline)) int recurse_forever(volatile int *depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(*depth);
    *depth = *depth + 1;
    // Far deeper than any stack here allows; the limit only tells the compiler that it ends.
    if (*depth > (1 << 30)) return frame[0];
    return recurse_forever(depth) + frame[0];
}

void overflow_caught(int) { _exit(7); }

TEST(OsHelpers, AHandlerStillRunsAfterTheStackOverflowed) {
    if (kAsan) GTEST_SKIP() << "the address sanitizer keeps stack overflows to itself";
    EXPECT_EXIT(
        {
            struct sigaction action {};
            action.sa_handler = overflow_caught;
            action.sa_flags = SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            sigaction(SIGSEGV, &action, nullptr);
            on_thread(std::size_t{1} << 20, [] {
                const ps2::os::StackGuarantee guarantee(0x20000);
                volatile int depth = 0;
                recurse_forever(&depth);
            });
            _exit(0);
        },
        testing::ExitedWithCode(7), "");
}

TEST(OsHelpers, ClosedStandardStreamsAreOpenedOnTheNullDevice) {
    EXPECT_EXIT(
        {
            close(1);
            close(2);
            ps2::os::ensure_standard_streams();
            const bool open_now = fcntl(1, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1;
            // A file opened afterwards does not take the place of either stream.
            const int fd = open("/dev/null", O_RDONLY);
            _exit(open_now && fd > 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

std::string g_stop_marker;

void write_stop_marker() { std::ofstream(g_stop_marker) << "written"; }

TEST(OsHelpers, AStopRequestRunsTheHandlerThenEndsTheProcessBySignal) {
    for (const int sig : {SIGTERM, SIGINT}) {
        g_stop_marker =
            (fs::temp_directory_path() / ("kestrel-stop-" + std::to_string(getpid()) + "-" + std::to_string(sig)))
                .string();
        fs::remove(g_stop_marker);
        EXPECT_EXIT(
            {
                ps2::os::on_stop_request(write_stop_marker);
                raise(sig);
                for (;;) pause();
            },
            testing::KilledBySignal(sig), "");
        std::ifstream in(g_stop_marker);
        std::string text;
        in >> text;
        EXPECT_EQ(text, "written") << sig;
        fs::remove(g_stop_marker);
    }
}

TEST(OsHelpers, MachineInfoHoldsTogether) {
    const ps2::os::MachineInfo info = ps2::os::machine_info();
    EXPECT_GT(info.logical, 0u);
    EXPECT_GT(info.memory_bytes, 0u);
    EXPECT_LE(static_cast<unsigned>(info.cores), info.logical);
    EXPECT_LE(info.fast_cores, info.cores);
    if (info.cores > 0) EXPECT_GT(info.fast_cores, 0);
}

// A library opened while running keeps each thread's thread-local data in a heap block, which the
// leak check reads for pointers. A block that starts 16 bytes into a page once sent the check off to
// read a wild range, and the process died at exit ("Tracer caught signal 11"). A thread places the
// library's block there (heap blocks of its size taken first, until the next lies right), leaves a
// heap block reachable only from it, and waits while the check runs.
TEST(OsHelpers, TheLeakCheckReadsAnOpenedLibrarysThreadLocalBlockWhereverItLies) {
    if (!kAsan) GTEST_SKIP() << "the leak check is in the AddressSanitizer build";
    std::string error;
    void *library = ps2::os::open_library(KESTREL_TLS_LIBRARY, &error);
    ASSERT_NE(library, nullptr) << error;
    const auto block_of = reinterpret_cast<void **(*)()>(ps2::os::library_symbol(library, "tls_block"));
    ASSERT_NE(block_of, nullptr);
    constexpr std::size_t kBlockBytes = 4 * sizeof(void *);  // the library's thread-local data
    std::mutex lock;
    std::condition_variable changed;
    bool placed = false;
    for (int attempt = 0; attempt < 20 && !placed; ++attempt) {
        bool ready = false, finish = false;
        std::thread user([&] {
            void *taken[600];
            int n = 0;
            for (std::uintptr_t last = 0; n < 600;) {
                const auto p = reinterpret_cast<std::uintptr_t>(taken[n++] = std::malloc(kBlockBytes));
                if (last != 0 && (p + (p - last)) % 4096 == 16) break;
                last = p;
            }
            void **block = block_of();
            block[0] = std::malloc(1000);
            {
                std::lock_guard<std::mutex> hold(lock);
                placed = reinterpret_cast<std::uintptr_t>(block) % 4096 == 16;
                ready = true;
            }
            changed.notify_all();
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return finish; });
            }
            std::free(block[0]);
            block[0] = nullptr;
            for (int i = 0; i < n; ++i) std::free(taken[i]);
        });
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return ready; });
        }
        if (placed) EXPECT_FALSE(leaks_now()) << "the block the library's thread-local data holds counts as reached";
        {
            std::lock_guard<std::mutex> hold(lock);
            finish = true;
        }
        changed.notify_all();
        user.join();
    }
    EXPECT_TRUE(placed) << "no thread's block started 16 bytes into a page";
}

}  // namespace
