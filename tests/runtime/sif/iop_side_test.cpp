// The SIF libraries of the IOP side, sifman and sifcmd, against an EE side played from host code
// that answers the IOP's binds and calls: IOP clients of EE servers (binds, calls, the request
// area's slots, the bind retry), the IOP's commands and DMA to the EE, and guest servers registered
// and served by the game's modules, among them a gcc-built IRX.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "ps2/memory.hpp"
#include "runtime/iop/harness.hpp"
#include "runtime/sif/ee_side.hpp"
#include "sif_link.hpp"

namespace {
namespace iop_side_test {

using namespace sif_test;
namespace sif = ps2::sif;
namespace ikernel = ps2::iop::kernel;
using ps2::iop::Cpu;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// IOP memory of the tests: client records, send data, a receive area, packets, a DMA list, a stack
// for calls from the host, a server and its queue.
constexpr u32 kClient = 0x80000;
constexpr u32 kOtherClient = 0x80040;
constexpr u32 kSendData = 0x81000;
constexpr u32 kRecvIop = 0x82000;
constexpr u32 kPacket = 0x83000;
constexpr u32 kIopList = 0x84000;
constexpr u32 kServer = 0x85000;
constexpr u32 kQueue = 0x85100;
constexpr u32 kHostStack = 0x88000;
// EE memory the EE's servers use.
constexpr u32 kEeServerBuffer = 0x300000;

// Places an export's arguments as the caller's convention has them: a0-a3, then sp + 16 onwards.
void place(Cpu &c, const std::vector<u32> &args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i < 4)
            c.r[ps2::iop::kA0 + i] = args[i];
        else
            ps2::iop::write32(c.r[ps2::iop::kSp] + 4 * static_cast<u32>(i), args[i]);
    }
}

// An export called from the host on the live registers (no thread runs it).
s32 iop_call(const char *library, u32 number, const std::vector<u32> &args) {
    Cpu &c = ps2::iop::g_cpu;
    c.r[ps2::iop::kSp] = kHostStack;
    place(c, args);
    ps2::iop::call_hle(c, iop_test::export_id(library, number));
    return static_cast<s32>(c.r[ps2::iop::kV0]);
}

// A script step that calls an export with its arguments in a frame of its own.
ps2::iop::HleFn iop_step(const char *library, u32 number, std::vector<u32> args) {
    return [library, number, args](Cpu &c) {
        c.r[ps2::iop::kSp] -= 64;
        place(c, args);
        ps2::iop::call_hle(c, iop_test::export_id(library, number));
    };
}

// The packets of one command id among `packets`.
std::vector<Packet> of(const std::vector<Packet> &packets, u32 command) {
    std::vector<Packet> found;
    for (const Packet &p : packets)
        if (p.command() == command) found.push_back(p);
    return found;
}

class SifIop : public ::testing::Test {
protected:
    void SetUp() override {
        boot();
        ikernel::alloc(0x10000, 2, kClient);
        init();
    }
    // A thread running the steps; its results are the steps' v0s.
    iop_test::Script &script(std::vector<ps2::iop::HleFn> steps) {
        iop_test::Script &s = scripts_.emplace_back();
        s.steps = std::move(steps);
        iop_test::spawn_script(s, 10);
        return s;
    }
    std::deque<iop_test::Script> scripts_;
};

// --- IOP clients of EE servers ------------------------------------------------------------------------

