// What the live translator keeps in the game folder for the next build: window images in overlays/
// (matched to nearly equal saved ones, the folder kept within its limits) and entries.txt lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ee_live/overlays.hpp"
#include "ee_live/setup.hpp"
#include "ee_live_fixture.hpp"
#include "recomp/captures.hpp"
#include "test_folder.hpp"

namespace ee_live_overlays_test {

namespace fs = std::filesystem;
using namespace ps2;
namespace live = ps2::ee::live;
using ee_live_test::read;
using ee_live_test::write;

constexpr u32 kWindow = 0x01F00000;

// One 16 KiB page whose words are seed, seed + 1, ...
std::vector<u8> page(u32 seed) {
    std::vector<u8> bytes(0x4000);
    for (u32 k = 0; k < bytes.size() / 4; ++k) {
        const u32 w = seed + k;
        std::memcpy(bytes.data() + 4 * k, &w, 4);
    }
    return bytes;
}

std::string name_of(u32 window, const std::vector<u8> &image) {
    return recomp::window_name(window, image.data(), image.size());
}

class OverlayBase : public ::testing::Test {
protected:
    const test_support::TestFolder folder{"kestrel-ee-live-game-"};
    const fs::path game = folder.path;
    fs::path overlays;
    std::string err;
    const fs::file_time_type long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);

