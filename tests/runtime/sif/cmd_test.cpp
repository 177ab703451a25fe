// The link's own command packets (init, set-register, other-data), packets that wait for the
// EE's receive buffer and for the EE to take the one before, and commands that go to a guest
// handler or are dropped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "iop.hpp"
#include "ps2/memory.hpp"
#include "runtime/iop/harness.hpp"
#include "runtime/sif/ee_side.hpp"
#include "sif_link.hpp"

namespace {

using namespace sif_test;
namespace sif = ps2::sif;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The length is divided by 4 and rounded down, so one to three trailing bytes would be left out of
// the comparison, and an interrupt that brought no packet gives an empty vector.
std::vector<u32> words_of(const Packet &p) {
    std::vector<u32> words(p.bytes.size() / 4);
    std::memcpy(words.data(), p.bytes.data(), 4 * words.size());
    return words;
}

TEST(SifCmd, PacketsWaitForTheReceiveBufferAndGoOneAtATime) {
    boot();
    const std::vector<u32> reply = {24, 0, sif::kCmdSetReg, 0, 0, 1};
    // Both requests carry a nonzero option, 1 and 7, and the two replies are the same: the option
    // only asks for the reply and is not echoed in it.
    send({16, 0, sif::kCmdInit, 1});  // init with an option asks for the set-register reply
    send({16, 0, sif::kCmdInit, 7});
    EXPECT_FALSE(delivered()) << "no receive buffer yet";
    EXPECT_EQ(sif::g_outgoing.size(), 2u);

    // This init has option 0 and names the receive buffer, so it adds no reply of its own and the
    // two queued packets are still the only ones.
    init();
    EXPECT_FALSE(delivered()) << "the init packet itself delivers nothing";
    advance(0);
    ASSERT_TRUE(delivered()) << "the next pump does";
    EXPECT_EQ(sif::g_outgoing.size(), 1u) << "one at a time";
    // More time alone must not release the second packet: writing it now would overwrite the first
    // in the single receive buffer. Only packet_processed, called from next(), frees the buffer.
    advance(1000);
    EXPECT_EQ(sif::g_outgoing.size(), 1u) << "until the EE has taken it";

    const std::optional<Packet> first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(words_of(*first), reply);
    EXPECT_TRUE(delivered()) << "taking it brings the next";
    const std::vector<Packet> rest = take();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(words_of(rest[0]), reply);
    // Three init commands arrived: the two that asked for a reply and the one that named the
    // buffer.
    EXPECT_EQ(sif::g_ee_commands[sif::kCmdInit], 3u);
}

TEST(SifCmd, SetRegisterAndOtherData) {
    boot();
    init();
    // The register index is the fifth word and the value the sixth. Index 39 has bits 0x27, and
    // 0x27 & 0x1F leaves 7, so the write wraps instead of running past the register array.
    send({24, 0, sif::kCmdSetReg, 0, 32 + 7, 0xFEEDF00D});
    EXPECT_EQ(sif::g_sreg[7], 0xFEEDF00Du) << "the low five bits of the index";

    // Each source gets its own rising byte pattern: 0x80 to 0xBF for the whole copy, and 0x40 to
    // 0x4F in the last 16 bytes of the 2 MB IOP memory, which end at 0x200000.
    for (u32 i = 0; i < 0x40; ++i) ps2::iop::g_ram[0x30000 + i] = static_cast<u8>(0x80 + i);
    for (u32 i = 0; i < 0x10; ++i) ps2::iop::g_ram[0x1FFFF0 + i] = static_cast<u8>(0x40 + i);
    struct Case {
        const char *what;
        u32 source, destination, size;
        // The number of bytes that must arrive, smaller than the size when the source is cut:
        // 0x200000 - 0x1FFFF0 leaves 0x10 of the 0x40 asked for.
        u32 copied;
        u8 first;
        std::string report;
    };
    const Case cases[] = {
        {"inside both memories", 0x30000, 0x00200000, 0x40, 0x40, 0x80, ""},
        {"past the end of IOP memory", 0x001FFFF0, 0x00210000, 0x40, 0x10, 0x40,
         "[iop] SIF other data: 0x00210000 size 0x40 reaches past the end of memory, cut to fit\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStderr();
        // The packet has eleven words, 44 bytes. The four after the header are arbitrary marks
        // that the answer must bring back, and the last three are the source, the destination and
        // the size.
        send({44, 0x99, sif::kCmdOtherData, 0, 0x1001, 0x2002, 0x3003, 0x4004, c.source, c.destination, c.size});
        EXPECT_EQ(GetCapturedStderr(), c.report);
        // The check runs eight bytes past the 0x40 requested, so a copy that is too long shows up.
        // It relies on boot() having zeroed EE memory, and in the cut case it expects zeros from
        // byte 0x10 on.
        for (u32 i = 0; i < 0x48; ++i)
            ASSERT_EQ(ps2::g_ram[c.destination + i], i < c.copied ? static_cast<u8>(c.first + i) : 0) << i;
        const std::vector<Packet> packets = take();
        ASSERT_EQ(packets.size(), 1u);
        // The end packet repeats the second word and the four marks, then names the command it
        // answers. Its last three words, where a bind answer has the server and its buffers, stay
        // 0. A cut copy is answered like a full one.
        EXPECT_EQ(words_of(packets[0]), (std::vector<u32>{48, 0x99, sif::kCmdEnd, 0, 0x1001, 0x2002, 0x3003, 0x4004,
                                                          sif::kCmdOtherData, 0, 0, 0}));
    }
}

TEST(SifCmd, ACommandWithoutAHandlerIsDroppedPrintedOnceAndCounted) {
    boot();
    init();
    CaptureStderr();
    // The first word packs two sizes: 0x2020 & 0xFF is a packet of 32 bytes, and 0x2020 >> 8 is 32
    // bytes of data. Only the packet is transferred here, so the data size in the report comes
    // from the header.
    send({0x2020, 0x00012340, 0x80000004, 5, 1, 2, 3, 4});
    send({0x2020, 0x00012340, 0x80000004, 5, 1, 2, 3, 4});
    const std::string err = GetCapturedStderr();
    char address[16];
    // The init packet takes 20 bytes, which put() rounds up to 32, so the first command lies at
    // 0x00120020. The second lies 32 bytes further on, and its address must not appear.
    std::snprintf(address, sizeof address, "0x%08X", kSendArea + 32);  // after the init packet
    EXPECT_EQ(err, std::string("[sif] command 0x80000004 from the EE has no handler on the IOP: dropped as on the "
                               "console (packet 32 bytes, 32 bytes of data with it to IOP 0x00012340, opt 0x5, "
                               "words 00000001 00000002 00000003 00000004, ee buffer ") +
                       address + "); later ones are only counted\n");
    // The count includes the command that was printed as well as the silent one.
    EXPECT_EQ(sif::unhandled_commands(0x80000004), 2u);
    EXPECT_EQ(sif::unhandled_commands(0x80000005), 0u);
    EXPECT_TRUE(take().empty()) << "nothing answers";
}

TEST(SifCmd, AGuestHandlerReceivesItsPacketAtTheCommandBuffer) {
    boot();
    const std::vector<guest::Symbol> servers = iop_test::load("sif_servers");
    constexpr u32 kRecord = 0x80000;
    // The guest function stores what it was given at kRecord: its first argument, then the eight
    // packet words from kRecord + 4. No init() is needed, since nothing is sent back to the EE.
    sif::add_cmd_handler(0x80000004, iop_test::address_of(servers, "note_command"), kRecord);
    const std::vector<u32> packet = {32, 0, 0x80000004, 9, 0xA, 0xB, 0xC, 0xD};
    send(packet);
    EXPECT_EQ(iop_test::word(kRecord), sif::kCommandBuffer) << "a0";
    for (u32 i = 0; i < packet.size(); ++i) EXPECT_EQ(iop_test::word(kRecord + 4 + 4 * i), packet[i]) << i;
    EXPECT_EQ(sif::unhandled_commands(0x80000004), 0u);
}

}  // namespace

namespace {

// The IOP traces of the link: packets from the EE by kind, packets to the EE (end packets left
// out), and with the built-in call trace, packets that wait for the EE.
TEST(SifCmd, TracesShowThePacketsBothWays) {
    boot();
    init();
    // Tracing starts after init(), so the init packet is not part of the expected text.
    ps2::iop::set_trace(true, true);
    sif::register_hle_server(0x70000001, [](u32, u32, u32, u32, u32) { return true; });
    CaptureStderr();
    send({24, 0, sif::kCmdSetReg, 0, 3, 0x44});
    send({16, 0, sif::kCmdInit, 1});
    send({16, 0, sif::kCmdInit, 1});
    send(bind_words(0x00140000, 0x70000001));
    const u32 data = put_words({0x11, 0x22, 0x33});
    // Eight bytes of send data cover only 0x11 and 0x22, so the trace must leave out 0x33. The
    // server word 0x70000001 ^ 0xACACACAC is 0xDCACACAD, which the trace prints as the endpoint.
    const u32 call =
        put_words(call_words(Client{0x00140000, 0x70000001 ^ 0xACACACAC, sif::kDataMarker, 0}, 3, 8, 0x00200000, 4));
    dma({{data, sif::kDataMarker, 8}, {call, sif::kCommandBuffer, 56}});
    const std::string err = GetCapturedStderr();
    ps2::iop::set_trace(false, false);
    char call_line[160];
    std::snprintf(call_line, sizeof call_line,
                  "[sif] call endpoint 0x%08X fn 3 send 8 recv 4 mode 0 EE buffer 0x%08X args 00000011 00000022\n",
                  0x70000001 ^ 0xACACACAC, data);
    // Command lines show fourteen words whatever the packet's length, and those past its end must
    // be 0, not the 3 and 0x44 of the command before. The first set-register reply is delivered
    // and never taken, so the second waits, and the bind's end packet makes it two.
    EXPECT_EQ(err, std::string("[sif] command 0x80000001: 00000018 00000000 80000001 00000000 00000003 00000044 "
                               "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"
                               "[sif] command 0x80000002: 00000010 00000000 80000002 00000001 00000000 00000000 "
                               "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"
                               "[sif] to EE: command 0x80000001: 00000018 00000000 80000001 00000000 00000000 "
                               "00000001\n"
                               "[sif] command 0x80000002: 00000010 00000000 80000002 00000001 00000000 00000000 "
                               "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"
                               "[sif] 1 packets wait for the EE\n"
                               "[sif] bind 0x70000001\n"
                               "[sif] 2 packets wait for the EE\n") +
                       call_line + "[sif] 2 packets wait for the EE\n")
        << "the built-in call brings the IOP up to date first, which pumps";
}

}  // namespace
