// The background file writer, and the quick requests between the window thread and the emulation
// thread: notices, the watchdog (with a clock the test sets), the test keys and the service order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"
#include "quick.hpp"
#include "vblank.hpp"

namespace {

using ps2::quick::Worker;

TEST(QuickWriter, AWriterNeverStartedDrainsAtOnce) {
    Worker w;
    // With no job posted there is nothing to wait for, so even a limit of 0 succeeds.
    EXPECT_TRUE(w.drain(0));
}

TEST(QuickWriter, JobsRunInOrderOneAtATimeAndDrainWaitsForThem) {
    Worker w;
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> release{false};
    for (int i = 0; i < 3; ++i) {
        // The number is captured by value because the loop variable is gone when the job runs; the
        // shared flags are captured by reference.
        w.post([&, i] {
            // fetch_add gives the count before the addition, so anything but 0 means that another
            // job is still inside.
            if (running.fetch_add(1) != 0) overlap = true;
            while (i == 0 && !release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The pause keeps the job inside long enough for an overlapping one to be noticed.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            {
                std::lock_guard g(m);
                order.push_back(i);
            }
            running.fetch_sub(1);
        });
    }
    // Job 0 holds on until release is set, so the queue cannot be empty here, however the threads
    // are scheduled.
    EXPECT_FALSE(w.drain(0)) << "a job is running";
    release = true;
    EXPECT_TRUE(w.drain(60000));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(overlap.load());
}

TEST(QuickWriter, AJobThatThrowsIsReportedAndTheNextOneRuns) {
    Worker w;
    bool second = false;
    // The capture starts before the posts because the message comes from the worker, and it is
    // read after the drain, when both jobs are through.
    testing::internal::CaptureStderr();
    w.post([] { throw std::runtime_error("disk on fire"); });
    w.post([&] { second = true; });
    ASSERT_TRUE(w.drain(60000));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[keys] a file could not be written: disk on fire\n");
    // The exception ends its own job and not the worker: the next job in the queue still runs.
    EXPECT_TRUE(second);
}

TEST(QuickWriter, StoppingWorksOffTheQueuedJobsFirst) {
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    {
        Worker w;
        // The first job blocks, so the two behind it are still queued when stop is called.
        w.post([&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++done;
        });
        w.post([&] { ++done; });
        w.post([&] { ++done; });
        // Stop keeps this thread waiting, so a helper has to release the first job. The 20 ms give
        // stop time to begin before that.
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release = true;
        });
        w.stop();
        later.join();
        // Counted before the worker is destroyed: stop itself has to have worked off all three.
        EXPECT_EQ(done.load(), 3);
    }
    // The destructor after an explicit stop finds nothing more to run.
    EXPECT_EQ(done.load(), 3);
}

