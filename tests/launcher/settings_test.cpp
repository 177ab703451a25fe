// The settings page: moving the selection past dimmed rows and through the tab strip, scrolling,
// changing values (each change written to settings.ini), the tab keys, the pointer and the wheel,
// and the Show row of P1 CONTROLS.
#include "settings.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include "controls.hpp"
#include "launcher/ui_util.hpp"
#include "os/os.hpp"

namespace {

using namespace launcher;
using launcher_test::get;
using launcher_test::UiTest;

class LauncherSettings : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        g_page = kSettingsPage;  // game 0 (Game A): options folder, menus43.txt, widescreen on
        set_tab(kGraphicsTab, false);
    }
    Game &game() { return g_games[0]; }
    // The value of a key of game A's settings.ini section, or "(none)".
    std::string ini(const char *key) {
        return os::ini_string(os::read_file(inst / "settings.ini").value_or(""), "gamea", key).value_or("(none)");
    }
    void select(int row) {
        g_srow = row;
        scroll_to_row(row);
    }
};

TEST_F(LauncherSettings, DimmedRowsArePassedOver) {
    // Without an options folder the patch rows 6 to 9 are dimmed.
    game().has_options = false;
    select(kRowFilter);
    key(SDLK_DOWN);
    EXPECT_EQ(g_srow, kRowColor);
    key(SDLK_UP);
    EXPECT_EQ(g_srow, kRowFilter);
    // With 32-bit colour Dithering is dimmed: passed over both ways, a click selects it and beeps.
    game().has_options = true;
    game().truecolor = 1;
    select(kRowColor);
    key(SDLK_DOWN);
    EXPECT_EQ(g_srow, kRowSmooth);
    key(SDLK_UP);
    EXPECT_EQ(g_srow, kRowColor);
    const std::string before = get(inst / "settings.ini");
    settings_click(100, row_y(kRowDither) + 30);
    EXPECT_EQ(g_srow, kRowDither);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(game().dither, 1);
    EXPECT_EQ(get(inst / "settings.ini"), before);
    // Keys on a dimmed row beep whatever the direction; hovering it does not select it.
    keys({SDLK_LEFT, SDLK_RIGHT, SDLK_RETURN});
    EXPECT_EQ(beeps, 4);
    select(kRowSmooth);
    settings_hover(100, row_y(kRowDither) + 30);
    EXPECT_EQ(g_srow, kRowSmooth);
    settings_hover(100, row_y(kRowColor) + 30);
    EXPECT_EQ(g_srow, kRowColor);
}

TEST_F(LauncherSettings, ChangingValues) {
    struct Case {
        int row;
        int *option;
        int start;
        int key;
        int want;
        const char *ini_key;
    };
    Game &g = game();
    const Case cases[] = {
        {kRowFullscreen, &g.fullscreen, 1, SDLK_RIGHT, 1, "fullscreen"},  // already on: stays on, still written
        {kRowFullscreen, &g.fullscreen, 1, SDLK_RETURN, 0, "fullscreen"},
        {kRowFullscreen, &g.fullscreen, 1, SDLK_LEFT, 0, "fullscreen"},
        {kRowVsync, &g.vsync, 0, SDLK_SPACE, 1, "vsync"},
        {kRowResolution, &g.scale, 1, SDLK_LEFT, 1, "scale"},    // 1x stays
        {kRowResolution, &g.scale, 4, SDLK_RIGHT, 4, "scale"},   // 4x stays
        {kRowResolution, &g.scale, 4, SDLK_RETURN, 1, "scale"},  // Enter wraps
        {kRowResolution, &g.scale, 2, SDLK_RIGHT, 3, "scale"},
        {kRowLook, &g.look, 6, SDLK_RETURN, 0, "look"},  // FSR wraps to Crisp
        {kRowLook, &g.look, 0, SDLK_LEFT, 6, "look"},    // and back
        {kRowLook, &g.look, 2, SDLK_RIGHT, 3, "look"},
        {kRowFilter, &g.texfilter, 2, SDLK_RETURN, 0, "texfilter"},
        {kRowFilter, &g.texfilter, 0, SDLK_LEFT, 2, "texfilter"},
        {kRowMenus, &g.menus43, 1, SDLK_RIGHT, 0, "menus43"},  // segment 0 is 4:3, on
        {kRowMenus, &g.menus43, 0, SDLK_RETURN, 1, "menus43"},
        {kRowColor, &g.truecolor, 0, SDLK_RIGHT, 1, "truecolor"},
        {kRowColor, &g.truecolor, 1, SDLK_RETURN, 0, "truecolor"},
        {kRowSkipIntro, &g.skipintro, 0, SDLK_RIGHT, 1, "skipintro"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " from " << c.start << " key " << SDL_GetKeyName(c.key));
        std::filesystem::remove(inst / "settings.ini");  // each change writes the section anew
        *c.option = c.start;
        select(c.row);
        key(c.key);
        EXPECT_EQ(*c.option, c.want);
        EXPECT_EQ(ini(c.ini_key), std::to_string(c.want));
        EXPECT_EQ(ini("dither"), "1");  // the whole section of options, not the one key
    }
    EXPECT_EQ(beeps, 0);
}

