// The canvas: fills, frames, pictures and lines of text on the design picture.
#include "canvas.hpp"

#include <algorithm>
#include <cstring>

#include "cover.hpp"
#include "text.hpp"

#ifndef CORVID_FONT_DIR
// Used when the build gives no folder of its own. A replacement must be a string literal too,
// since kFontFile joins it to the file name at compile time.
#define CORVID_FONT_DIR "/usr/share/fonts/truetype/dejavu"
#endif

namespace launcher {

TTF_Font *g_font_tab = nullptr;
TTF_Font *g_font_item = nullptr;
TTF_Font *g_font_btn = nullptr;
TTF_Font *g_font_small = nullptr;

namespace {

constexpr const char *kFontFile = CORVID_FONT_DIR "/DejaVuSans-Bold.ttf";
constexpr std::string_view kEllipsis = "...";

SDL_Rect sdl_rect(const Rect &r) { return SDL_Rect{r.left, r.top, r.width(), r.height()}; }

// The part two rectangles share. Without overlap the right or bottom edge is pulled back to the
// left or top one, so the size becomes 0 and not negative: columns 0 to 10 against 20 to 30 give
// left 20, right 20.
Rect intersect(const Rect &a, const Rect &b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

// Sets the renderer's clip only and leaves canvas.clip alone, which lets draw_text narrow the clip
// for one line and restore it afterwards.
void apply_clip(Canvas &canvas, const Rect &rect) {
    const SDL_Rect r = sdl_rect(rect);
    SDL_RenderSetClipRect(canvas.renderer, &r);
}

// The first `chars` characters of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t chars) {
    // Continuation bytes are skipped, so the cut falls before the first byte of a character. In
    // "aéb" (4 bytes) two characters end at byte 3, with both bytes of "é" kept.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (utf8_continuation(text[i])) continue;
        if (seen == chars) return text.substr(0, i);
        ++seen;
    }
    return text;
}

// The text as drawn in `width` pixels: whole, or its longest beginning followed by "..." that fits.
std::string fitted(TTF_Font *font, std::string_view text, int width) {
    if (text_width(font, text) <= width) return std::string(text);
    // Binary search for the most characters that fit with the ellipsis; `hi` is a count taken as
    // too long, at first the whole text. With 10 characters of which 6 fit, the tries are 5
    // (fits), 7 (too wide), 6 (fits), and it stops at lo 6, hi 7. If even one character is too
    // much, the result is the bare "...", which draw_text's clip cuts when needed.
    std::size_t lo = 0, hi = char_count(text);  // lo always fits with the ellipsis (or is 0)
    while (lo + 1 < hi) {
        const std::size_t mid = (lo + hi) / 2;
        std::string candidate(first_chars(text, mid));
        candidate += kEllipsis;
        if (text_width(font, candidate) <= width)
            lo = mid;
        else
            hi = mid;
    }
    std::string out(first_chars(text, lo));
    out += kEllipsis;
    return out;
}

}  // namespace

// Can be called again: fonts already open are kept and only missing ones are opened. It is all or
// nothing, as one failure closes all four, including those from an earlier call.
bool open_fonts(std::string &path) {
    if (TTF_WasInit() == 0 && TTF_Init() != 0) {
        path = kFontFile;
        return false;
    }
    struct Want {
        TTF_Font **font;
        int pixels;
        bool italic;
    };
    const Want wants[] = {
        {&g_font_tab, 29, true}, {&g_font_item, 26, true}, {&g_font_btn, 19, false}, {&g_font_small, 15, false}};
    for (const Want &want : wants) {
        if (*want.font != nullptr) continue;
        // At SDL_ttf's 72 dots an inch a size in points is the character height in pixels.
        *want.font = TTF_OpenFont(kFontFile, want.pixels);
        if (*want.font == nullptr) {
            path = kFontFile;
            close_fonts();
            return false;
        }
        if (want.italic) TTF_SetFontStyle(*want.font, TTF_STYLE_ITALIC);
    }
    return true;
}

// Resets each pointer to null, so a second call does nothing and open_fonts can open the fonts
// anew.
void close_fonts() {
    for (TTF_Font **font : {&g_font_tab, &g_font_item, &g_font_btn, &g_font_small}) {
        if (*font != nullptr) TTF_CloseFont(*font);
        *font = nullptr;
    }
}

bool canvas_open(Canvas &canvas, std::string &error) {
    canvas.surface = SDL_CreateRGBSurfaceWithFormat(0, kDesignWidth, kDesignHeight, 32, SDL_PIXELFORMAT_RGB888);
    if (canvas.surface != nullptr) canvas.renderer = SDL_CreateSoftwareRenderer(canvas.surface);
    if (canvas.renderer == nullptr) {
        error = std::string("cannot make the picture to draw in: ") + SDL_GetError();
        canvas_close(canvas);
        return false;
    }
    // Brings canvas.clip and the renderer's clip into agreement before the first drawing.
    clip_all(canvas);
    return true;
}

// The order matters: textures belong to the renderer, and the renderer draws into the surface, so
// they go in that order. The null checks let canvas_open call this on a half-made canvas.
void canvas_close(Canvas &canvas) {
    for (auto &[picture, texture] : canvas.textures) SDL_DestroyTexture(texture);
    canvas.textures.clear();
    if (canvas.renderer != nullptr) SDL_DestroyRenderer(canvas.renderer);
    if (canvas.surface != nullptr) SDL_FreeSurface(canvas.surface);
    canvas.renderer = nullptr;
    canvas.surface = nullptr;
}

