// XGKICK: how far a packet reaches by its GIF tags, the copy of a packet that wraps around the end
// of data memory, runaway packets, VU0's smaller memory and the silence of a check reference.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ps2/generated.hpp"
#include "vu_doubles.hpp"
#include "vu_micro.hpp"

namespace {

using namespace ps2;

// A GIF tag: nloop, EOP, flg (0 PACKED, 1 REGLIST, 2 IMAGE, 3 disabled), nreg (0 means 16).
void tag(u8 *mem, u32 quadword, u32 nloop, bool eop, u32 flg, u32 nreg) {
    const u64 low = (nloop & 0x7FFF) | (eop ? 0x8000ull : 0) | static_cast<u64>(flg & 3) << 58 |
                    static_cast<u64>(nreg & 15) << 60;
    std::memcpy(mem + quadword * 16, &low, 8);
    std::memset(mem + quadword * 16 + 8, 0, 8);
}

TEST(VuXgkick, PacketLengthFollowsTheTags) {
    struct Case {
        const char *name;
        std::vector<std::vector<u32>> tags;  // nloop, eop, flg, nreg; each after the previous one's data
        u32 quadwords;
    };
    const Case cases[] = {
        {"PACKED nloop 2 nreg 0 (16)", {{2, 1, 0, 0}}, 33},
        {"PACKED nloop 3 nreg 2", {{3, 1, 0, 2}}, 7},
        {"REGLIST nloop 3 nreg 3: (9 + 1) / 2 data", {{3, 1, 1, 3}}, 6},
        {"REGLIST nloop 2 nreg 3: 3 data", {{2, 1, 1, 3}}, 4},
        {"IMAGE nloop 5", {{5, 1, 2, 1}}, 6},
        {"disabled mode counts as IMAGE", {{4, 1, 3, 7}}, 5},
        {"three tags, the last with EOP", {{1, 0, 0, 1}, {2, 0, 2, 1}, {0, 1, 0, 1}}, 6},
    };
    for (const Case &k : cases) {
        std::memset(g_vu1_mem, 0, sizeof g_vu1_mem);
        u32 at = 100;
        for (const auto &t : k.tags) {
            tag(g_vu1_mem, at, t[0], t[1] != 0, t[2], t[3]);
            const u32 data = t[2] == 0 ? t[0] * (t[3] == 0 ? 16 : t[3]) : t[2] == 1 ? (t[0] * t[3] + 1) / 2 : t[0];
            at += 1 + data;
        }
        const size_t before = doubles::packets().size();
        vu::kick(1, 100 + 1024 * 3);  // taken modulo the quadword count
        const std::vector<doubles::Packet> sent = doubles::packets();
        ASSERT_EQ(sent.size(), before + 1) << k.name;
        EXPECT_EQ(sent.back().path, 1) << k.name;
        EXPECT_EQ(sent.back().quadwords, k.quadwords) << k.name;
        EXPECT_EQ(std::memcmp(sent.back().bytes.data(), g_vu1_mem + 100 * 16, k.quadwords * 16), 0) << k.name;
    }
    EXPECT_TRUE(doubles::runaways().empty());
}

TEST(VuXgkick, APacketAcrossTheEndIsSentAsOneBuffer) {
    for (u32 q = 0; q < 1024; ++q) std::memset(g_vu1_mem + q * 16 + 8, static_cast<int>(q & 0xFF), 8);
    tag(g_vu1_mem, 1020, 2, false, 2, 1);  // 1020, data 1021-1022
    tag(g_vu1_mem, 1023, 1, false, 0, 3);  // 1023, data 0-2
    tag(g_vu1_mem, 3, 2, true, 2, 1);      // 3, data 4-5: 10 quadwords in all
    vu::kick(1, 1020);
    const std::vector<doubles::Packet> sent = doubles::packets();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].quadwords, 10u);
    const u32 order[10] = {1020, 1021, 1022, 1023, 0, 1, 2, 3, 4, 5};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(std::memcmp(sent[0].bytes.data() + i * 16, g_vu1_mem + order[i] * 16, 16), 0) << i;
    EXPECT_TRUE(doubles::runaways().empty());
}

TEST(VuXgkick, TagsWithoutAnEndAreCutAtOneMemoryAndReported) {
    struct Case {
        int unit;
        u32 start;
        u32 quadwords;
    };
    // Every quadword an IMAGE tag of one data quadword without EOP (tags land on even quadwords).
    for (u32 q = 0; q < 1024; ++q) tag(g_vu1_mem, q, 1, false, 2, 1);
    for (u32 q = 0; q < 256; ++q) tag(g_vu0_mem, q, 1, false, 2, 1);
    const Case cases[] = {{1, 7, 1024}, {0, 250, 256}, {0, 256 + 3, 256}};
    for (const Case &k : cases) {
        const size_t before = doubles::packets().size();
        vu::kick(k.unit, k.start);
        const std::vector<doubles::Packet> sent = doubles::packets();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().quadwords, k.quadwords) << k.unit << " " << k.start;
        EXPECT_EQ(doubles::runaways().back(), k.start % k.quadwords);
    }
    EXPECT_EQ(doubles::runaways().size(), 3u);
}

TEST(VuXgkick, AnEopTagWhoseDataDoesNotFitIsARunaway) {
    // VU0: 256 quadwords. A PACKED tag at 200 with 100 data quadwords fits (wrapping) and ends.
    tag(g_vu0_mem, 200, 100, true, 0, 1);
    vu::kick(0, 200);
    ASSERT_EQ(doubles::packets().size(), 1u);
    EXPECT_EQ(doubles::packets()[0].quadwords, 101u) << "within the memory once: 1 + 100";
    EXPECT_TRUE(doubles::runaways().empty());
    // An IMAGE tag asking for 300 gets the 255 quadwords after it: ended but cut, a runaway.
    tag(g_vu0_mem, 0, 300, true, 2, 1);
    vu::kick(0, 0);
    EXPECT_EQ(doubles::packets()[1].quadwords, 256u);
    EXPECT_EQ(doubles::runaways(), std::vector<u32>{0});
}

TEST(VuXgkick, NothingReachesTheGifFromACheckReference) {
    tag(g_vu1_mem, 0, 1, true, 2, 1);
    vu::g_reference_dry = true;
    vu::kick(1, 0);
    vu::g_reference_dry = false;
    EXPECT_TRUE(doubles::packets().empty());
    vu::kick(1, 0);
    EXPECT_EQ(doubles::packets().size(), 1u);
}

}  // namespace
