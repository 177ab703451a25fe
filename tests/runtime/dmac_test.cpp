/*
 * Drives the DMA controller through its memory-mapped registers and checks what reaches RAM, the
 * scratchpad, VU memory and the recording doubles. Registers, memory and recorded calls are
 * globals, so each test begins with doubles::fresh(). A transfer is then set up in a fixed order:
 * source data and address registers first, CHCR with its start bit last, because that store runs
 * the transfer before it returns. Only a stalled VIF, a channel waiting on the IPU or a held start
 * leaves work for later. The last tests save the controller's state, load it back and damage it.
 */
#include "dmac.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dma_helpers.hpp"
#include "hw.hpp"
#include "hw_doubles.hpp"
#include "ps2/generated.hpp"
#include "ps2/memory.hpp"
#include "state.hpp"

namespace {

using namespace ps2;
using namespace dma;
using doubles::g_calls;
using doubles::put_words;
using doubles::ram_word;

TEST(Dma, AGifNormalTransferIsDoneBeforeTheStartingStoreReturns) {
    doubles::fresh();
    put_words(0x10000, data(1, 4));
    set(2, kMadr, 0x10000);
    set(2, kQwc, 4);
    set(2, kChcr, kFromMemory | kStr);
    // Everything below was done by that one store.
    ASSERT_EQ(doubles::g_gif.size(), 1u);
    // The GIF channel delivers on path 3.
    EXPECT_EQ(doubles::g_gif[0].path_or_unit, 3);
    EXPECT_EQ(doubles::g_gif[0].words, data(1, 4));
    // MADR ends just past the data, 0x10000 + 4 * 16, while QWC has counted down to zero.
    EXPECT_EQ(get(2, kMadr), 0x10040u);
    EXPECT_EQ(get(2, kQwc), 0u);
    EXPECT_FALSE(running(2));
    EXPECT_EQ(hw::read32(kDStat), 0x4u);
}

TEST(Dma, ChannelRegistersKeepTheirWidths) {
    doubles::fresh();
    set(8, kMadr, 0xFFFFFFFF);
    set(9, kMadr, 0xFFFFFFFF);
    set(0, kMadr, 0xFFFFFFFF);
    set(0, kQwc, 0x12345);
    set(9, kSadr, 0xFFFFFFFF);
    set(1, kTadr, 0x80001230);
    set(1, kAsr0, 7);
    set(1, kAsr1, 9);
    set(1, 0x60, 5);
    // Channels 8 and 9 drop bit 31 of MADR, which on the other channels selects the scratchpad.
    EXPECT_EQ(get(8, kMadr), 0x7FFFFFFFu);
    EXPECT_EQ(get(9, kMadr), 0x7FFFFFFFu);
    EXPECT_EQ(get(0, kMadr), 0xFFFFFFFFu);
    // QWC keeps 16 bits, so 0x12345 loses its top digit.
    EXPECT_EQ(get(0, kQwc), 0x2345u);
    // SADR keeps bits 4 to 13: a quadword-aligned offset inside the 16 KiB scratchpad.
    EXPECT_EQ(get(9, kSadr), 0x3FF0u);
    EXPECT_EQ(get(1, kTadr), 0x80001230u);
    EXPECT_EQ(get(1, kAsr0), 7u);
    EXPECT_EQ(get(1, kAsr1), 9u);
    // Offset 0x60 holds no channel register, so the 5 written there is dropped.
    EXPECT_EQ(get(1, 0x60), 0u);
    EXPECT_EQ(hw::read32(0x1000E100), 0u);
    for (u32 a : {kPcr, kSqwc, kCtrl, kRbsr, kRbor, 0x1000E060u}) {
        hw::write32(a, a ^ 0x5555);
        EXPECT_EQ(hw::read32(a), a ^ 0x5555) << std::hex << a;
    }
}

TEST(Dma, ARunningChannelOnlyTakesAStopAndAStopRaisesNothing) {
    doubles::fresh();
    // Without the stall the transfer would finish inside the starting store, and there would be no
    // running channel to write to.
    doubles::g_vif_stalled[1] = true;
    set(1, kQwc, 1);
    set(1, kChcr, kFromMemory | kStr);
    ASSERT_TRUE(running(1));
    set(1, kChcr, kFromMemory | kChain | kTie | kStr);
    // A write that keeps the start bit set changes nothing: the chain and TIE bits are not taken.
    EXPECT_EQ(get(1, kChcr), kFromMemory | kStr);
    set(1, kChcr, kChain);
    // The stop clears the start bit alone. The chain bit in the same write is ignored until the
    // channel is idle, as the repeated write below shows.
    EXPECT_EQ(get(1, kChcr), kFromMemory);
    EXPECT_EQ(hw::read32(kDStat), 0u);
    // Stopped, the channel is no longer stalled: the VIF's resume finds nothing to do.
    dmac::resume(1);
    EXPECT_EQ(hw::read32(kDStat), 0u);
    set(1, kChcr, kChain);
    EXPECT_EQ(get(1, kChcr), kChain);
}

TEST(Dma, EnableWriteHoldsStartsUntilItsBit16Clears) {
    doubles::fresh();
    put_words(0x2000, data(1, 1));
    set(2, kMadr, 0x2000);
    set(2, kQwc, 1);
    hw::write32(kEnableW, 0x10000);
    set(2, kChcr, kFromMemory | kStr);
    set(5, kChcr, kStr);
    set(6, kChcr, kStr);
    set(6, kChcr, 0);  // a held start dropped by a stop
    EXPECT_TRUE(doubles::g_gif.empty());
    // A held start already shows as running, though no data has moved and no flag is up.
    EXPECT_TRUE(running(2));
    EXPECT_EQ(hw::read32(kDStat), 0u);
    // Writing the hold again with bit 16 still set must not release the waiting starts.
    hw::write32(kEnableW, 0x10000);
    EXPECT_EQ(hw::read32(kDStat), 0u);
    hw::write32(kEnableW, 0);
    EXPECT_EQ(doubles::g_gif.size(), 1u);
    // 0x24 is bits 2 and 5, the two starts still held. Channel 6 would add 0x40 had its stop not
    // dropped the start.
    EXPECT_EQ(hw::read32(kDStat), 0x24u);
    EXPECT_FALSE(running(2));
    EXPECT_EQ(hw::read32(0x1000F520), 0u);
}

TEST(Dma, AStalledVifLeavesTheChannelRunningUntilItResumes) {
    doubles::fresh();
    put_words(0x3000, data(1, 3));
    doubles::g_vif_stalled[1] = true;
    set(1, kMadr, 0x3000);
    set(1, kQwc, 3);
    set(1, kChcr, kFromMemory | kStr);
    // The stall does not hold back data: all three quadwords are delivered and MADR and QWC are
    // final. Only the end of the transfer, with its flag, waits for the resume.
    EXPECT_EQ(vif_words(1), data(1, 3));
    EXPECT_TRUE(running(1));
    EXPECT_EQ(hw::read32(kDStat), 0u);
    EXPECT_EQ(get(1, kMadr), 0x3030u);
    EXPECT_EQ(get(1, kQwc), 0u);
    EXPECT_EQ(dmac::g_channels[1].stalled, 1);
    // Cleared so that the list below holds only what the resume itself calls.
    g_calls.clear();
    doubles::g_vif_stalled[1] = false;
    dmac::resume(1);
    EXPECT_FALSE(running(1));
    EXPECT_EQ(hw::read32(kDStat), 0x2u);
    EXPECT_EQ(g_calls, std::vector<std::string>{"gif.vif1_idle"});
    // Twelve words are the same three quadwords, so the resume did not send them again.
    EXPECT_EQ(vif_words(1).size(), 12u);
    // A second resume does nothing.
    dmac::resume(1);
    EXPECT_EQ(doubles::count_calls("gif.vif1_idle"), 1);
}

TEST(Dma, DataWrapsAtTheEndOfRamQuadwordByQuadword) {
    doubles::fresh();
    // This is the last quadword of the 32 MiB of RAM; the one after it is read from address 0.
    put_words(0x1FFFFF0, data(7, 1));
    put_words(0, data(8, 1));
    set(0, kMadr, 0x1FFFFF0);
    set(0, kQwc, 2);
    set(0, kChcr, kFromMemory | kStr);
    EXPECT_EQ(vif_words(0), data(7, 2));
    // Only the access wraps. The register simply counts on: 0x1FFFFF0 + 0x20.
    EXPECT_EQ(get(0, kMadr), 0x2000010u);
    EXPECT_TRUE(flagged(0));
    // The RAM mirrors and kernel segments of an address all reach the same bytes.
    set(0, kMadr, 0x2000000);
    set(0, kQwc, 1);
    set(0, kChcr, kFromMemory | kStr);
    // A page of the VU area that is not VU memory is RAM.
    put_words(0x1001000, data(0x55, 1));
    set(0, kMadr, 0x11001000);
    set(0, kQwc, 1);
    set(0, kChcr, kFromMemory | kStr);
    // The VIF double keeps collecting across the three starts. The middle one read address 0
    // through its mirror at 0x2000000, and the last read RAM at 0x1001000, the low 25 bits of
    // 0x11001000.
    EXPECT_EQ(vif_words(0), cat({data(7, 2), data(8, 1), data(0x55, 1)}));
}

TEST(Dma, SifChannelsFinishAtOnceAndBc0WaitsForTheSelectedChannels) {
    doubles::fresh();
    set(5, kChcr, kStr);
    EXPECT_EQ(hw::read32(kDStat), 0x20u);
    EXPECT_FALSE(running(5));

    hw::write32(kPcr, 0x4);
    EXPECT_FALSE(cpcond0(g_cpu));
    set(2, kQwc, 1);
    set(2, kChcr, kFromMemory | kStr);
    EXPECT_TRUE(cpcond0(g_cpu));
    // Selects channels 1 and 2. Channel 2's flag alone is not enough, as every selected channel
    // must have finished.
    hw::write32(kPcr, 0x6);
    EXPECT_FALSE(cpcond0(g_cpu));
    hw::write32(kPcr, 0x10000);  // bits above 9 select nothing
    hw::write32(kDStat, 0x4);
    // With no channel selected there is nothing to wait for, so the condition holds whatever the
    // flags say.
    EXPECT_TRUE(cpcond0(g_cpu));
}

TEST(Dma, ScratchpadChannelsMoveDataBothWays) {
    doubles::fresh();
    // toSPR: memory into the scratchpad at SADR, wrapping at 16 KiB.
    put_words(0x4000, data(1, 3));
    set(9, kMadr, 0x4000);
    set(9, kQwc, 3);
    set(9, kSadr, 0x3FE0);
    set(9, kChcr, kFromMemory | kStr);
    EXPECT_EQ(spr_word(0x3FE0), 1u);
    EXPECT_EQ(spr_word(0x3FF0), 2u);
    EXPECT_EQ(spr_word(0x0000), 3u);
    // 0x3FE0 + 0x30 is 0x4010, which wraps to 0x10.
    EXPECT_EQ(get(9, kSadr), 0x10u);
    EXPECT_EQ(get(9, kMadr), 0x4030u);
    EXPECT_TRUE(flagged(9));

    // fromSPR: the scratchpad into memory, each quadword shown to the write watch.
    g_watch_on = true;
    g_watch_base = 0;
    g_watch_end = kRamSize;
    set(8, kMadr, 0x5000);
    set(8, kQwc, 2);
    set(8, kSadr, 0x3FF0);
    set(8, kChcr, kStr);
    // The source is what the toSPR half left at 0x3FF0 and, after the wrap, at 0, so this half
    // depends on the one above.
    EXPECT_EQ(ram_word(0x5000), 2u);
    EXPECT_EQ(ram_word(0x5010), 3u);
    EXPECT_EQ(get(8, kMadr), 0x5020u);
    EXPECT_EQ(get(8, kSadr), 0x10u);
    EXPECT_TRUE(flagged(8));
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"watch 00005000 16 dma:spr_to_ram", "watch 00005010 16 dma:spr_to_ram"}));

    // The scratchpad channels' MADR has no bit 31, so it always names memory.
    spr_words(0x100, data(0x40, 2));
    // RAM and scratchpad hold different values at 0x100, so the result shows which of them was
    // read.
    put_words(0x100, data(0x50, 2));
    set(9, kMadr, 0x80000100);
    set(9, kQwc, 2);
    set(9, kSadr, 0x110);
    set(9, kChcr, kFromMemory | kStr);
    EXPECT_EQ(spr_word(0x110), 0x50u);
    EXPECT_EQ(spr_word(0x120), 0x51u);
    // Other channels read the scratchpad through it, wrapping at its end.
    spr_words(0x3FF0, data(0x60, 1));
    spr_words(0, data(0x61, 1));
    set(2, kMadr, 0x80003FF0);
    set(2, kQwc, 2);
    set(2, kChcr, kFromMemory | kStr);
    EXPECT_EQ(doubles::gif_words(), data(0x60, 2));
}

