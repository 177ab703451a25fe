// Covers: a game's box art (covers/{id}.png beside the launcher) decoded and stretched once to the
// window's 540 x 766 picture, so that painting only copies it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// A picture in memory: rows from the top, each pixel 0xAARRGGBB (alpha 0 in pictures laid over
// black).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// Decodes a PNG file; a picture with transparency is laid over black. False when the file cannot
// be read or decoded, or is larger than a cover can sensibly be (16 million pixels).
// With `keep_alpha` the transparency is kept instead.
bool decode_png(const std::string &path, Picture &picture, bool keep_alpha = false);
// Decodes a PNG file held in memory, transparency kept.
bool decode_png_bytes(std::string_view bytes, Picture &picture);
// The picture stretched to width x height (its proportions are not kept) with a bicubic filter
// that widens when it shrinks, in integer arithmetic, so that every machine gets the same pixels.
// Each of the four channels is filtered on its own.
Picture stretch(const Picture &picture, int width, int height);
// The same for a picture with transparency: colours weighted by their alpha while filtered.
Picture stretch_with_alpha(const Picture &picture, int width, int height);
// The game's cover from {dir}/covers/{id}.png, stretched to 540 x 766, or none when the file is
// missing or does not decode.
std::shared_ptr<const Picture> load_cover(const std::string &id);
// Loads the cover of every game of the table.
void load_covers();

}  // namespace launcher
