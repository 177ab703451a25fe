/*
 * Checks the emulated clock, its event list, the slices cut from that list, and how they are saved
 * and loaded. The time is derived, not stored: now() is g_base + g_given - g_cpu.budget, and the
 * tests set those globals directly. The usual path is that schedule() puts an event in g_events
 * under its id, set_time() moves the clock, and run_due_events() brings the IOP up to date and
 * then fires what is due. The later tests send the same globals through clock_state(), with a
 * Writer to save and a Reader to load.
 */
#include "clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "options.hpp"
#include "state.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace {

using namespace ps2;

// Puts the clock at cycle t with an empty slice.
void set_time(u64 t) {
    // With given and budget both 0, now() equals g_base, so a test can jump straight to a cycle
    // without running down a slice.
    g_base = t;
    g_given = 0;
    g_cpu.budget = 0;
}

TEST(Clock, NowFollowsTheBudgetAndSetBudgetKeepsTime) {
    set_time(1000);
    set_budget(g_cpu, 500);
    EXPECT_EQ(now(), 1000u);
    g_cpu.budget -= 120;
    EXPECT_EQ(now(), 1120u);
    // A negative budget counts as extra time: 1000 + 500 + 7 = 1507.
    g_cpu.budget = -7;  // a block overshot the slice
    EXPECT_EQ(now(), 1507u);
    // The elapsed time must be folded into g_base before the new budget goes in. Base becomes 1507
    // while given and budget are both 64 and cancel out, so now() does not jump.
    set_budget(g_cpu, 64);
    EXPECT_EQ(now(), 1507u);
    EXPECT_EQ(g_base, 1507u);
    EXPECT_EQ(g_given, 64u);
    EXPECT_EQ(g_cpu.budget, 64);
}

TEST(Clock, EventsDueTogetherFireInListOrderAndReArmingMovesToTheBack) {
    std::vector<int> fired;
    schedule(5, 100, [&] { fired.push_back(5); });
    schedule(6, 100, [&] { fired.push_back(6); });
    schedule(7, 90, [&] { fired.push_back(7); });
    // All three are due by 100. Event 7 has the earlier deadline and goes first although it was
    // armed last; 5 and 6 tie and keep their list order.
    set_time(100);
    run_due_events();
    EXPECT_EQ(fired, (std::vector<int>{7, 5, 6}));

    fired.clear();
    schedule(5, 200, [&] { fired.push_back(5); });
    schedule(6, 200, [&] { fired.push_back(6); });
    schedule(5, 200, [&] { fired.push_back(5); });  // re-armed with the same time: now behind 6
    set_time(200);
    run_due_events();
    EXPECT_EQ(fired, (std::vector<int>{6, 5}));
    EXPECT_TRUE(g_events.empty());
}

TEST(Clock, EventsNotYetDueStayAndKeepOnePerId) {
    int fired = 0;
    schedule(3, 500, [&] { ++fired; });
    schedule(3, 400, [&] { fired += 10; });  // replaces the first
    ASSERT_EQ(g_events.size(), 1u);
    // One cycle short of the deadline nothing fires; an event is due once the clock equals its
    // time. A final count of 10, not 11, shows that the replaced action is gone.
    set_time(399);
    run_due_events();
    EXPECT_EQ(fired, 0);
    set_time(400);
    run_due_events();
    EXPECT_EQ(fired, 10);
}

TEST(Clock, AnActionThatReArmsForNowFiresAgainInTheSameCall) {
    int fired = 0;
    std::function<void()> again = [&] {
        ++fired;
        // The clock stands at 60. The first two calls arm the event for 60, which is already due,
        // so the list has to be looked at again after each action. The third call arms it for 61,
        // which ends the loop; an action that kept arming itself for now() would never let
        // run_due_events() return.
        if (fired < 3)
            schedule(4, now(), again);
        else
            schedule(4, now() + 1, again);
    };
    schedule(4, 50, again);
    set_time(60);
    run_due_events();
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(scheduled_at(4), 61u);
}

TEST(Clock, ScheduledAtNeverScheduledOrFiredIsAllOnes) {
    EXPECT_EQ(scheduled_at(17), kNever);
    schedule(17, 10, [] {});
    EXPECT_EQ(scheduled_at(17), 10u);
    set_time(10);
    run_due_events();
    EXPECT_EQ(scheduled_at(17), kNever);
}

TEST(Clock, ParkedEventsNeverFire) {
    bool fired = false;
    schedule(2, kNever, [&] { fired = true; });
    // The second largest 64-bit time, the last one before all ones, so even here a parked event is
    // not due.
    set_time(~0ull - 1);
    run_due_events();
    EXPECT_FALSE(fired);
    EXPECT_EQ(scheduled_at(2), kNever);
}

