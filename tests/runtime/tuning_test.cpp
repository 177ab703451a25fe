/*
 * Checks the thread settings that are read from environment variables and the load report printed
 * every hundred frames. A variable holds a comma-separated list with one item per role: tune_item
 * picks the item, and thread_tune applies it to the calling thread. The tests of priority and
 * affinity therefore run it in short-lived threads and ask the system for the effect. The cost
 * counters are globals shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "os/os.hpp"
#include "tuning.hpp"

namespace {

using ps2::Who;

TEST(Tuning, ItemsByRole) {
    struct Row {
        const char *value;
        const char *emulation, *vector_units, *window;
    };
    // Position selects the role: emulation, vector units, window. A missing item and an empty one
    // both give "", a fourth is ignored, and "-" is handed on as it stands.
    const Row rows[] = {
        {"2,4", "2", "4", ""},
        {"-,2", "-", "2", ""},
        {"f0", "f0", "", ""},
        {",,7", "", "", "7"},
        {"1,2,3,4", "1", "2", "3"},
        {"", "", "", ""},
    };
    for (const Row &r : rows) {
        ::setenv("PS2_TEST_ITEM", r.value, 1);
        EXPECT_EQ(ps2::tune_item("PS2_TEST_ITEM", Who::emulation), r.emulation) << r.value;
        EXPECT_EQ(ps2::tune_item("PS2_TEST_ITEM", Who::vector_units), r.vector_units) << r.value;
        EXPECT_EQ(ps2::tune_item("PS2_TEST_ITEM", Who::window), r.window) << r.value;
    }
    ::unsetenv("PS2_TEST_ITEM");
    EXPECT_EQ(ps2::tune_item("PS2_TEST_ITEM", Who::window), "");
}

// On Linux the nice value belongs to the thread, and PRIO_PROCESS with a thread id addresses just
// that one.
int thread_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// "-" leaves a role alone; the next role's item applies to its own thread only.
TEST(Tuning, PriorityPerRole) {
    ::setenv("PS2_PRIO", "-,-2", 1);
    int emulation_before = 0, emulation_after = 0, vu_after = 0;
    // A thread of its own keeps the change away from later tests, since lowering a nice value
    // again normally needs privileges.
    std::thread([&] {
        emulation_before = thread_nice();
        ps2::thread_tune(Who::emulation);
        emulation_after = thread_nice();
    }).join();
    std::thread([&] {
        ps2::thread_tune(Who::vector_units);
        vu_after = thread_nice();
    }).join();
    EXPECT_EQ(emulation_after, emulation_before);
    // The signs run opposite ways: a higher nice value means a lower priority.
    EXPECT_EQ(vu_after, 10);  // two steps below normal
}

TEST(Tuning, AffinityPinsOnlyItsRole) {
    // The first processor the test may use (any CPU set: taskset -c 6,7 allows no processor 0).
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (first < 64 && !CPU_ISSET(first, &all)) ++first;
    if (first == 64) GTEST_SKIP() << "no processor below 64 is allowed; a mask cannot name one";
    char mask[24];
    // The mask is hexadecimal without a prefix: processor 6 gives 1 << 6, written "40". Without a
    // comma it is the first role's item, so the window role has none.
    std::snprintf(mask, sizeof mask, "%llx", 1ull << first);
    ::setenv("PS2_AFFINITY", mask, 1);
    int emulation_count = 0, window_count = 0;
    std::thread([&] {
        ps2::thread_tune(Who::emulation);
        cpu_set_t set;
        ::pthread_getaffinity_np(::pthread_self(), sizeof set, &set);
        emulation_count = CPU_COUNT(&set);
        EXPECT_TRUE(CPU_ISSET(first, &set));
    }).join();
    std::thread([&] {
        ps2::thread_tune(Who::window);
        cpu_set_t set;
        ::pthread_getaffinity_np(::pthread_self(), sizeof set, &set);
        window_count = CPU_COUNT(&set);
    }).join();
    EXPECT_EQ(emulation_count, 1);
    // A new thread inherits its creator's processors, so an untouched one still has the full set.
    EXPECT_EQ(window_count, CPU_COUNT(&all));
}

TEST(Tuning, UnsupportedControlsAreNamedOnce) {
    ::setenv("PS2_QOS", "1", 1);
    ::setenv("PS2_IDEAL", "2,3", 1);
    // The capture has to start before the first call, because the notice is not repeated for the
    // second role.
    testing::internal::CaptureStderr();
    ps2::thread_tune(Who::emulation);
    ps2::thread_tune(Who::vector_units);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!ps2::os::thread_controls().power_throttling) {
        // Equal first and last positions rule out a second mention. They are also equal when there
        // is none, hence the next check.
        EXPECT_EQ(err.find("PS2_QOS"), err.rfind("PS2_QOS")) << err;
        EXPECT_NE(err.find("PS2_QOS"), std::string::npos) << err;
    }
    if (!ps2::os::thread_controls().ideal_processor) {
        EXPECT_EQ(err.find("PS2_IDEAL"), err.rfind("PS2_IDEAL")) << err;
        EXPECT_NE(err.find("PS2_IDEAL"), std::string::npos) << err;
    }
}

TEST(Tuning, LoadReportEveryHundredFrames) {
    namespace cost = ps2::cost;
    cost::g_on = true;
    {
        // The inner block ends the timer's life, so its time is booked before the report is made.
        cost::Timer t(cost::kSyncIop);
    }
    // Over 100 frames, 200 ms gives 2.000 ms per frame, 50 reads give 0.50 and 102,400 bytes give
    // 1.0 KB.
    cost::g_ns[cost::kDisc] += 2'000'000 * 100ull;  // 2 ms per frame over 100 frames
    cost::g_count[cost::kDisc] += 50;
    cost::g_disc_bytes += 1024 * 100;
    testing::internal::CaptureStderr();
    // Frame 50 is too early and the repeated 100 adds nothing, so four calls print two lines. The
    // second line shows zeros because a report starts its counters afresh.
    cost::report_load(50);
    cost::report_load(100);
    cost::report_load(100);
    cost::report_load(200);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto first = err.find("[load] frames 0-100, ms per frame: sync_iop ");
    const auto second = err.find("[load] frames 100-200, ms per frame: sync_iop 0.00 (0 calls)");
    EXPECT_EQ(first, 0u) << err;
    EXPECT_NE(second, std::string::npos) << err;
    EXPECT_NE(err.find("; disc 2.000 (0.50 reads, 1.0 KB)\n[load] frames 100-200"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

TEST(Tuning, DisabledTimerTouchesNothing) {
    namespace cost = ps2::cost;
    cost::g_on = false;
    {
        cost::Timer t(cost::kJobs);
    }
    EXPECT_EQ(cost::g_count[cost::kJobs], 0u);
    EXPECT_EQ(cost::g_ns[cost::kJobs], 0u);
}

}  // namespace
