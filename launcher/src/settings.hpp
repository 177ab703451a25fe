// The settings page of the selected game: the GRAPHICS tab with the launcher's options of the game
// (kept in settings.ini), and the P1 CONTROLS and P2 CONTROLS tabs with its controls (keys.ini):
// the rows, their drawing, the selection and its scrolling, changing values, keys and mouse.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "canvas.hpp"
#include "games.hpp"

namespace launcher {

enum Tab { kGraphicsTab = 0, kP1Tab = 1, kP2Tab = 2 };

extern int g_tab;      // a Tab
extern int g_player;   // 1 on P2 CONTROLS, else 0: whose controller is shown
extern int g_srow;     // the selected row; -1: the tab strip
extern int g_sscroll;  // the rows' scroll in design pixels, 0..the tab's largest
// A capture of a binding row (none: -1) and the tick at which it ends.
extern int g_capture;
extern std::uint32_t g_capture_until;
// Which bindings P1 CONTROLS shows and edits: 0 the controller's, 1 the keyboard's (the Show row).
extern int g_dev;
extern std::string g_cmsg;  // the status line; empty: none

extern const std::array<const char *, 3> k_tab_names;
extern const std::array<const char *, 7> k_look_names;
extern const std::array<const char *, 3> k_filter_names;

// The GRAPHICS rows.
enum GraphicsRow {
    kRowFullscreen = 0,
    kRowResolution,
    kRowVsync,
    kRowFramePacing,
    kRowLook,
    kRowFilter,
    kRow60Fps,
    kRowWidescreen,
    kRowHud,
    kRowMenus,
    kRowColor,
    kRowDither,
    kRowSmooth,
    kRowSkipIntro,
    kRowDisc,
    kRowBackGraphics,
};
// P1 CONTROLS begins with these two rows; its bindings follow.
constexpr int kRowDevice = 0;
constexpr int kRowShow = 1;

// Rows of a tab: 16, 28 or 26.
int row_count(int tab);
// The largest scroll of a tab: its last row's bottom minus 702.
int max_scroll(int tab);
// Where row r lies now: 112 + 68r - g_sscroll.
int row_y(int row);
// The binding a row of the tab shows, or -1 when it shows none.
int binding_of_row(int tab, int row);
// Whether the tab shows the keyboard's bindings (P1 CONTROLS with Show on Keyboard): captures then
// take keys and mouse buttons, and Delete and Reset act on the key lists.
bool keyboard_shown();
// Whether a GRAPHICS row can be changed for the game.
bool row_usable(const Game &game, int row);

// The rectangle of a tab's caption (widths measured with g_font_tab once).
Rect tab_rect(int tab);
// Hit test: -1 with the tab in `tab` on a tab; -2 outside the rows' band or off every row; else
// the row under the point.
int srow_at(int x, int y, int &tab);

// Paints the page of g_sel over what the canvas holds (its cover).
void paint_settings(Canvas &canvas);

// The selection moves by one row (+1 or -1), passing over unusable GRAPHICS rows, wrapping
// through the tab strip, and scrolls the row into view.
void smove(int step);
// The scroll that brings row r into view, by the rule that moving the selection uses.
void scroll_to_row(int row);
// Changes the selected item: 0 Enter, -1 left, +1 right.
void schange(int direction);
// Shows a tab, with the tab strip or its first row selected.
void set_tab(int tab, bool on_strip);
// Stores segment `segment` of a segment row of the current tab.
void sseg_set(int row, int segment);

// The settings page's keys, pointer, click and wheel (design coordinates; 120 a notch).
void settings_key(int keycode);
void settings_hover(int x, int y);
void settings_click(int x, int y);
void settings_wheel(int delta);

}  // namespace launcher
