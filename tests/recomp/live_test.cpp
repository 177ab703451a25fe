// The live generator: captured images (assembled by the guest toolchain, tests/recomp/guest/live.S)
// become the C++ of a live library; the checks that keep a library off changed memory; the analysed
// main program; and one library compiled with the real compiler and opened.
#include "recomp/live.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ee_live/compiler.hpp"
#include "live/live_fixture.hpp"
#include "ps2/ee_live_abi.hpp"
#include "recomp/captures.hpp"

namespace {

namespace fs = std::filesystem;
using live_test::TempDir;
using Checks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Where live.S puts things in the window.
constexpr std::uint32_t kBase = 0x01F00000;
constexpr std::uint32_t kLeaf4 = kBase + 0x100;    // returns in its fourth word
constexpr std::uint32_t kLong16 = kBase + 0x200;   // twenty words before its return, no caller
constexpr std::uint32_t kHidden = kBase + 0x1000;  // found only by the candidate scans
constexpr std::uint32_t kWindowSize = 0x4000;
// Code words: win_main 7 (with its call's delay slot), leaf4 5, long16 22, hidden 6.
constexpr std::uint64_t kMainAndLeaf = 12;

const std::vector<std::uint8_t> &window_bytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        const recomp::Image elf = recomp::Image::load(std::string(KESTREL_LIVE_IMAGES));
        for (const recomp::Segment &s : elf.segments)
            if (s.vaddr == kBase) return s.bytes;
        return std::vector<std::uint8_t>{};
    }();
    return bytes;
}

recomp::LiveRequest request(std::vector<std::uint32_t> entries) {
    recomp::LiveRequest r;
    r.base = kBase;
    r.image = window_bytes();
    r.name = recomp::window_name(kBase, r.image.data(), r.image.size());
    r.prefix = "m_" + r.name + "_t1_";
    r.entries = std::move(entries);
    r.stamp = 0x5EED00001234ABCDull;
    return r;
}

std::uint32_t word_at(std::uint32_t address) {
    const std::uint8_t *b = window_bytes().data() + (address - kBase);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The (offset, word) pairs of `count` words from `address`.
Checks words(std::uint32_t address, int count) {
    Checks out;
    for (int n = 0; n < count; ++n) out.emplace_back(address - kBase + 4 * n, word_at(address + 4 * n));
    return out;
}

TEST(LiveGenerate, RefusesImagesTooSmallOrNotWholeWords) {
    ASSERT_EQ(window_bytes().size(), kWindowSize);
    TempDir t;
    for (const std::size_t size : {1020u, 1026u, 1024u}) {
        SCOPED_TRACE(size);
        recomp::LiveRequest r = request({kBase});
        r.image.resize(size);  // 1026: two zero bytes past the first 1024
        const fs::path folder = t / ("src" + std::to_string(size));
        const recomp::LiveResult result = recomp::generate_live(r, folder);
        if (size == 1024) {
            EXPECT_TRUE(result.ok) << result.message;
            EXPECT_EQ(result.files, 1u);
            EXPECT_TRUE(fs::exists(folder / "table.cpp"));
            EXPECT_TRUE(fs::exists(folder / "units.hpp"));
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.message, "the window image is too small or not a whole number of words");
            EXPECT_FALSE(fs::exists(folder));
        }
    }
}

TEST(LiveGenerate, SortsTheAskedEntriesAndRefusesWhenNoneIsCode) {
    TempDir t;
    const recomp::LiveResult some =
        recomp::generate_live(request({kBase, kLeaf4, kBase + 2, kBase + kWindowSize, kBase - 4}), t / "some");
    ASSERT_TRUE(some.ok) << some.message;
    EXPECT_EQ(some.code_entries, (std::set<std::uint32_t>{kBase, kLeaf4}));
    EXPECT_EQ(some.other_entries, (std::set<std::uint32_t>{kBase - 4, kBase + 2, kBase + kWindowSize}));
    EXPECT_EQ(some.files, 1u);
    EXPECT_GE(some.analysis_s, 0);
    EXPECT_GE(some.generate_s, 0);
    const std::string table = live_test::read(t / "some" / "table.cpp");
    EXPECT_NE(table.find("ps2_ee_live_stamp() { return 0x5EED00001234ABCDull; }"), std::string::npos);

    // None asked: every code entry of the analysis, here what the scans found.
    const recomp::LiveResult all = recomp::generate_live(request({}), t / "all");
    ASSERT_TRUE(all.ok) << all.message;
    EXPECT_TRUE(all.code_entries.contains(kHidden));
    EXPECT_FALSE(all.code_entries.contains(kBase));
    EXPECT_TRUE(all.other_entries.empty());

    const recomp::LiveResult none = recomp::generate_live(request({kBase + 2, kBase + kWindowSize}), t / "none");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, "none of the entry points is code in the captured image");
    EXPECT_TRUE(none.code_entries.empty());
    EXPECT_EQ(none.other_entries.size(), 2u);
    EXPECT_FALSE(fs::exists(t / "none"));
}

