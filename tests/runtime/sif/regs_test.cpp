// The SIF registers: what each reads and what writes do, the boot bits of register 4 after a reset
// request, and the registers and SIF DMA reached from EE code through the hardware register block
// and the system call, the way translated game code reaches them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clock.hpp"
#include "hw.hpp"
#include "iop.hpp"
#include "iop/kernel.hpp"
#include "kernel.hpp"
#include "ps2/generated.hpp"
#include "runtime/iop/harness.hpp"
#include "runtime/sif/ee_side.hpp"
#include "sif_link.hpp"
#include "system.hpp"

namespace {
namespace regs_test {

using namespace sif_test;
namespace sif = ps2::sif;
namespace ikernel = ps2::iop::kernel;

TEST(SifRegs, ReadsAndWritesByRegister) {
    boot();
    struct Step {
        const char *what;
        u32 write_reg, write_value;  // write_reg 0: no write
        u32 read_reg, expected;
    };
    const Step steps[] = {
        {"register 1 after boot", 0, 0, 1, 0},
        {"register 2 is the command buffer", 0, 0, 2, 0x1E000},
        {"register 3 after boot", 0, 0, 3, 0},
        {"register 4 after boot: the boot bits", 0, 0, 4, 0x70000},
        {"register 1 stores", 1, 0x12345678, 1, 0x12345678},
        {"register 1 stores again", 1, 0x00000040, 1, 0x40},
        {"register 3 ORs", 3, 0x00000101, 3, 0x101},
        {"register 3 ORs the second value in", 3, 0x00010010, 3, 0x10111},
        {"register 2 ignores writes", 2, 0x5555, 2, 0x1E000},
        {"register 4 ignores writes from the EE", 4, 0x1, 4, 0x70000},
        {"0x80000002", 0, 0, 0x80000002, 1},
        {"register 0", 0, 0, 0, 0},
        {"register 5", 0, 0, 5, 0},
    };
    for (const Step &s : steps) {
        if (s.write_reg != 0) sif::set_reg(s.write_reg, s.write_value);
        EXPECT_EQ(sif::get_reg(s.read_reg), s.expected) << s.what;
    }
}

// A reset request that reboots the IOP from its own modules, and one that names a replacement
// image: either way the boot bits read clear for 2000 microseconds of IOP time, then set.
TEST(SifRegs, BootBitsHideForTwoMillisecondsAfterAResetRequest) {
    for (const char *text : {"rom0:UDNL", "rom0:UDNL cdrom0:\\IOPRP.IMG;1"}) {
        SCOPED_TRACE(text);
        boot();
        advance_iop(5000);
        std::vector<u8> packet(24 + 80, 0);
        const u32 header[6] = {0, 0, sif::kCmdReset, 0, static_cast<u32>(std::strlen(text)), 0};
        std::memcpy(packet.data(), header, sizeof header);
        std::memcpy(packet.data() + 24, text, std::strlen(text));
        const u32 at = put(packet.data(), static_cast<u32>(packet.size()));
        testing::internal::CaptureStderr();
        dma({{at, 0, static_cast<u32>(packet.size())}});
        testing::internal::GetCapturedStderr();

        const u64 delay = ikernel::usec_to_cycles(2000);
        EXPECT_EQ(sif::get_reg(4), 0u) << "at once";
        advance_iop(delay - 1);
        EXPECT_EQ(sif::get_reg(4), 0u) << "one IOP cycle short";
        advance_iop(1);
        EXPECT_EQ(sif::get_reg(4), 0x70000u) << "2000 microseconds later";
        EXPECT_EQ(sif::smflag(), 0x70000u) << "and from then on";
    }
}

// --- Through the EE core -------------------------------------------------------------------------

using ps2::Cpu;
using ps2::set32;

constexpr u32 kUnit = 0x00240000;
constexpr u32 kResults = 0x00300000;
constexpr u32 kData = 0x00130000;
constexpr u32 kIopTarget = 0x00040000;
ps2::s64 g_budget_after_call = 0;

enum : int { v0 = 2, v1 = 3, a0 = 4, a1 = 5, t0 = 8, t1 = 9, t2 = 10, t3 = 11, ra = 31 };

// 00240000  lui   a0, 0x0011             the list at kList (two transfers)
// 00240004  li    a1, 2
// 00240008  li    v1, 0x77               SifSetDma
// 0024000C  syscall
// 00240010  lui   t0, 0x0030
// 00240014  sw    v0, 0(t0)              the transfer id
// 00240018  lui   t1, 0x1001
// 0024001C  lw    t2, -0xDE0(t1)         0x1000F220: register 3
// 00240020  sw    t2, 4(t0)
// 00240024  li    t3, 0x5A5A
// 00240028  sw    t3, -0xE00(t1)         0x1000F200: register 1
// 0024002C  jr    ra
// 00240030  nop
void unit(Cpu &c, u32 entry, u32) {
    switch (entry) {
        case 1u: goto L_00240000;
        case 2u: goto L_00240010;
        default: ps2::bad_entry(c, kUnit); return;
    }
L_00240000:
    set32(c.r[a0], 0x00110000u);
    set32(c.r[a1], 2u);
    set32(c.r[v1], 0x77u);
    c.budget -= 4;
    c.pc = 0x00240010u;
    ps2::syscall(c, 0x0024000Cu);
    g_budget_after_call = c.budget;  // the test's own look at the slice
    if (c.pc != 0x00240010u) [[unlikely]] {
        return;
    }
L_00240010:
    set32(c.r[t0], 0x00300000u);
    ps2::st32(c.r[t0].w[0], c.r[v0].w[0]);
    set32(c.r[t1], 0x10010000u);
    set32(c.r[t2], ps2::ld32(c.r[t1].w[0] - 0xDE0u));
    ps2::st32(c.r[t0].w[0] + 4u, c.r[t2].w[0]);
    set32(c.r[t3], 0x5A5Au);
    ps2::st32(c.r[t1].w[0] - 0xE00u, c.r[t3].w[0]);
    c.budget -= 9;
    c.pc = c.r[ra].w[0];
}

ps2::u16 g_entries[16];

TEST(SifRegs, EeCodeReachesTheLinkThroughItsSystemCallAndRegisterBlock) {
    boot();
    ps2::kernel::reset();
    std::memset(g_entries, 0, sizeof g_entries);
    g_entries[0] = 1;
    g_entries[4] = 2;
    static const ps2::UnitInfo units[] = {{kUnit, 0x40, unit, g_entries}};
    ps2::register_units(units, 1);
    ps2::kernel::start_main_thread(kUnit, 0, 0, 0);
    ps2::set_budget(ps2::g_cpu, ps2::kMaxSlice);
    set32(ps2::g_cpu.r[ra], ps2::kHostReturnPc);

    // Two transfers: data into IOP memory, and the init packet that names the receive buffer.
    for (u32 i = 0; i < 8; ++i) put_word(kData + 4 * i, 0xC0DE0000 + i);
    const u32 init = put_words({20, 0, sif::kCmdInit, 0, kRecv});
    const u32 list[8] = {kData, kIopTarget, 32, 0, init, sif::kCommandBuffer, 20, 0};
    std::memcpy(ps2::g_ram + kList, list, sizeof list);
    sif::set_reg(3, 0x0F0);

    ps2::dispatch(ps2::g_cpu, 0, 0);

    EXPECT_EQ(ps2::g_cpu.pc, ps2::kHostReturnPc);
    EXPECT_EQ(word(kResults), 1u) << "the first transfer's id";
    EXPECT_LE(g_budget_after_call, 64) << "the slice is cut so that the IOP catches up soon";
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(iop_test::word(kIopTarget + 4 * i), 0xC0DE0000 + i) << i;
    EXPECT_EQ(sif::g_ee_recv, kRecv) << "the init packet was interpreted";
    EXPECT_EQ(word(kResults + 4), 0x0F0u) << "0x1000F220 reads register 3";
    EXPECT_EQ(sif::get_reg(1), 0x5A5Au) << "0x1000F200 writes register 1";
    EXPECT_EQ(ps2::hw::read32(0x1000F210), 0x1E000u);
    EXPECT_EQ(ps2::hw::read32(0x1000F230), 0x70000u);
}

}  // namespace regs_test
}  // namespace
