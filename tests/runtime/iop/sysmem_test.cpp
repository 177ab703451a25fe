// sysmem, loadcore and intrman: allocation and the free-memory queries, Kprintf; library
// registration by name (eight characters without a zero, a name round the end of RAM) and the
// exports that do nothing; interrupt handlers and enables, the suspend and resume rule, and the
// interrupt-context query from an alarm handler and from a thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace sysmem_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop_test::call_export;
using iop_test::put_text;
using iop_test::put_word;
using iop_test::word;

constexpr u32 kBlock = 0x00080000;

u32 u(s32 v) { return static_cast<u32>(v); }

class IopSysmem : public ::testing::Test {
protected:
    void SetUp() override { iop_test::boot(); }
};
using IopLoadcore = IopSysmem;
using IopIntrman = IopSysmem;

// Mode 1 takes the highest fit; freeing it gives the total back. The queries answer as the
// allocator does; QueryBlockTopAddress echoes, QueryBlockSize is 0.
TEST_F(IopSysmem, AllocationAndQueries) {
    const s32 total = call_export("sysmem", 8);
    EXPECT_EQ(call_export("sysmem", 6), 0x200000);
    EXPECT_EQ(u(call_export("sysmem", 7)), kernel::free_max());
    const u32 high = u(call_export("sysmem", 4, {1, 0x1000, 0}));
    const auto above = kernel::g_used.upper_bound(high);
    const u32 limit = above == kernel::g_used.end() ? kernel::kArenaEnd : above->first;
    EXPECT_LT(limit - (high + 0x1000), 0x1000u) << "no room for it above";
    EXPECT_GE(high, 0x100000u);
    EXPECT_EQ(call_export("sysmem", 8), total - 0x1000);
    const u32 low = u(call_export("sysmem", 4, {0, 0x1000, 0}));
    EXPECT_LT(low, high);
    EXPECT_EQ(call_export("sysmem", 4, {0, 0x400000, 0}), 0) << "no fit";
    EXPECT_EQ(call_export("sysmem", 5, {high}), 0);
    EXPECT_EQ(call_export("sysmem", 5, {low}), 0);
    EXPECT_EQ(call_export("sysmem", 8), total);
    EXPECT_EQ(call_export("sysmem", 9, {0x12345}), 0x12345);
    EXPECT_EQ(call_export("sysmem", 10, {0x12345}), 0);
}

// Kprintf formats like printf (arguments from a1 on) onto the console.
TEST_F(IopSysmem, KprintfPrintsOnTheConsole) {
    kernel::g_tty_frame = 0;
    put_text(kBlock, "kernel %s %d\n");
    put_text(kBlock + 64, "says");
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export("sysmem", 14, {kBlock, kBlock + 64, 5}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop-tty] kernel says 5\n");
}

// The name is the 8 bytes at +12: shorter names end at their zero, an 8-character name has none,
// and a table near the end of RAM has its name read round to the start.
TEST_F(IopLoadcore, RegisterLibraryEntriesByName) {
    struct Case {
        u32 table;
        std::string bytes;  // the 8 name bytes, or fewer before a zero
        std::string name;
    };
    const std::vector<Case> cases = {
        {kBlock, std::string("short\0zz", 8), "short"},
        {kBlock + 0x100, "eightchr!!!", "eightchr"},
        {iop::kRamBytes - 16, "wrapname", "wrapname"},  // the name from 0x1FFFFC on
    };
    for (const Case &c : cases) {
        for (u32 i = 0; i < c.bytes.size(); ++i) iop::g_ram[(c.table + 12 + i) & 0x1FFFFF] = static_cast<u8>(c.bytes[i]);
        EXPECT_EQ(call_export("loadcore", 6, {c.table}), 0);
        ASSERT_TRUE(kernel::g_libraries.count(c.name)) << c.name;
        EXPECT_EQ(kernel::g_libraries.at(c.name), c.table);
    }
    EXPECT_EQ(kernel::g_libraries.size(), cases.size());
    EXPECT_EQ(call_export("loadcore", 7, {kBlock}), 0);
    EXPECT_TRUE(kernel::g_libraries.count("short")) << "released libraries stay";
    for (const u32 number : {4u, 5u, 12u, 27u}) {
        iop::g_cpu.r[iop::kV0] = 0xEEEE;
        EXPECT_EQ(call_export("loadcore", number, {1, 2}), 0) << number;
    }
}

