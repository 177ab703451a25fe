// The quick menu's model (selection, pages, confirmations, the pointer) and its drawing: geometry,
// colours, the font, and the golden pictures of its pages.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "quickmenu.hpp"
#include "runtime/quickmenu_pages.hpp"

namespace fs = std::filesystem;

namespace {

using quickmenu::Menu;

// Returns a menu on the keys page, reached through row 7 of the main page as a user would.
// key_rows is set by hand because no draw has filled it in; passing 0 leaves that to a later draw.
Menu keys_page(int key_rows) {
    Menu m;
    m.open();
    m.key_rows = key_rows;
    m.row = 7;
    EXPECT_EQ(m.choose(), 9);
    EXPECT_EQ(m.page, 1);
    return m;
}

TEST(QuickMenuModel, MoveWrapsAndScrollsTheKeyRows) {
    Menu m;
    m.open();
    // The main page has rows 0 to 8, so one step up from row 0 lands on 8, and ten steps down from
    // there give 18 mod 9 = 0.
    m.move(-1);
    EXPECT_EQ(m.row, 8);
    m.move(10);
    EXPECT_EQ(m.row, 0);

    // 26 key rows and the two rows below them make rows 0 to 27, with 11 key rows visible. Row 10
    // is the last visible one while top is 0, so moving to row 11 must scroll top to 11 - 11 + 1 =
    // 1.
    Menu k = keys_page(26);
    k.row = 10;
    k.move(1);
    EXPECT_EQ(k.row, 11);
    EXPECT_EQ(k.top, 1);
    k.row = 0;
    k.top = 0;
    k.move(-1);
    EXPECT_EQ(k.row, 27);  // "Back"
    EXPECT_EQ(k.top, 0);

    // Five key rows and two bottom rows make seven, so seven moves visit each row once. The key
    // rows fit in the window of 11, and top must stay 0.
    Menu small = keys_page(5);
    for (int i = 0; i < 7; ++i) {
        small.move(1);
        EXPECT_EQ(small.top, 0) << small.row;
    }
}

TEST(QuickMenuModel, ConfirmationsNeedTwoChoosesInARow) {
    Menu m;
    m.open();
    m.row = 8;
    EXPECT_EQ(m.choose(), 0);
    EXPECT_TRUE(m.confirm_quit);
    EXPECT_EQ(m.choose(), 8);
    // Moving away and back ends on the same row, yet the pending question must be dropped, so the
    // next choose() asks again instead of quitting.
    m.move(1);
    m.move(-1);
    EXPECT_FALSE(m.confirm_quit);
    EXPECT_EQ(m.choose(), 0);

    // The layout that a draw would store is filled in by hand: rows 10 high starting at y 20, so
    // row 8 spans y 100 to 109 and y 90 is the first pixel of row 7.
    m.row_x = 10, m.row_w = 100, m.main_y = 20, m.row_h = 10;
    ASSERT_TRUE(m.select_at(50, 20 + 8 * 10 + 5));  // the same row keeps it
    EXPECT_TRUE(m.confirm_quit);
    ASSERT_TRUE(m.select_at(50, 20 + 7 * 10));  // hovering another row asks again
    EXPECT_FALSE(m.confirm_quit);
    EXPECT_EQ(m.row, 7);

    // Row 26 is the first of the two rows below the 26 key rows. Its second choose() returns
    // command 11 and clears the question, so a third one asks anew; even move(0) withdraws it.
    Menu k = keys_page(26);
    k.row = 26;
    EXPECT_EQ(k.choose(), 0);
    EXPECT_TRUE(k.confirm_defaults);
    EXPECT_EQ(k.choose(), 11);
    EXPECT_FALSE(k.confirm_defaults);
    EXPECT_EQ(k.choose(), 0);
    k.move(0);
    EXPECT_FALSE(k.confirm_defaults);
}

TEST(QuickMenuModel, CommandsOfRowsAndSides) {
    const quickmenu::Command sides[9] = {0, 0, 0, 4, 5, 6, 0, 0, 0};
    // The last entry is 0 because a first choose() on row 8 just asks for confirmation. Rows 3 to
    // 5 give the same command for a side press as for a choose.
    const quickmenu::Command chosen[9] = {1, 2, 3, 4, 5, 6, 7, 9, 0};
    for (int row = 0; row < 9; ++row) {
        Menu m;
        m.open();
        m.row = row;
        // side() comes first because choose() on row 7 leaves the main page.
        EXPECT_EQ(m.side(), sides[row]) << row;
        EXPECT_EQ(m.choose(), chosen[row]) << row;
    }
    Menu k = keys_page(26);
    for (int row = 0; row < 28; ++row) {
        k.row = row;
        EXPECT_EQ(k.side(), 0) << row;
    }
    k.row = 3;
    EXPECT_EQ(k.choose(), 10);
    EXPECT_TRUE(k.capture);
    k.row = 27;
    k.capture = false;
    EXPECT_EQ(k.choose(), 0);  // "Back"
    EXPECT_EQ(k.page, 0);
    // Leaving the keys page puts the selection back on the main page's row that opened it.
    EXPECT_EQ(k.row, 7);
}

TEST(QuickMenuModel, BackAndThePointerDuringACapture) {
    Menu m;
    m.open();
    EXPECT_FALSE(m.back());
    EXPECT_FALSE(m.select_at(0, 0));  // nothing drawn yet

    Menu k = keys_page(26);
    // Eleven key rows of height 10 fill y 0 to 109 and the bottom two start at 113, which leaves a
    // gap at 110 to 112. So y 35 is row 3, and y 128 is 15 below bottom_y, the second bottom row:
    // 26 + 1 = 27.
    k.row_x = 0, k.row_w = 100, k.keys_y = 0, k.row_h = 10, k.shown = 11, k.bottom_y = 113;
    ASSERT_TRUE(k.select_at(5, 35));
    EXPECT_EQ(k.row, 3);
    ASSERT_TRUE(k.select_at(5, 113 + 15));
    EXPECT_EQ(k.row, 27);
    EXPECT_FALSE(k.select_at(5, 111));  // between the key rows and the bottom two
    EXPECT_FALSE(k.select_at(100, 35));
    k.row = 4;
    EXPECT_EQ(k.choose(), 10);
    // While a key is being captured the pointer must not move the selection, or the new key could
    // go to another row. back() then ends the capture and the page in one call.
    EXPECT_FALSE(k.select_at(5, 35));
    EXPECT_EQ(k.row, 4);
    EXPECT_TRUE(k.back());
    EXPECT_FALSE(k.capture);
    EXPECT_EQ(k.page, 0);
    EXPECT_EQ(k.row, 7);
}

// The size and window position expected of a picture, with a label for the failure message.
struct Geometry {
    const char *what;
    int width, height, x, y;
};

Geometry geometry(const char *what, const quickmenu::Picture &p) { return {what, p.width, p.height, p.x, p.y}; }

TEST(QuickMenuDraw, Geometry) {
    const quickmenu::Values values = quickmenu_pages::default_values();
    quickmenu::Values wide = values;
    wide.look = std::string(60, 'x');
    struct Case {
        Geometry expected;
        int w, h;
        const quickmenu::Values *values;
        int page;
    };
    // At scale 1 the main panel is 296 x 181, centred in 640 x 480 at (172, 149), the half pixel
    // dropped. At 1920 x 1080 the scale is 4, giving 1184 x 724. The long look makes the panel 530
    // units wide, 2120 pixels at scale 4, too wide for the window, so 3 is expected. A window
    // smaller than the panel pins it to (0, 0).
    const Case cases[] = {
        {{"main 1920x1080", 1184, 724, 368, 178}, 1920, 1080, &values, 0},
        {{"main 640x480", 296, 181, 172, 149}, 640, 480, &values, 0},
        {{"main smaller than the panel", 296, 181, 0, 0}, 200, 100, &values, 0},
        {{"main widened by the look", 530 * 3, 181 * 3, (1920 - 1590) / 2, (1080 - 543) / 2}, 1920, 1080, &wide, 0},
        {{"keys 1920x1080", 374 * 3, 238 * 3, (1920 - 1122) / 2, (1080 - 714) / 2}, 1920, 1080, &values, 1},
    };
    for (const Case &c : cases) {
        Menu m;
        m.open();
        m.page = c.page;
        quickmenu::Picture p;
        m.draw(c.w, c.h, *c.values, p);
        const Geometry g = geometry(c.expected.what, p);
        EXPECT_EQ(std::tie(g.width, g.height, g.x, g.y),
                  std::tie(c.expected.width, c.expected.height, c.expected.x, c.expected.y))
            << c.expected.what << ": " << g.width << " x " << g.height << " at (" << g.x << ", " << g.y << ")";
        EXPECT_EQ(p.pixels.size(), static_cast<std::size_t>(p.width) * p.height);
    }
    // A note is 6 units per byte plus 10 for the margins: 20 characters give 130 units, or 390
    // pixels at scale 3. Width counts bytes, so the two-byte letter takes 2 x 6 + 10 = 22 units.
    const std::pair<std::string, Geometry> notes[] = {
        {"twenty characters ok", {"note 1280x720", 390, 54, 445, 36}},
        {"\xc3\xa9", {"note with two bytes", 22 * 3, 54, (1280 - 66) / 2, 36}},
    };
    for (const auto &[text, expected] : notes) {
        quickmenu::Picture p;
        Menu().draw_note(1280, 720, text, p);
        EXPECT_EQ(std::tie(p.width, p.height, p.x, p.y), std::tie(expected.width, expected.height, expected.x, expected.y))
            << expected.what;
    }
}

// Pixels are stored row by row from the top left; x and y must lie inside the picture, as nothing
// is checked here.
std::uint32_t at(const quickmenu::Picture &p, int x, int y) { return p.pixels[static_cast<std::size_t>(y) * p.width + x]; }

TEST(QuickMenuDraw, ColoursAndHitTest) {
    Menu m;
    m.open();
    m.row = 2;
    quickmenu::Picture p;
    m.draw(1920, 1080, quickmenu_pages::default_values(), p);  // u = 4
    EXPECT_EQ(at(p, 0, 0), 0xff7c6860u);
    EXPECT_EQ(at(p, 1, 1), 0xff7c6860u);  // border 2 pixels thick
    EXPECT_EQ(at(p, 2, 2), quickmenu::kPanel);
    EXPECT_EQ(at(p, 8 * 4, (28 + 28) * 4), quickmenu::kSelectedBar);  // row 2's bar, left edge
    EXPECT_EQ(at(p, 8 * 4 - 1, (28 + 28) * 4), quickmenu::kPanel);
    EXPECT_EQ(at(p, 8 * 4, 22 * 4), 0xff7c6860u);  // separator under the title
    // The hit-test fields are in window coordinates, so the picture's own position is added: 368 +
    // 8 x 4 and 178 + 28 x 4. Rows are 14 units high, 56 pixels.
    EXPECT_EQ(std::tie(m.row_x, m.main_y, m.row_w, m.row_h), std::make_tuple(368 + 32, 178 + 112, 1184 - 64, 56));
    ASSERT_TRUE(m.select_at(m.row_x, m.main_y + 5 * 56));
    EXPECT_EQ(m.row, 5);

    // The keys page with the selection on row 20: rows 10 to 20 shown, the range 11-21 of 26.
    Menu k = keys_page(0);
    k.row = 20;
    k.draw(640, 480, quickmenu_pages::default_values(), p);  // u = 1
    // draw() takes the row count from the values, replacing the 0, and scrolls just far enough to
    // show row 20: 20 - 11 + 1 = 10.
    EXPECT_EQ(std::tie(k.key_rows, k.top, k.shown), std::make_tuple(26, 10, 11));
    EXPECT_EQ(std::tie(k.keys_y, k.row_h, k.bottom_y), std::make_tuple(p.y + 28, 12, p.y + 28 + 132 + 3));
    ASSERT_TRUE(k.select_at(k.row_x + 1, k.keys_y + 12 * 10 + 1));
    EXPECT_EQ(k.row, 20);
    // 13 pixels below bottom_y is past the first 12-pixel row, so it hits the second, row 27.
    ASSERT_TRUE(k.select_at(k.row_x + 1, k.bottom_y + 13));
    EXPECT_EQ(k.row, 27);
}

// The text drawn at (x, y) with scale 1, read back from the set pixels of `colour`.
std::string read_text(const quickmenu::Picture &p, int x, int y, std::size_t length, std::uint32_t colour) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        std::string cells;
        // Builds the cell in kFont's own notation, eight rows of five marks parted by spaces, so
        // that it can be compared as a string. Characters are 6 pixels apart.
        for (int r = 0; r < 8; ++r) {
            if (r) cells += ' ';
            for (int c = 0; c < 5; ++c) cells += at(p, x + 6 * static_cast<int>(i) + c, y + r) == colour ? '#' : '.';
        }
        // Stays in the result when no glyph matches, and so makes the comparison fail visibly.
        char found = '\x01';
        for (int ch = 32; ch < 127; ++ch)
            if (cells == quickmenu::kFont[ch - 32]) found = static_cast<char>(ch);
        out += found;
    }
    return out;
}

