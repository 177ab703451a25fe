// The EE kernel's "eekern" state section and its end-of-run dump. The strongest check runs the
// hand-written guest program for five fields twice: once straight through, and once from a state
// saved after the second field and loaded after a reset; both runs must end alike.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dmac.hpp"
#include "kernel_fixture.hpp"
#include "state.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace {

using namespace ps2;
using namespace kfix;

constexpr u64 kField = 0x4B0000;
constexpr u64 kFields = 5;
// Long enough after the last field for its handler and the worker to run.
constexpr u64 kEnd = kFields * kField + kField / 2;
constexpr u64 kIdleStep = 0x24000;

std::vector<u8> kernel_section() {
    state::Writer w;
    kernel::state(w);
    return w.take();
}

void load_kernel_section(const std::vector<u8> &bytes) {
    state::Reader r(bytes.data(), bytes.size());
    kernel::state(r);
    EXPECT_EQ(r.available(), 0u);
}

// Registers, RAM, clock and events, kernel, hardware registers and DMA controller, through one
// writer, in the order a state file holds them.
std::vector<u8> save_machine() {
    state::Writer w;
    w.value(g_cpu);
    w.bytes(g_ram, kRamSize);
    clock_state(w);
    kernel::state(w);
    hw::state(w);
    dmac::state(w);
    return w.take();
}

void load_machine(const std::vector<u8> &bytes) {
    state::Reader r(bytes.data(), bytes.size());
    r.value(g_cpu);
    r.bytes(g_ram, kRamSize);
    clock_state(r);
    kernel::state(r);
    hw::state(r);
    dmac::state(r);
    EXPECT_EQ(r.available(), 0u);
}

// A machine after a reset, as a load finds it.
void reset_machine() {
    g_cpu = Cpu{};
    std::memset(g_ram, 0, kRamSize);
    g_events.clear();
    g_base = 0;
    g_given = 0;
    g_frames = 0;
    kernel::reset();
    hw::reset();
}

bool g_save_at_turn = false;

// The test's vblank: the field count, the vblank interrupts and the kernel's vblank step, the next
// field at a fixed period. After the second field the next turn saves the machine.
void test_vblank() {
    g_frames += 1;
    hw::vblank_start();
    kernel::on_vblank_start();
    if (g_frames == 2) g_save_at_turn = true;
    if (g_frames < kFields) schedule(kEventVblank, (g_frames + 1) * kField, test_vblank);
}

// The run loop's turn (state request, due events, the kernel, then a slice or an idle step), as a
// function that can run twice in one process and stops at a given cycle.
void run_until(u64 end, std::vector<u8> *save) {
    while (now() < end && !halted()) {
        if (g_save_at_turn) {
            g_save_at_turn = false;
            if (save) *save = save_machine();
        }
        g_cpu.pc &= ~kUnwind;
        run_due_events();
        kernel::service(g_cpu);
        if (g_cpu.pc == kIdlePc) {
            const u64 t = now();
            g_base = std::max(t, std::min({t + kIdleStep, next_deadline(), end}));
            g_given = 0;
            g_cpu.budget = 0;
            run_due_events();
        } else {
            if (g_cpu.budget <= 0) start_slice(g_cpu);
            dispatch(g_cpu, 0, 0);
        }
    }
}

