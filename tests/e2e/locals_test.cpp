// Translated loops keep guest registers in host locals. These runs change the Cpu behind such a
// loop's back, the ways the runtime does, and check that the loop sees the change and that the
// runtime sees the loop's registers: a system call's result, a slow-path load that moves the
// budget, an interrupt handler run inside a preemption, and unwinds at budget tests with the loop
// resumed through the dispatcher. Each compares with the same loop computed here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "clock.hpp"
#include "e2e/harness.hpp"
#include "e2e/syscall_double.hpp"
#include "kernel.hpp"
#include "ps2/generated.hpp"

namespace {

using ps2::u32;

constexpr u32 kSlowAddress = 0x0A000000;  // unmapped: every load of it takes the slow path
constexpr u32 kFlag = 0x00200000;

// What the wrapped runtime functions do in the current test.
struct Doubles {
    u32 preempts = 0;
    u32 slow_loads = 0;
    bool slow_load_ends_budget = false;  // the first slow load leaves the budget at -1
    u32 handler = 0;                     // run at the first preemption when non-zero
    u32 unwind_every = 0;                // every n-th preemption unwinds when non-zero
    int slice = 0;                       // the budget a preemption starts when non-zero
};
Doubles g_doubles;

}  // namespace

extern "C" bool __real__ZN3ps27preemptERNS_3CpuE(ps2::Cpu &c);
extern "C" std::uint32_t __real__ZN3ps216spr_or_slow_ld32Ej(std::uint32_t a);

// ps2::preempt(Cpu &), by its linker name.
extern "C" bool __wrap__ZN3ps27preemptERNS_3CpuE(ps2::Cpu &c) {
    Doubles &d = g_doubles;
    ++d.preempts;
    bool unwind = __real__ZN3ps27preemptERNS_3CpuE(c);
    if (d.slice != 0) c.budget = d.slice;
    if (d.handler != 0 && d.preempts == 1) ps2::kernel::run_guest(c, d.handler, kFlag, 0, 0, 0, 0);
    if (d.unwind_every != 0 && d.preempts % d.unwind_every == 0) unwind = true;
    return unwind;
}

// ps2::spr_or_slow_ld32(u32), by its linker name: the unmapped test address reads 1, 2, 3 ...
extern "C" std::uint32_t __wrap__ZN3ps216spr_or_slow_ld32Ej(std::uint32_t a) {
    Doubles &d = g_doubles;
    if (a != kSlowAddress) return __real__ZN3ps216spr_or_slow_ld32Ej(a);
    ++d.slow_loads;
    // As the runtime does when it fast-forwards a spinning loop over the time it waits.
    if (d.slow_load_ends_budget && d.slow_loads == 1) ps2::g_cpu.budget = -1;
    return d.slow_loads;
}

namespace {

class E2eLocals : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
        g_doubles = {};
        e2e::g_syscalls = {};
        c.budget = 1 << 20;
    }
    u32 run(const std::string &name, std::initializer_list<u32> args) {
        const e2e::Outcome out = e2e::call(name, args);
        EXPECT_TRUE(out.returned) << name << ": " << out.halt;
        return c.r[2].w[0];
    }
    ps2::Cpu &c = e2e::cpu();
};

TEST_F(E2eLocals, ASystemCallSeesTheLoopsArgumentAndTheLoopSeesItsResult) {
    u32 expected = 0;
    for (u32 i = 0; i < 50; ++i) expected += 3 * i + 1;
    EXPECT_EQ(run("after_syscalls", {50}), expected);
    EXPECT_EQ(e2e::g_syscalls.count, 50u);
}

TEST_F(E2eLocals, ASlowLoadThatEndsTheBudgetIsSeenAtTheNextBudgetTest) {
    g_doubles.slow_load_ends_budget = true;
    EXPECT_EQ(run("after_slow_loads", {kSlowAddress, 10}), 55u);
    EXPECT_EQ(c.r[17].w[0], 1010u);
    EXPECT_EQ(g_doubles.slow_loads, 10u);
    // Ten short rounds on a budget of a million cycles: only the budget the load ended brings a
    // preemption.
    EXPECT_GE(g_doubles.preempts, 1u);
}

TEST_F(E2eLocals, AnInterruptHandlerRunInAPreemptionChangesMemoryButNotTheLoopsRegisters) {
    ps2::store<u32>(ps2::g_ram + kFlag, 0);
    g_doubles.handler = e2e::symbol("clobber");
    ASSERT_NE(g_doubles.handler, 0u);
    g_doubles.slice = 200;
    c.budget = 200;
    const u32 count = run("poll_flag", {kFlag});
    ASSERT_GE(count, 2u);
    EXPECT_EQ(c.r[17].w[0], 12345u + count * (count + 1) / 2);
    EXPECT_EQ(ps2::load<u32>(ps2::g_ram + kFlag), 1u);
}

// A loop that writes a register only with 32-bit operations, entered with a doubleword that is not a
// sign-extended word: the doubleword stays what it was when the loop leaves before writing it, and
// becomes the sign-extended word once the loop has written it.
TEST_F(E2eLocals, ALoopEnteredWithAWideDoublewordKeepsIt) {
    struct Case {
        u32 rounds, high;
        std::uint64_t v1;
    };
    for (const Case &k : {Case{0, 5, 5ull << 32}, Case{3, 5, 3}, Case{3, 0, 3}, Case{0, 0, 0},
                          Case{0, 0xFFFFFFFFu, 0xFFFFFFFF00000000ull}, Case{2, 0xFFFFFFFFu, 2}}) {
        EXPECT_EQ(run("wide_on_entry", {k.rounds, k.high}), k.rounds) << k.rounds << " " << k.high;
        EXPECT_EQ(c.r[3].d[0], k.v1) << k.rounds << " " << k.high;
    }
}

TEST_F(E2eLocals, UnwindsAtBudgetTestsResumeTheLoopWithItsRegisters) {
    constexpr u32 kRounds = 100000;
    u32 v0 = 1, v1 = 2, a1 = 0;
    for (u32 i = 0; i < kRounds; ++i) {
        v0 += v1;
        v1 ^= v0 << 1;
        a1 += 3;
    }
    g_doubles.slice = 100;
    g_doubles.unwind_every = 3;
    c.budget = 100;
    const e2e::Outcome out = e2e::call("recurrence", {kRounds});
    ASSERT_TRUE(out.returned) << out.halt;
    EXPECT_EQ(c.r[2].w[0], v0);
    EXPECT_EQ(c.r[3].w[0], v1);
    EXPECT_EQ(c.r[5].w[0], a1);
    // Each preemption started a budget of 100 cycles that the loop then used up: not one test per
    // round, as a budget kept from before the preemption would give.
    EXPECT_GT(g_doubles.preempts, kRounds / 40);
    EXPECT_LT(g_doubles.preempts, kRounds / 10);
    EXPECT_GT(out.dispatches, g_doubles.preempts / 3);
}

}  // namespace
