// The interpreter against assembled snippets (tests/runtime/iop/guest/snippets.S): each case
// enters a snippet with chosen registers and compares the whole register file afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "iop/cpu.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace cpu_test {

using namespace ps2;
using iop::Cpu;

// Register-file indices: r0-r31, then hi, lo, pc, npc, sr, cause, epc.
enum : int {
    // Names run on from the last given value: v0 is 2, so a0 is 4, t0 is 8, s0 is 16 and t9 is 25;
    // ra restarts at 31, and kHi to kEpc are 32 to 38.
    v0 = 2, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
    s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, ra = 31,
    kHi = 32, kLo, kPc, kNpc, kSr, kCause, kEpc
};
// The 32 general registers plus the seven words from kHi to kEpc; a register added to the enum has
// to raise this too, or it is never compared.
constexpr int kWords = 39;
constexpr u32 kAny = 0xDEADD0D0;  // any value: a scratch register of the snippet

// Copies the start of the Cpu into a flat array, so one index reaches general and special
// registers alike. This holds only while Cpu begins with 39 words in the order of the enum; i must
// stay below kWords.
u32 word(const Cpu &c, int i) {
    u32 w[kWords];
    std::memcpy(w, &c, sizeof w);
    return w[i];
}
// Reads all 39 words, changes one and writes them back, so the other registers and whatever
// follows them in Cpu keep their values.
void set_word(Cpu &c, int i, u32 v) {
    u32 w[kWords];
    std::memcpy(w, &c, sizeof w);
    w[i] = v;
    std::memcpy(&c, w, sizeof w);
}

// `in` is applied over the fill pattern before the call. `out` names the registers the snippet may
// change; one that is not listed must still hold its entry value, apart from sp, ra, pc and npc,
// which the test works out itself.
struct Case {
    const char *snippet;
    std::vector<std::pair<int, u32>> in;
    std::vector<std::pair<int, u32>> out;
};

