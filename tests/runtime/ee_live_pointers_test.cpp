// What the live translator adds to a request: pointers in guest RAM into a window and those of them
// that look like function starts, the image's calls into code that exists, the limits of a slice of
// the main program, and the entry points the program and entries.txt give for a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "ee_live/requests.hpp"
#include "ee_live/setup.hpp"
#include "ee_live_fixture.hpp"
#include "elf_files.hpp"
#include "ps2/generated.hpp"
#include "ps2/memory.hpp"
#include "test_folder.hpp"

namespace ee_live_pointers_test {

namespace fs = std::filesystem;
using namespace ps2;
namespace live = ps2::ee::live;
using ee_live_test::write;

constexpr u32 kReturn = 0x03E00008;

void put(u32 address, u32 word) { std::memcpy(g_ram + address, &word, 4); }
u32 jal(u32 target) { return 0x0C000000 | (target & 0x0FFFFFFF) >> 2; }
u32 j(u32 target) { return 0x08000000 | (target & 0x0FFFFFFF) >> 2; }

void never_run(Cpu &, u32, u32) {}

// Translated code over [base, base + 0x800) with entries at the given offsets.
u16 g_entry_ids[0x200];
UnitInfo g_unit[1];
void code_at(u32 base, std::initializer_list<u32> offsets) {
    std::memset(g_entry_ids, 0, sizeof g_entry_ids);
    for (const u32 offset : offsets) g_entry_ids[offset / 4] = 1;
    g_unit[0] = {base, 0x800, &never_run, g_entry_ids};
    register_units(g_unit, 1);
}

class EeLivePointers : public ::testing::Test {
protected:
    const test_support::TestFolder folder{"kestrel-ee-live-pointers-"};
    const fs::path game = folder.path;
    std::string err;

