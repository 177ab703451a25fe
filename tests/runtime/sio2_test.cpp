// The SIO2 port through its registers and IOP DMA channels 11 and 12, the controller protocol in
// all four modes, the pad log and the "sio2" state section.
#include "sio2.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "iop/hw.hpp"
#include "pad_port.hpp"
#include "state.hpp"
#include "vblank.hpp"

namespace {

using namespace ps2;
using namespace ps2::iop;
using Bytes = std::vector<u8>;
using test_pads::hex;

constexpr u32 kSend3 = 0x1F808200;
constexpr u32 kCtrl = 0x1F808240;
constexpr u32 kFifoIn = 0x1F808260;
constexpr u32 kFifoOut = 0x1F808264;
constexpr u32 kControl = 0x1F808268;
constexpr u32 kStatus = 0x1F80826C;
constexpr u32 kIstat = 0x1F801070;
constexpr u32 kChcr11 = 0x1F801548;
constexpr u32 kChcr12 = 0x1F801558;

u32 entry(u32 port, u32 request, u32 reply) { return port | request << 8 | reply << 18; }

// Starts IOP DMA channel 11 or 12 through its registers, as a driver does.
void start_dma(u32 channel, u32 address, u32 size, u32 count) {
    const u32 base = 0x1F801500 + (channel - 7) * 0x10;
    write32(base, address);
    write32(base + 4, count << 16 | size);
    write32(base + 8, hw::kChcrBusy | (channel == 11 ? hw::kChcrFromRam : 0));
}

struct Port : ::testing::Test {
    void SetUp() override {
        hw::reset();
        g_frames = 0;
    }
};

using Sio2 = Port;
using PadProtocol = Port;

TEST_F(Sio2, RegisterTable) {
    struct Row {
        u32 address;
        u32 written;
        u32 read_back;
    };
    const Row rows[] = {
        {kSend3, 0x12345678, 0x12345678},
        {kSend3 + 0x3C, 0xCAFEF00D, 0xCAFEF00D},
        {kCtrl, 0x111, 0x111},
        {kCtrl + 4, 0x222, 0x222},  // ctrl1[0], then ctrl2[0]
        {kCtrl + 0x18, 0x333, 0x333},
        {kCtrl + 0x1C, 0x444, 0x444},
        {kControl, 0, 0},
        {kStatus, 0xFFFF, 0},  // status is read-only
        {0x1F808270, 0, 0xF},
        {0x1F808274, 0x55, 0},
        {0x1F80827C, 0x55, 0},
    };
    for (const Row &r : rows) sio2::write(r.address, r.written);
    for (const Row &r : rows) EXPECT_EQ(sio2::read(r.address), r.read_back) << std::hex << r.address;
    // The two control words of a port are separate; neither aliases the table.
    EXPECT_EQ(sio2::read(kCtrl), 0x111u);
    EXPECT_EQ(sio2::read(kSend3), 0x12345678u);
    // FIFO in reads 0; FIFO out with nothing queued gives 0xFF, and goes on giving it.
    EXPECT_EQ(sio2::read(kFifoIn), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sio2::read(kFifoOut), 0xFFu);
}

TEST_F(Sio2, ControlWritesInOrderResetFifosThenDmaThenInterrupt) {
    // A packet half sent and a reply not read: 0xC throws both away and restarts the transfer.
    sio2::write(kSend3, entry(0, 5, 5));
    sio2::write(kSend3 + 4, entry(0, 5, 5));
    for (u8 b : hex("01 42 00 00 00")) sio2::write(kFifoIn, b);
    for (u8 b : hex("01 42")) sio2::write(kFifoIn, b);
    sio2::write(kControl, 0xC);
    EXPECT_EQ(sio2::read(kFifoOut), 0xFFu);
    EXPECT_EQ(read32(kIstat) & (1u << 17), 0u) << "no interrupt without bit 0";
    // The next bytes form packet 0 again (a new transfer sets the status to 0x1100).
    sio2::write(kStatus, 0);
    for (u8 b : hex("02 42 00 00 00")) sio2::write(kFifoIn, b);
    EXPECT_EQ(sio2::read(kStatus), 0x1100u | 0xC000u | 0x10000u);

    // Bit 0 alone, nothing armed: only interrupt 17.
    sio2::write(kControl, 1);
    EXPECT_NE(read32(kIstat) & (1u << 17), 0u);
    EXPECT_EQ(read32(kIstat) & (1u << hw::kLineDma), 0u);
}

TEST_F(Sio2, DmaInRunsOnePacketPerBlockAndDmaOutCopiesOnlyWhatIsQueued) {
    // Three packets of 8-byte blocks: a poll of port 1, a poll of the empty port 2, a query of port 1.
    sio2::write(kSend3, entry(0, 5, 5));
    sio2::write(kSend3 + 4, entry(1, 5, 5));
    sio2::write(kSend3 + 8, entry(0, 3, 9));
    sio2::write(kSend3 + 12, entry(0, 0, 4));
    const Bytes blocks = hex("01 42 00 00 00 EE EE EE  01 42 00 00 00 EE EE EE  01 45 00 EE EE EE EE EE");
    for (std::size_t i = 0; i < blocks.size(); ++i) write8(0x1000 + static_cast<u32>(i), blocks[i]);
    sio2::set_buttons(0, 0x4000);
    start_dma(11, 0x1000, 2, 3);
    for (u32 i = 0; i < 64; ++i) write8(0x2000 + i, 0xCC);
    // Out: four entries of 16-byte blocks, the last beyond what is queued.
    start_dma(12, 0x2000, 4, 4);
    sio2::write(kControl, 1);

    // Each block is a whole request, longer than the entry asks: the packet takes all 8 bytes.
    const Bytes expect_out[3] = {hex("FF 41 5A FF BF"), hex("FF FF FF FF FF"), hex("FF 41 5A 03 02 00 02 01 00")};
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 16; ++j) {
            const u8 want = i < 3 && j < expect_out[i].size() ? expect_out[i][j] : 0xCC;
            EXPECT_EQ(read8(0x2000 + i * 16 + j), want) << "entry " << i << " byte " << j;
        }
    }
    EXPECT_EQ(sio2::read(kStatus), 0x1100u | 0xC000u | (0x10000u << 1)) << "packet 1 found no device";
    EXPECT_EQ(read32(kChcr11) & hw::kChcrBusy, 0u);
    EXPECT_EQ(read32(kChcr12) & hw::kChcrBusy, 0u);
    EXPECT_NE(read32(kIstat) & (1u << 17), 0u);

    // Blocks of size 0: each block steps an empty FIFO. Entry 3 asks nothing and finds no device.
    sio2::write(kSend3, entry(0, 0, 4));
    sio2::write(kSend3 + 4, entry(0, 0, 4));
    start_dma(11, 0x1000, 0, 2);
    sio2::write(kControl, 1);
    EXPECT_EQ(sio2::read(kStatus), 0x1100u | 0xC000u | 0x10000u | 0x20000u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sio2::read(kFifoOut), 0xFFu);
}