// Expected values follow the R3000, edge cases included. A shift count uses its low five bits:
// 0x24 shifts by 4, so 0x80000011 goes left to 0x00000110. Division by zero does not trap: -7 / 0
// leaves lo 1 and hi -7, while 7 / 0 leaves lo 0xFFFFFFFF and hi 7. 0x80000000 / -1 gives back
// 0x80000000 with remainder 0.
const Case kCases[] = {
    {"snip_shifts", {{t0, 0x80000011}, {t1, 0x24}},
     {{s0, 0x00000110}, {s1, 0x08000001}, {s2, 0xF8000001}, {s3, 0x00000110}, {s4, 0x08000001},
      {s5, 0xF8000001}, {s6, 0x80000011}}},
    // ADD and SUB wrap; the set-on-less-than pair differs between signed and unsigned.
    {"snip_alu", {{t0, 0x7FFFFFFF}, {t1, 0x80000001}},
     {{s0, 0}, {s1, 0}, {s2, 0xFFFFFFFE}, {s3, 0xFFFFFFFE}, {s4, 1}, {s5, 0xFFFFFFFF}, {s6, 0xFFFFFFFE},
      {s7, 0}, {t2, 0}, {t3, 1}, {t4, 1}, {t5, 0}, {t6, 0}}},
    {"snip_alu", {{t0, 0x7FFFFFFF}, {t1, 1}},
     {{s0, 0x80000000}, {s1, 0x80000000}, {s2, 0x7FFFFFFE}, {s3, 0x7FFFFFFE}, {s4, 1}, {s5, 0x7FFFFFFF},
      {s6, 0x7FFFFFFE}, {s7, 0x80000000}, {t2, 0}, {t3, 0}, {t4, 1}, {t5, 1}, {t6, 0}}},
    {"snip_immediates", {{t0, 0x7FFFFFFF}},
     {{s0, 0x80000000}, {s1, 0x7FFFFFFD}, {s2, 0}, {s3, 0}, {s4, 1}, {s5, 0}, {s6, 0x8001}, {s7, 0x7FFFFFFF},
      {t2, 0x7FFF0000}, {t3, 0x87650000}}},
    {"snip_immediates", {{t0, 0xFFFFFFFE}},
     {{s0, 0xFFFFFFFF}, {s1, 0xFFFFFFFC}, {s2, 0}, {s3, 1}, {s4, 1}, {s5, 0}, {s6, 0x8000}, {s7, 0xFFFFFFFE},
      {t2, 0xFFFF0001}, {t3, 0x87650000}}},
    {"snip_immediates", {{t0, 3}},
     {{s0, 4}, {s1, 1}, {s2, 0}, {s3, 1}, {s4, 1}, {s5, 1}, {s6, 1}, {s7, 0x8003}, {t2, 0xFFFC}, {t3, 0x87650000}}},
    // Multiply and divide: lo in v0, hi in v1.
    {"snip_mult", {{a0, 0xFFFFFFFE}, {a1, 3}}, {{v0, 0xFFFFFFFA}, {v1, 0xFFFFFFFF}, {kLo, 0xFFFFFFFA}, {kHi, 0xFFFFFFFF}}},
    {"snip_mult", {{a0, 0x80000000}, {a1, 0x80000000}}, {{v0, 0}, {v1, 0x40000000}, {kLo, 0}, {kHi, 0x40000000}}},
    {"snip_multu", {{a0, 0xFFFFFFFF}, {a1, 0xFFFFFFFF}}, {{v0, 1}, {v1, 0xFFFFFFFE}, {kLo, 1}, {kHi, 0xFFFFFFFE}}},
    {"snip_div", {{a0, 0x80000000}, {a1, 0xFFFFFFFF}}, {{v0, 0x80000000}, {v1, 0}, {kLo, 0x80000000}, {kHi, 0}}},
    {"snip_div", {{a0, 0xFFFFFFF9}, {a1, 0}}, {{v0, 1}, {v1, 0xFFFFFFF9}, {kLo, 1}, {kHi, 0xFFFFFFF9}}},
    {"snip_div", {{a0, 7}, {a1, 0}}, {{v0, 0xFFFFFFFF}, {v1, 7}, {kLo, 0xFFFFFFFF}, {kHi, 7}}},
    {"snip_div", {{a0, 0}, {a1, 0}}, {{v0, 0xFFFFFFFF}, {v1, 0}, {kLo, 0xFFFFFFFF}, {kHi, 0}}},
    {"snip_div", {{a0, 0xFFFFFFF9}, {a1, 2}}, {{v0, 0xFFFFFFFD}, {v1, 0xFFFFFFFF}, {kLo, 0xFFFFFFFD}, {kHi, 0xFFFFFFFF}}},
    {"snip_div", {{a0, 7}, {a1, 0xFFFFFFFE}}, {{v0, 0xFFFFFFFD}, {v1, 1}, {kLo, 0xFFFFFFFD}, {kHi, 1}}},
    {"snip_divu", {{a0, 7}, {a1, 0}}, {{v0, 0xFFFFFFFF}, {v1, 7}, {kLo, 0xFFFFFFFF}, {kHi, 7}}},
    {"snip_divu", {{a0, 0xFFFFFFFF}, {a1, 2}}, {{v0, 0x7FFFFFFF}, {v1, 1}, {kLo, 0x7FFFFFFF}, {kHi, 1}}},
    {"snip_hilo_moves", {{a2, 0x1111}, {a3, 0x2222}}, {{v0, 0x2222}, {v1, 0x1111}, {kLo, 0x2222}, {kHi, 0x1111}}},
    // The snippets that set bits of s0 and s1 with ori start from 0.
    // Delay slots set s0 bits 0-12; fall-throughs of the untaken branches set s1 bits 1, 3, 6, 8, 10, 12.
    {"snip_branches", {{t0, 5}, {t1, 5}, {t2, 0xFFFFFFFF}, {t3, 0}, {t4, 7}, {s0, 0}, {s1, 0}}, {{s0, 0x1FFF}, {s1, 0x154A}}},
    {"snip_regimm_links", {{t0, 5}, {t2, 0xFFFFFFFF}, {s0, 0}, {s1, 0}},
     {{s0, 0xF}, {s1, 9}, {s2, 0}, {s3, 0}, {s4, 0}, {ra, 0}, {t5, kAny}, {t9, kAny}}},
    {"snip_jumps", {{s0, 0}, {s1, 0}}, {{s0, 3}, {s1, 0}, {t5, kAny}}},
    {"snip_jal_in_slot", {{s0, 0}, {s1, 0}}, {{s0, 1}, {s1, 0}, {s2, 0}, {ra, kAny}, {t5, kAny}, {t9, kAny}}},
    {"snip_jalr_same", {{s1, 0}}, {{s1, 0}, {s2, 0}, {t0, kAny}, {t5, kAny}}},
    {"snip_loads", {},
     {{s0, 0xFFFFFF80}, {s1, 0x80}, {s2, 0xFFFF81FE}, {s3, 0x81FE}, {s4, 0x81FE7F80}, {s5, 0xFFFFFE7F},
      {s6, 0x1181FE7F}, {s7, 0x44332211}, {t2, 0x44332211}, {t3, 0x7F}, {t4, 0x1181}, {t0, kAny}}},
    {"snip_stores", {{t1, 0x12345678}},
     {{s0, 0x56780078}, {s1, 0x12345678}, {s2, 0x00567800}, {s3, 0x34567800}, {s4, 0x12}, {t0, kAny}}},
    {"snip_lwl_lwr", {{t1, 0xAABBCCDD}},
     {{s0, 0x11BBCCDD}, {s1, 0x2211CCDD}, {s2, 0x332211DD}, {s3, 0x44332211}, {s4, 0x44332211}, {s5, 0xAA443322},
      {s6, 0xAABB4433}, {s7, 0xAABBCC44}, {t0, kAny}}},
    {"snip_swl_swr", {{t1, 0xAABBCCDD}},
     {{s0, 0x443322AA}, {s1, 0x4433AABB}, {s2, 0x44AABBCC}, {s3, 0xAABBCCDD}, {s4, 0xAABBCCDD}, {s5, 0xBBCCDD11},
      {s6, 0xCCDD2211}, {s7, 0xDD332211}, {t0, kAny}}},
    {"snip_cop0", {{t0, 0x12345678}, {t1, 0x7C}, {t2, 0x00100040}, {t3, 0x5555}},
     {{s0, 0x12345678}, {s1, 0x7C}, {s2, 0x00100040}, {s3, 0x1F}, {s4, 0}, {s5, 0x1234567E}, {s6, 0x1234567E},
      {kSr, 0x1234567E}, {kCause, 0x7C}, {kEpc, 0x00100040}}},
};

