#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core_doubles.hpp"
#include "dispatch.hpp"
#include "ps2/generated.hpp"

namespace {

using namespace ps2;

// A unit that records which unit ran and with which entry, then leaves for the idle address.
template <u32 Marker>
void marker_unit(Cpu &c, u32 entry, u32 depth) {
    c.r[2].d[0] = Marker * 16 + entry;
    c.pc = 0x1010u;
    [[clang::musttail]] return dispatch(c, 0u, depth);
}

// One entry (id 1) at the window's first word, id 2 at word 0x10; long enough for a 16 KiB window.
const u16 kEntries[4096] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

constexpr u32 kWindow = 0x00A00000;
// The words that say which content occupies the window.
const u32 kChecks[] = {0x00, 0x27BDFFF0, 0x40, 0xAFBF0000, 0x80, 0x03E00008};

const UnitInfo kUnitA[] = {{0x00, 0x100, &marker_unit<0xA>, kEntries}};
const UnitInfo kUnitB[] = {{0x00, 0x100, &marker_unit<0xB>, kEntries}};
const ModuleInfo kQuick[] = {{"window_quick", kWindow, 0x100, kChecks, 3, kUnitA, 1}};
const ModuleInfo kFull[] = {{"window_full", kWindow, 0x100, kChecks, 3, kUnitB, 1}};

void place_window() {
    for (u32 k = 0; k < 3; ++k) store<u32>(g_ram + kWindow + kChecks[2 * k], kChecks[2 * k + 1]);
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(g_ram, 0, kRamSize);
        register_units(nullptr, 0);
        register_modules(nullptr, 0);
        doubles::g_calls.clear();
        doubles::g_translate = nullptr;
    }
    // Dispatches pc and answers the marker of the unit that ran, 0 when none did.
    static u64 run_at(u32 pc) {
        g_cpu.pc = pc;
        g_cpu.r[2].d[0] = 0;
        testing::internal::CaptureStderr();
        dispatch(g_cpu, 0, 0);
        testing::internal::GetCapturedStderr();
        return g_cpu.r[2].d[0];
    }
};

TEST_F(Registry, NormalLibraryAnswersBeforeQuickOneWhicheverCameFirst) {
    place_window();
    add_modules_ranked(kQuick, 1, 0, nullptr);
    EXPECT_EQ(run_at(kWindow), 0xA1u);         // the quick one is cached now
    add_modules_ranked(kFull, 1, 1, nullptr);  // a rank-1 library empties the cache
    EXPECT_EQ(run_at(kWindow), 0xB1u);
    EXPECT_EQ(run_at(kWindow + 0x40), 0xB2u);
    EXPECT_EQ(g_cpu.base, kWindow);
}

TEST_F(Registry, QuickLibraryAddedLaterKeepsTheNormalOne) {
    place_window();
    add_modules_ranked(kFull, 1, 1, nullptr);
    EXPECT_EQ(run_at(kWindow), 0xB1u);
    add_modules_ranked(kQuick, 1, 0, nullptr);  // rank 0: the cache stays
    EXPECT_EQ(run_at(kWindow), 0xB1u);
    EXPECT_EQ(run_at(kWindow + 0x40), 0xB2u);
}

TEST_F(Registry, NormalLibraryFirstAnswersWithoutAnyCache) {
    place_window();
    add_modules_ranked(kFull, 1, 1, nullptr);
    add_modules_ranked(kQuick, 1, 0, nullptr);
    EXPECT_EQ(run_at(kWindow + 0x40), 0xB2u);
}

TEST_F(Registry, RegisterModulesReplacesEverything) {
    place_window();
    add_modules_ranked(kFull, 1, 1, nullptr);
    EXPECT_EQ(run_at(kWindow), 0xB1u);
    register_modules(kQuick, 1);  // the cached instance of the old table goes too
    EXPECT_EQ(run_at(kWindow), 0xA1u);
    register_modules(nullptr, 0);
    EXPECT_FALSE(has_code(kWindow));
}

// A relocatable module: found by its header wherever the game copies it.
const u32 kRelocChecks[] = {0x100, 0x3C1C0012};
const UnitInfo kRelocUnits[] = {{0x100, 0x40, &marker_unit<0xC>, kEntries}};
const ModuleInfo kReloc[] = {{"overlay", 0, 0x200, kRelocChecks, 1, kRelocUnits, 1}};

void place_snr2(u32 base, u32 size_field) {
    store<u32>(g_ram + base, 0x32524E53);  // "SNR2"
    store<u32>(g_ram + base + 44, size_field);
    store<u32>(g_ram + base + 0x100, 0x3C1C0012);
}

TEST_F(Registry, RelocatableModuleIsFoundByItsHeaderAndFollowsAMove) {
    add_modules(kReloc, 1);
    place_snr2(0x00300000, 0x200);
    EXPECT_EQ(run_at(0x00300100), 0xC1u);
    EXPECT_EQ(g_cpu.base, 0x00300000u);
    EXPECT_TRUE(window_module_in_place(0x00300100));

    std::memset(g_ram + 0x00300000, 0, 0x200);
    place_snr2(0x00340000, 0x200);
    EXPECT_FALSE(window_module_in_place(0x00300100));  // the stale instance is dropped
    EXPECT_EQ(run_at(0x00340100), 0xC1u);
    EXPECT_EQ(g_cpu.base, 0x00340000u);
    EXPECT_TRUE(has_code(0x00340100));
    EXPECT_FALSE(has_code(0x00340104));  // inside, but no entry there
}

