// RPC over the link, from the EE's side: binds answered at once, at a later registration or after
// the 4-second wait; built-in calls with their delayed replies and the calls they hold; guest
// servers that serve on IOP threads from the loop stub; the wake-up of a queue's thread; calls that
// cannot be served; a call to an id that a guest took over from a built-in server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock.hpp"
#include "iop.hpp"
#include "iop/kernel.hpp"
#include "ps2/memory.hpp"
#include "runtime/iop/harness.hpp"
#include "runtime/sif/ee_side.hpp"
#include "sif_link.hpp"

namespace {
namespace rpc_test {

using namespace sif_test;
namespace sif = ps2::sif;
namespace ikernel = ps2::iop::kernel;
using ikernel::WaitKind;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// IOP memory of the tests: queue records, server records and the servers' buffers.
constexpr u32 kRecords = 0x80000;
// Shares its address with kRecords. SetUp reserves 0x20000 bytes from there, so 0x80000 to 0x9FFFF
// holds the queue, both server records and both buffers. A new record or buffer has to stay inside
// that block.
constexpr u32 kQueue = 0x80000;
constexpr u32 kServer = 0x80100;
// 0x80 bytes after kServer. The tests read a server record up to offset 64, so the two records do
// not run into each other.
constexpr u32 kOtherServer = 0x80180;
constexpr u32 kBuffer = 0x90000;
constexpr u32 kOtherBuffer = 0x94000;
// EE client records and receive areas.
constexpr u32 kClientA = 0x00140000;
constexpr u32 kClientB = 0x00140100;
// Some tests expect zeros in or just behind a reply area, so no other test data may be placed
// there.
constexpr u32 kReplyA = 0x00200000;
constexpr u32 kReplyB = 0x00210000;
// A built-in server of the tests.
constexpr u32 kBuiltin = 0x70000001;

// The values wrap at 256, so the pattern repeats every 256 bytes: with first = 3, byte 253 is 0
// again. A comparison cannot notice data shifted by a multiple of 256.
std::vector<u8> bytes_from(u8 first, u32 size) {
    std::vector<u8> bytes(size);
    for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(first + i);
    return bytes;
}

// Compares straight in EE memory without a range check, so address plus size has to stay inside
// it. An empty vector matches anywhere.
bool ee_holds(u32 address, const std::vector<u8> &bytes) {
    return std::memcmp(ps2::g_ram + address, bytes.data(), bytes.size()) == 0;
}

// Fixture that gives each test a booted system, the guest module with the server functions,
// reserved IOP memory for records, and an initialised link. Tests then act as the EE: they send
// packets or call through a bound Client, let time pass explicitly, and take the packets that came
// back.
class SifRpc : public ::testing::Test {
protected:
    // boot() has to come first, since the module, the reservation and the link set-up all build on
    // the state it leaves. One test also calls this by hand to start afresh inside a loop.
    void SetUp() override {
        boot();
        servers_ = iop_test::load("sif_servers");
        ikernel::alloc(0x20000, 2, kRecords);
        init();
    }
    u32 at(const char *name) const { return iop_test::address_of(servers_, name); }
    // A thread that serves `queue` from the loop stub, as one in sceSifRpcLoop does.
    s32 serve(u32 queue, s32 priority = 20) {
        const s32 id = iop_test::spawn(sif::g_loop_stub, priority);
        // The thread and the queue are tied in both directions: the thread's rpc_queue names the
        // queue it serves, and set_rpc_queue names the thread that a request on the queue should
        // wake. The new thread still needs IOP time to reach its wait, hence the advance_iop(100)
        // after most uses.
        ikernel::thread(id)->rpc_queue = queue;
        sif::set_rpc_queue(queue, id);
        return id;
    }
    std::vector<guest::Symbol> servers_;
};

// --- Binds -----------------------------------------------------------------------------------------------

TEST_F(SifRpc, ABindToABuiltInServerIsAnsweredAtOnce) {
    // The handler's result decides who finishes the call: true lets the link reply by itself,
    // false holds the call until complete_call.
    sif::register_hle_server(kBuiltin, [](u32, u32, u32, u32, u32) { return true; });
    const std::vector<u32> bind = bind_words(kClientA, kBuiltin);
    send(bind);
    const std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    // The end packet is 12 words, 48 bytes. Words 4 to 7 are copied from the request, and word 8
    // says which command ended. Word 9 is the server handle, here 0x70000001 ^ 0xACACACAC =
    // 0xDCACACAD. A guest server puts its record address there and its real buffer in word 10,
    // where a built-in one has a marker.
    const std::vector<u32> expected = {48,
                                       0,
                                       sif::kCmdEnd,
                                       0,
                                       bind[4],
                                       bind[5],
                                       bind[6],
                                       bind[7],
                                       sif::kCmdBind,
                                       kBuiltin ^ 0xACACACAC,
                                       0xDEADBEF0,
                                       0xDEADCAFE};
    for (u32 i = 0; i < expected.size(); ++i) EXPECT_EQ(packets[0].word(4 * i), expected[i]) << "word " << i;
    EXPECT_EQ(sif::g_ee_binds[kBuiltin], 1u);
}

TEST_F(SifRpc, ABindWaitsForItsServerToBeRegistered) {
    CaptureStderr();
    send(bind_words(kClientA, 0x1234));
    send(bind_words(kClientB, 0x1235));
    EXPECT_EQ(GetCapturedStderr(),
              "[sif] bind to 0x00001234 waits for the server\n"
              "[sif] bind to 0x00001235 waits for the server\n");
    advance(ps2::kEeHz / 1000);  // 1 ms
    EXPECT_TRUE(take().empty());

    // Only the bind to 0x1234 may be answered here. The one to 0x1235 stays pending, which the
    // single packet and its client word prove.
    sif::register_rpc(kServer, 0x1234, at("echo"), kBuffer, 0x5150, 0x777, kQueue);
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u) << "a guest registration answers";
    EXPECT_EQ(packets[0].word(28), kClientA);
    EXPECT_EQ(packets[0].word(36), kServer);
    EXPECT_EQ(packets[0].word(40), kBuffer);
    EXPECT_EQ(packets[0].word(44), 0x777u);
    // The guest's records, as sceSifRegisterRpc leaves them.
    EXPECT_EQ(iop_test::word(kServer), 0x1234u);
    EXPECT_EQ(iop_test::word(kServer + 4), at("echo"));
    EXPECT_EQ(iop_test::word(kServer + 8), kBuffer);
    EXPECT_EQ(iop_test::word(kServer + 16), 0x5150u);
    EXPECT_EQ(iop_test::word(kServer + 64), kQueue);
    // Offset 8 of the queue record is the head of its server chain, and offset 56 of a server
    // record links to the next server.
    EXPECT_EQ(iop_test::word(kQueue + 8), kServer) << "first of its queue";
    // No bind waits for 0x1236, so this registration must send nothing. The take() further down
    // would otherwise find two packets.
    sif::register_rpc(kOtherServer, 0x1236, at("silent"), 0, 0, 0, kQueue);
    EXPECT_EQ(iop_test::word(kServer + 56), kOtherServer) << "chained after the first";

