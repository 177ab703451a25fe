// IOP interrupts and nested guest calls: delivery to registered handlers and what their result
// does to the mask, suspended interrupts, lines without a handler, the 64 deliveries of a pass, the
// vblank edges; nested calls' stacks, their allowance, and the switches, blocks and faults that
// happen inside them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace interrupts_test {

using namespace ps2;
namespace kernel = iop::kernel;
namespace hw = iop::hw;
using iop::Cpu;
using iop_test::run;
using kernel::WaitKind;

class IopInterrupts : public iop_test::WithLoops {};

// A handler's 0 clears the I_MASK bit of a line 0-31 and changes nothing for a DMA line.
TEST_F(IopInterrupts, AHandlersResultDecidesWhetherItsLineStaysEnabled) {
    struct Case {
        u32 line;
        u32 result;
        bool stays;
    };
    const Case cases[] = {{9, 0, false}, {9, 1, true}, {34, 0, true}, {34, 1, true}, {4, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << " result " << c.result);
        iop_test::boot();
        std::vector<u32> seen;
        const u32 handler = iop_test::builtin([&, c](Cpu &cpu) {
            seen.push_back(cpu.r[iop::kA0]);
            cpu.r[iop::kV0] = c.result;
        });
        kernel::register_interrupt(c.line, handler, 0xA5, 0);
        kernel::enable_interrupt(c.line, true);
        if (c.line >= hw::kFirstDmaLine) {
            hw::g_dma[2].chcr |= hw::kChcrBusy;
            hw::dma_done(2);
        } else {
            hw::raise_interrupt(c.line);
        }
        const u32 imask = hw::g_imask;
        const u32 dicr = hw::g_dicr;
        run(10);
        EXPECT_EQ(seen, std::vector<u32>{0xA5});
        if (c.line < 32) {
            EXPECT_EQ((hw::g_imask >> c.line) & 1, c.stays ? 1u : 0u);
            EXPECT_EQ(hw::g_istat & (1u << c.line), 0u) << "acknowledged";
        } else {
            EXPECT_EQ(hw::g_imask, imask);
            EXPECT_EQ(hw::g_dicr & 0x00FF0000, dicr & 0x00FF0000);
            EXPECT_EQ(hw::g_dicr & (1u << 26), 0u) << "the channel's flag acknowledged";
        }
    }
}

TEST_F(IopInterrupts, RegistrationTracesAndReleaseRemoves) {
    kernel::g_trace_modules = true;
    testing::internal::CaptureStderr();
    kernel::register_interrupt(9, 0x00100080, 0x1F, 2);
    kernel::register_interrupt(9, 0x00100090, 0x2F, 3);  // replaces
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[iop] interrupt 9 -> 0x00100080 (arg 0x1F)\n[iop] interrupt 9 -> 0x00100090 (arg 0x2F)\n");
    ASSERT_EQ(kernel::g_interrupts.size(), 1u);
    EXPECT_EQ(kernel::g_interrupts.at(9).handler, 0x00100090u);
    EXPECT_EQ(kernel::g_interrupts.at(9).mode, 3u);

    // The SPU2 line's delivery is traced with the handler and the IOP clock.
    kernel::register_interrupt(9, iop_test::builtin([](Cpu &c) { c.r[iop::kV0] = 1; }), 0, 0);
    kernel::enable_interrupt(9, true);
    run(40);
    hw::raise_interrupt(9);
    const std::string err = iop_test::run_captured(10);
    kernel::g_trace_modules = false;
    char expected[80];
    std::snprintf(expected, sizeof expected, "[iop] spu2 interrupt -> 0x%08X at 40\n",
                  kernel::g_interrupts.at(9).handler);
    EXPECT_EQ(err, expected);

    kernel::release_interrupt(9);
    kernel::release_interrupt(12);  // none: nothing happens
    EXPECT_TRUE(kernel::g_interrupts.empty());
}

// A raised, enabled line without a handler is acknowledged and dropped.
TEST_F(IopInterrupts, ALineWithoutAHandlerIsAcknowledgedWithoutACall) {
    kernel::register_interrupt(11, 0, 0, 0);  // an entry without a handler counts as none
    for (u32 line : {0u, 11u}) {
        kernel::enable_interrupt(line, true);
        hw::raise_interrupt(line);
    }
    run(10);
    EXPECT_EQ(hw::g_istat, 0u);
    EXPECT_EQ(hw::g_imask, (1u << 0) | (1u << 11));
    EXPECT_EQ(kernel::g_nesting, 0);
}

