// Pictures for the tests: 8-bit RGB PNG files (the golden pictures people open) and the runner's
// P6 PPM dumps, read into one form and compared pixel by pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pictures {

struct Picture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgb;  // row by row, three bytes a pixel
};

// Each returns false with a reason in `error` when the file cannot be read or written as such.
bool read_png(const std::string &path, Picture &out, std::string &error);
bool write_png(const std::string &path, const Picture &picture, std::string &error);
bool read_ppm(const std::string &path, Picture &out, std::string &error);

// Empty when both pictures have the same size and every channel of every pixel is within
// `tolerance` of the expected one; else what differs: the sizes, or the first differing pixel and
// how many differ.
std::string difference(const Picture &got, const Picture &expected, int tolerance = 0);
// The pixels whose channels differ by more than `tolerance` (pictures of one size).
std::size_t differing_pixels(const Picture &got, const Picture &expected, int tolerance);

}  // namespace pictures
