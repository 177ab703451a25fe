// The disc-image chooser on a folder tree: the order of what it shows, the two filters, walking
// folders, the keys and the pointer, a refused file and then an ISO image stored in settings.ini,
// and a few pixels of its picture.
#include "chooser.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include "launcher/ui_util.hpp"
#include "os/os.hpp"
#include "run.hpp"
#include "settings.hpp"

namespace {

using namespace launcher;
using launcher_test::iso_bytes;
using launcher_test::put;
using launcher_test::UiTest;

class LauncherChooser : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        tree = inst / "tree";
        for (const char *folder : {"alpha", "Beta", ".hidden", "alpha/deep"})
            std::filesystem::create_directories(tree + "/" + folder);
        put(tree + "/a.iso", iso_bytes(true));
        put(tree + "/b.ISO", iso_bytes(true));
        put(tree + "/C.iso", iso_bytes(true));
        put(tree + "/notes.txt", "notes");
        put(tree + "/game.chd", "not an image");
        put(tree + "/.secret.iso", iso_bytes(true));
        put(tree + "/alpha/inside.iso", iso_bytes(true));
    }
    static std::vector<std::string> names(const Chooser &c) {
        std::vector<std::string> out;
        for (const ChooserEntry &e : c.entries) out.push_back(e.name);
        return out;
    }
    // Opens the chooser for game B, whose disc image is set to `disc`.
    void start(const std::string &disc) {
        g_games[1].disc = disc;
        chooser_start(g_chooser, g_games[1], tree + "/alpha");
    }
    ChooserStep press(int key) {
        chosen.clear();
        return chooser_key(g_chooser, key, chosen);
    }
    std::string selected() const {
        return g_chooser.sel >= 0 ? g_chooser.entries[g_chooser.sel].name : std::string("(filter)");
    }

    std::string tree;
    std::string chosen;
};

TEST_F(LauncherChooser, OrderAndFilters) {
    start(tree + "/b.ISO");
    EXPECT_EQ(g_chooser.title, "Choose your Game B disc image");
    EXPECT_EQ(g_chooser.folder, tree);
    EXPECT_FALSE(g_chooser.all_files);
    EXPECT_EQ(names(g_chooser), (std::vector<std::string>{"..", "alpha", "Beta", "a.iso", "b.ISO", "C.iso"}));
    EXPECT_EQ(selected(), "b.ISO");
    chooser_filter(g_chooser, true);
    EXPECT_EQ(names(g_chooser),
              (std::vector<std::string>{"..", "alpha", "Beta", "a.iso", "b.ISO", "C.iso", "game.chd", "notes.txt"}));
    EXPECT_EQ(selected(), "b.ISO");
    // A disc image that is no "*.iso" starts with every file shown, so that it is selected.
    start(tree + "/game.chd");
    EXPECT_TRUE(g_chooser.all_files);
    EXPECT_EQ(selected(), "game.chd");
    chooser_filter(g_chooser, false);  // gone from the list: the first entry
    EXPECT_EQ(selected(), "..");
    // No disc image, or one whose folder is gone: the home folder.
    for (const std::string &disc : {std::string(), inst / "gone/x.iso"}) {
        start(disc);
        EXPECT_EQ(g_chooser.folder, tree + "/alpha");
        EXPECT_EQ(names(g_chooser), (std::vector<std::string>{"..", "deep", "inside.iso"}));
        EXPECT_EQ(selected(), "..");
    }
    // A long name makes a title of at most 159 characters.
    g_games[1].name = std::string(300, 'n');
    start("");
    EXPECT_EQ(g_chooser.title.size(), 159u);
    // At the top of the tree there is no "..".
    ASSERT_TRUE(chooser_open(g_chooser, "/"));
    EXPECT_NE(names(g_chooser).front(), "..");
}