// Handlers by line, enables through I_MASK, DisableIntr writing the line number.
TEST_F(IopIntrman, HandlersAndEnables) {
    EXPECT_EQ(call_export("intrman", 4, {9, 1, 0x1234, 0x55}), 0);
    ASSERT_TRUE(kernel::g_interrupts.count(9));
    EXPECT_EQ(kernel::g_interrupts.at(9).handler, 0x1234u);
    EXPECT_EQ(kernel::g_interrupts.at(9).arg, 0x55u);
    EXPECT_EQ(kernel::g_interrupts.at(9).mode, 1u);
    EXPECT_EQ(call_export("intrman", 6, {9}), 0);
    EXPECT_EQ(iop::hw::g_imask, 1u << 9);
    put_word(kBlock, 0xEEEE);
    EXPECT_EQ(call_export("intrman", 7, {9, kBlock}), 0);
    EXPECT_EQ(word(kBlock), 9u);
    EXPECT_EQ(iop::hw::g_imask, 0u);
    EXPECT_EQ(call_export("intrman", 7, {9, 0}), 0) << "no result word";
    EXPECT_EQ(call_export("intrman", 5, {9}), 0);
    EXPECT_FALSE(kernel::g_interrupts.count(9));
}

// CpuSuspendIntr twice: 0 storing 1, then -102 storing 0; resuming with the stored 0 keeps
// interrupts suspended, with 1 lets them through. CpuDisableIntr and CpuEnableIntr set and clear.
TEST_F(IopIntrman, SuspendAndResume) {
    put_word(kBlock, 0xEEEE);
    put_word(kBlock + 4, 0xEEEE);
    EXPECT_EQ(call_export("intrman", 17, {kBlock}), 0);
    EXPECT_EQ(word(kBlock), 1u);
    EXPECT_TRUE(kernel::interrupts_suspended());
    EXPECT_EQ(call_export("intrman", 17, {kBlock + 4}), -102);
    EXPECT_EQ(word(kBlock + 4), 0u);
    EXPECT_TRUE(kernel::interrupts_suspended());
    EXPECT_EQ(call_export("intrman", 17, {0}), -102) << "no state word";
    EXPECT_EQ(call_export("intrman", 18, {word(kBlock + 4)}), 0);
    EXPECT_TRUE(kernel::interrupts_suspended());
    EXPECT_EQ(call_export("intrman", 18, {word(kBlock)}), 0);
    EXPECT_FALSE(kernel::interrupts_suspended());
    EXPECT_EQ(call_export("intrman", 8), 0);
    EXPECT_TRUE(kernel::interrupts_suspended());
    EXPECT_EQ(call_export("intrman", 9), 0);
    EXPECT_FALSE(kernel::interrupts_suspended());
}

// QueryIntrContext answers 1 in an alarm handler, 0 in a thread (and with none running).
TEST_F(IopIntrman, QueryIntrContext) {
    std::vector<s32> seen;
    const u32 handler = iop_test::builtin([&](iop::Cpu &c) {
        seen.push_back(call_export(c, "intrman", 23));
        c.r[iop::kV0] = 0;
    });
    iop_test::Script thread;
    thread.steps = {[&](iop::Cpu &c) { seen.push_back(call_export(c, "intrman", 23)); }};
    put_word(kBlock, 100);
    put_word(kBlock + 4, 0);
    EXPECT_EQ(call_export("thbase", 35, {kBlock, handler, 0}), 0);
    iop_test::spawn_script(thread, 10);
    iop_test::run(1000);
    EXPECT_EQ(seen, (std::vector<s32>{0, 1}));
    EXPECT_EQ(call_export("intrman", 23), 0);
}

}  // namespace sysmem_test
}  // namespace
