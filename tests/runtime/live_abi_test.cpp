/*
 * Loads the fixture library into the test process and checks the boundary between it and the
 * runner: which symbols it shows, when its init refuses the host table, and how its guest code
 * runs. The running tests fill guest RAM, call init with a host table, register the modules it
 * returns and then enter guest code through dispatch. From there control passes between library
 * units and runner units by way of c.pc. The CPU, RAM and registrations are global to the process,
 * so each of these tests sets the registers it depends on before it dispatches.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "os/os.hpp"
#include "live_host.hpp"
#include "ps2/ee_live_abi.hpp"
#include "system.hpp"

namespace {

using namespace ps2;

using live_host::Library;
using live_host::runner_host;

Library load_fixture() { return live_host::load(KESTREL_LIVE_FIXTURE); }

// The runner's unit that the library's hop entry jumps back to.
void runner_hop(Cpu &c, u32 entry, u32 depth) {
    if (entry != 1u) {
        bad_entry(c, 0x00200000u);
        return;
    }
    c.budget -= 1;
    c.pc = 0x00A00000u;
    // The forced tail call reuses the current stack frame; an ordinary call would add one for each
    // hop.
    [[clang::musttail]] return dispatch(c, 0u, depth);
}
// One slot per 4-byte instruction: 4096 slots cover the 0x4000 bytes registered for this unit, and
// only the first is an entry.
const u16 kRunnerEntries[4096] = {1};

// Puts a word in guest RAM at each of the fixture unit's two entry addresses; call it before
// dispatching there.
void place_window() {
    store<u32>(g_ram + 0x00A00000, 0x27BDFFE0);
    store<u32>(g_ram + 0x00A00010, 0x8C820000);
}

TEST(LiveAbi, LibraryLoadsAndShowsOnlyItsExports) {
    Library lib = load_fixture();
    ASSERT_NE(lib.handle, nullptr);
    ASSERT_NE(lib.stamp, nullptr);
    ASSERT_NE(lib.init, nullptr);
    ASSERT_NE(lib.soft, nullptr);
    EXPECT_EQ(lib.stamp(), 0x0123456789ABCDEFull);
    // The forwarders and globals stay inside the library.
    EXPECT_EQ(os::library_symbol(lib.handle, "_ZN3ps28dispatchERNS_3CpuEjj"), nullptr);
    // A misspelt mangled name would also answer null and pass unnoticed, so these strings must
    // follow the declarations they stand for.
    EXPECT_EQ(os::library_symbol(lib.handle, "_ZN3ps29g_ee_hostE"), nullptr);
    EXPECT_EQ(os::library_symbol(lib.handle, "no_such_export"), nullptr);
    // No soft lists in this library: every index answers null and 0.
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Starts at a value other than 0, so the check below proves that the call wrote it.
        std::uint32_t count = 99;
        EXPECT_EQ(lib.soft(i, &count), nullptr);
        EXPECT_EQ(count, 0u);
    }
}

TEST(LiveAbi, MissingLibraryIsRefusedWithTheSystemsReason) {
    std::string error;
    EXPECT_EQ(os::open_library(testing::TempDir() + "no_such_library.so", &error), nullptr);
    EXPECT_NE(error.find("no_such_library.so"), std::string::npos) << error;
    EXPECT_EQ(os::library_symbol(nullptr, "ps2_ee_live_init"), nullptr);
}

TEST(LiveAbi, WrongLayoutGivesNoModules) {
    Library lib = load_fixture();
    ASSERT_NE(lib.init, nullptr);
    // A neighbouring value, one flipped bit in the upper half (bit 35) and zero: the whole 64-bit
    // layout must agree.
    for (u64 layout : {runner_host().layout + 1, runner_host().layout ^ (u64{8} << 32), u64{0}}) {
        EeLiveHost host = runner_host();
        host.layout = layout;
        std::uint32_t count = 7;
        EXPECT_EQ(lib.init(&host, &count), nullptr);
        EXPECT_EQ(count, 0u);
    }
}

TEST(LiveAbi, RegisteredModuleRunsThroughTheTable) {
    Library lib = load_fixture();
    ASSERT_NE(lib.init, nullptr);
    place_window();
    store<u32>(g_ram + 0x00100000, 0x01020304);
    set_watch(true, 0x00100100, 0x00100104);  // the library takes its copy at init
    // The runtime's table keeps the watch of its first fill, which may be an earlier test's.
    static const EeLiveHost host = [] {
        EeLiveHost h = runner_host();
        h.watch_on = g_watch_on;
        h.watch_base = g_watch_base;
        h.watch_end = g_watch_end;
        return h;
    }();
    std::uint32_t count = 0;
    const ModuleInfo *modules = lib.init(&host, &count);
    ASSERT_NE(modules, nullptr);
    ASSERT_EQ(count, 1u);
    SoftChecks soft[1];
    soft[0].words = lib.soft(0, &soft[0].count);
    add_modules_ranked(modules, count, 1, soft);

    Cpu &c = g_cpu;
    c.r[4].d[0] = 0x00100000;  // a0: the word to read
    c.r[5].d[0] = 0x00100100;  // a1: where to store
    c.r[31].d[0] = 0x1010;     // ra: back to the idle address
    c.pc = 0x00A00010;
    c.budget = 100;
    testing::internal::CaptureStderr();
    dispatch(c, 0, 0);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.r[2].d[0], 0x01020304u);
    EXPECT_EQ(c.r[3].d[0], 0x01020304u);
    // The sum of the two loads, 0x01020304 + 0x01020304; the second one went through the kseg0
    // address.
    EXPECT_EQ(load<u32>(g_ram + 0x00100100), 0x02040608u);
    EXPECT_EQ(load<u32>(g_spr + 0x10), 0x01020304u);
    EXPECT_EQ(c.pc, 0x1010u);
    EXPECT_EQ(c.base, 0x00A00000u);
    // The unit charges 6 for this path, so 100 becomes 94.
    EXPECT_EQ(c.budget, 94);
    // The text is compared whole, so the kseg0 load and the scratchpad store must print nothing.
    EXPECT_EQ(out,
              "[watch] frame 0: write 00100100 = 02040608 (was 00000000) via store, pc 0x00A00010 ra 0x00001010\n"
              "[probe] 0x00A00020 a0 00100000 a1 00100100 a2 00000000 a3 00000000 ra 00001010 v0 01020304\n");
    EXPECT_FALSE(halted());
}

TEST(LiveAbi, HopsBetweenRunnerAndLibraryKeepTheStackFlat) {
    Library lib = load_fixture();
    ASSERT_NE(lib.init, nullptr);
    place_window();
    static const EeLiveHost host = runner_host();
    std::uint32_t count = 0;
    const ModuleInfo *modules = lib.init(&host, &count);
    ASSERT_EQ(count, 1u);
    add_modules_ranked(modules, count, 1, nullptr);
    static const UnitInfo units[] = {{0x00200000, 0x4000, &runner_hop, kRunnerEntries}};
    register_units(units, 1);

    g_cpu.r[8].d[0] = 100'000;
    g_cpu.r[9].d[0] = 0x00200000;
    g_cpu.r[31].d[0] = 0x1010;
    g_cpu.pc = 0x00A00000;
    g_cpu.budget = 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 200,000 hops on 256 KiB leave little more than one byte per hop, so even the smallest frame
    // kept per hop would overflow this stack.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *) -> void * {
                      dispatch(g_cpu, 0, 0);
                      return nullptr;
                  },
                  nullptr),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(g_cpu.r[8].d[0], 0u);
    EXPECT_EQ(g_cpu.pc, 0x1010u);
    // Each of the 100,000 rounds costs 2 in the library and 1 in the runner, and the last library
    // entry, with r8 at 0, costs 2 more: 300,000 + 2.
    EXPECT_EQ(g_cpu.budget, -300'002);
    EXPECT_FALSE(halted());
}

}  // namespace
