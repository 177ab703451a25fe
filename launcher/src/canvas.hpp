// The launcher's drawing: every page is painted into one 540 x 766 design picture through this
// small canvas, a software SDL renderer over a picture in memory. The window shows that picture
// scaled to its client area; "--render" writes it to a BMP file, so both show exactly the same
// pixels.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher {

struct Picture;

constexpr int kDesignWidth = 540;
constexpr int kDesignHeight = 766;

// A rectangle from (left, top) up to, not including, (right, bottom).
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

struct Color {
    std::uint8_t r = 0, g = 0, b = 0;
};

// The colours of every page.
constexpr Color kText{0xF5, 0xF5, 0xF5};        // enabled items
constexpr Color kSecondary{0xAA, 0xAA, 0xAA};   // secondary text, a disabled button's text
constexpr Color kDisabled{0x69, 0x69, 0x69};    // disabled text
constexpr Color kAccent{0xDE, 0x1E, 0x18};      // selection bars, frames, a selected button
constexpr Color kDarkAccent{0x76, 0x0E, 0x0A};  // selected panels, frames of disabled items
constexpr Color kBlack{0, 0, 0};

// The four fonts, opened once in window and render modes: DejaVu Sans Bold at 29, 26 and 19 pixels
// (the first two slanted) and at 15 pixels.
extern TTF_Font *g_font_tab;
extern TTF_Font *g_font_item;
extern TTF_Font *g_font_btn;
extern TTF_Font *g_font_small;
// Opens the four fonts (SDL_ttf is started when needed). False with the font file's path in
// `path` when one cannot be opened.
bool open_fonts(std::string &path);
void close_fonts();

struct Canvas {
    SDL_Surface *surface = nullptr;  // the design picture, 540 x 766, 32-bit XRGB
    SDL_Renderer *renderer = nullptr;
    Rect clip{0, 0, kDesignWidth, kDesignHeight};
    // Pictures already handed to the renderer, kept alive with their textures.
    std::vector<std::pair<std::shared_ptr<const Picture>, SDL_Texture *>> textures;
};
// Makes the design picture and its renderer. False with one sentence in `error`.
bool canvas_open(Canvas &canvas, std::string &error);
void canvas_close(Canvas &canvas);

// Limits all drawing to the rectangle; the whole picture again with clip_all.
void clip_to(Canvas &canvas, const Rect &rect);
void clip_all(Canvas &canvas);

// The rectangle in the colour, over what is there with a constant alpha (255: opaque).
void fill(Canvas &canvas, const Rect &rect, Color color, int alpha = 255);
// A frame one pixel wide just inside the rectangle.
void frame(Canvas &canvas, const Rect &rect, Color color);
// The picture at (0, 0), with a constant alpha.
void draw_picture(Canvas &canvas, const std::shared_ptr<const Picture> &picture, int alpha = 255);

enum class Align { kLeft, kCenter };
// One line of text in the rectangle, vertically centred, left-aligned or centred; a text too wide
// for the rectangle ends in "..."; nothing is drawn outside the rectangle.
void draw_text(Canvas &canvas, TTF_Font *font, std::string_view text, const Rect &rect, Color color,
               Align align = Align::kLeft);
// The width of the text in pixels.
int text_width(TTF_Font *font, std::string_view text);
// The font of a caption in a box `width` wide: g_font_btn, or g_font_small when the caption does not
// fit in the button font (DejaVu is wider than the boxes were made for).
TTF_Font *caption_font(std::string_view text, int width);

// Makes everything drawn so far reach the picture's pixels.
void canvas_flush(Canvas &canvas);
// The colour of one pixel of the picture, as 0xRRGGBB (what was drawn so far included).
std::uint32_t pixel_at(Canvas &canvas, int x, int y);

}  // namespace launcher