    sif::register_hle_server(0x1235, [](u32, u32, u32, u32, u32) { return true; });
    packets = take();
    ASSERT_EQ(packets.size(), 1u) << "a built-in registration answers too";
    EXPECT_EQ(packets[0].word(28), kClientB);
    EXPECT_EQ(packets[0].word(36), 0x1235u ^ 0xACACACAC);
}

TEST_F(SifRpc, ABindWhoseServerNeverComesIsAnsweredWithServerZeroAfterFourSeconds) {
    CaptureStderr();
    send(bind_words(kClientA, 0x4321));
    // 0x46500000 is 1,179,648,000 EE cycles, 4 times 294,912,000. The timeout fires only once time
    // has gone past that point, so one more cycle makes the difference.
    advance(0x46500000);
    EXPECT_TRUE(take().empty()) << "exactly 4 seconds later";
    advance(1);
    EXPECT_EQ(GetCapturedStderr(),
              "[sif] bind to 0x00004321 waits for the server\n"
              "[sif] bind to 0x00004321 timed out\n");
    const std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].word(32), sif::kCmdBind);
    // A zero server handle is how the client learns that the bind failed. The packet is otherwise
    // an ordinary bind end, so the waiting client is released.
    EXPECT_EQ(packets[0].word(36), 0u);
    EXPECT_EQ(packets[0].word(40), 0u);
    EXPECT_EQ(packets[0].word(44), 0u);
    EXPECT_TRUE(sif::g_binds.empty());
}

