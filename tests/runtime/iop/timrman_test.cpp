// Hardware timers: the interrupt lines AllocHardTimer hands out, a hard timer's handler (fixture
// code) called at the IOP cycle its compare value is reached and re-armed by its answer, stops and
// restarts that void older expiries, the counters, and an interrupt timer raising its line every
// compare counts for an intrman handler, with its target-reached bit reported once.
#include <gtest/gtest.h>

#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace timrman_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop_test::call_export;
using iop_test::put_word;
using iop_test::run;
using iop_test::word;

u32 u(s32 v) { return static_cast<u32>(v); }

class IopTimrman : public ::testing::Test {
protected:
    void SetUp() override {
        iop_test::boot();
        fixture = iop_test::link_irx("iop_starter");
        ASSERT_GT(fixture.id, 0);
    }
    s32 timr(u32 number, std::initializer_list<u32> args = {}) { return call_export("timrman", number, args); }
    // The IOP times of the first `n` calls of a handler that notes them in `times`.
    std::vector<u64> calls(const char *times, u32 n) const {
        std::vector<u64> out;
        for (u32 i = 0; i < n; ++i) out.push_back(word(fixture.at(times) + 4 * i));
        return out;
    }
    u32 timer_calls() const { return word(fixture.at("timer_calls")); }
    iop_test::Module fixture;
};

TEST_F(IopTimrman, TimersGetTheNextOfThreeLinesOfTheirSize) {
    std::vector<s32> lines;
    for (const u32 bits : {16u, 16u, 32u, 16u, 16u, 32u, 32u, 32u, 24u}) {
        const s32 id = timr(4, {1, bits, 1});
        lines.push_back(timr(16, {u(id)}));
    }
    EXPECT_EQ(lines, (std::vector<s32>{4, 5, 14, 6, 4, 15, 16, 14, 15}));
    EXPECT_EQ(timr(16, {99}), 14) << "an id never allocated";
    EXPECT_EQ(timr(5, {1}), 1);
    EXPECT_EQ(timr(6, {1}), 0);
    EXPECT_EQ(timr(16, {1}), 4) << "freeing keeps the records";
}