    void SetUp() override {
        live::forget_for_tests();
        unsetenv("PS2_EE_LIVE_OVERLAYS");
        overlays = game / "overlays";
        begin_run();
    }
    void TearDown() override { live::forget_for_tests(); }
    // A new run: the state (saved names, the limit and its message) starts again.
    void begin_run() {
        live::forget_for_tests();
        live::start(std::vector<u8>{}, (game / "live").string(), game.string());
    }
    void remember(const std::vector<u8> &image, std::vector<u32> entries = {}, bool program = false,
                  u32 window = kWindow) {
        testing::internal::CaptureStderr();
        live::remember(name_of(window, image), window, image, entries, program);
        err += testing::internal::GetCapturedStderr();
    }
    // A saved image of the window, last used `age` hours after long_ago.
    fs::path saved(const std::vector<u8> &image, int age, u32 window = kWindow) {
        const fs::path p = overlays / (name_of(window, image) + ".bin");
        write(p, std::string(image.begin(), image.end()));
        fs::last_write_time(p, long_ago + std::chrono::hours(age));
        return p;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(overlays)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

class EeLiveOverlays : public OverlayBase {};
class EeLiveEntries : public OverlayBase {};

TEST_F(EeLiveOverlays, ImagesAndLinesGoOnlyWhereTheUserMadeRoom) {
    const std::vector<u8> image = page(0x1000);
    const std::string name = name_of(kWindow, image);
    remember(image, {kWindow + 0x40});
    remember(image, {0x00100000}, true);
    EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 0) << "nothing is created";

    fs::create_directories(overlays);
    write(game / "entries.txt", "# kept\n1f0a10");  // no line end after the last line
    begin_run();
    remember(image, {kWindow + 0x40});
    remember(image, {kWindow + 0x40, kWindow + 0x8});
    remember(image, {0x1F0A10, 0x00100000, 0x00100000}, true);
    EXPECT_EQ(read(overlays / (name + ".bin")), std::string(image.begin(), image.end()));
    EXPECT_EQ(files().size(), 1u) << "a program image is never saved";
    EXPECT_EQ(read(game / "entries.txt"), "# kept\n1f0a10\n" + name + ":40\n" + name + ":8\n100000\n");

    // The next run finds its own image again and lists nothing twice.
    begin_run();
    fs::last_write_time(overlays / (name + ".bin"), long_ago);
    remember(image, {kWindow + 0x40});
    EXPECT_GT(fs::last_write_time(overlays / (name + ".bin")), long_ago) << "its use refreshes its time";
    EXPECT_EQ(read(game / "entries.txt"), "# kept\n1f0a10\n" + name + ":40\n" + name + ":8\n100000\n");
    EXPECT_EQ(err, "");
}

TEST_F(EeLiveOverlays, ANearlyEqualSavedImageStandsForTheNewOne) {
    const std::vector<u8> old_image = page(0x1000);
    const std::vector<u8> newer_image = page(0x1000 + 1);  // every word differs from the old one
    write(game / "entries.txt", "");
    struct Case {
        u32 words_changed;  // of 4096, from the start of the newest saved image
        u32 window;
        bool written;
    } cases[] = {
        {1, kWindow, false},
        {256, kWindow, false},  // one word in sixteen
        {257, kWindow, true},
        {1, kWindow + 0x4000, true},  // another window's image never stands for it
    };
    for (const Case &c : cases) {
        fs::remove_all(overlays);
        const fs::path old_file = saved(old_image, 0);
        std::vector<u8> newer = newer_image;
        newer[0] ^= 0xFF;  // the newer saved image is not simply a copy of page()
        const fs::path newer_file = saved(newer, 1);
        std::vector<u8> image = newer;
        for (u32 k = 0; k < c.words_changed; ++k) image[4 * k + 1] ^= 0x55;
        begin_run();
        remember(image, {c.window + 0x40}, false, c.window);
        const std::string name = name_of(c.window, image);
        SCOPED_TRACE(c.words_changed);
        EXPECT_EQ(fs::exists(overlays / (name + ".bin")), c.written);
        EXPECT_EQ(fs::last_write_time(old_file), long_ago) << "only the newest match is used";
        if (c.written) continue;
        EXPECT_GT(fs::last_write_time(newer_file), long_ago + std::chrono::hours(1));
        const std::string stored = newer_file.stem().string();
        EXPECT_NE(read(game / "entries.txt").find(stored + ":40\n"), std::string::npos);
        // Within the run the same name goes on standing for it without a look at the folder.
        fs::remove(newer_file);
        remember(image, {c.window + 0x44}, false, c.window);
        EXPECT_FALSE(fs::exists(overlays / (name + ".bin")));
        EXPECT_NE(read(game / "entries.txt").find(stored + ":44\n"), std::string::npos);
    }
}

TEST_F(EeLiveOverlays, TheFolderKeepsAtMostEightImagesPerWindow) {
    fs::create_directories(overlays);
    std::vector<fs::path> eight;
    for (int k = 0; k < 8; ++k) eight.push_back(saved(page(0x10000 * (k + 1)), k));
    const fs::path other = saved(page(0xA0000), 0, kWindow + 0x4000);
    remember(page(0x900000));
    EXPECT_FALSE(fs::exists(eight[0])) << "the one used least recently for that address goes";
    for (int k = 1; k < 8; ++k) EXPECT_TRUE(fs::exists(eight[k]));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(overlays / (name_of(kWindow, page(0x900000)) + ".bin")));
    remember(page(0xA00000));
    EXPECT_FALSE(fs::exists(eight[1]));
    const std::string said =
        "the folder overlays/ is at its limit (8 images per window address, 32 in all, 16 MiB): removed 1 of the "
        "images used least recently; this is said once\n";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find("overlays/"), err.rfind("overlays/")) << "said once in the run";
}

TEST_F(EeLiveOverlays, OneImageInAllKeepsOnlyTheNewOneAndOtherFilesAlone) {
    setenv("PS2_EE_LIVE_OVERLAYS", "1", 1);
    begin_run();
    fs::create_directories(overlays);
    saved(page(0x10000), 5);
    saved(page(0x20000), 6, 0x00A00000);
    const std::vector<std::string> others = {"01F00000-1A2B3C4D.bin", "01F00000_1A2B3C4G.bin", "01F00000_1A2B3C4D.txt",
                                             "1F00000_1A2B3C4D.bin", "notes.txt"};
    for (const std::string &n : others) write(overlays / n, "x");
    fs::create_directories(overlays / "01F00000_00000000.bin");
    const std::vector<u8> image = page(0x30000);
    remember(image);
    std::vector<std::string> expected = others;
    expected.push_back("01F00000_00000000.bin");
    expected.push_back(name_of(kWindow, image) + ".bin");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);
    EXPECT_NE(err.find("(1 images per window address, 1 in all, 16 MiB): removed 2 of"), std::string::npos) << err;
}

