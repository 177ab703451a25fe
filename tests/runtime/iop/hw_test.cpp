// The IOP's hardware registers: interrupt controller, DMA channels and their interrupt registers,
// the USB words, the timer counters, the write watch and the "iophw" section.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "iop/cpu.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"
#include "state.hpp"

namespace {
namespace hw_test {

using namespace ps2;
namespace hw = iop::hw;

constexpr u32 kIstat = 0x1F801070;
constexpr u32 kImask = 0x1F801074;
constexpr u32 kIctrl = 0x1F801078;
constexpr u32 kDicr = 0x1F8010F4;
constexpr u32 kDicr2 = 0x1F801574;

u32 chcr(u32 channel) { return channel < 7 ? 0x1F801088 + 16 * channel : 0x1F801508 + 16 * (channel - 7); }

std::string not_emulated(u32 channel, u32 madr, u32 bcr, u32 chcr_value) {
    char line[128];
    std::snprintf(line, sizeof line, "[iop-dma] channel %u start madr 0x%08X bcr 0x%08X chcr 0x%08X (not emulated)\n",
                  channel, madr, bcr, chcr_value);
    return line;
}

class IopHw : public ::testing::Test {
protected:
    void SetUp() override { iop_test::clear(); }
};

TEST_F(IopHw, InterruptControlRegisters) {
    EXPECT_EQ(iop::read32(kIctrl), 1u);  // reading clears it
    EXPECT_EQ(iop::read32(kIctrl), 0u);
    iop::write32(kIctrl, 3);
    EXPECT_EQ(hw::g_ictrl, 1u);
    hw::g_istat = 0x20209;
    iop::write32(kIstat, ~0x200u);  // a written 0 acknowledges
    EXPECT_EQ(iop::read32(kIstat), 0x20009u);
    iop::write32(kImask, 0x5);
    iop::write32(kImask, 0x201);
    EXPECT_EQ(iop::read32(kImask), 0x201u);
    // Only the exact address answers; a halfword inside I_STAT is a plain register.
    testing::internal::CaptureStderr();
    iop::write16(kIstat + 2, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop-io] write 0x1F801072 = 0x0 (pc 0x00000000)\n");
    EXPECT_EQ(hw::g_istat, 0x20009u);
}

TEST_F(IopHw, DicrWritesKeepFlagsUnlessWrittenWithOne) {
    struct Case {
        u32 old, value, result;
    };
    const Case cases[] = {
        {0x7F000000, 0x04000000, 0x7B000000},  // flag 26 cleared, low 24 bits written as 0
        {0x7F800000, 0x80FFFFFF, 0x7FFFFFFF},  // bit 31 never sticks
        {0x7F7F0000, 0x7F000000, 0x00000000},
        {0x00000000, 0x7F000000, 0x00000000},  // writing 1 sets no flag
        {0x05000000, 0x00830000, 0x05830000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.old << " <- " << k.value);
        hw::g_dicr = hw::g_dicr2 = k.old;
        iop::write32(kDicr, k.value);
        iop::write32(kDicr2, k.value);
        EXPECT_EQ(iop::read32(kDicr), k.result);
        EXPECT_EQ(iop::read32(kDicr2), k.result);
    }
}

TEST_F(IopHw, AChannelWithoutADeviceCompletesAtEveryStart) {
    iop::kernel::g_trace_modules = true;
    iop::write32(0x1F8010A0, 0x00123450);  // MADR of channel 2
    iop::write32(0x1F8010A4, 0x00020010);  // BCR
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        hw::g_istat = 0;
        testing::internal::CaptureStderr();
        iop::write32(chcr(2), 0x01000201);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[iop-dma] start ch 2 madr 0x00123450 bcr 0x00020010 chcr 0x01000201\n" +
                      not_emulated(2, 0x00123450, 0x00020010, 0x01000201));
        EXPECT_EQ(hw::g_dma[2].chcr, 0x00000201u);
        EXPECT_EQ(hw::g_dicr, 1u << 26);
        EXPECT_EQ(hw::g_istat, 1u << 3);
    }
}

TEST_F(IopHw, ChannelThirteenFlagsWithoutALine) {
    hw::g_imask = 1u << 3;
    hw::set_interrupt_mask(45, true);
    hw::g_dicr2 |= 1u << 22;  // even enabled, channel 13 has no line
    testing::internal::CaptureStderr();
    iop::write32(chcr(13), 0x01000000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), not_emulated(13, 0, 0, 0x01000000));
    EXPECT_EQ(hw::g_dicr2 & 0x7F000000, 1u << 30);
    EXPECT_EQ(hw::g_istat, 1u << 3);
    EXPECT_EQ(hw::next_pending_interrupt(), -1);
    EXPECT_EQ(hw::g_istat, 0u);
}

