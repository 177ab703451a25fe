// Message boxes and memory pools: messages in the order sent and handed straight to a waiting
// receiver, fixed pools handing out and taking back blocks, variable pools placing blocks first fit
// and serving waiters strictly in order; deletion with waiters, queue entries of threads that no
// longer wait, waits inside an interrupt handler, sizes that must not wrap, and unknown ids.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace pools_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::call_export;
using iop_test::put_word;
using iop_test::run;
using iop_test::Script;
using iop_test::step;
using iop_test::word;

// One parameter block serves every create helper, so each creation overwrites the last one's
// words. Only the call's returned id tells the objects apart.
constexpr u32 kBlock = 0x00080000;   // parameter blocks
constexpr u32 kRecord = 0x00080100;  // status records
constexpr u32 kResult = 0x00080200;  // where receivers get their messages
constexpr u32 kMessageA = 0x00080300;
constexpr u32 kMessageB = 0x00080340;

// Exports answer signed values but take register words. An error passed through here becomes a
// huge id, for instance -400 becomes 0xFFFFFE70, so tests that expect a creation to fail compare
// the s32 instead.
u32 u(s32 v) { return static_cast<u32>(v); }

// What a script's first step answered (a note step after it records the same v0 again); 1 when
// it has not answered yet.
s32 first(const Script &s) { return s.results.empty() ? 1 : s.results.front(); }

// Attribute and option are only carried along: the status exports give them back as the first two
// words of the record.
s32 create_mbx(u32 attr = 0, u32 option = 0) {
    put_word(kBlock, attr);
    put_word(kBlock + 4, option);
    return call_export("thmsgbx", 4, {kBlock});
}

// The block is attribute, option, block size, count, in that order. Both sizes reach the export
// unrounded, so rounding and overflow are left to the pool code under test.
s32 create_fpl(u32 block_size, u32 count) {
    put_word(kBlock, 0);
    put_word(kBlock + 4, 0);
    put_word(kBlock + 8, block_size);
    put_word(kBlock + 12, count);
    return call_export("thfpool", 4, {kBlock});
}

// Same layout as for a fixed pool up to the third word, which is the whole pool's size here. There
// is no count.
s32 create_vpl(u32 size, u32 attr = 0, u32 option = 0) {
    put_word(kBlock, attr);
    put_word(kBlock + 4, option);
    put_word(kBlock + 8, size);
    return call_export("thvpool", 4, {kBlock});
}

// Reads back what the last status call left at kRecord. Nothing clears the record between calls,
// so a status export must have succeeded first or old words are returned.
std::vector<u32> record(u32 words) {
    std::vector<u32> out;
    for (u32 i = 0; i < words; ++i) out.push_back(word(kRecord + 4 * i));
    return out;
}

// The five words are attribute, option, total size, free bytes and number of waiters. Index 4 is
// therefore the waiter count.
std::vector<u32> vpl_status(u32 id) {
    EXPECT_EQ(call_export("thvpool", 11, {id, kRecord}), 0);
    return record(5);
}

class IopMbx : public iop_test::WithScripts {};
class IopFpl : public iop_test::WithScripts {};
class IopVpl : public iop_test::WithScripts {};

// --- Message boxes -----------------------------------------------------------------------------------

