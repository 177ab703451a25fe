// The IPU's commands as a game drives them: what each stores or returns, waiting for input and
// resuming by DMA, the interrupt after the last output quadword, the FIFO reset, the messages, the
// statistics line and the dumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ipu.hpp"
#include "ipu_fixture.hpp"

namespace {

using namespace ipu_test;

// The command word is 0x9F23FE45: th0 comes from bits 0-8 and th1 from bits 16-24. Masking th1
// with ten bits would give 0x323 and with eight bits 0x23, so 0x123 pins the width.
TEST(IpuCommands, SetthKeepsNineBitThresholds) {
    restart();
    // Bits 9-15 and 25-27 are set as well and must be ignored.
    command(0x90000000u | 0x0E000000u | 0x123u << 16 | 0xFE00u | 0x45u);
    const Section s = section();
    EXPECT_EQ(s.th0, 0x45);
    EXPECT_EQ(s.th1, 0x123);
    EXPECT_EQ(interrupts(), 1);
    EXPECT_EQ(reg(kCmdHigh), 0u);
}

// Each byte sent is 100 plus its position in the stream, so the value found in a matrix cell tells
// which stream position landed there: cell 4 holds 114, hence position 14.
TEST(IpuCommands, SetiqPlacesBytesByTheZigzag) {
    for (const bool nonintra : {false, true}) {
        SCOPED_TRACE(nonintra ? "non-intra" : "intra");
        // A fresh reset in each pass matters: the second pass checks the intra matrix for reset
        // values, and the first pass has just loaded it.
        restart();
        Bits b;
        b.put(0x5, 3);  // skipped by FB
        for (int i = 0; i < 64; ++i) b.put(static_cast<u32>(100 + i), 8);
        write_fifo(b.quadwords());
        // Bit 27 selects the non-intra matrix; the low bits hold FB = 3, matching the three bits
        // put in front.
        command(0x50000003u | (nonintra ? 1u << 27 : 0));
        const Section s = section();
        const u8 *set = nonintra ? s.nonintra : s.intra;
        const u8 *other = nonintra ? s.intra : s.nonintra;
        // Zigzag positions 0, 1, 2, 3, 14 and 63 lie at raster 0, 1, 8, 16, 4 and 63.
        EXPECT_EQ(set[0], 100);
        EXPECT_EQ(set[1], 101);
        EXPECT_EQ(set[8], 102);
        EXPECT_EQ(set[16], 103);
        EXPECT_EQ(set[4], 114);
        EXPECT_EQ(set[63], 163);
        EXPECT_EQ(other[1], 16) << "the other matrix keeps its reset value";
        EXPECT_EQ(other[63], nonintra ? 83 : 16);
        EXPECT_EQ(reg(kBp) & 0x7F, (3 + 512) % 128u) << "the read quadwords were dropped";
        EXPECT_EQ(interrupts(), 1);
    }
}

TEST(IpuCommands, SetvqKeepsTheOrder) {
    restart();
    Bits b;
    // The entries run from 0x0A0B through 0x1A0C to 0xFA1A. All differ, and so do the two bytes of
    // each, so a wrong order of entries or of bytes would show.
    for (u32 i = 0; i < 16; ++i) b.put(0x1000u * i + 0x0A0Bu + i, 16);
    write_fifo(b.quadwords());
    command(0x60000000);
    const Section s = section();
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(s.vqclut[i], 0x1000u * i + 0x0A0Bu + i) << i;
}

// One FDEC run: the input bytes, the number of bits to skip, and what the command must report.
struct FdecCase {
    const char *name;
    std::vector<u8> stream;
    u32 fb;
    // Whether kBadCodeBit must be set, which FDEC uses here to report the sequence end code
    // 000001B7.
    bool found;
    u32 result;
};

// The code counts in either of two 32-bit windows, the one before the skip and the one after it.
// In the third case the skip of 16 leaves 01B71234 as the result, yet the flag is set because bit
// 0 started with 000001B7.
TEST(IpuCommands, FdecFindsTheSequenceEnd) {
    const FdecCase cases[] = {
        {"at the read position", {0x00, 0x00, 0x01, 0xB7, 0x12}, 0, true, 0x000001B7},
        {"FB bits later", {0xAB, 0x00, 0x00, 0x01, 0xB7}, 8, true, 0x000001B7},
        {"at the read position, skipped over", {0x00, 0x00, 0x01, 0xB7, 0x12, 0x34}, 16, true, 0x01B71234},
        {"elsewhere", {0x00, 0x00, 0x01, 0xB3, 0x12}, 0, false, 0x000001B3},
    };
    for (const FdecCase &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        write_fifo(Bits().bytes(c.stream).quadwords(0xEE));
        command(0x40000000u | c.fb);
        EXPECT_EQ((reg(kCtrl) & kBadCodeBit) != 0, c.found);
        EXPECT_EQ(reg(kCmd), c.result);
        EXPECT_EQ(reg(kBp) & 0x7F, c.fb) << "the result is not consumed";
        EXPECT_EQ(reg(kTop), c.result);
    }
}

TEST(IpuCommands, BclrEmptiesTheInputAndSetsThePosition) {
    restart();
    write_fifo(Bits().bytes({1, 2, 3, 4, 5, 6, 7, 8}).quadwords());
    // Command code 0 with 0x25 = 37 in the low bits, the position from which the next input is to
    // be read.
    command(0x00000025);
    EXPECT_EQ(reg(kCtrl) & 0xF, 0u);
    EXPECT_EQ(reg(kBp), 0x25u);
    // Bytes 4 and 5 are 0000 0101 1000 0000, and bit 37 is the first 1 among them. Reading from
    // there gives 1011 and then zeros, 0xB0000000; the 0xFF filler starts at bit 72, past the 32
    // bits compared.
    write_fifo(Bits().bytes({0x00, 0x00, 0x00, 0x00, 0x05, 0x80, 0x00, 0x00, 0x00}).quadwords(0xFF));
    EXPECT_EQ(reg(kTop), 0xB0000000u) << "the input is read from bit 37";
    EXPECT_EQ(interrupts(), 1);
}

// The same macroblock is decoded twice, first with its whole input present and then with a single
// quadword followed by the rest over DMA. Both runs must give identical output, so suspending may
// neither lose nor repeat bits.
TEST(IpuCommands, BdecWaitsForInputAndFinishesByDma) {
    const std::vector<Quadword> q = macroblock(escaped_stream()).quadwords(0xFF);
    ASSERT_GE(q.size(), 3u);
    const u32 cmd = bdec(true, true, false, 3);

    restart();
    write_fifo(q);
    command(cmd);
    ASSERT_EQ(reg(kCmdHigh), 0u);
    // This has to be a copy, since the next restart clears g_taken. Its 768 bytes are six blocks
    // of 64 samples of 16 bits.
    const std::vector<u8> whole = g_taken;
    ASSERT_EQ(whole.size(), 768u);

    restart();
    write_fifo({q[0]});
    command(cmd);
    EXPECT_EQ(reg(kCtrl) & (kBusy | 0xF), kBusy) << "busy, and no input quadwords while starved";
    EXPECT_TRUE(g_taken.empty());
    EXPECT_EQ(interrupts(), 0);
    EXPECT_NE(stderr_of([] { ps2::ipu::stats(); }).find(" stalls 1 "), std::string::npos);

    // Queueing alone does nothing to the IPU; the dma_started(4) call that follows tells it that
    // toIPU can now be pulled.
    queue_dma({q.begin() + 1, q.end()});
    ps2::ipu::dma_started(4);
    EXPECT_EQ(reg(kCmdHigh), 0u);
    EXPECT_EQ(g_taken, whole);
    EXPECT_EQ(interrupts(), 1);
}

TEST(IpuCommands, InterruptOnlyAfterTheLastOutputIsTaken) {
    restart();
    // Set after restart, which opens fromIPU without limit. A macroblock gives 48 quadwords, so 38
    // stay behind in the IPU.
    g_out_room = 10;
    write_fifo(macroblock(escaped_stream()).quadwords(0xFF));
    command(bdec(true, true, false, 3));
    EXPECT_EQ(g_taken.size(), 160u);
    EXPECT_EQ(reg(kCmdHigh), kBusy) << "output still waits";
    EXPECT_EQ(interrupts(), 0);
    g_out_room = 37;
    ps2::ipu::dma_started(3);
    EXPECT_EQ(interrupts(), 0) << "one quadword is left";
    // The game takes the last one itself through the output FIFO port.
    Quadword last{};
    ps2::ipu::read_fifo(last.data());
    EXPECT_EQ(interrupts(), 1);
    EXPECT_EQ(reg(kCmdHigh), 0u);
    Quadword none{};
    // A pattern other than zero proves that the read writes zeros rather than leaving the buffer
    // alone.
    none.fill(0x55);
    ps2::ipu::read_fifo(none.data());
    EXPECT_EQ(none, Quadword{}) << "nothing waits: zeros";
    EXPECT_EQ(interrupts(), 1);
}

struct AfterCase {
    const char *name;
    u8 fill;  // the bytes after the macroblock
    // Whether kStartCodeBit must be set at the end; in that case the interrupt must be missing.
    bool start_code;
};

TEST(IpuCommands, BdecFollowedByZeroBitsEndsWithoutTheInterrupt) {
    for (const AfterCase &c : {AfterCase{"zero bits", 0x00, true}, AfterCase{"other bits", 0x80, false}}) {
        SCOPED_TRACE(c.name);
        restart();
        // The partial last byte is padded by hand below because quadwords() fills it with zero
        // bits, which would spoil the case where other bits are to follow.
        Bits b = macroblock(escaped_stream());
        while (b.size() % 8) b.put(c.fill ? 1 : 0, 1);
        std::vector<Quadword> q = b.quadwords(c.fill);
        // One more quadword makes sure that plenty of bits follow even if the macroblock ends just
        // before a quadword boundary.
        q.push_back({});
        q.back().fill(c.fill);
        write_fifo(q);
        command(bdec(true, true, false, 3));
        EXPECT_EQ(g_taken.size(), 768u);
        EXPECT_EQ(reg(kCmdHigh), 0u);
        EXPECT_EQ((reg(kCtrl) & kStartCodeBit) != 0, c.start_code);
        EXPECT_EQ(interrupts(), c.start_code ? 0 : 1);
    }
}

TEST(IpuCommands, BdecAtTheEndOfTheInputRaisesTheInterrupt) {
    // Skipped bits in front make the macroblock end exactly with the input: nothing follows, so no
    // zero bits either.
    Stream s = escaped_stream();
    u32 fb = 0;
    // FB holds at most 63, so the gap to the next quadword boundary must not be larger. A
    // macroblock of 300 bits leaves a gap of 84 and needs another coefficient; one of 340 bits
    // leaves 44 and is accepted.
    for (;;) {
        fb = static_cast<u32>((128 - macroblock(s).size() % 128) % 128);
        if (fb <= 63) break;
        s.blocks[5].coefficients.push_back({0, 1});
    }
    Bits whole;
    whole.put(0, static_cast<int>(fb)).append(macroblock(s));
    ASSERT_EQ(whole.size() % 128, 0u);
    restart();
    write_fifo(whole.quadwords());
    command(bdec(true, true, false, 3) | fb);
    EXPECT_EQ(g_taken.size(), 768u);
    EXPECT_EQ(reg(kCtrl) & (kBusy | kStartCodeBit | kBadCodeBit), 0u);
    EXPECT_EQ(interrupts(), 1);
}

TEST(IpuCommands, CtrlResetAbandonsABdec) {
    const std::vector<Quadword> q = macroblock(escaped_stream()).quadwords(0xFF);
    // Waiting for input.
    restart();
    write_fifo({q[0]});
    command(bdec(true, true, false, 3));
    ASSERT_EQ(reg(kCmdHigh), kBusy);
    // The same write resets the FIFOs and sets the mode bits; the reset bit itself does not read
    // back.
    ps2::ipu::write32(kCtrl, kResetFifos | kMpeg1);
    EXPECT_EQ(reg(kCtrl), kMpeg1) << "idle, both FIFOs empty";
    // These quadwords would have completed the BDEC, so any output now would mean that the command
    // survived the reset.
    queue_dma({q.begin() + 1, q.end()});
    ps2::ipu::dma_started(4);
    EXPECT_TRUE(g_taken.empty());
    EXPECT_EQ(interrupts(), 0);

    // Finished, its output not yet taken.
    restart();
    g_out_room = 0;
    write_fifo(q);
    command(bdec(true, true, false, 3));
    // Bits 4-7 read 8 although all 48 output quadwords are waiting.
    ASSERT_EQ(reg(kCtrl) & 0xF0, 0x80u);
    ps2::ipu::write32(kCtrl, kResetFifos);
    // Room for more than 48 quadwords is opened only after the reset, so output that survived it
    // would be taken and noticed.
    g_out_room = 100;
    ps2::ipu::dma_started(3);
    EXPECT_EQ(reg(kCtrl), 0u);
    EXPECT_TRUE(g_taken.empty());
    EXPECT_EQ(interrupts(), 0);
}

// The message appears once per command code, the top four bits: 0xA0000005 stays silent after
// 0xA0000000. Six commands therefore print four lines but raise six interrupts.
TEST(IpuCommands, UnimplementedCommandsSayItOnce) {
    restart();
    const std::string printed = stderr_of([] {
        command(0xA0000000);
        command(0xA0000005);
        command(0x80000000);
        command(0xF0000001);
        command(0xB0000000);
        command(0x80000000);
    });
    EXPECT_EQ(printed,
              "[ipu] command 0xA0000000 is not implemented\n"
              "[ipu] command 0x80000000 is not implemented\n"
              "[ipu] command 0xF0000001 is not implemented\n"
              "[ipu] command 0xB0000000 is not implemented\n");
    EXPECT_EQ(interrupts(), 6) << "each ends at once, with the interrupt";
    EXPECT_EQ(reg(kCmdHigh), 0u);
}

// The ninth failure still sets the flag but prints nothing, and no failure raises the interrupt.
TEST(IpuCommands, BadCodesEndTheCommandAndAreShownEightTimes) {
    restart(3u << 24);  // B pictures
    g_frame = 42;
    const std::string printed = stderr_of([] {
        for (int i = 0; i < 9; ++i) {
            write_fifo(Bits().code("0000 0000 0000 1111").quadwords());
            command(0x30000000);  // VDEC, macroblock address increment: 0000 0000 is no code
            EXPECT_EQ(reg(kCtrl) & (kBusy | kBadCodeBit), kBadCodeBit);
            // Dropping the quadword makes each round start at bit 0 of 128 again. The picture type
            // is written along with the reset because every expected line shows type 3.
            ps2::ipu::write32(kCtrl, kResetFifos | 3u << 24);
        }
    });
    std::string line =
        "[ipu] bad code in command 0x30000000 (frame 42, bit 0 of 128, next 000F0000 00000000, picture type 3)\n";
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += line;
    EXPECT_EQ(printed, eight);
    EXPECT_EQ(interrupts(), 0);
}

// The commands are counted by their top four bits, so 3:2 stands for the two VDECs.
TEST(IpuCommands, StatisticsLine) {
    restart();
    write_fifo(Bits().code("1 0 0000 0011 001").quadwords());
    command(0x30000000);  // VDEC
    command(0x38000001);  // VDEC motion code, skip 1: -16
    command(0x90000000);
    // Discards what the VDECs left of their quadword, so that the BDEC starts at bit 0 with
    // exactly 16 bytes of input.
    ps2::ipu::write32(kCtrl, kResetFifos);
    write_fifo({macroblock(escaped_stream()).quadwords().front()});
    command(bdec(true, true, false, 1));
    EXPECT_EQ(stderr_of([] { ps2::ipu::stats(); }),
              "[ipu] commands: 2:1 3:2 9:1 stalls 1 out 0 qwords, busy 1 decoding 1 cmd 0x2C010000 in 16 bytes bit 0 "
              "out 0\n");
}

TEST(IpuCommands, TraceFromTheNthCommand) {
    ::setenv("PS2_TRACE_IPU", "2", 1);
    restart();
    // The first four bits, 0010, are the VDEC code; the 32 bits after them are 000001B7, which the
    // FDEC then finds at bit 4.
    write_fifo(Bits().bytes({0x20, 0x00, 0x00, 0x1B, 0x70}).quadwords());
    const std::string printed = stderr_of([] {
        // This is command number 1 and leaves no line, as the trace starts at the second.
        command(0x90000000);
        command(0x30000000);  // macroblock address increment "0010": 5
        command(0x40000000);
    });
    // In the VDEC result 00040005 the upper half is the code length, 4, and the lower half the
    // decoded value, 5.
    EXPECT_EQ(printed,
              "[ipu] cmd 0x30000000 -> result 00040005 ctrl 00000000 bit 4 next 000001B700000000\n"
              "[ipu] cmd 0x40000000 -> result 000001B7 ctrl 00004000 bit 4 next 000001B700000000\n");
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a dump that
// was not written fails the comparison.
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IpuCommands, DumpsOfInputAndPassedBits) {
    // The process id keeps test processes running at the same time from sharing the dump files.
    const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "_";
    const std::string all = dir + "ipu_input.bin";
    const std::string passed = dir + "ipu_bits.bin";
    ::setenv("PS2_DUMP_IPU", all.c_str(), 1);
    ::setenv("PS2_DUMP_IPU_BITS", passed.c_str(), 1);
    restart();
    Bits first;
    for (int i = 0; i < 16; ++i) first.put(0x30 + i, 8);
    Bits second;
    for (int i = 0; i < 16; ++i) second.put(0x60 + i, 8);
    queue_dma(second.quadwords());           // pulled by the refill after the port write
    write_fifo(first.quadwords());           // arrives through the port
    ps2::ipu::write32(kFifo32, 0x04030201);  // a 32-bit write
    // FDEC skips 63 bits, then 63 more and 63 more: the first quadword is passed and dropped.
    command(0x4000003F);
    command(0x4000003F);
    // The read position goes 63, 126, 189; only this step crosses bit 128 and lets the first
    // quadword go.
    command(0x4000003F);
    std::string expected_all;
    for (int i = 0; i < 16; ++i) expected_all += static_cast<char>(0x30 + i);
    for (int i = 0; i < 16; ++i) expected_all += static_cast<char>(0x60 + i);
    expected_all += "\x01\x02\x03\x04";
    EXPECT_EQ(file_text(all), expected_all);
    EXPECT_EQ(file_text(passed), expected_all.substr(0, 16));
    // BCLR passes what has been read so far (bit 189: 23 whole bytes) and empties the FIFO.
    command(0x00000000);
    EXPECT_EQ(file_text(passed), expected_all.substr(0, 23));
    // A BCLR to bit 24: the three bytes it skips are never passed.
    command(0x00000018);
    write_fifo(first.quadwords());
    write_fifo(first.quadwords());
    // From bit 24 the two skips lead to 87 and 150. Crossing bit 128 passes the first quadword
    // without its three skipped bytes, which leaves 13.
    command(0x4000003F);
    command(0x4000003F);
    EXPECT_EQ(file_text(passed), expected_all.substr(0, 23) + expected_all.substr(3, 13));
    std::filesystem::remove(all);
    std::filesystem::remove(passed);
}

}  // namespace
