/*
 * Exercises the halt flag and reason that callers share, first from one thread and then from two
 * and eight at once, by capturing stderr around the halts and comparing it with halt_reason()
 * afterwards. No test clears the halted state, yet each expects the line of a first halt, so each
 * needs a process in which nothing has halted before.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "system.hpp"

namespace {

TEST(Halt, FirstCallPrintsLastReasonStays) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ps2::halted());
    ps2::halt("first");
    ps2::halt("second");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ee] halted: first\n");
    EXPECT_TRUE(ps2::halted());
    EXPECT_EQ(ps2::halt_reason(), "second");
}

// Two threads halting at the same moment: one line, and a reason that is one of the two whole.
TEST(Halt, ConcurrentHaltsPrintOneLine) {
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([i] { ps2::halt(i == 0 ? "the window was closed" : "frame limit reached"); });
    }
    for (auto &t : threads) t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err == "[ee] halted: the window was closed\n" || err == "[ee] halted: frame limit reached\n") << err;
    const std::string reason = ps2::halt_reason();
    EXPECT_TRUE(reason == "the window was closed" || reason == "frame limit reached") << reason;
}

TEST(Halt, ManyThreadsStillOneLine) {
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] {
            for (int k = 0; k < 100; ++k) ps2::halt("reason " + std::to_string(i));
        });
    }
    // Joining first means that no halt is still printing when the capture is taken back.
    for (auto &t : threads) t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Any of the eight threads may come last, so just the prefix is fixed.
    EXPECT_EQ(ps2::halt_reason().rfind("reason ", 0), 0u);
}

}  // namespace
