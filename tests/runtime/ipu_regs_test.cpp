// The IPU's registers: what each reads after reset, while a command runs and with input held, and
// the 32-bit input FIFO port.
#include <gtest/gtest.h>

#include "ipu.hpp"
#include "ipu_fixture.hpp"

namespace {

using namespace ipu_test;

// Each byte holds its own index, so a read shows where it began: the first 32 bits are 0x00010203.
std::vector<Quadword> counting_quadwords(int n) {
    Bits b;
    for (int i = 0; i < 16 * n; ++i) b.put(static_cast<u32>(i), 8);
    return b.quadwords();
}

TEST(IpuRegs, AfterReset) {
    restart();
    EXPECT_EQ(reg(kCmd), 0u);
    EXPECT_EQ(reg(kCmdHigh), 0u);
    EXPECT_EQ(reg(kCtrl), 0u);
    EXPECT_EQ(reg(kBp), 0u);
    EXPECT_EQ(reg(kTop), 0u);
    EXPECT_EQ(reg(kTopHigh), kBusy) << "fewer than 32 bits wait";
    EXPECT_EQ(reg(0x10002008), 0u) << "an address without a register";
    EXPECT_EQ(reg(0x10002013), 0u) << "the low two address bits are ignored";
    EXPECT_EQ(reg(0x1000203C), 0u);
    EXPECT_EQ(section().last, -1);
}

TEST(IpuRegs, CtrlKeepsTheGameFieldsAndCountsQuadwords) {
    restart();
    // Bit 31 is written as 1 here but reads back 0: busy is the IPU's own bit too.
    ps2::ipu::write32(kCtrl, 0xBFFFFFFF);  // everything but the FIFO reset
    EXPECT_EQ(reg(kCtrl), 0x3FFF0000u) << "bits 16-29 are written, bits 14 and 15 are the IPU's";
    ps2::ipu::write32(0x10002013, 0x00030000);
    EXPECT_EQ(reg(kCtrl), 0x00030000u) << "the low address bits are ignored on writes too";

    write_fifo(counting_quadwords(3));
    EXPECT_EQ(reg(kCtrl), 0x00030003u);
    write_fifo(counting_quadwords(7));
    EXPECT_EQ(reg(kCtrl) & 0xFF, 0x08u) << "input counts stop at 8";

    // A finished BDEC whose 48 output quadwords fromIPU does not take: busy, 8 waiting.
    restart();
    g_out_room = 0;
    Stream s;
    write_fifo(macroblock(s).quadwords());
    command(bdec(true, true, false, 1));
    // The mask keeps busy and the output count in bits 4-7, where 0x80 is a count of 8. The
    // macroblock is 384 samples of two bytes, 768 bytes or 48 quadwords, so this count stops at 8
    // like the input's.
    EXPECT_EQ(reg(kCtrl) & 0x800000F0u, kBusy | 0x80u);
    EXPECT_EQ(reg(kCmdHigh), kBusy);
}

struct BpCase {
    u32 bclr_position;  // BCLR bits 0-6
    int quadwords;      // then written through the FIFO port
    u32 expected;
};

TEST(IpuRegs, BpFormula) {
    // Bits 0-6 hold the position, the field from bit 8 the quadwords waiting, bit 16 whether one
    // is partly read. Position 37 (0x25) with three written gives 0x10225: one in use, two behind
    // it. At position 0 none is in use, so three give 0x00300. With 127 and ten, nine wait but the
    // count stops at 8.
    for (const BpCase &c :
         {BpCase{0, 0, 0x00000}, BpCase{0, 3, 0x00300}, BpCase{37, 0, 0x00025}, BpCase{37, 3, 0x10225},
          BpCase{0, 10, 0x00800}, BpCase{127, 10, 0x1087F}, BpCase{5, 1, 0x10005}}) {
        SCOPED_TRACE(testing::Message() << "position " << c.bclr_position << ", " << c.quadwords << " quadwords");
        restart();
        command(c.bclr_position);  // BCLR
        write_fifo(counting_quadwords(c.quadwords));
        EXPECT_EQ(reg(kBp), c.expected);
    }
}

TEST(IpuRegs, TopAndCmdFollowTheReadPosition) {
    restart();
    write_fifo(Bits().bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}).quadwords());
    EXPECT_EQ(reg(kTop), 0x12345678u);
    EXPECT_EQ(reg(kTopHigh), 0u);
    EXPECT_EQ(reg(kCmd), 0x12345678u) << "no VDEC or FDEC yet: the next 32 bits";
    // The result has the code's length, 4, in its upper half and the value 5 in its lower. Skip
    // and code use eight bits together, so TOP moves on by one byte.
    command(0x30000004);  // VDEC, skip 4 bits, macroblock address increment: 0010 -> 5
    EXPECT_EQ(reg(kCmd), 0x00040005u) << "after a VDEC: its result";
    EXPECT_EQ(reg(kTop), 0x3456789Au);
    command(0x90000000);  // SETTH
    EXPECT_EQ(reg(kCmd), 0x3456789Au) << "after another command: the bitstream again";
}

TEST(IpuRegs, WhileBusy) {
    restart();
    // Only the macroblock's first quadword is given, so BDEC stops partway through.
    write_fifo({macroblock(escaped_stream()).quadwords().front()});
    command(bdec(true, true, false, 1));  // the rest of the macroblock is missing
    ASSERT_EQ(reg(kCmdHigh), kBusy);
    EXPECT_EQ(reg(kTop), 0u);
    EXPECT_EQ(reg(kTopHigh), kBusy);
    EXPECT_EQ(reg(kBp), 0u) << "starved";
    EXPECT_EQ(reg(kCtrl) & 0xF, 0u) << "starved";
}

TEST(IpuRegs, ThirtyTwoBitFifoWrites) {
    restart();
    ps2::ipu::write32(kFifo32, 0x44332211);
    // Words queue in the order written, whatever their offset: this one goes to 0xC but comes
    // second, and the FDEC below finds it right after the first 32 bits.
    ps2::ipu::write32(kFifo32 + 0xC, 0x88776655);
    EXPECT_EQ(reg(kTop), 0x11223344u) << "low byte first";
    EXPECT_EQ(reg(kCtrl) & 0xF, 0u) << "half a quadword";
    ps2::ipu::write32(kFifo32 + 4, 0xCCBBAA99);
    ps2::ipu::write32(kFifo32 + 8, 0x00FFEEDD);
    EXPECT_EQ(reg(kCtrl) & 0xF, 1u);
    command(0x40000020);  // FDEC, skip 32 bits
    EXPECT_EQ(reg(kCmd), 0x55667788u);
}

TEST(IpuRegs, ReadsNeverPullInput) {
    restart();
    // The quadwords wait on the DMA side only; the IPU is not told of them until dma_started(4).
    queue_dma(counting_quadwords(2));
    EXPECT_EQ(reg(kTop), 0u);
    EXPECT_EQ(reg(kCmd), 0u);
    EXPECT_EQ(reg(kCtrl), 0u);
    EXPECT_EQ(reg(kTopHigh), kBusy);
    EXPECT_EQ(g_pulls, 0u);
    ps2::ipu::dma_started(4);
    EXPECT_EQ(g_pulls, 2u) << "a DMA start refills the input";
    EXPECT_EQ(reg(kTop), 0x00010203u);
}

}  // namespace