// The request's code range, focus, pointers and stops reach the analysis: counted in code words.
TEST(LiveGenerate, TheRequestSteersTheAnalysis) {
    struct Row {
        const char *name;
        std::pair<std::uint32_t, std::uint32_t> code_range;
        bool focus;
        std::vector<std::uint32_t> pointers;
        std::vector<std::uint32_t> stops;
        std::uint64_t instructions;
    };
    const std::vector<Row> rows = {
        {"a code range that ends before hidden", {kBase, kBase + 0x100}, false, {}, {}, kMainAndLeaf},
        {"an empty code range is the whole image", {kBase + 0x40, kBase + 0x40}, false, {}, {}, kMainAndLeaf + 6},
        {"no code range is the whole image", {0, 0}, false, {}, {}, kMainAndLeaf + 6},
        {"focus: no candidate scans", {0, 0}, true, {}, {}, kMainAndLeaf},
        {"a pointer is a hint even with focus", {0, 0}, true, {kLong16}, {}, kMainAndLeaf + 22},
        {"a stop is not followed", {0, 0}, true, {}, {kLeaf4}, 7},
    };
    TempDir t;
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        recomp::LiveRequest r = request({kBase});
        r.code_range = row.code_range;
        r.focus = row.focus;
        r.pointers = row.pointers;
        r.stops = row.stops;
        const recomp::LiveResult result = recomp::generate_live(r, t / std::to_string(n++));
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_EQ(result.instructions, row.instructions);
        EXPECT_EQ(result.code_entries, std::set<std::uint32_t>{kBase});
    }
}

TEST(LiveGenerate, HeadChecksEndAfterAReturnsDelaySlotOrSixteenWords) {
    const std::vector<std::uint8_t> &bytes = window_bytes();
    const recomp::Image image = recomp::Image::raw(kBase, bytes, {kBase, kBase + kWindowSize});
    recomp::Search search;
    // Guessed entries: one inside leaf4's head (all its words are hard checks already) and hidden.
    search.hints = {kLeaf4 + 4, kHidden};
    const recomp::Program program = recomp::analyse(image, {kLeaf4, kLong16}, {}, search);
    ASSERT_EQ(program.guessed, (std::set<std::uint32_t>{kLeaf4 + 4, kHidden}));
    recomp::Snr2Module module;
    module.bytes = bytes;
    module.size = kWindowSize;
    module.base = kBase;

    const recomp::HeadChecks heads = recomp::entry_head_checks(module, program);
    Checks expected = words(kLeaf4, 5);  // through the delay slot of its return
    const Checks long16 = words(kLong16, 16);
    expected.insert(expected.end(), long16.begin(), long16.end());
    EXPECT_EQ(heads.checks, expected);
    std::vector<std::uint32_t> soft = {kHidden - kBase, 6};
    for (const auto &[offset, word] : words(kHidden, 6)) soft.insert(soft.end(), {offset, word});
    EXPECT_EQ(heads.soft, soft);

    // Window checks: every code word, in address order.
    Checks all = words(kLeaf4, 5);
    const Checks long_all = words(kLong16, 22);
    const Checks hidden_all = words(kHidden, 6);
    all.insert(all.end(), long_all.begin(), long_all.end());
    all.insert(all.end(), hidden_all.begin(), hidden_all.end());
    EXPECT_EQ(recomp::checks_for_window(module, program), all);

    // A head never reads past the module: the last words of a shorter module.
    module.size = kLeaf4 + 8 - kBase;
    module.bytes.resize(module.size);
    EXPECT_EQ(recomp::entry_head_checks(module, program).checks, words(kLeaf4, 2));
}

TEST(LiveGenerate, AGeneratorFailureComesBackAsItsMessage) {
    TempDir t;
    live_test::write(t / "file", "in the way\n");
    const recomp::LiveResult result = recomp::generate_live(request({kBase}), t / "file" / "src");
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(result.instructions, kMainAndLeaf + 6);  // counted before the generator failed (hidden by the scans)
    EXPECT_EQ(result.files, 0u);
}

