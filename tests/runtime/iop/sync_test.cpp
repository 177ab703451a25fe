// Semaphores and event flags: counts and limits, waiters served in order, deletion and release,
// the event-flag conditions with their clears and result word, several waiters on one flag, the
// status records and unknown ids.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace sync_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop_test::call_export;
using iop_test::put_word;
using iop_test::run;
using iop_test::Script;
using iop_test::step;
using iop_test::word;

// Drives the thsemap and thevent exports from two sides: call_export makes a call straight from
// the test body, while Script threads make the calls that may block. A typical test spawns its
// scripts, calls run so that they reach their waits, signals, sets or deletes from the test body,
// then calls run again before it reads the scripts' results. Parameters and results pass through
// guest memory at the three fixed addresses below. The tests check return codes and also look
// straight into kernel::g_semas and kernel::g_event_flags.
constexpr u32 kBlock = 0x00080000;   // parameter blocks
constexpr u32 kRecord = 0x00080100;  // status records
constexpr u32 kResult = 0x00080200;  // an event flag's result word

// Fills the four-word block (attr, option, count, max) and returns what the export gives back,
// unchecked. Negative values go in as their bit pattern, so a maximum of -1 is stored as
// 0xFFFFFFFF. The block is shared with create_flag, and each creation overwrites it.
s32 create_sema(s32 count, s32 max, u32 attr = 0, u32 option = 0) {
    put_word(kBlock, attr);
    put_word(kBlock + 4, option);
    put_word(kBlock + 8, static_cast<u32>(count));
    put_word(kBlock + 12, static_cast<u32>(max));
    return call_export("thsemap", 4, {kBlock});
}

// Same block as create_sema but with three words, the starting bits at +8; whatever stands at +12
// is left alone.
s32 create_flag(u32 bits, u32 attr = 0, u32 option = 0) {
    put_word(kBlock, attr);
    put_word(kBlock + 4, option);
    put_word(kBlock + 8, bits);
    return call_export("thevent", 4, {kBlock});
}

// at() throws for an id that is not in the table, so this is only for semaphores that still exist.
s32 sema_count(s32 id) { return kernel::g_semas.at(id).count; }
u32 flag_bits(s32 id) { return kernel::g_event_flags.at(id).bits; }

// Element i is the word at byte offset 4 * i, so a whole status record can be compared in one
// expectation and element 4 is the word at +16.
std::vector<u32> record(u32 words) {
    std::vector<u32> out;
    for (u32 i = 0; i < words; ++i) out.push_back(word(kRecord + 4 * i));
    return out;
}

// Boots before each test and owns the script threads until the test ends, so the references that
// script() returns stay usable throughout.
class IopSema : public ::testing::Test {
protected:
    void SetUp() override { iop_test::boot(); }
    // Script threads; a deque keeps them where their stubs point.
    Script &script(std::vector<iop::HleFn> steps, s32 priority = 10) {
        // Adding at the end of a deque leaves references to earlier elements valid; a vector could
        // move them as it grows.
        Script &s = scripts.emplace_back();
        s.steps = std::move(steps);
        // Tests that spawn several scripts leave them at the same default priority and count on
        // them reaching their waits in the order they were spawned.
        iop_test::spawn_script(s, priority);
        return s;
    }
    std::deque<Script> scripts;
};

class IopEventFlag : public IopSema {};