// --- Built-in calls ---------------------------------------------------------------------------------------

struct Seen {
    u32 function, send, send_size, recv, recv_size;
    u64 iop_now;
    u32 client;
    bool operator==(const Seen &) const = default;
};

TEST_F(SifRpc, BuiltInCallsReplyInCallOrderFiftyMicrosecondsLater) {
    std::vector<Seen> seen;
    sif::register_hle_server(kBuiltin, [&](u32 f, u32 send, u32 size, u32 recv, u32 recv_size) {
        seen.push_back({f, send, size, recv, recv_size, ikernel::now(), sif::serving_client()});
        return true;
    });
    const Client a = bind(kClientA, kBuiltin);
    const Client b = bind(kClientB, kBuiltin);
    // Eight EE cycles make one IOP cycle: 8000 give 1000, and the 800 added below give another
    // 100. That is the 1100 expected as the handler's IOP time; without the catch-up it would read
    // 1000.
    advance(8000);
    ps2::g_base += 800;  // EE time the IOP has not seen yet: the call brings it up to date first

    // Two calls in one transfer list, each with its data sent to the data marker.
    const u32 data_a = put_words({1, 2, 3});
    // The receive address carries its top bit on purpose. The handler is expected to get plain
    // kReplyA, so the link has to strip it.
    const u32 call_a = put_words(call_words(a, 7, 12, 0x80000000 | kReplyA, 8));
    const u32 data_b = put_words({4});
    const u32 call_b = put_words(call_words(b, 9, 4, kReplyB, 4));
    // Each data transfer comes before its call packet, because the call is handled when its packet
    // arrives. Both calls use the same marker as destination, so the link must pair each call with
    // the data sent just ahead of it.
    dma({{data_a, a.buff, 12},
         {call_a, sif::kCommandBuffer, 56},
         {data_b, b.buff, 4},
         {call_b, sif::kCommandBuffer, 56}});
    // The send argument is the EE source address of the data, not the marker it was sent to.
    const std::vector<Seen> expected = {{7, data_a, 12, kReplyA, 8, 1100, kClientA},
                                        {9, data_b, 4, kReplyB, 4, 1100, kClientB}};
    EXPECT_EQ(seen, expected);

    // A timed job fires in the first catch-up that goes past its time.
    const u64 delay = ikernel::usec_to_cycles(50);
    // Both handlers ran at IOP time 1100, so this stops exactly at 1100 + delay, and the single
    // cycle after it triggers the replies.
    advance_iop(delay);
    EXPECT_FALSE(delivered()) << "not before 50 microseconds have passed";
    advance_iop(1);
    ASSERT_TRUE(delivered());
    EXPECT_EQ(sif::g_outgoing.size(), 1u) << "the second waits for the EE to take the first";
    // Taking the first packet frees the way for the second, so both arrive without more time
    // passing.
    const std::optional<Packet> first = next();
    const std::optional<Packet> second = next();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(delivered());
    EXPECT_EQ(first->word(28), kClientA);
    EXPECT_EQ(second->word(28), kClientB);
    for (const Packet *p : {&*first, &*second}) {
        EXPECT_EQ(p->word(32), sif::kCmdCall);
        EXPECT_EQ(p->word(36), 0u);
    }
    EXPECT_TRUE(sif::g_held_calls.empty());
}