TEST_F(SifIop, ABindAndACallWaitForTheEeAndCheckStatFollowsTheCall) {
    EXPECT_EQ(iop_call("sifcmd", 18, {kClient}), 0) << "a fresh client";
    for (u32 i = 0; i < 8; ++i) iop_test::put_word(kSendData + 4 * i, 0x1000 + i);
    iop_test::Script &s = script({iop_step("sifcmd", 15, {kClient, 0x5000, 0}),
                                  iop_step("sifcmd", 16, {kClient, 7, 0, kSendData, 32, kRecvIop, 16, 0, 0})});
    advance_iop(100);
    std::vector<Packet> binds = of(take(), sif::kCmdBind);
    ASSERT_EQ(binds.size(), 1u);
    const u32 area = sif::g_iop_rpc_packets;
    const std::vector<u32> bind = {36, 0, sif::kCmdBind, 0, 5, area, 1, kClient, 0x5000};
    for (u32 i = 0; i < bind.size(); ++i) EXPECT_EQ(binds[0].word(4 * i), bind[i]) << "bind word " << i;
    EXPECT_TRUE(s.results.empty()) << "the thread waits for the EE";

    answer(binds[0], 0xE0001, kEeServerBuffer, 0x310000);
    advance_iop(100);
    ASSERT_EQ(s.results.size(), 1u);
    EXPECT_EQ(s.results[0], 0);
    EXPECT_EQ(iop_test::word(kClient + 36), 0xE0001u);
    EXPECT_EQ(iop_test::word(kClient + 20), kEeServerBuffer);
    EXPECT_EQ(iop_test::word(kClient + 24), 0x310000u);

    const std::vector<Packet> calls = of(take(), sif::kCmdCall);
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<u32> call = {(32 << 8) | 56, kEeServerBuffer, sif::kCmdCall, 0, 0x10005, area + 64, 2, kClient,
                                   7, 32, kRecvIop, 16, 1, 0xE0001};
    for (u32 i = 0; i < call.size(); ++i) EXPECT_EQ(calls[0].word(4 * i), call[i]) << "call word " << i;
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(word(kEeServerBuffer + 4 * i), 0x1000 + i) << "the send data is in the EE";
    EXPECT_EQ(iop_call("sifcmd", 18, {kClient}), 1) << "while the call waits";

    answer(calls[0]);
    advance_iop(100);
    EXPECT_EQ(s.results.size(), 2u);
    EXPECT_EQ(iop_call("sifcmd", 18, {kClient}), 0) << "after its end packet";
    EXPECT_EQ(iop_test::word(kClient), 0u);
    EXPECT_FALSE(sif::g_iop_rpc_packet_busy[0] || sif::g_iop_rpc_packet_busy[1]) << "both slots are free again";
}

TEST_F(SifIop, NoWaitCallsHoldTheirSlotsUntilTheEeFreesThem) {
    // One call whose receive data frees its slot, then 31 without receive data: the area is full.
    EXPECT_EQ(iop_call("sifcmd", 16, {kOtherClient, 1, 1, 0, 0, kRecvIop, 16, 0, 0}), 0);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(iop_call("sifcmd", 16, {kClient, 2, 1, 0, 0, 0, 0, 0, 0}), 0) << i;
    EXPECT_EQ(iop_test::word(kOtherClient + 8), 0xFFFFFFFFu) << "marked as a call that does not wait";
    CaptureStderr();
    EXPECT_EQ(iop_call("sifcmd", 16, {kClient, 3, 1, 0, 0, 0, 0, 0, 0}), -1) << "the 33rd";
    EXPECT_EQ(GetCapturedStderr(), "[sif:iop-rpc] no free IOP request packet\n");
    EXPECT_EQ(of(take(), sif::kCmdCall).size(), 32u);

    EXPECT_EQ(iop_call("sifcmd", 18, {kOtherClient}), 1);
    const u32 data = put_words({1, 2, 3, 4});
    dma({{data, kRecvIop, 16}});
    EXPECT_EQ(iop_call("sifcmd", 18, {kOtherClient}), 0) << "its receive data came before any end packet";
    EXPECT_EQ(iop_call("sifcmd", 16, {kClient, 4, 1, 0, 0, 0, 0, 0, 0}), 0) << "its slot is free";
}

