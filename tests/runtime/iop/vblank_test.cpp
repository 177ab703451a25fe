// The vblank library and the IOP's vblank edges: waiters released in the order they waited, one
// edge per wait; handlers by edge, registered twice, releasing themselves; the interrupt lines and
// the order of an edge's effects; waits where the caller cannot wait; and waiters that left their
// wait before the edge.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace vblank_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::call_export;
using iop_test::run;
using iop_test::Script;
using iop_test::step;

constexpr u32 kBlock = 0x00080000;

u32 u(s32 v) { return static_cast<u32>(v); }

class IopVblank : public iop_test::WithScripts {
protected:
    // A vblank handler that notes its letter and arg; `body` runs inside it.
    u32 handler(char letter, std::function<void(Cpu &)> body = {}) {
        return iop_test::builtin([this, letter, body](Cpu &c) {
            log += letter;
            args.push_back({c.r[iop::kA0], c.r[iop::kA1], c.r[iop::kA2], c.r[iop::kA3]});
            if (body) body(c);
            c.r[iop::kV0] = 0;
        });
    }
    void edge(bool start) {
        iop::vblank(start);
        run(1000);
    }
    std::vector<std::vector<u32>> args;
};

// Two waiters become ready together, in the order they waited; a wait begun after the edge is
// for the next one. WaitVblank is WaitVblankStart.
TEST_F(IopVblank, WaitersAreReleasedInOrderOncePerEdge) {
    Script &a = script({step("vblank", 4), note('a'), step("vblank", 6), note('A')});
    Script &b = script({step("vblank", 6), note('b')});
    run(1000);
    EXPECT_EQ(kernel::g_vblank_start_waiters, (std::vector<s32>{a.id, b.id}));
    edge(false);
    EXPECT_EQ(log, "") << "an end wakes no start waiter";
    edge(true);
    EXPECT_EQ(log, "ab");
    EXPECT_EQ(kernel::g_vblank_start_waiters, (std::vector<s32>{a.id}));
    EXPECT_EQ(kernel::thread(a.id)->wait_kind, kernel::WaitKind::Vblank);
    edge(true);
    EXPECT_EQ(log, "abA");
    EXPECT_EQ(a.results, (std::vector<s32>{0, 0, 0, 0}));
    EXPECT_EQ(b.results, (std::vector<s32>{0, 0}));
}

// WaitVblankEnd (and WaitNonVblank) called between a start and its end returns at that end.
TEST_F(IopVblank, AWaitForTheEndBetweenTheEdgesEndsAtThatEnd) {
    Script &s = script({step("vblank", 4), step("vblank", 5), note('e'), step("vblank", 7), note('E')});
    run(1000);
    edge(true);
    EXPECT_EQ(kernel::g_vblank_end_waiters, (std::vector<s32>{s.id}));
    edge(true);
    EXPECT_EQ(log, "") << "a start does not end it";
    edge(false);
    EXPECT_EQ(log, "e");
    edge(false);
    EXPECT_EQ(log, "eE");
}

// Each edge raises its line; at a start, the waiters are ready before the handlers run, and both
// happen inside the call, before the IOP runs again.
TEST_F(IopVblank, AnEdgeRaisesItsLineThenWakesThenCallsHandlers) {
    Script &s = script({step("vblank", 4), note('w')});
    run(1000);
    u32 status_in_handler = 0;
    call_export("vblank", 8, {0, 0, handler('h', [&](Cpu &) { status_in_handler = kernel::thread(s.id)->status; }), 0x77});
    iop::hw::g_istat = 0;
    iop::vblank(true);
    EXPECT_EQ(log, "h");
    EXPECT_EQ(status_in_handler, kernel::kReady);
    EXPECT_EQ(iop::hw::g_istat, 1u << 0);
    EXPECT_EQ(args, (std::vector<std::vector<u32>>{{0x77, 0, 0, 0}}));
    iop::vblank(false);
    EXPECT_EQ(iop::hw::g_istat, (1u << 0) | (1u << 11));
    run(1000);
    EXPECT_EQ(log, "hw");
}

