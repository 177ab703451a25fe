// PLAY with the fixture's fake runner: what happens before a start (not built, no disc image, a
// file that is no image, a failing preparation, a runner that cannot start), the window hidden
// while the game runs and shown when it ends, and the question after a start that failed.
#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chooser.hpp"
#include "launcher/ui_util.hpp"
#include "run.hpp"

namespace {

using namespace launcher;
using launcher_test::iso_bytes;
using launcher_test::put;
using launcher_test::UiTest;

class LauncherActivate : public UiTest {
protected:
    void TearDown() override {
        if (g_window != nullptr) SDL_DestroyWindow(g_window);
        g_window = nullptr;
        SDL_Quit();
    }
    // PLAY on game B (its runner ends as `how` says).
    void play(const std::string &how = "0") {
        put(inst / "root/build/run-how", how);
        g_sel = 1;
        g_col = 0;
        key(SDLK_RETURN);
    }
    // Runs the window's ticks until the run has ended (a minute at most, for a loaded machine).
    void until_ended() {
        for (int i = 0; i < 6000 && g_child.id != 0; ++i) {
            tick();
            ::usleep(10000);
        }
        ASSERT_EQ(g_child.id, 0) << "the fake runner did not end";
    }
    void window() {
        launcher_test::dummy_video();
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        g_window = SDL_CreateWindow("Corvid", 0, 0, 540, 766, 0);
        ASSERT_NE(g_window, nullptr) << SDL_GetError();
    }
    bool shown() const { return (SDL_GetWindowFlags(g_window) & SDL_WINDOW_SHOWN) != 0; }
};

TEST_F(LauncherActivate, AGameThatIsNotBuiltBeeps) {
    std::filesystem::remove(inst / "root/build/kestrel");
    launcher::startup(inst.dir());
    ASSERT_FALSE(g_games[1].built);
    play();
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(g_page, kListPage);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(g_child.id, 0);
}

TEST_F(LauncherActivate, NoDiscImageOpensTheChooserAtOnce) {
    for (const std::string &disc : {inst / "discs/deleted.iso", std::string()}) {
        ui_reset();
        g_games[1].disc = disc;
        play();
        EXPECT_EQ(g_page, kChooserPage);
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(g_child.id, 0);
    }
    // Cancelled: back on the list, nothing started.
    key(SDLK_ESCAPE);
    EXPECT_EQ(g_page, kListPage);
    EXPECT_EQ(g_child.id, 0);
    EXPECT_EQ(beeps, 0);
}

TEST_F(LauncherActivate, AFileThatIsNoImageIsExplainedThenTheChooserOpensOnIt) {
    put(inst / "discs/plain.iso", iso_bytes(false));
    g_games[1].disc = inst / "discs/plain.iso";
    play();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Game B");
    EXPECT_EQ(boxes[0].text,
              "plain.iso is not a plain .iso disc image, so the game cannot read it.\n"
              "\n"
              "The game is on a CD: a .chd can be unpacked with MAME's chdman:\n"
              "    chdman extractcd -i \"game.chd\" -o \"game.cue\" -ob \"game.iso\"\n"
              "\n"
              "Then choose the .iso.");
    ASSERT_EQ(g_page, kChooserPage);
    EXPECT_EQ(g_chooser.folder, inst / "discs");
    EXPECT_EQ(g_chooser.entries.at(g_chooser.sel).name, "plain.iso");
    // The image chosen there is stored and the game starts.
    ASSERT_TRUE(chooser_open(g_chooser, inst / "discs", "gameb.iso"));
    key(SDLK_RETURN);
    EXPECT_EQ(g_games[1].disc, inst / "discs/gameb.iso");
    EXPECT_NE(g_child.id, 0);
    EXPECT_EQ(g_page, kListPage);
    until_ended();
}

TEST_F(LauncherActivate, AFailingPreparationShowsItsMessage) {
    std::filesystem::remove(inst / "root/games/gameb/patches.txt");
    play();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Game B");
    EXPECT_EQ(boxes[0].text, "games/gameb/patches.txt is missing: rebuild the game with port.sh.");
    EXPECT_EQ(g_child.id, 0);
}

TEST_F(LauncherActivate, ARunnerThatCannotStart) {
    ASSERT_EQ(::chmod((inst / "root/build/kestrel").c_str(), 0644), 0);
    play();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Could not start the game.");
    EXPECT_FALSE(boxes[0].yes_no);
    EXPECT_EQ(g_child.id, 0);
}

TEST_F(LauncherActivate, TheWindowHidesWhileTheGameRuns) {
    window();
    ASSERT_TRUE(shown());
    play("0");
    ASSERT_NE(g_child.id, 0);
    EXPECT_FALSE(shown());
    // While it runs PLAY starts nothing more, and the tick only watches the run.
    const long child = g_child.id;
    key(SDLK_RETURN);
    EXPECT_EQ(g_child.id, child);
    until_ended();
    EXPECT_TRUE(shown());
    EXPECT_TRUE(boxes.empty());  // code 0: nothing to say
}

TEST_F(LauncherActivate, AStartThatFailedOffersAnotherDiscImage) {
    window();
    for (bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        ui_reset();
        boxes.clear();
        answers = {yes};
        play("1");
        until_ended();
        EXPECT_TRUE(shown());
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].yes_no);
        EXPECT_EQ(boxes[0].caption, "Game B");
        EXPECT_TRUE(boxes[0].text.starts_with("The game stopped as it started (code 1).")) << boxes[0].text;
        EXPECT_TRUE(boxes[0].text.ends_with("Choose a different disc image?\n(" + inst / "discs/gameb.iso" + ")"));
        // No: back on the list. Yes: the chooser, on the disc image; the game does not start again.
        EXPECT_EQ(g_page, yes ? kChooserPage : kListPage);
        EXPECT_EQ(g_child.id, 0);
        if (yes) {
            EXPECT_EQ(g_chooser.entries.at(g_chooser.sel).name, "gameb.iso");
            key(SDLK_RETURN);
            EXPECT_EQ(g_page, kListPage);
            EXPECT_EQ(g_child.id, 0);
        }
    }
}

}  // namespace
