// The picture of a problem report as a PNG file: 8-bit RGB without compression (the image data in
// stored deflate blocks), so no compression library is needed.
#include "quick.hpp"

namespace ps2::quick {

std::vector<u8> make_png(const u32 *pixels, u32 width, u32 height) {
    static u32 crc_table[256];
    static bool have_table = false;
    // Filled on the first call. The polynomial is in its bit-reversed form, which goes with the
    // right shifts here and in chunk().
    if (!have_table) {
        for (u32 n = 0; n < 256; ++n) {
            u32 c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            crc_table[n] = c;
        }
        have_table = true;
    }
    std::vector<u8> out;
    auto put32 = [&out](u32 v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(v >> shift));
    };
    // The length counts the data alone, but the CRC covers type and data, so `from` is taken after
    // the length is out.
    auto chunk = [&out, &put32](const char *type, const u8 *data, std::size_t size) {
        put32(static_cast<u32>(size));
        const std::size_t from = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data, data + size);
        u32 crc = 0xFFFFFFFFu;
        for (std::size_t i = from; i < out.size(); ++i) crc = (crc >> 8) ^ crc_table[(crc ^ out[i]) & 0xFF];
        put32(~crc);
    };

    // The extra byte leads each row and names its filter, 0 for none. A width of 640 gives 1921
    // bytes.
    const std::size_t row = static_cast<std::size_t>(width) * 3 + 1;
    std::vector<u8> raw(row * height);
    for (u32 y = 0; y < height; ++y) {
        u8 *to = raw.data() + y * row;
        *to++ = 0;
        for (u32 x = 0; x < width; ++x) {
            // Red sits in the lowest byte and the top byte is dropped: 0x80332211 becomes 11 22
            // 33.
            const u32 p = pixels[static_cast<std::size_t>(y) * width + x];
            *to++ = static_cast<u8>(p);
            *to++ = static_cast<u8>(p >> 8);
            *to++ = static_cast<u8>(p >> 16);
        }
    }

    std::vector<u8> z = {0x78, 0x01};
    std::size_t at = 0;
    // A stored block's length has 16 bits, hence at most 65535 bytes each: 640 x 448 gives 860608
    // raw bytes in 14 blocks. The loop tests at its end so that an empty picture still gets its
    // final block.
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        const bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<u8>(n));
        z.push_back(static_cast<u8>(n >> 8));
        // The length again with its bits inverted, low byte first, as stored blocks require.
        z.push_back(static_cast<u8>(~n));
        z.push_back(static_cast<u8>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                 raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    // Adler-32 of the raw rows, not of the blocks around them; it follows high byte first, unlike
    // the block lengths.
    u32 s1 = 1, s2 = 0;
    for (u8 b : raw) {
        s1 = (s1 + b) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    for (u32 v : {s2 >> 8, s2, s1 >> 8, s1}) z.push_back(static_cast<u8>(v));

    static const u8 kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    out.assign(kSignature, kSignature + 8);
    // Width and height high byte first, then 8 bits per channel, colour type 2 (RGB), and zeros
    // for compression, filter method and no interlacing.
    const u8 ihdr[13] = {static_cast<u8>(width >> 24),  static_cast<u8>(width >> 16),  static_cast<u8>(width >> 8),
                         static_cast<u8>(width),        static_cast<u8>(height >> 24), static_cast<u8>(height >> 16),
                         static_cast<u8>(height >> 8),  static_cast<u8>(height),       8, 2, 0, 0, 0};
    chunk("IHDR", ihdr, sizeof ihdr);
    chunk("IDAT", z.data(), z.size());
    chunk("IEND", nullptr, 0);
    return out;
}

}  // namespace ps2::quick