// Edge 0 is the start, any other value the end. Release needs the edge as registered; a handler
// registered twice runs twice; a handler that releases itself lets the others run this time and
// is gone from the next edge on.
TEST_F(IopVblank, HandlersByEdge) {
    const u32 five = handler('5');
    const u32 twice = handler('2');
    u32 self = 0;
    self = handler('s', [&](Cpu &c) { call_export(c, "vblank", 9, {0, self}); });
    const u32 last = handler('l');
    for (const auto &[edge_value, h] : std::vector<std::pair<u32, u32>>{{5, five}, {0, twice}, {0, self}, {0, twice}, {0, last}})
        EXPECT_EQ(call_export("vblank", 8, {edge_value, 99, h, 0}), 0);

    edge(true);
    EXPECT_EQ(log, "2s2l");
    log.clear();
    edge(true);
    EXPECT_EQ(log, "22l");
    log.clear();
    edge(false);
    EXPECT_EQ(log, "5");
    log.clear();

    EXPECT_EQ(call_export("vblank", 9, {1, five}), 0);
    EXPECT_EQ(call_export("vblank", 9, {0, five}), 0);
    edge(false);
    EXPECT_EQ(log, "5") << "not released under another edge value";
    log.clear();
    EXPECT_EQ(call_export("vblank", 9, {5, five}), 0);
    EXPECT_EQ(call_export("vblank", 9, {0, twice}), 0);
    edge(false);
    edge(true);
    EXPECT_EQ(log, "l");
}

// In a handler (vblank or alarm) a wait answers -100 and queues nothing; with no thread running
// it answers 0 at once.
TEST_F(IopVblank, WaitsWhereTheCallerCannotWait) {
    const s32 running = iop_test::spawn(at("spin"), 10);
    run(100);
    std::vector<s32> results;
    auto all_waits = [&](Cpu &c) {
        for (const u32 number : {4u, 5u, 6u, 7u}) results.push_back(call_export(c, "vblank", number));
    };
    call_export("vblank", 8, {0, 0, handler('h', all_waits), 0});
    iop::vblank(true);
    iop_test::put_word(kBlock, 10);
    iop_test::put_word(kBlock + 4, 0);
    call_export("thbase", 35, {kBlock, handler('a', all_waits), 0});
    run(100);
    EXPECT_EQ(log, "ha");
    EXPECT_EQ(results, std::vector<s32>(8, -100));
    EXPECT_TRUE(kernel::g_vblank_start_waiters.empty());
    EXPECT_TRUE(kernel::g_vblank_end_waiters.empty());
    EXPECT_EQ(kernel::thread(running)->status, kernel::kRun);

    kernel::thread(running)->status = kernel::kDormant;
    kernel::reschedule();
    run(10);
    ASSERT_EQ(kernel::g_current, 0);
    for (const u32 number : {4u, 5u, 6u, 7u}) EXPECT_EQ(call_export("vblank", number), 0);
    EXPECT_TRUE(kernel::g_vblank_start_waiters.empty());
    EXPECT_TRUE(kernel::g_vblank_end_waiters.empty());
}

// A waiter that is terminated, or released and then waiting on a semaphore, leaves the lists;
// the edge wakes neither, and the semaphore's waiter still waits.
TEST_F(IopVblank, WaitersThatLeftTheirWaitAreNotWoken) {
    Script &terminated = script({step("vblank", 4), note('t')});
    Script &released = script({step("vblank", 5), note('r')});
    Script &stays = script({step("vblank", 5), note('s')});
    run(1000);
    iop_test::put_word(kBlock, 0);
    iop_test::put_word(kBlock + 4, 0);
    iop_test::put_word(kBlock + 8, 0);
    iop_test::put_word(kBlock + 12, 0);
    const s32 sema = call_export("thsemap", 4, {kBlock});
    released.steps.push_back(step("thsemap", 8, {u(sema)}));
    released.steps.push_back(note('R'));

    EXPECT_EQ(call_export("thbase", 10, {u(terminated.id)}), 0);
    EXPECT_EQ(call_export("thbase", 18, {u(released.id)}), 0);
    run(1000);
    EXPECT_EQ(log, "r");
    EXPECT_TRUE(kernel::g_vblank_start_waiters.empty());
    EXPECT_EQ(kernel::g_vblank_end_waiters, (std::vector<s32>{stays.id}));
    EXPECT_EQ(kernel::thread(released.id)->wait_kind, kernel::WaitKind::Sema);

    // Even an entry left behind in a list wakes only a thread that still waits for that edge.
    kernel::g_vblank_end_waiters.push_back(released.id);
    kernel::g_vblank_start_waiters.push_back(terminated.id);
    edge(true);
    edge(false);
    EXPECT_EQ(log, "rs");
    EXPECT_EQ(kernel::thread(terminated.id)->status, kernel::kDormant);
    EXPECT_EQ(kernel::thread(released.id)->wait_kind, kernel::WaitKind::Sema);
    EXPECT_EQ(released.results, (std::vector<s32>{-418, -418})) << "released, noted, and still in the semaphore wait";
}

}  // namespace vblank_test
}  // namespace