TEST_F(SifIop, CallDataIsCheckedAgainstTheEeBufferAndCutAtTheEndOfIopMemory) {
    iop_test::put_word(kClient + 36, 0xE0001);
    CaptureStderr();
    EXPECT_EQ(iop_call("sifcmd", 16, {kClient, 1, 1, kSendData, 16, 0, 0, 0, 0}), -1) << "no EE buffer";
    iop_test::put_word(kClient + 20, 0x1FFFFF0);
    EXPECT_EQ(iop_call("sifcmd", 16, {kClient, 1, 1, kSendData, 32, 0, 0, 0, 0}), -1) << "past the EE buffer's memory";
    EXPECT_EQ(GetCapturedStderr(),
              "[sif:iop-rpc] reject fn 1 client 0x00080000 EE buffer 0x00000000 send 0x00000010 from IOP 0x00081000\n"
              "[sif:iop-rpc] reject fn 1 client 0x00080000 EE buffer 0x01FFFFF0 send 0x00000020 from IOP 0x00081000\n");
    EXPECT_TRUE(take().empty()) << "nothing sent";

    iop_test::put_word(kClient + 20, kEeServerBuffer);
    ps2::iop::write32(0x1FFFF8, 0xAAAA0001);
    ps2::iop::write32(0x1FFFFC, 0xAAAA0002);
    std::memset(ps2::g_ram + kEeServerBuffer, 0xEE, 32);
    CaptureStderr();
    EXPECT_EQ(iop_call("sifcmd", 16, {kClient, 1, 1, 0x1FFFF8, 32, 0, 0, 0, 0}), 0);
    const std::string report = GetCapturedStderr();
    EXPECT_NE(report.find("sceSifCallRpc data"), std::string::npos) << report;
    EXPECT_NE(report.find("cut to fit"), std::string::npos) << report;
    EXPECT_EQ(word(kEeServerBuffer), 0xAAAA0001u);
    EXPECT_EQ(word(kEeServerBuffer + 4), 0xAAAA0002u);
    EXPECT_EQ(word(kEeServerBuffer + 8), 0xEEEEEEEEu) << "only what lies inside IOP memory";
    const std::vector<Packet> calls = of(take(), sif::kCmdCall);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].word(36), 32u) << "the call names the size it was given";
}

TEST_F(SifIop, ABindIsRetriedWhileTheEeHasNoServerAndEndsBoundOrTimedOut) {
    iop_test::Script &s = script({iop_step("sifcmd", 15, {kClient, 0x6000, 0})});
    advance_iop(100);
    CaptureStderr();
    answer(of(take(), sif::kCmdBind).at(0));  // server 0: not there yet
    advance_iop(ikernel::usec_to_cycles(1000) + 10);
    answer(of(take(), sif::kCmdBind).at(0));  // retried; still nothing, and no second line
    advance_iop(ikernel::usec_to_cycles(1000) + 10);
    answer(of(take(), sif::kCmdBind).at(0), 0xE0002, kEeServerBuffer, 0);
    advance_iop(100);
    EXPECT_EQ(GetCapturedStderr(),
              "[sif] IOP bind to EE server 0x00006000 (client 0x00080000) waits for the server\n"
              "[sif] IOP bind to EE server 0x00006000 (client 0x00080000) bound to 0x000E0002\n");
    EXPECT_EQ(s.results, std::vector<s32>{0});
    EXPECT_EQ(iop_test::word(kClient + 36), 0xE0002u);

    iop_test::Script &late = script({iop_step("sifcmd", 15, {kOtherClient, 0x6001, 0})});
    advance_iop(100);
    CaptureStderr();
    answer(of(take(), sif::kCmdBind).at(0));
    advance_iop(ikernel::usec_to_cycles(1000) + 10);
    sif::g_iop_binds.at(kOtherClient).deadline = ikernel::now();  // four seconds have passed
    answer(of(take(), sif::kCmdBind).at(0));
    advance_iop(100);
    EXPECT_EQ(GetCapturedStderr(),
              "[sif] IOP bind to EE server 0x00006001 (client 0x00080040) waits for the server\n"
              "[sif] IOP bind to EE server 0x00006001 (client 0x00080040) timed out\n");
    EXPECT_EQ(late.results, std::vector<s32>{0});
    EXPECT_EQ(iop_test::word(kOtherClient + 36), 0u) << "bound to no server";
    EXPECT_TRUE(take().empty()) << "no more retries";
}