TEST(QuickMenuDraw, TextIsCutAndUnprintableBytesShowAsQuestionMarks) {
    quickmenu::Values values = quickmenu_pages::default_values();
    values.rows[0].inputs = std::string(30, 'a');
    values.rows[1].inputs = std::string(31, 'b');
    values.note = std::string(60, 'n');
    Menu k = keys_page(26);
    // Selecting "Back" keeps the selection off the two rows whose text is read.
    k.row = 27;
    quickmenu::Picture p;
    k.draw(640, 480, values, p);  // u = 1
    // The column holds 30 characters: 30 fit whole, while 31 become 27 and three dots. Reading one
    // cell further shows that nothing is drawn beyond. The note line works likewise with 58, 55
    // plus the dots.
    EXPECT_EQ(read_text(p, 127, 28 + 2, 31, quickmenu::kRowText), std::string(30, 'a') + " ");
    EXPECT_EQ(read_text(p, 127, 28 + 12 + 2, 31, quickmenu::kRowText), std::string(27, 'b') + "... ");
    const int note_y = 28 + 132 + 3 + 24 + 5 + 6;
    EXPECT_EQ(read_text(p, 13, note_y, 59, quickmenu::kTitle), std::string(55, 'n') + "... ");

    values.note.clear();
    // Drawing into the same picture again must leave nothing of the earlier note behind.
    k.draw(640, 480, values, p);
    EXPECT_EQ(read_text(p, 13, note_y, 3, quickmenu::kTitle), "   ");

    Menu().draw_note(300, 240, "a\xc3\xa9z", p);  // g = 1
    EXPECT_EQ(read_text(p, 5, 5, 4, quickmenu::kTitle), "a??z");
}