TEST(Dma, InterleaveMovesBlocksAndSkipsBetweenThem) {
    doubles::fresh();
    put_words(0x6000, data(1, 10));
    hw::write32(kSqwc, (2 << 16) | 1);  // transfer 2, skip 1
    set(9, kMadr, 0x6000);
    set(9, kQwc, 5);
    set(9, kSadr, 0);
    set(9, kChcr, kInterleave | kFromMemory | kStr);
    // Source quadwords 3 and 6 are skipped. The scratchpad side has no gaps.
    const u32 expected[5] = {1, 2, 4, 5, 7};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(spr_word(16 * i), expected[i]) << i;
    // Five quadwords moved plus three skipped: the skip also follows the last, partial block. QWC
    // counts only those moved.
    EXPECT_EQ(get(9, kMadr), 0x6000u + 16 * 8);
    EXPECT_EQ(get(9, kQwc), 0u);
    EXPECT_TRUE(flagged(9));

    spr_words(0x200, data(0x20, 3));
    hw::write32(kSqwc, 2);  // transfer 0: everything at once, then skip 2
    set(8, kMadr, 0x7000);
    set(8, kQwc, 3);
    set(8, kSadr, 0x200);
    set(8, kChcr, kInterleave | kStr);
    EXPECT_EQ(ram_word(0x7000), 0x20u);
    EXPECT_EQ(ram_word(0x7020), 0x22u);
    // Three moved, then two skipped. For fromSPR, too, the skip applies to the memory address.
    EXPECT_EQ(get(8, kMadr), 0x7000u + 16 * 5);
}

