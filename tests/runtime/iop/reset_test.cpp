// The IOP boot and reboot, and the end-of-run dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace reset_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::run;
using iop_test::word;

// Fills the IOP kernel, resets it and checks what is left, then checks the text of the end-of-run
// dump and the two trace switches. busy_iop puts something into the kernel's tables so that a
// reset has work to do, and the full and the soft reset are then judged on the same starting
// state. All of that state is global, so the tests that depend on it boot first and load the loop
// code before starting threads on it.
void note_job(const kernel::Job &) {}

// A busy IOP: a module, threads running and waiting, a timed job, an interrupt handler, a library.
void busy_iop(const std::vector<guest::Symbol> &loops) {
    iop_test::link_irx("iop_exporter");
    kernel::register_job(7, note_job);
    // The smaller number runs first: the priority 5 thread blocks at once and leaves the processor
    // to this loop.
    iop_test::spawn(iop_test::address_of(loops, "spin"), 10);
    iop_test::spawn(iop_test::builtin([](Cpu &c) { kernel::block(c, kernel::WaitKind::Sleep, 0); }), 5);
    kernel::register_interrupt(9, 0x1234, 0, 0);
    kernel::register_library("kguest", 0x20000);
    run(1'000'000);
    // Queued after the run, for cycle 1,000,050, so that it is still pending when the reset comes.
    kernel::schedule(kernel::now() + 50, {7, {0, 0, 0, 0}});
}

TEST(IopReset, TheBootMakesTheKernelStubsFirstAndLeavesNothingElse) {
    iop_test::boot();
    const std::vector<guest::Symbol> loops = iop_test::load("iop_loops");
    busy_iop(loops);
    iop::reset();
    // A trap word is 0xFC000000 with the built-in's id in the low bits. The return stub has id 0
    // and the exit stub id 1, which are also their places in g_hle.
    EXPECT_EQ(word(0x1000), 0xFC000000u);
    EXPECT_EQ(word(0x1010), 0xFC000001u);
    EXPECT_EQ(kernel::g_return_stub, 0x1000u);
    EXPECT_EQ(kernel::g_exit_stub, 0x1010u);
    ASSERT_GE(kernel::g_hle.size(), 2u);
    EXPECT_EQ(kernel::g_hle[0].library, "kernel");
    EXPECT_EQ(kernel::g_hle[0].export_number, 4096u);
    EXPECT_EQ(kernel::g_hle[1].export_number, 4097u);
    EXPECT_GT(kernel::g_kernel_top, 0x1010u);
    EXPECT_EQ(kernel::now(), 0u);
    EXPECT_EQ(kernel::g_target, 0u);
    EXPECT_TRUE(kernel::g_threads.empty());
    EXPECT_TRUE(kernel::g_modules.empty());
    EXPECT_TRUE(kernel::g_events.empty());
    EXPECT_TRUE(kernel::g_interrupts.empty());
    EXPECT_TRUE(kernel::g_libraries.empty());
    EXPECT_TRUE(kernel::g_used.empty());
    EXPECT_EQ(kernel::g_current, 0);
    EXPECT_FALSE(kernel::interrupts_suspended());
    EXPECT_EQ(iop::g_cpu.pc, 0u);
    EXPECT_EQ(kernel::create_thread(0x1000, 0x100, 1, 0, 0, 0), 1) << "thread ids start again";
    // The dump prints a line for a dormant thread too, so this one must go before the output can
    // be empty.
    kernel::delete_thread(1);
    testing::internal::CaptureStderr();
    iop::dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The reboot the EE asks for keeps the IOP clock and empties everything else.
TEST(IopReset, ASoftResetKeepsTheClockAndEmptiesTheQueue) {
    iop_test::boot();
    const std::vector<guest::Symbol> loops = iop_test::load("iop_loops");
    busy_iop(loops);
    // Five is too little to move the IOP clock: it stays at 1,000,000 and the five wait in
    // g_ee_remainder.
    iop::run(5);  // a remainder to keep
    ASSERT_EQ(kernel::now(), 1'000'000u);
    const u64 seq = kernel::g_event_seq;
    iop::soft_reset();
    EXPECT_EQ(kernel::now(), 1'000'000u);
    // The target must match the kept clock, so that the next run of 100 cycles ends at 1,000,100.
    EXPECT_EQ(kernel::g_target, 1'000'000u);
    EXPECT_EQ(kernel::g_ee_remainder, 5u);
    EXPECT_EQ(kernel::g_event_seq, seq);
    EXPECT_TRUE(kernel::g_events.empty());
    EXPECT_TRUE(kernel::g_threads.empty());
    EXPECT_TRUE(kernel::g_modules.empty());
    EXPECT_EQ(word(0x1010), 0xFC000001u);
    run(100);
    EXPECT_EQ(kernel::now(), 1'000'100u);
}

// The dump lists modules, then threads, with the live pc of the running one and the saved pc of
// the others.
TEST(IopReset, TheDumpShowsModulesAndThreads) {
    iop_test::boot();
    const std::vector<guest::Symbol> loops = iop_test::load("iop_loops");
    const u32 sleep = iop_test::builtin([](Cpu &c) { kernel::block(c, kernel::WaitKind::Sema, 3); });
    // The dump names the module RELOCS: the directories, the extension and the version suffix of
    // this path are dropped.
    iop_test::link_irx("iop_relocs", "cdrom0:\\MODULES\\RELOCS.IRX;1");
    // call_forever keeps calling the address in its second argument, so its first call blocks it.
    const s32 waiter = iop_test::spawn(iop_test::address_of(loops, "call_forever"), 5, 0, sleep);
    const s32 spinner = iop_test::spawn(iop_test::address_of(loops, "spin"), 10);
    const s32 dormant = kernel::create_thread(0x00100000, 0x100, 30, 0, 0, 0);
    run(100);
    ASSERT_EQ(kernel::g_current, spinner);
    iop::g_cpu.pc = 0x00100004;  // the delay slot, as the live registers hold it
    char expected[400];
    std::snprintf(expected, sizeof expected,
                  "[iop] module 1 RELOCS at 0x00020000\n"
                  "[iop] thread %d status 4 prio 5 wait 3/3 pc 0x%08X\n"
                  "[iop] thread %d status 1 prio 10 wait 0/0 pc 0x00100004\n"
                  "[iop] thread %d status 16 prio 30 wait 0/0 pc 0x00000000\n",
                  waiter, kernel::thread(waiter)->regs.pc, spinner, dormant);
    testing::internal::CaptureStderr();
    iop::dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    // The waiter will resume inside its loop, past the call, and not in the built-in's stub.
    EXPECT_EQ(kernel::thread(waiter)->regs.pc, iop_test::address_of(loops, "call_forever") + 16);
}

TEST(IopReset, SetTraceSetsBothSwitches) {
    // The two values differ so that swapped arguments would fail.
    iop::set_trace(true, false);
    EXPECT_TRUE(kernel::g_trace_modules);
    EXPECT_FALSE(kernel::g_trace_hle);
    iop::set_trace(false, true);
    EXPECT_FALSE(kernel::g_trace_modules);
    EXPECT_TRUE(kernel::g_trace_hle);
    // The switches are global; left on, they would add lines to the stderr text that other tests
    // compare.
    iop::set_trace(false, false);
}

}  // namespace reset_test
}  // namespace
