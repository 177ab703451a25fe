// The settings page: its rows, drawing, selection, scrolling and changes.
#include "settings.hpp"

#include <SDL.h>

#include <algorithm>

#include "activate.hpp"
#include "controls.hpp"
#include "rebind.hpp"
#include "text.hpp"
#include "ui.hpp"

namespace launcher {

// Runs the settings page: three tabs of rows that are drawn and hit-tested with the same geometry.
// Keys, pointer and wheel come in through the settings_ functions, which move the selection or the
// scroll and pass value changes to schange or sseg_set. GRAPHICS changes go into the selected
// game's options and are stored by save_options; binding and device changes go to the rebind
// functions, which write keys.ini. The functions share the globals declared here, and set_tab puts
// them back to a known state whenever a tab is opened. Handlers set g_dirty and do not draw.
int g_tab = kGraphicsTab;
int g_player = 0;
// The row's index on the open tab, or -1 while the tab strip is selected.
int g_srow = 0;
int g_sscroll = 0;
// The row waiting for an input, or -1. While it is set, hover and clicks are ignored and the
// bottom line shows the prompt in place of g_cmsg.
int g_capture = -1;
std::uint32_t g_capture_until = 0;
// What the P1 tab shows: 0 the controller's bindings, 1 the keyboard's. It is also the current
// segment of the Show row, so kShowCaptions must keep that order.
int g_dev = 0;
std::string g_cmsg;

const std::array<const char *, 3> k_tab_names = {"GRAPHICS", "P1 CONTROLS", "P2 CONTROLS"};
const std::array<const char *, 7> k_look_names = {"Crisp", "Crisp + edges", "Soft", "Soft + edges",
                                                  "Sharp", "Sharp + edges", "FSR"};
const std::array<const char *, 3> k_filter_names = {"Bilinear (PS2)", "Nearest", "Bilinear (Forced)"};

namespace {

constexpr int kRowTop = 112;
constexpr int kRowPitch = 68;
constexpr int kRowHeight = 62;
constexpr int kBandTop = 104;  // rows are drawn and hit between these two
constexpr int kBandBottom = 710;
constexpr int kValueRight = 500;

enum class Kind { kOnOff, kSegments, kLook, kFilter, kDisc, kBack, kReset, kBinding };

struct GraphicsInfo {
    const char *label;
    const char *note;
    Kind kind;
    // The right edge of the label's box, 10 short of the value: the four Resolution segments start
    // at x = 336, so that label ends at 326.
    int label_end;
};

// Indexed by the row constants, so the entries must stand in the same order as those. The
// assertion below checks their number, not their order.
constexpr GraphicsInfo kGraphics[] = {
    {"Fullscreen", nullptr, Kind::kOnOff, 416},
    {"Resolution", nullptr, Kind::kSegments, 326},
    {"Vsync", nullptr, Kind::kOnOff, 416},
    {"Frame Pacing Fix", nullptr, Kind::kOnOff, 416},
    {"Picture Mode", nullptr, Kind::kLook, 300},
    {"Texture Filtering", nullptr, Kind::kFilter, 300},
    {"60 FPS", "Patch by Hollin", Kind::kOnOff, 416},
    {"Widescreen", "Patch by Pellow", Kind::kOnOff, 416},
    {"Fixed Widescreen HUD", nullptr, Kind::kOnOff, 416},
    {"Menu/Movie Aspect Ratio", nullptr, Kind::kSegments, 346},
    {"Color Settings", nullptr, Kind::kSegments, 346},
    {"Dithering", nullptr, Kind::kOnOff, 416},
    {"Smooth Distant Textures", nullptr, Kind::kOnOff, 416},
    {"Skip Intro", nullptr, Kind::kOnOff, 416},
    {"Disc Image", nullptr, Kind::kDisc, 260},
    {"BACK", nullptr, Kind::kBack, 0},
};
static_assert(std::size(kGraphics) == kRowBackGraphics + 1);

// What a row is, for drawing and changing.
struct RowInfo {
    Kind kind = Kind::kOnOff;
    std::string label;
    const char *note = nullptr;
    int label_end = 300;
    bool usable = true;
};

// A segment row's segments: n boxes of width w, 4 apart, the last ending at x = 500.
struct Segments {
    int n = 0;
    int width = 0;
    int current = 0;
    const char *const *captions = nullptr;
    // Resolution has 4 boxes of 38: the first starts at 500 - 152 - 12 = 336, the next at 378, and
    // the last at 462, ending at 500.
    int left(int segment) const { return kValueRight - n * width - (n - 1) * 4 + segment * (width + 4); }
};

constexpr const char *kScaleCaptions[] = {"1x", "2x", "3x", "4x"};
constexpr const char *kMenusCaptions[] = {"4:3", "16:9"};
constexpr const char *kColorCaptions[] = {"16-bit", "32-bit"};
constexpr const char *kDeviceCaptions[] = {"Both", "Controller", "Keyboard"};
constexpr const char *kShowCaptions[] = {"Controller", "Keyboard"};

Game &game() { return g_games[g_sel]; }

// The option an on/off GRAPHICS row changes.
int *onoff_option(Game &g, int row) {
    // The pointer serves both drawing and changing. schange takes nullptr as the sign that the row
    // is of another kind.
    switch (row) {
        case kRowFullscreen: return &g.fullscreen;
        case kRowVsync: return &g.vsync;
        case kRowFramePacing: return &g.framepacing;
        case kRow60Fps: return &g.fps60;
        case kRowWidescreen: return &g.widescreen;
        case kRowHud: return &g.hud43;
        case kRowDither: return &g.dither;
        case kRowSmooth: return &g.smoothtextures;
        case kRowSkipIntro: return &g.skipintro;
        default: return nullptr;
    }
}

RowInfo row_info(int tab, int row) {
    RowInfo info;
    if (tab == kGraphicsTab) {
        const GraphicsInfo &g = kGraphics[row];
        info.kind = g.kind;
        info.label = g.label;
        info.note = g.note;
        info.label_end = g.label_end;
        info.usable = row_usable(game(), row);
        return info;
    }
    const int rows = row_count(tab);
    // On the controls tabs BACK and Reset are found by counting from the end, because the tabs
    // differ in length; what is neither of these nor Device or Show must be a binding.
    if (row == rows - 1) {
        info.kind = Kind::kBack;
        info.label = "BACK";
    } else if (row == rows - 2) {
        info.kind = Kind::kReset;
        info.label = "Reset to Defaults";
    } else if (tab == kP1Tab && (row == kRowDevice || row == kRowShow)) {
        info.kind = Kind::kSegments;
        info.label = row == kRowDevice ? "Device" : "Show";
        info.label_end = 278;
    } else {
        info.kind = Kind::kBinding;
        info.label = k_binds[binding_of_row(tab, row)].label;
    }
    return info;
}

// Doubles as the test for a segment row: false leaves `s` untouched. Segments count from 0 while
// the scale counts from 1, so 3x is segment 2. sseg_set is the reverse and must change together
// with this.
bool segments_of(int tab, int row, Segments &s) {
    if (tab == kGraphicsTab) {
        const Game &g = game();
        if (row == kRowResolution)
            s = Segments{4, 38, g.scale - 1, kScaleCaptions};
        else if (row == kRowMenus)
            s = Segments{2, 70, g.menus43 ? 0 : 1, kMenusCaptions};
        else if (row == kRowColor)
            s = Segments{2, 70, g.truecolor ? 1 : 0, kColorCaptions};
        else
            return false;
        return true;
    }
    if (tab != kP1Tab) return false;
    if (row == kRowDevice)
        s = Segments{3, 68, g_p1_device, kDeviceCaptions};
    else if (row == kRowShow)
        s = Segments{2, 104, g_dev, kShowCaptions};
    else
        return false;
    return true;
}

void back_to_list() {
    g_page = kListPage;
    g_col = 1;
    g_capture = -1;
    g_dirty = true;
}

// `selected` means a highlighted value, not the selected row: on/off rows pass their ON state
// here. A disabled box ignores it and is drawn dark.
void draw_value(Canvas &canvas, const Rect &rect, std::string_view text, bool selected, bool enabled) {
    if (selected && enabled)
        fill(canvas, rect, kAccent);
    else
        fill(canvas, rect, kBlack, 110);
    frame(canvas, rect, !enabled ? kDarkAccent : selected ? kText : kAccent);
    draw_text(canvas, caption_font(text, rect.width()), text, rect, enabled ? kText : kDisabled, Align::kCenter);
}

void draw_segments(Canvas &canvas, const Segments &s, int y, bool usable, Color caption) {
    for (int i = 0; i < s.n; ++i) {
        const Rect box{s.left(i), y + 15, s.left(i) + s.width, y + 47};
        if (!usable) {
            fill(canvas, box, kBlack, 110);
            frame(canvas, box, kDarkAccent);
        } else if (i == s.current) {
            fill(canvas, box, kAccent);
            frame(canvas, box, kText);
        } else {
            fill(canvas, box, kBlack, 110);
            frame(canvas, box, kAccent);
        }
        draw_text(canvas, caption_font(s.captions[i], s.width), s.captions[i], box, caption, Align::kCenter);
    }
}

// The part of a path after its last "/".
std::string_view file_part(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void paint_row(Canvas &canvas, int row) {
    const int y = row_y(row);
    const RowInfo info = row_info(g_tab, row);
    const bool selected = row == g_srow;
    if (info.kind == Kind::kBack) {
        draw_button(canvas, Rect{190, y + 10, 350, y + 62}, "BACK", selected, true);
        return;
    }
    const Rect panel{28, y, 512, y + kRowHeight};
    if (selected) {
        fill(canvas, panel, kDarkAccent, 110);
        fill(canvas, Rect{28, y, 33, y + kRowHeight}, kAccent);
    } else {
        fill(canvas, panel, kBlack, 80);
    }
    const Color label_color = info.usable ? kText : kDisabled;
    if (info.note != nullptr) {
        draw_text(canvas, g_font_item, info.label, Rect{46, y + 4, info.label_end, y + 34}, label_color);
        draw_text(canvas, g_font_small, info.note, Rect{46, y + 35, info.label_end, y + 58},
                  info.usable ? kSecondary : kDisabled);
    } else {
        draw_text(canvas, g_font_item, info.label, Rect{46, y, info.label_end, y + kRowHeight}, label_color);
    }

    const Rect wide{310, y + 15, kValueRight, y + 47};
    Segments segments;
    switch (info.kind) {
        case Kind::kOnOff: {
            const int *option = onoff_option(game(), row);
            const bool on = option != nullptr && *option != 0;
            draw_value(canvas, Rect{426, y + 15, kValueRight, y + 47}, on ? "ON" : "OFF", on, info.usable);
            break;
        }
        // The remainder keeps a stored value past the last name inside the array: 8 would show as
        // entry 1, "Crisp + edges". The filter below does the same with 3.
        case Kind::kLook: draw_value(canvas, wide, k_look_names[game().look % 7], false, true); break;
        case Kind::kFilter: draw_value(canvas, wide, k_filter_names[game().texfilter % 3], false, true); break;
        case Kind::kDisc: {
            const std::string &disc = game().disc;
            draw_value(canvas, Rect{270, y + 15, kValueRight, y + 47}, disc.empty() ? "Choose..." : file_part(disc),
                       false, true);
            break;
        }
        case Kind::kSegments:
            if (segments_of(g_tab, row, segments)) draw_segments(canvas, segments, y, info.usable, label_color);
            break;
        case Kind::kReset: draw_value(canvas, wide, "RESET", false, true); break;
        case Kind::kBinding: {
            const int b = binding_of_row(g_tab, row);
            // The capture is tested first, so the prompt takes the place of the old binding until
            // an input is bound or the capture ends.
            if (g_capture == row) {
                draw_value(canvas, wide, keyboard_shown() ? "Press a key..." : "Press an input...", true, true);
            } else if (g_tab == kP1Tab && g_dev == 1) {
                fill(canvas, wide, kBlack, 110);
                frame(canvas, wide, kAccent);
                const std::string shown = kb_display(g_kb[b]);
                // Several keys can share one binding, so a text of more than 16 characters takes
                // the small font.
                draw_text(canvas, char_count(shown) > 16 ? g_font_small : g_font_btn, shown,
                          Rect{316, y + 15, 494, y + 47}, kText, Align::kCenter);
            } else {
                draw_value(canvas, wide, pad_display(g_pad[g_player][b]), false, true);
            }
            break;
        }
        case Kind::kBack: break;
    }
}

std::string bottom_line(Color &color) {
    color = kSecondary;
    // The capture prompt goes before g_cmsg. A message set during a capture, such as the one for a
    // refused key, therefore appears once g_capture is back at -1.
    if (g_capture >= 0) {
        return keyboard_shown() ? "Press the key or mouse button for it (wait 5 seconds to cancel)"
                                  : "Press a button, pull a trigger or push a stick (Esc or wait 5 s to cancel)";
    }
    if (!g_cmsg.empty()) {
        color = kText;
        return g_cmsg;
    }
    if (g_tab != kGraphicsTab && binding_of_row(g_tab, g_srow) >= 0)
        return "Enter/A rebind   Del/Y clear   LB/RB tabs   Esc/B back";
    return "Arrows choose   Enter/A change   LB/RB tabs   Esc/B back";
}

// The segment of a segment row under the point, or -1.
int segment_at(int row, int x, int y) {
    Segments s;
    if (!segments_of(g_tab, row, s)) return -1;
    const int top = row_y(row);
    // These boxes repeat the ones in draw_segments and must move with them. The gaps between
    // boxes, like the label, give -1.
    for (int i = 0; i < s.n; ++i)
        if (Rect{s.left(i), top + 15, s.left(i) + s.width, top + 47}.contains(x, y)) return i;
    return -1;
}

}  // namespace

bool keyboard_shown() { return g_tab == kP1Tab && g_dev == 1; }

// P1 has 28 rows: Device, Show, 24 bindings, Reset and BACK. P2 lacks the first two and has 26.
// The counts must agree with kBindCount, since row_info uses the binding's number as an index
// without testing for -1.
int row_count(int tab) { return tab == kGraphicsTab ? kRowBackGraphics + 1 : tab == kP1Tab ? 28 : 26; }

// The scroll at which the last row's bottom stands at y = 702. GRAPHICS with 16 rows gives 112 +
// 68 * 15 + 62 - 702 = 492; P1 gives 1308 and P2 1172.
int max_scroll(int tab) { return kRowTop + kRowPitch * (row_count(tab) - 1) + kRowHeight - 702; }

int row_y(int row) { return kRowTop + kRowPitch * row - g_sscroll; }

int binding_of_row(int tab, int row) {
    // On P1 the bindings start after Device and Show, so row 2 is binding 0, and rows 0 and 1 come
    // out negative and give -1.
    const int b = tab == kP1Tab ? row - 2 : tab == kP2Tab ? row : -1;
    return b >= 0 && b < kBindCount ? b : -1;
}

bool row_usable(const Game &g, int row) {
    switch (row) {
        case kRow60Fps:
        case kRowWidescreen: return g.has_options;
        // The HUD and menu rows depend on Widescreen: switching it off makes both unusable but
        // leaves their stored values alone. Dithering is usable with 16-bit color only.
        case kRowHud: return g.has_options && g.widescreen != 0;
        case kRowMenus: return g.has_menus43 && g.has_options && g.widescreen != 0;
        case kRowDither: return g.truecolor == 0;
        default: return true;
    }
}

Rect tab_rect(int tab) {
    static int widths[3] = {0, 0, 0};
    // A first width of 0 means not measured yet. Once measured it is at least 8, so this runs
    // once; before the fonts are open the tabs have no width.
    if (widths[0] == 0 && g_font_tab != nullptr)  // measured once, with the fonts open
        for (int i = 0; i < 3; ++i) widths[i] = text_width(g_font_tab, k_tab_names[i]) + 8;
    int left = 28;
    for (int i = 0; i < tab; ++i) left += widths[i] + 20;
    return Rect{left, 28, left + widths[tab], 80};
}

// Answers with a row, -1 for a tab (its index in `tab`) or -2 for neither. `tab` is written for a
// tab hit only, so callers must look at the result first.
int srow_at(int x, int y, int &tab) {
    for (int i = 0; i < 3; ++i) {
        if (tab_rect(i).contains(x, y)) {
            tab = i;
            return -1;
        }
    }
    if (y < kBandTop || y > 709) return -2;
    const int rows = row_count(g_tab);
    for (int r = 0; r < rows; ++r) {
        const int top = row_y(r);
        // BACK is hit on its button alone, the same rectangle paint_row draws; the other rows are
        // hit across the whole panel.
        const Rect hit = r == rows - 1 ? Rect{190, top + 10, 350, top + 62} : Rect{28, top, 512, top + kRowHeight};
        if (hit.contains(x, y)) return r;
    }
    return -2;
}

void paint_settings(Canvas &canvas) {
    fill(canvas, Rect{0, 0, kDesignWidth, kDesignHeight}, kBlack, 185);
    for (int i = 0; i < 3; ++i) {
        const Rect t = tab_rect(i);
        const bool current = i == g_tab;
        if (current && g_srow == -1)
            fill(canvas, Rect{t.left - 8, 30, t.left - 8 + t.width() + 12, 78}, kDarkAccent, 110);
        draw_text(canvas, g_font_tab, k_tab_names[i], t, current ? kText : kDisabled);
        if (current) fill(canvas, Rect{t.left, 82, t.left + t.width() - 8, 86}, kAccent);
    }
    fill(canvas, Rect{0, 96, kDesignWidth, 99}, kAccent);

    // Rows at the edges may lie partly outside the band, so drawing is clipped to it. The clip
    // must be lifted before the bottom line, which lies below the band.
    clip_to(canvas, Rect{0, kBandTop, kDesignWidth, kBandBottom});
    for (int r = 0; r < row_count(g_tab); ++r) {
        const int y = row_y(r);
        if (y + kRowHeight <= kBandTop || y >= kBandBottom) continue;  // wholly outside the band
        paint_row(canvas, r);
    }
    clip_all(canvas);

    const int maximum = max_scroll(g_tab);
    fill(canvas, Rect{524, 108, 528, 706}, kBlack, 120);
    // The track is 598 high. On GRAPHICS the thumb is 357604 / 1090 = 328, and at the full scroll
    // of 492 it starts at 108 + 270 = 378 and ends at 706, the track's end. The division below
    // needs a maximum above 0, which all three tabs have.
    const int thumb = 598 * 598 / (598 + maximum);
    const int thumb_top = 108 + (598 - thumb) * std::clamp(g_sscroll, 0, maximum) / maximum;
    fill(canvas, Rect{524, thumb_top, 528, thumb_top + thumb}, kAccent);

    fill(canvas, Rect{0, 716, kDesignWidth, kDesignHeight}, kBlack, 140);
    Color color;
    const std::string line = bottom_line(color);
    draw_text(canvas, g_font_small, line, Rect{28, 722, 512, 752}, color);
}

void scroll_to_row(int r) {
    const int maximum = max_scroll(g_tab);
    // The BACK button is drawn 10 below its row's top, so that is the edge brought into view.
    const int top = row_y(r) + (r == row_count(g_tab) - 1 ? 10 : 0);
    // A row above the band is brought to y = 110: row 3 at scroll 250 stands at 66, the scroll
    // becomes 206 and the row 110. One too low goes to 642: row 9 at scroll 0 stands at 724, and
    // the scroll becomes 612 - 530 = 82.
    if (top <= 109)
        g_sscroll = std::clamp(g_sscroll + top - 110, 0, maximum);
    else if (kRowTop + kRowPitch * r - g_sscroll >= 643)
        g_sscroll = r < 8 ? 0 : std::min(kRowPitch * r - 530, maximum);  // the row's top at y = 642
}

void smove(int step) {
    const int n = row_count(g_tab);
    int row = g_srow;
    // The strip at -1 is part of the circle and always accepts the selection, so n + 1 steps
    // suffice. With Widescreen off, Down from that row skips the HUD and menu rows and lands on
    // Color Settings.
    for (int tries = 0; tries <= n; ++tries) {
        row += step;
        if (row >= n) row = -1;
        if (row < -1) row = n - 1;
        if (row == -1 || g_tab != kGraphicsTab || row_usable(game(), row)) break;
    }
    g_srow = row;
    if (row == -1)
        g_sscroll = 0;
    else
        scroll_to_row(row);
    g_dirty = true;
}

void set_tab(int tab, bool on_strip) {
    g_tab = tab;
    g_player = tab == kP2Tab ? 1 : 0;
    g_capture = -1;
    // Cleared before the keys are loaded, so that the line about an unreadable keys.ini set below
    // survives.
    g_cmsg.clear();
    if (tab != kGraphicsTab) {
        keys_load(game());
        // With both devices in use the tab opens on the controller's bindings, whatever Show was
        // set to before.
        g_dev = g_p1_device == kKeyboard ? 1 : 0;
        if (!g_keys_unreadable.empty()) g_cmsg = keys_unreadable_line();
    }
    g_srow = on_strip ? -1 : 0;
    g_sscroll = 0;
    g_dirty = true;
}

// Sets the value without saving GRAPHICS options; callers do that with save_options. Device is
// written by device_set itself, and Show is a choice of view that goes to no file.
void sseg_set(int row, int segment) {
    if (g_tab == kGraphicsTab) {
        Game &g = game();
        if (row == kRowResolution)
            g.scale = segment + 1;
        else if (row == kRowMenus)
            g.menus43 = segment == 0 ? 1 : 0;
        else if (row == kRowColor)
            g.truecolor = segment;
    } else if (g_tab == kP1Tab && row == kRowShow) {
        g_dev = segment;
    } else if (g_tab == kP1Tab && row == kRowDevice) {
        device_set(segment);
    }
}

// `d` is 0 for Enter or a click, -1 for Left and +1 for Right. On rows with several values 0 goes
// round from the last to the first, while Left and Right stop at the ends of the tab strip and of
// segment rows.
void schange(int d) {
    g_dirty = true;
    if (g_srow == -1) {
        int tab = d == 0 ? (g_tab + 1) % 3 : std::clamp(g_tab + d, 0, 2);
        if (tab != g_tab) set_tab(tab, true);
        return;
    }
    const int rows = row_count(g_tab);
    if (g_srow < 0 || g_srow >= rows) return;
    if (g_srow == rows - 1) {
        if (d == 0) back_to_list();
        return;
    }
    if (g_tab != kGraphicsTab) {
        Segments s;
        if (segments_of(g_tab, g_srow, s)) {  // Device or Show
            const int wanted = d == 0 ? (s.current + 1) % s.n : std::clamp(s.current + d, 0, s.n - 1);
            if (wanted != s.current) {
                sseg_set(g_srow, wanted);
                // Device and Show are at the top of the tab, so the page returns there after a
                // change.
                g_sscroll = 0;
            }
        } else if (d == 0 && g_srow == rows - 2) {
            reset_controls();
        } else if (d == 0 && binding_of_row(g_tab, g_srow) >= 0) {
            capture_start(g_srow);
        }
        // The controls tabs leave here, ahead of save_options: their changes go to keys.ini
        // through the rebind functions, not to the game's options.
        return;
    }
    Game &g = game();
    if (g_srow == kRowDisc) {
        if (d == 0) choose_disc(g_sel, AfterChoice::kSettings);
        return;
    }
    // Reached by a click, which can select an unusable row, or when a row became unusable after it
    // was selected.
    if (!row_usable(g, g_srow)) {
        g_beep();
        return;
    }
    if (int *option = onoff_option(g, g_srow)) {
        *option = d == 0 ? (*option != 0 ? 0 : 1) : d > 0 ? 1 : 0;
    } else if (g_srow == kRowLook) {
        // Adding 6 before the remainder is one step back without a negative value: from 0 (Crisp),
        // Left gives 6 (FSR). The filter adds 2 of 3 in the same way. Enter steps forward like
        // Right.
        g.look = d < 0 ? (g.look + 6) % 7 : (g.look + 1) % 7;
    } else if (g_srow == kRowFilter) {
        g.texfilter = d < 0 ? (g.texfilter + 2) % 3 : (g.texfilter + 1) % 3;
    } else {
        Segments s;
        if (segments_of(g_tab, g_srow, s)) {
            // From 4x, Enter goes to 1x, while Right stays at 4x; the options are saved in either
            // case.
            const int next = d == 0 ? (s.current + 1) % s.n : std::clamp(s.current + d, 0, s.n - 1);
            sseg_set(g_srow, next);
        }
    }
    save_options(g);
}

void settings_key(int keycode) {
    // Cleared before the key is handled, so that a message set by the action itself, such as
    // "None" after Delete, remains.
    g_cmsg.clear();
    g_dirty = true;
    switch (keycode) {
        case SDLK_BACKSPACE:
        case SDLK_ESCAPE: back_to_list(); break;
        case SDLK_TAB:
        case SDLK_DOWN: smove(+1); break;
        case SDLK_UP: smove(-1); break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_SPACE: schange(0); break;
        case SDLK_LEFT: schange(-1); break;
        case SDLK_RIGHT: schange(+1); break;
        // At the first or last tab the same tab is opened again, which reloads the keys on a
        // controls tab and returns to its first row or the strip.
        case SDLK_PAGEUP: set_tab(std::max(0, g_tab - 1), g_srow == -1); break;
        case SDLK_PAGEDOWN: set_tab(std::min(2, g_tab + 1), g_srow == -1); break;
        case SDLK_DELETE: clear_binding(); break;
        default: break;
    }
}

void settings_hover(int x, int y) {
    if (g_capture >= 0) return;
    int tab = 0;
    const int row = srow_at(x, y, tab);
    if (row == -1) {
        // Hovering selects the strip only over the open tab; another tab needs a click to open.
        if (tab == g_tab && g_srow != -1) {
            g_srow = -1;
            g_dirty = true;
        }
        return;
    }
    if (row < 0 || row == g_srow) return;
    if (g_tab == kGraphicsTab && !row_usable(game(), row)) return;
    // Set without scroll_to_row, so the page does not move under the pointer.
    g_srow = row;
    g_dirty = true;
}

void settings_click(int x, int y) {
    if (g_capture >= 0) return;
    g_cmsg.clear();
    g_dirty = true;
    int tab = 0;
    const int row = srow_at(x, y, tab);
    if (row == -1) {
        set_tab(tab, true);
        return;
    }
    if (row < 0) return;
    g_srow = row;
    // Rows where a click may pick a segment directly. The menu row counts only while usable;
    // otherwise the click goes on to schange, which beeps.
    const bool segment_row = g_tab == kGraphicsTab ? row == kRowResolution || row == kRowColor ||
                                                         (row == kRowMenus && row_usable(game(), row))
                                                   : g_tab == kP1Tab && (row == kRowDevice || row == kRowShow);
    if (segment_row) {
        // A click on the label or between two boxes finds no segment and falls through to
        // schange(0), which moves to the next one.
        const int segment = segment_at(row, x, y);
        if (segment >= 0) {
            sseg_set(row, segment);
            if (g_tab == kGraphicsTab) save_options(game());
            return;
        }
    }
    schange(0);
}

void settings_wheel(int delta) {
    // A delta of 120 scrolls one row pitch, 68, and a positive one moves towards the top. The
    // division drops fractions, so a delta of 1 scrolls nothing. The selection stays where it is,
    // even out of sight.
    g_sscroll = std::clamp(g_sscroll - delta * kRowPitch / 120, 0, max_scroll(g_tab));
    g_dirty = true;
}

}  // namespace launcher