// Source bit 2 counts lines of 2343 cycles: compare 10 is 23,430 cycles. The handler gets its
// argument; an answer of 500 runs it again 500 counts on, an answer of 0 stops the timer.
TEST_F(IopTimrman, AHardTimerCallsItsHandlerWhenItsCompareIsReached) {
    run(777);
    const u64 start = kernel::now();
    put_word(fixture.at("timer_answer"), 500);
    EXPECT_EQ(timr(22, {1, 4, 0, 0}), 0);
    EXPECT_EQ(timr(20, {1, 10, fixture.at("timer_handler"), 0x77}), 0);
    EXPECT_EQ(timr(23, {1}), 0);
    run(23'429);
    EXPECT_EQ(timer_calls(), 0u);
    run(1);
    run(1);
    ASSERT_EQ(timer_calls(), 1u);
    EXPECT_EQ(calls("timer_times", 1), (std::vector<u64>{start + 23'430}));
    EXPECT_EQ(word(fixture.at("timer_args")), 0x77u);

    put_word(fixture.at("timer_answer"), 0);
    run(500 * 2343);
    EXPECT_EQ(calls("timer_times", 2), (std::vector<u64>{start + 23'430, start + 23'430 + 500 * 2343}));
    EXPECT_FALSE(kernel::g_hard_timers.at(1).running) << "stopped by its answer 0";
    run(100'000);
    EXPECT_EQ(timer_calls(), 2u);
}

TEST_F(IopTimrman, ArmingStoppingAndRestarting) {
    const u32 handler = fixture.at("timer_handler");
    // Prescale 0 counts like 1.
    timr(22, {1, 1, 0, 0});
    timr(20, {1, 100, handler, 0});
    timr(23, {1});
    run(101);
    EXPECT_EQ(calls("timer_times", 1), (std::vector<u64>{100}));

    // Started before it has a handler: nothing is due until SetTimerHandler gives one.
    const std::size_t queued = kernel::g_events.size();
    timr(22, {2, 1, 0, 8});
    timr(23, {2});
    EXPECT_EQ(kernel::g_events.size(), queued);
    run(50);
    const u64 set_at = kernel::now();
    timr(20, {2, 10, handler, 0});
    run(81);
    EXPECT_EQ(calls("timer_times", 2), (std::vector<u64>{100, set_at + 80}));

    // A stop and a start at once leave one valid expiry: the first start's job does nothing.
    timr(22, {3, 4, 0, 0});
    timr(20, {3, 10, handler, 0});
    timr(23, {3});
    const u64 first = kernel::now();
    run(1000);
    timr(24, {3});
    timr(23, {3});
    const u64 second = kernel::now();
    run(25'000);
    EXPECT_EQ(timer_calls(), 3u);
    EXPECT_EQ(calls("timer_times", 3)[2], second + 23'430);
    EXPECT_NE(calls("timer_times", 3)[2], first + 23'430);

    // Stopped for good: its pending expiry is void.
    put_word(fixture.at("timer_answer"), 0);
    timr(23, {3});
    timr(24, {3});
    run(30'000);
    EXPECT_EQ(timer_calls(), 3u);
}

TEST_F(IopTimrman, Counters) {
    constexpr u32 kTimer = 7;
    timr(22, {kTimer, 1, 0, 8});  // a count every 8 cycles
    EXPECT_EQ(timr(10, {kTimer}), 0) << "never started: its start is taken now";
    run(80);
    EXPECT_EQ(timr(10, {kTimer}), 10);
    timr(23, {kTimer});
    run(800);
    EXPECT_EQ(timr(10, {kTimer}), 100);
    EXPECT_EQ(timr(9, {kTimer, 7}), 0);
    EXPECT_EQ(timr(10, {kTimer}), 7);
    run(80);
    EXPECT_EQ(timr(10, {kTimer}), 17);
    EXPECT_EQ(timr(9, {kTimer, 0xFFFFFFFF}), 0);
    EXPECT_EQ(timr(10, {kTimer}), static_cast<s32>(kernel::now() / 8)) << "set past the clock: counts from time 0";

    // An id with only an interrupt timer has no counter.
    const u32 irq = u(timr(4, {1, 32, 1}));
    timr(7, {irq, 0});
    run(100);
    EXPECT_EQ(timr(10, {irq}), 0);
    EXPECT_EQ(timr(9, {irq, 5}), 0);
    EXPECT_EQ(timr(10, {irq}), 0);
    EXPECT_FALSE(kernel::g_hard_timers.contains(irq));
}

// Mode 0x50 raises the timer's line every compare counts; the intrman handler of that line (fixture
// code) runs each time. The target-reached bit 0x800 is reported once per expiry.
TEST_F(IopTimrman, AnInterruptTimerRaisesItsLineEveryCompareCounts) {
    const u32 id = u(timr(4, {1, 32, 2}));  // a count every 2 cycles
    const u32 line = u(timr(16, {id}));
    EXPECT_EQ(call_export("intrman", 4, {line, 1, fixture.at("irq_handler"), 0}), 0);
    EXPECT_EQ(call_export("intrman", 6, {line}), 0);
    const std::size_t queued = kernel::g_events.size();
    timr(11, {id, 500});
    EXPECT_EQ(kernel::g_events.size(), queued) << "mode 0: not armed";
    run(333);
    const u64 start = kernel::now();
    timr(7, {id, 0x50});
    run(3 * 1000 + 1);
    EXPECT_EQ(word(fixture.at("irq_calls")), 3u);
    EXPECT_EQ(calls("irq_times", 3), (std::vector<u64>{start + 1000, start + 2000, start + 3000}));
    EXPECT_EQ(timr(8, {id}), 0x850);
    EXPECT_EQ(timr(8, {id}), 0x50) << "reported once";

    // Mode 0x10 with compare 0 arms nothing; a compare then arms it, once.
    const u32 once = u(timr(4, {1, 16, 1}));
    timr(11, {once, 0});
    const std::size_t before = kernel::g_events.size();
    timr(7, {once, 0x10});
    EXPECT_EQ(kernel::g_events.size(), before);
    timr(11, {once, 300});
    EXPECT_EQ(kernel::g_events.size(), before + 1);
    timr(7, {id, 0});  // the first timer stops raising its line
    run(10'000);
    EXPECT_EQ(timr(8, {once}), 0x810);
    EXPECT_EQ(timr(8, {once}), 0x10);
    EXPECT_EQ(timr(8, {99}), 0) << "no such timer";
    EXPECT_EQ(word(fixture.at("irq_calls")), 3u) << "the line of the second timer has no handler";
}

}  // namespace timrman_test
}  // namespace
