// icon.ico: made from icon.png, read for the window's icon.
#include "icon.hpp"

#include <SDL.h>
#include <png.h>

#include <cstdint>
#include <iterator>
#include <optional>

#include "activate.hpp"
#include "bytes.hpp"
#include "games.hpp"
#include "os/os.hpp"

namespace launcher {

namespace {

// Sizes in bytes of the icon file's header and of one directory entry. make_icon's puts must add
// up to them, and icon_image finds its fields by them.
constexpr std::size_t kHeader = 6;
constexpr std::size_t kEntry = 16;
// Has to be one of k_icon_sizes, since icon_image looks for an exact size and never scales.
constexpr int kWindowIconSize = 48;

// The picture as a PNG file in memory, transparency kept.
bool encode_png(const Picture &picture, std::string &png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_BGRA;  // 0xAARRGGBB in memory on this little-endian machine
    png_alloc_size_t size = 0;
    // With no buffer this call only works out the size needed. The second call writes the PNG and
    // sets size to the bytes used, which the final resize keeps.
    if (png_image_write_to_memory(&image, nullptr, &size, 0, picture.pixels.data(), 0, nullptr) == 0) return false;
    png.resize(size);
    if (png_image_write_to_memory(&image, png.data(), &size, 0, picture.pixels.data(), 0, nullptr) == 0) return false;
    png.resize(size);
    return true;
}

}  // namespace

// Every image is encoded before the file is put together, because the directory comes first and
// needs each image's length and position.
bool make_icon(const std::string &covers) {
    Picture icon;
    if (!decode_png(covers + "/icon.png", icon, true)) return false;
    std::string images[std::size(k_icon_sizes)];
    for (std::size_t i = 0; i < std::size(k_icon_sizes); ++i)
        if (!encode_png(stretch_with_alpha(icon, k_icon_sizes[i], k_icon_sizes[i]), images[i])) return false;

    std::string file;
    put16(file, 0);  // reserved
    put16(file, 1);  // an icon
    put16(file, static_cast<unsigned>(std::size(k_icon_sizes)));
    // The first image follows the directory: 6 + 16 * 4 = 70. If it is 5000 bytes long, the second
    // starts at 5070. The images must be appended in the directory's order for these offsets to
    // hold.
    std::uint32_t offset = kHeader + kEntry * std::size(k_icon_sizes);
    for (std::size_t i = 0; i < std::size(k_icon_sizes); ++i) {
        // The side is stored in one byte, which cannot hold 256; icon_image turns the 0 back.
        const int side = k_icon_sizes[i] == 256 ? 0 : k_icon_sizes[i];  // 0 stands for 256
        file += static_cast<char>(side);
        file += static_cast<char>(side);
        file += '\0';  // colour count
        file += '\0';  // reserved
        put16(file, 1);   // planes
        put16(file, 32);  // bits per pixel
        put32(file, static_cast<std::uint32_t>(images[i].size()));
        put32(file, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const std::string &image : images) file += image;
    std::string error;
    return os::replace_file(covers + "/icon.ico", file, error, ".part");
}

bool icon_image(std::string_view ico, int size, Picture &picture) {
    if (ico.size() < kHeader || get16(ico, 0) != 0 || get16(ico, 2) != 1) return false;
    const std::size_t count = get16(ico, 4);
    // The whole directory must be present before an entry is read; four images need at least 70
    // bytes.
    if (count < 1 || count > 16 || ico.size() < kHeader + kEntry * count) return false;
    bool found = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = kHeader + kEntry * i;
        // Held in 64 bits so that the sum of two large 32-bit values cannot wrap round and pass
        // the bounds check.
        const std::uint64_t length = get32(ico, entry + 8), offset = get32(ico, entry + 12);
        if (offset + length > ico.size()) return false;  // every image must lie within the file
        const int side = static_cast<unsigned char>(ico[entry]) == 0 ? 256 : static_cast<unsigned char>(ico[entry]);
        // The loop runs on after a match so that the remaining entries are still checked against
        // the file's length.
        if (found || side != size) continue;
        Picture decoded;
        // The decoded picture must have the size the directory claims. If it fails, a later entry
        // of the same size can still be used.
        if (decode_png_bytes(ico.substr(offset, length), decoded) && decoded.width == size && decoded.height == size) {
            picture = std::move(decoded);
            found = true;
        }
    }
    return found;
}

bool set_window_icon() {
    if (g_window == nullptr) return false;
    const std::optional<std::string> ico = os::read_file(g_dir + "/covers/icon.ico");
    Picture picture;
    if (!ico || !icon_image(*ico, kWindowIconSize, picture)) return false;
    // The surface borrows the pixels instead of copying them, so picture must outlive it. Rows are
    // packed at 4 bytes a pixel, hence the width * 4 pitch.
    SDL_Surface *surface = SDL_CreateRGBSurfaceWithFormatFrom(picture.pixels.data(), picture.width, picture.height, 32,
                                                              picture.width * 4, SDL_PIXELFORMAT_ARGB8888);
    if (surface == nullptr) return false;
    SDL_SetWindowIcon(g_window, surface);  // SDL keeps its own copy
    SDL_FreeSurface(surface);
    return true;
}

}  // namespace launcher