TEST_F(IopHw, DeviceChannelsCompleteThroughTheirDevices) {
    struct Case {
        u32 channel;
        u32 dicr, dicr2;
    };
    const Case cases[] = {{4, 1u << 28, 0}, {7, 0, 1u << 24}, {11, 0, 1u << 28}, {12, 0, 1u << 29}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.channel);
        hw::g_dicr = hw::g_dicr2 = hw::g_istat = 0;
        testing::internal::CaptureStderr();
        iop::write32(chcr(k.channel), 0x01000001);
        // The SIO2's channels move their data when the port's control register starts the transfer,
        // which also raises the port's interrupt.
        const bool sio2 = k.channel >= 11;
        if (sio2) {
            EXPECT_EQ(hw::g_istat, 0u);
            iop::write32(0x1F808268, 1);
        } else {
            // The sound chip completes a transfer 0x40 + words / 4 IOP cycles after its start.
            EXPECT_EQ(hw::g_istat, 0u);
            iop::run(0x41 * 8);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no not-emulated line
        EXPECT_EQ(hw::g_dicr, k.dicr);
        EXPECT_EQ(hw::g_dicr2, k.dicr2);
        EXPECT_EQ(hw::g_istat, 1u << 3 | (sio2 ? 1u << 17 : 0u));
    }
}

TEST_F(IopHw, DmaRegistersTakeByteLanes) {
    iop::write32(0x1F801090, 0x11223344);  // MADR of channel 1
    EXPECT_EQ(iop::read8(0x1F801091), 0x00112233u);
    EXPECT_EQ(iop::read16(0x1F801092), 0x00001122u);
    iop::write8(0x1F801092, 0xAA);
    EXPECT_EQ(hw::g_dma[1].madr, 0x11AA3344u);
    iop::write16(0x1F801090, 0xBBCC);
    EXPECT_EQ(hw::g_dma[1].madr, 0x11AABBCCu);
    // A byte write to CHCR's low byte does not reach the busy bit; one to its top byte starts the
    // channel.
    testing::internal::CaptureStderr();
    iop::write8(chcr(1), 0x01);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(hw::g_dma[1].chcr, 0x01u);
    testing::internal::CaptureStderr();
    iop::write8(chcr(1) + 3, 0x01);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), not_emulated(1, 0x11AABBCC, 0, 0x01000001));
    EXPECT_EQ(hw::g_dma[1].chcr, 0x01u);
    EXPECT_EQ(hw::g_dicr, 1u << 25);
}

