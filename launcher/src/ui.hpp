// The launcher's user interface as state and steps, apart from the window that shows it: the
// pages (the game list here, the settings page and the disc-image chooser beside it), what keys,
// the mouse and the 16 ms tick do, the cover cross-fade, the window's sizing rule and the painting
// of the whole picture. Everything runs on the one UI thread; the window code feeds it events.
#pragma once

#include <cstdint>

#include "canvas.hpp"

namespace launcher {

// The pages.
enum Page : std::uint8_t { kListPage = 0, kSettingsPage = 1, kChooserPage = 2 };

extern std::uint8_t g_page;       // a Page
extern int g_sel;                 // the selected game, an index into g_games
extern int g_col;                 // the selected button of the selected game: 0 PLAY, 1 SETTINGS
extern int g_bg_to;               // the game whose cover is shown (fading in)
extern int g_bg_from;             // the game whose cover the new one fades in over
extern int g_fade;                // cross-fade progress 0..255; 255: no fade running
extern std::uint16_t g_pad_prev;  // controller buttons seen at the previous poll
extern bool g_ignore_up;          // the next left-button release is not a click
extern bool g_dirty;              // the picture must be painted again
extern bool g_quit;               // the launcher ends

// Sets every global of the interface to its state at start.
void ui_reset();
// Selects a game by key, hover or click: a different game starts the cross-fade to its cover.
void select_game(int index);

// A key press (an SDL key code) on whichever page shows.
void key(int keycode);
// The pointer moved to / the left button came up at design coordinates.
void hover(int x, int y);
void click(int x, int y);
// The wheel turned: 120 a notch, positive away from the user.
void wheel(int delta);
// The 16 ms tick: the runner watch while a run is under way, else the cross-fade, the end of a
// capture that has timed out, and the controllers.
void tick();

// Paints the whole design picture: black, the covers, then the page.
void paint(Canvas &canvas);
// A button: filled with the accent when selected and enabled, else black at alpha 100; an accent
// frame when enabled, a dark-accent one when not; the caption centred.
void draw_button(Canvas &canvas, const Rect &rect, const char *text, bool selected, bool enabled);

// Window sizing: the client keeps the 540:766 shape and is at least 400 high. `edge` is the edge or
// corner that moved.
enum class Edge { kLeft, kRight, kTop, kBottom, kTopLeft, kTopRight, kBottomLeft, kBottomRight };
struct ClientSize {
    int width = 0;
    int height = 0;
};
ClientSize sized_client(int width, int height, Edge edge);
// A position in the client (width x height) as a position in the 540 x 766 design picture.
void to_design(int &x, int &y, int client_width, int client_height);

}  // namespace launcher