TEST(QuickWriter, AThreadThatCannotStartRunsTheJobOnTheCallingThread) {
    Worker w;
    // This makes one start fail; the second post below starts its thread.
    w.fail_next_start_for_test();
    std::thread::id ran_on;
    testing::internal::CaptureStderr();
    // The job has already run when post returns, so ran_on can be read without a drain.
    w.post([&] { ran_on = std::this_thread::get_id(); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_NE(err.find("[keys] the file writer could not start ("), std::string::npos) << err;
    EXPECT_NE(err.find("): the file is written now\n"), std::string::npos) << err;
    // The next post starts the thread as usual.
    w.post([&] { ran_on = std::this_thread::get_id(); });
    ASSERT_TRUE(w.drain(60000));
    // A different thread id proves that the job went to the background again.
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

// The requests, with a clock the test moves.
std::atomic<std::int64_t> g_now{100000};
// Stands in for the real clock. Time moves when a test adds to g_now, so waits of seconds take no
// time and the limits can be hit to the millisecond.
std::int64_t test_clock() { return g_now.load(); }

// Puts the test clock in place for the length of one test; passing nullptr takes it out again.
class QuickRequests : public ::testing::Test {
protected:
    void SetUp() override { ps2::quick::set_clock_for_test(test_clock); }
    void TearDown() override { ps2::quick::set_clock_for_test(nullptr); }

    // Takes the latest notice; empty text when there is none.
    static ps2::QuickNotice take() {
        ps2::QuickNotice n;
        n.level = -1;
        // A failed call leaves n as it was, so a fresh record with empty text is returned in its
        // place.
        if (!ps2::quick_notice(n)) return {};
        return n;
    }
};

TEST_F(QuickRequests, NoticesAreTakenOnceAndOnlyTheLatestIsKept) {
    ps2::QuickNotice n;
    EXPECT_FALSE(ps2::quick_notice(n));
    testing::internal::CaptureStderr();
    ps2::quick::notice(1, "first");
    ps2::quick::notice(4, "second");
    // Both notices reach stderr, though a later one replaces the earlier for the window.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[keys] first\n[keys] second\n");
    ASSERT_TRUE(ps2::quick_notice(n));
    EXPECT_EQ(n.text, "second");
    EXPECT_EQ(n.level, 4);
    EXPECT_FALSE(ps2::quick_notice(n));
    EXPECT_EQ(n.text, "second") << "the record is left alone";
}

TEST_F(QuickRequests, KeysSetTheirBitsOncePostALevelZeroNoticeAndTheReportArmsThePicture) {
    testing::internal::CaptureStderr();
    ps2::quick_request(ps2::QuickKey::save);
    // The second press sets a bit that is already set, so one request is pending and not two.
    ps2::quick_request(ps2::QuickKey::save);
    EXPECT_EQ(ps2::quick::pending_requests(), 1);
    ps2::quick_request(ps2::QuickKey::load);
    EXPECT_EQ(take().text, "Loading (F8)...");
    ps2::quick_request(ps2::QuickKey::report);
    const ps2::QuickNotice n = take();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(n.text, "Writing a report (F9)...");
    EXPECT_EQ(n.level, 0);
    // The bits add up: save 1, load 2 and report 4. Taking a notice leaves the requests pending.
    EXPECT_EQ(ps2::quick::pending_requests(), 7);
    // The report also wants a picture: the flag is raised at the key press, and done is false
    // until a picture has been delivered. The done flag is read under its lock.
    EXPECT_TRUE(ps2::quick::g_shot_wanted.load());
    std::lock_guard g(ps2::quick::g_shot_lock);
    EXPECT_FALSE(ps2::quick::g_shot_done);
}

TEST_F(QuickRequests, TheWatchdogWaitsFourSecondsAndRestartsAfterAWindowStall) {
    testing::internal::CaptureStderr();
    // Gives the watchdog a last turn to measure from, so that the first step below is not taken
    // for a stall.
    ps2::quick_watchdog();  // a first turn with nothing pending
    ps2::quick_request(ps2::QuickKey::save);
    take();
    // 3999 / 500 is 7, so seven turns bring the clock to 3500 ms. Steps of 500 are short enough
    // not to count as a stall of the window thread.
    for (int i = 0; i < 3999 / 500; ++i) {
        g_now += 500;
        ps2::quick_watchdog();
    }
    // The remaining 499 ms bring the sum to 3999, one short of the limit.
    g_now += 3999 - 500 * (3999 / 500);
    ps2::quick_watchdog();
    EXPECT_EQ(ps2::quick::pending_requests(), 1) << "3999 ms: still the game's";
    g_now += 1;
    ps2::quick_watchdog();
    // Taking the request back matters: a game that wakes up later must not save or load after the
    // user was told that nothing happened.
    EXPECT_EQ(ps2::quick::pending_requests(), 0) << "4000 ms: taken back";
    const ps2::QuickNotice n = take();
    EXPECT_EQ(n.text, "The game does not answer; nothing was saved or loaded");
    EXPECT_EQ(n.level, 4);

    // The window thread itself stood still for 1500 ms: the count starts again.
    ps2::quick_request(ps2::QuickKey::load);
    take();
    // One jump of 1500 ms between two turns is the stall; the four steps of 900 after it are not.
    g_now += 1500;
    ps2::quick_watchdog();
    EXPECT_EQ(ps2::quick::pending_requests(), 2);
    g_now += 900;
    ps2::quick_watchdog();
    g_now += 900;
    ps2::quick_watchdog();
    g_now += 900;
    ps2::quick_watchdog();
    g_now += 900;
    ps2::quick_watchdog();
    // Counted from the request itself, 1500 + 3600 = 5100 ms would be past the limit, so the
    // pending bit proves the restart.
    EXPECT_EQ(ps2::quick::pending_requests(), 2) << "3600 ms since the restart";
    // 3600 + 400 reaches 4000 ms since the restart.
    g_now += 400;
    ps2::quick_watchdog();
    EXPECT_EQ(ps2::quick::pending_requests(), 0);
    testing::internal::GetCapturedStderr();
}

TEST_F(QuickRequests, TestKeysAreParsedAndBadItemsSkipped) {
    struct Case {
        const char *text;
        std::vector<std::pair<std::uint64_t, int>> keys;
    };
    // The bits are save 1, load 2, report 4 and hang 8. A missing colon, an unknown or capitalised
    // word and an empty item are dropped without harm to their neighbours. In the last case
    // "save:extra" is not a known word, while "x" reads as frame 0 and its load is kept.
    const Case cases[] = {
        {"", {}},
        {"120:save,240:load,300:report", {{120, 1}, {240, 2}, {300, 4}}},
        {"50:hang", {{50, 8}}},
        {"10:save,nocolon,20:jump,30:Save,,40:load", {{10, 1}, {40, 2}}},
        {"7:save:extra,x:load", {{0, 2}}},
    };
    for (const Case &c : cases) {
        const std::vector<ps2::quick::TestKey> keys = ps2::quick::parse_test_keys(c.text);
        std::vector<std::pair<std::uint64_t, int>> got;
        for (const auto &k : keys) got.emplace_back(k.frame, k.bits);
        EXPECT_EQ(got, c.keys) << c.text;
    }
}

TEST_F(QuickRequests, TestKeysRequestAtTheirFrameAndServiceServesSaveThenLoadInOneStop) {
    // Set before the first vblank_tick, which is where the keys take effect. Two keys share frame
    // 3 to check the order within one stop.
    setenv("PS2_TEST_KEYS", "3:save,3:load,5:report", 1);
    // A quick folder that cannot exist: the save fails at once, the load finds nothing.
    ps2::g_options.quick_dir = "/dev/null/q";
    testing::internal::CaptureStderr();
    ps2::g_frames = 2;
    EXPECT_FALSE(ps2::quick::vblank_tick());
    ps2::g_frames = 3;
    EXPECT_TRUE(ps2::quick::vblank_tick());
    // Save 1 and load 2 are raised together by the one tick.
    EXPECT_EQ(ps2::quick::pending_requests(), 3);
    // One call answers both requests and clears them, which is why frame 3 adds a single "stood
    // still" line.
    ps2::quick::service();
    EXPECT_EQ(ps2::quick::pending_requests(), 0);
    ps2::g_frames = 4;
    EXPECT_FALSE(ps2::quick::vblank_tick());
    ps2::g_frames = 5;
    EXPECT_TRUE(ps2::quick::vblank_tick());
    ps2::quick::service();
    ps2::quick::finish();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto save_at = err.find("[keys] Could not save: no folder /dev/null/q/states\n");
    const auto load_at = err.find("No quick save yet. Press F5 to make one.");
    ASSERT_NE(save_at, std::string::npos) << err;
    ASSERT_NE(load_at, std::string::npos) << err;
    // The save comes first, so a load pressed in the same stop would find the state just made.
    EXPECT_LT(save_at, load_at);
    EXPECT_NE(err.find("[keys] Could not write the report: no folder /dev/null/q/reports/"), std::string::npos) << err;
    std::size_t stills = 0;
    // Counts every occurrence. Two are expected, one for the stop at frame 3 and one for the
    // report at frame 5.
    for (auto at = err.find("[keys] the game stood still for "); at != std::string::npos;
         at = err.find("[keys] the game stood still for ", at + 1))
        ++stills;
    EXPECT_EQ(stills, 2u) << err;
}

TEST_F(QuickRequests, RecentFramesPerSecondCountsOnlyTheWindowThatHasPassed) {
    // The odd start value shows that since is written even when no frame has been noted.
    double since = -1;
    EXPECT_EQ(ps2::quick::recent_fps(5.0, since), 0.0);
    EXPECT_EQ(since, 0.0);
    // Sixty frames noted within the last moment of a process that started just now: the rate is
    // taken over the time the process has run, not over the whole window.
    for (int i = 0; i < 60; ++i) ps2::quick::note_frame();
    const double fps = ps2::quick::recent_fps(3600.0, since);
    // Divided by the whole hour, sixty frames would give about 0.017. The bound is ten times that,
    // which holds as long as the process has run less than 360 seconds.
    EXPECT_GT(fps, 60.0 / 3600.0 * 10) << "divided by the time run, not the window";
    EXPECT_GE(since, 0.0);
    EXPECT_LT(since, 60.0);
}

TEST_F(QuickRequests, RetryLaterPutsBackFiftyNineTimes) {
    int put_back = 0;
    // Each call that returns true has put the bit back; the sixtieth returns false and leaves
    // nothing pending.
    while (ps2::quick::retry_later(ps2::quick::kSaveBit, 0)) {
        ++put_back;
        EXPECT_EQ(ps2::quick::pending_requests(), 1);
        // Taking the requests also clears them, so the next round sees what that call put back and
        // nothing older.
        EXPECT_EQ(ps2::quick::take_requests(), 1);
        // Stops the loop if the retries should not run out.
        ASSERT_LT(put_back, 100);
    }
    EXPECT_EQ(put_back, 59);
    EXPECT_EQ(ps2::quick::pending_requests(), 0);
}

}  // namespace