// Nothing waits on these semaphores, so a signal can only change the count. A dropped signal still
// returns 0, which is why the final count is checked beside the results.
TEST_F(IopSema, CountsAndLimits) {
    struct Case {
        const char *what;
        s32 count, max;
        std::vector<u32> calls;  // 6 SignalSema, 7 iSignalSema, 9 PollSema
        std::vector<s32> results;
        s32 after;
    };
    // In the negative case the poll fails and leaves -2, then the signal makes it -1. In the last
    // case the signal is dropped because 7 is already past 3, and the poll takes 7 down to 6.
    const Case cases[] = {
        {"a signal at a positive maximum is dropped", 2, 2, {6, 7}, {0, 0}, 2},
        {"maximum 0 counts without limit", 0, 0, {6, 6, 7}, {0, 0, 0}, 3},
        {"a negative maximum too", 5, -1, {6}, {0}, 6},
        {"a poll takes a unit", 2, 5, {9, 9, 9}, {0, 0, -419}, 0},
        {"a poll of a negative count", -2, 0, {9, 6}, {-419, 0}, -1},
        {"an initial count above the maximum is kept", 7, 3, {6, 9}, {0, 0}, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const s32 id = create_sema(c.count, c.max);
        std::vector<s32> results;
        for (u32 n : c.calls) results.push_back(call_export("thsemap", n, {static_cast<u32>(id)}));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(sema_count(id), c.after);
    }
}

TEST_F(IopSema, StatusRecordAndUnknownIds) {
    const s32 id = create_sema(3, 5, 0x11, 0x22);
    // Three polls use up the initial count of 3, so the WaitSema that follows must block and
    // becomes the one waiter in the record.
    script({step("thsemap", 9, {static_cast<u32>(id)}), step("thsemap", 9, {static_cast<u32>(id)}),
            step("thsemap", 9, {static_cast<u32>(id)}), step("thsemap", 8, {static_cast<u32>(id)})});
    run(100);
    EXPECT_EQ(call_export("thsemap", 11, {static_cast<u32>(id), kRecord}), 0);
    // The third word is expected to be 0 although the semaphore was created with 3; the current
    // count is the fifth word, at +16.
    EXPECT_EQ(record(6), (std::vector<u32>{0x11, 0x22, 0, 5, 0, 1})) << "initial count 0, one waiter";
    // The word already holds 0 from the call before, so it is spoiled first to prove that call 12
    // writes it too.
    put_word(kRecord + 16, 0xEEEE);
    EXPECT_EQ(call_export("thsemap", 12, {static_cast<u32>(id), kRecord}), 0);
    EXPECT_EQ(word(kRecord + 16), 0u);

    // The marker in the record shows that a call with an unknown id writes nothing there.
    // WaitSema, number 8, is tried from a thread below instead.
    for (const u32 n : {5u, 6u, 7u, 9u, 11u, 12u}) {
        SCOPED_TRACE(n);
        put_word(kRecord, 0x5A5A);
        EXPECT_EQ(call_export("thsemap", n, {99, kRecord}), -408);
        EXPECT_EQ(word(kRecord), 0x5A5Au);
    }
    Script &unknown = script({step("thsemap", 8, {99})});
    run(100);
    EXPECT_EQ(unknown.results, (std::vector<s32>{-408}));
}

// A signal gives its unit straight to the first waiter: the count stays 0 while anyone waits, and
// waiters are served in the order they called WaitSema.
TEST_F(IopSema, WaitersAreServedInOrderAndTakeTheUnit) {
    // One unit and no maximum: the first script's first wait takes the unit and its second wait
    // queues, then the second script queues behind it.
    const u32 id = static_cast<u32>(create_sema(1, 0));
    Script &first = script({step("thsemap", 8, {id}), step("thsemap", 8, {id})});
    Script &second = script({step("thsemap", 8, {id})});
    run(100);
    EXPECT_EQ(first.results, (std::vector<s32>{0})) << "the unit there was";
    ASSERT_EQ(kernel::g_semas.at(id).waiters, (std::deque<s32>{first.id, second.id}));

    EXPECT_EQ(call_export("thsemap", 6, {id}), 0);
    run(100);
    EXPECT_EQ(first.results, (std::vector<s32>{0, 0}));
    EXPECT_TRUE(second.results.empty()) << "still waiting";
    EXPECT_EQ(sema_count(id), 0);
    // The interrupt form, call 7, serves the queue just as call 6 does.
    EXPECT_EQ(call_export("thsemap", 7, {id}), 0);
    run(100);
    EXPECT_EQ(second.results, (std::vector<s32>{0}));
    EXPECT_EQ(sema_count(id), 0);
    EXPECT_EQ(call_export("thsemap", 6, {id}), 0);
    EXPECT_EQ(sema_count(id), 1) << "nobody left to take it";
}

TEST_F(IopSema, DeletionWakesEveryWaiterWithDeletedInOrder) {
    const u32 id = static_cast<u32>(create_sema(0, 1));
    std::string order;
    // Gives a script step that appends its letter once the wait before it has returned, so the
    // string records the order in which the threads went on.
    auto note = [&](char who) { return [&order, who](iop::Cpu &) { order += who; }; };
    Script &a = script({step("thsemap", 8, {id}), note('a')});
    Script &b = script({step("thsemap", 8, {id}), note('b')});
    run(100);
    EXPECT_EQ(call_export("thsemap", 5, {id}), 0);
    // Deletion leaves a thread switch pending; the woken threads carry on in the run below.
    EXPECT_TRUE(kernel::g_switch);
    run(100);
    ASSERT_FALSE(a.results.empty());
    ASSERT_FALSE(b.results.empty());
    // The wait is each script's first step, so its result is at the front whatever the note step
    // adds.
    EXPECT_EQ(a.results.front(), -425);
    EXPECT_EQ(b.results.front(), -425);
    EXPECT_EQ(order, "ab");
    EXPECT_FALSE(kernel::g_semas.contains(static_cast<s32>(id)));
    EXPECT_EQ(call_export("thsemap", 6, {id}), -408);
}

// An entry of a thread that no longer waits on the object is passed over: the sleeper is not woken
// out of its sleep, the semaphore counts the unit, and the flag keeps its bits for a real waiter.
TEST_F(IopSema, EntriesOfThreadsThatNoLongerWaitArePassedOver) {
    const u32 sema = static_cast<u32>(create_sema(0, 0));
    const u32 flag = static_cast<u32>(create_flag(0));
    Script &sleeper = script({step("thbase", 24)});
    run(100);
    // The stale entries are put into the queues by hand: a thread that is asleep for another
    // reason, and for the flag also an id that belongs to no thread.
    kernel::g_semas.at(sema).waiters.push_back(sleeper.id);
    kernel::g_event_flags.at(flag).waiters.push_back(sleeper.id);
    kernel::g_event_flags.at(flag).waiters.push_back(sleeper.id + 100);  // no such thread
    EXPECT_EQ(call_export("thsemap", 6, {sema}), 0);
    EXPECT_EQ(sema_count(sema), 1);
    EXPECT_TRUE(kernel::g_semas.at(sema).waiters.empty());
    // Queues behind both stale entries, so the set below has to get past them to reach it.
    Script &real = script({step("thevent", 10, {flag, 1, 0x10, 0})});
    run(100);
    EXPECT_EQ(call_export("thevent", 6, {flag, 1}), 0);
    run(100);
    EXPECT_EQ(real.results, (std::vector<s32>{0}));
    // Empty means that the stale entries were dropped as well as the served one.
    EXPECT_TRUE(kernel::g_event_flags.at(flag).waiters.empty());
    EXPECT_EQ(kernel::thread(sleeper.id)->wait_kind, kernel::WaitKind::Sleep);
    EXPECT_TRUE(sleeper.results.empty());
}

// The built-in call trace is printed as the call begins, before the thread blocks in it.
TEST_F(IopSema, TheTraceLineOfAWaitSemaComesBeforeItsWait) {
    const u32 id = static_cast<u32>(create_sema(0, 0));
    Script &waiter = script({step("thsemap", 8, {id})});
    // Switched on only after the semaphore exists, so its creation is not in the captured text;
    // the waiter first runs inside run_captured. The setting is global and is put back before the
    // checks.
    iop::set_trace(false, true);
    const std::string printed = iop_test::run_captured(100);
    iop::set_trace(false, false);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "[iop-hle] thsemap:WaitSema(%08X, 00000000, 00000000, 00000000) ra 0x00001010 thread %d\n", id,
                  waiter.id);
    // Comparing the whole output also shows that the line is printed once and that nothing else
    // is.
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(kernel::thread(waiter.id)->status, kernel::kWait);
    EXPECT_EQ(kernel::thread(waiter.id)->wait_kind, kernel::WaitKind::Sema);
    EXPECT_EQ(kernel::thread(waiter.id)->wait_value, static_cast<s32>(id));
}

