// Covers: PNG decoding through libpng's simplified interface, and the bicubic stretch.
#include "cover.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>

#include "canvas.hpp"
#include "games.hpp"

namespace launcher {

namespace {

constexpr std::uint64_t kMaxPixels = 16u << 20;
constexpr int kWeightBits = 14;
constexpr int kWeightOne = 1 << kWeightBits;

// Keys' cubic convolution kernel with a = -0.5 (Catmull-Rom): smooth, no ringing to speak of.
double cubic(double x) {
    x = std::fabs(x);
    if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
    if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
    return 0;
}

// The taps of one output position along one axis: the first source index and fixed-point weights
// that add up to exactly kWeightOne. Positions off the edge take the edge pixel.
struct Taps {
    std::vector<int> index;
    std::vector<int> weight;
};

std::vector<Taps> taps_for(int from, int to) {
    std::vector<Taps> all(to);
    const double scale = static_cast<double>(from) / to;
    const double widen = std::max(1.0, scale);  // shrinking widens the kernel so no source pixel is skipped
    for (int o = 0; o < to; ++o) {
        const double centre = (o + 0.5) * scale - 0.5;
        const int first = static_cast<int>(std::floor(centre - 2 * widen)) + 1;
        const int last = static_cast<int>(std::floor(centre + 2 * widen));
        std::vector<double> w;
        double sum = 0;
        for (int i = first; i <= last; ++i) {
            w.push_back(cubic((i - centre) / widen));
            sum += w.back();
        }
        Taps &t = all[o];
        int total = 0, biggest = 0;
        for (int i = first; i <= last; ++i) {
            const int fixed = static_cast<int>(std::lround(w[i - first] / sum * kWeightOne));
            t.index.push_back(std::clamp(i, 0, from - 1));
            t.weight.push_back(fixed);
            total += fixed;
            if (fixed > t.weight[biggest]) biggest = static_cast<int>(t.weight.size()) - 1;
        }
        t.weight[biggest] += kWeightOne - total;
    }
    return all;
}

std::uint8_t channel(std::int64_t sum) {
    const std::int64_t v = (sum + kWeightOne / 2) >> kWeightBits;
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

std::uint32_t filtered(const std::uint32_t *pixels, std::size_t stride, const Taps &taps) {
    std::int64_t a = 0, r = 0, g = 0, b = 0;
    const int *index = taps.index.data();
    const int *weight = taps.weight.data();
    for (std::size_t k = 0, n = taps.index.size(); k < n; ++k) {
        const std::uint32_t p = pixels[static_cast<std::size_t>(index[k]) * stride];
        const std::int64_t w = weight[k];
        a += (p >> 24) * w;
        r += ((p >> 16) & 0xFF) * w;
        g += ((p >> 8) & 0xFF) * w;
        b += (p & 0xFF) * w;
    }
    return static_cast<std::uint32_t>(channel(a)) << 24 | static_cast<std::uint32_t>(channel(r)) << 16 |
           static_cast<std::uint32_t>(channel(g)) << 8 | channel(b);
}

}  // namespace

namespace {

// Finishes reading an image begun from a file or from memory: 0xAARRGGBB pixels, alpha kept or
// laid over black.
bool finish_png(png_image &image, Picture &picture, bool keep_alpha) {
    if (image.width == 0 || image.height == 0 || static_cast<std::uint64_t>(image.width) * image.height > kMaxPixels) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_BGRA;  // in memory the same as 0xAARRGGBB on this little-endian machine
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(image.width) * image.height);
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return false;
    }
    // Over black: each colour channel times its alpha.
    for (std::uint32_t &p : pixels) {
        if (keep_alpha) break;
        const std::uint32_t a = p >> 24;
        if (a == 255) {
            p &= 0xFFFFFF;
            continue;
        }
        const auto scaled = [a](std::uint32_t c) { return (c * a + 127) / 255; };
        p = scaled((p >> 16) & 0xFF) << 16 | scaled((p >> 8) & 0xFF) << 8 | scaled(p & 0xFF);
    }
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.pixels = std::move(pixels);
    return true;
}

}  // namespace

bool decode_png(const std::string &path, Picture &picture, bool keep_alpha) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
    return finish_png(image, picture, keep_alpha);
}

bool decode_png_bytes(std::string_view bytes, Picture &picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return false;
    return finish_png(image, picture, true);
}

Picture stretch_with_alpha(const Picture &in, int width, int height) {
    // The colours are weighted by their alpha while they are filtered, so that the colour of a
    // transparent pixel never bleeds into its visible neighbours.
    Picture premultiplied = in;
    for (std::uint32_t &p : premultiplied.pixels) {
        const std::uint32_t a = p >> 24;
        const auto scaled = [a](std::uint32_t c) { return (c * a + 127) / 255; };
        p = a << 24 | scaled((p >> 16) & 0xFF) << 16 | scaled((p >> 8) & 0xFF) << 8 | scaled(p & 0xFF);
    }
    Picture out = stretch(premultiplied, width, height);
    for (std::uint32_t &p : out.pixels) {
        const std::uint32_t a = p >> 24;
        if (a == 0) {
            p = 0;
            continue;
        }
        const auto unscaled = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
        p = a << 24 | unscaled((p >> 16) & 0xFF) << 16 | unscaled((p >> 8) & 0xFF) << 8 | unscaled(p & 0xFF);
    }
    return out;
}

Picture stretch(const Picture &in, int width, int height) {
    Picture out;
    if (in.width <= 0 || in.height <= 0 || width <= 0 || height <= 0) return out;
    // Across first (every source row to the new width), then down.
    const std::vector<Taps> across = taps_for(in.width, width);
    std::vector<std::uint32_t> wide(static_cast<std::size_t>(width) * in.height);
    for (int y = 0; y < in.height; ++y) {
        const std::uint32_t *row = in.pixels.data() + static_cast<std::size_t>(y) * in.width;
        for (int x = 0; x < width; ++x) wide[static_cast<std::size_t>(y) * width + x] = filtered(row, 1, across[x]);
    }
    const std::vector<Taps> down = taps_for(in.height, height);
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.pixels[static_cast<std::size_t>(y) * width + x] = filtered(wide.data() + x, width, down[y]);
    return out;
}

std::shared_ptr<const Picture> load_cover(const std::string &id) {
    Picture decoded;
    if (!decode_png(g_dir + "/covers/" + id + ".png", decoded)) return nullptr;
    return std::make_shared<const Picture>(stretch(decoded, kDesignWidth, kDesignHeight));
}

void load_covers() {
    for (int i = 0; i < g_count; ++i) g_games[i].cover = load_cover(g_games[i].id);
}

}  // namespace launcher
