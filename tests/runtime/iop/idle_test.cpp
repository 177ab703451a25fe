// When the IOP counts as idle, and the EE's deadlock that waits for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock.hpp"
#include "iop.hpp"
#include "iop/kernel.hpp"
#include "kernel.hpp"
#include "runtime/iop/harness.hpp"
#include "system.hpp"

namespace {
namespace idle_test {

namespace ikernel = ps2::iop::kernel;
using ps2::u32;
using ps2::u64;

void note_job(const ikernel::Job &) {}

// Idle means no thread can run and no job is queued; a started thread that has not been picked
// yet is not idle.
TEST(IopIdle, OnlyWithoutRunnableThreadsAndQueuedJobs) {
    iop_test::boot();
    const std::vector<guest::Symbol> loops = iop_test::load("iop_loops");
    const u32 spin = iop_test::address_of(loops, "spin");
    EXPECT_TRUE(ps2::iop::idle());
    const ps2::s32 id = ikernel::create_thread(spin, 0x100, 10, 0, 0, 0);
    EXPECT_TRUE(ps2::iop::idle()) << "dormant";
    ikernel::start_thread(id, 0, 0);
    EXPECT_FALSE(ps2::iop::idle()) << "ready, not yet picked";
    iop_test::run(10);
    EXPECT_FALSE(ps2::iop::idle()) << "running";
    ikernel::thread(id)->status = ikernel::kWait;
    EXPECT_TRUE(ps2::iop::idle()) << "waiting";
    ikernel::register_job(7, note_job);
    ikernel::schedule(ikernel::now() + 1000, {7, {0, 0, 0, 0}});
    EXPECT_FALSE(ps2::iop::idle()) << "a job queued";
}

// With the EE core: the only EE thread waits for good while a just-started IOP thread still has
// work. The run steps the clock until that thread has finished, and only then halts.
TEST(IopIdle, TheEeWaitsForTheIopBeforeCallingItADeadlock) {
    ps2::kernel::reset();
    ps2::g_cpu.pc = ps2::kIdlePc;
    ps2::kernel::Thread waiting{};
    waiting.id = 1;
    waiting.status = ps2::kernel::kWaiting;
    ps2::kernel::g_threads[1] = waiting;

    iop_test::boot();
    const std::vector<guest::Symbol> loops = iop_test::load("iop_loops");
    constexpr u32 kCounter = 0x80000;
    constexpr u32 kCount = 200'000;  // five cycles a turn: about 27 of the EE's idle steps
    const ps2::s32 id = iop_test::spawn(iop_test::address_of(loops, "count_to"), 10, kCounter, kCount);
    ASSERT_FALSE(ps2::iop::idle());

    testing::internal::CaptureStderr();
    EXPECT_EQ(ps2::run(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(iop_test::word(kCounter), kCount);
    EXPECT_EQ(iop_test::word(kCounter + 4), 0x600Du) << "the thread's marker";
    EXPECT_EQ(ikernel::thread(id)->status, ikernel::kDormant);
    EXPECT_EQ(ps2::halt_reason(), "deadlock: every thread waits and no event is pending");
    EXPECT_NE(err.find("[ee] halted: deadlock: every thread waits and no event is pending\n"), std::string::npos);
    EXPECT_GE(ps2::now(), u64{8} * 5 * kCount);
    EXPECT_LT(ps2::now(), u64{8} * 5 * kCount + 2 * 0x24000) << "and not long after";
    EXPECT_NE(err.find("[iop] thread 1 status 16 prio 10"), std::string::npos) << "in the end-of-run report";
}

}  // namespace idle_test
}  // namespace