TEST_F(EeLiveOverlays, TheLimitOnImagesInAll) {
    const struct {
        const char *setting;
        std::size_t limit;
    } cases[] = {{"", 32},   {"0", 32},  {"-1", 32}, {"1", 1},
                 {"007", 7}, {"31", 31}, {"32", 32}, {"99999999999999999999", 32},
                 {"4x", 32}, {" 4", 32}};
    for (const auto &c : cases) EXPECT_EQ(live::overlay_total_limit(c.setting), c.limit) << c.setting;
}

TEST_F(EeLiveOverlays, SixteenMegabytesInAllButNeverTheNewImage) {
    fs::create_directories(overlays);
    constexpr u64 MiB = 1 << 20;
    // Sizes as listed (the files themselves are small); the new image is the oldest by time.
    const struct {
        const char *name;
        u64 size;
        int age;
        bool kept;
    } images[] = {
        {"01F00000_00000001", 8 * MiB, 0, true},                                            // the new one
        {"01F04000_00000002", 4 * MiB, 9, true}, {"01F08000_00000003", 6 * MiB, 8, false},  // 18 MiB with it
        {"01F0C000_00000004", 4 * MiB, 7, true},                                            // exactly 16 MiB
        {"01F10000_00000005", 1, 6, false},
    };
    std::vector<live::SavedOverlay> list;
    for (const auto &i : images) {
        const fs::path p = overlays / (std::string(i.name) + ".bin");
        write(p, "x");
        list.push_back({p, i.name, static_cast<u32>(std::stoul(std::string(i.name).substr(0, 8), nullptr, 16)), i.size,
                        long_ago + std::chrono::hours(i.age)});
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(live::trim_overlays(list, images[0].name), 2u);
    err = testing::internal::GetCapturedStderr();
    for (const auto &i : images) EXPECT_EQ(fs::exists(overlays / (std::string(i.name) + ".bin")), i.kept) << i.name;
    EXPECT_NE(err.find("removed 2 of the images"), std::string::npos);

    // A new image larger than the limit by itself stays, alone.
    list.erase(list.begin());
    list.push_back({overlays / "01F00000_00000009.bin", "01F00000_00000009", kWindow, 17 * MiB, long_ago});
    write(list.back().path, "x");
    EXPECT_EQ(live::trim_overlays(list, "01F00000_00000009"), 2u);
    EXPECT_TRUE(fs::exists(list.back().path));
    EXPECT_EQ(files(), (std::vector<std::string>{"01F00000_00000001.bin", "01F00000_00000009.bin"}));
}

TEST_F(EeLiveEntries, UnreadableTokensAreSkippedAndReadingGoesOn) {
    // Comments, program addresses and image lines as such are read in AotEntries; these are the
    // tokens at the edges of the format.
    const struct {
        const char *text;
        std::vector<u32> addresses;
        std::map<std::string, std::vector<u32>> offsets;
    } cases[] = {
        {"w: w:zz w:0x 5", {5}, {{"w", {0}}}},  // no offset; none readable; "0x" alone is 0
        {"ffffffff 100000000 000000000001", {0xFFFFFFFF, 1}, {}},
        {"10#x # 20 w:30\n40", {0x10, 0x40}, {}},
        {"w:1:2 #\n#\n w:0x1C\r\n2", {2}, {{"w", {1, 0x1C}}}},
        {"0xg g1 :1", {}, {{"", {1}}}},
        {"", {}, {}},
    };
    const fs::path file = game / "entries.txt";
    for (const auto &c : cases) {
        write(file, c.text);
        const recomp::Entries e = recomp::read_entries(file.string());
        EXPECT_EQ(e.addresses, c.addresses) << c.text;
        EXPECT_EQ(e.offsets, c.offsets) << c.text;
    }
}

}  // namespace ee_live_overlays_test