TEST(Dma, VuMemoryIsReachedAfterDrainingTheVectorUnitThread) {
    doubles::fresh();
    std::memcpy(g_vu1_mem + 0x20, data(0x90, 1).data(), 16);
    set(1, kMadr, 0x1100C020);
    set(1, kQwc, 1);
    set(1, kChcr, kFromMemory | kStr);
    EXPECT_EQ(vif_words(1), data(0x90, 1));
    // VU1 may be running on its own thread, so its memory is read only after a drain.
    EXPECT_GE(doubles::g_drains, 1);

    // fromSPR into VU0 and VU1 code memory tells the vector units; VU0's memory needs no drain.
    spr_words(0, data(0xA0, 2));
    doubles::g_drains = 0;
    set(8, kMadr, 0x11000FF0);
    set(8, kQwc, 1);
    set(8, kSadr, 0);
    set(8, kChcr, kStr);
    EXPECT_EQ(doubles::g_drains, 0);
    EXPECT_EQ(g_vu0_code[0xFF0], 0xA0);
    set(8, kMadr, 0x11008010);
    set(8, kQwc, 1);
    set(8, kChcr, kStr);
    // SADR was not set again and had moved on to 0x10, so this transfer takes the second quadword,
    // 0xA1.
    EXPECT_EQ(g_vu1_code[0x10], 0xA1);
    EXPECT_EQ(doubles::g_drains, 1);
    EXPECT_EQ(doubles::count_calls("vu.code_changed 0"), 1);
    EXPECT_EQ(doubles::count_calls("vu.code_changed 1"), 1);
}