class IopCpu : public ::testing::Test {
protected:
    void SetUp() override {
        iop_test::clear();
        symbols_ = iop_test::load("iop_snippets");
    }
    u32 at(const char *name) const { return iop_test::address_of(symbols_, name); }
    // Filled once per test and still used after the snippet test loads the module again, so each
    // load has to put the snippets at the same addresses.
    std::vector<guest::Symbol> symbols_;
};

TEST_F(IopCpu, SnippetsLeaveTheExpectedRegisterFile) {
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.snippet);
        iop_test::clear();
        iop_test::load("iop_snippets");
        Cpu &c = iop::g_cpu;
        // Every register starts with a value of its own, so that a stray write shows.
        for (int i = 1; i < 32; ++i) c.r[i] = 0x01010101u * static_cast<u32>(i);
        // hi and lo get marks as well, so a snippet that neither multiplies, divides nor moves to
        // them must leave them as they are.
        c.hi = 0x0BADBEEF;
        c.lo = 0x0DDBA11;
        // Comes after the fill, so the case's inputs win over the pattern.
        for (const auto &[reg, value] : k.in) set_word(c, reg, value);
        // Taken after the inputs and before the run: the expected file starts as the entry state,
        // and only the changes below are allowed.
        Cpu expected = c;
        // The call enters with its own stack pointer and return address, so the fill values of r29
        // and r31 do not survive.
        expected.r[29] = iop_test::kStackTop;
        expected.r[31] = iop_test::return_stub();
        // The empty argument list has to leave a0-a3 alone, since the multiply and divide cases
        // set them through `in`.
        const iop_test::Outcome out = iop_test::call(at(k.snippet), {}, 10000);
        ASSERT_TRUE(out.returned);
        // For kAny the word the snippet left is copied in, which makes its comparison hold
        // whatever the value.
        for (const auto &[reg, value] : k.out) set_word(expected, reg, value == kAny ? word(c, reg) : value);
        // The return stub's trap leaves pc at ra as the snippet left it.
        expected.pc = expected.r[ra];
        // Has to follow the loop over `out`, which may replace ra: snip_regimm_links ends with ra
        // 0, so pc 0 and npc 4 are expected.
        expected.npc = expected.r[ra] + 4;
        for (int i = 0; i < kWords; ++i) EXPECT_EQ(word(c, i), word(expected, i)) << "register-file word " << i;
    }
}