// Replaces the current clip and does not narrow it; only the picture's edges limit the new one.
// The result is kept in canvas.clip because draw_text needs it to restore the clip.
void clip_to(Canvas &canvas, const Rect &rect) {
    canvas.clip = intersect(rect, Rect{0, 0, kDesignWidth, kDesignHeight});
    apply_clip(canvas, canvas.clip);
}

void clip_all(Canvas &canvas) { clip_to(canvas, Rect{0, 0, kDesignWidth, kDesignHeight}); }

void fill(Canvas &canvas, const Rect &rect, Color color, int alpha) {
    SDL_SetRenderDrawBlendMode(canvas.renderer, alpha >= 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    // The clamp comes before the cast because a Uint8 would wrap: 300 would turn into 44, nearly
    // transparent instead of opaque.
    SDL_SetRenderDrawColor(canvas.renderer, color.r, color.g, color.b, static_cast<Uint8>(std::clamp(alpha, 0, 255)));
    const SDL_Rect r = sdl_rect(rect);
    SDL_RenderFillRect(canvas.renderer, &r);
}

void frame(Canvas &canvas, const Rect &rect, Color color) {
    SDL_SetRenderDrawBlendMode(canvas.renderer, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(canvas.renderer, color.r, color.g, color.b, 255);
    const SDL_Rect r = sdl_rect(rect);
    SDL_RenderDrawRect(canvas.renderer, &r);
}

void draw_picture(Canvas &canvas, const std::shared_ptr<const Picture> &picture, int alpha) {
    if (!picture || picture->width <= 0 || picture->height <= 0) return;
    SDL_Texture *texture = nullptr;
    // Textures are found by the identity of the shared picture, not by its content. The list holds
    // a reference to each picture, so its address cannot be reused by another one while its
    // texture is here.
    for (const auto &[known, made] : canvas.textures)
        if (known == picture) texture = made;
    if (texture == nullptr) {
        // This surface only borrows the picture's pixels, as rows of width x 4 bytes without
        // padding; SDL wants a non-const pointer but they are only read. The texture gets its own
        // copy, so the surface can be freed at once.
        SDL_Surface *surface =
            SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint32_t *>(picture->pixels.data()), picture->width,
                                               picture->height, 32, picture->width * 4, SDL_PIXELFORMAT_RGB888);
        if (surface == nullptr) return;
        texture = SDL_CreateTextureFromSurface(canvas.renderer, surface);
        SDL_FreeSurface(surface);
        if (texture == nullptr) return;
        canvas.textures.emplace_back(picture, texture);
    }
    SDL_SetTextureBlendMode(texture, alpha >= 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    SDL_SetTextureAlphaMod(texture, static_cast<Uint8>(std::clamp(alpha, 0, 255)));
    // Drawn at its own size, without scaling; whatever lies beyond the clip is cut off.
    const SDL_Rect to{0, 0, picture->width, picture->height};
    SDL_RenderCopy(canvas.renderer, texture, nullptr, &to);
}

void draw_text(Canvas &canvas, TTF_Font *font, std::string_view text, const Rect &rect, Color color, Align align) {
    if (font == nullptr || text.empty() || rect.width() <= 0 || rect.height() <= 0) return;
    const std::string line = fitted(font, text, rect.width());
    SDL_Surface *surface = TTF_RenderUTF8_Blended(font, line.c_str(), SDL_Color{color.r, color.g, color.b, 255});
    if (surface == nullptr) return;
    SDL_Texture *texture = SDL_CreateTextureFromSurface(canvas.renderer, surface);
    // The size is read before the surface is freed, since the placing below still needs it.
    const int w = surface->w, h = surface->h;
    SDL_FreeSurface(surface);
    if (texture == nullptr) return;
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    const int x = align == Align::kCenter ? rect.left + (rect.width() - w) / 2 : rect.left;
    const int y = rect.top + (rect.height() - h) / 2;
    // The line is cut to its rectangle within the page's clip, so text in a half-scrolled row
    // stays inside the list. The page's clip must be put back, or later drawing would stay
    // confined to this rectangle.
    const Rect saved = canvas.clip;
    apply_clip(canvas, intersect(saved, rect));
    const SDL_Rect to{x, y, w, h};
    SDL_RenderCopy(canvas.renderer, texture, nullptr, &to);
    apply_clip(canvas, saved);
    SDL_DestroyTexture(texture);
}

int text_width(TTF_Font *font, std::string_view text) {
    if (font == nullptr || text.empty()) return 0;
    const std::string s(text);
    int w = 0, h = 0;
    if (TTF_SizeUTF8(font, s.c_str(), &w, &h) != 0) return 0;
    return w;
}

void canvas_flush(Canvas &canvas) {
    if (canvas.renderer != nullptr) SDL_RenderFlush(canvas.renderer);
}

// The 4 pixels leave a margin of 2 on each side of a centred caption. The small font is not
// measured; draw_text shortens a caption that is too wide for it as well.
TTF_Font *caption_font(std::string_view text, int width) {
    return text_width(g_font_btn, text) <= width - 4 ? g_font_btn : g_font_small;
}

std::uint32_t pixel_at(Canvas &canvas, int x, int y) {
    canvas_flush(canvas);
    if (canvas.surface == nullptr || x < 0 || y < 0 || x >= canvas.surface->w || y >= canvas.surface->h) return 0;
    const auto *row = static_cast<const std::uint8_t *>(canvas.surface->pixels) + y * canvas.surface->pitch;
    // Copied bytewise, so the read does not depend on the alignment of the pixel. The mask drops
    // the unused top byte of the XRGB value.
    std::uint32_t value;
    std::memcpy(&value, row + x * 4, 4);
    return value & 0xFFFFFF;
}

}  // namespace launcher
