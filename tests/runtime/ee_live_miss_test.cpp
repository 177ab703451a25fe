// The road of a miss: which piece of guest memory a missed address is translated from, what the
// request holds, the lines the game's player sees, the failure rule and the pump hook, with the
// build and the loading of its library replaced by test doubles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ee_live/miss.hpp"
#include "ee_live/setup.hpp"
#include "ee_live_fixture.hpp"
#include "ee_live/ee_live.hpp"
#include "options.hpp"
#include "ps2/memory.hpp"
#include "recomp/captures.hpp"
#include "test_folder.hpp"

namespace {
namespace ee_live_miss_test {

namespace fs = std::filesystem;
using namespace ps2;
namespace live = ps2::ee::live;

// One entry for each call of fake_build, in order. `thread` shows whether the build ran on the
// calling thread or on one of its own, which the pump test compares.
struct BuildCall {
    recomp::LiveRequest request;
    std::string description;
    bool quick = false;
    std::thread::id thread;
};

// What the test doubles do and saw.
struct Doubles {
    std::vector<BuildCall> builds;
    bool build_ok = true;
    std::string build_error;
    int build_ms = 0;
    bool load_ok = true;
    // The rank given to each load, in order: 0 for a quick library of a whole image, 1 for one
    // built in focus.
    std::vector<int> ranks;
    fs::path library;
};
// Shared by the doubles and the tests because g_build and g_load are plain hooks without a context
// argument. SetUp replaces it whole, so no call recorded by one test is seen by the next.
Doubles g_doubles;

// Records the request, waits build_ms if asked, then reports the outcome set in g_doubles without
// compiling anything. It may run on another thread and appends to `builds` without a lock, so
// tests read the list only after translate_missing has returned.
live::Built fake_build(recomp::LiveRequest request, const std::string &description, bool, std::atomic<bool> *,
                       std::atomic<bool> *, bool quick, bool) {
    g_doubles.builds.push_back({request, description, quick, std::this_thread::get_id()});
    if (g_doubles.build_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_doubles.build_ms));
    live::Built built;
    built.ok = g_doubles.build_ok;
    built.error = g_doubles.build_error;
    built.library = g_doubles.library;
    // These numbers come back in the player's line: one code entry, 12 instructions and 2 files.
    // front() needs a request with at least one entry.
    built.source_count = 2;
    built.result.instructions = 12;
    built.result.code_entries = {request.entries.front()};
    return built;
}

// Ignores the path, so the library file need not exist. The module count goes up only when the
// load is said to succeed.
bool fake_load(const fs::path &, u64 &modules, int rank) {
    g_doubles.ranks.push_back(rank);
    if (g_doubles.load_ok) ++modules;
    return g_doubles.load_ok;
}

void put_words(u32 address, std::initializer_list<u32> words) {
    for (const u32 w : words) {
        std::memcpy(g_ram + address, &w, 4);
        address += 4;
    }
}

// The name is computed from what RAM holds now, so call this after put_words and with the exact
// size the request should have; another size or a changed word describes another image.
std::string name_of(u32 base, u32 size) { return recomp::window_name(base, g_ram + base, size); }

// Runs translate_missing against the real g_ram and a real folder, with only the build and the
// load replaced. A test calls start(), fills memory, calls miss(), then looks at g_doubles, `err`
// and live::g.
class EeLiveMiss : public ::testing::Test {
protected:
    // Must stay above `dir`: members are initialised in the order they are declared, and `dir`
    // copies its path.
    const test_support::TestFolder folder{"kestrel-ee-live-miss-"};
    const fs::path dir = folder.path;
    std::string err;

    void SetUp() override {
        live::forget_for_tests();
        std::memset(g_ram, 0, kRamSize);
        ee_live_test::clear_live_settings();
        // Has to come after clear_live_settings, which unsets this variable too.
        setenv("PS2_EE_LIVE_BG", "off", 1);
        setenv("PS2_VU_CXX", "/bin/true", 1);
        g_doubles = Doubles{};
        // The file name matters only for the message about a library that does not load, which
        // quotes made.so.
        g_doubles.library = dir / "made.so";
        live::g_build = fake_build;
        live::g_load = fake_load;
        g_options.pump = nullptr;
    }
    void TearDown() override {
        // A test must not end with a build still counted as pending. This has to be looked at
        // before forget_for_tests drops the state.
        if (live::g != nullptr) EXPECT_EQ(live::g->pending.load(), 0);
        live::g_build = live::build_library;
        live::g_load = live::load_library;
        // The pump test's hook refers to a local counter that is gone by now, so the hook must not
        // outlive the test.
        g_options.pump = nullptr;
        live::forget_for_tests();
        std::memset(g_ram, 0, kRamSize);
    }

