// The emulation thread's big stack: its size, its fallbacks, joining and the stack test aids.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "big_stack_thread.hpp"

namespace {

using ps2::host::BigStackThread;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The two tests that cap the address space skip themselves when this is true.
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

// Recurses until the stack pointer is `bytes` below where the recursion began; answers the depth.
__attribute__((noinline)) std::size_t recurse(std::uintptr_t top, std::size_t bytes, std::size_t depth) {
    // The volatile array makes each level take at least 1 KiB of stack, so a 40 MiB descent needs
    // at most about 40,960 levels.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    const auto here = reinterpret_cast<std::uintptr_t>(&frame[0]);
    // The subtraction relies on a stack that grows downwards. The two frame terms cancel, so the
    // answer is the depth alone.
    if (top - here >= bytes) return depth + frame[0] - static_cast<char>(depth);
    // Reading the frame after the call keeps every level alive on the stack. An intact frame adds
    // 0, a damaged one adds 1.
    return recurse(top, bytes, depth + 1) + (frame[0] == static_cast<char>(depth) ? 0 : 1);
}

TEST(BigStack, ABodyRecursesFortyMegabytesDeep) {
    std::size_t depth = 0;
    std::thread::id seen;
    {
        // Nothing calls join here, so the checks after the block rely on the destructor waiting
        // for the body.
        BigStackThread thread([&] {
            seen = std::this_thread::get_id();
            char top;
            depth = recurse(reinterpret_cast<std::uintptr_t>(&top), std::size_t{40} << 20, 0);
        });
    }
    EXPECT_NE(seen, std::this_thread::get_id());
    EXPECT_GT(depth, 1000u);
}

TEST(BigStack, JoinTwiceIsHarmlessAndTheBodyGoesWithTheObject) {
    auto token = std::make_shared<int>(7);
    int ran = 0;
    {
        // The copy captured by value raises the use count to 2, which makes the body's lifetime
        // visible from outside.
        BigStackThread thread([token, &ran] { ran += *token; });
        thread.join();
        EXPECT_EQ(ran, 7);
        thread.join();
        EXPECT_EQ(token.use_count(), 2);  // the body, and with it its copy, lives as long as the object
    }
    EXPECT_EQ(token.use_count(), 1);
}

std::size_t own_stack_size() {
    // pthread_getattr_np describes the running thread as it is, so this must be called on the
    // thread being measured.
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void *low = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return size;
}

TEST(BigStack, TheStackIsSixtyFourMegabytes) {
    std::size_t size = 0;
    BigStackThread([&] { size = own_stack_size(); }).join();
    // The 64 KiB of slack lets the reported size fall a little short of the constant.
    EXPECT_GE(size, BigStackThread::kStackBytes - (64u << 10));
}

TEST(BigStack, StackEatAndReportAreTestAids) {
    // Both variables stay set in the process after this test, which is why the next one unsets
    // them first.
    setenv("PS2_STACK_EAT_KB", "1024", 1);
    setenv("PS2_STACK_REPORT", "", 1);
    testing::internal::CaptureStderr();
    bool ran = false;
    BigStackThread([&] { ran = true; }).join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
    EXPECT_NE(err.find("[thread] PS2_STACK_EAT_KB: 1024 KB of the emulation thread's stack are used up front (a test "
                       "aid)\n"),
              std::string::npos)
        << err;
    std::smatch m;
    const std::regex used(R"(\[stack\] the emulation thread used at most (\d+) KB of its stack \(committed\)\n)");
    ASSERT_TRUE(std::regex_search(err, m, used)) << err;
    // The 1024 KB used up front count as used, and the upper limit leaves less than 3 MiB for
    // everything else.
    EXPECT_GE(std::stoull(m[1]), 1024u);
    EXPECT_LT(std::stoull(m[1]), 4096u);
}

TEST(BigStack, WithoutTheReportNothingIsPrinted) {
    unsetenv("PS2_STACK_EAT_KB");
    unsetenv("PS2_STACK_REPORT");
    testing::internal::CaptureStderr();
    BigStackThread([] {}).join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Leaves the process `spare` bytes of address space beyond what it has mapped now.
void limit_address_space(std::size_t spare) {
    // The first field of statm is the total mapped size in pages, while RLIMIT_AS counts bytes.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + spare;
    // The hard limit is lowered too and cannot simply be raised again, so call this only in the
    // child process of an exit or death test.
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
}

TEST(BigStack, FallsBackToSixteenMegabytesWhenSixtyFourCannotBeHad) {
    if (kAsan) GTEST_SKIP() << "the address sanitizer maps terabytes of shadow memory";
    // The 40 MiB left over lie between the two stack sizes: a 64 MiB mapping fails and a 16 MiB
    // one fits.
    EXPECT_EXIT(
        {
            limit_address_space(std::size_t{40} << 20);
            std::size_t size = 0;
            BigStackThread([&] { size = own_stack_size(); }).join();
            std::_Exit(
                size >= BigStackThread::kSmallerStackBytes - (64u << 10) && size < BigStackThread::kStackBytes ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(BigStack, WithoutAnyThreadTheProcessAborts) {
    if (kAsan) GTEST_SKIP() << "the address sanitizer maps terabytes of shadow memory";
    // One spare MiB is too little for either stack size, so both attempts fail.
    EXPECT_DEATH(
        {
            limit_address_space(std::size_t{1} << 20);
            BigStackThread thread([] {});
        },
        R"(\[thread\] cannot start the emulation thread \(error [0-9]+\))");
}

}  // namespace
