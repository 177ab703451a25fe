/*
 * Reads PNG files and P6 dumps into one packed RGB buffer, writes that buffer back as PNG, and
 * compares two such buffers. The PNG side uses libpng's simplified API, where one png_image
 * carries size, format and error message from call to call; the PPM side parses its short header
 * by hand. Readers and writer report failure through the path and a reason in `error`, while both
 * comparisons share one per-pixel test and find pixel i at byte 3 * i.
 */
#include "pictures.hpp"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace pictures {

namespace {

struct File {
    std::FILE *f = nullptr;
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
};

}  // namespace

bool read_png(const std::string &path, Picture &out, std::string &error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = path + ": " + image.message;
        return false;
    }
    // The format has to be set before PNG_IMAGE_SIZE, which works out the buffer size from it: 4 x
    // 2 pixels at three bytes take 24 bytes. The zeros matter for a PNG with transparency, since
    // libpng, given no background, composes it onto what the buffer holds, here black.
    image.format = PNG_FORMAT_RGB;
    out.width = image.width;
    out.height = image.height;
    out.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

bool write_png(const std::string &path, const Picture &picture, std::string &error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGB;
    // The row stride of 0 tells libpng that the rows follow each other without padding, as Picture
    // stores them.
    if (!png_image_write_to_file(&image, path.c_str(), 0, picture.rgb.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        return false;
    }
    return true;
}

bool read_ppm(const std::string &path, Picture &out, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open";
        return false;
    }
    std::string magic;
    unsigned maximum = 0;
    in >> magic >> out.width >> out.height >> maximum;
    // Exactly one newline may stand between the maximum and the pixels. get() takes that one byte,
    // where another >> would also skip pixel bytes that happen to look like white space.
    if (!in || magic != "P6" || maximum != 255 || in.get() != '\n') {
        error = path + ": not a P6 picture with 255 levels";
        return false;
    }
    out.rgb.assign(static_cast<std::size_t>(out.width) * out.height * 3, 0);
    in.read(reinterpret_cast<char *>(out.rgb.data()), static_cast<std::streamsize>(out.rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(out.rgb.size())) {
        error = path + ": the pixels end early";
        return false;
    }
    return true;
}

namespace {

bool within(const std::uint8_t *a, const std::uint8_t *b, int tolerance) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(static_cast<int>(a[c]) - static_cast<int>(b[c])) > tolerance) return false;
    return true;
}

}  // namespace

std::size_t differing_pixels(const Picture &got, const Picture &expected, int tolerance) {
    std::size_t differing = 0;
    // The smaller buffer sets the count, so neither is read past its end.
    const std::size_t pixels = std::min(got.rgb.size(), expected.rgb.size()) / 3;
    for (std::size_t i = 0; i < pixels; ++i) differing += within(&got.rgb[3 * i], &expected.rgb[3 * i], tolerance) ? 0 : 1;
    return differing;
}

std::string difference(const Picture &got, const Picture &expected, int tolerance) {
    std::ostringstream text;
    if (got.width != expected.width || got.height != expected.height) {
        text << "the picture is " << got.width << " x " << got.height << ", expected " << expected.width << " x "
             << expected.height;
        return text.str();
    }
    std::size_t differing = 0;
    std::size_t first = 0;
    const std::size_t pixels = static_cast<std::size_t>(got.width) * got.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        if (within(&got.rgb[3 * i], &expected.rgb[3 * i], tolerance)) continue;
        // The count is 0 only at the first mismatch, so `first` keeps the earliest index.
        if (differing++ == 0) first = i;
    }
    if (differing == 0) return {};
    const std::uint8_t *a = &got.rgb[3 * first];
    const std::uint8_t *b = &expected.rgb[3 * first];
    char rgb[64];
    std::snprintf(rgb, sizeof rgb, "%02X%02X%02X where %02X%02X%02X was expected", a[0], a[1], a[2], b[0], b[1], b[2]);
    text << differing << " of " << pixels << " pixels differ";
    if (tolerance > 0) text << " by more than " << tolerance;
    // Turns the index back into column and row: at width 10, pixel 23 is 3,2.
    text << "; the first at " << first % got.width << "," << first / got.width << " is " << rgb;
    return text.str();
}

}  // namespace pictures