TEST_F(IopCpu, ABudgetRunsThatManyInstructionsAndEndsAtMinusOne) {
    const u32 loop = at("snip_loop");
    for (s64 budget : {512, 0}) {
        SCOPED_TRACE(budget);
        Cpu &c = iop::g_cpu;
        // execute is entered directly here, without the harness call, so the counters t0 and t1
        // must be zeroed and both pc and npc set by hand.
        c = {};
        c.pc = loop;
        c.npc = loop + 4;
        s64 left = budget;
        iop::execute(c, left);
        // Both budgets end at -1: a budget of 0 runs nothing and still takes the last step down.
        EXPECT_EQ(left, -1);
        // Three instructions a turn: 512 = 170 turns, then the add and the branch of the 171st.
        EXPECT_EQ(c.r[t0], budget == 512 ? 171u : 0u);
        EXPECT_EQ(c.r[t1], budget == 512 ? 170u : 0u);
        // The budget of 512 runs out between the branch and its delay slot: 170 * 3 + 2 = 512. pc
        // is at the slot, loop + 8, and npc already holds the branch target, so a later slice can
        // resume without losing the jump.
        EXPECT_EQ(c.pc, budget == 512 ? loop + 8 : loop);
        EXPECT_EQ(c.npc, budget == 512 ? loop : loop + 4);
    }
}

TEST_F(IopCpu, SyscallAndBreakAreReportedAndSkipped) {
    testing::internal::CaptureStderr();
    const iop_test::Outcome out = iop_test::call(at("snip_system"), {}, 100);
    // Ends the capture before the assertion below can leave the test; gtest allows only one stderr
    // capture at a time.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.returned);
    EXPECT_EQ(iop::g_cpu.r[s0], 7u);
    char expected[128];
    std::snprintf(expected, sizeof expected, "[iop] syscall at 0x%08X (v0 0x42)\n[iop] break at 0x%08X\n",
                  at("snip_system") + 4, at("snip_system_break"));
    EXPECT_EQ(err, expected);
}

// Words that are no R3000 instruction: reported with the word, its address and ra, then a fault
// whose pc is already past the word; execute returns at once.
TEST_F(IopCpu, UnknownWordsFaultAndReturn) {
    // The top six bits are the opcode: 0x50000000 >> 26 is 20. Words with opcode 0 are told apart
    // by their low six bits, the function.
    const u32 words[] = {
        0x00000001, 0x00000005, 0x0000000A, 0x0000000E, 0x00000014, 0x0000001C, 0x00000028, 0x0000002C,
        0x0000003F,                                                   // SPECIAL functions
        0x44000000, 0x48000000, 0x4C000000,                           // COP1-COP3
        0x50000000, 0x7C000000, 0x9C000000, 0xB0000000, 0xB4000000,  // 20, 31, 39, 44, 45
        0xC0000000, 0xC8000000, 0xE0000000, 0xF8000000,              // LWC0, LWC2, SWC0, 62
    };
    constexpr u32 kAt = 0x00080000;
    for (u32 w : words) {
        SCOPED_TRACE(testing::Message() << std::hex << w);
        std::memcpy(iop::g_ram + kAt, &w, 4);
        Cpu &c = iop::g_cpu;
        c = {};
        c.pc = kAt;
        c.npc = kAt + 4;
        c.r[ra] = 0x00012340;
        s64 budget = 100;
        testing::internal::CaptureStderr();
        iop::execute(c, budget);
        const std::string err = testing::internal::GetCapturedStderr();
        char expected[160];
        std::snprintf(expected, sizeof expected,
                      "[iop] unknown instruction %08X at 0x%08X (ra 0x00012340)\n"
                      "[iop] fault: unknown instruction (pc 0x%08X thread 0)\n",
                      w, kAt, kAt + 4);
        EXPECT_EQ(err, expected);
        // One instruction is counted and the rest of the budget stays, unlike a slice that runs
        // out and ends at -1.
        EXPECT_EQ(budget, 99);
        EXPECT_TRUE(iop::kernel::g_switch);
        // Cleared by hand so that the check for the next word sees a request raised by that word's
        // own fault.
        iop::kernel::g_switch = false;
    }
}

