/*
 * Runs a two-page menu and paints it into a pixel picture: a main page with fixed rows and a page
 * that lists key bindings. The input methods change the page, the row and the pending
 * confirmations, and choose and side hand back a command number for the caller to carry out, with
 * 0 for nothing to do. Drawing picks a whole-number scale from the window size and stores where
 * the rows lie. select_at turns a mouse position into a row from those stored values, so the page
 * has to be drawn before the mouse can work on it.
 */
#include "quickmenu.hpp"

#include <algorithm>

namespace quickmenu {

// One glyph for each character code from 32 to 126 in order, so 'A' (65) is entry 33. A glyph is
// eight rows of five columns with a space between rows, which puts row r, column c at r * 6 + c.
// The eighth row holds tails such as that of g; most glyphs leave it blank.
const std::array<const char *, 95> kFont = {
    "..... ..... ..... ..... ..... ..... ..... .....",  // blank
    "..#.. ..#.. ..#.. ..#.. ..#.. ..... ..#.. .....",  // !
    ".#.#. .#.#. ..... ..... ..... ..... ..... .....",  // "
    ".#.#. .#.#. ##### .#.#. ##### .#.#. .#.#. .....",  // #
    "..#.. .#### #.#.. .###. ..#.# ####. ..#.. .....",  // $
    "##... ##..# ...#. ..#.. .#... #..## ...## .....",  // %
    ".##.. #..#. #.#.. .#... #.#.# #..#. .##.# .....",  // &
    "..#.. ..#.. ..... ..... ..... ..... ..... .....",  // '
    "...#. ..#.. .#... .#... .#... ..#.. ...#. .....",  // (
    ".#... ..#.. ...#. ...#. ...#. ..#.. .#... .....",  // )
    "..... ..#.. #.#.# .###. #.#.# ..#.. ..... .....",  // *
    "..... ..#.. ..#.. ##### ..#.. ..#.. ..... .....",  // +
    "..... ..... ..... ..... ..... .##.. ..#.. .#...",  // ,
    "..... ..... ..... ##### ..... ..... ..... .....",  // -
    "..... ..... ..... ..... ..... .##.. .##.. .....",  // .
    "..... ....# ...#. ..#.. .#... #.... ..... .....",  // /
    ".###. #...# #..## #.#.# ##..# #...# .###. .....",  // 0
    "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###. .....",  // 1
    ".###. #...# ....# ...#. ..#.. .#... ##### .....",  // 2
    "##### ...#. ..#.. ...#. ....# #...# .###. .....",  // 3
    "...#. ..##. .#.#. #..#. ##### ...#. ...#. .....",  // 4
    "##### #.... ####. ....# ....# #...# .###. .....",  // 5
    "..##. .#... #.... ####. #...# #...# .###. .....",  // 6
    "##### ....# ...#. ..#.. .#... .#... .#... .....",  // 7
    ".###. #...# #...# .###. #...# #...# .###. .....",  // 8
    ".###. #...# #...# .#### ....# ...#. .##.. .....",  // 9
    "..... .##.. .##.. ..... .##.. .##.. ..... .....",  // :
    "..... .##.. .##.. ..... .##.. ..#.. .#... .....",  // ;
    "...#. ..#.. .#... #.... .#... ..#.. ...#. .....",  // <
    "..... ..... ##### ..... ##### ..... ..... .....",  // =
    ".#... ..#.. ...#. ....# ...#. ..#.. .#... .....",  // >
    ".###. #...# ....# ...#. ..#.. ..... ..#.. .....",  // ?
    ".###. #...# ....# .##.# #.#.# #.#.# .###. .....",  // @
    ".###. #...# #...# ##### #...# #...# #...# .....",  // A
    "####. #...# #...# ####. #...# #...# ####. .....",  // B
    ".###. #...# #.... #.... #.... #...# .###. .....",  // C
    "###.. #..#. #...# #...# #...# #..#. ###.. .....",  // D
    "##### #.... #.... ####. #.... #.... ##### .....",  // E
    "##### #.... #.... ####. #.... #.... #.... .....",  // F
    ".###. #...# #.... #.### #...# #...# .#### .....",  // G
    "#...# #...# #...# ##### #...# #...# #...# .....",  // H
    ".###. ..#.. ..#.. ..#.. ..#.. ..#.. .###. .....",  // I
    "..### ...#. ...#. ...#. ...#. #..#. .##.. .....",  // J
    "#...# #..#. #.#.. ##... #.#.. #..#. #...# .....",  // K
    "#.... #.... #.... #.... #.... #.... ##### .....",  // L
    "#...# ##.## #.#.# #.#.# #...# #...# #...# .....",  // M
    "#...# #...# ##..# #.#.# #..## #...# #...# .....",  // N
    ".###. #...# #...# #...# #...# #...# .###. .....",  // O
    "####. #...# #...# ####. #.... #.... #.... .....",  // P
    ".###. #...# #...# #...# #.#.# #..#. .##.# .....",  // Q
    "####. #...# #...# ####. #.#.. #..#. #...# .....",  // R
    ".#### #.... #.... .###. ....# ....# ####. .....",  // S
    "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. .....",  // T
    "#...# #...# #...# #...# #...# #...# .###. .....",  // U
    "#...# #...# #...# #...# #...# .#.#. ..#.. .....",  // V
    "#...# #...# #...# #.#.# #.#.# #.#.# .#.#. .....",  // W
    "#...# #...# .#.#. ..#.. .#.#. #...# #...# .....",  // X
    "#...# #...# .#.#. ..#.. ..#.. ..#.. ..#.. .....",  // Y
    "##### ....# ...#. ..#.. .#... #.... ##### .....",  // Z
    ".###. .#... .#... .#... .#... .#... .###. .....",  // [
    "..... #.... .#... ..#.. ...#. ....# ..... .....",  // backslash
    ".###. ...#. ...#. ...#. ...#. ...#. .###. .....",  // ]
    "..#.. .#.#. #...# ..... ..... ..... ..... .....",  // ^
    "..... ..... ..... ..... ..... ..... ##### .....",  // _
    ".#... ..#.. ..... ..... ..... ..... ..... .....",  // `
    "..... ..... .###. ....# .#### #...# .#### .....",  // a
    "#.... #.... #.##. ##..# #...# #...# ####. .....",  // b
    "..... ..... .###. #.... #.... #...# .###. .....",  // c
    "....# ....# .##.# #..## #...# #...# .#### .....",  // d
    "..... ..... .###. #...# ##### #.... .###. .....",  // e
    "..##. .#..# .#... ###.. .#... .#... .#... .....",  // f
    "..... ..... .#### #...# #...# .#### ....# .###.",  // g
    "#.... #.... #.##. ##..# #...# #...# #...# .....",  // h
    "..#.. ..... .##.. ..#.. ..#.. ..#.. .###. .....",  // i
    "...#. ..... ..##. ...#. ...#. ...#. #..#. .##..",  // j
    "#.... #.... #..#. #.#.. ##... #.#.. #..#. .....",  // k
    ".##.. ..#.. ..#.. ..#.. ..#.. ..#.. .###. .....",  // l
    "..... ..... ##.#. #.#.# #.#.# #...# #...# .....",  // m
    "..... ..... #.##. ##..# #...# #...# #...# .....",  // n
    "..... ..... .###. #...# #...# #...# .###. .....",  // o
    "..... ..... ####. #...# #...# ####. #.... #....",  // p
    "..... ..... .#### #...# #...# .#### ....# ....#",  // q
    "..... ..... #.##. ##..# #.... #.... #.... .....",  // r
    "..... ..... .###. #.... .###. ....# ####. .....",  // s
    ".#... .#... ###.. .#... .#... .#..# ..##. .....",  // t
    "..... ..... #...# #...# #...# #..## .##.# .....",  // u
    "..... ..... #...# #...# #...# .#.#. ..#.. .....",  // v
    "..... ..... #...# #...# #.#.# #.#.# .#.#. .....",  // w
    "..... ..... #...# .#.#. ..#.. .#.#. #...# .....",  // x
    "..... ..... #...# #...# #...# .#### ....# .###.",  // y
    "..... ..... ##### ...#. ..#.. .#... ##### .....",  // z
    "...#. ..#.. ..#.. .#... ..#.. ..#.. ...#. .....",  // {
    "..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. .....",  // |
    ".#... ..#.. ..#.. ...#. ..#.. ..#.. .#... .....",  // }
    "..... ..... .#... #.#.# ...#. ..... ..... .....",  // ~
};

// The right and lower edges are not included. The rectangle is clipped to the picture, so callers
// may pass coordinates outside it.
void Canvas::fill(int x0, int y0, int x1, int y1, std::uint32_t colour) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, picture.width);
    y1 = std::min(y1, picture.height);
    for (int y = y0; y < y1; ++y) {
        std::uint32_t *line = picture.pixels.data() + static_cast<std::size_t>(y) * picture.width;
        // After clipping, x1 can lie left of x0, for example x0 = 120 in a picture 100 wide; the
        // max makes that an empty range instead of a reversed one.
        std::fill(line + x0, line + std::max(x0, x1), colour);
    }
}