// Two EE clients with calls to one server in flight: each held call is completed by its client.
TEST_F(SifRpc, HeldCallsOfTwoClientsEachGetTheirOwnEndPacket) {
    std::vector<u32> clients;
    sif::register_hle_server(kBuiltin, [&](u32, u32, u32, u32, u32) {
        clients.push_back(sif::serving_client());
        // False leaves the call held, with no timed reply.
        return false;
    });
    const Client a = bind(kClientA, kBuiltin);
    const Client b = bind(kClientB, kBuiltin);
    call(a, 1, bytes_from(1, 16), kReplyA, 16);
    call(b, 1, bytes_from(2, 16), kReplyB, 16);
    EXPECT_EQ(clients, (std::vector<u32>{kClientA, kClientB}));
    // 10 ms, far beyond the 50 microseconds after which an unheld call would have been answered.
    advance(ps2::kEeHz / 100);
    EXPECT_TRUE(take().empty()) << "held";

    // B called last but is completed first, so a match by arrival order would send the wrong
    // client's packet.
    sif::complete_call(kBuiltin, kClientB);
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].word(28), kClientB) << "completed first";
    sif::complete_call(kBuiltin, kClientA);
    packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].word(28), kClientA);
    // Completing with nothing held must do nothing, both with and without a client.
    sif::complete_call(kBuiltin);
    sif::complete_call(kBuiltin, kClientA);
    EXPECT_TRUE(take().empty()) << "nothing held any more";

    call(a, 2, {}, 0, 0);
    call(b, 2, {}, 0, 0);
    sif::complete_call(kBuiltin);
    packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].word(28), kClientA) << "without a client, the oldest";
}

// --- Guest servers -----------------------------------------------------------------------------------------

TEST_F(SifRpc, GuestServersAnswerFromTheirThread) {
    // Two servers share one queue and so one thread, which has to pick the right function and
    // buffer for each request.
    sif::register_rpc(kServer, 0x2345, at("echo"), kBuffer, 0, 0, kQueue);
    sif::register_rpc(kOtherServer, 0x2346, at("silent"), kOtherBuffer, 0, 0, kQueue);
    const s32 thread = serve(kQueue);
    // Lets the thread run until it blocks in the loop; before that it would not be in the Sif wait
    // checked next.
    advance_iop(100);
    ASSERT_EQ(ikernel::thread(thread)->status, ikernel::kWait);
    EXPECT_EQ(ikernel::thread(thread)->wait_kind, WaitKind::Sif);

    const Client echo = bind(kClientA, 0x2345);
    ASSERT_EQ(echo.server, kServer);
    ASSERT_EQ(echo.buff, kBuffer);
    // 38 is not a multiple of four, so the reply covers 40 bytes and the check for untouched
    // memory starts at offset 40.
    const std::vector<u8> data = bytes_from(0x41, 38);
    call(echo, 3, data, kReplyA, 38);
    advance_iop(1000);
    std::vector<Packet> packets = ends_for(take(), kClientA);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].word(32), sif::kCmdCall);
    EXPECT_TRUE(ee_holds(kReplyA, data)) << "the echo";
    EXPECT_TRUE(ee_holds(kReplyA + 40, std::vector<u8>(16, 0))) << "the reply is the receive size rounded to words";

    const Client silent = bind(kClientB, 0x2346);
    call(silent, 1, data, kReplyB, 16);
    advance_iop(1000);
    packets = ends_for(take(), kClientB);
    ASSERT_EQ(packets.size(), 1u) << "an end packet without data";
    EXPECT_TRUE(ee_holds(kReplyB, std::vector<u8>(16, 0)));
    EXPECT_EQ(ikernel::thread(thread)->wait_kind, WaitKind::Sif) << "back in the loop";
    EXPECT_TRUE(sif::g_held_calls.empty());
}

TEST_F(SifRpc, ASendSizeOfOneSnapshotsSixteenBytes) {
    sif::register_rpc(kServer, 0x2345, at("echo"), kBuffer, 0, 0, kQueue);  // no thread serves it yet
    const Client c = bind(kClientA, 0x2345);
    // One byte is rounded up to 16 for the copy, while the request keeps the original size of 1.
    // With no thread on the queue, the request stays there to be inspected.
    call(c, 4, {0x99}, kReplyA, 4);
    const std::deque<sif::Request> &queue = sif::g_requests[kQueue];
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().size, 1u);
    EXPECT_EQ(queue.front().data.size(), 16u);
    EXPECT_EQ(queue.front().data[0], 0x99);
    EXPECT_EQ(queue.front().call.function, 4u);
}