TEST_F(IopHw, InterruptMasksByLine) {
    struct Case {
        u32 line;
        bool on;
        u32 imask, dicr, dicr2;
    };
    const Case cases[] = {
        {5, true, 1u << 5, 0, 0},
        {33, true, 1u << 3, (1u << 23) | (1u << 17), 0},
        {41, true, 1u << 3, 1u << 23, 1u << 17},
        {39, true, 1u << 3, 1u << 23, 0},
        {50, true, 1u << 3, 1u << 23, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        hw::g_imask = hw::g_dicr = hw::g_dicr2 = 0;
        hw::set_interrupt_mask(k.line, k.on);
        EXPECT_EQ(hw::g_imask, k.imask);
        EXPECT_EQ(hw::g_dicr, k.dicr);
        EXPECT_EQ(hw::g_dicr2, k.dicr2);
        // Off clears the line's own enable bit and nothing else.
        hw::set_interrupt_mask(k.line, false);
        EXPECT_EQ(hw::g_imask, k.line < 32 ? 0 : k.imask);
        EXPECT_EQ(hw::g_dicr, k.line >= 32 ? 1u << 23 : 0);
        EXPECT_EQ(hw::g_dicr2, 0u);
    }
}

TEST_F(IopHw, PendingInterruptsComeDmaFirstThenByLine) {
    hw::g_imask = 0xFFFFFFFF;
    hw::set_interrupt_mask(37, true);  // channel 5
    hw::set_interrupt_mask(34, true);  // channel 2
    hw::set_interrupt_mask(41, true);  // channel 8
    for (u32 c : {8u, 5u, 2u, 3u}) {  // channel 3 flags without being enabled
        hw::g_dma[c].chcr = hw::kChcrBusy;
        hw::dma_done(c);
    }
    hw::raise_interrupt(9);
    hw::raise_interrupt(0);
    hw::raise_interrupt(40);  // not a bit of I_STAT: ignored
    hw::g_ictrl = 0;
    EXPECT_EQ(hw::next_pending_interrupt(), -1);
    hw::g_ictrl = 1;
    for (s32 line : {34, 37, 41}) {
        ASSERT_EQ(hw::next_pending_interrupt(), line);
        hw::acknowledge_interrupt(static_cast<u32>(line));
        // Channel 3's flag is still raised, so the DMA bit stays.
        EXPECT_EQ(hw::g_istat & 8, 8u);
    }
    // Only channel 3's flag is left, and it is not enabled: the DMA bit goes and line 0 comes.
    EXPECT_EQ(hw::next_pending_interrupt(), 0);
    EXPECT_EQ(hw::g_istat & 8, 0u);
    hw::acknowledge_interrupt(0);
    EXPECT_EQ(hw::next_pending_interrupt(), 9);
    hw::acknowledge_interrupt(9);
    EXPECT_EQ(hw::next_pending_interrupt(), -1);
    // Acknowledging a DMA line with no flag left clears the DMA bit.
    hw::g_dicr &= ~0x7F000000u;
    hw::g_istat = 8;
    hw::acknowledge_interrupt(39);
    EXPECT_EQ(hw::g_istat, 0u);
}

TEST_F(IopHw, UsbWords) {
    constexpr u32 kUsb = 0x1F801600;
    iop::kernel::g_now = 36864ull * 70000;  // 70 s in milliseconds, cut to 16 bits
    iop::write32(kUsb + 0x08, 0x3);
    iop::write32(kUsb + 0x0C, 0xF0);
    iop::write32(kUsb + 0x0C, 0x30);
    iop::write32(kUsb + 0x10, 0x81);
    iop::write32(kUsb + 0x10, 0x06);
    iop::write32(kUsb + 0x14, 0x05);
    iop::write32(kUsb + 0x20, 0x1234);
    iop::write32(kUsb + 0x38, 0xFFFF);
    iop::write32(kUsb + 0x48, 0);
    EXPECT_EQ(iop::read32(kUsb + 0x00), 0x110u);
    EXPECT_EQ(iop::read32(kUsb + 0x08), 0x2u);
    EXPECT_EQ(hw::g_ohci[3], 0u);  // the status bits written there were all cleared
    hw::g_ohci[3] = 0xFF;
    iop::write32(kUsb + 0x0C, 0x0F);
    EXPECT_EQ(iop::read32(kUsb + 0x0C), 0xF0u);
    EXPECT_EQ(iop::read32(kUsb + 0x10), 0x82u);
    EXPECT_EQ(iop::read32(kUsb + 0x14), 0u);
    EXPECT_EQ(iop::read32(kUsb + 0x20), 0x1234u);
    EXPECT_EQ(iop::read32(kUsb + 0x38), 70000u & 0xFFFF);
    EXPECT_EQ(iop::read32(kUsb + 0x48), 0x202u);
}

TEST_F(IopHw, TimerCountersReadTheClock) {
    iop::kernel::g_now = 0x123456789ull;
    for (u32 a : {0x1F801100u, 0x1F801110u, 0x1F801120u, 0x1F801480u, 0x1F801490u, 0x1F8014A0u})
        EXPECT_EQ(iop::read32(a), 0x23456789u) << std::hex << a;
    testing::internal::CaptureStderr();
    iop::write32(0x1F801104, 0x58);  // a mode register is a plain one
    EXPECT_EQ(iop::read32(0x1F801104), 0x58u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop-io] write 0x1F801104 = 0x58 (pc 0x00000000)\n");
}

TEST_F(IopHw, DmaCompletionJobAndResets) {
    ASSERT_NE(iop::kernel::g_jobs[iop::kernel::kJobDmaDone], nullptr);
    hw::g_dma[9].chcr = hw::kChcrBusy;
    iop::kernel::g_jobs[iop::kernel::kJobDmaDone]({iop::kernel::kJobDmaDone, {9, 0, 0, 0}});
    EXPECT_EQ(hw::g_dicr2, 1u << 26);
    // A finished channel is not finished again, and a channel past 13 is ignored.
    hw::g_dicr2 = 0;
    hw::dma_done(9);
    hw::dma_done(200);
    EXPECT_EQ(hw::g_dicr2, 0u);

    iop::write32(0x1F801450, 7);
    hw::g_scratchpad[9] = 1;
    hw::g_istat = hw::g_imask = 5;
    hw::g_ictrl = 0;
    hw::g_dma[3].madr = 1;
    hw::g_ohci[4] = 1;
    hw::soft_reset();
    EXPECT_EQ(hw::g_istat | hw::g_imask | hw::g_dma[3].madr | hw::g_ohci[4], 0u);
    EXPECT_EQ(hw::g_ictrl, 1u);
    EXPECT_EQ(hw::g_regs.at(0x1F801450), 7u);  // the register store and the scratchpad stay
    EXPECT_EQ(hw::g_scratchpad[9], 1);
    hw::reset();
    EXPECT_TRUE(hw::g_regs.empty());
    EXPECT_EQ(hw::g_scratchpad[9], 0);
}

TEST_F(IopHw, DmaRegisterTraceForTheSoundChannels) {
    setenv("PS2_TRACE_DMA_REGS", "1", 1);
    iop::g_cpu.pc = 0x00101000;
    iop::g_cpu.r[31] = 0x00100F00;
    testing::internal::CaptureStderr();
    iop::write32(0x1F8010C0, 0x2000);  // MADR of channel 4
    iop::read32(0x1F8010C0);
    iop::read32(0x1F8010C4);  // unchanged: no line
    iop::write32(0x1F801010, 1);  // not a DMA channel register
    iop::read32(0x1F801090);      // channel 1 is not traced
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[dma-reg] 0.00000 s ch 4 reg 0 WRITE 0x00002000 at pc 0x00101000 ra 0x00100F00\n"
              "[dma-reg] 0.00000 s ch 4 reg 0 read at pc 0x00101000 ra 0x00100F00: madr 00002000 bcr 00000000 "
              "chcr 00000000\n"
              "[iop-io] write 0x1F801010 = 0x1 (pc 0x00101000)\n");
}

