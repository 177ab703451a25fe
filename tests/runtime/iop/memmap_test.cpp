// Address decoding of the IOP accessors: segments and RAM mirrors, the scratchpad's alignment,
// registers outside both, and accesses that start in the last bytes of RAM, which wrap to its
// start and never leave the array (AddressSanitizer watches that in the sanitizer build).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "iop/cpu.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace memmap_test {

using namespace ps2;

class IopMemMap : public ::testing::Test {
protected:
    void SetUp() override {
        iop_test::clear();
        const u8 low[] = {0xB0, 0xB1, 0xB2, 0xAB, 0xCD};
        std::memcpy(iop::g_ram, low, sizeof low);
        const u8 word[] = {0x11, 0x22, 0x33, 0x44};
        std::memcpy(iop::g_ram + 0x1000, word, sizeof word);
        const u8 top[] = {0xA0, 0xA1, 0xA2, 0xA3};
        std::memcpy(iop::g_ram + 0x1FFFFC, top, sizeof top);
        for (u32 i = 0; i < 8; ++i) iop::hw::g_scratchpad[i] = static_cast<u8>(0x50 + i);
    }
};

TEST_F(IopMemMap, AddressesDecodeToRamScratchpadOrRegisters) {
    struct Case {
        u32 address;
        int width;
        u32 value;
    };
    const Case cases[] = {
        // Segments and mirrors: kseg0, kseg1 and the 2 MiB mirrors in the first 8 MiB are RAM.
        {0x00001000, 1, 0x11}, {0x80001000, 1, 0x11}, {0xA0001000, 1, 0x11}, {0x00201000, 1, 0x11},
        {0x00601000, 4, 0x44332211}, {0x80401002, 2, 0x4433},
        // RAM needs no alignment: a halfword at 3 reads bytes 3 and 4.
        {0x00000003, 2, 0xCDAB}, {0x00001001, 4, 0x00443322},
        // The scratchpad in every segment; halfwords and words are aligned down.
        {0x9F800004, 1, 0x54}, {0x1F800004, 1, 0x54}, {0x1F800003, 2, 0x5352}, {0xBF800006, 4, 0x57565554},
        // The top of RAM wraps to its start, as the mirrors do.
        {0x001FFFFE, 2, 0xA3A2}, {0x001FFFFF, 2, 0xB0A3}, {0x001FFFFD, 4, 0xB0A3A2A1},
        {0x001FFFFE, 4, 0xB1B0A3A2}, {0x001FFFFF, 4, 0xB2B1B0A3}, {0x807FFFFF, 4, 0xB2B1B0A3},
        // Just past the scratchpad, and past the RAM mirrors: unmodelled registers, reported once.
        {0x1F800404, 4, 0}, {0x9F800404, 1, 0}, {0x00800000, 4, 0},
    };
    testing::internal::CaptureStderr();
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.address << " width " << k.width);
        const u32 v = k.width == 1 ? iop::read8(k.address) : k.width == 2 ? iop::read16(k.address) : iop::read32(k.address);
        EXPECT_EQ(v, k.value);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[iop-io] read 0x1F800404 = 0x0 (pc 0x00000000)\n[iop-io] read 0x00800000 = 0x0 (pc 0x00000000)\n");
}

TEST_F(IopMemMap, StoresAtTheTopOfRamWrapToItsStart) {
    struct Case {
        u32 address;
        int width;
        u32 value;
        u8 bytes[5];  // at 0x1FFFFE, 0x1FFFFF, 0, 1, 2 afterwards
    };
    const Case cases[] = {
        {0x001FFFFF, 2, 0xBEEF, {0xA2, 0xEF, 0xBE, 0xB1, 0xB2}},
        {0x001FFFFE, 4, 0x11223344, {0x44, 0x33, 0x22, 0x11, 0xB2}},
        {0x001FFFFD, 4, 0x11223344, {0x33, 0x22, 0x11, 0xB1, 0xB2}},
        {0x801FFFFF, 4, 0x11223344, {0xA2, 0x44, 0x33, 0x22, 0x11}},
        {0x005FFFFE, 2, 0x7788, {0x88, 0x77, 0xB0, 0xB1, 0xB2}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.address << " width " << k.width);
        SetUp();
        if (k.width == 2)
            iop::write16(k.address, static_cast<u16>(k.value));
        else
            iop::write32(k.address, k.value);
        const u8 got[5] = {iop::g_ram[0x1FFFFE], iop::g_ram[0x1FFFFF], iop::g_ram[0], iop::g_ram[1], iop::g_ram[2]};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], k.bytes[i]) << i;
    }
}

TEST_F(IopMemMap, AJumpToTheLastTwoBytesFetchesAcrossTheEnd) {
    // addiu t0, zero, 0x1234 split over 0x1FFFFE-0x1FFFFF and 0-1.
    const u8 tail[] = {0x34, 0x12};
    const u8 head[] = {0x08, 0x24};
    std::memcpy(iop::g_ram + 0x1FFFFE, tail, 2);
    std::memcpy(iop::g_ram, head, 2);
    EXPECT_EQ(iop::fetch(0x001FFFFE), 0x24081234u);
    iop::Cpu &c = iop::g_cpu;
    c.pc = 0x801FFFFE;
    c.npc = 0x80200002;
    s64 budget = 1;
    iop::execute(c, budget);
    EXPECT_EQ(c.r[8], 0x1234u);
    EXPECT_EQ(c.pc, 0x80200002u);
}

TEST_F(IopMemMap, UnmodelledRegistersStoreTheirValueAndAreReportedOnce) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(iop::read32(0x1F800404), 0u);  // just past the scratchpad
    EXPECT_EQ(iop::read32(0x1F800404), 0u);
    iop::write32(0x9F800404, 5);
    EXPECT_EQ(iop::read32(0x1F800404), 5u);
    iop::g_cpu.pc = 0x00100010;
    iop::write8(0x00800000, 0x7F);  // past the RAM mirrors
    EXPECT_EQ(iop::read8(0x00800000), 0x7Fu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[iop-io] read 0x1F800404 = 0x0 (pc 0x00000000)\n"
              "[iop-io] write 0x00800000 = 0x7F (pc 0x00100010)\n");
}

}  // namespace memmap_test
}  // namespace