// Each character takes a cell 6 * s wide, five columns and a blank one, and 8 * s high. At s = 2
// the third character starts 24 pixels right of x.
void Canvas::text(int x, int y, int s, std::string_view line, std::uint32_t colour) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        // Bytes outside the font show as a question mark, so a UTF-8 letter of two bytes shows as
        // two of them. The unsigned cast above keeps such bytes from becoming negative.
        const char *glyph = kFont[(byte >= 32 && byte <= 126 ? byte : '?') - 32];
        const int left = x + 6 * s * static_cast<int>(i);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 5; ++c)
                if (glyph[r * 6 + c] == '#')
                    fill(left + c * s, y + r * s, left + (c + 1) * s, y + (r + 1) * s, colour);
    }
}

namespace {

// Includes the blank column after the last character: three characters at s = 2 are 36 pixels.
int text_width(int s, std::string_view line) { return 6 * s * static_cast<int>(line.size()); }

// With 30 and 27, a text of 30 bytes stays whole and one of 31 becomes 27 bytes and three dots, so
// the result is at most 30. Keep `kept` three below `longest`.
std::string cut(const std::string &text, std::size_t longest, std::size_t kept) {
    return text.size() > longest ? text.substr(0, kept) + "..." : text;
}

// Fills the whole picture with the panel and draws its border, max(1, u / 2) pixels thick; returns
// the thickness.
int fill_panel(Picture &picture, int u) {
    // Width and height must be set before; the pixel buffer takes its size from them here.
    picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height, kPanel);
    const int t = std::max(1, u / 2);
    Canvas canvas{picture};
    canvas.fill(0, 0, picture.width, t, kBorder);
    canvas.fill(0, picture.height - t, picture.width, picture.height, kBorder);
    canvas.fill(0, 0, t, picture.height, kBorder);
    canvas.fill(picture.width - t, 0, picture.width, picture.height, kBorder);
    return t;
}

