// The IPU fed by the real toIPU channel (a tag chain in EE memory) and drained by the real fromIPU
// channel, through the EE hardware registers: the BDEC's output lands in memory, both channels
// finish and INTC line 8 is raised.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw.hpp"
#include "ipu.hpp"
#include "ipu_fixture.hpp"
#include "ps2/memory.hpp"

namespace {

using namespace ipu_test;
using namespace ps2;

constexpr u32 kToIpu = 0x1000B400;
constexpr u32 kFromIpu = 0x1000B000;
constexpr u32 kChcr = 0x00, kMadr = 0x10, kQwc = 0x20, kTadr = 0x30;
constexpr u32 kStr = 1u << 8;
constexpr u32 kChain = 1u << 2;
constexpr u32 kDStat = 0x1000E010;
constexpr u32 kIntcStat = 0x1000F000;

void put_quadwords(u32 at, const std::vector<Quadword> &q) {
    for (std::size_t i = 0; i < q.size(); ++i) std::memcpy(g_ram + at + 16 * i, q[i].data(), 16);
}

void put_tag(u32 at, u32 id, u32 qwc, u32 addr) {
    store<u32>(g_ram + at, qwc | id << 28);
    store<u32>(g_ram + at + 4, addr);
    store<u32>(g_ram + at + 8, 0);
    store<u32>(g_ram + at + 12, 0);
}

TEST(IpuCommands, ThroughTheDmaChannels) {
    const std::vector<Quadword> q = macroblock(escaped_stream()).quadwords(0xFF);
    const u32 cmd = bdec(true, true, false, 7);

    // The same macroblock through the FIFO ports, for the expected output.
    hw::reset();
    for (const Quadword &w : q) {
        Reg128 in;
        std::memcpy(in.b, w.data(), 16);
        hw::write128(0x10007010, in);
    }
    hw::write32(0x10002000, cmd);
    std::vector<u8> expected(768);
    for (int i = 0; i < 48; ++i) {
        Reg128 out;
        hw::read128(0x10007000, out);
        std::memcpy(&expected[16 * i], out.b, 16);
    }
    ASSERT_EQ(hw::read32(0x10002010) & (1u << 31), 0u);
    ASSERT_NE(hw::read32(kIntcStat) & (1u << 8), 0u);

    hw::reset();
    // toIPU: a cnt tag with the first two quadwords, then a ref tag for the rest elsewhere and an
    // end tag.
    put_tag(0x10000, 1, 2, 0);
    put_quadwords(0x10010, {q.begin(), q.begin() + 2});
    put_tag(0x10030, 3, static_cast<u32>(q.size() - 2), 0x20000);
    put_quadwords(0x20000, {q.begin() + 2, q.end()});
    put_tag(0x10040, 7, 0, 0);
    hw::write32(kFromIpu + kMadr, 0x30000);
    hw::write32(kFromIpu + kQwc, 48);
    hw::write32(kFromIpu + kChcr, kStr);

    hw::write32(0x10002000, cmd);
    EXPECT_NE(hw::read32(0x10002010) & (1u << 31), 0u) << "waits for its input";
    hw::write32(kToIpu + kTadr, 0x10000);
    hw::write32(kToIpu + kChcr, kStr | kChain);

    EXPECT_EQ(std::vector<u8>(g_ram + 0x30000, g_ram + 0x30000 + 768), expected);
    EXPECT_EQ(hw::read32(0x10002010) & (1u << 31), 0u);
    EXPECT_EQ(hw::read32(kFromIpu + kChcr) & kStr, 0u);
    EXPECT_EQ(hw::read32(kToIpu + kChcr) & kStr, 0u);
    EXPECT_EQ(hw::read32(kDStat) & 0x18, 0x18u) << "both channels finished";
    EXPECT_NE(hw::read32(kIntcStat) & (1u << 8), 0u);
}

}  // namespace