TEST(QuickMenuDraw, FontTable) {
    ASSERT_EQ(quickmenu::kFont.size(), 95u);
    for (int ch = 32; ch < 127; ++ch) {
        const std::string glyph = quickmenu::kFont[ch - 32];
        // Eight rows of five marks and seven spaces between them: 40 + 7 = 47.
        ASSERT_EQ(glyph.size(), 47u) << char(ch);
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 5; ++c) EXPECT_TRUE(glyph[r * 6 + c] == '#' || glyph[r * 6 + c] == '.') << char(ch);
            if (r < 7) EXPECT_EQ(glyph[r * 6 + 5], ' ') << char(ch);
        }
        const bool descends = std::strchr(",gjpqy", ch) != nullptr;
        // The eighth row starts at 7 x 6 = 42 and is used by the comma and the letters with
        // descenders alone.
        EXPECT_EQ(glyph.substr(42) != ".....", descends) << char(ch);
        if (ch != ' ') EXPECT_NE(glyph.find('#'), std::string::npos) << char(ch);
    }
    EXPECT_STREQ(quickmenu::kFont['A' - 32], ".###. #...# #...# ##### #...# #...# #...# .....");
    EXPECT_STREQ(quickmenu::kFont['?' - 32], ".###. #...# ....# ...#. ..#.. ..... ..#.. .....");
    EXPECT_STREQ(quickmenu::kFont['g' - 32], "..... ..... .#### #...# #...# .#### ....# .###.");
    // Glyphs must differ in pairs, or read_text could not tell which character was drawn.
    for (int a = 32; a < 127; ++a)
        for (int b = a + 1; b < 127; ++b)
            EXPECT_STRNE(quickmenu::kFont[a - 32], quickmenu::kFont[b - 32]) << char(a) << " and " << char(b);
}