// Sizes the picture for `units_w` x `units_h` font units at scale u, places it in the middle of the
// window, fills it with the panel and draws the border. Returns the border's thickness.
int panel(int w, int h, int units_w, int units_h, int u, Picture &picture) {
    picture.width = units_w * u;
    picture.height = units_h * u;
    // A picture larger than the window would get a negative position; it starts at the edge
    // instead.
    picture.x = std::max(0, (w - picture.width) / 2);
    picture.y = std::max(0, (h - picture.height) / 2);
    return fill_panel(picture, u);
}

// Finds the largest whole scale at which the panel fits in 4/5 of the height and 23/25 of the
// width. For 296 x 181 units in a 1280 x 720 window, 576 / 181 and 1177 / 296 both give 3. The
// lower limit of 1 means that a panel can be larger than a very small window.
int panel_scale(int w, int h, int units_w, int units_h) {
    const int u = std::min(h * 4 / 5 / units_h, w * 23 / 25 / units_w);
    return std::clamp(u, 1, 6);
}

void separator(Canvas &canvas, int y, int u, int t) {
    canvas.fill(8 * u, y, canvas.picture.width - 8 * u, y + t, kBorder);
}

// Since text_width counts the blank last column, a margin of 12 units leaves 13 free, the same as
// on the left.
void right_text(Canvas &canvas, int y, int u, std::string_view text, std::uint32_t colour) {
    canvas.text(canvas.picture.width - 12 * u - text_width(u, text), y, u, text, colour);
}

}  // namespace