TEST_F(IopMbx, MessagesGoOutInTheOrderSentAndAreNeverTouched) {
    // Two different non-zero values, so the status check below also catches attribute and option
    // being swapped.
    const u32 id = u(create_mbx(0x11, 0x22));
    put_word(kMessageA, 0xAAAA);
    put_word(kMessageB, 0xBBBB);
    // Exports 6 and 7 both append to the same queue, which the status record shows as two messages
    // with the first one at the head.
    EXPECT_EQ(call_export("thmsgbx", 6, {id, kMessageA}), 0);
    EXPECT_EQ(call_export("thmsgbx", 7, {id, kMessageB}), 0);
    EXPECT_EQ(call_export("thmsgbx", 11, {id, kRecord}), 0);
    // The words are attribute, option, waiting threads, queued messages and the address of the
    // first message, then two zeros.
    EXPECT_EQ(record(7), (std::vector<u32>{0x11, 0x22, 0, 2, kMessageA, 0, 0}));

    // Both messages are already queued, so neither receive has to sleep. A receive takes the
    // result address first and the id second, the reverse of a send.
    Script &receiver = script({step("thmsgbx", 8, {kResult, id}), step("thmsgbx", 8, {kResult + 4, id})});
    run(100);
    EXPECT_EQ(receiver.results, (std::vector<s32>{0, 0}));
    EXPECT_EQ(word(kResult), kMessageA);
    EXPECT_EQ(word(kResult + 4), kMessageB);
    // The box holds only the addresses, in its own deque. It does not link messages through their
    // first word, so the contents must come back unchanged.
    EXPECT_EQ(word(kMessageA), 0xAAAAu);
    EXPECT_EQ(word(kMessageB), 0xBBBBu);

    // Empty now: a poll says so, and a receive with no thread to put to sleep writes nothing.
    put_word(kResult, 0x5A5A);
    EXPECT_EQ(call_export("thmsgbx", 9, {kResult, id}), -424);
    EXPECT_EQ(call_export("thmsgbx", 8, {kResult, id}), 0);
    EXPECT_EQ(word(kResult), 0x5A5Au);
    EXPECT_TRUE(kernel::g_mbxs.at(id).waiters.empty());
    // The receive that had no thread left no trace in the box, so this message is queued and the
    // next poll finds it.
    EXPECT_EQ(call_export("thmsgbx", 6, {id, kMessageB}), 0);
    EXPECT_EQ(call_export("thmsgbx", 9, {kResult, id}), 0);
    EXPECT_EQ(word(kResult), kMessageB);
    EXPECT_EQ(call_export("thmsgbx", 12, {id, kRecord}), 0);
    EXPECT_EQ(record(7), (std::vector<u32>{0x11, 0x22, 0, 0, 0, 0, 0}));

    struct Call {
        u32 number;
        std::vector<u32> args;
    };
    // Each case spells out its own argument order, because sends and status calls take the id
    // first while receive and poll take it second.
    for (const Call &c : {Call{6, {99, kMessageA}}, Call{7, {99, kMessageA}}, Call{8, {kResult, 99}},
                          Call{9, {kResult, 99}}, Call{11, {99, kRecord}}, Call{12, {99, kRecord}}}) {
        SCOPED_TRACE(c.number);
        // The marker is renewed for each call, so a status export that wrote a record before
        // checking the id would be noticed.
        put_word(kRecord, 0x5A5A);
        iop::g_cpu.r[iop::kA0] = c.args[0];
        iop::g_cpu.r[iop::kA1] = c.args[1];
        iop::call_hle(iop::g_cpu, iop_test::export_id("thmsgbx", c.number));
        EXPECT_EQ(static_cast<s32>(iop::g_cpu.r[iop::kV0]), -410);
        EXPECT_EQ(word(kRecord), 0x5A5Au);
    }
    // Deleting an unknown box answers 0, unlike the other exports, which answer -410.
    EXPECT_EQ(call_export("thmsgbx", 5, {99}), 0) << "DeleteMbx of an unknown id";
}

TEST_F(IopMbx, ASendHandsTheMessageStraightToTheFirstReceiver) {
    const u32 id = u(create_mbx());
    Script &first = script({step("thmsgbx", 8, {kResult, id})});
    Script &second = script({step("thmsgbx", 8, {kResult + 4, id})});
    // Both receivers must be asleep before the first send, or the messages would be queued instead
    // of handed over.
    run(100);
    ASSERT_EQ(kernel::g_mbxs.at(id).waiters, (std::deque<s32>{first.id, second.id}));
    EXPECT_EQ(call_export("thmsgbx", 11, {id, kRecord}), 0);
    EXPECT_EQ(word(kRecord + 8), 2u) << "two waiting";

    EXPECT_EQ(call_export("thmsgbx", 7, {id, kMessageA}), 0);
    EXPECT_EQ(word(kResult), kMessageA) << "written before the receiver runs";
    EXPECT_TRUE(kernel::g_mbxs.at(id).messages.empty());
    // The first receiver has not run yet, but its entry left the queue with the first send. This
    // message therefore goes to the second receiver and does not overwrite the first one's result.
    EXPECT_EQ(call_export("thmsgbx", 6, {id, kMessageB}), 0);
    EXPECT_EQ(word(kResult + 4), kMessageB);
    run(100);
    EXPECT_EQ(first.results, (std::vector<s32>{0}));
    EXPECT_EQ(second.results, (std::vector<s32>{0}));
    EXPECT_TRUE(kernel::g_mbxs.at(id).messages.empty());
}