TEST_F(LauncherChooser, WalkingTheFolders) {
    start(tree + "/a.iso");
    // Up to the filter row, Left and Right switch the filter there, Enter too.
    EXPECT_EQ(press(SDLK_UP), ChooserStep::kRepaint);  // from a.iso to Beta
    press(SDLK_UP);
    press(SDLK_UP);
    EXPECT_EQ(selected(), "..");
    press(SDLK_UP);
    EXPECT_EQ(selected(), "(filter)");
    EXPECT_EQ(press(SDLK_RIGHT), ChooserStep::kRepaint);
    EXPECT_TRUE(g_chooser.all_files);
    press(SDLK_LEFT);
    EXPECT_FALSE(g_chooser.all_files);
    press(SDLK_RETURN);
    EXPECT_TRUE(g_chooser.all_files);
    press(SDLK_RETURN);
    EXPECT_EQ(selected(), "(filter)");
    // Enter opens a folder; ".." and Backspace come back with that folder selected.
    press(SDLK_DOWN);
    press(SDLK_DOWN);
    EXPECT_EQ(selected(), "alpha");
    EXPECT_EQ(press(SDLK_RETURN), ChooserStep::kRepaint);
    EXPECT_EQ(g_chooser.folder, tree + "/alpha");
    EXPECT_EQ(selected(), "..");
    press(SDLK_RETURN);
    EXPECT_EQ(g_chooser.folder, tree);
    EXPECT_EQ(selected(), "alpha");
    press(SDLK_RETURN);
    press(SDLK_DOWN);  // deep
    press(SDLK_RETURN);
    EXPECT_EQ(g_chooser.folder, tree + "/alpha/deep");
    press(SDLK_BACKSPACE);
    EXPECT_EQ(g_chooser.folder, tree + "/alpha");
    EXPECT_EQ(selected(), "deep");
    // Left and Right elsewhere do nothing; Enter on a file chooses it; Esc cancels.
    press(SDLK_END);
    EXPECT_EQ(press(SDLK_RIGHT), ChooserStep::kNothing);
    EXPECT_EQ(press(SDLK_RETURN), ChooserStep::kChosen);
    EXPECT_EQ(chosen, tree + "/alpha/inside.iso");
    EXPECT_EQ(press(SDLK_ESCAPE), ChooserStep::kCancelled);
    // A folder that cannot be read is refused and the chooser stays where it was.
    g_list_folder = [](const std::string &folder, std::vector<ChooserEntry> &entries) {
        return folder.ends_with("/deep") ? false : list_folder(folder, entries);
    };
    press(SDLK_HOME);
    press(SDLK_DOWN);
    EXPECT_EQ(press(SDLK_RETURN), ChooserStep::kRefused);
    EXPECT_EQ(g_chooser.folder, tree + "/alpha");
}

TEST_F(LauncherChooser, MovingThroughALongList) {
    // A listing of 40 images, given by a lister of the test's own.
    g_list_folder = [](const std::string &, std::vector<ChooserEntry> &entries) {
        entries.clear();
        for (int i = 0; i < 40; ++i) entries.push_back(ChooserEntry{"disc" + std::to_string(100 + i) + ".iso", false});
        return true;
    };
    ASSERT_TRUE(chooser_open(g_chooser, "/images"));
    ASSERT_EQ(g_chooser.entries.size(), 41u);  // with ".."
    struct Step {
        int key, sel, top;
    };
    const Step steps[] = {
        {SDLK_PAGEDOWN, 13, 1},  {SDLK_PAGEDOWN, 26, 14}, {SDLK_DOWN, 27, 15}, {SDLK_END, 40, 28},
        {SDLK_PAGEDOWN, 40, 28}, {SDLK_PAGEUP, 27, 27},   {SDLK_HOME, 0, 0},   {SDLK_UP, -1, 0},
        {SDLK_UP, -1, 0},        {SDLK_PAGEDOWN, 13, 1},  {SDLK_PAGEUP, 0, 0}, {SDLK_DOWN, 1, 0},
    };
    for (const Step &s : steps) {
        press(s.key);
        EXPECT_EQ(g_chooser.sel, s.sel) << SDL_GetKeyName(s.key);
        EXPECT_EQ(g_chooser.top, s.top) << SDL_GetKeyName(s.key);
    }
    // The wheel scrolls three rows a notch, within the list.
    EXPECT_EQ(chooser_wheel(g_chooser, -2), ChooserStep::kRepaint);
    EXPECT_EQ(g_chooser.top, 6);
    chooser_wheel(g_chooser, -20);
    EXPECT_EQ(g_chooser.top, 28);
    EXPECT_EQ(chooser_wheel(g_chooser, -1), ChooserStep::kNothing);
    chooser_wheel(g_chooser, 20);
    EXPECT_EQ(g_chooser.top, 0);
}