TEST(Dma, Vif1FromTheGsReadsImageDataInRunsOfContiguousMemory) {
    doubles::fresh();
    g_watch_on = true;
    g_watch_base = 0;
    g_watch_end = kRamSize;
    doubles::g_image_byte = 0x10;
    set(1, kMadr, 0x1FFFFE0);
    set(1, kQwc, 4);
    set(1, kChcr, kStr);  // DIR 0: to memory
    // Two quadwords fit before the end of RAM and two continue at address 0. Each contiguous run
    // is one image read and one 32-byte watch report.
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"gs.read_image 2", "watch 01FFFFE0 32 dma:gs_read_image", "gs.read_image 2",
                                        "watch 00000000 32 dma:gs_read_image", "gif.vif1_idle"}));
    EXPECT_EQ(g_ram[0x1FFFFE0], 0x10);
    // The double's bytes count up from 0x10, so the first 32 end at 0x2F and the second run begins
    // at 0x30.
    EXPECT_EQ(g_ram[0], 0x30);
    EXPECT_EQ(g_ram[0x1F], 0x4F);
    EXPECT_EQ(get(1, kMadr), 0x2000020u);
    EXPECT_TRUE(flagged(1));
}

TEST(Dma, TheStatisticsLineCountsStartsPerChannel) {
    doubles::fresh();
    set(5, kChcr, kStr);
    set(5, kChcr, kStr);
    set(2, kChcr, kFromMemory | kStr);
    testing::internal::CaptureStderr();
    dmac::stats();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[dma] starts: ch0=0 ch1=0 ch2=1 ch3=0 ch4=0 ch5=2 ch6=0 ch7=0 ch8=0 ch9=0\n");
}