TEST_F(Sio2, PacketsWithoutADeviceStayAllFF) {
    struct Row {
        const char *what;
        u32 port;
        Bytes request;
        u32 ctrl2;
    };
    const Row rows[] = {
        {"unplugged pad", 1, hex("01 42 00 00 00"), 0},
        {"slot 2", 3, hex("81 26 00 00 00"), 0},
        {"first byte not 0x01", 0, hex("02 42 00 00 00"), 0},
        {"port switched off by 0x5FFFF", 0, hex("01 42 00 00 00"), 0x5FFFF},
        {"port switched off by 0x30064", 0, hex("01 42 00 00 00"), 0x30064},
        {"card slot without a card", 2, hex("81 26 00 00 00"), 0},
    };
    for (const Row &r : rows) {
        sio2::reset();
        sio2::write(kCtrl + 4, r.ctrl2);
        // The packet is the second of its transfer, after a good poll: bit 17 and 0xC000 join 0x1100.
        sio2::write(kSend3, entry(0, 5, 5));
        for (u8 b : hex("01 42 00 00 00")) sio2::write(kFifoIn, b);
        if (r.ctrl2 != 0) {
            EXPECT_EQ(sio2::read(kStatus), 0x1100u | 0xC000u | 0x10000u) << r.what;
            continue;
        }
        for (int i = 0; i < 5; ++i) sio2::read(kFifoOut);
        sio2::write(kSend3 + 4, entry(r.port, static_cast<u32>(r.request.size()), 7));
        for (u8 b : r.request) sio2::write(kFifoIn, b);
        Bytes reply;
        for (int i = 0; i < 7; ++i) reply.push_back(static_cast<u8>(sio2::read(kFifoOut)));
        EXPECT_EQ(reply, Bytes(7, 0xFF)) << r.what;
        EXPECT_EQ(sio2::read(kStatus), 0x1100u | 0xC000u | 0x20000u) << r.what;
    }
}