TEST(IopHwWatch, StoresAndCopiesIntoTheWindowArePrinted) {
    setenv("PS2_WATCH_IOP", "1000:1004", 1);
    iop_test::clear();
    EXPECT_EQ(iop::hw::g_watch_lo, 0x1000u);
    EXPECT_EQ(iop::hw::g_watch_hi, 0x1004u);
    const auto symbols = iop_test::load("iop_snippets");
    const u32 store = iop_test::address_of(symbols, "snip_store_word");
    iop::kernel::g_now = 36864000ull * 2 + 18432;
    iop::g_cpu.r[8] = 0x80000FFE;  // a word that overlaps the window's first bytes
    iop::g_cpu.r[9] = 0xCAFE;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(iop_test::call(store).returned);
    iop::g_cpu.r[8] = 0x00001004;  // just past it
    ASSERT_TRUE(iop_test::call(store).returned);
    iop::watch_copy("SIF copy", 0x80001003, 0xA0050000, 16, 0x00102030);
    iop::watch_copy("SIF copy", 0x00000F00, 0x00050000, 0x100, 0x00102030);  // ends at the window
    const std::string err = testing::internal::GetCapturedStderr();
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "[watch] 2.00050 s pc 0x%08X ra 0x00001000 store32 0x000FFE = 0xCAFE\n"
                  "[watch] 2.00050 s SIF copy of 16 bytes to 0x001003 from 0x050000, called from 0x00102030 "
                  "(pc 0x00001000)\n",
                  store + 4);
    EXPECT_EQ(err, expected);
}

TEST(IopHwWatch, AnUnusableSettingLeavesTheWatchOff) {
    for (const char *value : {"1004:1000", "1000", "zz:10", ""}) {
        SCOPED_TRACE(value);
        setenv("PS2_WATCH_IOP", value, 1);
        iop::hw::g_watch_hi = 0;
        iop::hw::reset();
        EXPECT_EQ(iop::hw::g_watch_hi, 0u);
    }
}

TEST_F(IopHw, StateSectionRoundTrips) {
    iop::write32(0x1F801450, 7);
    iop::write32(0x1F801460, 9);
    iop::write32(0x1F801600 + 0x20, 0x55);
    iop::write32(0x1F8010A0, 0x1234);
    hw::g_dma[13].tadr = 0x77;
    hw::g_istat = 0x209;
    hw::g_imask = 0x8;
    hw::g_ictrl = 0;
    hw::g_dicr = 0x7F8F0000;
    hw::g_dicr2 = 0x01010000;
    for (u32 i = 0; i < iop::kScratchpadBytes; ++i) hw::g_scratchpad[i] = static_cast<u8>(i * 7);
    state::Writer first;
    hw::state(first);

    hw::reset();
    state::Reader reader(first.buffer().data(), first.buffer().size());
    hw::state(reader);
    EXPECT_EQ(reader.available(), 0u);
    EXPECT_EQ(hw::g_regs.at(0x1F801460), 9u);
    EXPECT_EQ(hw::g_dma[2].madr, 0x1234u);
    EXPECT_EQ(hw::g_ictrl, 0u);
    state::Writer second;
    hw::state(second);
    EXPECT_EQ(first.buffer(), second.buffer());
    // Tag (8), five registers, the register map (4 + 2 x 8), DMA (224), USB (96), scratchpad.
    EXPECT_EQ(first.buffer().size(), 8u + 20 + 20 + 224 + 96 + 1024);
}

}  // namespace hw_test
}  // namespace