// Deleting a box wakes its receivers with -425 in the order they began to wait.
TEST_F(IopMbx, DeletionWakesEveryReceiverWithDeletedInOrder) {
    const u32 id = u(create_mbx());
    Script &a = script({step("thmsgbx", 8, {kResult, id}), note('a')});
    Script &b = script({step("thmsgbx", 8, {kResult + 4, id}), note('b')});
    run(100);
    // Set once the receivers are asleep, so the check at the end shows that deletion writes no
    // message to a waiter's result address.
    put_word(kResult, 0x5A5A);
    EXPECT_EQ(call_export("thmsgbx", 5, {id}), 0);
    // The delete is called from outside the threads: it ends the waits and asks for a switch, and
    // the receivers only see -425 in the run that follows.
    EXPECT_TRUE(kernel::g_switch);
    run(100);
    EXPECT_EQ(first(a), -425);
    EXPECT_EQ(first(b), -425);
    EXPECT_EQ(log, "ab");
    EXPECT_EQ(word(kResult), 0x5A5Au);
    EXPECT_EQ(call_export("thmsgbx", 6, {id, kMessageA}), -410);
}

// A queue entry whose thread no longer waits on the box is passed over: the message goes to the
// next real receiver, or is queued when there is none. A released receiver leaves the queue.
TEST_F(IopMbx, EntriesOfThreadsThatNoLongerWaitArePassedOver) {
    const u32 id = u(create_mbx());
    Script &released = script({step("thmsgbx", 8, {kResult, id})});
    run(100);
    // Export 18 ends another thread's wait. The receive answers -418, and the entry is removed
    // from the box at the same time.
    EXPECT_EQ(call_export("thbase", 18, {u(released.id)}), 0);
    run(100);
    EXPECT_EQ(released.results, (std::vector<s32>{-418}));
    EXPECT_TRUE(kernel::g_mbxs.at(id).waiters.empty());

    Script &sleeper = script({step("thbase", 24)});
    run(100);
    // Releasing a thread cleans up its entry, so stale entries have to be planted by hand: one for
    // a thread asleep for another reason, one for an id that does not exist.
    kernel::g_mbxs.at(id).waiters.push_back(sleeper.id);
    kernel::g_mbxs.at(id).waiters.push_back(sleeper.id + 100);  // no such thread
    Script &real = script({step("thmsgbx", 8, {kResult + 4, id})});
    run(100);
    // The queue is now sleeper, missing thread, real receiver. The send must drop the first two
    // and serve the third without waking the sleeper.
    EXPECT_EQ(call_export("thmsgbx", 6, {id, kMessageA}), 0);
    run(100);
    EXPECT_EQ(real.results, (std::vector<s32>{0}));
    EXPECT_EQ(word(kResult + 4), kMessageA);
    EXPECT_EQ(kernel::thread(sleeper.id)->wait_kind, kernel::WaitKind::Sleep);
    EXPECT_TRUE(sleeper.results.empty());

    // This time the stale entry is the only one, so the send runs out of receivers and falls back
    // to queueing.
    kernel::g_mbxs.at(id).waiters.push_back(sleeper.id);
    EXPECT_EQ(call_export("thmsgbx", 6, {id, kMessageB}), 0);
    EXPECT_EQ(kernel::g_mbxs.at(id).messages, (std::deque<u32>{kMessageB})) << "queued, not dropped";
    EXPECT_TRUE(kernel::g_mbxs.at(id).waiters.empty());
    EXPECT_TRUE(sleeper.results.empty());
}

