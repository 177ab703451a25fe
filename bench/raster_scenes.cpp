#include "raster_scenes.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <tuple>
#include <vector>

#include "../demo/mpeg_walk.h"
#include "../demo/vu_programs.h"
#include "dmac.hpp"
#include "gs.hpp"
#include "hw.hpp"
#include "ipu.hpp"
#include "ps2/memory.hpp"

// The demo's stream walker on the runtime's own IPU, DMA controller and EE memory.
extern "C" uint32_t mpeg_walk_read(uint32_t address) { return ps2::hw::read32(address); }
extern "C" void mpeg_walk_write(uint32_t address, uint32_t value) { ps2::hw::write32(address, value); }
extern "C" int mpeg_walk_slice(uint32_t command) {
    constexpr ps2::u32 kIntcStat = 0x1000F000, kIpuLine = 1u << 8;
    ps2::hw::write32(kIntcStat, kIpuLine);
    ps2::hw::write32(0x10002000, command);
    return (ps2::hw::read32(kIntcStat) & kIpuLine) ? 0 : 1;
}

namespace bench {

namespace {

using namespace ps2;
using namespace ps2::gs;

// The last picture of the demo's MPEG clip as the demo shows it: decoded once, by the IPU model and
// the demo's stream walker, into 32 x 32 CT32 texels.
const std::vector<u8> &mpeg_texture() {
    static const std::vector<u8> texels = [] {
        const std::string path = std::string(KESTREL_SOURCE_DIR) + "/tests/runtime/data/ipu/demo.mpg";
        std::ifstream in(path, std::ios::binary);
        const std::vector<u8> clip{std::istreambuf_iterator<char>(in), {}};
        constexpr u32 kClip = 0x100000, kPictures = 0x110000;
        std::copy(clip.begin(), clip.end(), g_ram + kClip);
        dmac::reset();
        ipu::reset();
        MpegWalk w{};
        w.stream = kClip;
        w.stream_bytes = static_cast<u32>(clip.size());
        w.output = kPictures;
        w.output_bytes = 0x10000;
        w.format = MPEG_WALK_RGB32;
        if (clip.empty() || mpeg_walk(&w) != MPEG_WALK_OK || w.pictures == 0 || w.mb_width != 2) {
            std::fprintf(stderr, "bench: cannot decode %s (walk error %d)\n", path.c_str(), w.error);
            std::abort();
        }
        const u8 *last = g_ram + kPictures + (w.pictures - 1) * w.frame_bytes;
        std::vector<u8> out(32 * 32 * 4);
        for (u32 y = 0; y < 32; ++y)
            for (u32 x = 0; x < 32; ++x)
                std::copy_n(last + ((y / 16) * 2 + x / 16) * 1024 + ((y % 16) * 16 + x % 16) * 4, 4,
                            out.begin() + (y * 32 + x) * 4);
        return out;
    }();
    return texels;
}

constexpr u64 kQOne = u64{0x3F800000} << 32;

u64 colour(u32 r, u32 g, u32 b, u32 a) { return r | g << 8 | b << 16 | u64{a} << 24 | kQOne; }

// Positions in the demo are offset so that the frame's corner lies at GS position (1024, 1024).
constexpr u32 kOrigin = 1024;
u64 demo_xyz(u32 x, u32 y, u32 z) { return ((kOrigin + x) << 4) | u64{(kOrigin + y) << 4} << 16 | u64{z} << 32; }

// A sprite textured by TEX0 with texel coordinates (FST), texel (0, 0) at its corner.
void demo_textured_sprite(u64 tex0, u32 x0, u32 y0, u32 x1, u32 y1, u32 uv_end, u32 z) {
    write(kTex0_1, tex0);
    write(kPrim, 6 | kAttrTme | kAttrFst);
    write(kRgbaq, colour(0x80, 0x80, 0x80, 0x80));
    write(kUv, 0);
    write(kXyz2, demo_xyz(x0, y0, z));
    write(kUv, uv_end | u64{uv_end} << 16);
    write(kXyz2, demo_xyz(x1, y1, z));
}

}  // namespace

void demo_frame() {
    write(kFrame1, u64{kDemoBufferWidth} << 16);
    write(kZbuf1, 12);
    write(kScissor1, u64{kDemoWidth - 1} << 16 | u64{kDemoHeight - 1} << 48);
    write(kXyoffset1, (kOrigin << 4) | u64{kOrigin << 4} << 32);
    write(kTest1, 1 << 16 | 1 << 17);  // depth test, always passes
    write(kPrmodecont, 1);
    // The clearing sprite.
    write(kPrim, 6);
    write(kRgbaq, colour(0x10, 0x18, 0x30, 0x80));
    write(kXyz2, demo_xyz(0, 0, 0));
    write(kXyz2, demo_xyz(kDemoWidth, kDemoHeight, 0));
    write(kTest1, 1 << 16 | 2 << 17);  // greater or equal from here on
    // A Gouraud triangle.
    write(kPrim, 3 | kAttrIip);
    write(kRgbaq, colour(0xFF, 0, 0, 0x80));
    write(kXyz2, demo_xyz(10, 10, 1));
    write(kRgbaq, colour(0, 0xFF, 0, 0x80));
    write(kXyz2, demo_xyz(70, 20, 1));
    write(kRgbaq, colour(0, 0, 0xFF, 0x80));
    write(kXyz2, demo_xyz(30, 60, 1));
    // A flat sprite.
    write(kPrim, 6);
    write(kRgbaq, colour(0xFF, 0xE0, 0xE0, 0x80));
    write(kXyz2, demo_xyz(90, 10, 1));
    write(kXyz2, demo_xyz(150, 50, 1));
    // Two flat triangles sharing an edge.
    write(kPrim, 3);
    write(kRgbaq, colour(0x20, 0xC0, 0x40, 0x80));
    write(kXyz2, demo_xyz(20, 70, 1));
    write(kXyz2, demo_xyz(80, 70, 1));
    write(kXyz2, demo_xyz(20, 110, 1));
    write(kRgbaq, colour(0x20, 0xA0, 0xE0, 0x80));
    write(kXyz2, demo_xyz(80, 70, 1));
    write(kXyz2, demo_xyz(80, 110, 1));
    write(kXyz2, demo_xyz(20, 110, 1));
    // A quarter-opaque white quad blended over them.
    write(kAlpha1, 0 << 0 | 1 << 2 | 0 << 4 | 1 << 6);
    write(kPrim, 4 | kAttrAbe);
    for (const auto &[x, y] : {std::pair{40u, 60u}, {120u, 60u}, {40u, 100u}, {120u, 100u}}) {
        write(kRgbaq, colour(0xFF, 0xFF, 0xFF, 0x20));
        write(kXyz2, demo_xyz(x, y, 2));
    }
    // The textured sprite: an 8 x 8 4-bit texture at block 800, index (u + v) mod 16, through a
    // 16-colour CLUT at block 900, uploaded as the demo uploads them (it does so once).
    {
        u8 texels[32];
        for (u32 v = 0; v < 8; ++v)
            for (u32 u = 0; u < 8; u += 2) texels[(v * 8 + u) / 2] = static_cast<u8>(((u + v) & 15) | ((u + 1 + v) & 15) << 4);
        u32 clut[16];
        for (u32 i = 0; i < 16; ++i) clut[i] = (255 - 16 * i) | (64 + 8 * i) << 8 | (16 * i) << 16 | 0x80000000u;
        write(kBitbltbuf, u64{800} << 32 | u64{1} << 48 | u64{kT4} << 56);
        write(kTrxpos, 0);
        write(kTrxreg, 8 | u64{8} << 32);
        write(kTrxdir, 0);
        write_image(texels, 2);
        write(kBitbltbuf, u64{900} << 32 | u64{1} << 48 | u64{kCt32} << 56);
        write(kTrxreg, 8 | u64{2} << 32);
        write(kTrxdir, 0);
        write_image(reinterpret_cast<const u8 *>(clut), 4);
    }
    demo_textured_sprite(800 | u64{1} << 14 | u64{kT4} << 20 | u64{3} << 26 | u64{3} << 30 | u64{1} << 35 |
                             u64{900} << 37 | u64{kCt32} << 51 | u64{1} << 61,
                         124, 64, 156, 96, 128, 3);
    // The MPEG clip's last picture in the top-left corner, above everything.
    write(kBitbltbuf, u64{1024} << 32 | u64{1} << 48 | u64{kCt32} << 56);
    write(kTrxpos, 0);
    write(kTrxreg, 32 | u64{32} << 32);
    write(kTrxdir, 0);
    write_image(mpeg_texture().data(), 256);
    demo_textured_sprite(1024 | u64{1} << 14 | u64{kCt32} << 20 | u64{5} << 26 | u64{5} << 30 | u64{1} << 35, 0, 0,
                         32, 32, 512, 6);
    // VIF1's part: the DIRECT sprite, the HUD sprite squeezed from 84-116 to 63-87, and the path 3
    // sprite held until after the DIRECT one.
    write(kPrim, 6);
    for (const auto &[rgb, x0, y0, x1, y1, z] : {std::tuple{0x2080F0u, 126u, 100u, 156u, 118u, 4u},
                                                 {0xF0F060u, 63u, 104u, 87u, 116u, 4u},
                                                 {0x4020E0u, 136u, 104u, 146u, 114u, 5u}}) {
        write(kRgbaq, colour(rgb & 0xFF, (rgb >> 8) & 0xFF, rgb >> 16, 0x80));
        write(kXyz2, demo_xyz(x0, y0, z));
        write(kXyz2, demo_xyz(x1, y1, z));
    }
    // VU1's bars, two Gouraud triangles each, as its draw program kicks them on path 1.
    const DemoBar bars[DEMO_VU1_BAR_COUNT] = DEMO_VU1_BARS;
    const u32 corners[DEMO_VU1_BAR_VERTICES] = DEMO_VU1_BAR_CORNERS;
    write(kPrim, 3 | kAttrIip);
    for (const DemoBar &b : bars) {
        for (const u32 corner : corners) {
            const u32 rgb = b.colours[corner];
            write(kRgbaq, colour(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF, 0x80));
            write(kXyz2, demo_xyz(b.x + (corner & 1 ? b.width : 0), b.y + (corner & 2 ? b.height : 0), DEMO_VU1_BAR_Z));
        }
    }
}

void triangle_field(u32 count, u32 seed) {
    constexpr u32 kFrameWidth = kFieldWidth / 64;
    constexpr u32 kZPage = 150;       // the Z buffer's page, after the frame's 140
    constexpr u32 kTexture = 300 * 32;  // a 64 x 64 CT32 texture's block, after the Z buffer
    static bool textured = false;
    if (!textured) {
        textured = true;
        for (u32 y = 0; y < 64; ++y)
            for (u32 x = 0; x < 64; ++x)
                write_pixel(kCt32, kTexture, 1, x, y, (x * 4) | (y * 4) << 8 | ((x ^ y) * 4) << 16 | 0x80u << 24);
    }
    write(kFrame1, u64{kFrameWidth} << 16);
    write(kZbuf1, kZPage | u64{1} << 24);  // Z24
    write(kScissor1, u64{kFieldWidth - 1} << 16 | u64{kFieldHeight - 1} << 48);
    write(kXyoffset1, 0);
    write(kPrmodecont, 1);
    write(kTex0_1, kTexture | u64{1} << 14 | u64{kCt32} << 20 | u64{6} << 26 | u64{6} << 30 | u64{1} << 34);
    write(kTex1_1, 1 << 5 | 1 << 6);  // bilinear
    write(kAlpha1, 0 << 0 | 1 << 2 | 0 << 4 | 1 << 6);
    // Cleared with depth 0.
    write(kTest1, 1 << 16 | 1 << 17);
    write(kPrim, 6);
    write(kRgbaq, colour(0x20, 0x20, 0x20, 0x80));
    write(kXyz2, 0);
    write(kXyz2, u64{kFieldWidth << 4} | u64{kFieldHeight << 4} << 16);
    // Small Gouraud-shaded, textured (modulated, bilinear), alpha-blended triangles with a depth test.
    write(kTest1, 1 << 16 | 2 << 17);
    write(kPrim, 3 | kAttrIip | kAttrTme | kAttrAbe | kAttrFst);
    std::mt19937 rng(seed);
    const auto below = [&rng](u32 n) { return static_cast<u32>(rng() % n); };
    for (u32 i = 0; i < count; ++i) {
        const u32 cx = 16 * (8 + below(kFieldWidth - 16));
        const u32 cy = 16 * (8 + below(kFieldHeight - 16));
        const u32 z = below(1 << 24);
        for (int k = 0; k < 3; ++k) {
            write(kRgbaq, colour(below(256), below(256), below(256), 0x40 + below(0x80)));
            write(kUv, below(64 * 16) | u64{below(64 * 16)} << 16);
            write(kXyz2, (cx + below(16 * 16) - 8 * 16) | u64{cy + below(16 * 16) - 8 * 16} << 16 | u64{z} << 32);
        }
    }
}

}  // namespace bench