// While the running thread holds interrupts suspended, raised lines stay pending. They are
// delivered at the first pass after it resumes them; a thread that blocks with them suspended keeps
// delivery off until the switch away from it has cleared the flag, here the next catch-up.
TEST_F(IopInterrupts, SuspendedInterruptsWaitForTheThread) {
    for (bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resumes" : "blocks");
        iop_test::boot();
        std::vector<u64> delivered;
        kernel::register_interrupt(9, iop_test::builtin([&](Cpu &c) {
                                       delivered.push_back(kernel::now());
                                       c.r[iop::kV0] = 1;
                                   }),
                                   0, 0);
        kernel::enable_interrupt(9, true);
        bool block_now = false;
        const u32 maybe_block = iop_test::builtin([&](Cpu &c) {
            if (block_now) kernel::block(c, WaitKind::Sleep, 0);
        });
        iop_test::spawn(at("call_forever"), 10, 0, maybe_block);
        run(10);
        kernel::interrupt_state(true);
        hw::raise_interrupt(9);
        run(2000);
        EXPECT_TRUE(delivered.empty());
        EXPECT_NE(hw::g_istat & (1u << 9), 0u);
        if (resume)
            kernel::interrupt_state(false);
        else
            block_now = true;
        run(100);
        if (!resume) {
            EXPECT_TRUE(delivered.empty());
            EXPECT_FALSE(kernel::interrupts_suspended());
            run(1);
        }
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], resume ? 2010u : 2110u);
    }
}

// Delivery runs before the pick, so a handler that wakes a higher-priority thread has it running
// in the same pass, with no slice of the interrupted thread in between.
TEST_F(IopInterrupts, AHandlerThatWakesAHigherPriorityThreadTakesEffectInTheSamePass) {
    std::vector<std::pair<char, u64>> log;
    const u32 sleep = iop_test::builtin([&](Cpu &c) {
        log.emplace_back(static_cast<char>(c.r[iop::kA0]), kernel::now());
        kernel::block(c, WaitKind::Sleep, 0);
    });
    const s32 high = iop_test::spawn(at("call_forever"), 5, 'H', sleep);
    iop_test::spawn(at("spin"), 20);
    run(100);
    ASSERT_EQ(log.size(), 1u);
    kernel::register_interrupt(9, iop_test::builtin([&](Cpu &c) {
                                   log.emplace_back('I', kernel::now());
                                   kernel::wake(*kernel::thread(high), 0);
                                   c.r[iop::kV0] = 1;
                               }),
                               0, 0);
    kernel::enable_interrupt(9, true);
    hw::raise_interrupt(9);
    run(100);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], (std::pair<char, u64>{'I', 100}));
    EXPECT_EQ(log[2], (std::pair<char, u64>{'H', 100}));
}

// At most 64 deliveries in one pass: a handler that raises its own line again runs 64 times a pass.
TEST_F(IopInterrupts, APassDeliversAtMost64Lines) {
    int calls = 0;
    kernel::register_interrupt(9, iop_test::builtin([&](Cpu &c) {
                                   ++calls;
                                   hw::raise_interrupt(9);
                                   c.r[iop::kV0] = 1;
                               }),
                               0, 0);
    kernel::enable_interrupt(9, true);
    hw::raise_interrupt(9);
    run(1);
    EXPECT_EQ(calls, 64);
    EXPECT_NE(hw::g_istat & (1u << 9), 0u);
    run(1);
    EXPECT_EQ(calls, 128);
}

TEST_F(IopInterrupts, VblankEdgesRaiseLines0And11) {
    iop::vblank(true);
    EXPECT_EQ(hw::g_istat, 1u << 0);
    iop::vblank(false);
    EXPECT_EQ(hw::g_istat, (1u << 0) | (1u << 11));
}

class IopNested : public IopInterrupts {};