// Inside an interrupt handler none of the three waits is allowed: -100, nothing queued, nothing
// taken.
TEST_F(IopMbx, WaitsInsideAnInterruptHandlerAreRefused) {
    const u32 mbx = u(create_mbx());
    // This box has a message ready. Its receive is refused all the same, which shows that the
    // interrupt check comes before any look at the queue.
    const u32 full_mbx = u(create_mbx());
    EXPECT_EQ(call_export("thmsgbx", 6, {full_mbx, kMessageA}), 0);
    const u32 fpl = u(create_fpl(16, 1));
    // Both pools are emptied, so a request made in the handler could only be met by waiting.
    const u32 block = u(call_export("thfpool", 7, {fpl}));
    const u32 vpl = u(create_vpl(16));
    EXPECT_NE(call_export("thvpool", 7, {vpl, 16}), -400);
    // A running thread exists for the handler to interrupt, so the refusals do not come from
    // having no thread to put to sleep. It must still be the current one afterwards.
    const s32 running = iop_test::spawn(at("spin"), 10);

    std::vector<s32> results;
    const u32 handler = iop_test::builtin([&](Cpu &c) {
        results.push_back(call_export(c, "thmsgbx", 8, {kResult, mbx}));
        results.push_back(call_export(c, "thmsgbx", 8, {kResult, full_mbx}));
        results.push_back(call_export(c, "thfpool", 6, {fpl}));
        results.push_back(call_export(c, "thvpool", 6, {vpl, 8}));
        // An alarm handler that answers 0 is not called again, so exactly four results are
        // expected.
        c.r[iop::kV0] = 0;
    });
    // The alarm's delay is two words, low word first: 10 and 0, which falls well within the 100
    // cycles run below.
    put_word(kBlock, 10);
    put_word(kBlock + 4, 0);
    call_export("thbase", 35, {kBlock, handler, 0});
    run(100);
    EXPECT_EQ(results, (std::vector<s32>{-100, -100, -100, -100}));
    EXPECT_EQ(kernel::g_current, running);
    EXPECT_TRUE(kernel::g_mbxs.at(mbx).waiters.empty());
    EXPECT_EQ(kernel::g_mbxs.at(full_mbx).messages.size(), 1u);
    EXPECT_TRUE(kernel::g_fpls.at(fpl).waiters.empty());
    EXPECT_TRUE(kernel::g_vpls.at(vpl).waiters.empty());
    EXPECT_EQ(block, kernel::g_fpls.at(fpl).base);
}

// --- Fixed pools -------------------------------------------------------------------------------------

TEST_F(IopFpl, BlocksGoOutFromTheBaseUpAndTheLastFreedFirst) {
    // Blocks of 6 bytes are rounded up to 8, so the three blocks lie at base, base + 8 and base +
    // 16.
    const u32 id = u(create_fpl(6, 3));
    const u32 base = kernel::g_fpls.at(id).base;
    ASSERT_NE(base, 0u);
    EXPECT_EQ(kernel::g_fpls.at(id).block_size, 8u);
    EXPECT_EQ(call_export("thfpool", 7, {id}), s32(base));
    EXPECT_EQ(call_export("thfpool", 8, {id}), s32(base + 8));
    EXPECT_EQ(call_export("thfpool", 7, {id}), s32(base + 16));
    EXPECT_EQ(call_export("thfpool", 7, {id}), 0) << "exhausted: 0, not an error";
    // The middle block is freed so that the taker's answer can be told from a pool that starts
    // again at its base.
    EXPECT_EQ(call_export("thfpool", 9, {id, base + 8}), 0);
    Script &taker = script({step("thfpool", 6, {id})});
    run(100);
    EXPECT_EQ(taker.results, (std::vector<s32>{s32(base + 8)}));
    for (const u32 n : {6u, 7u, 8u, 9u}) EXPECT_EQ(call_export("thfpool", n, {99, base}), -412) << n;
    EXPECT_EQ(call_export("thfpool", 5, {99}), 0) << "DeleteFpl of an unknown id";

    // Deleting gives the pool memory back.
    const u32 free_before = kernel::free_total();
    // The pool's 24 bytes come back as 256, because the allocator's blocks are larger than the
    // pool needs. The total is read just before, so the difference is the pool's alone.
    EXPECT_EQ(call_export("thfpool", 5, {id}), 0);
    EXPECT_EQ(kernel::free_total(), free_before + 256);
    EXPECT_EQ(call_export("thfpool", 7, {id}), -412);
}