// Drops whatever an earlier visit left pending, so a half-confirmed quit does not survive closing
// the menu.
void Menu::open() {
    is_open = true;
    page = 0;
    row = 0;
    top = 0;
    confirm_quit = false;
    confirm_defaults = false;
    capture = false;
}

// The key page has two rows after the bindings: the default keys at index key_rows and Back at
// key_rows + 1.
int Menu::count() const { return page == 1 ? key_rows + 2 : kMainRows; }

void Menu::move(int step) {
    const int n = count();
    // Wraps at both ends. The added n keeps the sum from going negative: from row 0 of 9, a step
    // of -1 gives (0 - 1 + 9) % 9 = 8.
    row = (row + step % n + n) % n;
    // Leaving a row cancels its question, so a later Enter asks again instead of confirming.
    confirm_quit = false;
    confirm_defaults = false;
    if (page == 1) fit();
}

// Scrolls the list just far enough to show the selected row: with ten rows visible from 0,
// selecting row 12 moves top to 3. The two rows below the list are always in view and leave top as
// it is.
void Menu::fit() {
    const int vis = std::min(key_rows, kShownKeyRows);
    if (row < key_rows) {
        if (row < top)
            top = row;
        else if (row >= top + vis)
            top = row - vis + 1;
    }
    // Also pulls top back when the list has become shorter, so that top + vis stays within the
    // rows.
    top = std::max(0, std::min(top, key_rows - vis));
}

// Acts on the selected row. Quitting and restoring the default keys take two presses: the first
// only raises a flag and returns 0, the second returns the command.
Command Menu::choose() {
    if (page == 1) {
        if (row < key_rows) {
            // While this is set, draw_keys shows the prompt in place of the row and select_at
            // ignores the mouse, so the row being changed stays selected.
            capture = true;
            return 10;
        }
        if (row == key_rows) {
            // The flag flips at each press: the first turns it on and returns 0, the second turns
            // it off and returns 11, so the question is gone once the command is out.
            confirm_defaults = !confirm_defaults;
            return confirm_defaults ? 0 : 11;
        }
        page = 0;
        row = back_row;
        capture = false;
        confirm_defaults = false;
        return 0;
    }
    if (row == 8) {
        if (confirm_quit) return 8;
        confirm_quit = true;
        return 0;
    }
    if (row == 7) {
        page = 1;
        // Remembered so that leaving the key page selects the row that opened it.
        back_row = 7;
        row = 0;
        top = 0;
        capture = false;
        confirm_defaults = false;
        return 9;
    }
    return row >= 0 && row < kMainRows ? kCommands[row] : 0;
}

// Just the rows for the picture look, the resolution and the full screen answer here, with the
// same command as choose. On the others it gives 0, so it cannot load or quit.
Command Menu::side() { return page == 0 && row >= 3 && row <= 5 ? kCommands[row] : 0; }

// Returns false on the main page, where there is no page to go back to and the caller has to
// decide what happens.
bool Menu::back() {
    if (page != 1) return false;
    page = 0;
    row = back_row;
    capture = false;
    confirm_defaults = false;
    return true;
}