// A fetch outside RAM faults; the word 0 runs as a no-op and the switch request ends the slice.
TEST_F(IopCpu, AFetchOutsideRamFaultsAndEndsTheSlice) {
    Cpu &c = iop::g_cpu;
    c.pc = 0xBFC00000;
    c.npc = 0xBFC00004;
    s64 budget = 100;
    testing::internal::CaptureStderr();
    iop::execute(c, budget);
    // The fault reports the fetch address itself, not the one after it as for an unknown word: it
    // is raised before pc moves on.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[iop] fetch from 0xBFC00000\n[iop] fault: fetch outside RAM (pc 0xBFC00000 thread 0)\n");
    EXPECT_EQ(budget, 99);
    EXPECT_EQ(c.pc, 0xBFC00004u);
    EXPECT_TRUE(iop::kernel::g_switch);
}

// The probe prints the registers at listed addresses (mirrors alike, any separator) and, with
// PS2_IOP_PROBE_MEM, the words its register points at.
TEST(IopCpuProbe, ListedAddressesPrintTheirRegisters) {
    // Addresses are hexadecimal, with or without leading zeros. 0x00300008 is a mirror of
    // 0x00100008, as the 2 MB of RAM repeat: 0x00300008 - 0x00200000 = 0x00100008.
    setenv("PS2_IOP_PROBE", "100004,00300008", 1);
    // Selects register 4, a0, which is why the memory lines below begin with "r4:".
    setenv("PS2_IOP_PROBE_MEM", "4", 1);
    iop_test::clear();
    const auto symbols = iop_test::load("iop_snippets");
    // The listed addresses are fixed numbers, so the test makes sense only if snip_shifts starts
    // here; they are then its second and third instructions.
    ASSERT_EQ(iop_test::address_of(symbols, "snip_shifts"), 0x00100000u);
    // Sixteen words, 0xA0 to 0xAF, at RAM offset 0x2000; a0 is passed as 0x80002000, the KSEG0
    // address of the same memory.
    for (u32 i = 0; i < 16; ++i) {
        const u32 v = 0xA0 + i;
        std::memcpy(iop::g_ram + 0x2000 + 4 * i, &v, 4);
    }
    iop::kernel::g_now = 77;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(iop_test::call(0x00100000, {0x80002000, 2, 3, 4}).returned);
    const std::string err = testing::internal::GetCapturedStderr();
    std::string words = "[iop-probe]   r4:";
    for (u32 i = 0; i < 16; ++i) {
        char w[16];
        std::snprintf(w, sizeof w, " %08X", 0xA0 + i);
        words += w;
    }
    words += "\n";
    // One text serves both probes, so no printed register may differ between the two instructions;
    // ra is the return stub's address and the time is the g_now set above.
    const std::string registers =
        " a0 80002000 a1 00000002 a2 00000003 a3 00000004 v0 00000000 v1 00000000 s0 00000000 s1 00000000 ra 00001000 "
        "thread 0 time 77\n";
    // Comparing the whole output also checks that each address prints once, in the order of
    // execution, with the registers before the memory words.
    EXPECT_EQ(err, "[iop-probe] 0x00100004" + registers + words + "[iop-probe] 0x00100008" + registers + words);
}

}  // namespace cpu_test
}  // namespace
