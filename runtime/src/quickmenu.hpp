// The quick menu: a small in-game menu drawn over the picture while the game stands still. This is
// its model (pages, selection, confirmations, a waiting key capture) and its drawing into a picture
// of its own with a built-in bitmap font. It knows nothing of input devices, files or the game: the
// window host turns events into calls of move, choose, side, back and select_at, runs the command
// they return, fills a Values record with what the rows show and lays the picture over the window.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quickmenu {

// What the host must do after an input: 0 repaint only, 1 resume (close the menu), 2 quick save,
// 3 quick load, 4 next picture look, 5 resolution for the next start, 6 full screen on or off, 7 show
// the key card, 8 quit the game, 9 the keys page was opened, 10 a key capture begins, 11 put back the
// default keys.
using Command = int;

inline constexpr int kMainRows = 9;
inline constexpr int kShownKeyRows = 11;  // key rows shown at once; more scroll
// The command of each main-page row.
inline constexpr std::array<Command, kMainRows> kCommands = {1, 2, 3, 4, 5, 6, 7, 9, 8};
// The key shown at the right of each main-page row.
inline constexpr std::array<const char *, kMainRows> kKeys = {"F1", "F5", "F8", "F2", "", "F11", "", "", ""};

// What the rows show; filled by the host before each drawing. rows and note only for the keys page.
struct Values {
    struct KeyRow {
        std::string label;   // the action's label
        std::string inputs;  // the text of its inputs
    };
    std::string look;
    int scale = 1;       // this run's resolution scale
    int next_scale = 1;  // the scale for the next start
    bool scale_fixed = false;
    bool fullscreen = false;
    std::vector<KeyRow> rows;
    std::string note;  // the last rebinding note
};

// A drawing: pixels row-major, each a 32-bit value whose bytes in memory are red, green, blue and
// alpha; (x, y) is where the host places its top-left corner in the window.
struct Picture {
    std::vector<std::uint32_t> pixels;
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
};

inline constexpr std::uint32_t kPanel = 0xd7140e0c;
inline constexpr std::uint32_t kBorder = 0xff7c6860;
inline constexpr std::uint32_t kTitle = 0xff6ec8f0;
inline constexpr std::uint32_t kHint = 0xffa2928c;
inline constexpr std::uint32_t kRowText = 0xffece5e2;
inline constexpr std::uint32_t kSelectedBar = 0xf858beec;
inline constexpr std::uint32_t kSelectedText = 0xff141010;
inline constexpr std::uint32_t kSelectedKey = 0xff183e54;

// The font for characters 32 to 126: eight rows of five cells each, top first, rows separated by a
// blank, '#' set and '.' empty. The eighth row holds the descenders.
extern const std::array<const char *, 95> kFont;

// Drawing on a picture; nothing is blended.
struct Canvas {
    Picture &picture;
    // Fills x0 <= px < x1, y0 <= py < y1, clipped to the picture.
    void fill(int x0, int y0, int x1, int y1, std::uint32_t colour);
    // One line of text at scale s with its top-left at (x, y); cells are 6s wide and 8s high, and a
    // byte outside 32..126 is drawn as '?'.
    void text(int x, int y, int s, std::string_view line, std::uint32_t colour);
};

struct Menu {
    bool is_open = false;
    int row = 0;
    bool confirm_quit = false;
    int page = 0;  // 0 the main page, 1 the keys page
    int back_row = 7;
    int key_rows = 26;
    int top = 0;    // first key row shown
    int shown = 0;  // key rows shown, set by drawing
    bool capture = false;
    bool confirm_defaults = false;
    // Where the last drawing put the rows, in window pixels, for the pointer.
    int keys_y = 0;
    int bottom_y = 0;
    int row_x = 0;
    int main_y = 0;
    int row_w = 0;
    int row_h = 0;

    void open();
    int count() const;
    void move(int step);
    Command choose();
    Command side();
    bool back();
    bool select_at(int x, int y);
    void fit();

    // Draws the current page for a window of w x h pixels and records the rows' places.
    void draw(int w, int h, const Values &values, Picture &picture);
    void draw_keys(int w, int h, const Values &values, Picture &picture);
    // A one-line note box; the menu itself is neither used nor changed.
    void draw_note(int w, int h, std::string_view text, Picture &picture) const;
};

}  // namespace quickmenu
