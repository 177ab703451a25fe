/*
 * Drives the hardware register code through its public reads and writes, with recording doubles in
 * place of the devices, and checks which device was reached, what came back and what was printed.
 * Most tests begin with doubles::fresh(), act, then compare g_calls, captured stderr or the
 * pending causes. The groups cover register routing, the saved section, the interrupt controller
 * and the skipping of polling loops. Options, environment variables and the record of addresses
 * already named on stderr outlive fresh(), so tests that compare printed lines count on a process
 * where nobody has touched those addresses.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "clock.hpp"
#include "dmac.hpp"
#include "hw.hpp"
#include "hw_doubles.hpp"
#include "options.hpp"
#include "state.hpp"
#include "timers.hpp"

namespace {

using namespace ps2;
using doubles::g_calls;

// Flags sit in the low half and masks in the high half: channel 2 is flag 0x4 and mask 0x40000.
constexpr u32 kDStat = 0x1000E010;
constexpr u32 kIntcStat = 0x1000F000;
constexpr u32 kIntcMask = 0x1000F010;

// hw::state() does both directions: given a Writer it saves, given a Reader it loads, so the two
// cannot differ in field order.
std::vector<u8> save_eehw() {
    state::Writer w;
    hw::state(w);
    return w.take();
}

void load_eehw(const std::vector<u8> &bytes) {
    state::Reader r(bytes.data(), bytes.size());
    hw::state(r);
}

TEST(HwRegs, DStatFlagsClearOnOneAndMasksToggle) {
    doubles::fresh();
    hw::dmac_raise(2);
    EXPECT_EQ(hw::read32(kDStat), 0x4u);
    hw::write32(kDStat, 0x4);
    EXPECT_EQ(hw::read32(kDStat), 0u);

    hw::write32(kDStat, 0x40000);
    EXPECT_EQ(hw::read32(kDStat), 0x40000u);
    hw::dmac_raise(2);
    // Pending needs the flag and its mask together. Raising the flag was not enough above, where
    // the mask was still closed.
    EXPECT_EQ(hw::dmac_pending(), 0x4u);
    // A written 0 changes nothing; a 1 in the mask half toggles back.
    hw::write32(kDStat, 0);
    EXPECT_EQ(hw::read32(kDStat), 0x40004u);
    hw::write32(kDStat, 0x40000);
    EXPECT_EQ(hw::read32(kDStat), 0x4u);
    EXPECT_EQ(hw::dmac_pending(), 0u);
}

TEST(HwRegs, RegisterBlocksReachTheirOwners) {
    doubles::fresh();
    struct Read {
        u32 address;
        const char *call;
        u32 value;
    };
    // The values are those the doubles make from the address, so a match shows that the answer
    // came back from the right device. VIF0 answers up to offset 0x3F0, just below VIF1 at
    // 0x10003C00.
    const Read reads[] = {
        {0x10003020, "gif.read 10003020", 0x6120}, {0x10003C10, "vif.read 1 10", 0x7010},
        {0x10003BF0, "vif.read 0 3F0", 0x73F0},    {0x10002010, "ipu.read32 10002010", 0x1B002010},
        {0x1000F200, "sif.get_reg 1", 0x51F1},     {0x1000F210, "sif.get_reg 2", 0x51F2},
        {0x1000F220, "sif.get_reg 3", 0x51F3},     {0x1000F230, "sif.get_reg 4", 0x51F4},
    };
    for (const Read &r : reads) {
        // Emptied for each access, so the comparison also catches a second, unwanted call.
        g_calls.clear();
        EXPECT_EQ(hw::read32(r.address), r.value) << std::hex << r.address;
        EXPECT_EQ(g_calls, std::vector<std::string>{r.call}) << std::hex << r.address;
    }
    struct Write {
        u32 address;
        const char *call;
    };
    const Write writes[] = {
        {0x10003010, "gif.write 10003010 5A"},   {0x10003C00, "vif.write 1 0 5A"},
        {0x10003830, "vif.write 0 30 5A"},       {0x10002000, "ipu.write32 10002000 5A"},
        {0x10007010, "ipu.write32 10007010 5A"}, {0x1000F230, "sif.set_reg 4 5A"},
    };
    for (const Write &w : writes) {
        g_calls.clear();
        hw::write32(w.address, 0x5A);
        EXPECT_EQ(g_calls, std::vector<std::string>{w.call}) << std::hex << w.address;
    }
    // The DMA controller's block goes to it; timer registers to the timers.
    hw::write32(0x1000A010, 0x1234);
    EXPECT_EQ(hw::read32(0x1000A010), 0x1234u);
    // The compare register of timer 1 keeps 16 bits, so 0xABCDE is stored as 0xBCDE.
    hw::write32(0x10000820, 0xABCDE);
    EXPECT_EQ(hw::read32(0x10000820), 0xBCDEu);
    EXPECT_EQ(hw::g_timers[1].comp, 0xBCDEu);
}

TEST(HwRegs, UnmodelledRegistersAreKeptAndReportedOnce) {
    doubles::fresh();
    testing::internal::CaptureStderr();
    // The write names the address, so the two reads after it print nothing. 0x10001900 is first
    // met by a read and is named there, once.
    hw::write32(0x1000F400, 0x77);
    EXPECT_EQ(hw::read32(0x1000F400), 0x77u);
    EXPECT_EQ(hw::read32(0x1000F400), 0x77u);
    EXPECT_EQ(hw::read32(0x10001900), 0u);
    EXPECT_EQ(hw::read32(0x10001900), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[io] write 0x1000F400 = 0x77 (pc 0x00000000)\n"
              "[io] read 0x10001900 = 0x0 (pc 0x00000000)\n");

    // With trace_io on, repeated accesses print each time, even for an address already named, and
    // carry the guest pc of the moment.
    g_options.trace_io = true;
    g_cpu.pc = 0x00123450;
    testing::internal::CaptureStderr();
    hw::read32(0x1000F400);
    hw::read32(0x1000F400);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[io] read 0x1000F400 = 0x77 (pc 0x00123450)\n"
              "[io] read 0x1000F400 = 0x77 (pc 0x00123450)\n");
}

TEST(HwRegs, EnableReadMirrorsEnableWriteQuietlyAndF130ReadsZero) {
    doubles::fresh();
    testing::internal::CaptureStderr();
    hw::write32(0x1000F590, 0x1201);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[io] write 0x1000F590 = 0x1201 (pc 0x00000000)\n");
    testing::internal::CaptureStderr();
    // What was written to 0x1000F590 is read back at 0x1000F520, while 0x1000F130 gives 0 whatever
    // was stored.
    EXPECT_EQ(hw::read32(0x1000F520), 0x1201u);
    hw::write32(0x1000F130, 5);
    EXPECT_EQ(hw::read32(0x1000F130), 0u);
    testing::internal::GetCapturedStderr();
}

TEST(HwRegs, GsPrivilegedRegistersAreSixtyFourBitsWide) {
    doubles::fresh();
    doubles::g_gs_regs[0x12000000] = 0x1111222233334444ull;
    doubles::g_gs_regs[0x12001000] = 0x2000;
    // The 32-bit reads take halves of one 64-bit register: address 0 the low word, address 4 the
    // high word.
    EXPECT_EQ(hw::read32(0x12000000), 0x33334444u);
    EXPECT_EQ(hw::read32(0x12000004), 0x11112222u);
    EXPECT_EQ(hw::read64(0x12000000), 0x1111222233334444ull);
    EXPECT_EQ(hw::gs_csr(), 0x2000u);
    // A 32-bit write to the upper half does not reach the GS, so the log stays empty.
    hw::write32(0x12000004, 9);
    EXPECT_TRUE(g_calls.empty());
    hw::write32(0x12001010, 0xFF00);
    hw::write64(0x12000020, 0x100000002ull);
    hw::gs_set_imr(0x7F00);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"gs.write 12001010 FF00", "gs.write 12000020 100000002",
                                                 "gs.write 12001010 7F00"}));
}

TEST(HwRegs, SixtyFourBitAccessesElsewhereAreTwoWordsLowFirst) {
    doubles::fresh();
    testing::internal::CaptureStderr();
    hw::write64(0x1000F400, 0x1111111122222222ull);
    EXPECT_EQ(hw::read32(0x1000F400), 0x22222222u);
    EXPECT_EQ(hw::read32(0x1000F404), 0x11111111u);
    EXPECT_EQ(hw::read64(0x1000F400), 0x1111111122222222ull);
    testing::internal::GetCapturedStderr();
    // 0x300000001 splits into 1 at offset 0 and then 3 at offset 4. The order matters to a device
    // that acts on each write as it arrives.
    hw::write64(0x10003C00, 0x300000001ull);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"vif.write 1 0 1", "vif.write 1 4 3"}));
}

TEST(HwRegs, QuadwordAccessesReachTheFifos) {
    doubles::fresh();
    Reg128 q{};
    q.w[0] = 0xA1;
    q.w[3] = 0xD4;
    // Each FIFO has its own address: 0x10006000 feeds GIF path 3, 0x10005000 VIF1, 0x10004000 VIF0
    // and 0x10007010 the IPU. The distinct first and last words show that the quadword arrives
    // whole and in order.
    hw::write128(0x10006000, q);
    hw::write128(0x10005000, q);
    hw::write128(0x10004000, q);
    hw::write128(0x10007010, q);
    ASSERT_EQ(doubles::g_gif.size(), 1u);
    EXPECT_EQ(doubles::g_gif[0].path_or_unit, 3);
    EXPECT_EQ(doubles::g_gif[0].words, (std::vector<u32>{0xA1, 0, 0, 0xD4}));
    ASSERT_EQ(doubles::g_vif.size(), 2u);
    EXPECT_EQ(doubles::g_vif[0].path_or_unit, 1);
    EXPECT_EQ(doubles::g_vif[1].path_or_unit, 0);
    EXPECT_EQ(doubles::g_vif[1].words, (std::vector<u32>{0xA1, 0, 0, 0xD4}));
    EXPECT_EQ(doubles::count_calls("ipu.write_fifo A1"), 1);

    doubles::g_ipu_out = {{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
    Reg128 out{};
    hw::read128(0x10007000, out);
    EXPECT_EQ(out.b[0], 9);
    EXPECT_EQ(out.b[15], 7);
    // Reading the VIF1 FIFO fetches image data from the GS: 16 bytes counting up from 0x40 end at
    // 0x4F.
    doubles::g_image_byte = 0x40;
    hw::read128(0x10005000, out);
    EXPECT_EQ(out.b[0], 0x40);
    EXPECT_EQ(out.b[15], 0x4F);

    testing::internal::CaptureStderr();
    // A nonzero value beforehand proves that the read of an unmodelled address really writes zeros
    // to the output.
    out.w[0] = 5;
    hw::read128(0x1000F400, out);
    hw::write128(0x1000F500, q);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.d[0] | out.d[1], 0u);
    EXPECT_EQ(err,
              "[io] read128 0x1000F400 = 0x0 (pc 0x00000000)\n"
              "[io] write128 0x1000F500 = 0xA1 (pc 0x00000000)\n");
    // A dropped quadword is not stored.
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw::read32(0x1000F500), 0u);
    testing::internal::GetCapturedStderr();
}

TEST(HwRegs, GsSetCrtStoresTheModeAndSwitchesPalUnlessForced) {
    doubles::fresh();
    g_options.pal = false;
    testing::internal::CaptureStderr();
    hw::gs_set_crt(1, 3, 1);
    EXPECT_TRUE(g_options.pal);
    EXPECT_EQ(hw::crt_mode(), 3u);
    hw::gs_set_crt(0, 2, 0);
    EXPECT_FALSE(g_options.pal);
    // With the video mode forced, mode 3 no longer switches to PAL, though the call still prints
    // its line and writes the GS register.
    g_options.video_forced = true;
    hw::gs_set_crt(1, 3, 0);
    EXPECT_FALSE(g_options.pal);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[gs] SetGsCrt interlace 1 mode 0x3 field 1\n"
              "[gs] SetGsCrt interlace 0 mode 0x2 field 0\n"
              "[gs] SetGsCrt interlace 1 mode 0x3 field 0\n");
    // Bit 0 is the interlace argument and bit 1 the field argument: (1, 3, 1) writes 3, and (1, 3,
    // 0) writes 1.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"gs.write 12000020 3", "gs.write 12000020 0", "gs.write 12000020 1"}));
}

TEST(HwRegs, ResetClearsTheControllersAndResetsTheDevicesInOrder) {
    doubles::fresh();
    hw::intc_raise(5);
    hw::write32(kIntcMask, 0x20);
    hw::dmac_raise(1);
    testing::internal::CaptureStderr();
    hw::write32(0x1000F400, 1);
    testing::internal::GetCapturedStderr();
    dmac::g_channels[2].madr = 0x100;
    hw::g_timers[0].mode = 0x80;
    // Leaves just the calls of the reset below to be compared.
    g_calls.clear();
    hw::reset();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"gs.reset", "gif.reset", "vif.reset", "vu.reset", "ipu.reset"}));
    EXPECT_EQ(hw::read32(kIntcMask), 0u);
    EXPECT_EQ(hw::read32(kDStat), 0u);
    // While interruptible, INTC_STAT also shows causes already delivered, so a 0 here means that
    // those are gone too.
    doubles::g_interruptible = true;
    EXPECT_EQ(hw::read32(kIntcStat), 0u);
    EXPECT_EQ(dmac::g_channels[2].madr, 0u);
    EXPECT_EQ(hw::g_timers[0].mode, 0u);
    // Timer 3 starts with mode 0x183 after a reset, not with 0 like timer 0.
    EXPECT_EQ(hw::g_timers[3].mode, 0x183u);
    // The catch-all store is empty again, but an address already named is not named twice.
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw::read32(0x1000F400), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HwRegs, VblankRaisesItsStartNowAndItsEnd22LinesLater) {
    doubles::fresh();
    g_options.pal = true;
    doubles::advance(5000);
    hw::vblank_start();
    EXPECT_EQ(g_calls, std::vector<std::string>{"gs.vblank true"});
    // The start cause is raised already, but it is not pending until its mask is opened.
    EXPECT_EQ(hw::intc_pending(), 0u);
    hw::write32(kIntcMask, 0xC);
    EXPECT_EQ(hw::intc_pending(), 0x4u);
    // 22 lines of 18,874 cycles are 415,228, so the end is due at cycle 420,228. One cycle earlier
    // just cause 2 is pending; at the exact cycle cause 3 joins it, which makes 0xC.
    EXPECT_EQ(scheduled_at(kEventVblankEnd), 5000u + 22 * 18874);
    doubles::advance(22 * 18874 - 1);
    run_due_events();
    EXPECT_EQ(hw::intc_pending(), 0x4u);
    doubles::advance(1);
    run_due_events();
    EXPECT_EQ(hw::intc_pending(), 0xCu);
}

TEST(HwRegs, EventActionsAfterALoadMatchTheirIds) {
    doubles::fresh();
    hw::event_action(17, 0)();
    EXPECT_EQ(g_calls, std::vector<std::string>{"gs.raise_finish"});
    hw::write32(kIntcMask, 0x8);
    hw::event_action(1, 0)();
    EXPECT_EQ(hw::intc_pending(), 0x8u);
    hw::event_action(9, 0)();
    // Timer 0 counting with its compare interrupt: its event action raises cause 9 at the compare.
    hw::write32(kIntcMask, 0x200);
    hw::write32(0x10000020, 10);
    hw::write32(0x10000010, 0x180);
    // The action is asked for by id and called directly, as after a load, when the saved event
    // list can hold no function.
    hw::event_action(2, 20)();
    EXPECT_EQ(hw::intc_pending() & 0x200, 0x200u);
}

TEST(HwRegs, EehwSectionRoundTripsByteForByte) {
    doubles::fresh();
    hw::intc_raise(3);
    hw::write32(kIntcMask, 0x20C);
    hw::write32(kDStat, 0x100000);
    hw::dmac_raise(4);
    testing::internal::CaptureStderr();
    hw::write32(0x1000F400, 0xAA);
    hw::write32(0x1000F100, 0xBB);
    hw::gs_set_crt(1, 2, 1);
    testing::internal::GetCapturedStderr();
    hw::write32(0x10001010, 0x181);
    hw::write32(0x10001020, 0x40);
    const std::vector<u8> first = save_eehw();
    // tag 8, three registers 12, the catch-all store 4 + 2 x 12, CRT 12, timers 128.
    EXPECT_EQ(first.size(), 8u + 12 + 4 + 24 + 12 + 128);

    doubles::fresh();
    // Shows that the fresh machine differs from the saved one; otherwise the comparison after the
    // load would prove nothing.
    EXPECT_NE(save_eehw(), first);
    load_eehw(first);
    EXPECT_EQ(save_eehw(), first);
    EXPECT_EQ(hw::crt_mode(), 2u);
    // Mask 0x20C lets cause 3 through as 0x8. For the DMA controller, mask 0x100000 and the raised
    // channel 4 give 0x10.
    EXPECT_EQ(hw::intc_pending(), 0x8u);
    EXPECT_EQ(hw::dmac_pending(), 0x10u);
    EXPECT_EQ(hw::g_timers[2].comp, 0x40u);
}

TEST(HwRegs, EehwLoadRefusesACountPastTheEndAndKeepsTheMachine) {
    doubles::fresh();
    testing::internal::CaptureStderr();
    hw::write32(0x1000F400, 0xAA);
    testing::internal::GetCapturedStderr();
    std::vector<u8> bytes = save_eehw();
    // Changed after the save, so that a refused load which had already stored some fields would
    // show up in the last comparison.
    hw::write32(kIntcMask, 0x4);
    const std::vector<u8> before = save_eehw();

    std::vector<u8> huge = bytes;
    const u32 count = 0x40000000;
    // Offset 20 is the entry count of the catch-all store, after the 8 tag bytes and 12 register
    // bytes. At 12 bytes an entry, 0x40000000 entries come to exactly 3 x 2^32, which a 32-bit
    // product would turn into 0 and let past a size check.
    std::memcpy(huge.data() + 20, &count, 4);
    EXPECT_THROW(load_eehw(huge), std::runtime_error);
    // With one byte missing at the very end, the earlier fields still read well, so the machine
    // may change only once the whole section has been read.
    std::vector<u8> short_file(bytes.begin(), bytes.end() - 1);
    EXPECT_THROW(load_eehw(short_file), std::runtime_error);
    std::vector<u8> wrong_tag = bytes;
    wrong_tag[0] = 'x';
    EXPECT_THROW(load_eehw(wrong_tag), std::runtime_error);
    EXPECT_EQ(save_eehw(), before);
}

TEST(Intc, MaskWritesToggleAndRaisedUnmaskedCausesWakeTheKernel) {
    doubles::fresh();
    hw::write32(kIntcMask, 0x4);
    EXPECT_EQ(hw::read32(kIntcMask), 0x4u);
    // Writing the same bit again closes the mask, because writes toggle it.
    hw::write32(kIntcMask, 0x4);
    EXPECT_EQ(hw::read32(kIntcMask), 0u);

    hw::intc_raise(2);
    EXPECT_EQ(doubles::g_wake_idle, 0);
    EXPECT_EQ(hw::intc_pending(), 0u);
    // The result tells whether the mask changed: true when it opens, false when it was open
    // already.
    EXPECT_TRUE(hw::intc_set_mask(2, true));
    EXPECT_FALSE(hw::intc_set_mask(2, true));
    EXPECT_EQ(hw::intc_pending(), 0x4u);
    hw::intc_raise(2);
    EXPECT_EQ(doubles::g_wake_idle, 1);
    hw::intc_ack(2);
    EXPECT_EQ(hw::intc_pending(), 0u);
    EXPECT_TRUE(hw::intc_set_mask(2, false));

    hw::dmac_raise(5);
    EXPECT_EQ(doubles::g_wake_idle, 1);
    EXPECT_EQ(hw::dmac_pending(), 0u);
    EXPECT_TRUE(hw::dmac_set_mask(5, true));
    EXPECT_FALSE(hw::dmac_set_mask(5, true));
    EXPECT_EQ(hw::dmac_pending(), 0x20u);
    hw::dmac_raise(5);
    EXPECT_EQ(doubles::g_wake_idle, 2);
    hw::dmac_ack(5);
    EXPECT_EQ(hw::dmac_pending(), 0u);
    // The acknowledge takes away flag 0x20 and leaves the mask of channel 5, which is bit 21.
    EXPECT_EQ(hw::read32(kDStat), 0x200000u);
}

TEST(Intc, PollingSeesADeliveredCauseUntilTheGameClearsIt) {
    doubles::fresh();
    hw::write32(kIntcMask, 0x4);
    hw::intc_raise(2);
    hw::intc_ack(2);  // the kernel delivered it
    doubles::g_interruptible = true;
    // The acknowledged cause is no longer pending for the kernel, but a polling game must still
    // see it. It shows while interrupts could be taken and is hidden while they cannot.
    EXPECT_EQ(hw::read32(kIntcStat), 0x4u);
    doubles::g_interruptible = false;
    EXPECT_EQ(hw::read32(kIntcStat), 0u);
    hw::intc_raise(3);
    // Cause 3 has not been delivered, so it shows even while not interruptible; the delivered
    // cause 2 joins it again below, giving 0xC.
    EXPECT_EQ(hw::read32(kIntcStat), 0x8u);
    doubles::g_interruptible = true;
    EXPECT_EQ(hw::read32(kIntcStat), 0xCu);
    hw::write32(kIntcStat, 0x4);
    EXPECT_EQ(hw::read32(kIntcStat), 0x8u);
    hw::write32(kIntcStat, 0x8);
    EXPECT_EQ(hw::read_intc_stat(), 0u);
}

// A loop that reads INTC_STAT every `period` cycles, as generated code would count it down.
struct Poller {
    u32 period;
    void reads(int n) {
        for (int i = 0; i < n; ++i) {
            // Cycles are charged before the read, so the read sees the slice as the loop has left
            // it.
            g_cpu.budget -= static_cast<s32>(period);
            hw::read_intc_stat();
        }
    }
};

TEST(SpinSkip, ConfirmedPollingJumpsToTheEndOfTheSlice) {
    doubles::fresh();
    g_cpu.r[4].w[0] = 0x1234;
    // The 27th read finds 20,000 cycles left.
    set_budget(g_cpu, 20'000 + 27 * 10);
    Poller p{10};
    // A changed g_slow_seq makes this read differ from whatever was noted before it.
    hw::g_slow_seq += 1;  // the first read starts the count
    p.reads(26);
    EXPECT_EQ(g_cpu.budget, 20'010);
    EXPECT_EQ(hw::spin_skipped_cycles(), 0u);
    const u64 before = now();
    p.reads(1);
    // The 27th read finds 20,000 left and skips 19,960, which keeps four periods of 10. The clock
    // moves by the skipped cycles as well, so events come due at their proper time.
    EXPECT_EQ(g_cpu.budget, 40);
    EXPECT_EQ(hw::spin_skipped_cycles(), 19'960u);
    EXPECT_EQ(now(), before + 10 + 19'960);
    // The count starts again: the next 26 reads skip nothing.
    set_budget(g_cpu, 20'000);
    p.reads(25);
    EXPECT_EQ(hw::spin_skipped_cycles(), 19'960u);
    p.reads(1);
    EXPECT_GT(hw::spin_skipped_cycles(), 19'960u);
}

TEST(SpinSkip, WorkBetweenReadsIsNeverSkipped) {
    struct Case {
        const char *what;
        void (*between)(int i);
    };
    // Each entry disturbs one thing between two reads that otherwise look the same, so a failure
    // names the check that is lacking.
    const Case cases[] = {
        {"a slow access or system call", [](int) { hw::g_slow_seq += 1; }},
        {"a changing register", [](int i) { g_cpu.r[8].w[0] = static_cast<u32>(i); }},
        {"a changing FPU register", [](int i) { g_cpu.f[3] = static_cast<u32>(i); }},
        {"a changing HI", [](int i) { g_cpu.hi.d[0] = static_cast<u64>(i); }},
        {"an uneven period", [](int i) { g_cpu.budget -= i % 2; }},
        {"a new cause",
         [](int i) {
             // A cause every 20 reads comes before the 27 that a skip takes. Causes 0 to 9 are
             // used, so each raise is a new one.
             if (i % 20 == 19) hw::intc_raise(static_cast<u32>(i / 20));
         }},
    };
    for (const Case &c : cases) {
        doubles::fresh();
        set_budget(g_cpu, 20'000);
        // 200 passes use about 2,000 of the 20,000 cycles, so there is ample room for a skip. The
        // lower bound ends the loop should one happen.
        for (int i = 0; i < 200 && g_cpu.budget > 100; ++i) {
            g_cpu.budget -= 10;
            c.between(i);
            hw::read_intc_stat();
        }
        EXPECT_EQ(hw::spin_skipped_cycles(), 0u) << c.what;
    }
}

TEST(SpinSkip, ASliceTooShortForFourPeriodsIsNotCut) {
    doubles::fresh();
    // After 27 reads exactly four periods of 100 are left, the amount a skip would keep, so there
    // is nothing to cut.
    set_budget(g_cpu, 27 * 100 + 400);
    hw::g_slow_seq += 1;
    Poller{100}.reads(27);
    EXPECT_EQ(g_cpu.budget, 400);
    EXPECT_EQ(hw::spin_skipped_cycles(), 0u);
}

TEST(SpinSkip, PS2_NO_SPIN_SKIPTurnsItOff) {
    // Set before fresh() and the first read, so the setting is in place whenever it is looked up.
    // It remains for the rest of the process.
    setenv("PS2_NO_SPIN_SKIP", "1", 1);
    doubles::fresh();
    set_budget(g_cpu, 20'000);
    Poller{10}.reads(100);
    EXPECT_EQ(hw::spin_skipped_cycles(), 0u);
    // 100 reads of 10 cycles take just their own 1,000.
    EXPECT_EQ(g_cpu.budget, 19'000);
}

}  // namespace