// Every condition on the two paths: a poll (and a wait that holds at once) tests the bits there
// are; a waiter is tested when the bits are set. The result word gets the bits as they were,
// before the mode's clears.
TEST_F(IopEventFlag, Conditions) {
    struct Case {
        const char *what;
        u32 bits, pattern, mode;
        bool holds;
        u32 after;
    };
    // Mode bit 0 chooses OR, 0x10 clears the pattern and 0x20 clears everything. 0xCE has none of
    // these, so it acts as a plain AND: 0b0111 contains 0b0011, the wait holds and the bits stay.
    const Case cases[] = {
        {"AND, every bit set", 0b1011, 0b0011, 0x00, true, 0b1011},
        {"AND, one bit missing", 0b1001, 0b0011, 0x00, false, 0b1001},
        {"OR, one bit set", 0b1001, 0b0011, 0x01, true, 0b1001},
        {"OR, none set", 0b1100, 0b0011, 0x01, false, 0b1100},
        {"AND, clear the pattern", 0b1011, 0b0011, 0x10, true, 0b1000},
        {"OR, clear the pattern", 0b1001, 0b0011, 0x11, true, 0b1000},
        {"clear all", 0b1011, 0b0001, 0x20, true, 0},
        {"clear the pattern and all", 0b1011, 0b0001, 0x30, true, 0},
        {"a clear that is not met clears nothing", 0b1000, 0b0011, 0x30, false, 0b1000},
        {"other mode bits are ignored", 0b0111, 0b0011, 0xCE, true, 0b0111},
        {"pattern 0, AND: holds", 0b0100, 0, 0x10, true, 0b0100},
        {"pattern 0, OR: never", 0xFFFFFFFF, 0, 0x01, false, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            const u32 id = static_cast<u32>(create_flag(c.bits));
            put_word(kResult, 0xEEEE);
            EXPECT_EQ(call_export("thevent", 11, {id, c.pattern, c.mode, kResult}), c.holds ? 0 : -421);
            EXPECT_EQ(word(kResult), c.holds ? c.bits : 0xEEEEu);
            EXPECT_EQ(flag_bits(id), c.after);
        }
        {
            const u32 id = static_cast<u32>(create_flag(c.bits));
            put_word(kResult, 0xEEEE);
            Script &now = script({step("thevent", 10, {id, c.pattern, c.mode, kResult})});
            run(100);
            EXPECT_EQ(now.results.empty(), !c.holds) << "a wait that holds at once returns";
            if (c.holds) EXPECT_EQ(word(kResult), c.bits);
            EXPECT_EQ(flag_bits(id), c.after);
        }
        {
            // Starting from no bits, the set below leaves exactly c.bits to test. For "OR, clear
            // the pattern" the waiter reads 0b1001 and the flag ends at 0b1000.
            const u32 id = static_cast<u32>(create_flag(0));
            put_word(kResult, 0xEEEE);
            Script &waiter = script({step("thevent", 10, {id, c.pattern, c.mode, kResult})});
            run(100);
            // There is no waiter left for a set to wake, so the rest of the case does not apply;
            // this works as a skip only because it is the last of the three blocks.
            if (c.pattern == 0 && (c.mode & 1) == 0) continue;  // held at once, with no bits
            ASSERT_TRUE(waiter.results.empty());
            EXPECT_EQ(call_export("thevent", 6, {id, c.bits}), 0);
            run(100);
            EXPECT_EQ(waiter.results, c.holds ? std::vector<s32>{0} : std::vector<s32>{});
            EXPECT_EQ(word(kResult), c.holds ? c.bits : 0xEEEEu);
            EXPECT_EQ(flag_bits(id), c.after);
            // A waiter whose condition fails stays queued for the next set.
            EXPECT_EQ(kernel::g_event_flags.at(id).waiters.size(), c.holds ? 0u : 1u);
        }
    }
}