TEST(KernelState, AGuestProgramSavedAfterTheSecondFieldEndsLikeTheRunThatWentOn) {
    reset_machine();
    kunits::install();
    kernel::start_main_thread(kunits::kMain, kMainGp, 0, 0);
    schedule(kEventVblank, kField, test_vblank);

    // Inside the third field's handler a save is refused before anything is written.
    std::string refusal;
    std::size_t written = 1;
    kunits::g_handler_hook = [&] {
        if (g_frames != 3 || !refusal.empty()) return;
        state::Writer w;
        try {
            kernel::state(w);
        } catch (const std::runtime_error &e) {
            refusal = e.what();
        }
        written = w.buffer().size();
    };

    std::vector<u8> saved;
    run_until(kEnd, &saved);
    ASSERT_FALSE(halted()) << halt_reason();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(get32(kunits::kCount), 5u);
    EXPECT_EQ(refusal, "the EE is inside an interrupt handler");
    EXPECT_EQ(written, 0u);
    const u64 end_a = now();
    const std::vector<u8> kernel_a = kernel_section();
    const std::vector<u8> ram_a(g_ram, g_ram + kRamSize);
    const Cpu cpu_a = g_cpu;

    reset_machine();
    ASSERT_TRUE(kernel::g_threads.empty());
    load_machine(saved);
    EXPECT_EQ(g_frames, 2u);
    // Saved at the turn after the second vblank, before its interrupt reached the handler.
    EXPECT_EQ(get32(kunits::kCount), 1u);
    EXPECT_EQ(hw::intc_pending(), 1u << hw::kCauseVblankStart);
    EXPECT_EQ(kernel::g_threads.size(), 2u);
    EXPECT_NE(kernel::sema(0), nullptr) << "the index answers from the loaded table";
    // The loaded vblank event gets the test's action back.
    for (Event &e : g_events) {
        if (e.id == kEventVblank) e.action = test_vblank;
    }
    run_until(kEnd, nullptr);
    EXPECT_EQ(get32(kunits::kCount), 5u);
    EXPECT_EQ(now(), end_a);
    EXPECT_EQ(kernel_section(), kernel_a) << "threads, semaphore, handler and scalars end alike";
    EXPECT_EQ(std::memcmp(g_ram, ram_a.data(), kRamSize), 0);
    EXPECT_EQ(std::memcmp(g_cpu.r, cpu_a.r, sizeof g_cpu.r), 0);
    EXPECT_EQ(g_cpu.pc, cpu_a.pc);
    EXPECT_EQ(g_cpu.budget, cpu_a.budget);
    EXPECT_EQ(std::memcmp(g_cpu.cop0, cpu_a.cop0, sizeof g_cpu.cop0), 0);
}

TEST(KernelState, AnEmptyKernelWritesZeroCountsThenTheScalars) {
    machine();
    kernel::g_threads.clear();
    kernel::g_current = 0;
    kernel::g_order = 0x1122334455667788ull;
    kernel::g_boot_argc = 2;
    kernel::g_boot_argv = 0x00123450;
    kernel::g_osd_config = 0x4014;
    std::vector<u8> expected = {'e', 'e', 'k', 'e', 'r', 'n', 0, 0};
    auto word = [&](u32 v) {
        for (int i = 0; i < 4; ++i) expected.push_back(static_cast<u8>(v >> (8 * i)));
    };
    for (int i = 0; i < 5; ++i) word(0);  // threads, semaphores, INTC and DMAC handlers, alarms
    word(0);                              // current thread
    word(1);                              // next handler id
    word(0x55667788);
    word(0x11223344);
    expected.push_back(0);  // reschedule flag
    word(0);                // pending alarms
    word(0);                // vsync flag
    word(0);                // vsync data
    word(0x4014);
    word(2);
    word(0x00123450);
    EXPECT_EQ(kernel_section(), expected);
}

TEST(KernelState, AThreadWaitingOnASemaphoreComesBackAndIsWokenLater) {
    machine();
    const s32 sema = create_sema(0);
    const s32 other = create(kunits::kRecord, 3);
    sys(0x22, other, 0);
    sys(0x10, 2, kunits::kHandler, 0xFFFFFFFF, 9);
    sys(0x44, sema);  // the main thread waits
    ASSERT_EQ(kernel::g_current, other);
    const std::vector<u8> section = kernel_section();

    machine();
    load_kernel_section(section);
    EXPECT_EQ(kernel::g_current, other);
    EXPECT_EQ(thread(1).status, kernel::kWaiting);
    EXPECT_EQ(thread(1).wait_type, kernel::kWaitSema);
    EXPECT_EQ(thread(1).wait_id, sema);
    EXPECT_EQ(kernel::sema(sema)->waiters, std::vector<s32>{1});
    for (s32 id = 0; id < 256; ++id) {
        EXPECT_EQ(kernel::sema(id), id == sema ? &kernel::g_semas.at(sema) : nullptr) << id;
    }
    ASSERT_EQ(kernel::g_intc_handlers.size(), 1u);
    EXPECT_EQ(kernel::g_intc_handlers[0].arg, 9u);
    EXPECT_EQ(kernel::g_next_handler, 2);

    EXPECT_EQ(sys(0x42, sema), sema);
    EXPECT_EQ(kernel::g_current, 1);
    EXPECT_EQ(g_cpu.r[2].sd[0], sema);
    EXPECT_EQ(g_cpu.pc, (kAt + 4) | kUnwind);
}