TEST(LiveGenerate, TheStaticProgramKnowsItsCallsIntoAWindowAndItsCodeRange) {
    const recomp::StaticProgram program(std::string(KESTREL_LIVE_IMAGES), {});
    // By call site, repeats kept; the linking branch and the call just past the window are not.
    EXPECT_EQ(program.calls_into(kBase, kWindowSize),
              (std::vector<std::uint32_t>{kBase, kBase + 0x40, kBase, kBase + 0x100}));
    EXPECT_EQ(program.calls_into(kBase + 4, 0x100), (std::vector<std::uint32_t>{kBase + 0x40, kBase + 0x100}));
    // .text holds data after the code; the range holds both.
    EXPECT_EQ(program.code_range(), program.image.text);
    EXPECT_LT(program.image.text.first, program.image.text.second);

    // Code past the image's code range widens it.
    const recomp::StaticProgram raw(recomp::Image::raw(kBase, window_bytes(), {kBase, kBase + 8}), {kBase});
    EXPECT_EQ(raw.code_range(), (std::pair<std::uint32_t, std::uint32_t>{kBase, kLeaf4 + 20}));
    // No code and no code range.
    const recomp::StaticProgram empty(recomp::Image::raw(kBase, std::vector<std::uint8_t>(1024), {0, 0}), {});
    EXPECT_EQ(empty.code_range(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

TEST(LiveGenerate, DynamicSitesAreTheExternalJumps) {
    const std::map<std::uint32_t, recomp::Link> links = {
        {0x100, {recomp::kJump26, true, 0}}, {0x104, {recomp::kJump26, false, 0}}, {0x108, {recomp::kWord32, true, 0}},
        {0x10C, {recomp::kHi16, true, 0}},   {0x110, {recomp::kLo16, true, 0}},    {0x200, {recomp::kJump26, true, 0}},
    };
    EXPECT_EQ(recomp::dynamic_sites(links), (std::set<std::uint32_t>{0x100, 0x200}));
    EXPECT_TRUE(recomp::dynamic_sites({}).empty());
}

// The whole road with the real compiler: generated, compiled and linked by the driver, opened,
// asked for its stamp, and initialised with a wrong and then the right host table.
TEST(LiveGenerate, ALibraryBuiltByTheCompilerAnswersItsStampAndModule) {
    TempDir t;
    recomp::LiveRequest r = request({kBase});
    r.head_checks = true;
    const recomp::LiveResult result = recomp::generate_live(r, t / "src");
    ASSERT_TRUE(result.ok) << result.message;

    ps2::live::Job job;
    for (const auto &entry : fs::directory_iterator(t / "src"))
        if (entry.path().extension() == ".cpp") job.sources.push_back(entry.path());
    ASSERT_EQ(job.sources.size(), result.files + 1);
    job.include_dir = KESTREL_SOURCE_DIR;
    job.work_dir = t / "work";
    fs::create_directories(job.work_dir);
    job.output = t / ("library" + std::string(ps2::live::kLibraryExtension));
    job.compiler = KESTREL_CXX;
    job.flags = ps2::live::compile_flags("-O0");
    job.processes = 2;
    std::string said;
    job.say = [&](const std::string &s) { said += s + "\n"; };
    ps2::live::Timing timing;
    ASSERT_TRUE(ps2::live::compile_and_link(job, timing)) << said;

    void *library = ps2::live::open_library(job.output);
    ASSERT_NE(library, nullptr);
    const auto stamp = reinterpret_cast<std::uint64_t (*)()>(ps2::live::find_symbol(library, "ps2_ee_live_stamp"));
    using Init = const ps2::ModuleInfo *(*)(const ps2::EeLiveHost *, std::uint32_t *);
    const auto init = reinterpret_cast<Init>(ps2::live::find_symbol(library, "ps2_ee_live_init"));
    using Soft = const std::uint32_t *(*)(std::uint32_t, std::uint32_t *);
    const auto soft = reinterpret_cast<Soft>(ps2::live::find_symbol(library, "ps2_ee_live_soft"));
    ASSERT_NE(stamp, nullptr);
    ASSERT_NE(init, nullptr);
    ASSERT_NE(soft, nullptr);
    EXPECT_EQ(stamp(), r.stamp);

    ps2::EeLiveHost host{};
    host.layout = sizeof(ps2::Cpu) + 8 + (std::uint64_t{sizeof(ps2::EeLiveHost)} << 32);
    std::uint32_t count = 99;
    EXPECT_EQ(init(&host, &count), nullptr);
    EXPECT_EQ(count, 0u);
    host.layout = sizeof(ps2::Cpu) + (std::uint64_t{sizeof(ps2::EeLiveHost)} << 32);
    const ps2::ModuleInfo *modules = init(&host, &count);
    ASSERT_NE(modules, nullptr);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(modules[0].fixed_base, kBase);
    EXPECT_EQ(modules[0].size, kWindowSize);
    EXPECT_EQ(std::string(modules[0].name), r.name);
    // Head checks: win_main's seven words and leaf4's five; hidden, which only the scans found,
    // is soft-checked.
    EXPECT_EQ(modules[0].check_count, kMainAndLeaf);
    std::uint32_t soft_count = 0;
    const std::uint32_t *records = soft(0, &soft_count);
    ASSERT_EQ(soft_count, 2u + 2 * 6);
    EXPECT_EQ(records[0], kHidden - kBase);
    EXPECT_EQ(records[1], 6u);
}

}  // namespace
