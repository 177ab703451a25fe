#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dma_helpers.hpp"
#include "dmac.hpp"
#include "hw.hpp"
#include "hw_doubles.hpp"
#include "ps2/memory.hpp"
#include "ps2/vu.hpp"

namespace {

using namespace ps2;
using namespace dma;
using doubles::g_calls;
using doubles::put_words;
using doubles::ram_word;
using doubles::tag;

// Tag ids.
enum : u32 { kRefe = 0, kCnt = 1, kNext = 2, kRef = 3, kRefs = 4, kCall = 5, kRet = 6, kEnd = 7 };
constexpr u32 kAsp1 = 1u << 4;
constexpr u32 kAsp3 = 3u << 4;
constexpr u32 kIrqBit = 0x80000000u;

// Starts a source chain at `tadr` on channel n.
void start_chain(int n, u32 tadr, u32 extra = 0) {
    set(n, kTadr, tadr);
    set(n, kQwc, 0);
    set(n, kChcr, kChain | kFromMemory | kStr | extra);
}

const std::string kRunaway = "read 1000000 tags without reaching the end of its chain; the transfer ends there.\n";

TEST(DmaChain, AGifChainOfCntAndEndSendsThreeQuadwords) {
    doubles::fresh();
    put_words(0x10000, cat({tag(kCnt, 2), data(1, 2), tag(kEnd, 1), data(3, 1)}));
    testing::internal::CaptureStderr();
    start_chain(2, 0x10000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(doubles::gif_words(), data(1, 3));
    EXPECT_EQ(doubles::g_gif_transfers, 2u);
    EXPECT_EQ(get(2, kMadr), 0x10050u);
    EXPECT_EQ(get(2, kTadr), 0x10030u);
    EXPECT_EQ(get(2, kChcr), 0x70000000u | kChain | kFromMemory);
    EXPECT_TRUE(flagged(2));
    EXPECT_FALSE(running(2));
    // The first GIF chains of a run are listed.
    EXPECT_EQ(err,
              "[dma] gif tag id 1 qwc 2 addr 0x00000000 data 0x00010010\n"
              "[dma] gif tag id 7 qwc 1 addr 0x00000000 data 0x00010040\n");
}

TEST(DmaChain, EveryTagKindFindsItsDataAndItsNextTag) {
    doubles::fresh();
    put_words(0x20000, cat({tag(kNext, 1, 0x20100), data(0xA, 1)}));
    put_words(0x20100, cat({tag(kRef, 1, 0x30000), tag(kRefs, 1, 0x3001F), tag(kCall, 1, 0x20200), data(0xD, 1),
                            tag(kRefe, 1, 0x30020)}));
    put_words(0x20200, cat({tag(kCnt, 1), data(0xE, 1), tag(kRet, 1), data(0xF, 1)}));
    put_words(0x30000, cat({data(0xB, 1), data(0xC, 1), data(0x10, 1)}));
    start_chain(2, 0x20000);
    EXPECT_EQ(doubles::gif_words(),
              cat({data(0xA, 1), data(0xB, 1), data(0xC, 1), data(0xD, 1), data(0xE, 1), data(0xF, 1), data(0x10, 1)}));
    // The ret came back to the quadword after the call's data, where the refe ends the chain.
    EXPECT_EQ(get(2, kTadr), 0x20150u);
    EXPECT_EQ(get(2, kMadr), 0x30030u);
    EXPECT_EQ(get(2, kAsr0), 0x20140u);
    EXPECT_EQ(get(2, kChcr) & 0x30, 0u);
    EXPECT_TRUE(flagged(2));
}

TEST(DmaChain, TheCallStackHoldsTwoReturnsAndARetOnAnEmptyStackEnds) {
    doubles::fresh();
    put_words(0x40000, tag(kCall, 0, 0x40100));
    put_words(0x40010, tag(kRet, 0));
    put_words(0x40100, tag(kCall, 0, 0x40200));
    put_words(0x40110, tag(kRet, 0));
    put_words(0x40200, tag(kCall, 0, 0x40300));  // full: pushes nothing
    put_words(0x40210, cat({tag(kEnd, 1), data(0xBAD, 1)}));
    put_words(0x40300, tag(kRet, 0));
    start_chain(2, 0x40000);
    EXPECT_TRUE(doubles::gif_words().empty());
    EXPECT_EQ(get(2, kTadr), 0x40010u);
    EXPECT_EQ(get(2, kAsr0), 0x40010u);
    EXPECT_EQ(get(2, kAsr1), 0x40110u);
    EXPECT_EQ(get(2, kChcr) & 0x30, 0u);
    EXPECT_TRUE(flagged(2));

    // A stack depth of 3, which no call makes, pops the deeper of the two entries.
    doubles::fresh();
    put_words(0x50000, tag(kRet, 0));
    put_words(0x50100, cat({tag(kEnd, 1), data(0x51, 1)}));
    set(2, kAsr1, 0x50100);
    set(2, kAsr0, 0x50200);
    start_chain(2, 0x50000, kAsp3);
    EXPECT_EQ(doubles::gif_words(), data(0x51, 1));
    EXPECT_EQ(get(2, kChcr) & 0x30, kAsp1);
}

TEST(DmaChain, TieEndsTheChainAfterATagWithIrq) {
    doubles::fresh();
    put_words(0x11000, cat({tag(kCnt, 1, 0, true), data(1, 1), tag(kCnt, 1), data(2, 1), tag(kEnd, 0)}));
    start_chain(0, 0x11000, kTie);
    EXPECT_EQ(doubles::g_vif.size(), 1u);
    EXPECT_EQ(get(0, kTadr), 0x11020u);
    EXPECT_EQ(get(0, kChcr) & kIrqBit, kIrqBit);
    EXPECT_TRUE(flagged(0));
    // Without TIE the IRQ bit is only carried.
    doubles::fresh();
    start_chain(0, 0x11000);
    EXPECT_EQ(doubles::g_vif.size(), 2u);
    EXPECT_EQ(get(0, kTadr), 0x11040u);
}

TEST(DmaChain, TteSendsEachTagsUpperWordsBeforeItsData) {
    doubles::fresh();
    put_words(0x12000, cat({tag(kCnt, 1, 0, false, 0x11111111, 0x22222222), data(1, 1),
                            tag(kEnd, 1, 0, false, 0x33333333, 0x44444444), data(2, 1)}));
    start_chain(1, 0x12000, kTte);
    ASSERT_EQ(doubles::g_vif.size(), 4u);
    EXPECT_TRUE(doubles::g_vif[0].tag_words);
    EXPECT_EQ(doubles::g_vif[0].words, (std::vector<u32>{0x11111111, 0x22222222}));
    EXPECT_EQ(doubles::g_vif[1].words, data(1, 1));
    EXPECT_EQ(doubles::g_vif[2].words, (std::vector<u32>{0x33333333, 0x44444444}));
    EXPECT_EQ(doubles::g_vif[3].words, data(2, 1));
    EXPECT_TRUE(flagged(1));

    // toSPR writes the whole tag quadword into the scratchpad ahead of the data.
    doubles::fresh();
    set(9, kSadr, 0x100);
    start_chain(9, 0x12000, kTte);
    EXPECT_EQ(spr_words_at(0x100, 4), tag(kCnt, 1, 0, false, 0x11111111, 0x22222222));
    EXPECT_EQ(spr_words_at(0x110, 4), data(1, 1));
    EXPECT_EQ(spr_words_at(0x120, 4), tag(kEnd, 1, 0, false, 0x33333333, 0x44444444));
    EXPECT_EQ(spr_words_at(0x130, 4), data(2, 1));
    EXPECT_EQ(get(9, kSadr), 0x140u);
}

TEST(DmaChain, ABlockLeftInQwcGoesFirst) {
    doubles::fresh();
    put_words(0x13000, data(1, 2));
    put_words(0x14000, cat({tag(kEnd, 1), data(3, 1)}));
    // The tag in CHCR is an end: only the block is sent and no tag is read.
    set(2, kMadr, 0x13000);
    set(2, kQwc, 2);
    set(2, kTadr, 0x14000);
    set(2, kChcr, 0x70000000u | kChain | kFromMemory | kStr);
    EXPECT_EQ(doubles::gif_words(), data(1, 2));
    EXPECT_TRUE(flagged(2));
    // After a cnt the chain goes on at TADR.
    doubles::fresh();
    set(2, kMadr, 0x13000);
    set(2, kQwc, 2);
    set(2, kTadr, 0x14000);
    set(2, kChcr, 0x10000000u | kChain | kFromMemory | kStr);
    EXPECT_EQ(doubles::gif_words(), data(1, 3));
    EXPECT_EQ(get(2, kTadr), 0x14000u);
}

TEST(DmaChain, AStalledVifChainContinuesWhenItResumes) {
    doubles::fresh();
    put_words(0x15000, cat({tag(kCnt, 1), data(1, 1), tag(kCnt, 1), data(2, 1), tag(kEnd, 1), data(3, 1)}));
    doubles::g_vif_stalled[0] = true;
    start_chain(0, 0x15000);
    EXPECT_EQ(doubles::g_vif.size(), 1u);
    EXPECT_TRUE(running(0));
    EXPECT_FALSE(flagged(0));
    dmac::resume(0);  // still stalled: the next tag's data stalls again
    EXPECT_EQ(doubles::g_vif.size(), 2u);
    dmac::resume(0);  // the end tag's data: stalled at the end
    EXPECT_EQ(doubles::g_vif.size(), 3u);
    EXPECT_EQ(dmac::g_channels[0].end_after_stall, 1);
    EXPECT_TRUE(running(0));
    doubles::g_vif_stalled[0] = false;
    dmac::resume(0);
    EXPECT_EQ(vif_words(0), data(1, 3));
    EXPECT_FALSE(running(0));
    EXPECT_TRUE(flagged(0));
    EXPECT_EQ(get(0, kTadr), 0x15040u);
}

TEST(DmaChain, ASelfLinkedChainEndsInsteadOfHanging) {
    doubles::fresh();
    // Two GIF starts first, so that the tag listing of the first starts is over.
    set(2, kChcr, kFromMemory | kStr);
    set(2, kChcr, kFromMemory | kStr);
    put_words(0x16000, cat({tag(kNext, 1, 0x16000), data(5, 1)}));
    testing::internal::CaptureStderr();
    start_chain(2, 0x16000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[dma] channel 2 " + kRunaway);
    EXPECT_EQ(doubles::g_gif_quadwords, 1'000'000u);
    EXPECT_FALSE(running(2));
    EXPECT_TRUE(flagged(2));

    // The fromSPR chain, whose tags lie in the scratchpad: a cleared scratchpad has no end tag.
    std::memset(g_spr, 0, kScratchpadSize);
    testing::internal::CaptureStderr();
    set(8, kChcr, kChain | kStr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[dma] channel 8 " + kRunaway);
    EXPECT_FALSE(running(8));
    EXPECT_TRUE(flagged(8));
}

// The scratchpad full of count tags that each move 0xFFFF quadwords (a megabyte): the start ends
// after 64 MiB with one message instead of moving a terabyte.
TEST(Hostile, DmaChainOfMegabyteTagsEndsAfterABoundedVolume) {
    doubles::fresh();
    for (u32 at = 0; at < kScratchpadSize; at += 16) spr_words(at, tag(kCnt, 0xFFFF, 0x100000));
    const std::string said =
        "[dma] channel 8 would move more than 64 MiB in one start; the transfer ends there (said once).\n";
    testing::internal::CaptureStderr();
    set(8, kChcr, kChain | kStr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
    EXPECT_FALSE(running(8));
    EXPECT_TRUE(flagged(8));
    // A second start ends the same way, quietly.
    testing::internal::CaptureStderr();
    set(8, kChcr, kChain | kStr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(running(8));

    // A source chain of such tags on the GIF channel: the GIF double counts what arrives.
    for (u32 k = 0; k < 80; ++k) put_words(0x100000 + 16 * k, tag(kRef, 0xFFFF, 0x200000));
    put_words(0x100000 + 16 * 80, tag(kEnd, 0));
    set(2, kChcr, kFromMemory | kStr);
    set(2, kChcr, kFromMemory | kStr);  // past the listed starts
    doubles::g_gif_quadwords = 0;
    start_chain(2, 0x100000);
    EXPECT_EQ(doubles::g_gif_quadwords, 64u * 0xFFFF);
    EXPECT_FALSE(running(2));
}

// The first GIF starts list their tags; a self-linked chain lists a few and counts the rest.
TEST(Hostile, GifChainListingIsCut) {
    doubles::fresh();
    put_words(0x16000, cat({tag(kNext, 1, 0x16000), data(5, 1)}));
    testing::internal::CaptureStderr();
    start_chain(2, 0x16000);
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (std::size_t at = err.find("[dma] gif tag "); at != std::string::npos; at = err.find("[dma] gif tag ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 16u);
    EXPECT_NE(err.find("[dma] gif chain: 999984 more tags not listed\n"), std::string::npos) << err.substr(0, 400);
    EXPECT_NE(err.find("[dma] channel 2 " + kRunaway), std::string::npos);
}

TEST(DmaChain, FromSprFollowsTagsInTheScratchpad) {
    doubles::fresh();
    spr_words(0, cat({tag(kCnt, 2, 0x8000), data(1, 2), tag(kEnd, 1, 0x9000), data(3, 1), tag(kEnd, 1, 0xA000)}));
    set(8, kChcr, kChain | kStr);
    EXPECT_EQ(ram_word(0x8000), 1u);
    EXPECT_EQ(ram_word(0x8010), 2u);
    EXPECT_EQ(ram_word(0x9000), 3u);
    EXPECT_EQ(ram_word(0xA000), 0u);
    EXPECT_EQ(get(8, kMadr), 0x9010u);
    EXPECT_EQ(get(8, kSadr), 0x50u);
    EXPECT_TRUE(flagged(8));

    // TIE with IRQ stops it too.
    doubles::fresh();
    spr_words(0x200, cat({tag(kRefe, 1, 0xB000, true), data(4, 1), tag(kEnd, 1, 0xC000), data(5, 1)}));
    set(8, kSadr, 0x200);
    set(8, kChcr, kChain | kTie | kStr);
    EXPECT_EQ(ram_word(0xB000), 4u);
    EXPECT_EQ(ram_word(0xC000), 0u);
    EXPECT_TRUE(flagged(8));
}

// A 64-byte memory FIFO at 0x200000, drained by VIF1, filled by fromSPR.
class Mfifo : public testing::Test {
protected:
    static constexpr u32 kRing = 0x200000;
    void SetUp() override {
        doubles::fresh();
        hw::write32(kCtrl, 2 << 2);
        hw::write32(kRbor, kRing);
        hw::write32(kRbsr, 0x30);
        set(8, kMadr, kRing);
        start_chain(1, kRing);
    }
    // fromSPR moves these quadwords from the scratchpad's start into the ring.
    void fill(const std::vector<u32> &words) {
        spr_words(0, words);
        set(8, kSadr, 0);
        set(8, kQwc, static_cast<u32>(words.size() / 4));
        set(8, kChcr, kStr);
    }
};

TEST_F(Mfifo, TheDrainWaitsForFromSprAndFollowsTheRingAroundItsEnd) {
    EXPECT_TRUE(running(1));
    EXPECT_TRUE(doubles::g_vif.empty());
    fill(cat({tag(kCnt, 1), data(1, 1)}));
    EXPECT_EQ(vif_words(1), data(1, 1));
    EXPECT_EQ(get(1, kTadr), kRing + 0x20);
    EXPECT_TRUE(running(1));
    EXPECT_TRUE(flagged(8));

    // This block starts at the ring's last slot and wraps: two pieces, both in the ring.
    fill(cat({tag(kCnt, 2), data(2, 2)}));
    EXPECT_EQ(get(8, kMadr), kRing + 0x10);
    EXPECT_EQ(vif_words(1), data(1, 3));
    ASSERT_EQ(doubles::g_vif.size(), 3u);
    EXPECT_EQ(doubles::g_vif[1].words, data(2, 1));
    EXPECT_EQ(doubles::g_vif[2].words, data(3, 1));
    EXPECT_EQ(get(1, kTadr), kRing + 0x10);
    EXPECT_EQ(get(1, kMadr), kRing + 0x10);
    EXPECT_TRUE(running(1));
    EXPECT_FALSE(flagged(1));

    fill(tag(kEnd, 0));
    EXPECT_FALSE(running(1));
    EXPECT_TRUE(flagged(1));
    EXPECT_EQ(get(1, kTadr), kRing + 0x10);
}

TEST_F(Mfifo, StoppingTheDrainEndsItsWait) {
    set(1, kChcr, kChain | kFromMemory);
    fill(cat({tag(kCnt, 1), data(1, 1)}));
    EXPECT_TRUE(doubles::g_vif.empty());
    // Started again, it finds the data at once.
    start_chain(1, kRing);
    EXPECT_EQ(vif_words(1), data(1, 1));
}

TEST_F(Mfifo, AStateLoadFindsTheWaitingDrainAgain) {
    fill(cat({tag(kCnt, 1), data(1, 1)}));
    const std::vector<u8> saved = save_dmac();
    doubles::fresh();
    load_dmac(saved);
    fill(cat({tag(kEnd, 1), data(2, 1)}));
    EXPECT_EQ(vif_words(1), data(2, 1));
    EXPECT_FALSE(running(1));
    EXPECT_TRUE(flagged(1));
}

TEST(DmaIpu, StartsReachTheIpuOrFinishAtOnce) {
    doubles::fresh();
    set(3, kChcr, kStr);
    EXPECT_TRUE(flagged(3));
    EXPECT_EQ(doubles::count_calls("ipu.dma_started"), 0);
    set(3, kQwc, 2);
    set(3, kChcr, kStr);
    set(4, kChcr, kChain | kFromMemory | kStr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"ipu.dma_started 3", "ipu.dma_started 4"}));
    EXPECT_TRUE(running(3));
    EXPECT_TRUE(running(4));
}

TEST(DmaIpu, ToIpuChainEndingWithRefeGivesItsQuadwordsThenNothing) {
    doubles::fresh();
    put_words(0x17000, tag(kRefe, 3, 0x18000));
    put_words(0x18000, data(1, 3));
    start_chain(4, 0x17000);
    Reg128 q;
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_FALSE(flagged(4));
        ASSERT_TRUE(dmac::ipu_pull(q.b)) << i;
        EXPECT_EQ(q.w[0], 1 + i);
    }
    EXPECT_TRUE(flagged(4));
    EXPECT_FALSE(running(4));
    EXPECT_FALSE(dmac::ipu_pull(q.b));
}

TEST(DmaIpu, ToIpuSkipsEmptyTagsAndStopsAtAnEmptyEnd) {
    doubles::fresh();
    put_words(0x19000, cat({tag(kCnt, 1), data(1, 1), tag(kCnt, 0), tag(kNext, 1, 0x19100), data(2, 1)}));
    put_words(0x19100, tag(kEnd, 0));
    start_chain(4, 0x19000);
    Reg128 q;
    ASSERT_TRUE(dmac::ipu_pull(q.b));
    EXPECT_EQ(q.w[0], 1u);
    ASSERT_TRUE(dmac::ipu_pull(q.b));
    EXPECT_EQ(q.w[0], 2u);
    EXPECT_TRUE(running(4));
    EXPECT_FALSE(dmac::ipu_pull(q.b));
    EXPECT_FALSE(running(4));
    EXPECT_TRUE(flagged(4));

    // Normal mode gives QWC quadwords; a chain started on an end tag in CHCR gives only its block.
    for (u32 chcr : {kFromMemory | kStr, 0x70000000u | kChain | kFromMemory | kStr}) {
        doubles::fresh();
        set(4, kMadr, 0x19010);
        set(4, kQwc, 1);
        set(4, kTadr, 0x19020);
        set(4, kChcr, chcr);
        ASSERT_TRUE(dmac::ipu_pull(q.b));
        EXPECT_EQ(q.w[0], 1u);
        EXPECT_TRUE(flagged(4)) << std::hex << chcr;
        EXPECT_FALSE(dmac::ipu_pull(q.b));
    }
}

TEST(DmaIpu, ASelfLinkedToIpuChainEnds) {
    doubles::fresh();
    put_words(0x1A000, tag(kNext, 0, 0x1A000));
    start_chain(4, 0x1A000);
    Reg128 q;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dmac::ipu_pull(q.b));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[dma] channel 4 " + kRunaway);
    EXPECT_FALSE(running(4));
    EXPECT_TRUE(flagged(4));

    // With data in the loop the IPU gets a quadword per tag until the bound.
    doubles::fresh();
    put_words(0x1B000, cat({tag(kNext, 1, 0x1B000), data(9, 1)}));
    start_chain(4, 0x1B000);
    u64 pulled = 0;
    testing::internal::CaptureStderr();
    while (dmac::ipu_pull(q.b)) ++pulled;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[dma] channel 4 " + kRunaway);
    EXPECT_EQ(pulled, 1'000'000u);
}

TEST(DmaIpu, PushManyTakesWhatTheChannelHasRoomFor) {
    doubles::fresh();
    const std::vector<u32> out = data(0x60, 10);
    set(3, kMadr, 0x1C000);
    set(3, kQwc, 4);
    set(3, kChcr, kStr);
    EXPECT_EQ(dmac::ipu_push_many(reinterpret_cast<const u8 *>(out.data()), 10), 4u);
    EXPECT_FALSE(running(3));
    EXPECT_TRUE(flagged(3));
    EXPECT_EQ(ram_word(0x1C000), 0x60u);
    EXPECT_EQ(ram_word(0x1C030), 0x63u);
    EXPECT_EQ(ram_word(0x1C040), 0u);
    EXPECT_EQ(get(3, kMadr), 0x1C040u);
    EXPECT_FALSE(dmac::ipu_push(reinterpret_cast<const u8 *>(out.data())));

    // With the write watch on, or outside plain RAM, quadwords go one at a time and are noticed.
    doubles::fresh();
    g_watch_on = true;
    g_watch_base = 0;
    g_watch_end = kRamSize;
    set(3, kMadr, 0x1D000);
    set(3, kQwc, 2);
    set(3, kChcr, kStr);
    g_calls.clear();
    EXPECT_EQ(dmac::ipu_push_many(reinterpret_cast<const u8 *>(out.data()), 2), 2u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"watch 0001D000 16 dma:ipu_push", "watch 0001D010 16 dma:ipu_push"}));
    set(3, kMadr, 0x11008000);
    set(3, kQwc, 1);
    set(3, kChcr, kStr);
    g_calls.clear();
    EXPECT_EQ(dmac::ipu_push_many(reinterpret_cast<const u8 *>(out.data()), 1), 1u);
    EXPECT_EQ(g_vu1_code[0], 0x60);
    EXPECT_EQ(g_calls, std::vector<std::string>{"vu.code_changed 1"});
}

}  // namespace
