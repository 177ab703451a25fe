// The PNG writer of problem reports: its exact bytes for one pixel, its stored blocks at the
// 65,535-byte edge, and pictures decoded by libpng to the same colours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "demo/pictures.hpp"
#include "quick.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Chunk lengths are stored high byte first. Each byte is widened to 32 unsigned bits before its
// shift, because a promoted int would overflow at 0x80 << 24.
std::uint32_t be32(const Bytes &b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The data of the file's IDAT chunk (the file has exactly IHDR, IDAT, IEND).
Bytes idat(const Bytes &png) {
    // The length field of IDAT sits at 33: 8 signature bytes, then IHDR with 12 bytes of length,
    // type and CRC around its 13 data bytes. The type follows at +4 and the data at +8.
    const std::size_t at = 8 + 12 + 13;
    EXPECT_EQ(std::string(png.begin() + at + 4, png.begin() + at + 8), "IDAT");
    const std::uint32_t n = be32(png, at);
    return Bytes(png.begin() + at + 8, png.begin() + at + 8 + n);
}

TEST(PngWriter, OnePixelGivesTheKnownBytes) {
    const std::uint32_t pixel = 0xFF332211;  // alpha is dropped
    const Bytes png = ps2::quick::make_png(&pixel, 1, 1);
    // 8 signature + 25 IHDR + 27 IDAT (12 around 15 data bytes) + 12 IEND = 72.
    EXPECT_EQ(png.size(), 72u);
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
    EXPECT_EQ(Bytes(png.begin() + 8, png.begin() + 16 + 13),
              (Bytes{0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0}));
    // Two zlib header bytes, then one final stored block: length 4, its complement FFFB, filter
    // byte 0 and the colours 11 22 33. The Adler-32 is 00AE0067: the low sum is 1+0+17+34+51 = 103
    // (0x67), the running sums 1+19+52+103 less the start give 1+18+52+103 = 174 (0xAE).
    EXPECT_EQ(idat(png), (Bytes{0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x00, 0xAE, 0x00,
                                0x67}));
    // IEND with its fixed CRC.
    EXPECT_EQ(Bytes(png.end() - 12, png.end()), (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
}

TEST(PngWriter, StoredBlocksHoldAtMost65535Bytes) {
    struct Case {
        std::uint32_t width, height;
        std::vector<std::uint32_t> blocks;
    };
    // A row takes 1 + 3 * width bytes. 85 * 771 is exactly 65535, so no empty block may follow; 4
    // * 16384 is one byte more; 601 * 300 = 180300 leaves 49230 after two full blocks.
    const Case cases[] = {{28, 771, {65535}}, {1, 16384, {65535, 1}}, {200, 300, {65535, 65535, 49230}}};
    for (const Case &c : cases) {
        const std::vector<std::uint32_t> pixels(std::size_t{c.width} * c.height, 0x00102030);
        const Bytes z = idat(ps2::quick::make_png(pixels.data(), c.width, c.height));
        std::vector<std::uint32_t> blocks;
        // The walk starts behind the two zlib header bytes.
        std::size_t at = 2;
        for (;;) {
            const bool last = z[at] == 1;
            const std::uint32_t n = z[at + 1] | z[at + 2] << 8;
            EXPECT_EQ(n ^ (z[at + 3] | z[at + 4] << 8), 0xFFFFu);
            blocks.push_back(n);
            // Five header bytes (flag, length, complement) precede the n data bytes of each block.
            at += 5 + n;
            if (last) break;
        }
        EXPECT_EQ(blocks, c.blocks) << c.width << "x" << c.height;
        EXPECT_EQ(at + 4, z.size()) << "the Adler-32 ends the stream";
    }
}

TEST(PngWriter, LibpngReadsRandomPicturesWithTheSameColours) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kestrel-png-" + std::to_string(getpid()) + ".png");
    std::mt19937 random(109);
    // 640x448 and 257x129 need several stored blocks (1921 * 448 = 860608 and 772 * 129 = 99588
    // bytes); the two small sizes fit in one.
    for (auto [w, h] : {std::pair{1u, 1u}, {3u, 5u}, {640u, 448u}, {257u, 129u}}) {
        std::vector<std::uint32_t> pixels(std::size_t{w} * h);
        for (auto &p : pixels) p = random();
        const Bytes png = ps2::quick::make_png(pixels.data(), w, h);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before libpng opens it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(png.data()),
                                                    static_cast<std::streamsize>(png.size()));
        pictures::Picture got;
        std::string error;
        ASSERT_TRUE(pictures::read_png(file.string(), got, error)) << error;
        pictures::Picture expected{w, h, {}};
        for (std::uint32_t p : pixels) {
            expected.rgb.push_back(static_cast<std::uint8_t>(p));
            expected.rgb.push_back(static_cast<std::uint8_t>(p >> 8));
            expected.rgb.push_back(static_cast<std::uint8_t>(p >> 16));
        }
        EXPECT_EQ(pictures::difference(got, expected), "") << w << "x" << h;
    }
    std::filesystem::remove(file);
}

}  // namespace