TEST(Clock, SliceEndsShortOfTheNextDeadlineAndNeverExceeds20000) {
    struct Case {
        const char *what;
        std::vector<u64> whens;  // absolute, with the clock at 10,000
        s32 slice;
    };
    // The slice is the distance to the nearest deadline, held between 1 and 20,000. From 10,000 a
    // deadline of 40,000 is 30,000 away and is cut to 20,000. A deadline of 9,000 lies behind the
    // clock and must give 1, not a wrapped unsigned difference.
    const std::vector<Case> cases = {
        {"no events", {}, 20000},
        {"only parked events", {kNever, kNever}, 20000},
        {"next 5,000 away", {kNever, 15000, 40000}, 5000},
        {"next 30,000 away", {40000}, 20000},
        {"next exactly 20,000 away", {30000}, 20000},
        {"next 1 away", {10001}, 1},
        {"next due now", {10000}, 1},
        {"next already past", {9000}, 1},
    };
    for (const Case &c : cases) {
        g_events.clear();
        // The index serves as the id, because two events with one id would replace each other.
        for (std::size_t i = 0; i < c.whens.size(); ++i) schedule(static_cast<s32>(i), c.whens[i], [] {});
        set_time(10000);
        start_slice(g_cpu);
        EXPECT_EQ(g_cpu.budget, c.slice) << c.what;
        EXPECT_EQ(g_given, static_cast<u64>(c.slice)) << c.what;
        EXPECT_EQ(now(), 10000u) << c.what;
    }
}

TEST(Clock, RunDueEventsCatchesTheIopUpBeforeAnyEventFires) {
    iop::reset();
    std::vector<std::string> log;
    iop::g_run_observer = [&](u64 cycles) { log.push_back("iop " + std::to_string(cycles)); };
    // The event sees the IOP's clock already there: 300 EE cycles are 37 IOP cycles and 4 left over.
    schedule(0, 100, [&] { log.push_back("event at IOP " + std::to_string(iop::kernel::now())); });
    set_time(300);
    // The IOP is brought to the current time of 300, not to the event's own deadline of 100, which
    // would have shown as IOP cycle 12.
    run_due_events();
    set_time(300);
    run_due_events();  // the IOP is already there: nothing to run
    // The observer holds a reference to the local log, so it must be removed before this test
    // returns.
    iop::g_run_observer = nullptr;
    EXPECT_EQ(log, (std::vector<std::string>{"iop 300", "event at IOP 37"}));
    EXPECT_EQ(g_iop_synced, 300u);
    EXPECT_EQ(iop::kernel::g_ee_remainder, 4u);
}

TEST(Clock, ScanLineLength) {
    g_options.pal = true;
    EXPECT_EQ(hblank_cycles(), 18874u);
    EXPECT_EQ(22 * hblank_cycles(), 415228u);
    g_options.pal = false;
    EXPECT_EQ(hblank_cycles(), 18724u);
    EXPECT_EQ(22 * hblank_cycles(), 411928u);
}