    // Starts the translator with these windows and code segments in place of a program's.
    void start(std::vector<u32> windows, recomp::SegmentList segments = {}) {
        testing::internal::CaptureStderr();
        live::start(ee_live_test::program(), dir.string(), "");
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(live::active());
        live::g->windows = std::move(windows);
        live::g->segments = segments;
        live::g->file_segments = segments;
    }
    // `err` is overwritten on each call, so said() looks only at the output of the latest miss.
    bool miss(u32 address) {
        testing::internal::CaptureStderr();
        const bool found = live::translate_missing(address);
        err = testing::internal::GetCapturedStderr();
        return found;
    }
    bool said(const std::string &text) const { return err.find(text) != std::string::npos; }
    // The file name begins with the program's stamp, so this is meaningful only after start().
    bool marker(const std::string &image) const { return fs::exists(dir / (live::stamp8() + "-whole-" + image + ".mark")); }
};

TEST_F(EeLiveMiss, AWindowIsTranslatedQuickThenInFocus) {
    start({0x01E00000, 0x01F00000});
    put_words(0x01F00000, {0x27BDFFF0, 0x03E00008, 0x27BD0010});
    put_words(0x01F04000, {1});  // a second loaded page: the extent is 32 KiB
    // Two pages of 16 KiB, at 0x01F00000 and 0x01F04000, give the size 0x8000 used here and in the
    // checks below.
    const std::string name = name_of(0x01F00000, 0x8000);

    ASSERT_TRUE(miss(0x01F00004));
    ASSERT_EQ(g_doubles.builds.size(), 1u);
    // This reference is good only until the next miss, because push_back may move the elements of
    // `builds`.
    const BuildCall &first = g_doubles.builds[0];
    EXPECT_EQ(first.request.base, 0x01F00000u);
    EXPECT_EQ(first.request.image.size(), 0x8000u);
    EXPECT_EQ(0, std::memcmp(first.request.image.data(), g_ram + 0x01F00000, 0x8000));
    EXPECT_EQ(first.request.name, name);
    EXPECT_FALSE(first.request.focus);
    EXPECT_FALSE(first.request.head_checks);
    ASSERT_FALSE(first.request.entries.empty());
    EXPECT_EQ(first.request.entries.front(), 0x01F00004u);
    EXPECT_EQ(first.description, "0x01f00004");
    EXPECT_TRUE(first.quick);
    EXPECT_EQ(g_doubles.ranks, std::vector<int>{0});
    EXPECT_TRUE(said("no translated code at 0x01F00004 (window 0x01F00000, image " + name +
                     ", 32 KiB): translating it now, the game waits"))
        << err;
    EXPECT_TRUE(said("switched in after ")) << err;
    // The three times read 0.0 because fake_build leaves them unset.
    EXPECT_TRUE(said(" s (quick) (translate 0.0, compile 0.0, link 0.0): 1 entry points, 0 pointers found in memory, "
                     "12 instructions, 2 files"))
        << err;
    EXPECT_TRUE(marker(name));
    // The marker's text starts with "fast" for a library built quick.
    EXPECT_EQ(ee_live_test::read(dir / (live::stamp8() + "-whole-" + name + ".mark")).substr(0, 4), "fast");
    EXPECT_EQ(live::g->translated_images.count(name), 1u);
    EXPECT_EQ(live::g->quick_images.count(name), 1u);

    // The same image again: it has a whole library, so only the missed address, with normal flags.
    ASSERT_TRUE(miss(0x01F00008));
    ASSERT_EQ(g_doubles.builds.size(), 2u);
    EXPECT_TRUE(g_doubles.builds[1].request.focus);
    EXPECT_FALSE(g_doubles.builds[1].quick);
    EXPECT_EQ(g_doubles.ranks, (std::vector<int>{0, 1}));
    EXPECT_FALSE(said("(quick)")) << err;
}

TEST_F(EeLiveMiss, WhereTheCodeLivesDecidesTheRequest) {
    // No unset is needed at the end: clear_live_settings takes this variable away before the next
    // test.
    setenv("PS2_EE_LIVE_VERBOSE", "1", 1);
    // An empty window at 0x01E00000 that a code segment also covers; loaded pages at 0x01000000.
    start({0x01E00000}, {{0x01E00000, 0x100}});
    put_words(0x01000000, {0x03E00008, 0});
    put_words(0x01004000, {7});

    // The address lies in both the window and the code segment, and the segment wins: the name
    // gets the main_ prefix and the request is in focus even on the first miss.
    ASSERT_TRUE(miss(0x01E00010));
    ASSERT_EQ(g_doubles.builds.size(), 1u);
    const recomp::LiveRequest &program = g_doubles.builds[0].request;
    EXPECT_EQ(program.base, 0x01E00000u);
    EXPECT_EQ(program.image.size(), 0x8000u);  // a small segment still gives 32 KiB
    EXPECT_EQ(program.name, "main_" + name_of(0x01E00000, 0x8000));
    EXPECT_TRUE(program.focus);
    EXPECT_FALSE(g_doubles.builds[0].quick);
    EXPECT_TRUE(said("no translated code at 0x01E00010 (the program's own code, not reached by the build): "
                     "translating it now, the game waits"))
        << err;
    EXPECT_TRUE(said("miss 0x01E00010: 0 modules cover it")) << err;
    EXPECT_TRUE(said("0 pointers into the program's code, 0 of them follow a return")) << err;
    EXPECT_TRUE(said("the stop in parts: program analysis ")) << err;
    EXPECT_TRUE(said("looking for pointers in memory took ")) << err;
    // A slice of the program does not count as a whole translated image.
    EXPECT_TRUE(live::g->translated_images.empty());

    // The missed address is in the run's second page, yet the request starts at the first,
    // 0x01000000, and covers both.
    ASSERT_TRUE(miss(0x01004000));
    ASSERT_EQ(g_doubles.builds.size(), 2u);
    const recomp::LiveRequest &loaded = g_doubles.builds[1].request;
    const std::string name = name_of(0x01000000, 0x8000);
    EXPECT_EQ(loaded.base, 0x01000000u);
    EXPECT_EQ(loaded.name, name);
    EXPECT_TRUE(loaded.head_checks);
    EXPECT_FALSE(loaded.focus);
    EXPECT_TRUE(said("no translated code at 0x01004000 (loaded code at 0x01000000, image " + name + ", 32 KiB)")) << err;
    EXPECT_EQ(live::g->loaded_runs.count(0x01000000u), 1u);
    EXPECT_TRUE(marker(name));

    // Another address of a run translated before: in focus, whatever its image is now, so its new
    // image gets no marker.
    put_words(0x01000008, {9});
    ASSERT_TRUE(miss(0x01000008));
    EXPECT_TRUE(g_doubles.builds[2].request.focus);
    EXPECT_TRUE(g_doubles.builds[2].request.head_checks);
    EXPECT_FALSE(marker(name_of(0x01000000, 0x8000)));
}

TEST_F(EeLiveMiss, AnAddressInNoWindowStopsTheGameOnce) {
    start({0x01F00000});
    put_words(0x000F4000, {1, 2, 3, 0, 5, 6});  // below 1 MiB: never a loaded run
    // The page is the address rounded down to 16 KiB: 0x000F4010 gives 0x000F4000. It has 0x4000 /
    // 4 = 4096 words, and five of the six written above are not zero.
    ASSERT_FALSE(miss(0x000F4010));
    EXPECT_TRUE(said("no translated code at 0x000F4010, and it is in none of the 1 code windows, not in the code of "
                     "the program and not in memory the game loaded: the game stops (5 of 4096 words of memory in "
                     "the 16 KiB at 0x000F4000 are not zero; 0 modules cover it, 0 of them are not in place)"))
        << err;
    EXPECT_TRUE(g_doubles.builds.empty());
    EXPECT_TRUE(live::active());
    // No build was tried, so giving up on an address does not count towards the failures that
    // switch translation off.
    EXPECT_EQ(live::g->failures, 0);
    // Given up: no second line.
    ASSERT_FALSE(miss(0x000F4010));
    EXPECT_EQ(err, "");
    // Outside RAM no page is counted.
    ASSERT_FALSE(miss(0x1FC00000));
    EXPECT_TRUE(said("(0 of 4096 words of memory in the 16 KiB at 0x1FC00000 are not zero;")) << err;
}

// A failed build and a failed load count alike, and a success sets the count back. Over the four
// steps it goes 1, 0, 1, 2, and at 2 translation goes off.
TEST_F(EeLiveMiss, TwoFailuresInARowStopTranslating) {
    start({0x01F00000});
    put_words(0x01F00000, {1, 2, 3, 4, 5, 6, 7, 8});
    struct Step {
        u32 address;
        bool build_ok, load_ok;
        const char *error;  // the build's
        bool found;
        const char *line, *then;
    };
    // Each step uses an address of its own, since one that failed is not tried again.
    const Step steps[] = {
        {0x01F00000, false, true, "the translator could not use 0x01f00000: broken", false,
         "the translator could not use 0x01f00000: broken\n", "the game stops"},
        {0x01F00004, true, true, "", true, "switched in after", "switched in after"},  // the count starts over
        {0x01F00008, true, false, "", false, "the library made just now does not load (made.so)\n", "the game stops"},
        {0x01F0000C, false, true, "", false, "translating failed twice: no more code is translated while playing (a "
         "log is in the work-* folder of ", "translating failed twice"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << s.address);
        g_doubles.build_ok = s.build_ok;
        g_doubles.load_ok = s.load_ok;
        g_doubles.build_error = s.error;
        EXPECT_EQ(miss(s.address), s.found);
        EXPECT_TRUE(said(s.line)) << err;
        EXPECT_TRUE(said(s.then)) << err;
    }
    EXPECT_TRUE(said(dir.string() + ")")) << err;
    // `err` holds the last step only: the second failure in a row prints the message about
    // translating in place of the one about the game stopping.
    EXPECT_FALSE(said("the game stops")) << err;
    EXPECT_FALSE(live::active());
    const size_t builds = g_doubles.builds.size();
    EXPECT_FALSE(miss(0x01F00010));
    EXPECT_EQ(g_doubles.builds.size(), builds);
    EXPECT_EQ(err, "");
    // The failed addresses are not tried again, even with translation back on.
    live::g->active = true;
    EXPECT_FALSE(miss(0x01F00000));
    EXPECT_EQ(g_doubles.builds.size(), builds);
}

// With this setting even the first miss of an image is built in focus, with normal flags and rank
// 1, and the image is not recorded as translated whole.
TEST_F(EeLiveMiss, FocusFromTheEnvironmentMakesNoQuickLibraryAndNoMarker) {
    setenv("PS2_EE_LIVE_FOCUS", "1", 1);
    start({0x01F00000});
    put_words(0x01F00000, {0x03E00008, 0});
    ASSERT_TRUE(miss(0x01F00000));
    ASSERT_EQ(g_doubles.builds.size(), 1u);
    EXPECT_TRUE(g_doubles.builds[0].request.focus);
    EXPECT_FALSE(g_doubles.builds[0].quick);
    EXPECT_EQ(g_doubles.ranks, std::vector<int>{1});
    // Only one page holds anything here, so the image is 0x4000 bytes long and not 0x8000.
    EXPECT_FALSE(marker(name_of(0x01F00000, 0x4000)));
    EXPECT_TRUE(live::g->translated_images.empty());
    // clear_live_settings does not cover this variable, so it would otherwise reach the tests that
    // follow.
    unsetenv("PS2_EE_LIVE_FOCUS");
}

TEST_F(EeLiveMiss, WithAPumpHookTheBuildRunsOnAThreadOfItsOwn) {
    start({0x01F00000});
    put_words(0x01F00000, {0x03E00008, 0});
    put_words(0x01F00010, {0x03E00008, 0});
    // Without the hook the emulation thread builds itself.
    ASSERT_TRUE(miss(0x01F00000));
    EXPECT_EQ(g_doubles.builds.back().thread, std::this_thread::get_id());

    // Atomic, so the count holds whichever thread calls the hook.
    std::atomic<int> pumps{0};
    g_options.pump = [&] { ++pumps; };
    g_doubles.build_ms = 1000;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(miss(0x01F00010));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_NE(g_doubles.builds.back().thread, std::this_thread::get_id());
    // One call every 20 ms or more: about 50 in a 1 s build, fewer on a busy machine.
    EXPECT_GE(pumps.load(), 10);
    // The bound uses the time measured, not the 1000 ms asked for, so a slow machine raises it:
    // 1000 ms allows 52 calls, 1500 ms allows 77.
    EXPECT_LE(pumps.load(), ms / 20 + 2);
}

TEST_F(EeLiveMiss, NothingHappensWhileTranslationIsOff) {
    // Called directly, before start(), to cover the state SetUp leaves behind.
    EXPECT_FALSE(live::translate_missing(0x01F00000));  // never started
    start({0x01F00000});
    put_words(0x01F00000, {0x03E00008, 0});
    // Off after a proper start, with code in the window that would otherwise be translated: the
    // miss must fail without a line and without a build.
    live::g->active = false;
    EXPECT_FALSE(miss(0x01F00000));
    EXPECT_EQ(err, "");
    EXPECT_TRUE(g_doubles.builds.empty());
}

}  // namespace ee_live_miss_test
}  // namespace