TEST_F(LauncherSettings, TheTabStrip) {
    // On P2 CONTROLS Enter goes round to GRAPHICS and Right does nothing; on GRAPHICS Left does nothing.
    set_tab(kP2Tab, true);
    key(SDLK_RIGHT);
    EXPECT_EQ(g_tab, kP2Tab);
    key(SDLK_RETURN);
    EXPECT_EQ(g_tab, kGraphicsTab);
    EXPECT_EQ(g_srow, -1);
    key(SDLK_LEFT);
    EXPECT_EQ(g_tab, kGraphicsTab);
    keys({SDLK_RIGHT, SDLK_RIGHT});
    EXPECT_EQ(g_tab, kP2Tab);
    EXPECT_EQ(g_player, 1);
    // Up from row 0 selects the strip and resets the scroll; Up again wraps to BACK, its top at 642.
    set_tab(kGraphicsTab, false);
    g_sscroll = 30;
    key(SDLK_UP);
    EXPECT_EQ(g_srow, -1);
    EXPECT_EQ(g_sscroll, 0);
    key(SDLK_UP);
    EXPECT_EQ(g_srow, kRowBackGraphics);
    EXPECT_EQ(g_sscroll, 490);
    key(SDLK_DOWN);  // and wraps back to the strip
    EXPECT_EQ(g_srow, -1);
    // Page Up on GRAPHICS stays there but starts it again: on the strip when it was selected...
    g_sscroll = 100;
    key(SDLK_PAGEUP);
    EXPECT_EQ(g_tab, kGraphicsTab);
    EXPECT_EQ(g_srow, -1);
    EXPECT_EQ(g_sscroll, 0);
    // ...else on row 0; Page Down goes on to P1 CONTROLS, then P2, not past it.
    select(5);
    key(SDLK_PAGEUP);
    EXPECT_EQ(g_srow, 0);
    keys({SDLK_PAGEDOWN, SDLK_PAGEDOWN, SDLK_PAGEDOWN});
    EXPECT_EQ(g_tab, kP2Tab);
    // Esc and Backspace go back to the game list with SETTINGS chosen.
    for (int k : {SDLK_ESCAPE, SDLK_BACKSPACE}) {
        g_page = kSettingsPage;
        g_col = 0;
        key(k);
        EXPECT_EQ(g_page, kListPage);
        EXPECT_EQ(g_col, 1);
    }
    // So does Enter on BACK, but not Left or Right there.
    g_page = kSettingsPage;
    set_tab(kGraphicsTab, false);
    select(kRowBackGraphics);
    keys({SDLK_LEFT, SDLK_RIGHT});
    EXPECT_EQ(g_page, kSettingsPage);
    key(SDLK_RETURN);
    EXPECT_EQ(g_page, kListPage);
}

TEST_F(LauncherSettings, ScrollingFollowsTheSelection) {
    // Down through GRAPHICS: rows up to 7 need no scroll, row 8's top comes to 642, and so on.
    const int want[] = {0, 0, 0, 0, 0, 0, 0, 0, 14, 82, 150, 218, 286, 354, 422, 490};
    set_tab(kGraphicsTab, true);
    for (int r = 0; r < row_count(kGraphicsTab); ++r) {
        key(SDLK_DOWN);
        EXPECT_EQ(g_srow, r);
        EXPECT_EQ(g_sscroll, want[r]) << "row " << r;
    }
    // Going up, a row above the band scrolls so that its top comes to 110 (even row 0, whose top
    // then stands 2 pixels higher than with no scroll).
    for (int r = 14; r >= 0; --r) {
        const int before = g_sscroll;
        key(SDLK_UP);
        EXPECT_EQ(g_srow, r);
        if (g_sscroll != before) EXPECT_EQ(row_y(r), 110) << "row " << r;
        EXPECT_GE(row_y(r), 110) << "row " << r;
    }
    EXPECT_EQ(g_sscroll, 2);
}

TEST_F(LauncherSettings, TheWheelStopsAtTheLastRow) {
    struct Case {
        int tab, largest;
    };
    for (const Case &c : {Case{kGraphicsTab, 492}, Case{kP1Tab, 1308}, Case{kP2Tab, 1172}}) {
        set_tab(c.tab, false);
        EXPECT_EQ(max_scroll(c.tab), c.largest);
        settings_wheel(-120);  // one notch towards the user: one row down
        EXPECT_EQ(g_sscroll, 68);
        for (int i = 0; i < 40; ++i) settings_wheel(-120);
        EXPECT_EQ(g_sscroll, c.largest) << "tab " << c.tab;
        settings_wheel(60);  // half a notch: 34 pixels
        EXPECT_EQ(g_sscroll, c.largest - 34);
        for (int i = 0; i < 40; ++i) settings_wheel(120);
        EXPECT_EQ(g_sscroll, 0);
    }
}