TEST(KernelState, AnAlarmSurvivesSaveAndLoad) {
    machine();
    set_budget(g_cpu, 0);
    ASSERT_EQ(sys(0x18, 3, kunits::kRecord, 0x99), 1);
    state::Writer w;
    clock_state(w);
    kernel::state(w);
    const std::vector<u8> bytes = w.take();

    machine();
    EXPECT_EQ(scheduled_at(kEventAlarm0 + 1), kNever);
    state::Reader r(bytes.data(), bytes.size());
    clock_state(r);
    kernel::state(r);
    ASSERT_EQ(kernel::g_alarms.count(1), 1u);
    EXPECT_EQ(scheduled_at(kEventAlarm0 + 1), 3 * hblank_cycles());
    g_base = 3 * hblank_cycles();
    g_given = 0;
    g_cpu.budget = 0;
    run_due_events();
    kernel::service(g_cpu);
    ASSERT_EQ(kunits::g_seen.size(), 1u);
    EXPECT_EQ(kunits::g_seen[0].a2, 0x99u);
}

// A section with one thread (2), one semaphore (0, no waiters), no handlers and one alarm (1).
std::vector<u8> small_section() {
    machine();
    kernel::g_threads.clear();
    kernel::g_current = 0;
    kernel::Thread t{};
    t.id = 2;
    t.status = kernel::kReady;
    kernel::g_threads[2] = t;
    kernel::g_current = 2;
    kernel::g_semas[0] = kernel::Semaphore{1, 1, 1, 0, 0, {}};
    kernel::index_semas();
    kernel::g_alarms[1] = kernel::Alarm{kunits::kRecord, 0, 0, 0, 1000};
    return kernel_section();
}

// Offsets in small_section().
constexpr std::size_t kThreadCountAt = 8;
constexpr std::size_t kThreadIdAt = 12;
constexpr std::size_t kThreadRecordIdAt = 16;
constexpr std::size_t kSemaIdAt = kThreadRecordIdAt + sizeof(kernel::Thread) + 4;
constexpr std::size_t kAlarmIdAt = kSemaIdAt + 4 + 20 + 4 + 4 + 4 + 4;
constexpr std::size_t kCurrentAt = kAlarmIdAt + 4 + sizeof(kernel::Alarm);
constexpr std::size_t kPendingCountAt = kCurrentAt + 4 + 4 + 8 + 1;