TEST_F(LauncherChooser, ThePointer) {
    start(tree + "/a.iso");
    // Rows: ".." at 186, alpha 226, Beta 266, a.iso 306, ...
    EXPECT_EQ(chooser_hover(g_chooser, 100, 270), ChooserStep::kRepaint);
    EXPECT_EQ(selected(), "Beta");
    EXPECT_EQ(chooser_hover(g_chooser, 100, 262), ChooserStep::kNothing);  // between two rows
    EXPECT_EQ(chooser_hover(g_chooser, 100, 150), ChooserStep::kRepaint);  // the filter row
    EXPECT_EQ(selected(), "(filter)");
    std::string path;
    EXPECT_EQ(chooser_click(g_chooser, kChooserAllSegment.left + 5, 150, path), ChooserStep::kRepaint);
    EXPECT_TRUE(g_chooser.all_files);
    chooser_click(g_chooser, kChooserIsoSegment.left + 5, 150, path);
    EXPECT_FALSE(g_chooser.all_files);
    EXPECT_EQ(chooser_click(g_chooser, 100, 230, path), ChooserStep::kRepaint);  // alpha opens
    EXPECT_EQ(g_chooser.folder, tree + "/alpha");
    EXPECT_EQ(chooser_click(g_chooser, 100, 270, path), ChooserStep::kChosen);  // inside.iso
    EXPECT_EQ(path, tree + "/alpha/inside.iso");
    EXPECT_EQ(chooser_click(g_chooser, 100, 500, path), ChooserStep::kNothing);  // below the last entry
}

// Through the window's pages: a refused file keeps the chooser open on it; an ISO image is stored.
TEST_F(LauncherChooser, ARefusedFileThenAnImageStoredInSettingsIni) {
    g_sel = 1;
    g_col = 1;
    key(SDLK_RETURN);  // the settings page of game B
    g_srow = 14;       // Disc Image
    key(SDLK_RETURN);
    ASSERT_EQ(g_page, kChooserPage);
    chooser_filter(g_chooser, true);
    ASSERT_TRUE(chooser_open(g_chooser, tree, "game.chd"));
    key(SDLK_RETURN);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Game B");
    EXPECT_EQ(boxes[0].text, not_iso_text(tree + "/game.chd"));
    EXPECT_TRUE(boxes[0].text.starts_with("game.chd is not a plain .iso disc image, so the game cannot read it.\n\n"));
    EXPECT_FALSE(boxes[0].yes_no);
    EXPECT_EQ(g_page, kChooserPage);
    EXPECT_EQ(selected(), "game.chd");
    // "a.iso" is an image: it becomes the disc and is written to settings.ini.
    keys({SDLK_HOME, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_RETURN});
    EXPECT_EQ(g_page, kSettingsPage);
    EXPECT_EQ(g_games[1].disc, tree + "/a.iso");
    EXPECT_EQ(os::ini_string(os::read_file(inst / "settings.ini").value_or(""), "gameb", "disc"), tree + "/a.iso");
    EXPECT_EQ(os::ini_string(os::read_file(inst / "settings.ini").value_or(""), "gamea", "disc"),
              inst / "discs/gamea.iso");
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(g_child.id, 0);  // chosen from the settings page: nothing starts
}

TEST_F(LauncherChooser, ThePicture) {
    fonts();
    start(tree + "/b.ISO");
    Canvas canvas;
    std::string error;
    ASSERT_TRUE(canvas_open(canvas, error)) << error;
    g_page = kChooserPage;
    paint(canvas);
    const auto at = [&](int x, int y) { return pixel_at(canvas, x, y); };
    // b.ISO (entry 4) is selected: the accent bar at its row's left edge, none on the others.
    EXPECT_EQ(at(30, 186 + 4 * 40 + 10), 0xDE1E18u);
    EXPECT_NE(at(30, 186 + 3 * 40 + 10), 0xDE1E18u);
    // The "*.iso" segment is chosen: filled with the accent, framed in F5F5F5; "All files" is framed in the accent.
    EXPECT_EQ(at(kChooserIsoSegment.left + 2, kChooserIsoSegment.top + 2), 0xDE1E18u);
    EXPECT_EQ(at(kChooserIsoSegment.left, kChooserIsoSegment.top + 10), 0xF5F5F5u);
    EXPECT_EQ(at(kChooserAllSegment.left, kChooserAllSegment.top + 10), 0xDE1E18u);
    EXPECT_NE(at(kChooserAllSegment.left + 2, kChooserAllSegment.top + 2), 0xDE1E18u);
    // The accent line under the title.
    EXPECT_EQ(at(300, 97), 0xDE1E18u);
    chooser_filter(g_chooser, true);
    paint(canvas);
    EXPECT_EQ(at(kChooserAllSegment.left + 2, kChooserAllSegment.top + 2), 0xDE1E18u);
    canvas_close(canvas);
}

}  // namespace