// Each nesting level has its own 4 KiB stack below 0x1F000; everything the call changed in the
// registers is put back, and the thread goes on to its own return.
TEST_F(IopNested, NestedCallsGetStacksOfTheirOwnAndRestoreTheRegisters) {
    std::vector<u32> sps;
    std::vector<bool> inside;
    const u32 inner = iop_test::builtin([&](Cpu &c) {
        sps.push_back(c.r[iop::kSp]);
        inside.push_back(kernel::in_interrupt());
        c.r[iop::kV0] = 0x55;
        c.r[iop::kS0] = 0xBAD;
    });
    const u32 outer = iop_test::builtin([&](Cpu &c) {
        sps.push_back(c.r[iop::kSp]);
        c.r[iop::kV0] = kernel::call_guest(inner) + 1;
        EXPECT_EQ(kernel::g_nesting, 1);
    });
    const u32 host = iop_test::builtin([&](Cpu &c) {
        const u32 sp = c.r[iop::kSp];
        const u32 result = kernel::call_guest(outer, 1, 2, 3, 4);
        EXPECT_EQ(c.r[iop::kSp], sp);
        c.r[iop::kV0] = result + 1;
    });
    const s32 id = iop_test::spawn(at("call_once"), 10, host, 0);
    run(1000);
    EXPECT_EQ(sps, (std::vector<u32>{0x1F000, 0x1E000}));
    EXPECT_EQ(inside, std::vector<bool>{true});
    EXPECT_FALSE(kernel::in_interrupt());
    EXPECT_EQ(kernel::g_nesting, 0);
    EXPECT_EQ(kernel::thread(id)->status, kernel::kDormant) << "call_once returned through its saved ra";
    EXPECT_EQ(kernel::thread(id)->regs.r[iop::kV0], 0x57u);
}

// A routine that never returns is given up after the allowance; the clock stands still.
TEST_F(IopNested, ACallThatNeverReturnsIsGivenUp) {
    kernel::g_guest_call_allowance = 20'000;
    iop_test::run(1234);
    iop::g_cpu.r[iop::kV0] = 0x99;
    iop::g_cpu.pc = 0x4320;
    testing::internal::CaptureStderr();
    const u32 result = kernel::call_guest(at("spin"));
    char expected[80];
    std::snprintf(expected, sizeof expected, "[iop] guest call to 0x%08X did not return\n", at("spin"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(result, 0x99u);
    EXPECT_EQ(iop::g_cpu.pc, 0x4320u);
    EXPECT_EQ(kernel::now(), 1234u);
    EXPECT_EQ(kernel::g_nesting, 0);
}

// A switch asked for inside the call waits until after it; a blocking call inside it is refused.
TEST_F(IopNested, SwitchesWaitForTheCallsEndAndBlocksAreRefused) {
    int sleeps = 0;
    const u32 sleep = iop_test::builtin([&](Cpu &c) {
        ++sleeps;
        kernel::block(c, WaitKind::Sleep, 0);
    });
    const s32 high = iop_test::spawn(at("call_forever"), 5, 0, sleep);
    run(10);
    ASSERT_EQ(kernel::thread(high)->status, kernel::kWait);
    int wakes = 0;
    const u32 waker = iop_test::builtin([&](Cpu &c) {
        if (++wakes > 1) return;
        kernel::wake(*kernel::thread(high), 0);
        kernel::block(c, WaitKind::Sleep, 0);  // refused: inside a nested call
    });
    std::vector<bool> switch_after;
    const u32 host = iop_test::builtin([&](Cpu &) {
        kernel::call_guest(waker);
        switch_after.push_back(kernel::g_switch);
    });
    const s32 low = iop_test::spawn(at("call_forever"), 10, 0, host);
    testing::internal::CaptureStderr();
    run(100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop] blocking call outside a thread (kind 1)\n");
    ASSERT_GE(switch_after.size(), 2u);
    EXPECT_TRUE(switch_after[0]) << "the wake's switch is handed on to the catch-up";
    EXPECT_FALSE(switch_after[1]);
    EXPECT_EQ(sleeps, 2) << "the woken thread ran after the call, then slept again";
    EXPECT_EQ(kernel::g_current, low);
}

// A fault inside a nested call stops the thread it interrupted; the call itself goes on.
TEST_F(IopNested, AFaultInsideACallStopsTheInterruptedThread) {
    u32 result = 0;
    const u32 host = iop_test::builtin([&](Cpu &) { result = kernel::call_guest(at("bad_word")); });
    const s32 id = iop_test::spawn(at("call_forever"), 10, 0, host);
    testing::internal::CaptureStderr();
    run(100);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(kernel::thread(id)->status, kernel::kDormant);
    EXPECT_EQ(kernel::g_current, 0);
    EXPECT_NE(err.find("[iop] fault: unknown instruction"), std::string::npos) << err;
    EXPECT_EQ(err.find("[iop] fault:"), err.rfind("[iop] fault:")) << "one fault";
}

}  // namespace interrupts_test
}  // namespace