// A pool's size is computed in 64 bits: a product that wrapped to a small number would make a
// tiny block behind a free list of billions. Sizes of 0 and sizes past the arena are refused at
// once, without an id or an allocation.
TEST_F(IopFpl, PoolsThatCannotBeAllocatedAreRefused) {
    struct Case {
        const char *what;
        u32 block_size, count;
        const char *printed;
    };
    // In the first case 0x10000 times 0x10001 is 0x100010000, which cut to 32 bits leaves 0x10000,
    // a size that would fit. Only the last case is small enough to reach the allocator, so only it
    // prints a line.
    const Case cases[] = {
        {"0x10000 blocks of 0x10001 bytes", 0x10001, 0x10000, ""},
        {"a block size that rounds past 32 bits", 0xFFFFFFFF, 1, ""},
        {"no blocks", 16, 0, ""},
        {"blocks of 0 bytes", 0, 16, ""},
        {"one byte more than the arena", 0x1E0001, 1, ""},
        {"the arena whole, with the test's memory in it", 0x1E0000, 1, "[iop] out of memory allocating 0x1E0000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both are noted per case, because a refusal must leave the id counter and the allocations
        // as they were.
        const s32 next = kernel::g_next_object;
        const std::size_t used = kernel::g_used.size();
        s32 result = 0;
        EXPECT_EQ(iop_test::captured([&] { result = create_fpl(c.block_size, c.count); }), c.printed);
        EXPECT_EQ(result, -400);
        EXPECT_EQ(kernel::g_next_object, next) << "no id taken";
        EXPECT_EQ(kernel::g_used.size(), used);
        EXPECT_TRUE(kernel::g_fpls.empty());
    }
}

TEST_F(IopFpl, AWaiterGetsTheFreedBlockAndDeletionWakesWaitersInOrder) {
    const u32 id = u(create_fpl(32, 1));
    // Taking the only block makes both scripts wait.
    const u32 base = u(call_export("thfpool", 7, {id}));
    Script &a = script({step("thfpool", 6, {id}), note('a')});
    Script &b = script({step("thfpool", 6, {id}), note('b')});
    run(100);
    ASSERT_EQ(kernel::g_fpls.at(id).waiters, (std::deque<s32>{a.id, b.id}));
    EXPECT_EQ(call_export("thfpool", 9, {id, base}), 0);
    run(100);
    EXPECT_EQ(first(a), s32(base));
    EXPECT_TRUE(kernel::g_fpls.at(id).free_blocks.empty()) << "handed over, not put back";

    // This one queues behind b, which is still waiting, so deletion has two waiters to wake in
    // order. The a in the log comes from the earlier hand-over.
    Script &c = script({step("thfpool", 6, {id}), note('c')});
    run(100);
    EXPECT_EQ(call_export("thfpool", 5, {id}), 0);
    EXPECT_TRUE(kernel::g_switch);
    run(100);
    EXPECT_EQ(first(b), -425);
    EXPECT_EQ(first(c), -425);
    EXPECT_EQ(log, "abc");
}

TEST_F(IopFpl, EntriesOfThreadsThatNoLongerWaitArePassedOver) {
    const u32 id = u(create_fpl(16, 1));
    const u32 base = u(call_export("thfpool", 7, {id}));
    Script &sleeper = script({step("thbase", 24)});
    Script &terminated = script({step("thfpool", 6, {id})});
    run(100);
    // Export 10 terminates the thread in the middle of its wait, and the pool must forget it just
    // as it forgets a released one.
    EXPECT_EQ(call_export("thbase", 10, {u(terminated.id)}), 0);
    EXPECT_TRUE(kernel::g_fpls.at(id).waiters.empty()) << "a terminated thread leaves the queue";
    // Planted before the real taker begins to wait, so the stale entry stands at the front of the
    // queue.
    kernel::g_fpls.at(id).waiters.push_back(sleeper.id);
    Script &real = script({step("thfpool", 6, {id})});
    run(100);
    EXPECT_EQ(call_export("thfpool", 9, {id, base}), 0);
    run(100);
    EXPECT_EQ(real.results, (std::vector<s32>{s32(base)}));
    EXPECT_EQ(kernel::thread(sleeper.id)->wait_kind, kernel::WaitKind::Sleep);

    // The real taker holds the block again, so this second free is a valid one. With only a stale
    // entry waiting, the block must end up on the free stack, exactly once.
    kernel::g_fpls.at(id).waiters.push_back(sleeper.id);
    EXPECT_EQ(call_export("thfpool", 9, {id, base}), 0);
    EXPECT_EQ(kernel::g_fpls.at(id).free_blocks, (std::vector<u32>{base})) << "back on the stack";
    EXPECT_TRUE(sleeper.results.empty());
}

// --- Variable pools ----------------------------------------------------------------------------------

// First fit from the lowest address, in 8-byte steps; status reports the free bytes in all, not
// the largest gap.
TEST_F(IopVpl, BlocksArePlacedFirstFit) {
    // 60 bytes are rounded up to 64, which the status reports as both total and free.
    const u32 id = u(create_vpl(60, 0x11, 0x22));
    const u32 base = kernel::g_vpls.at(id).base;
    EXPECT_EQ(vpl_status(id), (std::vector<u32>{0x11, 0x22, 64, 64, 0}));
    // 20 bytes are rounded up to 24, so the next block starts at base + 24.
    EXPECT_EQ(call_export("thvpool", 7, {id, 20}), s32(base));
    EXPECT_EQ(call_export("thvpool", 8, {id, 8}), s32(base + 24));
    EXPECT_EQ(call_export("thvpool", 9, {id, base}), 0);
    EXPECT_EQ(call_export("thvpool", 9, {id, base + 4}), 0) << "no block starts there: nothing changes";
    EXPECT_EQ(call_export("thvpool", 7, {id, 16}), s32(base));
    // In use are 0 to 16 and 24 to 32, which leaves gaps of 8 bytes at 16 and 32 bytes at 32: 40
    // in all, but not in one piece.
    EXPECT_EQ(call_export("thvpool", 7, {id, 40}), -400) << "40 bytes free, but the largest gap is 32";
    EXPECT_EQ(vpl_status(id), (std::vector<u32>{0x11, 0x22, 64, 40, 0}));
    EXPECT_EQ(call_export("thvpool", 12, {id, 0}), 0) << "no record to write";

    // A request of 0 takes 8 bytes; one near 4 GiB never fits (it must not round to 0 and then 8).
    kernel::Vpl &pool = kernel::g_vpls.at(id);
    // vpl_take answers 0 when nothing fits, where the export answers -400. Here the 8-byte gap at
    // base + 16 is the lowest one and is filled exactly.
    EXPECT_EQ(kernel::vpl_take(pool, 0), base + 16);
    EXPECT_EQ(pool.used.at(base + 16), 8u);
    // Rounding the first two up to a multiple of 8 in 32 bits would wrap to 0. The third does not
    // wrap but is negative when read as signed.
    for (const u32 huge : {0xFFFFFFF9u, 0xFFFFFFFFu, 0x80000000u}) {
        SCOPED_TRACE(huge);
        EXPECT_EQ(kernel::vpl_take(pool, huge), 0u);
        EXPECT_EQ(call_export("thvpool", 7, {id, huge}), -400);
    }
    // The blocks at base, base + 16 and base + 24; the refused requests added none.
    EXPECT_EQ(pool.used.size(), 3u);

    // Deleting an unknown variable pool is an error too, unlike deleting an unknown box or fixed
    // pool, which answers 0.
    for (const u32 n : {5u, 6u, 7u, 8u, 9u, 11u, 12u}) EXPECT_EQ(call_export("thvpool", n, {99, 8}), -411) << n;
    const s32 next = kernel::g_next_object;
    // The whole arena is a possible size, so the allocator is asked and reports that it has no
    // room. The size near 4 GiB is refused before that and prints nothing.
    std::string printed = iop_test::captured([&] { EXPECT_EQ(create_vpl(0x1E0000), -400); });
    EXPECT_EQ(printed, "[iop] out of memory allocating 0x1E0000\n");
    printed = iop_test::captured([&] { EXPECT_EQ(create_vpl(0xFFFFFFF9), -400); });
    EXPECT_EQ(printed, "") << "never asked of the allocator";
    EXPECT_EQ(kernel::g_next_object, next) << "no id taken";
}

// Waiters are served strictly in order: one whose request does not fit yet holds back those
// behind it, even those that would fit. A request near 4 GiB waits like any that does not fit.
TEST_F(IopVpl, WaitersAreServedStrictlyInOrder) {
    const u32 id = u(create_vpl(64));
    const u32 base = kernel::g_vpls.at(id).base;
    EXPECT_EQ(call_export("thvpool", 7, {id, 32}), s32(base));
    EXPECT_EQ(call_export("thvpool", 7, {id, 32}), s32(base + 32));
    Script &big = script({step("thvpool", 6, {id, 40}), note('b')});
    Script &small = script({step("thvpool", 6, {id, 8}), note('s')});
    run(100);
    EXPECT_EQ(vpl_status(id)[4], 2u);

    // This frees 32 bytes, enough for the 8 of the second waiter but not for the 40 of the first,
    // so neither is served.
    EXPECT_EQ(call_export("thvpool", 9, {id, base}), 0);
    run(100);
    EXPECT_TRUE(big.results.empty());
    EXPECT_TRUE(small.results.empty()) << "held back by the first waiter";
    // With all 64 bytes free, this one call serves both: 40 bytes at base, then 8 at base + 40,
    // leaving 16.
    EXPECT_EQ(call_export("thvpool", 9, {id, base + 32}), 0);
    run(100);
    EXPECT_EQ(first(big), s32(base));
    EXPECT_EQ(first(small), s32(base + 40));
    EXPECT_EQ(log, "bs");
    EXPECT_EQ(vpl_status(id), (std::vector<u32>{0, 0, 64, 16, 0}));

    // Deleting the pool: its waiters get -425 in order and its memory goes back.
    Script &huge = script({step("thvpool", 6, {id, 0xFFFFFFF9}), note('h')});
    Script &last = script({step("thvpool", 6, {id, 24}), note('l')});
    run(100);
    EXPECT_EQ(kernel::thread(huge.id)->wait_kind, kernel::WaitKind::Vpl);
    // Now 24 bytes are free from base + 40 up, just what the last waiter asks for. It still ends
    // with -425, because the request ahead of it never fits.
    EXPECT_EQ(call_export("thvpool", 9, {id, base + 40}), 0);
    EXPECT_TRUE(last.results.empty()) << "behind the request that never fits";
    const u32 free_before = kernel::free_total();
    EXPECT_EQ(call_export("thvpool", 5, {id}), 0);
    run(100);
    EXPECT_EQ(first(huge), -425);
    EXPECT_EQ(first(last), -425);
    EXPECT_EQ(log, "bshl");
    // The block of 40 bytes at base was never freed; deletion returns the pool's memory whatever
    // is still in use.
    EXPECT_EQ(kernel::free_total(), free_before + 256);
}

TEST_F(IopVpl, EntriesOfThreadsThatNoLongerWaitArePassedOver) {
    const u32 id = u(create_vpl(16));
    const u32 base = u(call_export("thvpool", 7, {id, 16}));
    Script &sleeper = script({step("thbase", 24)});
    run(100);
    // An entry here carries the requested size besides the thread id. If 8 bytes were taken for
    // the sleeper, the 16 of the real waiter behind it would no longer fit.
    kernel::g_vpls.at(id).waiters.push_back({sleeper.id, 8});
    Script &real = script({step("thvpool", 6, {id, 16})});
    run(100);
    EXPECT_EQ(call_export("thvpool", 9, {id, base}), 0);
    run(100);
    EXPECT_EQ(real.results, (std::vector<s32>{s32(base)}));
    EXPECT_EQ(kernel::g_vpls.at(id).used.size(), 1u) << "nothing taken for the sleeper";
    EXPECT_EQ(kernel::thread(sleeper.id)->wait_kind, kernel::WaitKind::Sleep);

    kernel::g_vpls.at(id).waiters.push_back({sleeper.id, 8});
    EXPECT_EQ(call_export("thvpool", 9, {id, base}), 0);
    // All 16 bytes are free and no one is waiting: the stale entry was dropped without a block
    // being taken for it.
    EXPECT_EQ(vpl_status(id), (std::vector<u32>{0, 0, 16, 16, 0}));
    EXPECT_TRUE(sleeper.results.empty());
}

}  // namespace pools_test
}  // namespace