TEST_F(Registry, XffHeaderKeepsSizeAtTwenty) {
    add_modules(kReloc, 1);
    store<u32>(g_ram + 0x00310000, 0x32666678);  // "xff2"
    store<u32>(g_ram + 0x00310000 + 20, 0x200);
    store<u32>(g_ram + 0x00310100, 0x3C1C0012);
    EXPECT_EQ(run_at(0x00310100), 0xC1u);
    EXPECT_EQ(g_cpu.base, 0x00310000u);
}

TEST_F(Registry, AnotherModulesSnr2HeaderEndsTheScan) {
    add_modules(kReloc, 1);
    place_snr2(0x00400000, 0x200);
    store<u32>(g_ram + 0x00400080, 0x32524E53);  // a newer module's header between pc and ours
    store<u32>(g_ram + 0x00400080 + 44, 0x40);
    EXPECT_EQ(run_at(0x00400100), 0u);
    EXPECT_EQ(doubles::g_calls, (std::vector<std::string>{"translate 00400100"}));

    store<u32>(g_ram + 0x00400080, 0x32666678);  // an "xff2" header does not end it
    EXPECT_EQ(run_at(0x00400100), 0xC1u);
    EXPECT_EQ(g_cpu.base, 0x00400000u);
}

TEST_F(Registry, SpotCheckNoticesAChangedWordWhenTheCursorReachesIt) {
    place_window();
    add_modules(kQuick, 1);
    EXPECT_EQ(run_at(kWindow), 0xA1u);      // found by a full check; the cursor has not moved
    store<u32>(g_ram + kWindow + 0x80, 0);  // the third check word changes
    EXPECT_EQ(run_at(kWindow), 0xA1u);      // cursor 0: first word still matches
    EXPECT_EQ(run_at(kWindow), 0xA1u);      // cursor 1
    EXPECT_EQ(run_at(kWindow), 0u);         // cursor 2: dropped, and no longer in place
}

TEST_F(Registry, FullWindowCheckNoticesAtOnce) {
    setenv("PS2_WINDOW_FULL", "1", 1);
    place_window();
    add_modules(kQuick, 1);
    EXPECT_EQ(run_at(kWindow), 0xA1u);
    store<u32>(g_ram + kWindow + 0x80, 0);
    EXPECT_EQ(run_at(kWindow), 0u);
}

TEST_F(Registry, WindowCoveredUpToTheWindowsEnd) {
    add_modules(kQuick, 1);
    EXPECT_FALSE(window_covered(kWindow, 0x100));  // not in place yet
    place_window();
    EXPECT_TRUE(window_covered(kWindow, 0x100));
    EXPECT_TRUE(window_covered(kWindow + 0x100, 0));
    EXPECT_TRUE(window_covered(kWindow + 0x80, 0x80));
    EXPECT_FALSE(window_covered(kWindow + 0x80, 0x81));
    EXPECT_FALSE(window_covered(kWindow + 0x101, 0));
    EXPECT_FALSE(window_covered(kWindow - 4, 8));
}

TEST_F(Registry, ModuleReportNamesTheFirstDisplacedModule) {
    EXPECT_EQ(module_report(kWindow), "0 modules cover it, 0 of them are not in place");
    add_modules(kQuick, 1);
    add_modules(kFull, 1);
    EXPECT_EQ(module_report(0x00100000), "0 modules cover it, 0 of them are not in place");
    store<u32>(g_ram + kWindow, 0x27BDFFF0);  // one of three words in place
    EXPECT_EQ(module_report(kWindow + 0x10),
              "2 modules cover it, 2 of them are not in place; first of them: window_quick, 2 of 3 checks differ, "
              "the first at 0x00A00040");
    place_window();
    EXPECT_EQ(module_report(kWindow + 0xFC), "2 modules cover it, 0 of them are not in place");
}

TEST_F(Registry, StaticUnitsSitOnAGrid) {
    // Given out of order; the two rows for the second window share its slot and the later one wins.
    const UnitInfo units[] = {
        {0x00108000, 0x4000, &marker_unit<3>, kEntries},
        {0x00100000, 0x4000, &marker_unit<1>, kEntries},
        {0x00104000, 0x4000, &marker_unit<5>, kEntries},
        {0x00104000, 0x4000, &marker_unit<2>, kEntries},
    };
    register_units(units, 4);
    EXPECT_EQ(run_at(0x00100000), 0x11u);
    EXPECT_EQ(run_at(0x00104040), 0x22u);
    EXPECT_EQ(run_at(0x00108000), 0x31u);
    EXPECT_TRUE(has_code(0x00108040));
    EXPECT_FALSE(has_code(0x00108004));  // no entry at that word
    EXPECT_FALSE(has_code(0x0010C000));  // past the last unit
    EXPECT_FALSE(has_code(0x000FC000));  // below the first

    register_units(nullptr, 0);
    EXPECT_FALSE(has_code(0x00100000));
}

TEST_F(Registry, ShortLastUnitIsNotReadPastItsEnd) {
    // The last window of a program may be shorter than the grid; its entry table is too.
    static const u16 short_entries[4] = {1, 0, 0, 0};
    const UnitInfo units[] = {
        {0x00100000, 0x4000, &marker_unit<1>, kEntries},
        {0x00104000, 0x10, &marker_unit<2>, short_entries},
    };
    register_units(units, 2);
    EXPECT_TRUE(has_code(0x00104000));
    EXPECT_FALSE(has_code(0x00104010));
    EXPECT_FALSE(has_code(0x00107FFC));
}

}  // namespace