bool Menu::select_at(int x, int y) {
    // Once a page has been drawn row_h is at least 12, so a value below 1 means that there are no
    // positions yet; the test also rules out a division by zero below.
    if (row_h < 1 || (page == 1 && capture)) return false;
    if (x < row_x || x >= row_x + row_w) return false;
    int at;
    // The scrolled list and the two fixed rows below it are separate areas with a gap between
    // them. In the list the scroll offset is added: the third visible row with top at 3 is row 5.
    if (page == 1) {
        if (y >= keys_y && y < keys_y + row_h * shown)
            at = (y - keys_y) / row_h + top;
        else if (y >= bottom_y && y < bottom_y + 2 * row_h)
            at = (y - bottom_y) / row_h + key_rows;
        else
            return false;
        if (at < 0) return false;
        // Pointing at the same row again keeps the question, otherwise a second click could not
        // confirm it.
        if (at != row) confirm_defaults = false;
    } else {
        if (y < main_y || y >= main_y + kMainRows * row_h) return false;
        at = (y - main_y) / row_h;
        if (at != row) confirm_quit = false;
    }
    row = at;
    return true;
}

void Menu::draw(int w, int h, const Values &values, Picture &picture) {
    if (page == 1) {
        draw_keys(w, h, values, picture);
        return;
    }
    const char *title = "Quick menu - the game waits";
    const char *hint = "Enter / Cross: OK     F1 / Esc / Circle: back";
    std::array<std::string, kMainRows> texts = {
        "Resume", "Quick save", "Quick load", "Picture look:  < " + values.look + " >", "", "", "Show keys",
        "Change keys", confirm_quit ? "Really quit?  Enter / Cross again" : "Quit the game",
    };
    // A scale fixed from outside is shown without the arrows, as it cannot be changed here.
    // Otherwise the row shows the chosen scale and adds a remark while it differs from the one in
    // use.
    if (values.scale_fixed) {
        texts[4] = "Resolution: " + std::to_string(values.scale) + "x (set by PS2_SCALE)";
    } else {
        texts[4] = "Resolution:  < " + std::to_string(values.next_scale) + "x >";
        if (values.next_scale != values.scale) texts[4] += "  at the next start";
    }
    texts[5] = std::string("Full screen: ") + (values.fullscreen ? "on" : "off");
    std::size_t e = std::max(std::string_view(title).size(), std::string_view(hint).size());
    // The five extra characters leave room for the key name at the right end of the row.
    for (const auto &text : texts) e = std::max(e, text.size() + 5);
    // Six units per character plus 13 at each side: 45 characters give 296 units. The height of
    // 181 is fixed by the positions below, where nine rows of 14 from 28 end at 154, and the hint
    // from 165 ends at 173.
    const int units_w = 6 * static_cast<int>(e) + 26;
    const int u = panel_scale(w, h, units_w, 181);
    const int t = panel(w, h, units_w, 181, u, picture);
    Canvas canvas{picture};
    canvas.text(13 * u, 8 * u, u, title, kTitle);
    separator(canvas, 22 * u, u, t);
    for (int i = 0; i < kMainRows; ++i) {
        const int y = 28 * u + 14 * u * i;
        const bool selected = i == row;
        if (selected) canvas.fill(8 * u, y, picture.width - 8 * u, y + 14 * u, kSelectedBar);
        canvas.text(13 * u, y + 3 * u, u, texts[i], selected ? kSelectedText : kRowText);
        right_text(canvas, y + 3 * u, u, kKeys[i], selected ? kSelectedKey : kHint);
    }
    separator(canvas, 159 * u, u, t);
    canvas.text(13 * u, 165 * u, u, hint, kHint);
    // Drawing uses positions inside the picture, but the mouse comes in window positions, so the
    // picture's corner is added for select_at.
    row_x = picture.x + 8 * u;
    main_y = picture.y + 28 * u;
    row_w = picture.width - 16 * u;
    row_h = 14 * u;
}