// Who a request wakes: the thread of the queue, by what it is doing.
TEST_F(SifRpc, ARequestWakesTheQueuesThreadByWhatItDoes) {
    struct Case {
        const char *what;
        u32 status;
        WaitKind kind;
        u32 rpc_queue;
        u32 status_after;
        s32 wakeups_after;
    };
    // A thread in a Sif wait becomes ready whatever its rpc_queue. A sleeping one becomes ready
    // only if it is not marked as serving this queue. In any other state listed here the wake-up
    // is counted instead, unless the thread already serves the queue, when nothing changes.
    const Case cases[] = {
        {"waiting in the loop", ikernel::kWait, WaitKind::Sif, kQueue, ikernel::kReady, 0},
        {"waiting for the link otherwise", ikernel::kWait, WaitKind::Sif, 0, ikernel::kReady, 0},
        {"asleep", ikernel::kWait, WaitKind::Sleep, 0, ikernel::kReady, 0},
        {"asleep while it serves this queue", ikernel::kWait, WaitKind::Sleep, kQueue, ikernel::kWait, 0},
        {"waiting for a semaphore", ikernel::kWait, WaitKind::Sema, 0, ikernel::kWait, 1},
        {"running", ikernel::kReady, WaitKind::None, 0, ikernel::kReady, 1},
        {"running, serving this queue", ikernel::kReady, WaitKind::None, kQueue, ikernel::kReady, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case afresh, so that no request, thread or wake-up count carries over from
        // the one before.
        SetUp();
        sif::register_rpc(kServer, 0x2345, at("echo"), 0, 0, 0, kQueue);
        // The thread is only created, and its state is then written by hand. No IOP time passes
        // before the checks, so they see just what the request itself changed.
        const s32 id = ikernel::create_thread(at("echo"), 0x100, 30, 0, 0, 0);
        ikernel::Thread &t = *ikernel::thread(id);
        t.status = c.status;
        t.wait_kind = c.kind;
        t.rpc_queue = c.rpc_queue;
        sif::set_rpc_queue(kQueue, id);
        // A Client made by hand skips the bind; the guest server's handle is simply the address of
        // its record.
        call(Client{kClientA, kServer, 0, 0}, 1, {}, 0, 0);
        EXPECT_EQ(t.status, c.status_after);
        EXPECT_EQ(t.wakeups, c.wakeups_after);
        EXPECT_EQ(sif::g_requests[kQueue].size(), 1u);
    }
}

// A thread that sleeps before it enters the loop (as a server that takes its requests itself does)
// is woken by a request and serves it.
TEST_F(SifRpc, ARequestWakesASleepingServerThread) {
    const u32 sleep = iop_test::builtin([](ps2::iop::Cpu &cpu) { ikernel::block(cpu, WaitKind::Sleep, 0); });
    const u32 serve_queue = iop_test::builtin([](ps2::iop::Cpu &cpu) {
        // Until this runs, the thread's rpc_queue does not name the queue. That is why a request
        // can wake it from its sleep, as in the "asleep" case of the table above.
        ikernel::current()->rpc_queue = cpu.r[ps2::iop::kA0];
        sif::rpc_loop(cpu);
    });
    const s32 id = iop_test::spawn(at("sleep_then_serve"), 20, sleep, serve_queue);
    // The third argument is put into the register directly, and must be there before the thread
    // first runs.
    ikernel::thread(id)->regs.r[ps2::iop::kA2] = kQueue;
    sif::set_rpc_queue(kQueue, id);
    sif::register_rpc(kServer, 0x2345, at("echo"), kBuffer, 0, 0, kQueue);
    advance_iop(100);
    ASSERT_EQ(ikernel::thread(id)->wait_kind, WaitKind::Sleep);

    const Client c = bind(kClientA, 0x2345);
    const std::vector<u8> data = bytes_from(7, 24);
    call(c, 2, data, kReplyA, 24);
    EXPECT_EQ(ikernel::thread(id)->status, ikernel::kReady) << "woken";
    advance_iop(1000);
    EXPECT_EQ(ends_for(take(), kClientA).size(), 1u);
    EXPECT_TRUE(ee_holds(kReplyA, data));
    EXPECT_EQ(ikernel::thread(id)->wait_kind, WaitKind::Sif) << "now in the loop";
}

TEST_F(SifRpc, CallsThatCannotBeServed) {
    // IOP memory ends at 0x200000, so this buffer has room for 0x800 bytes.
    sif::register_rpc(kServer, 0x2345, at("echo"), 0x1FF800, 0, 0, kQueue);
    const s32 thread = serve(kQueue);
    advance_iop(100);
    struct Case {
        const char *what;
        u32 server, function, send_size;
        std::string message;
        bool answered;
    };
    // Sizes are rounded up to 16 before the check. 0xFFFFFFF1 + 15 wraps to 0 in 32 bits, and
    // 0x801 becomes 0x810, which would end at 0x200010. These two get no end packet at all, while
    // a call to an unknown server is ended with a zero result.
    const Case cases[] = {
        {"a send size that overflows", kServer, 5, 0xFFFFFFF1,
         "[sif] reject RPC fn 5: send size 0xFFFFFFF1 overflows alignment\n", false},
        {"more data than the buffer has room for", kServer, 6, 0x801,
         "[sif] reject RPC fn 6: guest server 0x00080100 buffer 0x001FF800 size 0x810 exceeds IOP RAM\n", false},
        {"an unknown server", 0x12345678, 7, 0, "[sif] call 7 to unknown endpoint 0x12345678\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStderr();
        send(call_words(Client{kClientA, c.server, 0, 0}, c.function, c.send_size, kReplyA, 16));
        advance_iop(1000);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        const std::vector<Packet> packets = take();
        EXPECT_EQ(packets.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(packets[0].word(32), sif::kCmdCall);
            EXPECT_EQ(packets[0].word(36), 0u);
        }
        EXPECT_EQ(ikernel::thread(thread)->wait_kind, WaitKind::Sif) << "the server thread saw nothing";
    }
}

// A guest server that took an id over from a built-in one gets the data the EE sent to the data
// marker, no more than fits its buffer in IOP memory.
TEST_F(SifRpc, ACallToATakenOverIdIsCutToTheGuestsBuffer) {
    sif::register_hle_server(kBuiltin, [](u32, u32, u32, u32, u32) { return true; });
    const Client c = bind(kClientA, kBuiltin);  // bound while the id is built-in
    ASSERT_EQ(c.buff, sif::kDataMarker);
    // The last 0x1000 bytes of IOP memory, so the 0x300000 bytes sent must be cut to 0x1000.
    constexpr u32 kTop = 0x1FF000;
    ikernel::alloc(0x1000, 2, kTop);
    // The client keeps the handle and marker from its built-in bind. Its calls must still reach
    // this guest server, which now owns the id.
    sif::register_rpc(kServer, kBuiltin, at("echo"), kTop, 0, 0, kQueue);
    serve(kQueue);
    advance_iop(100);

    const std::vector<u8> data = bytes_from(3, 0x300000);  // more than all of IOP memory
    CaptureStderr();
    call(c, 1, data, kReplyA, 0x100);
    EXPECT_EQ(GetCapturedStderr(),
              "[iop] SIF RPC data: 0x001FF000 size 0x300000 reaches past the end of memory, cut to fit\n");
    // Checked before IOP time advances, while the request is still queued; afterwards the server
    // thread will have consumed it.
    ASSERT_EQ(sif::g_requests[kQueue].size(), 1u);
    EXPECT_EQ(sif::g_requests[kQueue].front().data.size(), 0x1000u);
    advance_iop(1000);
    EXPECT_EQ(ends_for(take(), kClientA).size(), 1u);
    EXPECT_TRUE(ee_holds(kReplyA, std::vector<u8>(data.begin(), data.begin() + 0x100)));
    EXPECT_EQ(std::memcmp(ps2::iop::g_ram + kTop, data.data(), 0x1000), 0);
}

// --- Timed jobs ------------------------------------------------------------------------------------------

TEST_F(SifRpc, AJobCallsAGuestFunctionLater) {
    std::vector<u32> seen;
    const u32 fn = iop_test::builtin([&](ps2::iop::Cpu &cpu) {
        seen.push_back(cpu.r[ps2::iop::kA0]);
        seen.push_back(cpu.r[ps2::iop::kA1]);
    });
    // The first job value is the function and the second reaches it in A0. The third, 0x5678, is
    // not passed on: A1 is expected to be 0.
    ikernel::schedule(ikernel::now() + 32, {sif::kJobGuestCall, {fn, 0x1234, 0x5678, 0}});
    // Lands exactly on the job's time, which is not enough; the 33rd cycle runs it.
    advance_iop(32);
    EXPECT_TRUE(seen.empty());
    advance_iop(1);
    EXPECT_EQ(seen, (std::vector<u32>{0x1234, 0}));
}

}  // namespace rpc_test
}  // namespace
