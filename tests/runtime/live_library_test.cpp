// A live library as the live translator makes one: generated from a captured window with a
// non-zero stamp, compiled as a shared object, loaded with dlopen, and run through the host table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os/os.hpp"
#include "live_host.hpp"
#include "ps2/ee_live_abi.hpp"
#include "system.hpp"

namespace {

using namespace ps2;

constexpr u32 kWindow = 0x00A00000;

using live_host::Library;
using live_host::runner_host;

Library open_window_library() { return live_host::load(KESTREL_LIVE_WINDOW); }

void place_window() {
    std::ifstream in(KESTREL_LIVE_IMAGE, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(image.size(), 0x400u);
    std::memcpy(g_ram + kWindow, image.data(), image.size());
}

// Calls the guest function at `address` with a0 = n until it returns to the host-return address.
u32 call_guest(u32 address, u32 n) {
    Cpu &c = g_cpu;
    c.r[4].d[0] = n;
    c.r[29].d[0] = 0x01F00000;
    c.r[31].d[0] = kHostReturnPc;
    c.pc = address;
    for (int hops = 0; hops < 1000 && c.pc != kHostReturnPc && !halted(); ++hops) {
        c.pc &= ~kUnwind;
        c.budget = 1 << 30;
        dispatch(c, 0, 0);
    }
    EXPECT_EQ(c.pc, kHostReturnPc) << halt_reason();
    return c.r[2].w[0];
}

TEST(LiveLibrary, AGeneratedWindowLoadsAnswersItsStampAndRuns) {
    const Library lib = open_window_library();
    ASSERT_NE(lib.handle, nullptr);
    ASSERT_NE(lib.stamp, nullptr);
    ASSERT_NE(lib.init, nullptr);
    ASSERT_NE(lib.soft, nullptr);
    EXPECT_EQ(lib.stamp(), KESTREL_LIVE_STAMP);
    // The forwarders and the library's globals stay inside it.
    EXPECT_EQ(os::library_symbol(lib.handle, "_ZN3ps29g_ee_hostE"), nullptr);

    const EeLiveHost host = runner_host();
    u32 count = 99;
    const ModuleInfo *modules = lib.init(&host, &count);
    ASSERT_NE(modules, nullptr);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(modules[0].fixed_base, kWindow);
    EXPECT_EQ(modules[0].size, 0x400u);
    EXPECT_GT(modules[0].check_count, 10u);
    EXPECT_EQ(modules[0].units[0].base, 0u);  // relative to the window
    u32 soft_count = 99;
    EXPECT_EQ(lib.soft(0, &soft_count), nullptr);
    EXPECT_EQ(soft_count, 0u);

    std::vector<SoftChecks> soft(count, SoftChecks{nullptr, 0});
    add_modules_ranked(modules, count, 1, soft.data());
    place_window();
    EXPECT_EQ(call_guest(kWindow, 10), 385u);  // 1 + 4 + ... + 100
    EXPECT_EQ(call_guest(kWindow, 0), 0u);
}

TEST(LiveLibrary, AWrongLayoutIsRefusedBeforeAnythingIsStored) {
    const Library lib = open_window_library();
    ASSERT_NE(lib.init, nullptr);
    for (const u64 layout : {u64{sizeof(Cpu) + 16} | u64{sizeof(EeLiveHost)} << 32,
                             u64{sizeof(Cpu)} | u64{sizeof(EeLiveHost) + 8} << 32}) {
        EeLiveHost host = runner_host();
        host.layout = layout;
        u32 count = 99;
        EXPECT_EQ(lib.init(&host, &count), nullptr);
        EXPECT_EQ(count, 0u);
    }
    // A refused table left nothing behind: the right one is still taken afterwards.
    const EeLiveHost host = runner_host();
    u32 count = 0;
    EXPECT_NE(lib.init(&host, &count), nullptr);
    EXPECT_EQ(count, 1u);
}

}  // namespace
