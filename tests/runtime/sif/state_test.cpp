// The "sif" state section and the link's end-of-run report, and a machine state of the IOP and the
// link saved while everything is in flight. Saves are loaded into an IOP booted afresh; older
// layouts (versions 4 and 6) come from a writer of those layouts here.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "ps2/memory.hpp"
#include "runtime/iop/disc_image.hpp"
#include "runtime/iop/harness.hpp"
#include "runtime/sif/ee_side.hpp"
#include "sif_link.hpp"
#include "state.hpp"

namespace {
namespace state_test {

using namespace sif_test;
namespace sif = ps2::sif;
namespace ikernel = ps2::iop::kernel;
namespace state = ps2::state;
using ps2::iop::Cpu;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr u32 kSaveVersion = 9;
constexpr u32 kFileio = 0x80000001;
constexpr u32 kIopheap = 0x80000003;
constexpr u32 kN = 0x80000595;
// IOP memory: a client record, a DMA list, a guest server record and its queue.
constexpr u32 kIopClient = 0x80000;
constexpr u32 kServer = 0x85000;
constexpr u32 kQueue = 0x85100;
constexpr u32 kHostStack = 0x88000;

// The sections of `write` saved, then loaded into a freshly booted IOP (or the running one) and
// saved again.
std::vector<u8> save(void (*write)(state::Stream &)) {
    state::Writer w;
    w.version = kSaveVersion;
    write(w);
    return w.take();
}

void load(const std::vector<u8> &bytes, void (*read)(state::Stream &), u32 version = kSaveVersion) {
    state::Reader r(bytes.data(), bytes.size());
    r.version = version;
    read(r);
    EXPECT_EQ(r.available(), 0u) << "the whole state is read";
}

std::string load_error(const std::vector<u8> &bytes) {
    try {
        load(bytes, sif::state);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

void machine(state::Stream &s) {
    ps2::iop::state(s);
    sif::state(s);
}

// An export called from the host on the live registers, with no thread running.
s32 iop_call(const char *library, u32 number, std::initializer_list<u32> args) {
    EXPECT_EQ(ikernel::current(), nullptr) << "a host call would run on a thread's registers";
    ps2::iop::g_cpu.r[ps2::iop::kSp] = kHostStack;
    return iop_test::call_export(library, number, args);
}

// --- A writer of the older layouts (versions 4 to 6) ------------------------------------------------

void old_server(state::Stream &s, u32 key, sif::Server e) {
    u8 builtin = e.builtin ? 1 : 0;
    s.value(key);
    s.value(builtin);
    s.value(e.sd);
    s.value(e.func);
    s.value(e.buff);
    s.value(e.qd);
}

std::vector<u8> old_layout(u32 version) {
    state::Writer w;
    w.tag("sif");
    w.value(sif::g_mainaddr);
    w.value(sif::g_msflag);
    w.value(sif::g_smflag);
    w.value(sif::g_ee_recv);
    w.value(sif::g_data_addr);
    u8 processed = sif::g_processed ? 1 : 0;
    w.value(processed);
    u32 count = static_cast<u32>(sif::g_outgoing.size());
    w.value(count);
    for (std::vector<u8> packet : sif::g_outgoing) w.vec(packet);
    count = static_cast<u32>(sif::g_servers.size());
    w.value(count);
    for (const auto &[key, e] : sif::g_servers) old_server(w, key, e);
    EXPECT_TRUE(sif::g_binds.empty() && sif::g_held_calls.empty() && sif::g_requests.empty());
    count = 0;
    w.value(count);  // binds
    w.value(count);  // held calls
    w.value(count);  // request queues
    w.map(sif::g_queue_threads);
    w.map(sif::g_cmd_handlers);
    w.bytes(sif::g_sreg.data(), sizeof sif::g_sreg);
    w.map(sif::g_iop_clients);
    w.value(sif::g_iop_rpc_id);
    w.value(sif::g_loop_stub);
    w.value(sif::g_finish_stub);
    w.value(sif::g_iop_dma_id);
    w.value(sif::g_ee_dma_id);
    u8 async = sif::g_fileio_async ? 1 : 0;
    w.value(async);
    w.value(sif::g_fileio_result);
    if (version >= 5) w.deque(sif::g_hle_replies);
    return w.take();
}

class SifState : public ::testing::Test {
protected:
    void SetUp() override {
        boot();
        init();
    }
};

// The EE has not taken the packet in its buffer when the state is saved, and another waits behind
// it: after the load the one behind goes out when the EE says it took the first.
TEST_F(SifState, AWaitingEndPacketIsDeliveredAfterTheLoadAtPacketProcessed) {
    send(bind_words(0x140000, kFileio));
    send(bind_words(0x140040, kIopheap));
    ASSERT_TRUE(delivered());
    ASSERT_EQ(sif::g_outgoing.size(), 1u);
    const std::vector<u8> saved = save(sif::state);

    iop_test::boot();
    load(saved, sif::state);
    EXPECT_EQ(save(sif::state), saved);
    const std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 2u) << "the packet in the buffer, then the one that waited";
    EXPECT_EQ(packets[0].word(28), 0x140000u);
    EXPECT_EQ(packets[1].word(28), 0x140040u);
    EXPECT_EQ(packets[1].word(36), kIopheap ^ sif::kBuiltinKey);
}

// States of versions 4 and 6 have no guest server tables and no request area: the tables are made
// from the servers, a fresh area is taken. Version 4 has no built-in replies due either.
TEST_F(SifState, OlderLayoutsRebuildTheGuestTablesAndTakeAFreshRequestArea) {
    for (const u32 version : {4u, 6u}) {
        SCOPED_TRACE(version);
        boot();
        init();
        sif::register_rpc(kServer, 0x4000, 0x1234, 0x82000, 0x4321, 0x83000, kQueue);
        const Client fileio = bind(0x140000, kFileio);
        call(fileio, 255, {}, 0x200000, 16);
        ASSERT_EQ(sif::g_hle_replies.size(), 1u) << "a built-in reply is due";
        const std::vector<u8> saved = old_layout(version);

        iop_test::boot();
        const u32 area = sif::g_iop_rpc_packets;
        sif::g_iop_rpc_next_packet = 5;
        sif::g_iop_rpc_packet_busy[3] = true;
        load(saved, sif::state, version);
        EXPECT_EQ(sif::g_guest_servers.size(), 1u);
        EXPECT_EQ(sif::g_guest_servers.at(kServer).sid, 0x4000u);
        EXPECT_EQ(sif::g_server_order.at(0x4000), std::vector<u32>{kServer});
        EXPECT_NE(sif::g_iop_rpc_packets, 0u);
        EXPECT_NE(sif::g_iop_rpc_packets, area) << "a new area";
        EXPECT_EQ(sif::g_iop_rpc_next_packet, 0u);
        EXPECT_FALSE(sif::g_iop_rpc_packet_busy[3]);
        EXPECT_EQ(sif::g_hle_replies.size(), version >= 5 ? 1u : 0u);
        const Client guest = bind(0x140040, 0x4000);
        EXPECT_EQ(guest.server, kServer) << "a bind finds the rebuilt guest server";
        EXPECT_EQ(guest.buff, 0x82000u);
        EXPECT_EQ(guest.cbuff, 0u) << "not stored before version 7";
    }
}

// An IOP client whose bind the EE answered with no server waits for its retry when the state is
// saved; the bind table is not saved, so after the load the retry makes a new entry with a new
// four-second deadline and sends the bind again.
TEST_F(SifState, ABindRetryAfterTheLoadWaitsFourSecondsMore) {
    ikernel::alloc(0x100, 2, kIopClient);
    CaptureStderr();
    EXPECT_EQ(iop_call("sifcmd", 15, {kIopClient, 0x6001, 0}), 0);
    const std::vector<Packet> binds = take();
    ASSERT_EQ(binds.size(), 1u);
    answer(binds[0]);
    advance_iop(10);
    ASSERT_TRUE(sif::g_iop_binds.at(kIopClient).said);
    const std::vector<u8> saved = save(machine);

    iop_test::boot();
    load(saved, machine);
    EXPECT_TRUE(sif::g_iop_binds.empty()) << "not part of the state";
    EXPECT_EQ(save(machine), saved);
    advance_iop(ikernel::usec_to_cycles(1000));
    ASSERT_TRUE(sif::g_iop_binds.contains(kIopClient));
    const sif::IopBind &b = sif::g_iop_binds.at(kIopClient);
    EXPECT_EQ(b.sid, 0x6001u);
    EXPECT_GT(b.deadline, ikernel::now() + ikernel::usec_to_cycles(3'990'000));
    EXPECT_LE(b.deadline, ikernel::now() + ikernel::usec_to_cycles(4'000'000));
    const std::vector<Packet> again = take();
    ASSERT_EQ(again.size(), 1u) << "the bind is sent again";
    EXPECT_EQ(again[0].command(), sif::kCmdBind);
    EXPECT_EQ(again[0].word(32), 0x6001u);
    const std::string err = GetCapturedStderr();
    const std::string line = "[sif] IOP bind to EE server 0x00006001 (client 0x00080000) waits for the server\n";
    ASSERT_NE(err.find(line), std::string::npos);
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "said once, before the save";
}

TEST_F(SifState, TheDumpSaysWhatIsPending) {
    sif::g_ee_commands.clear();
    sif::g_unhandled_commands.clear();
    sif::g_ee_binds.clear();
    CaptureStderr();
    sif::dump();
    EXPECT_EQ(GetCapturedStderr(), "[sif] 0 packets wait for the EE (processed 1)\n") << "nothing pending";

    sif::register_rpc(kServer, 0x4000, 0x1234, 0x82000, 0, 0, kQueue);
    sif::add_cmd_handler(0x00000012, 0x9000, 0);
    const Client guest = bind(0x140000, 0x4000);
    call(guest, 3, std::vector<u8>(16, 0), 0x200000, 16);  // queued: no thread serves it
    const Client pause = bind(0x140040, 0x80000596);
    call(pause, 1, {}, 0x200100, 4);  // never answered
    send(bind_words(0x140080, 0x5555));  // waits for its server
    send({16, 0, 0x80000077, 0});        // no handler: dropped
    send(bind_words(0x1400C0, kFileio));  // answered into the EE's buffer
    send(bind_words(0x140100, kFileio));  // answered behind it
    advance_iop(10);
    CaptureStderr();
    sif::dump();
    EXPECT_EQ(GetCapturedStderr(),
              "[sif] endpoint 0x80000596 call fn 1 is waiting for its reply\n"
              "[sif] queue 0x00085100 has 1 requests\n"
              "[sif] bind to 0x00005555 is waiting\n"
              "[sif] 1 packets wait for the EE (processed 0)\n"
              "[sif] commands from the EE: 0x80000009 x5 0x8000000A x2 0x80000077 x1\n"
              "[sif] of them with no IOP handler (dropped): 0x80000077 x1\n"
              "[sif] EE binds by server id: 0x00004000 x1 0x00005555 x1 0x80000001 x2 0x80000596 x1\n"
              "[sif] command handlers of IOP modules: 0x00000012 at 0x00009000\n"
              "[sif] RPC servers of IOP modules: 0x00004000 (function 0x00001234)\n");
}

// Counts larger than the data after them fail the load before anything is made for them, and a
// state that names a built-in server this program lacks is refused.
TEST_F(SifState, DamagedSectionsFailWithAnError) {
    const std::vector<u8> good = save(sif::state);
    // Offsets of the counts in a section with no packets and the built-in servers: the packets
    // after the tag, five words and a byte.
    const std::size_t packets = 8 + 5 * 4 + 1;
    const std::size_t servers = packets + 4;
    const std::size_t guest_servers = servers + 4 + sif::g_servers.size() * (4 + 1 + 7 * 4);
    struct Case {
        const char *what;
        std::size_t at;
        u32 value;
        std::string error;
    };
    const Case cases[] = {
        {"packets", packets, 0x40000000, "the sif section holds 1073741824 packets for the EE, more than its data"},
        {"servers", servers, 0xFFFFFFFF, "the sif section holds 4294967295 RPC servers, more than its data"},
        {"guest servers", guest_servers, 100'000, "the sif section holds 100000 RPC servers, more than its data"},
        {"server order", guest_servers + 4, 100'000, "state file is truncated"},
        {"binds", guest_servers + 8, 100'000, "the sif section holds 100000 waiting binds, more than its data"},
        {"held calls", guest_servers + 12, 100'000, "the sif section holds 100000 held calls, more than its data"},
        {"request queues", guest_servers + 16, 100'000,
         "the sif section holds 100000 request queues, more than its data"},
        {"taken requests", good.size() - 4 - 4 - 4, 100'000,
         "the sif section holds 100000 taken requests, more than its data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> bad = good;
        std::memcpy(bad.data() + c.at, &c.value, 4);
        EXPECT_EQ(load_error(bad), c.error);
    }

    // A queue with a request whose count is damaged.
    sif::register_rpc(kServer, 0x4000, 0x1234, 0x82000, 0, 0, kQueue);
    call(bind(0x140000, 0x4000), 3, std::vector<u8>(16, 0), 0x200000, 16);
    const std::vector<u8> queued = save(sif::state);
    // The queue's entry: its record address followed by its request count of 1.
    std::size_t count_at = std::string::npos;
    for (std::size_t i = 0; i + 8 <= queued.size(); ++i) {
        u32 key, n;
        std::memcpy(&key, queued.data() + i, 4);
        std::memcpy(&n, queued.data() + i + 4, 4);
        if (key == kQueue && n == 1) {
            count_at = i + 4;
            break;
        }
    }
    ASSERT_NE(count_at, std::string::npos);
    std::vector<u8> bad = queued;
    const u32 huge = 0x00FFFFFF;
    std::memcpy(bad.data() + count_at, &huge, 4);
    EXPECT_EQ(load_error(bad), "the sif section holds 16777215 requests in a queue, more than its data");

    sif::g_servers.erase(kIopheap);
    EXPECT_EQ(load_error(good), "an HLE RPC server is missing");
}

// --- A machine state with everything in flight ---------------------------------------------------------

class IopSaveLoad : public ::testing::Test {
protected:
    void SetUp() override {
        boot();
        iop_test::open_test_disc();
        init();
        fixture = iop_test::load_irx("sif_inflight");
        ASSERT_GT(fixture.id, 0);
        advance_iop(20'000);
        ASSERT_TRUE(sif::g_guest_servers.size() == 2) << "both servers registered";
    }
    u32 at(const char *name) const { return fixture.at(name); }
    s32 fixture_word(const char *name) const { return static_cast<s32>(iop_test::word(at(name))); }
    iop_test::Module fixture;
};

std::vector<u8> with_first_word(u32 value) {
    std::vector<u8> data(16, 0);
    std::memcpy(data.data(), &value, 4);
    return data;
}

TEST_F(IopSaveLoad, EverythingInFlightCompletesAfterTheLoadAsItWouldHaveWithoutIt) {
    constexpr u32 kTakerReply = 0x00200000;
    constexpr u32 kSlowReply = 0x00200100;
    constexpr u32 kChainData = 0x00300000;
    constexpr u32 kProgress = 0x00250000;
    // A running hardware timer.
    const s32 timer = iop_call("timrman", 4, {1, 32, 1});
    ASSERT_GT(timer, 0);
    EXPECT_EQ(iop_call("timrman", 23, {static_cast<u32>(timer)}), 0);
    // A request taken with sceSifGetNextRequest and held, and a thread inside sceSifExecRequest.
    const Client taker = bind(0x140000, 0x4002);
    const Client slow = bind(0x140040, 0x4003);
    ASSERT_NE(taker.server, 0u);
    ASSERT_NE(slow.server, 0u);
    call(taker, 5, with_first_word(100), kTakerReply, 16);
    call(slow, 7, with_first_word(200), kSlowReply, 16);
    advance_iop(1000);
    EXPECT_TRUE(take().empty());
    ASSERT_EQ(sif::g_taken.size(), 1u);
    ASSERT_EQ(sif::g_exec_return.size(), 1u);
    // A chain read in flight.
    const Client n = bind(0x140080, kN);
    const u32 big = ps2::disc::find("cdrom0:\\DATA\\BIG.BIN;1")->sector;
    std::vector<u8> chain(788, 0);
    const u32 entries[] = {big, 2, kChainData, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    std::memcpy(chain.data(), entries, sizeof entries);
    std::memcpy(chain.data() + 784, &kProgress, 4);
    call(n, 15, chain, 0x200200, 4);
    take();
    // An end packet in the EE's buffer and one behind it.
    send(bind_words(0x1400C0, kFileio));
    send(bind_words(0x140100, kIopheap));
    ASSERT_EQ(sif::g_outgoing.size(), 1u);
    advance_iop(100);
    ASSERT_EQ(ikernel::g_semas.at(fixture_word("sema")).waiters.size(), 1u);
    ASSERT_EQ(ikernel::g_mbxs.at(fixture_word("mbx")).waiters.size(), 1u);
    const s32 counter = iop_call("timrman", 10, {static_cast<u32>(timer)});
    ASSERT_GT(counter, 0);
    const u64 saved_at = ikernel::now();
    const std::vector<u8> saved = save(machine);

    iop_test::boot();
    load(saved, machine);
    EXPECT_EQ(save(machine), saved) << "loading and saving again gives the same bytes";
    EXPECT_EQ(ikernel::now(), saved_at);
    EXPECT_EQ(iop_call("timrman", 10, {static_cast<u32>(timer)}), counter) << "the counter goes on from its value";

    const std::vector<Packet> waiting = take();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[1].word(28), 0x140100u) << "the packet that waited goes out";

    EXPECT_EQ(iop_call("thsemap", 6, {static_cast<u32>(fixture_word("sema"))}), 0);
    EXPECT_EQ(iop_call("thmsgbx", 6, {static_cast<u32>(fixture_word("mbx")), 0xC0FFEE}), 0);
    EXPECT_EQ(iop_call("thsemap", 6, {static_cast<u32>(fixture_word("hold"))}), 0);
    EXPECT_EQ(iop_call("thsemap", 6, {static_cast<u32>(fixture_word("gate"))}), 0);
    advance_iop(ikernel::usec_to_cycles(2000));
    EXPECT_EQ(fixture_word("sema_result"), 0) << "the semaphore waiter was woken";
    EXPECT_EQ(fixture_word("mbx_result"), 0);
    EXPECT_EQ(fixture_word("message"), 0xC0FFEE) << "the receiver got the message";
    EXPECT_EQ(fixture_word("taken_done"), 1) << "the taken request was run after the load";
    EXPECT_EQ(fixture_word("exec_returns"), 1) << "sceSifExecRequest returned to its caller";
    EXPECT_EQ(word(kTakerReply), 105u);
    EXPECT_EQ(word(kSlowReply), 207u);
    const std::vector<Packet> ends = take();
    EXPECT_EQ(ends_for(ends, taker.address).size(), 1u);
    EXPECT_EQ(ends_for(ends, slow.address).size(), 1u);
    EXPECT_EQ(ends_for(ends, n.address).size(), 1u) << "the chain's reply";
    std::vector<u8> expected(2 * 2048);
    ASSERT_TRUE(ps2::disc::read(big, 2, expected.data()));
    EXPECT_EQ(std::memcmp(ps2::g_ram + kChainData, expected.data(), expected.size()), 0) << "the chain's data";
    EXPECT_EQ(word(kProgress), 2u * 2048);
    EXPECT_EQ(iop_call("timrman", 10, {static_cast<u32>(timer)}),
              counter + static_cast<s32>(ikernel::now() - saved_at));
}

}  // namespace state_test
}  // namespace