// Each golden picture equals what the snapshot tool draws for its page and size, in every channel.
TEST(QuickMenuDraw, GoldenPictures) {
    const fs::path folder = fs::path(KESTREL_SOURCE_DIR) / "tests" / "runtime" / "golden";
    int seen = 0;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("quickmenu_") || entry.path().extension() != ".png") continue;
        // Drops the ten characters of "quickmenu_". For quickmenu_keys-capture_640x480.png the
        // last underscore then splits the page, keys-capture, from the size, 640 x 480.
        const std::string stem = entry.path().stem().string().substr(10);
        const auto cut = stem.rfind('_');
        ASSERT_NE(cut, std::string::npos) << name;
        int w = 0, h = 0;
        ASSERT_EQ(std::sscanf(stem.c_str() + cut + 1, "%dx%d", &w, &h), 2) << name;
        quickmenu::Picture got, golden;
        ASSERT_TRUE(quickmenu_pages::draw_page(stem.substr(0, cut), w, h, got)) << name;
        std::string error;
        ASSERT_TRUE(quickmenu_pages::read_png(entry.path().string(), golden, error)) << error;
        ++seen;
        std::string difference;
        if (got.width != golden.width || got.height != golden.height) {
            difference = "the picture is " + std::to_string(got.width) + " x " + std::to_string(got.height);
        } else {
            for (std::size_t i = 0; i < got.pixels.size() && difference.empty(); ++i)
                if (got.pixels[i] != golden.pixels[i])
                    difference = "the first differing pixel is (" + std::to_string(i % got.width) + ", " +
                                 std::to_string(i / got.width) + ")";
        }
        if (difference.empty()) continue;
        // The drawn picture is kept under the same file name in the build folder for comparison by
        // eye. ADD_FAILURE does not end the test, so the remaining pictures are still checked.
        const fs::path kept = fs::path(KESTREL_BINARY_DIR) / "tests" / "pictures" / name;
        fs::create_directories(kept.parent_path());
        std::string saved = "kept as " + kept.string();
        if (!quickmenu_pages::write_png(kept.string(), got, error)) saved = "not kept: " + error;
        ADD_FAILURE() << name << ": " << difference << " (" << saved << ")";
    }
    // Without this an empty folder would pass, since the loop would compare nothing.
    EXPECT_GT(seen, 0) << "no golden pictures in " << folder;
}

}  // namespace