TEST(Dma, TheDmacSectionRoundTripsByteForByte) {
    doubles::fresh();
    // Values differ by channel and register, so a swapped field would show after loading.
    for (int n = 0; n < 10; ++n) {
        set(n, kMadr, 0x100 * n + 0x10);
        set(n, kTadr, 0x200 * n);
        set(n, kAsr0, n);
        set(n, kAsr1, 2 * n);
        set(n, kSadr, 0x30 * n);
    }
    // Channel 0 is left stalled and channel 4 waiting on the IPU with an end tag, so that the
    // saved internal flags are not all zero.
    doubles::g_vif_stalled[0] = true;
    set(0, kQwc, 2);
    set(0, kChcr, kFromMemory | kStr);
    set(4, kQwc, 7);
    set(4, kChcr, 0x70000000 | kChain | kStr);
    for (u32 a : {kPcr, kSqwc, kCtrl, kRbsr, kRbor, 0x1000E060u}) hw::write32(a, a & 0xFFF);
    dmac::enable_write(0x1201);
    const std::vector<u8> first = save_dmac();
    // Eight bytes come ahead of ten 32-byte channel records, and 28 follow them.
    EXPECT_EQ(first.size(), 8u + 320 + 28);

    doubles::fresh();
    // Makes sure the reset really changed the state; otherwise the match after loading would prove
    // nothing.
    EXPECT_NE(save_dmac(), first);
    load_dmac(first);
    EXPECT_EQ(save_dmac(), first);
    EXPECT_EQ(dmac::g_channels[0].stalled, 1);
    EXPECT_EQ(dmac::g_channels[4].end_tag, 1);
    EXPECT_EQ(get(4, kQwc), 7u);
}

TEST(Dma, TheDmacSectionRefusesCountsAndFlagsOutOfRange) {
    doubles::fresh();
    set(2, kMadr, 0x1230);
    const std::vector<u8> good = save_dmac();
    struct Bad {
        const char *what;
        std::size_t offset;
        u8 value;
    };
    // Channel 3's record starts at 8 + 96: QWC at +8, the flags at +28..+30.
    const Bad cases[] = {
        {"a quadword count above 16 bits", 8 + 96 + 10, 1},
        {"a stall flag of 2", 8 + 96 + 28, 2},
        {"an end flag of 255", 8 + 96 + 30, 255},
    };
    for (const Bad &c : cases) {
        // Each case damages one byte of a new copy, so the refusal can only come from that field.
        std::vector<u8> bytes = good;
        bytes[c.offset] = c.value;
        EXPECT_THROW(load_dmac(bytes), std::runtime_error) << c.what;
    }
    // Four bytes short, the reader runs out before the section is complete.
    std::vector<u8> short_file(good.begin(), good.end() - 4);
    EXPECT_THROW(load_dmac(short_file), std::runtime_error);
    set(2, kMadr, 0x4560);
    std::vector<u8> bytes = good;
    bytes[8 + 96 + 10] = 1;
    EXPECT_THROW(load_dmac(bytes), std::runtime_error);
    // Channel 2's record precedes the damaged one of channel 3. A loader that stored values while
    // reading would already have put 0x1230 here, so a refused load must leave the live registers
    // alone.
    EXPECT_EQ(get(2, kMadr), 0x4560u);
}

}  // namespace