// One set can wake several waiters; each is tested against the bits that the clears of those
// before it left, so two waiters that clear bit 0 are woken one per set.
TEST_F(IopEventFlag, WaitersAreTestedInOrderAgainstTheBitsLeft) {
    const u32 id = static_cast<u32>(create_flag(0));
    Script &first = script({step("thevent", 10, {id, 1, 0x10, 0})});
    Script &second = script({step("thevent", 10, {id, 1, 0x10, 0})});
    Script &both = script({step("thevent", 10, {id, 6, 0x01, kResult})});
    run(100);
    // The first waiter holds on 0b101 and leaves 0b100, the second fails on that, and the third,
    // an OR of 0b110, still holds. A waiter that fails does not stop those behind it from being
    // tested.
    EXPECT_EQ(call_export("thevent", 6, {id, 0b101}), 0);
    run(100);
    EXPECT_EQ(first.results, (std::vector<s32>{0}));
    EXPECT_TRUE(second.results.empty()) << "the first waiter's clear took bit 0";
    EXPECT_EQ(both.results, (std::vector<s32>{0}));
    EXPECT_EQ(word(kResult), 0b100u) << "after the first waiter's clear";
    EXPECT_EQ(flag_bits(id), 0b100u);
    EXPECT_EQ(call_export("thevent", 7, {id, 1}), 0);
    run(100);
    EXPECT_EQ(second.results, (std::vector<s32>{0}));
    EXPECT_TRUE(kernel::g_event_flags.at(id).waiters.empty());
}