void Menu::draw_keys(int w, int h, const Values &values, Picture &picture) {
    // The row count is taken over at each drawing and can have changed since the last one; fit has
    // to follow before the loop below uses top as an index into values.rows.
    key_rows = static_cast<int>(values.rows.size());
    fit();
    const int vis = std::min(key_rows, kShownKeyRows);
    shown = vis;
    // The fixed 106 units are 28 above the list, a gap of 3, 24 for the two bottom rows, 5 and 6
    // around the separator, 32 for the three text lines and 8 below.
    const int units_h = 106 + 12 * vis;
    // The width of 374 is the longest note, 58 characters of 6 units, with 13 units at each side.
    const int u = panel_scale(w, h, 374, units_h);
    const int t = panel(w, h, 374, units_h, u, picture);
    Canvas canvas{picture};
    canvas.text(13 * u, 8 * u, u, "Change keys - the game waits", kTitle);
    if (key_rows > kShownKeyRows) {
        // Counts from 1 for the reader: with top at 3 and ten rows shown out of 25 it reads "4-13
        // of 25".
        const std::string range = std::to_string(top + 1) + "-" + std::to_string(top + kShownKeyRows) + " of " +
                                  std::to_string(key_rows);
        right_text(canvas, 8 * u, u, range, kHint);
    }
    separator(canvas, 22 * u, u, t);
    auto draw_row = [&](int index, int y, const std::string &label, const std::string &inputs) {
        const bool selected = index == row;
        if (selected) canvas.fill(8 * u, y, picture.width - 8 * u, y + 12 * u, kSelectedBar);
        const std::uint32_t colour = selected ? kSelectedText : kRowText;
        // The index test keeps the prompt off the two bottom rows, which have no key to capture.
        if (selected && capture && index < key_rows) {
            canvas.text(13 * u, y + 2 * u, u, "Press a key or mouse button... (Esc: cancel)", colour);
            return;
        }
        canvas.text(13 * u, y + 2 * u, u, label, colour);
        // The inputs start 114 units after the label, which leaves room for 19 characters of
        // label; 30 characters of inputs end at unit 307, inside the panel.
        if (!inputs.empty()) canvas.text(127 * u, y + 2 * u, u, cut(inputs, 30, 27), colour);
    };
    int y = 28 * u;
    for (int i = top; i < top + vis; ++i, y += 12 * u) draw_row(i, y, values.rows[i].label, values.rows[i].inputs);
    y += 3 * u;
    // Stored after the gap of 3 units, so select_at finds the bottom rows where they are drawn.
    bottom_y = picture.y + y;
    draw_row(key_rows, y,
             confirm_defaults ? "Really put back the default keys?  Enter / Cross again" : "Put back the default keys",
             "");
    draw_row(key_rows + 1, y + 12 * u, "Back", "");
    y += 24 * u + 5 * u;
    separator(canvas, y, u, t);
    y += 6 * u;
    canvas.text(13 * u, y, u, cut(values.note, 58, 55), kTitle);
    canvas.text(13 * u, y + 12 * u, u, "Enter / click: change a key     Esc / Circle: back", kHint);
    canvas.text(13 * u, y + 24 * u, u, "Not usable: F1 F2 F5 F8 F9 F11 (the program's)", kHint);
    keys_y = picture.y + 28 * u;
    row_x = picture.x + 8 * u;
    row_w = picture.width - 16 * u;
    row_h = 12 * u;
}

// Draws one line of text near the top of the window. It is const and leaves the stored row
// positions alone, so a note does not disturb the mouse in the menu.
void Menu::draw_note(int w, int h, std::string_view text, Picture &picture) const {
    const int units_w = 6 * static_cast<int>(text.size()) + 10;
    // The scale grows by one for every 240 pixels of height, 3 at 720, unless the text would then
    // take more than 9/10 of the width. The 10 units of margin keep the divisor above zero for an
    // empty text.
    const int g = std::clamp(std::min(w * 9 / 10 / units_w, h / 240), 1, 6);
    picture.width = units_w * g;
    picture.height = 18 * g;
    picture.x = std::max(0, (w - picture.width) / 2);
    picture.y = std::max(0, h / 20);
    fill_panel(picture, g);
    Canvas canvas{picture};
    canvas.text(5 * g, 5 * g, g, text, kTitle);
}

}  // namespace quickmenu