TEST_F(LauncherSettings, ThePointer) {
    fonts();
    // A click on a segment stores it and writes settings.ini.
    settings_click(336 + 42 * 2 + 5, row_y(kRowResolution) + 20);  // the third segment, 3x
    EXPECT_EQ(g_srow, kRowResolution);
    EXPECT_EQ(game().scale, 3);
    EXPECT_EQ(ini("scale"), "3");
    // Elsewhere on the row the click is Enter.
    settings_click(100, row_y(kRowResolution) + 20);
    EXPECT_EQ(game().scale, 4);
    // A click on the BACK row beside its button hits nothing; on the button it goes back.
    settings_wheel(-120 * 10);
    const int back = row_y(kRowBackGraphics);
    int tab = -5;
    EXPECT_EQ(srow_at(100, back + 30, tab), -2);
    EXPECT_EQ(srow_at(360, back + 30, tab), -2);
    settings_click(100, back + 30);
    EXPECT_EQ(g_page, kSettingsPage);
    settings_click(200, back + 30);
    EXPECT_EQ(g_page, kListPage);
    // Rows are hit only within the band 104..709.
    g_page = kSettingsPage;
    set_tab(kGraphicsTab, false);
    EXPECT_EQ(srow_at(100, 103, tab), -2);
    EXPECT_EQ(srow_at(100, 112, tab), 0);
    // On a tab: hover selects the current tab's strip only; a click shows the tab with the strip selected.
    const Rect p1 = tab_rect(kP1Tab);
    EXPECT_EQ(srow_at(p1.left + 1, 40, tab), -1);
    EXPECT_EQ(tab, kP1Tab);
    settings_hover(p1.left + 1, 40);
    EXPECT_EQ(g_srow, 0);
    settings_hover(tab_rect(kGraphicsTab).left + 1, 40);
    EXPECT_EQ(g_srow, -1);
    settings_click(p1.left + 1, 40);
    EXPECT_EQ(g_tab, kP1Tab);
    EXPECT_EQ(g_srow, -1);
    // Hovering a controls row selects it (every row there can be used).
    settings_hover(100, row_y(5) + 10);
    EXPECT_EQ(g_srow, 5);
}

TEST_F(LauncherSettings, TheDiscImageRowOpensTheChooser) {
    select(kRowDisc);
    keys({SDLK_LEFT, SDLK_RIGHT});
    EXPECT_EQ(g_page, kSettingsPage);
    key(SDLK_RETURN);
    EXPECT_EQ(g_page, kChooserPage);
    key(SDLK_ESCAPE);  // cancelled: back on the settings page, nothing changed
    EXPECT_EQ(g_page, kSettingsPage);
    EXPECT_EQ(game().disc, inst / "discs/gamea.iso");
}

TEST_F(LauncherSettings, TheShowRowOfP1Controls) {
    // Show picks the bindings shown and writes nothing (Device, bindings and Reset: controls_edit_test).
    set_tab(kP1Tab, false);
    EXPECT_EQ(g_dev, 0);
    select(kRowShow);
    key(SDLK_RETURN);
    EXPECT_EQ(g_dev, 1);
    key(SDLK_RIGHT);
    EXPECT_EQ(g_dev, 1);
    key(SDLK_LEFT);
    EXPECT_EQ(g_dev, 0);
    g_sscroll = 40;
    key(SDLK_RIGHT);
    EXPECT_EQ(g_dev, 1);
    EXPECT_EQ(g_sscroll, 0);
    fonts();
    settings_click(288 + 10, row_y(kRowShow) + 20);  // the Controller segment
    EXPECT_EQ(g_dev, 0);
    settings_click(396 + 10, row_y(kRowShow) + 20);
    EXPECT_EQ(g_dev, 1);
    EXPECT_FALSE(os::exists(inst / "root/games/gamea/keys.ini"));  // Show writes nothing
    // P1's rows: Device, Show, the 24 bindings, Reset, BACK; P2's: the bindings, Reset, BACK.
    EXPECT_EQ(row_count(kP1Tab), 28);
    EXPECT_EQ(binding_of_row(kP1Tab, 1), -1);
    EXPECT_EQ(binding_of_row(kP1Tab, 2), 0);
    EXPECT_EQ(binding_of_row(kP1Tab, 25), 23);
    EXPECT_EQ(binding_of_row(kP1Tab, 26), -1);
    EXPECT_EQ(binding_of_row(kP2Tab, 0), 0);
    EXPECT_EQ(binding_of_row(kP2Tab, 24), -1);
}

}  // namespace