TEST_F(IopEventFlag, AWaitThatNeverHoldsEndsByDeletionOrRelease) {
    const u32 id = static_cast<u32>(create_flag(0xFFFFFFFF));
    // With pattern 0 the OR test finds no common bit even when all 32 are set, so both threads are
    // sure to block.
    Script &deleted = script({step("thevent", 10, {id, 0, 0x01, 0})});
    Script &released = script({step("thevent", 10, {id, 0, 0x01, 0})});
    run(100);
    // The release must come before the deletion, which would otherwise wake both threads with -425
    // and leave no wait to release.
    EXPECT_EQ(call_export("thbase", 18, {static_cast<u32>(released.id)}), 0);
    EXPECT_EQ(call_export("thevent", 5, {id}), 0);
    run(100);
    EXPECT_EQ(deleted.results, (std::vector<s32>{-425}));
    EXPECT_EQ(released.results, (std::vector<s32>{-418}));
    EXPECT_FALSE(kernel::g_event_flags.contains(static_cast<s32>(id)));
}

TEST_F(IopEventFlag, ClearStatusRecordAndUnknownIds) {
    const u32 id = static_cast<u32>(create_flag(0b1111, 0x33, 0x44));
    // The argument of calls 8 and 9 is the mask of bits to keep, not those to clear: 0b1111
    // becomes 0b1010, then 0b0010.
    EXPECT_EQ(call_export("thevent", 8, {id, 0b1010}), 0);
    EXPECT_EQ(flag_bits(id), 0b1010u);
    EXPECT_EQ(call_export("thevent", 9, {id, 0b0010}), 0);
    EXPECT_EQ(flag_bits(id), 0b0010u);
    // Bit 0 is clear by now, so this AND wait blocks and is counted in the record.
    script({step("thevent", 10, {id, 1, 0, 0})});
    run(100);
    EXPECT_EQ(call_export("thevent", 13, {id, kRecord}), 0);
    // The third word reads 0 although the flag was created with 0b1111; the current bits are the
    // fourth word, at +12.
    EXPECT_EQ(record(5), (std::vector<u32>{0x33, 0x44, 0, 0b0010, 1})) << "initial bits 0, one waiter";
    put_word(kRecord + 12, 0xEEEE);
    EXPECT_EQ(call_export("thevent", 14, {id, kRecord}), 0);
    EXPECT_EQ(word(kRecord + 12), 0b0010u);

    // For the poll, call 11, the fourth argument is the result word's address, so the marker shows
    // that an unknown id leaves it unwritten. The blocking wait, call 10, is again made from a
    // thread.
    for (const u32 n : {5u, 6u, 7u, 8u, 9u, 11u, 12u, 13u, 14u}) {
        SCOPED_TRACE(n);
        put_word(kRecord, 0x5A5A);
        EXPECT_EQ(call_export("thevent", n, {99, 1, 0, kRecord}), -409);
        EXPECT_EQ(word(kRecord), 0x5A5Au);
    }
    Script &unknown = script({step("thevent", 10, {99, 1, 0, 0})});
    run(100);
    EXPECT_EQ(unknown.results, (std::vector<s32>{-409}));
}

}  // namespace sync_test
}  // namespace