// The pad's inputs in the protocol tests: Cross and Right held, Cross with pressure 0x99, Right's
// never set (0xFF); sticks 10 20 30 40.
void set_inputs() {
    sio2::set_buttons(0, 0x4020);
    for (int a = 0; a < 4; ++a) sio2::set_axis(0, a, static_cast<u8>(0x10 * (a + 1)));
    sio2::set_pressure(0, 14, 0x99);
}

enum Mode { kDigital, kAnalog, kPressure, kConfig };

void enter(Mode mode) {
    if (mode == kAnalog || mode == kConfig) test_pads::packet(0, hex("01 44 00 01 00"), 9);
    if (mode == kPressure) test_pads::packet(0, hex("01 4F 00 FF FF 03"), 9);
    if (mode == kConfig) test_pads::packet(0, hex("01 43 00 01"), 9);
}

TEST_F(PadProtocol, EveryCommandInEveryMode) {
    // Reply bytes from R[3] on, per mode (digital, analog, analog with pressure, config mode over
    // analog); "poll" is the mode's poll data. `after` is the pad's state after the command.
    struct Row {
        const char *request;
        const char *reply[4];
        const char *after;  // "" unchanged
    };
    const char *poll = "poll";
    const Row rows[] = {
        {"01 40 00 00 00", {"00 00 02 00 00 5A", "00 00 02 00 00 5A", "00 00 02 00 00 5A", "00 00 02 00 00 5A"}, ""},
        {"01 41 00", {"00 00 00 00 00 00", "FF FF 03 00 00 5A", "FF FF 03 00 00 5A", "FF FF 03 00 00 5A"}, ""},
        {"01 42 00 00 00", {poll, poll, poll, poll}, ""},
        {"01 43 00 01", {poll, poll, poll, "00 00 00 00 00 00"}, "config"},
        {"01 44 00 01 03",
         {"00 00 00 00 00 00", "00 00 00 00 00 00", "00 00 00 00 00 00", "00 00 00 00 00 00"},
         "analog locked"},
        {"01 45 00", {"03 02 00 02 01 00", "03 02 01 02 01 00", "03 02 01 02 01 00", "03 02 01 02 01 00"}, ""},
        {"01 46 00 01", {"00 00 01 01 01 14", "00 00 01 01 01 14", "00 00 01 01 01 14", "00 00 01 01 01 14"}, ""},
        {"01 46 00 00", {"00 00 01 02 00 0A", "00 00 01 02 00 0A", "00 00 01 02 00 0A", "00 00 01 02 00 0A"}, ""},
        {"01 46", {"00 00 01 01 01 14", "00 00 01 01 01 14", "00 00 01 01 01 14", "00 00 01 01 01 14"}, ""},
        {"01 47 00 00", {"00 00 02 00 01 00", "00 00 02 00 01 00", "00 00 02 00 01 00", "00 00 02 00 01 00"}, ""},
        {"01 48 00 00", {poll, poll, poll, poll}, ""},
        {"01 49 00 00", {poll, poll, poll, poll}, ""},
        {"01 4A 00 00", {poll, poll, poll, poll}, ""},
        {"01 4B 00 00", {poll, poll, poll, poll}, ""},
        {"01 4C 00 00", {"00 00 00 04 00 00", "00 00 00 04 00 00", "00 00 00 04 00 00", "00 00 00 04 00 00"}, ""},
        {"01 4C 00 01", {"00 00 00 07 00 00", "00 00 00 07 00 00", "00 00 00 07 00 00", "00 00 00 07 00 00"}, ""},
        {"01 4D 00 00 01 FF", {"FF FF FF FF FF FF", "FF FF FF FF FF FF", "FF FF FF FF FF FF", "FF FF FF FF FF FF"}, ""},
        {"01 4E 00 00", {poll, poll, poll, poll}, ""},
        {"01 4F 00 FF FF 03",
         {"00 00 00 00 00 5A", "00 00 00 00 00 5A", "00 00 00 00 00 5A", "00 00 00 00 00 5A"},
         "pressure"},
        {"01 4F 00", {"00 00 00 00 00 5A", "00 00 00 00 00 5A", "00 00 00 00 00 5A", "00 00 00 00 00 5A"}, "pressure"},
        {"01 30 00 00", {poll, poll, poll, poll}, ""},
    };
    const u8 ids[4] = {0x41, 0x73, 0x79, 0x73};
    const std::string polls[4] = {"DF BF", "DF BF 10 20 30 40", "DF BF 10 20 30 40 FF 00 00 00 00 00 99 00 00 00 00 00",
                                  "DF BF 10 20 30 40"};
    constexpr u32 kReply = 21;
    for (const Row &row : rows) {
        for (int mode = kDigital; mode <= kConfig; ++mode) {
            sio2::reset();
            set_inputs();
            enter(static_cast<Mode>(mode));
            const std::string tail = row.reply[mode] == poll ? polls[mode] : row.reply[mode];
            Bytes want = hex(std::string(mode == kConfig ? "FF F3 5A " : "FF 00 5A ") + tail);
            if (mode != kConfig) want[1] = ids[mode];
            want.resize(kReply, 0xFF);
            const std::string where = std::string(row.request) + " in mode " + std::to_string(mode);
            EXPECT_EQ(test_pads::packet(0, hex(row.request), kReply), want) << where;

            const sio2::Pad &p = sio2::pad(0);
            const std::string after = row.after;
            const bool config_before = mode == kConfig;
            EXPECT_EQ(p.config, after == "config" ? 1 : config_before ? 1 : 0) << where;
            const u8 id = after == "analog locked" ? 0x73 : after == "pressure" ? 0x79 : ids[mode];
            EXPECT_EQ(p.id, id) << where;
            EXPECT_EQ(p.locked, after == "analog locked" ? 1 : 0) << where;
            if (after == "pressure" && hex(row.request).size() > 5) {
                EXPECT_EQ(Bytes(p.mask, p.mask + 3), hex("FF FF 03")) << where;
            }
        }
    }
}

