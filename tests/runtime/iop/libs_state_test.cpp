// The "ioplibs" state section: the bytes of an empty one, every table and counter written, read
// and written again byte for byte, a semaphore waiter and alarms that act after a load as before
// it, a version-7 state without interrupt timers, and counts larger than their data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"
#include "state.hpp"

namespace {
namespace libs_state_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::call_export;
using iop_test::run;

constexpr u32 kSaveVersion = 9;
constexpr u32 kClock = 0x80000;

std::vector<u8> save() {
    state::Writer w;
    w.version = kSaveVersion;
    kernel::libs_state(w);
    return w.take();
}

void load(const std::vector<u8> &bytes, u32 version = kSaveVersion) {
    state::Reader r(bytes.data(), bytes.size());
    r.version = version;
    kernel::libs_state(r);
    EXPECT_EQ(r.available(), 0u) << "the whole section is read";
}

std::string load_error(const std::vector<u8> &bytes) {
    try {
        load(bytes);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

// Every table emptied and every counter moved, as a different run would leave them.
void scramble() {
    kernel::g_semas.clear();
    kernel::g_event_flags.clear();
    kernel::g_mbxs.clear();
    kernel::g_fpls.clear();
    kernel::g_vpls.clear();
    kernel::g_heaps.clear();
    kernel::g_vblank_handlers.clear();
    kernel::g_vblank_start_waiters.clear();
    kernel::g_vblank_end_waiters.clear();
    kernel::g_alarms.clear();
    kernel::g_hard_timers.clear();
    kernel::g_irq_timers.clear();
    kernel::g_hard_timer_start.clear();
    kernel::g_irq_timer_reached.clear();
    kernel::g_next_alarm = 77;
    kernel::g_next_object = 77;
    kernel::g_rotate_order = 77;
    kernel::g_strtok_next = 77;
    kernel::g_next_hard_timer = 77;
    kernel::g_irq_timers_16 = 77;
    kernel::g_irq_timers_32 = 77;
    std::memset(kernel::g_dma_direction, 0x77, sizeof kernel::g_dma_direction);
}

void put_u32(std::vector<u8> &out, u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

void put_u64(std::vector<u8> &out, u64 v) {
    put_u32(out, static_cast<u32>(v));
    put_u32(out, static_cast<u32>(v >> 32));
}

class IopLibsState : public iop_test::WithScripts {
protected:
    void SetUp() override {
        WithScripts::SetUp();
        for (u32 i = 0; i < 16; ++i) kernel::g_dma_direction[i] = i & 1;
    }
    // A SetAlarm of `cycles` for the handler with its argument.
    void set_alarm(u32 handler, u32 arg, u32 cycles) {
        iop_test::put_word(kClock, cycles);
        iop_test::put_word(kClock + 4, 0);
        call_export("thbase", 35, {kClock, handler, arg});
    }
};

TEST_F(IopLibsState, AnEmptySectionHoldsTwelveZeroCountsTheScalarsAndTwoEmptyTables) {
    std::vector<u8> expected = {'i', 'o', 'p', 'l', 'i', 'b', 's', 0};
    for (int row = 2; row <= 12; ++row) put_u32(expected, 0);
    put_u64(expected, 1);                         // the next alarm id
    put_u32(expected, 1);                         // the next object id
    put_u64(expected, kernel::kRotateOrderStart);  // the next rotation stamp
    put_u32(expected, 0);                         // strtok's position
    put_u32(expected, 1);                         // the next hard timer
    for (u32 i = 0; i < 16; ++i) put_u32(expected, i & 1);
    put_u32(expected, 0);  // interrupt timers: the twelfth count
    put_u32(expected, 0);  // the next 16-bit line
    put_u32(expected, 0);  // the next 32-bit line
    put_u32(expected, 0);  // hard timers' start times
    put_u32(expected, 0);  // reached bits
    EXPECT_EQ(save(), expected);
}

// Every table and counter, with values no run would make (ids that name no thread are taken as
// stored), survives a load into a scrambled machine and is written again byte for byte.
TEST_F(IopLibsState, ALoadThenASaveGivesTheSameBytes) {
    kernel::g_semas[3] = {2, 5, 0x11, 0x22, {7, 8}};
    kernel::g_semas[9] = {-1, 0, 0, 0, {}};
    kernel::g_event_flags[4] = {0xF0F0, 0x200, 0x33, {12}};
    kernel::g_mbxs[5] = {0x1, 0x44, {0x1000, 0x2000, 0x3000}, {13, 14}};
    kernel::g_fpls[6] = {0, 0x55, 64, 4, 0x40000, {0x40000, 0x40080, 0x40040}, {15}};
    kernel::g_vpls[7] = {0, 0x66, 0x50000, 0x1000, {{0x50000, 0x100}, {0x50400, 0x8}}, {{16, 0x2000}, {17, 9}}};
    kernel::g_heaps[0x60010] = {0x61000, 0x62000};
    kernel::g_heaps[0x60020] = {};
    kernel::g_vblank_handlers = {{0, 0x1234, 0x5678}, {1, 0x9ABC, 0xDEF0}, {0, 0x1234, 0x5678}};
    kernel::g_vblank_start_waiters = {18, 19};
    kernel::g_vblank_end_waiters = {20};
    kernel::g_alarms[2] = {0x7000, 0x71, true};
    kernel::g_alarms[0x100000003ull] = {0x7100, 0x72, false};
    kernel::g_hard_timers[1] = {100, 0x7200, 0x73, 4, 256, true, 5};
    kernel::g_irq_timers[2] = {200, 0x50, 1, 8, 14, 6};
    kernel::g_hard_timer_start[1] = 123'456'789;
    kernel::g_irq_timer_reached[2] = 0x800;
    kernel::g_next_alarm = 0x100000004ull;
    kernel::g_next_object = 10;
    kernel::g_rotate_order = kernel::kRotateOrderStart + 3;
    kernel::g_strtok_next = 0x8123;
    kernel::g_next_hard_timer = 3;
    kernel::g_irq_timers_16 = 2;
    kernel::g_irq_timers_32 = 1;
    const std::vector<u8> first = save();

    scramble();
    load(first);
    EXPECT_EQ(save(), first);
    EXPECT_EQ(kernel::g_mbxs.at(5).messages, (std::deque<u32>{0x1000, 0x2000, 0x3000}));
    EXPECT_EQ(kernel::g_fpls.at(6).free_blocks, (std::vector<u32>{0x40000, 0x40080, 0x40040})) << "the stack's order";
    EXPECT_EQ(kernel::g_vpls.at(7).waiters.back().size, 9u);
    EXPECT_FALSE(kernel::g_alarms.at(0x100000003ull).active);
    EXPECT_EQ(kernel::g_hard_timers.at(1).generation, 5u);
    EXPECT_EQ(kernel::g_hard_timer_start.at(1), 123'456'789u);
    EXPECT_EQ(kernel::g_irq_timer_reached.at(2), 0x800u);
    EXPECT_EQ(kernel::g_dma_direction[15], 1u);
}

// A script thread waits on a semaphore; the libraries' tables are scrambled and loaded back; the
// waiter comes back in the queue and SignalSema after the load wakes it.
TEST_F(IopLibsState, ASemaphoreWaiterComesBackAndSignalSemaWakesIt) {
    const s32 sema = call_export("thsemap", 4, {kClock});
    ASSERT_GT(sema, 0);
    iop_test::Script &waiter = script({iop_test::step("thsemap", 8, {static_cast<u32>(sema)})});
    run(100);
    ASSERT_TRUE(waiter.results.empty());
    const std::vector<u8> saved = save();

    scramble();
    load(saved);
    ASSERT_EQ(kernel::g_semas.at(sema).waiters, std::deque<s32>{waiter.id});
    EXPECT_EQ(call_export("thsemap", 6, {static_cast<u32>(sema)}), 0);
    run(100);
    EXPECT_EQ(waiter.results, std::vector<s32>{0}) << "woken by the signal";
    EXPECT_EQ(kernel::g_semas.at(sema).count, 0) << "the unit went to the waiter";
}

// An alarm cancelled before the save is saved inactive and is never called after the load; the
// one beside it that was not cancelled is.
TEST_F(IopLibsState, ACancelledAlarmStaysUncalledAfterALoad) {
    std::vector<u32> args;
    const u32 handler = iop_test::builtin([&](Cpu &c) {
        args.push_back(c.r[iop::kA0]);
        c.r[iop::kV0] = 0;
    });
    set_alarm(handler, 5, 500);
    set_alarm(handler, 6, 500);
    call_export("thbase", 37, {handler, 5});
    const std::vector<u8> saved = save();
    std::vector<u8> inactive;
    put_u32(inactive, handler);
    put_u32(inactive, 5);
    inactive.insert(inactive.end(), {0, 0, 0, 0});
    EXPECT_NE(std::search(saved.begin(), saved.end(), inactive.begin(), inactive.end()), saved.end())
        << "active 0 and three zero bytes";

    scramble();
    load(saved);
    run(1000);
    EXPECT_EQ(args, std::vector<u32>{6});
}

// A version-7 state ends after the DMA directions: no interrupt timers, both line counters 0, no
// start times or reached bits.
TEST_F(IopLibsState, AVersion7StateHasNoInterruptTimers) {
    kernel::g_semas[3] = {1, 1, 0, 0, {}};
    std::vector<u8> bytes = save();
    bytes.resize(bytes.size() - 5 * 4);  // the interrupt timers' count and counters, the appended tables
    kernel::g_irq_timers[2] = {200, 0x50, 1, 8, 14, 6};
    kernel::g_irq_timers_16 = 2;
    kernel::g_irq_timers_32 = 1;
    kernel::g_hard_timer_start[1] = 99;
    kernel::g_irq_timer_reached[2] = 0x800;
    load(bytes, 7);
    EXPECT_TRUE(kernel::g_irq_timers.empty());
    EXPECT_EQ(kernel::g_irq_timers_16, 0u);
    EXPECT_EQ(kernel::g_irq_timers_32, 0u);
    EXPECT_TRUE(kernel::g_hard_timer_start.empty());
    EXPECT_TRUE(kernel::g_irq_timer_reached.empty());
    EXPECT_EQ(kernel::g_semas.size(), 1u);
}

// A count larger than the data after it fails the load with the stream's error, before anything is
// made for it: each table's count, a queue inside an entry, and the appended tables.
TEST_F(IopLibsState, CountsLargerThanTheirDataFail) {
    kernel::g_semas[3] = {1, 1, 0, 0, {}};
    kernel::g_hard_timer_start[1] = 99;
    const std::vector<u8> good = save();
    struct Case {
        const char *what;
        std::size_t at;
    };
    const std::size_t tables = 8;
    const Case cases[] = {
        {"semaphores", tables},
        {"a semaphore's waiters", tables + 4 + 4 + 16},
        {"event flags", tables + 4 + 4 + 20},
        {"message boxes", tables + 4 + 4 + 20 + 4},
        {"vblank handlers", tables + 4 + 4 + 20 + 4 * 5},
        {"hard timers", tables + 4 + 4 + 20 + 4 * 9},
        {"the start times", good.size() - 4 - 12 - 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const u32 count : {0x10000000u, 0xFFFFFFFFu}) {
            std::vector<u8> bad = good;
            std::memcpy(bad.data() + c.at, &count, 4);
            EXPECT_EQ(load_error(bad), "state file is truncated");
        }
    }
}

}  // namespace libs_state_test
}  // namespace
