// The GS model in mode 1 (the software rasteriser and the GPU draw every kick), fed by GIF packets
// built here: register writes (A+D), IMAGE uploads and kicks into frames of at most 64 x 64. After
// `flush` the GPU's memory, read with `download`, is compared pixel by pixel with host memory
// through `read_pixel` of the frame's and the depth buffer's formats, under a tolerance. A failing
// scene names its first differing pixel with both values and leaves both pictures as PNG files under
// build/tests/pictures/.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "demo/pictures.hpp"
#include "gif.hpp"
#include "gpu/batch.hpp"
#include "gpu_env.hpp"
#include "gs.hpp"

namespace raster_test {

using namespace ps2;
using namespace ps2::gs;
using namespace ps2::gs::gpu;

// Where the scenes keep things: the frame at block 0 (64 pixels wide), the depth buffer, textures
// and CLUT colours.
constexpr u32 kFrameBlock = 0;
constexpr u32 kDepthBlock = 512;
constexpr u32 kTextureBlock = 1024;
constexpr u32 kClutBlock = 2048;
constexpr u32 kSide = 64;
// Everything above lies in the first MiB of GS memory, which is all that scenes clear and compare.
constexpr u32 kSceneBytes = 1u << 20;

inline u32 fbits(float f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

// One vertex: position in console pixels, depth, colour, texture coordinates (s, t, q for STQ;
// u, v in texels for FST) and fog.
struct V {
    float x = 0, y = 0;
    u32 z = 0;
    u32 rgba = 0x80808080;
    float s = 0, t = 0, q = 1.0f;
    float u = 0, v = 0;
    u32 fog = 0;
};

// GIF packets on path 3: runs of A+D register writes as PACKED tags, pixels as IMAGE tags.
class Packets {
public:
    Packets &reg(u32 r, u64 value) {
        ad_.push_back(value);
        ad_.push_back(r);
        return *this;
    }
    // Pixels under IMAGE tags of at most 32,767 quadwords each (NLOOP's 15 bits).
    Packets &image(const std::vector<u8> &bytes) {
        close();
        const u64 qwc = (bytes.size() + 15) / 16;
        for (u64 done = 0; done < qwc;) {
            const u64 n = std::min<u64>(qwc - done, 0x7FFF);
            tag(static_cast<u32>(n), 2, 0, 0);
            const size_t at = words_.size();
            words_.resize(at + 2 * n, 0);
            std::memcpy(words_.data() + at, bytes.data() + 16 * done, std::min<u64>(16 * n, bytes.size() - 16 * done));
            done += n;
        }
        return *this;
    }
    // A host-to-local transfer of a w x h rectangle at (x, y).
    Packets &upload(u32 bp, u32 bw, u32 psm, u32 x, u32 y, u32 w, u32 h, const std::vector<u8> &bytes) {
        reg(kBitbltbuf, u64{bp} << 32 | u64{bw} << 48 | u64{psm} << 56);
        reg(kTrxpos, u64{x} << 32 | u64{y} << 48);
        reg(kTrxreg, u64{w} | u64{h} << 32);
        reg(kTrxdir, 0);
        return image(bytes);
    }
    // A primitive: PRIM, then per vertex RGBAQ, the texture coordinates (UV with FST, else ST) when
    // textured, FOG and XYZ2.
    Packets &prim(u64 prim, std::initializer_list<V> vertices) {
        reg(kPrim, prim);
        for (const V &v : vertices) {
            reg(kRgbaq, u64{v.rgba} | u64{fbits(v.q)} << 32);
            if (prim & kAttrTme) {
                if (prim & kAttrFst)
                    reg(kUv, u64(static_cast<u32>(static_cast<s32>(v.u * 16)) & 0x3FFF) |
                                 u64(static_cast<u32>(static_cast<s32>(v.v * 16)) & 0x3FFF) << 16);
                else
                    reg(kSt, u64{fbits(v.s)} | u64{fbits(v.t)} << 32);
            }
            reg(kFog, u64{v.fog} << 56);
            // Positions are 16-bit unsigned: a negative one wraps, as a game's would.
            reg(kXyz2, u64(static_cast<u32>(static_cast<s32>(v.x * 16)) & 0xFFFF) |
                           u64(static_cast<u32>(static_cast<s32>(v.y * 16)) & 0xFFFF) << 16 | u64{v.z} << 32);
        }
        return *this;
    }
    // Everything built so far, through the GIF's tag parser.
    void send() {
        close();
        if (!words_.empty()) gif::render(3, reinterpret_cast<const u8 *>(words_.data()), static_cast<u32>(words_.size() / 2));
        words_.clear();
    }

private:
    void tag(u32 nloop, u32 flg, u32 nreg, u64 regs) {
        words_.push_back(u64{nloop} | u64{flg} << 58 | u64{nreg} << 60);
        words_.push_back(regs);
    }
    void close() {
        if (ad_.empty()) return;
        tag(static_cast<u32>(ad_.size() / 2), 0, 1, 0xE);
        words_.insert(words_.end(), ad_.begin(), ad_.end());
        ad_.clear();
    }
    std::vector<u64> ad_;
    std::vector<u64> words_;
};

inline std::vector<u8> random_bytes(std::mt19937 &random, u64 n) {
    std::vector<u8> out(n);
    for (u8 &b : out) b = static_cast<u8>(random());
    return out;
}

// Registers every scene starts from: the frame (psm) and, with zpsm of 0x30 or above, a depth buffer
// written without test; full scissor over the frame, no offset, no tests, no blending, COLCLAMP on.
inline void base_registers(Packets &p, u32 fpsm, int zpsm) {
    p.reg(kPrmodecont, 1)
        .reg(kFrame1, u64{kFrameBlock / 32} | u64{kSide / 64} << 16 | u64{fpsm} << 24)
        .reg(kZbuf1, u64{kDepthBlock / 32} | u64(zpsm < 0 ? 0 : (zpsm & 0xF)) << 24 | u64{zpsm < 0} << 32)
        .reg(kScissor1, u64{kSide - 1} << 16 | u64{kSide - 1} << 48)
        .reg(kXyoffset1, 0)
        .reg(kTest1, zpsm < 0 ? 0 : u64{1} << 16 | u64{1} << 17)
        .reg(kAlpha1, 0)
        .reg(kTex1_1, 0)
        .reg(kClamp1, 0)
        .reg(kTexa, 0)
        .reg(kFba1, 0)
        .reg(kPabe, 0)
        .reg(kColclamp, 1)
        .reg(kScanmsk, 0)
        .reg(kDthe, 0)
        .reg(kFogcol, 0);
}

// Zeroed memory and CLUT on both sides.
inline void clear_both() {
    wait_idle();
    std::memset(gs::memory(), 0, kSceneBytes);
    std::memset(gs::g_state.clut, 0, sizeof gs::g_state.clut);
    const std::vector<u32> zeros(u64{g_scale} * g_scale * kSceneBytes / 4, 0);
    wgpu.QueueWriteBuffer(g_queue, g_vram, 0, zeros.data(), 4 * zeros.size());
    wgpu.QueueWriteBuffer(g_queue, g_clut, u64{g_clut_slot} * kClutEntries * 4, zeros.data(), 4 * kClutEntries);
    wait_idle();
}

struct Tolerance {
    int colour = 0;  // per channel of 8 bits (any difference counts one 5-bit step on 16-bit frames)
    int depth = 0;
};

// Exact for everything computed in integers; 1 per channel for Gouraud colour and fog; 2 where
// bilinear filtering or a mipmap blend is involved; depth within 1 where it is interpolated.
constexpr Tolerance kExact{0, 0};
constexpr Tolerance kGouraud{1, 1};
constexpr Tolerance kFiltered{2, 1};

// A pixel of a frame format as 0xAABBGGRR (24-bit frames without alpha).
inline u32 as_rgba(u32 psm, u32 v) {
    if (psm == kCt24) return v & 0xFFFFFF;
    if (psm == kCt16 || psm == kCt16s)
        return (v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19 | ((v >> 15) & 1) << 31;
    return v;
}

inline pictures::Picture picture_of(const std::vector<u32> &rgba, u32 w, u32 h) {
    pictures::Picture out;
    out.width = w;
    out.height = h;
    for (const u32 p : rgba) out.rgb.insert(out.rgb.end(), {static_cast<u8>(p), static_cast<u8>(p >> 8), static_cast<u8>(p >> 16)});
    return out;
}

inline void keep_pictures(const std::string &name, const std::vector<u32> &soft, const std::vector<u32> &gpu, u32 w, u32 h) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(KESTREL_BINARY_DIR) / "tests" / "pictures";
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string error;
    pictures::write_png((folder / (name + "-soft.png")).string(), picture_of(soft, w, h), error);
    pictures::write_png((folder / (name + "-gpu.png")).string(), picture_of(gpu, w, h), error);
}

// The frame (and the depth buffer with zpsm >= 0x30) of GPU memory against host memory.
inline void expect_same(const std::string &name, u32 fpsm, int zpsm, Tolerance tol, u32 w = kSide, u32 h = kSide) {
    flush();
    std::vector<u8> image(kSceneBytes);
    ASSERT_TRUE(download(image.data(), 0, kSceneBytes)) << name;
    std::vector<u32> soft(u64{w} * h), gpu(u64{w} * h), soft_z(u64{w} * h), gpu_z(u64{w} * h);
    auto read_all = [&](std::vector<u32> &frame, std::vector<u32> &depth) {
        for (u32 y = 0; y < h; ++y)
            for (u32 x = 0; x < w; ++x) {
                frame[y * w + x] = read_pixel(fpsm, kFrameBlock, kSide / 64, x, y);
                if (zpsm >= 0x30) depth[y * w + x] = read_pixel(static_cast<u32>(zpsm), kDepthBlock, kSide / 64, x, y);
            }
    };
    read_all(soft, soft_z);
    std::swap_ranges(image.begin(), image.end(), gs::memory());
    read_all(gpu, gpu_z);
    std::swap_ranges(image.begin(), image.end(), gs::memory());

    const int channel_tolerance = (fpsm == kCt16 || fpsm == kCt16s) ? (tol.colour > 0 ? 8 : 0) : tol.colour;
    const int channels = fpsm == kCt24 ? 3 : 4;
    u32 differing = 0, first = 0, depth_differing = 0, depth_first = 0;
    for (u32 i = 0; i < w * h; ++i) {
        const u32 a = as_rgba(fpsm, soft[i]), b = as_rgba(fpsm, gpu[i]);
        for (int c = 0; c < channels; ++c) {
            const int d = static_cast<int>((a >> (8 * c)) & 0xFF) - static_cast<int>((b >> (8 * c)) & 0xFF);
            if (d > channel_tolerance || -d > channel_tolerance) {
                if (differing++ == 0) first = i;
                break;
            }
        }
        const s64 dz = s64{soft_z[i]} - s64{gpu_z[i]};
        if (dz > tol.depth || -dz > tol.depth) {
            if (depth_differing++ == 0) depth_first = i;
        }
    }
    if (differing == 0 && depth_differing == 0) return;
    std::vector<u32> soft_rgba(w * h), gpu_rgba(w * h);
    for (u32 i = 0; i < w * h; ++i) {
        soft_rgba[i] = as_rgba(fpsm, soft[i]);
        gpu_rgba[i] = as_rgba(fpsm, gpu[i]);
    }
    keep_pictures(name, soft_rgba, gpu_rgba, w, h);
    std::ostringstream text;
    text << std::hex << std::uppercase;
    if (differing != 0)
        text << name << ": " << std::dec << differing << " pixels differ; the first at " << first % w << "," << first / w
             << std::hex << " is " << gpu[first] << " on the GPU and " << soft[first] << " in software\n";
    if (depth_differing != 0)
        text << name << ": " << std::dec << depth_differing << " depth values differ; the first at " << depth_first % w
             << "," << depth_first / w << std::hex << " is " << gpu_z[depth_first] << " on the GPU and "
             << soft_z[depth_first] << " in software\n";
    ADD_FAILURE() << text.str() << "(pictures under build/tests/pictures/" << name << "-*.png)";
}

// The GPU's memory as host memory for `read`, then back.
template <class Read>
void with_gpu_memory(Read &&read) {
    flush();
    std::vector<u8> image(kSceneBytes);
    ASSERT_TRUE(download(image.data(), 0, kSceneBytes));
    std::swap_ranges(image.begin(), image.end(), gs::memory());
    read();
    std::swap_ranges(image.begin(), image.end(), gs::memory());
}

// One scene: cleared memory, the base registers, what `draw` sends, then the comparison.
inline void scene(const std::string &name, u32 fpsm, int zpsm, Tolerance tol, const std::function<void(Packets &)> &draw) {
    clear_both();
    Packets p;
    base_registers(p, fpsm, zpsm);
    draw(p);
    p.send();
    expect_same(name, fpsm, zpsm, tol);
}

// Starts the device at `scale` with the GS model drawing on both renderers.
#define RASTER_START(scale, ...)                                                      \
    std::string start_log;                                                            \
    GPU_TEST_START(start_log, {{"PS2_SCALE", scale}, ##__VA_ARGS__});                 \
    g_seam = kWebGpuSeam;                                                             \
    reset_batching();                                                                 \
    g_mode = kBoth;                                                                   \
    g_current_mode = kBoth

}  // namespace raster_test