// --- Commands and DMA to the EE ----------------------------------------------------------------------

TEST_F(SifIop, CommandsAndDmaReachTheEeInOrder) {
    sif::g_ee_recv = 0;  // the EE takes nothing until it names its buffer again
    for (u32 i = 0; i < 8; ++i) iop_test::put_word(kPacket + 4 * i, 0xC0DE0000 + i);
    for (u32 i = 0; i < 8; ++i) iop_test::put_word(kSendData + 4 * i, 0xDA7A0000 + i);
    EXPECT_EQ(iop_call("sifcmd", 12, {0x80000123, kPacket, 16, 0, 0, 0}), 1) << "a header-only packet";
    CaptureStderr();
    EXPECT_EQ(iop_call("sifcmd", 12, {0x80000124, kPacket, 12, 0, 0, 0}), 0) << "shorter than its header";
    EXPECT_NE(GetCapturedStderr().find("sceSifSendCmd packet"), std::string::npos);
    EXPECT_EQ(iop_call("sifcmd", 12, {0x80000125, kPacket, 20, kSendData, 0x320000, 32}), 1) << "with data";
    const std::vector<u32> list = {kSendData, 0x330000, 16, 0, kSendData + 16, 0x340000, 16, 0x4};
    for (u32 i = 0; i < list.size(); ++i) iop_test::put_word(kIopList + 4 * i, list[i]);
    CaptureStderr();
    EXPECT_EQ(iop_call("sifman", 7, {kIopList, 2}), 1) << "the IOP's first transfer";
    EXPECT_EQ(iop_call("sifman", 7, {kIopList + 16, 1}), 2);
    EXPECT_NE(GetCapturedStderr().find("asks for the EE's SIF0 interrupt (attr 0x4"), std::string::npos);
    EXPECT_EQ(word(0x330000), 0xDA7A0000u);
    EXPECT_EQ(word(0x340000), 0xDA7A0004u);
    EXPECT_EQ(word(0x320000 + 28), 0xDA7A0007u) << "a command's data";

    init();
    advance(1);  // the next pump delivers what waits
    const std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 4u) << "two commands, then one SIF0 interrupt per transfer asking for one";
    EXPECT_EQ(packets[0].bytes.size(), 16u);
    EXPECT_EQ(packets[0].word(0), 16u);
    EXPECT_EQ(packets[0].command(), 0x80000123u);
    EXPECT_EQ(packets[0].word(12), 0xC0DE0003u) << "the option stays as written";
    EXPECT_EQ(packets[1].word(0), (32u << 8) | 20);
    EXPECT_EQ(packets[1].word(4), 0x320000u);
    EXPECT_EQ(packets[1].word(16), 0xC0DE0004u);
    EXPECT_TRUE(packets[2].bytes.empty() && packets[3].bytes.empty()) << "interrupts bring no packet";

    // A packet of more than 255 bytes goes whole, its size byte wrapped.
    for (u32 i = 4; i < 75; ++i) iop_test::put_word(kPacket + 4 * i, 0xB16B0000 + i);
    EXPECT_EQ(iop_call("sifcmd", 12, {0x80000126, kPacket, 300, 0, 0, 0}), 1);
    ASSERT_TRUE(delivered());
    EXPECT_EQ(word(kRecv) & 0xFF, 300u & 0xFF);
    EXPECT_EQ(word(kRecv + 296), 0xB16B0000u + 74);
}

