// The game list as state: its keys, the selection and the cover cross-fade, the window's sizing
// rule, pointer positions in design coordinates, hover and click, and its picture.
#include <SDL.h>
#include <gtest/gtest.h>

#include "launcher/ui_util.hpp"
#include "settings.hpp"
#include "ui.hpp"

namespace {

using namespace launcher;
using launcher_test::UiTest;

class LauncherList : public UiTest {
protected:
    // A table of `count` games (the fixture's two, repeated).
    void games(int count) {
        for (int i = g_count; i < count; ++i) g_games[i] = g_games[i % 2];
        g_count = count;
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) tick();
    }
};

TEST_F(LauncherList, Keys) {
    struct Case {
        int key;
        int sel, col;  // after the key, from game 0 and PLAY
        bool quit, repaint;
    };
    const Case cases[] = {
        {SDLK_TAB, 0, 1, false, true}, {SDLK_RIGHT, 0, 1, false, true}, {SDLK_LEFT, 0, 0, false, true},
        {SDLK_UP, 2, 0, false, true},  {SDLK_DOWN, 1, 0, false, true},  {SDLK_ESCAPE, 0, 0, true, true},
        {SDLK_a, 0, 0, false, false},  {SDLK_F5, 0, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(SDL_GetKeyName(c.key));
        ui_reset();
        games(3);
        g_dirty = false;
        key(c.key);
        EXPECT_EQ(g_sel, c.sel);
        EXPECT_EQ(g_col, c.col);
        EXPECT_EQ(g_quit, c.quit);
        EXPECT_EQ(g_dirty, c.repaint);
        EXPECT_EQ(g_page, kListPage);
    }
    // Tab flips back; Up and Down wrap both ways.
    ui_reset();
    games(3);
    keys({SDLK_TAB, SDLK_TAB});
    EXPECT_EQ(g_col, 0);
    keys({SDLK_DOWN, SDLK_DOWN, SDLK_DOWN});
    EXPECT_EQ(g_sel, 0);
    // Enter and Space act on the chosen button: SETTINGS opens the settings page.
    for (int k : {SDLK_RETURN, SDLK_SPACE, SDLK_KP_ENTER}) {
        ui_reset();
        keys({SDLK_DOWN, SDLK_RIGHT, k});
        EXPECT_EQ(g_page, kSettingsPage);
        EXPECT_EQ(g_tab, kGraphicsTab);
        EXPECT_EQ(g_srow, 0);
        EXPECT_EQ(g_sel, 1);
    }
}

TEST_F(LauncherList, OneGameStartsNoFade) {
    games(1);
    keys({SDLK_UP, SDLK_DOWN, SDLK_DOWN});
    EXPECT_EQ(g_sel, 0);
    EXPECT_EQ(g_fade, 255);
    EXPECT_EQ(g_bg_to, 0);
}

TEST_F(LauncherList, TheCrossFade) {
    games(3);
    key(SDLK_DOWN);
    EXPECT_EQ(g_bg_from, 0);
    EXPECT_EQ(g_bg_to, 1);
    EXPECT_EQ(g_fade, 0);
    // A second change within five ticks keeps the older cover underneath.
    ticks(5);
    EXPECT_EQ(g_fade, 125);
    key(SDLK_DOWN);
    EXPECT_EQ(g_bg_from, 0);
    EXPECT_EQ(g_bg_to, 2);
    EXPECT_EQ(g_fade, 0);
    // A fade takes 11 ticks; at its end the new cover is the one underneath.
    ticks(10);
    EXPECT_EQ(g_fade, 250);
    EXPECT_EQ(g_bg_from, 0);
    ticks(1);
    EXPECT_EQ(g_fade, 255);
    EXPECT_EQ(g_bg_from, 2);
    // After six ticks (past half way) a change puts the fading cover underneath.
    key(SDLK_UP);
    ticks(6);
    key(SDLK_UP);
    EXPECT_EQ(g_bg_from, 1);
    EXPECT_EQ(g_bg_to, 0);
    // Selecting the cover already fading in restarts nothing.
    select_game(0);
    EXPECT_EQ(g_fade, 0);
    ticks(3);
    select_game(0);
    EXPECT_EQ(g_fade, 75);
}

TEST_F(LauncherList, SizingKeepsTheShapeAndA400PixelFloor) {
    struct Case {
        int w, h;
        Edge edge;
        int want_w, want_h;
    };
    const Case cases[] = {
        {1080, 500, Edge::kRight, 1080, 1532},  // a side edge sets the height from the width
        {1080, 500, Edge::kLeft, 1080, 1532},
        {700, 1000, Edge::kBottom, 704, 1000},  // the top or bottom edge keeps the height
        {700, 1000, Edge::kTop, 704, 1000},
        {1080, 900, Edge::kBottomRight, 1080, 1532},  // a corner takes the larger height
        {300, 1200, Edge::kTopLeft, 845, 1200},
        {300, 1200, Edge::kTopRight, 845, 1200},
        {1080, 900, Edge::kBottomLeft, 1080, 1532},
        {540, 300, Edge::kBottom, 281, 400},  // never below 400
        {200, 766, Edge::kRight, 281, 400},
        {540, 400, Edge::kBottom, 281, 400},
        {540, 401, Edge::kBottom, 282, 401},
        {540, 766, Edge::kRight, 540, 766},
    };
    for (const Case &c : cases) {
        const ClientSize s = sized_client(c.w, c.h, c.edge);
        EXPECT_EQ(s.width, c.want_w) << c.w << " x " << c.h << " edge " << static_cast<int>(c.edge);
        EXPECT_EQ(s.height, c.want_h) << c.w << " x " << c.h << " edge " << static_cast<int>(c.edge);
    }
}

TEST_F(LauncherList, PointerPositionsInDesignCoordinates) {
    struct Case {
        int cw, ch, x, y, want_x, want_y;
    };
    const Case cases[] = {
        {540, 766, 100, 200, 100, 200}, {1080, 1532, 200, 400, 100, 200}, {270, 383, 50, 100, 100, 200},
        {600, 700, 300, 350, 270, 383}, {600, 700, 599, 699, 539, 764},   {0, 766, 50, 60, 50, 60},
        {540, 0, 50, 60, 50, 60},
    };
    for (const Case &c : cases) {
        int x = c.x, y = c.y;
        to_design(x, y, c.cw, c.ch);
        EXPECT_EQ(x, c.want_x) << c.cw << " x " << c.ch;
        EXPECT_EQ(y, c.want_y) << c.cw << " x " << c.ch;
    }
}

TEST_F(LauncherList, HoverAndClick) {
    // Two games: panels at 568 and 638, buttons 11 below their tops.
    hover(100, 650);  // on game 1's panel
    EXPECT_EQ(g_sel, 1);
    EXPECT_EQ(g_fade, 0);
    g_dirty = false;
    hover(100, 650);  // the same game again: nothing
    EXPECT_FALSE(g_dirty);
    hover(450, 590);  // on game 0's SETTINGS button
    EXPECT_EQ(g_sel, 0);
    EXPECT_EQ(g_col, 1);
    hover(300, 600);  // on its PLAY button
    EXPECT_EQ(g_col, 0);
    click(10, 10);  // a release off every button does nothing
    EXPECT_EQ(g_page, kListPage);
    click(450, 660);  // SETTINGS of game 1
    EXPECT_EQ(g_sel, 1);
    EXPECT_EQ(g_col, 1);
    EXPECT_EQ(g_page, kSettingsPage);
}

TEST_F(LauncherList, TheReleaseOfABoundLeftButtonIsNoClick) {
    fonts();  // the tabs' places come from their captions' widths
    for (int page : {kListPage, kSettingsPage}) {
        SCOPED_TRACE(page);
        ui_reset();
        g_page = static_cast<std::uint8_t>(page);
        g_ignore_up = true;
        const int x = page == kListPage ? 450 : 100, y = page == kListPage ? 660 : 50;  // SETTINGS / a tab
        click(x, y);
        EXPECT_FALSE(g_ignore_up);
        EXPECT_EQ(g_page, page);
        EXPECT_EQ(g_srow, 0);
        click(x, y);  // the next release clicks
        if (page == kListPage) EXPECT_EQ(g_page, kSettingsPage);
        if (page == kSettingsPage) EXPECT_EQ(g_srow, -1);
    }
}

TEST_F(LauncherList, ThePicture) {
    fonts();
    Canvas canvas;
    std::string error;
    ASSERT_TRUE(canvas_open(canvas, error)) << error;
    key(SDLK_DOWN);  // game 1: no cover of its own, fading in over game 0's
    ticks(11);
    paint(canvas);
    // Game 1 selected: the accent bar at its panel's left edge, PLAY filled with the accent.
    EXPECT_EQ(pixel_at(canvas, 30, 670), 0xDE1E18u);
    EXPECT_EQ(pixel_at(canvas, 298, 651), 0xDE1E18u);
    EXPECT_NE(pixel_at(canvas, 30, 600), 0xDE1E18u);   // game 0: no bar
    EXPECT_EQ(pixel_at(canvas, 296, 590), 0xDE1E18u);  // its PLAY's frame
    // The band's accent line above the first panel, at 686 - 70n.
    EXPECT_EQ(pixel_at(canvas, 5, 547), 0xDE1E18u);
    // Game 1 has no cover: after the fade the picture above the band is black under the dimming.
    EXPECT_EQ(pixel_at(canvas, 5, 5), 0u);
    // Game 0 again: its cover (the gradient) shows through once the fade is over.
    key(SDLK_UP);
    ticks(11);
    paint(canvas);
    EXPECT_NE(pixel_at(canvas, 5, 5), 0u);
    canvas_close(canvas);
}

}  // namespace
