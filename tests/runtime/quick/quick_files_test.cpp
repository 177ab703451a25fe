// The quick folder, the names of quick saves, their list, pruning and the quick test of a state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "state.hpp"
#include "vblank.hpp"

namespace {

namespace fs = std::filesystem;
using ps2::g_options;

// Each test gets an empty folder with quick_dir pointing into it. Only "work" is created:
// "q/states" is left out so that tests can also look at a missing folder.
class QuickFolders : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kestrel-quick-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "work");
        g_options.quick_dir = (dir / "q").string();
        states = dir / "q" / "states";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Makes the parent folders as needed and replaces a file that is already there.
    void touch(const fs::path &p, const std::string &text = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A quick save written `age` seconds before the newest.
    void save_at(const std::string &name, int age) {
        touch(states / name);
        // The write time is set by hand, so the order of the saves rests on the ages and not on
        // how fast the test creates the files.
        fs::last_write_time(states / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }

    fs::path dir;
    fs::path states;
};

// All four options are set at first, and each step clears the one that has just won to uncover the
// next. The card and the ELF are files and give their parent folder; the game folder is taken as
// it is.
TEST_F(QuickFolders, TheBaseFollowsTheOptionsInTheirOrderAndIsAbsoluteAndNormal) {
    g_options.memcard = "/cards/card.ps2";
    g_options.game_dir = "/games/one";
    g_options.elf_path = "/elves/game.elf";
    EXPECT_EQ(ps2::quick::base_dir(), dir / "q");
    g_options.quick_dir.clear();
    EXPECT_EQ(ps2::quick::base_dir(), fs::path("/cards"));
    g_options.memcard.clear();
    EXPECT_EQ(ps2::quick::base_dir(), fs::path("/games/one"));
    g_options.game_dir.clear();
    EXPECT_EQ(ps2::quick::base_dir(), fs::path("/elves"));
    g_options.elf_path.clear();
    fs::current_path(dir / "work");
    // With no option left the current folder is the base. The / "" matters: it adds a closing
    // separator, and paths compare element by element, so "work/" and "work" are not equal.
    EXPECT_EQ(ps2::quick::base_dir(), (dir / "work").lexically_normal() / "");
    // A relative folder is resolved against the current one: "work/../saves" becomes "saves"
    // beside "work", with no ".." left in the result.
    g_options.quick_dir = "../saves";
    EXPECT_EQ(ps2::quick::base_dir(), dir / "saves");
    EXPECT_EQ(ps2::quick::states_dir(), dir / "saves" / "states");
    EXPECT_EQ(ps2::quick_folder("logs"), (dir / "saves" / "logs").string());
}

TEST_F(QuickFolders, NamesStampsAndSizes) {
    ps2::g_frames = 100;
    EXPECT_EQ(ps2::quick::frame_text(), "f000100");
    // Six digits are a minimum width: 100 is padded to 000100, while an eight-digit frame is kept
    // whole.
    ps2::g_frames = 12345678;
    EXPECT_EQ(ps2::quick::frame_text(), "f12345678");
    const std::string stamp = ps2::quick::stamp();
    // The shape is YYYY-MM-DD_HH-MM-SS, 10 + 1 + 8 characters. The ASSERT covers the indexing
    // below.
    ASSERT_EQ(stamp.size(), 19u) << stamp;
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], '_');
    EXPECT_EQ(stamp[13], '-');
    // The suffix goes behind the whole name and does not replace ".state", so a companion file is
    // not taken for a state.
    EXPECT_EQ(ps2::quick::with_suffix("/a/quick_x.state", ".ps2"), fs::path("/a/quick_x.state.ps2"));
    // A megabyte is 1048576 bytes here, and 104858 is just over a tenth of it.
    EXPECT_EQ(ps2::quick::megabytes(3 * 1048576 + 104858), "3.1 MB");
}

TEST_F(QuickFolders, OnlyQuickSaveNamesAreListedOldestFirst) {
    // Neither the list nor the newest state may fail before the folder has been made.
    EXPECT_TRUE(ps2::quick::quick_states().empty()) << "no folder";
    EXPECT_EQ(ps2::quick_newest_state(), "");
    fs::create_directories(states);
    EXPECT_TRUE(ps2::quick::quick_states().empty()) << "empty folder";
    // The older save has the later name, so a list sorted by name would come out the other way
    // round.
    save_at("quick_b.state", 30);
    save_at("quick_a.state", 10);
    fs::create_directories(states / "quick_dir.state");
    fs::last_write_time(states / "quick_dir.state", fs::file_time_type::clock::now() - std::chrono::seconds(20));
    // Each name breaks one part of the pattern: nothing after "quick_", a capital, a further
    // suffix, another ending, another prefix. They are written last, so one wrongly accepted would
    // also become the newest.
    for (const char *other : {"quick_.state", "Quick_a.state", "quick_a.state.ps2", "quick_a.tmp", "slow_abc.state"})
        touch(states / other);
    const std::vector<fs::path> list = ps2::quick::quick_states();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].filename(), "quick_b.state");
    EXPECT_EQ(list[1].filename(), "quick_dir.state") << "a folder named like a quick save is listed";
    EXPECT_EQ(list[2].filename(), "quick_a.state");
    EXPECT_EQ(ps2::quick_newest_state(), (states / "quick_a.state").string());
}