// A count whose list would be larger than IOP memory (the smallest such: 0x20001 entries) is refused
// whole with id 0: nothing reaches the EE and no id is taken.
TEST_F(SifIop, ADmaListLargerThanIopMemoryIsRefused) {
    const std::vector<u32> list = {kSendData, 0x330000, 16, 0};
    for (u32 i = 0; i < list.size(); ++i) iop_test::put_word(kIopList + 4 * i, list[i]);
    iop_test::put_word(kSendData, 0xDA7A0000);
    for (const char *name : {"sceSifSetDma", "sceSifSetDmaIntr"}) {
        SCOPED_TRACE(name);
        const u32 number = std::string(name) == "sceSifSetDma" ? 7 : 32;
        CaptureStderr();
        EXPECT_EQ(iop_call("sifman", number, {kIopList, 0x20001, 0x1234, 0}), 0);
        EXPECT_EQ(GetCapturedStderr(),
                  "[sif] IOP sceSifSetDma of 131073 transfers at 0x00084000 refused: the list is larger than IOP "
                  "memory\n");
        EXPECT_EQ(word(0x330000), 0u);
    }
    EXPECT_EQ(iop_call("sifman", 7, {kIopList, 1}), 1) << "the first id is still free";
    EXPECT_EQ(word(0x330000), 0xDA7A0000u);
}

// --- Guest servers -----------------------------------------------------------------------------------

TEST_F(SifIop, AGuestServerOfFileioTakesOverLaterBindsUntilItIsRemoved) {
    constexpr u32 kSecond = kServer + 0x80;
    EXPECT_EQ(iop_call("sifcmd", 17, {kServer, 0x80000001, 0x1234, kRecvIop, 0, 0x5678, kQueue}), 0);
    EXPECT_EQ(iop_call("sifcmd", 17, {kSecond, 0x80000001, 0x1234, kRecvIop + 0x100, 0, 0, kQueue}), 0);
    Client c = bind(0x140000, 0x80000001);
    EXPECT_EQ(c.server, kServer) << "the first registration of the id";
    EXPECT_EQ(c.buff, kRecvIop);
    EXPECT_EQ(c.cbuff, 0x5678u);
    EXPECT_EQ(iop_test::word(kServer + 56), kSecond) << "both in one queue";

    EXPECT_EQ(iop_call("sifcmd", 24, {kServer, 0}), 0);
    c = bind(0x140000, 0x80000001);
    EXPECT_EQ(c.server, kSecond) << "the next registration of the id";
    EXPECT_EQ(c.buff, kRecvIop + 0x100);

    // The guests took the id over from the built-in server: once the last is gone, binds wait.
    EXPECT_EQ(iop_call("sifcmd", 24, {kSecond, 0}), 0);
    CaptureStderr();
    c = bind(0x140000, 0x80000001);
    EXPECT_EQ(GetCapturedStderr(), "[sif] bind to 0x80000001 waits for the server\n");
    EXPECT_EQ(c.server, 0u);
}

TEST_F(SifIop, AnIrxServesEeCallsThroughItsLoopAndByHand) {
    const iop_test::Module m = iop_test::load_irx("sif_echo");
    ASSERT_GT(m.id, 0);
    advance_iop(2000);
    for (const u32 id : {0x4000u, 0x4001u}) {
        const Client c = bind(0x140000, id);
        ASSERT_NE(c.server, 0u) << std::hex << id;
        EXPECT_EQ(c.buff, m.at(id == 0x4000 ? "loop_buffer" : "exec_buffer"));
        for (u32 round = 0; round < 2; ++round) {
            const u32 reply = 0x200000 + 0x100 * round;
            call(c, 5 + round, {10, 0, 0, 0, 20, 0, 0, 0}, reply, 8);
            advance_iop(2000);
            const std::vector<Packet> ends = ends_for(take(), 0x140000);
            ASSERT_EQ(ends.size(), 1u) << "round " << round;
            EXPECT_EQ(ends[0].word(32), sif::kCmdCall);
            EXPECT_EQ(word(reply), 15 + round) << "the server's answer, in the EE";
            EXPECT_EQ(word(reply + 4), 20u);
        }
    }
    EXPECT_EQ(iop_test::word(m.at("calls")), 4u);
    EXPECT_EQ(iop_test::word(m.at("exec_returns")), 2u) << "sceSifExecRequest returns to its caller";
    EXPECT_EQ(iop_test::word(m.at("handles")), 0x100040u);
    EXPECT_EQ(iop_test::word(m.at("handles") + 4), 0x100080u);
}

}  // namespace iop_side_test
}  // namespace
