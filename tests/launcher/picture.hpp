// Pictures for the launcher tests: PNG files written and read with libpng, and the launcher's BMP
// files read back. Pixels are 0xRRGGBB, rows from the top.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace launcher_test {

struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// Writes an opaque 8-bit RGB PNG. False when it cannot.
bool write_png(const std::string &path, const Rgb &picture);
// Reads a PNG into RGB (transparency dropped). False when it cannot.
bool read_png(const std::string &path, Rgb &picture);
// The pixels of a 32-bit bottom-up BMP as the launcher writes it; false, with why in `error`, when
// the file is not one (its headers are checked field by field, and every fourth byte must be 0).
bool read_bmp(const std::string &data, Rgb &picture, std::string &error);

// The fixture's cover: a gradient of 300 x 420 pixels (not the window's shape, so that it is
// stretched both ways).
Rgb gradient_cover();

// The settings pages kept as golden pictures: "--render tab device row" of the fixture
// installation, compared as tests/launcher/golden/render_<tab>_<device>_<row>.png.
struct RenderCase {
    int tab, device, row;
};
constexpr RenderCase kGoldenRenders[] = {{0, 0, 3}, {1, 1, 13}, {2, 0, 5}};
std::string golden_name(const RenderCase &c);

// Runs the launcher copied into the installation folder `dir` (copied there from the build when it
// is not there yet) with "--render" for the case, writing `bmp`; answers its exit code, -1 when it
// could not be run.
int render(const std::string &dir, const RenderCase &c, const std::string &bmp);

}  // namespace launcher_test