TEST_F(PadProtocol, EdgeCases) {
    set_inputs();
    // A short reply drops the rest; a long one leaves the extra bytes 0xFF.
    EXPECT_EQ(test_pads::packet(0, hex("01 42 00 00 00"), 4), hex("FF 41 5A DF"));
    EXPECT_EQ(test_pads::packet(0, hex("01 42 00 00 00"), 8), hex("FF 41 5A DF BF FF FF FF"));

    // Analog and locked: the next poll has 0x73 and the sticks.
    test_pads::packet(0, hex("01 44 00 01 03"), 9);
    EXPECT_EQ(test_pads::packet(0, hex("01 42 00 00 00"), 9), hex("FF 73 5A DF BF 10 20 30 40"));
    EXPECT_EQ(sio2::pad(0).locked, 1);

    // Config mode: 0x43 with 1 answers with poll data and the old id, then 0xF3 and no poll data.
    EXPECT_EQ(test_pads::packet(0, hex("01 43 00 01"), 9), hex("FF 73 5A DF BF 10 20 30 40"));
    EXPECT_EQ(test_pads::packet(0, hex("01 43 00 00"), 9), hex("FF F3 5A 00 00 00 00 00 00"));
    EXPECT_EQ(sio2::pad(0).config, 0);

    // Pressure mode: released buttons 0, a pressed button whose pressure was never set 0xFF.
    test_pads::packet(0, hex("01 4F 00 3F 00 00"), 9);
    EXPECT_EQ(test_pads::packet(0, hex("01 42 00 00 00"), 21),
              hex("FF 79 5A DF BF 10 20 30 40 FF 00 00 00 00 00 99 00 00 00 00 00"));

    // Motors: small on byte 3, large on byte 4; short polls stop them.
    test_pads::packet(0, hex("01 4D 00 00 01 FF FF FF FF"), 9);
    test_pads::packet(0, hex("01 42 00 01 80"), 5);
    EXPECT_EQ(sio2::rumble(0), 0x8001);
    test_pads::packet(0, hex("01 42 00 FE 80"), 5);
    EXPECT_EQ(sio2::rumble(0), 0x8000) << "only bit 0 drives the small motor";
    test_pads::packet(0, hex("01 42 00"), 5);
    EXPECT_EQ(sio2::rumble(0), 0);
    // Mapping both bytes to one motor: the later one wins. Remapping stops the motors.
    test_pads::packet(0, hex("01 42 00 01 80"), 5);
    test_pads::packet(0, hex("01 4D 00 01 01"), 9);
    EXPECT_EQ(sio2::rumble(0), 0);
    test_pads::packet(0, hex("01 42 00 11 22"), 5);
    EXPECT_EQ(sio2::rumble(0), 0x2200);
    EXPECT_EQ(sio2::rumble(2), 0);

    // Setters out of range are ignored.
    sio2::set_axis(0, 4, 1);
    sio2::set_pressure(0, 16, 1);
    sio2::set_buttons(2, 1);
    EXPECT_EQ(sio2::pad(0).buttons, 0x4020);
}