TEST_F(QuickFolders, PruneKeepsTheNewestTwentyWithTheirCompanionsAndRemovesLeftovers) {
    // Number 100 is the oldest and 122 the newest. Twenty stay, so 100, 101 and 102 have to go,
    // together with their companions.
    for (int i = 0; i < 23; ++i) {
        const std::string name = "quick_" + std::to_string(100 + i) + ".state";
        save_at(name, 100 - i);
        for (const char *c : {".ps2", ".inputs", ".prev.inputs", ".inputs.ps2", ".prev.inputs.ps2"})
            touch(states / (name + c));
    }
    // Of the two temporary files only the one named like a quick save counts as a leftover;
    // "quick.tmp" lacks the "quick_" and stays.
    touch(states / "quick_x.state.tmp");
    touch(states / "quick.tmp");
    ps2::quick::prune();
    EXPECT_EQ(ps2::quick::quick_states().size(), 20u);
    for (int i = 0; i < 3; ++i) {
        const std::string name = "quick_" + std::to_string(100 + i) + ".state";
        EXPECT_FALSE(fs::exists(states / name));
        EXPECT_FALSE(fs::exists(states / (name + ".prev.inputs.ps2")));
    }
    // 103 is the oldest of the twenty that stay, so its companion shows that the cut is not one
    // too far.
    EXPECT_TRUE(fs::exists(states / "quick_103.state.inputs"));
    EXPECT_FALSE(fs::exists(states / "quick_x.state.tmp"));
    EXPECT_TRUE(fs::exists(states / "quick.tmp"));
    ps2::quick::prune();
    EXPECT_EQ(ps2::quick::quick_states().size(), 20u) << "twenty or fewer: nothing goes";
}

TEST_F(QuickFolders, TakenNamesGetACounterAndAllTakenFailsTheSaveWithNothingReplaced) {
    fs::create_directories(states);
    // The name goes in and comes out without ".state", but it is the file with that ending that
    // makes it taken. The counter starts at 2.
    EXPECT_EQ(ps2::quick::unique_name(states, "quick_s_f000100"), "quick_s_f000100");
    touch(states / "quick_s_f000100.state");
    EXPECT_EQ(ps2::quick::unique_name(states, "quick_s_f000100"), "quick_s_f000100_2");
    touch(states / "quick_s_f000100_2.state");
    EXPECT_EQ(ps2::quick::unique_name(states, "quick_s_f000100"), "quick_s_f000100_3");
    // Now the plain name and _2 to _99 are all taken. The empty result lets the caller give up
    // instead of writing over a state.
    for (int n = 3; n <= 99; ++n) touch(states / ("quick_s_f000100_" + std::to_string(n) + ".state"));
    EXPECT_FALSE(ps2::quick::unique_name(states, "quick_s_f000100").has_value());
}

TEST_F(QuickFolders, LooksLikeStateChecksSizeMagicVersionAndEndTag) {
    // 32 MiB + 20 is the smallest size accepted: the 20 are 8 bytes of magic, 4 of version and 8
    // of end tag.
    std::vector<std::uint8_t> image((32u << 20) + 20, 0);
    std::memcpy(image.data(), "PS2STATE", 8);
    image[8] = 9;
    // The tag is eight bytes long; the five after "end" are zero from the fill and are checked
    // too.
    std::memcpy(image.data() + image.size() - 8, "end", 3);
    EXPECT_TRUE(ps2::quick::looks_like_state(image));
    struct Case {
        const char *what;
        std::function<void(std::vector<std::uint8_t> &)> change;
    };
    // Each change is made to a fresh copy of the good image, so a refusal has one cause. The
    // missing byte is cut out at index 20, behind the version, which leaves header and end tag
    // intact. Versions 3 and 10 lie just outside the accepted 4 to 9.
    const Case cases[] = {
        {"one byte short", [](auto &b) { b.erase(b.begin() + 20); }},
        {"magic", [](auto &b) { b[0] = 'p'; }},
        {"version 3", [](auto &b) { b[8] = 3; }},
        {"version 10", [](auto &b) { b[8] = 10; }},
        {"end tag padding", [](auto &b) { b[b.size() - 1] = 1; }},
        {"end tag text", [](auto &b) { b[b.size() - 8] = 'E'; }},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> bad = image;
        c.change(bad);
        EXPECT_FALSE(ps2::quick::looks_like_state(bad)) << c.what;
    }
    image[8] = 4;
    EXPECT_TRUE(ps2::quick::looks_like_state(image)) << "version 4 is read";
}

TEST_F(QuickFolders, WholeFilesAreReadAndReplacedSafely) {
    const fs::path file = dir / "f.bin";
    std::string error;
    ASSERT_TRUE(ps2::quick::write_whole(file, "abc", 3, error)) << error;
    // The old content shows that a read replaces the vector and does not append to it.
    std::vector<std::uint8_t> bytes = {9};
    ASSERT_TRUE(ps2::quick::read_whole(file, bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_FALSE(ps2::quick::read_whole(dir / "none", bytes));
    EXPECT_EQ(bytes.size(), 3u) << "left as it was";
    // The parent folder is not created by the write; its absence comes back as false with a text
    // in error.
    EXPECT_FALSE(ps2::quick::write_whole(dir / "no" / "folder", "x", 1, error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