    void SetUp() override {
        std::memset(g_ram, 0, kRamSize);
        register_units(nullptr, 0);
        register_modules(nullptr, 0);
        live::forget_for_tests();
    }
    void TearDown() override { live::forget_for_tests(); }
    // A run of the translator for this program (not started for translating: no compiler is asked).
    void begin_run(const std::vector<u8> &elf) {
        live::forget_for_tests();
        live::start(std::vector<u8>{}, (game / "live").string(), game.string());
        live::g->elf = elf;
    }
    template <typename F>
    void said(F &&f) {
        testing::internal::CaptureStderr();
        f();
        err = testing::internal::GetCapturedStderr();
    }
};

TEST_F(EeLivePointers, PointersIntoAWindowAtWordsThatHoldCodeNotYetTranslated) {
    constexpr u32 kBase = 0x00A00000;
    code_at(kBase, {0x30});
    for (u32 k = 0; k < 0x100; k += 4) put(kBase + k, 0x24020000 + k);  // the window's words
    put(kBase + 0x20, 0);
    const u32 words[] = {
        kBase + 0x10, kBase + 0x02,   // not a multiple of 4
        kBase + 0x20,                 // at a zero word
        kBase + 0x30,                 // already translated
        kBase + 0x10,                 // twice
        kBase - 4,    kBase + 0x100,  // just outside
        kBase + 0xFC, kBase + 0x0C,
    };
    for (u32 i = 0; i < std::size(words); ++i) put(0x00100000 + 0x1000 * i, words[i]);
    put(kRamSize - 4, kBase + 0x40);  // RAM's last word is searched too
    EXPECT_EQ(live::pointers_into(kBase, 0x100),
              (std::vector<u32>{kBase + 0x0C, kBase + 0x10, kBase + 0x40, kBase + 0xFC}));
}

TEST_F(EeLivePointers, FunctionStartsFollowAReturnThroughItsDelaySlotAndFiller) {
    constexpr u32 kAt = 0x00100100;
    const struct {
        std::vector<u32> before;  // the words that end right before the address
        bool start;
    } cases[] = {
        {{kReturn, 0, 0}, true},
        {{kReturn, 0x24020001}, true},  // a delay slot that does something
        {{kReturn, 0x24020001, 0, 0}, true},
        {{kReturn, 0, 0, 0, 0, 0, 0, 0, 0}, true},      // eight words of zero
        {{kReturn, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},  // nine: the look-back ends
        {{kReturn, 0x24020001, 0x24030002}, false},
        {{0x24020001, 0}, false},
        {{0, 0}, false},
    };
    for (const auto &c : cases) {
        std::memset(g_ram + kAt - 0x40, 0, 0x40);
        for (std::size_t i = 0; i < c.before.size(); ++i) put(kAt - 4 * (c.before.size() - i), c.before[i]);
        EXPECT_EQ(live::function_starts({kAt}).size(), c.start ? 1u : 0u) << c.before.size();
    }
    // Near the bottom of RAM the look-back stops at address 0; the order of the list is kept.
    std::memset(g_ram, 0, 0x40);
    put(0, kReturn);
    put(4, 0x24020001);
    put(0x18, kReturn);
    EXPECT_EQ(live::function_starts({0x20, 0x0C, 8, 4, 0, 0x10}), (std::vector<u32>{0x20, 0x0C, 8, 0x10}));
}

TEST_F(EeLivePointers, ServedCallsAreTranslatedTargetsInsideTheImage) {
    constexpr u32 kBase = 0x01F00000;
    std::vector<u8> image(0x400);
    const auto word = [&](u32 offset, u32 w) { std::memcpy(image.data() + offset, &w, 4); };
    code_at(kBase, {0x40, 0x100, 0x400});
    word(0x00, jal(kBase + 0x40));
    word(0x08, j(kBase + 0x80));      // no code there yet
    word(0x10, j(kBase + 0x400));     // the first address after the image
    word(0x18, jal(kBase + 0x40));    // twice
    word(0x20, 0x10000000 | 0x10);    // a branch, not a jump
    word(0x3FC, jal(kBase + 0x100));  // the last word counts
    EXPECT_EQ(live::served_calls(image, kBase), (std::vector<u32>{kBase + 0x40, kBase + 0x100}));
    // The target's top four bits are those of the address after the jump.
    constexpr u32 kHigh = 0x0FFFFC00;
    code_at(kHigh, {0x40, 0x80});
    std::fill(image.begin(), image.end(), 0);
    word(0x000, jal(kHigh + 0x40));
    word(0x3FC, jal(kHigh + 0x80));  // reaches 0x1FFFFC80
    EXPECT_EQ(live::served_calls(image, kHigh), (std::vector<u32>{kHigh + 0x40}));
}

// A program at 0x00100000: its entry calls 0x01F00040; code that only entries.txt names, at
// 0x00100100, calls 0x01F00080.
std::vector<u8> program() {
    std::vector<u32> words(0x110 / 4, 0);
    words[0] = jal(0x01F00040);
    words[2] = kReturn;
    words[0x40] = jal(0x01F00080);
    words[0x42] = kReturn;
    test_support::Bytes code(words.size() * 4);
    std::memcpy(code.data(), words.data(), code.size());
    return test_support::elf({{84, 0x00100000, 0x110, 0x110, 5}}, code);
}

TEST_F(EeLivePointers, TheProgramAndEntriesTxtGiveAWindowItsEntries) {
    recomp::LiveRequest request;
    request.base = 0x01F00000;
    request.image.assign(0x4000, 0);
    request.name = "01F00000_1A2B3C4D";
    u64 calls = 0, lines = 0;

    begin_run(program());
    said([&] { live::add_window_entries(request, calls, lines); });
    EXPECT_EQ(request.entries, (std::vector<u32>{0x01F00040}));
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(lines, 0u);
    EXPECT_EQ(err, "");

    write(game / "entries.txt",
          "100100\n01F00000_1A2B3C4D:40\n01F00000_1A2B3C4D:c 01F00000_1A2B3C4D:40\n01F00000_00000000:8\n");
    begin_run(program());
    request.entries = {0x01F00010};
    calls = lines = 0;
    live::add_window_entries(request, calls, lines);
    EXPECT_EQ(request.entries, (std::vector<u32>{0x01F0000C, 0x01F00010, 0x01F00040, 0x01F00080}));
    EXPECT_EQ(calls, 2u) << "the program's address in entries.txt reached the analysis";
    EXPECT_EQ(lines, 3u) << "each line counts, also a repeated one";

    // A slice of the program: its code range, head checks, and calls into code that exists.
    code_at(0x01F00000, {0x40});
    recomp::LiveRequest slice;
    slice.base = 0x01F00000;
    slice.image.assign(0x400, 0);
    const u32 call = jal(0x01F00040);
    std::memcpy(slice.image.data() + 8, &call, 4);
    slice.stops = {0x01F00200};
    live::limit_to_new_code(slice);
    EXPECT_EQ(slice.code_range, live::g->program->code_range());
    EXPECT_NE(slice.code_range.first, slice.code_range.second);
    EXPECT_TRUE(slice.head_checks);
    EXPECT_EQ(slice.stops, (std::vector<u32>{0x01F00040}));
}

TEST_F(EeLivePointers, AProgramThatCannotBeReadIsReportedOnceAndTheRequestGoesOn) {
    begin_run(std::vector<u8>{0x7F, 'E', 'L', 'F', 9, 9});
    recomp::LiveRequest request;
    request.base = 0x01F00000;
    request.image.assign(0x400, 0);
    said([&] { live::limit_to_new_code(request); });
    EXPECT_NE(err.find("] cannot read the program for its calls into the window: "), std::string::npos) << err;
    EXPECT_FALSE(live::g->program);
    EXPECT_EQ(request.code_range, (std::pair<u32, u32>{0, 0}));
    EXPECT_TRUE(request.head_checks);
    u64 calls = 0, lines = 0;
    said([&] {
        live::ensure_analysis();
        live::add_window_entries(request, calls, lines);
    });
    EXPECT_EQ(err, "") << "not tried again";
    EXPECT_TRUE(request.entries.empty());
    EXPECT_EQ(calls + lines, 0u);
}

}  // namespace ee_live_pointers_test