TEST_F(PadProtocol, LogLines) {
    ::setenv("PS2_PAD_LOG", "1", 1);
    g_frames = 7;
    set_inputs();
    ::testing::internal::CaptureStderr();
    test_pads::packet(0, hex("01 42 00 00 00"), 5);
    test_pads::packet(0, hex("01 42 00 00 00"), 5);  // the same mode: counted, not printed
    test_pads::packet(0, hex("01 43 00 01"), 5);
    test_pads::packet(0, hex("01 44 00 01 03 00 00 00 00 77"), 9);
    test_pads::packet(0, hex("01 43 00 00 5A 5A 5A 5A"), 9);
    test_pads::packet(0, hex("01 42 00 00 00"), 5);
    test_pads::packet(0, hex("01 30"), 5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[pad] frame 7 port 1 poll: pad is in digital (id 41), 1 polls so far\n"
              "[pad] frame 7 port 1 command 0x43 config mode 01 -> config mode\n"
              "[pad] frame 7 port 1 command 0x44 set mode 01 03 00 00 00 00 -> config mode, locked\n"
              "[pad] frame 7 port 1 command 0x43 config mode 00 5A 5A 5A 5A -> analog, locked\n"
              "[pad] frame 7 port 1 poll: pad is in analog (id 73), 3 polls so far\n"
              "[pad] frame 7 port 1 command unknown -> analog, locked\n");
}

// Brings the port into a state with something in every field of the section.
void busy_port() {
    sio2::set_connected(1, true);
    test_pads::packet(0, hex("01 4D 00 01 00"), 9);
    test_pads::packet(0, hex("01 42 00 80 01"), 5);
    test_pads::packet(1, hex("01 44 00 01 03"), 9);
    sio2::write(kControl, 0xC);
    sio2::write(kSend3, entry(0, 5, 9));
    sio2::write(kSend3 + 4, entry(0, 5, 9));
    sio2::write(kCtrl + 0xC, 0x1234);
    for (u8 b : hex("01 42 00 00 00")) sio2::write(kFifoIn, b);
    for (u8 b : hex("01 42")) sio2::write(kFifoIn, b);  // half a packet waiting
    sio2::arm_dma(11, 0x1000, 4, 2);
}

