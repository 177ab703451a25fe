// The COP0 operations and CACHE run through translated code (guest/cop0.S): PRId, Count, Status
// and plain registers, EI and DI, ERET through the dispatcher, the performance counters with the
// cycle charge before them, and the stop of a TLB operation.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "clock.hpp"
#include "e2e/harness.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"

namespace {

using ps2::u32;

constexpr u32 kStatus = 12;
constexpr u32 kEpc = 14;
constexpr u32 kPccr = 25;
constexpr u32 kExl = 1u << 1, kErl = 1u << 2, kEie = 1u << 16;

class E2eCop0 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
    }
    void call(const std::string &name, u32 a0 = 0, u32 a1 = 0) {
        const e2e::Outcome out = e2e::call(name, {a0, a1});
        ASSERT_TRUE(out.returned) << name << ": " << out.halt;
    }
    u32 v0() const { return c.r[2].w[0]; }
    u32 v1() const { return c.r[3].w[0]; }
    ps2::Cpu &c = e2e::cpu();
};

TEST_F(E2eCop0, PridIsConstantAndOtherRegistersReadBack) {
    call("prid", 0xDEADBEEF);
    EXPECT_EQ(v0(), 0x2E20u);
    EXPECT_EQ(v1(), 0x2E20u) << "a write to PRId changes nothing";
    call("epc_round", 0x80001234);
    EXPECT_EQ(c.r[2].d[0], 0xFFFFFFFF80001234ull) << "MFC0 sign-extends";
    EXPECT_EQ(c.cop0[kEpc], 0x80001234u);
    call("status_round", 0x70030C13);
    EXPECT_EQ(v0(), 0x70030C13u);
}

TEST_F(E2eCop0, CountReadsTheClockAsChargedSoFar) {
    call("count_pair");
    EXPECT_EQ(v0(), v1()) << "no charge between the two reads";
    EXPECT_EQ(v0(), static_cast<u32>(ps2::now()) - 6) << "the function's six cycles come after it";
    // Before the loop one instruction is charged; each turn charges its ADDIU and the branch with
    // its slot.
    call("count_loop", 10);
    EXPECT_EQ(v1() - v0(), 1u + 10 * 3);
    const u32 before = v1();
    call("count_loop", 1);
    EXPECT_GT(v0() - before, 0u) << "it grows across calls";
}

TEST_F(E2eCop0, DiAndEiSetOnlyEieAndTheCodeRunsOn) {
    c.cop0[kStatus] = 0x70010C01;
    c.r[6].d[0] = 0;
    call("di_ei");
    EXPECT_EQ(v0(), 0x70000C01u);
    EXPECT_EQ(v1(), 0x70010C01u);
    EXPECT_EQ(c.r[6].w[0], 7u) << "EI does not leave the unit";
}

TEST_F(E2eCop0, EretReturnsToErrorEpcUnderErlThenToEpc) {
    const u32 epc = e2e::symbol("landing_epc"), error_epc = e2e::symbol("landing_error_epc");
    ASSERT_NE(epc, 0u);
    ASSERT_NE(error_epc, 0u);
    c.cop0[kStatus] = 0x70010C07;  // IE, EXL and ERL
    call("eret_to", epc, error_epc);
    EXPECT_EQ(v0(), 0x1Eu);
    EXPECT_EQ(c.cop0[kStatus], 0x70010C03u) << "only ERL is cleared";
    call("eret_to", epc, error_epc);
    EXPECT_EQ(v0(), 0xEu);
    EXPECT_EQ(c.cop0[kStatus], 0x70010C01u);
    EXPECT_EQ(c.cop0[kStatus] & (kExl | kErl | kEie), kEie);
}

TEST_F(E2eCop0, PerformanceCountersCountTheChargedCyclesByModeAndEvent) {
    // perf_run clears both counters and reads them eleven and ten instructions later; both reads
    // see the charge of every instruction before them.
    struct Row {
        u32 status, pccr;
        u32 pcr0, pcr1;
    };
    constexpr u32 kCte = 1u << 31;
    constexpr u32 kEvent0 = 1u << 5, kEvent1 = 1u << 15;  // event 1 on each counter
    constexpr u32 kK0 = 1u << 2, kU0 = 1u << 4, kExl0 = 1u << 1, kK1 = 1u << 12, kExl1 = 1u << 11;
    const Row rows[] = {
        {0, kCte | kEvent0 | kK0 | kEvent1 | kK1, 10, 10},       // kernel mode
        {0, kCte | kEvent0 | kEvent1, 0, 0},                     // no mode bit
        {0, kCte | kK0 | (2u << 5) | kK1 | (12u << 15), 0, 10},  // event 2 never counts, event 12 does
        {0, kEvent0 | kK0 | kEvent1 | kK1, 0, 0},                // CTE clear
        {2u << 3, kCte | kEvent0 | kU0, 10, 0},                  // user mode
        {2u << 3, kCte | kEvent0 | kK0, 0, 0},
        {3u << 3, kCte | kEvent0 | 0x1C | kEvent1 | (7u << 12), 0, 0},  // KSU 3: no mode counts
        {kErl | (2u << 3), kCte | kEvent0 | kK0, 10, 0},                // ERL counts as kernel
        {kExl, kCte | kEvent0 | kExl0 | kEvent1 | kK1, 10, 0},          // EXL: EXL1 clear
        {kExl, kCte | kEvent0 | kExl0 | kEvent1 | kExl1, 10, 10},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "status " << r.status << " pccr " << r.pccr);
        c.cop0[kStatus] = r.status;
        call("perf_run", r.pccr);
        EXPECT_EQ(v0(), r.pcr0);
        EXPECT_EQ(v1(), r.pcr1);
        EXPECT_EQ(c.r[6].w[0], r.pccr) << "MFPS";
    }
    // MTPS keeps the stored bits only.
    c.cop0[kStatus] = 0;
    call("perf_run", 0xFFFFFFFF);
    EXPECT_EQ(c.cop0[kPccr], 0x800FFBFEu);
    EXPECT_EQ(c.r[6].w[0], 0x800FFBFEu);
}

TEST_F(E2eCop0, CacheDoesNothing) {
    call("cache_op", 0x00100000);
    EXPECT_EQ(v0(), 7u);
}

TEST_F(E2eCop0, ATlbOperationStopsTheRunBeforeTheNextInstruction) {
    const e2e::Outcome out = e2e::call("tlb_stop");
    EXPECT_FALSE(out.returned);
    EXPECT_EQ(out.halt, "Tlbwi");
    EXPECT_TRUE(ps2::halted());
    EXPECT_EQ(v0(), 1u) << "the instruction after the stop did not run";
    EXPECT_EQ(c.pc & ~ps2::kUnwind, e2e::symbol("tlb_stop") + 4);
}

}  // namespace