TEST(KernelState, SectionsWithIdsOrCountsOutOfRangeAreRefusedAndChangeNothing) {
    const std::vector<u8> good = small_section();
    struct Case {
        const char *what;
        std::size_t at;
        u32 value;
    };
    const Case cases[] = {
        {"semaphore id 300", kSemaIdAt, 300},
        {"semaphore id 256", kSemaIdAt, 256},
        {"negative semaphore id", kSemaIdAt, 0xFFFFFFFF},
        {"thread id 0", kThreadIdAt, 0},
        {"thread id 256", kThreadIdAt, 256},
        {"thread filed under another id", kThreadRecordIdAt, 3},
        {"alarm id 0", kAlarmIdAt, 0},
        {"alarm id 64", kAlarmIdAt, 64},
        {"current thread that does not exist", kCurrentAt, 7},
        {"thread count beyond the file", kThreadCountAt, 0xFFFFFFFF},
        {"pending alarm count beyond the file", kPendingCountAt, 0x40000000},
    };

    // The kernel the loads must leave alone: main thread, a semaphore with a waiter, a handler.
    machine();
    const s32 sema = create_sema(0);
    const s32 other = create(kunits::kRecord, 3);
    sys(0x22, other, 0);
    sys(0x12, 4, kunits::kRecord, 0xFFFFFFFF, 0);
    sys(0x44, sema);
    sys(0x18, 5, kunits::kRecord, 0);
    const std::vector<u8> before = kernel_section();

    for (const Case &c : cases) {
        std::vector<u8> bad = good;
        ASSERT_LE(c.at + 4, bad.size()) << c.what;
        std::memcpy(bad.data() + c.at, &c.value, 4);
        state::Reader r(bad.data(), bad.size());
        EXPECT_THROW(kernel::state(r), std::runtime_error) << c.what;
        EXPECT_EQ(kernel_section(), before) << c.what;
        EXPECT_EQ(kernel::sema(sema), &kernel::g_semas.at(sema)) << c.what;
    }

    std::vector<u8> bad = good;
    std::memcpy(bad.data() + kSemaIdAt, "\x2C\x01\x00\x00", 4);  // 300
    state::Reader r(bad.data(), bad.size());
    try {
        kernel::state(r);
        ADD_FAILURE() << "semaphore id 300 was taken";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "the kernel section holds a semaphore with id 300");
    }

    for (std::size_t cut : {std::size_t{4}, std::size_t{500}, good.size() - 1}) {
        state::Reader short_reader(good.data(), cut);
        EXPECT_THROW(kernel::state(short_reader), std::runtime_error) << cut;
        EXPECT_EQ(kernel_section(), before) << cut;
    }

    // The untouched section loads.
    load_kernel_section(good);
    EXPECT_EQ(kernel::g_current, 2);
    EXPECT_EQ(kernel::g_threads.size(), 1u);
    EXPECT_EQ(kernel::sema(sema)->waiters.size(), 0u);
}

TEST(KernelState, DumpListsThreadsBusySemaphoresHandlersAndAlarms) {
    machine();
    const s32 idle_sema = create_sema(2);
    const s32 sema = create_sema(0);
    const s32 other = create(kunits::kRecord, 3, 0x00340000);
    sys(0x22, other, 0);
    sys(0x10, 2, kunits::kHandler, 0xFFFFFFFF, 7);
    sys(0x12, 5, kunits::kRecord, 0xFFFFFFFF, 8);
    set_budget(g_cpu, 0);
    sys(0x18, 4, kunits::kRecord, 0x31);
    sys(0x44, sema);  // the main thread waits; the other one runs
    ASSERT_EQ(kernel::g_current, other);
    ASSERT_NE(idle_sema, sema);

    // The waiting main thread's stack holds return addresses among other words.
    const u32 sp = 0x00360000;
    thread(1).context.r[29].d[0] = sp;
    thread(1).context.r[31].d[0] = 0x00200020;
    const u32 words[] = {0x0020000C, 0x00200004, 0x000FFFFC, 0x00200002, 0x00617A14, 0x00200110, 0};
    for (u32 i = 0; i < sizeof words / 4; ++i) put32(sp + 4 * i, words[i]);
    // The running thread's registers are live: pc with the unwind bit, a stack near the end of RAM.
    g_cpu.pc = 0x00200071;
    g_cpu.r[31].d[0] = 0x00201000;
    g_cpu.r[29].d[0] = 0x01FFFFF8;
    put32(0x01FFFFF8, 0x00200054);
    put32(0x01FFFFFC, 0x00200068);

    testing::internal::CaptureStderr();
    kernel::dump();
    const std::string expected =
        "[thread] 1 status 4 prio 0 wait 2/1 pc 0x00200404 ra 0x00200020\n"
        "[thread]   stack: 0020000C 00200110\n"
        "[thread] 2 status 1 prio 3 wait 0/0 pc 0x00200071 ra 0x00201000\n"
        "[thread]   stack: 00200054 00200068\n"
        "[sema] 1 count 0 waiters 1\n"
        "[kernel] INTC handler 1 cause 2 func 0x00200200 arg 0x00000007\n"
        "[kernel] DMAC handler 2 channel 5 func 0x00200300 arg 0x00000008\n"
        "[kernel] alarm 1 handler 0x00200300 arg 0x00000031 due at cycle " +
        std::to_string(4 * hblank_cycles()) + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

}  // namespace