TEST(Clock, RealTimeClockFollowsTheGivenStartAndEeTime) {
    g_options.rtc = 1'000'000'000;
    set_time(0);
    EXPECT_EQ(rtc_seconds(), 1'000'000'000);
    // 294,912,000 EE cycles make one second and a partial second is dropped, so one cycle less
    // still reads as the start time.
    set_time(294'912'000 - 1);
    EXPECT_EQ(rtc_seconds(), 1'000'000'000);
    set_time(294'912'000);
    EXPECT_EQ(rtc_seconds(), 1'000'000'001);

    // A start of 0 selects the host's clock. The tolerance of 2 seconds covers a tick between the
    // two readings.
    g_options.rtc = 0;
    const auto host =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(rtc_seconds()), static_cast<double>(host), 2.0);
}

std::vector<std::uint8_t> save_clock() {
    state::Writer w;
    clock_state(w);
    return w.take();
}

TEST(Clock, StateKeepsClockValuesAndEventsInListOrder) {
    set_time(123456);
    set_budget(g_cpu, 777);
    g_frames = 42;
    g_iop_synced = 120000;
    g_options.pal = false;
    schedule(kEventIopVblankEnd, 200000, [] {});
    schedule(kEventVblank, 150000, [] {});
    schedule(kEventTimer0 + 1, kNever, [] {});
    schedule(kEventAlarm0 + 5, 130000, [] {});
    schedule(kEventGsFinish, 125000, [] {});
    const std::vector<std::uint8_t> bytes = save_clock();
    // Four 8-byte clock values, the 1-byte PAL flag, a 4-byte count, and 12 bytes per event (4 for
    // the id, 8 for the time): 97 bytes in all.
    EXPECT_EQ(bytes.size(), 8u * 4 + 1 + 4 + 5 * 12);

    const std::vector<Event> before = std::move(g_events);
    g_events.clear();
    // Every value is changed from what was saved, so the checks below pass only if the load really
    // restores it.
    g_base = g_given = g_frames = g_iop_synced = 0;
    g_options.pal = true;
    g_resumed = false;

    state::Reader r(bytes.data(), bytes.size());
    clock_state(r);
    EXPECT_EQ(r.available(), 0u);
    EXPECT_EQ(g_base, 123456u);
    EXPECT_EQ(g_given, 777u);
    EXPECT_EQ(g_frames, 42u);
    EXPECT_EQ(g_iop_synced, 120000u);
    EXPECT_FALSE(g_options.pal);
    EXPECT_TRUE(g_resumed);
    ASSERT_EQ(g_events.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(g_events[i].id, before[i].id);
        EXPECT_EQ(g_events[i].when, before[i].when);
        // The saved bytes hold an id and a time but no action, so the load has to supply a
        // callable one for each id.
        EXPECT_TRUE(static_cast<bool>(g_events[i].action)) << g_events[i].id;
    }
}

TEST(Clock, AForcedVideoModeWinsOverTheLoadedOne) {
    for (const bool forced_pal : {false, true}) {
        // The saved mode is the opposite of the forced one, in both directions, so a load that
        // ignored video_forced would fail.
        g_options.pal = !forced_pal;
        g_options.video_forced = false;
        const std::vector<std::uint8_t> bytes = save_clock();
        g_options.pal = forced_pal;
        g_options.video_forced = true;
        state::Reader r(bytes.data(), bytes.size());
        clock_state(r);
        EXPECT_EQ(static_cast<bool>(g_options.pal), forced_pal);
    }
    g_options.video_forced = false;
}

TEST(Clock, LoadedVblankActionCountsTheFrameAndReArms) {
    g_options.pal = true;
    // The action saved here does nothing, so the frame count and the new deadline can only come
    // from the action the load attached. The next deadline is one period of 0x5A0000 cycles after
    // the first.
    schedule(kEventVblank, 0x5A0000, [] {});
    const std::vector<std::uint8_t> bytes = save_clock();
    state::Reader r(bytes.data(), bytes.size());
    clock_state(r);
    set_time(0x5A0000);
    run_due_events();
    EXPECT_EQ(g_frames, 1u);
    EXPECT_EQ(scheduled_at(kEventVblank), 2u * 0x5A0000);
}

TEST(Clock, StateLoadRefusesBadEventListsAndChangesNothing) {
    // Header: base, given, frames, IOP mark (8 bytes each), PAL flag (1 byte); then the events.
    auto section = [](u8 pal, u32 count, const std::vector<std::pair<s32, u64>> &events) {
        state::Writer w;
        u64 v = 0;
        for (int i = 0; i < 4; ++i) w.value(v);
        w.value(pal);
        w.value(count);
        for (auto [id, when] : events) {
            w.value(id);
            w.value(when);
        }
        return w.take();
    };
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes;
        const char *message;
    };
    // Each section breaks one rule. Ids 18 and 82 lie just outside the alarms, which run from 19
    // to 81. The count of 0x10000000 would need 3,221,225,472 bytes of events where 12 follow, so
    // it has to be checked against what is left to read.
    const std::vector<Case> cases = {
        {"unknown id", section(1, 1, {{90, 10}}), "unknown event id 90"},
        {"unknown id past the IOP's", section(1, 1, {{102, 10}}), "unknown event id 102"},
        {"negative id", section(1, 1, {{-1, 10}}), "unknown event id -1"},
        {"alarm 0 does not exist", section(1, 1, {{18, 10}}), "unknown event id 18"},
        {"alarm 64 does not exist", section(1, 1, {{82, 10}}), "unknown event id 82"},
        {"id twice", section(1, 2, {{0, 10}, {0, 20}}), "event id 0 twice"},
        {"count past the end", section(1, 0x10000000, {{0, 10}}), "file ends before them"},
        {"bad mode flag", section(7, 0, {}), "video mode flag of 7"},
    };
    for (const Case &c : cases) {
        g_events.clear();
        schedule(kEventVblank, 99, [] {});
        // The sections carry a base of 0, so a load that stored the header before finding the
        // error would show up as a changed g_base. The event at 99 does the same for the list.
        g_base = 5;
        g_resumed = false;
        state::Reader r(c.bytes.data(), c.bytes.size());
        try {
            clock_state(r);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        ASSERT_EQ(g_events.size(), 1u) << c.what;
        EXPECT_EQ(g_events[0].when, 99u) << c.what;
        EXPECT_EQ(g_base, 5u) << c.what;
        EXPECT_FALSE(g_resumed) << c.what;
    }
}

TEST(Clock, StateLoadAcceptsEveryKnownId) {
    std::vector<s32> ids;
    // The accepted ids are 0 to 17, alarms 1 to 63 and the IOP's vblank end, 82 in all. Together
    // with the refused ids above they fix both edges of the alarm range.
    for (s32 id = 0; id <= 17; ++id) ids.push_back(id);
    for (s32 n = 1; n <= 63; ++n) ids.push_back(kEventAlarm0 + n);
    ids.push_back(kEventIopVblankEnd);
    for (s32 id : ids) schedule(id, 1000 + static_cast<u64>(id), [] {});
    const std::vector<std::uint8_t> bytes = save_clock();
    g_events.clear();
    state::Reader r(bytes.data(), bytes.size());
    clock_state(r);
    ASSERT_EQ(g_events.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(g_events[i].id, ids[i]);
}

}  // namespace
