#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "guest_units.hpp"
#include "iop.hpp"
#include "iop/kernel.hpp"
#include "kernel.hpp"
#include "os/os.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"

namespace {

using namespace ps2;

constexpr const char *kDeadlock = "deadlock: every thread waits and no event is pending";
// The IPU's and the DMA controller's statistics lines of the end-of-run report when no command
// ran and no channel started.
constexpr const char *kNoIpuWork =
    "[ipu] commands: stalls 0 out 0 qwords, busy 0 decoding 0 cmd 0x00000000 in 0 bytes bit 0 out 0\n";
constexpr const char *kNoDmaStarts = "[dma] starts: ch0=0 ch1=0 ch2=0 ch3=0 ch4=0 ch5=0 ch6=0 ch7=0 ch8=0 ch9=0\n";
// The SIF link's packet line when nothing waits for the EE.
constexpr const char *kNoSifPackets = "[sif] 0 packets wait for the EE (processed 1)\n";
// The GS, GIF and VIF reports of a run that drew nothing, around the DMA line.
constexpr const char *kNoGsWork = "[gs] 0 primitives drawn, register writes:\n";
constexpr const char *kNoGifTags =
    "[gif] path 1 tags: packed 0 reglist 0 image 0\n[gif] path 2 tags: packed 0 reglist 0 image 0\n"
    "[gif] path 3 tags: packed 0 reglist 0 image 0\n[vif0]\n[vif1]\n";

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void put32(u32 address, u32 value) { std::memcpy(g_ram + address, &value, 4); }
u32 get32(u32 address) {
    u32 v;
    std::memcpy(&v, g_ram + address, 4);
    return v;
}

// Creates and starts a thread through the kernel's own operations; its argument goes to a0.
s32 spawn(u32 entry, u32 stack, s32 priority, u32 argument) {
    static u32 params = 0x3000;
    const u32 words[9] = {0, entry, stack, 0x4000, 0, static_cast<u32>(priority), 0, 0, 0};
    std::memcpy(g_ram + params, words, sizeof words);
    const s32 id = kernel::create_thread(params);
    params += 0x40;
    EXPECT_EQ(kernel::start_thread(g_cpu, id, argument), id);
    return id;
}

// A machine with no guest thread at all, parked at the idle address, and an IOP with no thread
// and no timed job.
void idle_machine() {
    kernel::reset();
    iop::reset();
    iop::g_run_observer = nullptr;
    g_cpu.pc = kIdlePc;
}

TEST(RunLoop, TwoGuestThreadsCountToTheEndAndTheRunExits) {
    units::register_all();
    idle_machine();
    put32(0x2000, 0);
    put32(0x2004, 50'000);
    put32(0x2010, 0);
    put32(0x2014, 30'000);
    spawn(units::kCounter, 0x40000, 5, 0x2000);
    spawn(units::kCounter, 0x50000, 5, 0x2010);
    // Time slicing between the two equal threads, as RotateThreadReadyQueue from a timer would do.
    std::function<void()> rotate = [&] {
        if (kernel::Thread *t = kernel::current()) t->order = kernel::next_order();
        kernel::wake_idle();
        schedule(6, now() + 25'000, rotate);
    };
    schedule(6, 25'000, rotate);

    testing::internal::CaptureStderr();
    const int rc = run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(get32(0x2000), 50'000u);
    EXPECT_EQ(get32(0x2010), 30'000u);
    EXPECT_EQ(halt_reason(), "Exit");
    // Entry and return cost 2 cycles each per thread, every pass 6.
    const u64 cycles = 2 * (2 + 2) + 6 * (50'000 + 30'000);
    EXPECT_EQ(now(), cycles);
    EXPECT_TRUE(ends_with(err, "[ee] stopped after 0 frames, " + std::to_string(cycles) + " cycles: Exit\n")) << err;
    EXPECT_EQ(err.find("[ee] halted: Exit\n"), err.rfind("[ee] halted:"));

    // Both threads were switched out and resumed, at the loop head, more than once.
    int resumed[2] = {0, 0};
    for (const units::Seen &s : units::g_seen) {
        if (s.unit == units::kCounter && s.entry == 2) ++resumed[s.a0 == 0x2000 ? 0 : 1];
    }
    EXPECT_GE(resumed[0], 2);
    EXPECT_GE(resumed[1], 2);
    for (const auto &[id, t] : kernel::g_threads) EXPECT_EQ(t.status, kernel::kDormant) << id;
}

TEST(RunLoop, SlicesNeverExceed20000AndEndShortOfTheNextEvent) {
    units::register_all();
    idle_machine();
    put32(0x2000, 0);
    put32(0x2004, 100'000);
    spawn(units::kCounter, 0x40000, 0, 0x2000);
    std::vector<u64> lateness;
    std::function<void()> tick = [&] {
        lateness.push_back(now() % 7'777);
        schedule(7, (now() / 7'777 + 1) * 7'777, tick);
    };
    schedule(7, 7'777, tick);
    struct Slice {
        u64 start;
        s32 budget;
        u64 next;
    };
    std::vector<Slice> slices;
    units::g_after_preempt = [&](bool) { slices.push_back({now(), g_cpu.budget, next_deadline()}); };

    testing::internal::CaptureStderr();
    run();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(halt_reason(), "Exit");
    ASSERT_GT(slices.size(), 70u);
    for (const Slice &s : slices) {
        EXPECT_GE(s.budget, 1);
        EXPECT_LE(s.budget, 20'000);
        EXPECT_LE(s.start + static_cast<u64>(s.budget), std::max(s.next, s.start + 1)) << s.start;
    }
    // Every tick fired within one block's cost of its deadline.
    ASSERT_GE(lateness.size(), 600'000u / 7'777);
    for (u64 late : lateness) EXPECT_LE(late, 6u);
    for (const units::Seen &s : units::g_seen) EXPECT_LE(s.entry, 1u) << "no unwind was needed";
}

TEST(RunLoop, AThreadSwitchAtAnInterruptRequestUnwindsTheWholeHostStack) {
    units::register_all();
    idle_machine();
    put32(units::kDeepCounter, 0);
    put32(units::kDeepCounter + 4, 200'000);
    const s32 deep = spawn(units::kRecurse, 0x60000, 10, 40);
    // The second, more urgent thread waits, as on a semaphore, until an interrupt wakes it.
    const u32 words[9] = {0, units::kProbe, 0x50000, 0x4000, 0, 5, 0, 0, 0};
    std::memcpy(g_ram + 0x3800, words, sizeof words);
    const s32 probe = kernel::create_thread(0x3800);
    kernel::reset_thread(kernel::g_threads[probe], 0);
    kernel::g_threads[probe].status = kernel::kWaiting;
    kernel::g_threads[probe].wait_type = kernel::kWaitSema;
    ASSERT_EQ(kernel::current_thread(), deep);
    schedule(kEventTimer0, 300'000, [&] {
        // What an interrupt handler and the raised cause do: the waiter becomes ready, and the
        // hardware asks the kernel for a turn.
        kernel::Thread &t = kernel::g_threads[probe];
        t.status = kernel::kReady;
        t.wait_type = kernel::kWaitNone;
        t.order = kernel::next_order();
        kernel::wake_idle();
    });

    testing::internal::CaptureStderr();
    run();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(halt_reason(), "Exit");
    EXPECT_EQ(get32(units::kDeepCounter), 200'000u);

    const units::Seen *outer = nullptr, *innermost = nullptr, *switched = nullptr;
    for (const units::Seen &s : units::g_seen) {
        if (s.unit == units::kRecurse && s.entry == 1 && !outer) outer = &s;
        if (s.unit == units::kRecurse && s.entry == 1) innermost = &s;
        if (s.unit == units::kProbe && !switched) switched = &s;
    }
    ASSERT_TRUE(outer && innermost && switched);
    EXPECT_EQ(outer->depth, 0u);
    EXPECT_EQ(innermost->depth, 40u);
    const auto offset = [](const void *a, const void *b) {
        return static_cast<const char *>(a) - static_cast<const char *>(b);
    };
    // The waking thread starts from the loop itself: no frame of the nested calls is left below it.
    EXPECT_EQ(switched->depth, 0u);
    EXPECT_EQ(switched->frame, outer->frame);
    EXPECT_GT(offset(outer->frame, innermost->frame), 40 * 16);
    // The interrupted thread went on at the loop head of its innermost level, from the loop too, and
    // then returned through its forty levels one dispatch at a time.
    int resumed_at_depth_0 = 0, returns = 0;
    for (const units::Seen &s : units::g_seen) {
        if (s.unit == units::kRecurse && s.entry == 4 && s.depth == 0) ++resumed_at_depth_0;
        if (s.unit == units::kRecurse && s.entry == 2) {
            ++returns;
            EXPECT_EQ(s.depth, 0u);
        }
    }
    EXPECT_EQ(resumed_at_depth_0, 1);
    EXPECT_EQ(returns, 40);
}

TEST(RunLoop, EveryThreadWaitingWithNoEventAndAnIdleIopIsADeadlock) {
    idle_machine();
    kernel::Thread t{};
    t.id = 1;
    t.status = kernel::kWaiting;
    kernel::g_threads[1] = t;
    int iop_runs = 0;
    iop::g_run_observer = [&](u64) { ++iop_runs; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The end-of-run report: the kernel's dump of the waiting thread, the SIF, GS, DMA and GIF
    // reports, the last line.
    EXPECT_EQ(err, std::string("[ee] halted: ") + kDeadlock + "\n" +
                       "[thread] 1 status 4 prio 0 wait 0/0 pc 0x00000000 ra 0x00000000\n[thread]   stack:\n" +
                       kNoSifPackets + kNoGsWork + kNoIpuWork + kNoDmaStarts + kNoGifTags + "[ee] stopped after 0 frames, 0 cycles: " + kDeadlock +
                       "\n");
    EXPECT_EQ(iop_runs, 0);
    iop::g_run_observer = nullptr;
}

TEST(RunLoop, AWaitingMachineStepsTheClockToAFarEventCatchingTheIopUp) {
    idle_machine();
    std::vector<u64> iop_steps;
    iop::g_run_observer = [&](u64 cycles) { iop_steps.push_back(cycles); };
    u64 fired_at = 0;
    schedule(kEventTimer0, 1'000'000, [&] { fired_at = now(); });
    testing::internal::CaptureStderr();
    run();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fired_at, 1'000'000u);
    const std::vector<u64> expected = {0x24000, 0x24000, 0x24000, 0x24000, 0x24000, 0x24000, 1'000'000 - 6 * 0x24000};
    iop::g_run_observer = nullptr;
    EXPECT_EQ(iop_steps, expected);
    EXPECT_EQ(halt_reason(), kDeadlock) << "once the event has fired nothing is left";
    EXPECT_EQ(now(), 1'000'000u);
}

TEST(RunLoop, ParkedEventsAndABusyIopKeepTheClockStepping) {
    idle_machine();
    bool fired = false;
    schedule(kEventTimer0 + 2, kNever, [&] { fired = true; });
    // An IOP thread that never stops: "b ." with its delay slot.
    const u32 spin[2] = {0x1000FFFF, 0};
    std::memcpy(iop::g_ram + 0x30000, spin, sizeof spin);
    iop::kernel::start_thread(iop::kernel::create_thread(0x30000, 0x400, 10, 0, 0, 0), 0, 0);
    std::vector<u64> iop_steps;
    iop::g_run_observer = [&](u64 cycles) {
        iop_steps.push_back(cycles);
        if (iop_steps.size() == 50) halt("the IOP has seen enough");
    };
    testing::internal::CaptureStderr();
    run();
    testing::internal::GetCapturedStderr();
    iop::g_run_observer = nullptr;
    EXPECT_FALSE(fired);
    ASSERT_EQ(iop_steps.size(), 50u);
    for (u64 step : iop_steps) EXPECT_EQ(step, 0x24000u);
    EXPECT_EQ(now(), 50u * 0x24000);
    EXPECT_EQ(iop::kernel::now(), 50u * 0x24000 / 8) << "the IOP thread ran all the way";
    EXPECT_EQ(iop::kernel::g_current, 1);
}

// A thread whose pc is the host-return address outside any kernel call once spun forever at
// cycle 0; the run halts and says why.
TEST(RunLoop, AThreadAtTheHostReturnAddressHalts) {
    units::register_all();
    idle_machine();
    spawn(kHostReturnPc, 0x40000, 5, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(halt_reason(), "a thread went to the host-return address 0x00001000 outside a kernel call");
    EXPECT_NE(err.find("[ee] halted: a thread went to the host-return address"), std::string::npos) << err;
}

TEST(RunLoop, ARunHaltedBeforeItStartsDispatchesNothing) {
    units::register_all();
    idle_machine();
    g_cpu.pc = units::kProbe;
    int iop_runs = 0;
    iop::g_run_observer = [&](u64) { ++iop_runs; };
    testing::internal::CaptureStderr();
    halt("stopped before the start");
    EXPECT_EQ(run(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err,
        std::string("[ee] halted: stopped before the start\n") + kNoSifPackets + kNoGsWork + kNoIpuWork + kNoDmaStarts + kNoGifTags +
            "[ee] stopped after 0 frames, 0 cycles: stopped before the start\n");
    EXPECT_TRUE(units::g_seen.empty());
    EXPECT_EQ(iop_runs, 0);
    iop::g_run_observer = nullptr;
}

std::vector<std::pair<bool, bool>> g_completions;
void note_completion(bool load, bool ok) { g_completions.emplace_back(load, ok); }

TEST(RunLoop, AStateSaveRequestIsServedOnceAndAFailedSaveOnlyReachesTheCallback) {
    idle_machine();
    EXPECT_TRUE(request_state_operation(false, "/nonexistent/a.state", note_completion));
    EXPECT_FALSE(request_state_operation(true, "/nonexistent/b.state", note_completion)) << "one at a time";
    testing::internal::CaptureStderr();
    run();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_completions, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_EQ(halt_reason(), kDeadlock);
    EXPECT_TRUE(request_state_operation(true, "x", nullptr)) << "served, so the next one is accepted";
}

TEST(RunLoop, AFailedStateLoadHaltsTheRun) {
    idle_machine();
    EXPECT_TRUE(request_state_operation(true, "/nonexistent/a.state", note_completion));
    testing::internal::CaptureStderr();
    run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_completions, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_EQ(halt_reason(), "Quick load failed. Reload the player to continue safely.");
    EXPECT_EQ(err.find(kDeadlock), std::string::npos) << "the loop ended before its events";
}

TEST(RunLoop, RequestIopSyncCutsOnlyLongerSlices) {
    struct Case {
        s32 budget;
        s32 after;
    };
    const Case cases[] = {{20'000, 64}, {65, 64}, {64, 64}, {10, 10}, {0, 0}, {-3, -3}};
    for (const Case &c : cases) {
        g_base = 5'000;
        g_given = 20'000;
        g_cpu.budget = c.budget;
        const u64 before = now();
        request_iop_sync();
        EXPECT_EQ(g_cpu.budget, c.after) << c.budget;
        EXPECT_EQ(now(), before) << c.budget;
    }
}

TEST(RunLoop, PreemptFiresDueEventsAndContinuesInPlaceUnlessTheLoopMustAct) {
    idle_machine();
    g_base = 0;
    g_given = 20'000;
    g_cpu.budget = -4;  // the slice ran out at a backward jump
    int fired = 0;
    schedule(kEventTimer0, 19'000, [&] { ++fired; });
    schedule(kEventTimer0 + 1, 30'000, [] {});
    EXPECT_FALSE(preempt(g_cpu));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(now(), 20'004u);
    EXPECT_EQ(g_cpu.budget, 30'000 - 20'004);

    g_cpu.budget = -1;
    g_state_request = true;
    EXPECT_TRUE(preempt(g_cpu));
    g_state_request = false;

    g_cpu.budget = -1;
    kernel::wake_idle();
    EXPECT_TRUE(preempt(g_cpu));
    kernel::g_reschedule = false;
    EXPECT_FALSE(preempt(g_cpu));

    // The window thread closes the window while generated code runs.
    testing::internal::CaptureStderr();
    std::thread window([] { halt("the window was closed"); });
    window.join();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(preempt(g_cpu));
}

TEST(RunLoop, PeekPrintsGuestWordsAtTheEnd) {
    idle_machine();
    for (u32 i = 0; i < 6; ++i) put32(0x2000 + 4 * i, 0x11111111u * (i + 1));
    ASSERT_TRUE(os::set_env("PS2_PEEK", "2000,18"));
    testing::internal::CaptureStderr();
    run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[peek] 00002000: 11111111 22222222 33333333 44444444\n"
                       "[peek] 00002010: 55555555 66666666\n"),
              std::string::npos)
        << err;
}

TEST(RunLoop, PeekReadsTheScratchpadAndIgnoresAZeroLength) {
    std::memcpy(g_spr + 0x10, "\x78\x56\x34\x12", 4);
    ASSERT_TRUE(os::set_env("PS2_PEEK", "70000010,4"));
    idle_machine();
    testing::internal::CaptureStderr();
    run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[peek] 70000010: 12345678\n"), std::string::npos) << err;
}

TEST(RunLoop, PeekWithZeroLengthPrintsNothing) {
    ASSERT_TRUE(os::set_env("PS2_PEEK", "2000,0"));
    idle_machine();
    testing::internal::CaptureStderr();
    run();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[peek]"), std::string::npos);
}

// PS2_PEEK=-1,-1 once meant 270 million lines; it is cut to a megabyte, and the report of an
// unmapped word comes on its own line, not inside a [peek] line.
TEST(Hostile, PeekOfEverythingIsCutAndItsLinesStayWhole) {
    ASSERT_TRUE(os::set_env("PS2_PEEK", "12FFFFF0,FFFFFFFF"));
    idle_machine();
    testing::internal::CaptureStderr();
    run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[peek] PS2_PEEK asks for 0xFFFFFFFF bytes; only the first 0x100000 are shown\n"),
              std::string::npos);
    std::size_t peeks = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("[peek] ") || line.starts_with("[peek] PS2_PEEK")) continue;
        ++peeks;
        EXPECT_EQ(line.size(), 7u + 9 + 4 * 9) << line;
        if (line.size() != 7u + 9 + 4 * 9) break;
    }
    EXPECT_EQ(peeks, 0x100000u / 16);
    EXPECT_NE(err.find("[peek] 13000000: 00000000 00000000 00000000 00000000\n"), std::string::npos);
    EXPECT_NE(err.find("\n[mem] read at unmapped 0x13000000 (pc 0x00001010)\n"), std::string::npos);
}

TEST(RunLoop, DumpWritesTheThreeMemoriesBackToBack) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kestrel_dump_" + std::to_string(std::random_device{}()) + ".bin");
    ASSERT_TRUE(os::set_env("PS2_DUMP", os::utf8(file)));
    g_ram[kRamSize - 1] = 0xA5;
    idle_machine();
    testing::internal::CaptureStderr();
    run();
    testing::internal::GetCapturedStderr();
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(file, ec), (32u << 20) + (2u << 20) + (2u << 20));
    std::FILE *f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, kRamSize - 1, SEEK_SET);
    EXPECT_EQ(std::fgetc(f), 0xA5);
    std::fclose(f);
    std::filesystem::remove(file, ec);
}

}  // namespace
