// The interface's state and the game list page: keys, pointer, the cross-fade, sizing, painting.
#include "ui.hpp"

#include <SDL.h>

#include "activate.hpp"
#include "chooser.hpp"
#include "games.hpp"
#include "os/os.hpp"
#include "pad.hpp"
#include "run.hpp"
#include "settings.hpp"

namespace launcher {

// Holds the launcher's state and routes input, ticks and painting to the page that g_page names.
// key(), hover(), click() and paint() choose with the same test, and the settings page counts only
// while there is a game, so with an empty list input and picture both fall back to the list. List
// handlers change the globals and raise g_dirty; the window loop paints later. select_game()
// starts a cover fade that tick() advances and paint() blends. Painting and hit tests share one
// set of rectangles.
std::uint8_t g_page = kListPage;
int g_sel = 0;
int g_col = 0;
int g_bg_to = 0;
int g_bg_from = 0;
int g_fade = 255;
std::uint16_t g_pad_prev = 0;
bool g_ignore_up = false;
bool g_dirty = true;
bool g_quit = false;

namespace {

constexpr int kPanelLeft = 28;
constexpr int kPanelRight = 512;
constexpr int kPanelHeight = 62;
constexpr int kPanelPitch = 70;
// From 0 a fade reaches 250 in ten ticks and ends at 255 on the eleventh, about 176 ms.
constexpr int kFadeStep = 25;

// The top of game i's panel: the last game's panel lies at 638, earlier ones stack upwards.
int panel_top(int i) { return 708 - kPanelPitch * (g_count - i); }

// Panels 62 high at a pitch of 70 leave gaps of 8. With three games the tops are 498, 568 and 638,
// and the last panel ends at 700, clear of the footer at 716.
Rect panel_rect(int i) { return Rect{kPanelLeft, panel_top(i), kPanelRight, panel_top(i) + kPanelHeight}; }
Rect play_rect(int i) { return Rect{296, panel_top(i) + 11, 394, panel_top(i) + 51}; }
Rect settings_button_rect(int i) { return Rect{402, panel_top(i) + 11, 500, panel_top(i) + 51}; }

// The game and the button (0 PLAY, 1 SETTINGS) under the point; false when it is on none.
bool button_at(int x, int y, int &game, int &column) {
    // On a miss game and column keep their old values, so callers must go by the result.
    for (int i = 0; i < g_count; ++i) {
        if (play_rect(i).contains(x, y) || settings_button_rect(i).contains(x, y)) {
            game = i;
            column = play_rect(i).contains(x, y) ? 0 : 1;
            return true;
        }
    }
    return false;
}

void list_key(int keycode) {
    switch (keycode) {
        case SDLK_TAB: g_col = g_col == 0 ? 1 : 0; break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_SPACE: activate(); break;
        case SDLK_ESCAPE: g_quit = true; break;
        case SDLK_LEFT: g_col = 0; break;
        case SDLK_RIGHT: g_col = 1; break;
        case SDLK_UP:
            // Adding g_count - 1 steps back without going negative: from game 0 of 3, 2 % 3 gives
            // 2. The test keeps an empty list from a division by zero.
            if (g_count > 0) select_game((g_sel + g_count - 1) % g_count);
            break;
        case SDLK_DOWN:
            if (g_count > 0) select_game((g_sel + 1) % g_count);
            break;
        default: return;  // nothing to repaint
    }
    g_dirty = true;
}

void list_hover(int x, int y) {
    for (int i = 0; i < g_count; ++i)
        if (i != g_sel && panel_rect(i).contains(x, y)) select_game(i);
    int game = 0, column = 0;
    if (button_at(x, y, game, column) && column != g_col) {
        g_col = column;
        g_dirty = true;
    }
}

void list_click(int x, int y) {
    int game = 0, column = 0;
    if (!button_at(x, y, game, column)) return;
    // activate() takes no arguments, so the button under the pointer must become the selection
    // first.
    select_game(game);
    g_col = column;
    activate();
}

// What the window does for a step of the chooser.
void chooser_answer(ChooserStep step, const std::string &chosen = "") {
    switch (step) {
        case ChooserStep::kChosen: disc_chosen(chosen); break;
        case ChooserStep::kCancelled: disc_cancelled(); break;
        case ChooserStep::kRefused: g_beep(); break;
        case ChooserStep::kRepaint: g_dirty = true; break;
        case ChooserStep::kNothing: break;
    }
}

void paint_list(Canvas &canvas) {
    const int n = g_count;
    fill(canvas, Rect{0, 0, kDesignWidth, kDesignHeight}, kBlack, 70);
    // The dark band starts 22 above the first panel: at 476 with three games, whose first panel
    // lies at 498.
    const int band = 686 - kPanelPitch * n;
    fill(canvas, Rect{0, band, kDesignWidth, kDesignHeight}, kBlack, 75);
    fill(canvas, Rect{0, band, kDesignWidth, band + 3}, kAccent);
    for (int i = 0; i < n; ++i) {
        const Game &game = g_games[i];
        const int t = panel_top(i);
        const bool selected = i == g_sel;
        if (selected)
            fill(canvas, panel_rect(i), kDarkAccent, 95);
        else
            fill(canvas, panel_rect(i), kBlack, 75);
        if (selected) fill(canvas, Rect{kPanelLeft, t, kPanelLeft + 5, t + kPanelHeight}, kAccent);
        draw_text(canvas, g_font_item, game.name, Rect{46, t + 4, 284, t + 36}, game.built ? kText : kSecondary);
        draw_text(canvas, g_font_small, game.built ? std::string_view(game.subtitle) : "Not built",
                  Rect{46, t + 36, 284, t + 58}, kSecondary);
        draw_button(canvas, play_rect(i), "PLAY", selected && g_col == 0, game.built);
        draw_button(canvas, settings_button_rect(i), "SETTINGS", selected && g_col == 1, true);
    }
    if (n == 0)
        draw_text(canvas, g_font_item, "games.txt is missing or empty.", Rect{28, 363, 512, 403}, kText,
                  Align::kCenter);
    fill(canvas, Rect{0, 716, kDesignWidth, kDesignHeight}, kBlack, 140);
    draw_text(canvas, g_font_small, "Arrows to choose   Enter or A to select   Esc or B to quit",
              Rect{28, 722, 512, 752}, kSecondary);
}

}  // namespace

void ui_reset() {
    g_page = kListPage;
    g_sel = g_col = g_bg_to = g_bg_from = 0;
    g_fade = 255;
    g_pad_prev = 0;
    g_ignore_up = false;
    g_dirty = true;
    g_quit = false;
    g_tab = kGraphicsTab;
    g_player = g_srow = g_sscroll = 0;
    g_capture = -1;
    g_capture_until = 0;
    g_dev = 0;
    g_cmsg.clear();
}

void select_game(int index) {
    if (index != g_bg_to) {
        // A change while the last fade is not yet half done keeps the older picture underneath.
        if (g_fade >= 128) g_bg_from = g_bg_to;
        // g_bg_from must be taken before this line overwrites g_bg_to. On the way from A to B,
        // choosing C at fade 100 fades C in over A; at fade 150, over B.
        g_bg_to = index;
        g_fade = 0;
    }
    g_sel = index;
    g_dirty = true;
}

void key(int keycode) {
    if (g_page == kChooserPage) {
        std::string chosen;
        const ChooserStep step = chooser_key(g_chooser, keycode, chosen);
        chooser_answer(step, chosen);
    } else if (g_page == kSettingsPage && g_count > 0) {
        settings_key(keycode);
    } else {
        list_key(keycode);
    }
}

void hover(int x, int y) {
    if (g_page == kChooserPage) {
        chooser_answer(chooser_hover(g_chooser, x, y));
    } else if (g_page == kSettingsPage && g_count > 0) {
        settings_hover(x, y);
    } else {
        list_hover(x, y);
    }
}

void click(int x, int y) {
    // One release uses the flag up, whatever page shows: a press taken as a key binding must not
    // also click what lies under the pointer.
    if (g_ignore_up) {
        g_ignore_up = false;
        return;
    }
    if (g_page == kChooserPage) {
        std::string chosen;
        const ChooserStep step = chooser_click(g_chooser, x, y, chosen);
        chooser_answer(step, chosen);
    } else if (g_page == kSettingsPage && g_count > 0) {
        settings_click(x, y);
    } else {
        list_click(x, y);
    }
}

void wheel(int delta) {
    if (g_page == kChooserPage) {
        // The chooser counts whole notches, so 240 becomes 2; the settings page gets the delta
        // itself.
        chooser_answer(chooser_wheel(g_chooser, delta / 120));
    } else if (g_page == kSettingsPage && g_count > 0) {
        settings_wheel(delta);
    }
}

void tick() {
    if (g_child.id != 0) {
        watch_tick();
        return;
    }
    if (g_fade <= 254) {
        // From 229 or less a step of 25 stays below 255; above that the fade is closed at exactly
        // 255, the value that stops this branch.
        if (g_fade > 229) {
            g_fade = 255;
            g_bg_from = g_bg_to;  // the fade has ended
        } else {
            g_fade += kFadeStep;
        }
        g_dirty = true;
    }
    // The signed difference survives the wrap of the 32-bit tick: an end at 0xFFFFFFF0 and a tick
    // of 0x10 differ by 32, which counts as past.
    if (g_capture >= 0 && static_cast<std::int32_t>(os::tick_ms() - g_capture_until) > 0) {
        g_capture = -1;
        g_dirty = true;
    }
    pad_poll();
}

void paint(Canvas &canvas) {
    clip_all(canvas);
    fill(canvas, Rect{0, 0, kDesignWidth, kDesignHeight}, kBlack);
    // With no games, index 0 fails the range test and the ground stays black. If the new game has
    // no cover, the old one stays until the fade ends.
    if (g_bg_from >= 0 && g_bg_from < g_count && g_games[g_bg_from].cover)
        draw_picture(canvas, g_games[g_bg_from].cover);
    if (g_bg_to >= 0 && g_bg_to < g_count && g_games[g_bg_to].cover)
        draw_picture(canvas, g_games[g_bg_to].cover, g_fade < 255 ? g_fade : 255);
    if (g_page == kChooserPage)
        paint_chooser(canvas, g_chooser);
    else if (g_page == kSettingsPage && g_count > 0)
        paint_settings(canvas);
    else
        paint_list(canvas);
    clip_all(canvas);
    canvas_flush(canvas);
}

void draw_button(Canvas &canvas, const Rect &rect, const char *text, bool selected, bool enabled) {
    if (selected && enabled)
        fill(canvas, rect, kAccent);
    else
        fill(canvas, rect, kBlack, 100);
    frame(canvas, rect, enabled ? kAccent : kDarkAccent);
    draw_text(canvas, caption_font(text, rect.width()), text, rect, enabled ? kText : kSecondary, Align::kCenter);
}

ClientSize sized_client(int width, int height, Edge edge) {
    int h = height;
    // Both divisions round down: a width of 600 gives height 851 and then width 599. Sizing that
    // result again would give 598, so a caller must not feed the answer back in.
    const int from_width = width * kDesignHeight / kDesignWidth;
    switch (edge) {
        case Edge::kLeft:
        case Edge::kRight: h = from_width; break;
        case Edge::kTop:
        case Edge::kBottom: break;
        // The larger height wins: 600 x 700 becomes 851 high, not 700.
        default: h = std::max(h, from_width); break;  // a corner
    }
    // A height of 400 gives a width of 281, the same minimum that open_window() sets.
    if (h < 401) h = 400;
    return ClientSize{h * kDesignWidth / kDesignHeight, h};
}

void to_design(int &x, int &y, int client_width, int client_height) {
    // A client without area leaves the point alone instead of dividing by zero. In a 270 x 383
    // client, (135, 200) becomes (270, 400).
    if (client_width <= 0 || client_height <= 0) return;
    x = x * kDesignWidth / client_width;
    y = y * kDesignHeight / client_height;
}

}  // namespace launcher