TEST_F(Sio2, StateIsWrittenReadAndWrittenAgainByteForByte) {
    busy_port();
    state::Writer first;
    sio2::state(first);
    // tag, table, controls, index, status, FIFOs (2 and 9 bytes), pads, DMA records, card
    EXPECT_EQ(first.buffer().size(), 8u + 64 + 16 + 16 + 4 + 4 + (4 + 2) + (4 + 9) + 28 + 32 + 8 + 1);

    sio2::reset();
    sio2::set_connected(1, false);
    state::Reader reader(first.buffer().data(), first.buffer().size());
    sio2::state(reader);
    state::Writer second;
    sio2::state(second);
    const std::size_t pads_at = 8 + 64 + 16 + 16 + 8 + 6 + 13;
    // Port 2's pad record now says what is plugged in (nothing); everything else is as saved.
    Bytes a = first.buffer(), b = second.buffer();
    EXPECT_EQ(a[pads_at + 14], 1);
    EXPECT_EQ(b[pads_at + 14], 0);
    b[pads_at + 14] = 1;
    EXPECT_EQ(a, b);

    // The half packet that waited completes with the rest of its bytes.
    for (int i = 0; i < 9; ++i) sio2::read(kFifoOut);
    for (u8 byte : hex("00 00 00")) sio2::write(kFifoIn, byte);
    EXPECT_EQ(sio2::read(kFifoOut), 0xFFu);
    EXPECT_EQ(sio2::read(kFifoOut), 0x41u);
    EXPECT_EQ(sio2::pad(1).id, 0x73);
    // After a load the motors are off and every pad uses libpad's motor map.
    EXPECT_EQ(sio2::rumble(0), 0);
    test_pads::packet(0, hex("01 42 00 01 80"), 5);
    EXPECT_EQ(sio2::rumble(0), 0x8001);
}

TEST_F(Sio2, DamagedSectionsAreRefused) {
    busy_port();
    state::Writer good;
    sio2::state(good);
    const std::size_t in_length_at = 8 + 64 + 16 + 16 + 8;
    const std::size_t armed_at = in_length_at + 6 + 13 + 28;
    const std::size_t card_at = armed_at + 32;
    struct Row {
        const char *what;
        std::size_t at;
        Bytes bytes;
    };
    const Row rows[] = {
        {"a FIFO length past the data", in_length_at, {0xFF, 0xFF, 0x00, 0x00}},
        {"armed 2", armed_at, {2}},
        {"armed 2 on channel 12", armed_at + 16, {2}},
        {"card position 0x840001", card_at, {0x01, 0x00, 0x84, 0x00}},
    };
    for (const Row &r : rows) {
        Bytes bad = good.buffer();
        std::copy(r.bytes.begin(), r.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(r.at));
        state::Reader reader(bad.data(), bad.size());
        EXPECT_THROW(sio2::state(reader), std::runtime_error) << r.what;
    }
    // The card position at the very end is allowed.
    Bytes end = good.buffer();
    const Bytes at_end = {0x00, 0x00, 0x84, 0x00};
    std::copy(at_end.begin(), at_end.end(), end.begin() + static_cast<std::ptrdiff_t>(card_at));
    state::Reader reader(end.data(), end.size());
    EXPECT_NO_THROW(sio2::state(reader));
}

// The window thread reads the rumble word while the emulation thread's port writes it.
TEST_F(Sio2, RumbleFromAnotherThread) {
    test_pads::packet(0, hex("01 4D 00 00 01"), 9);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> seen_bad{0};
    std::thread window([&] {
        while (!stop.load()) {
            const u16 r = sio2::rumble(0);
            if (r != 0 && r != 0x8001 && r != 0x4000) ++seen_bad;
        }
    });
    for (int i = 0; i < 2000; ++i) test_pads::packet(0, i % 2 ? hex("01 42 00 01 80") : hex("01 42 00 00 40"), 5);
    stop = true;
    window.join();
    EXPECT_EQ(seen_bad.load(), 0u);
}

}  // namespace
