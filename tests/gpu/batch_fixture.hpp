// What the batching, binning and submission tests share: a GS register file to draw with, vertices
// in console pixels, and a recording stand-in for the WebGPU side of a submission. No device.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/batch.hpp"
#include "gs.hpp"

namespace batch_test {

using namespace ps2;
using namespace ps2::gs;
using namespace ps2::gs::gpu;

// What the recording seam saw.
struct Recorded {
    int prepares = 0;
    int passes = 0;
    std::vector<u32> pipelines;  // kinds (0x100 added for the mipmapped raster), as set
    std::vector<u32> dispatched; // kinds, as dispatched
    double period = 1.0;
    bool times = false;
    u64 begin = 0, end = 0;
};
inline Recorded g_recorded;

inline Seam recording_seam() {
    Seam seam{};
    seam.prepare = [] { ++g_recorded.prepares; };
    seam.begin_pass = [](bool) { ++g_recorded.passes; };
    seam.set_pipeline = [](const Command &c) { g_recorded.pipelines.push_back(c.kind | (c.mip ? 0x100u : 0u)); };
    seam.dispatch = [](const Command &c) { g_recorded.dispatched.push_back(c.kind); };
    seam.end_pass = [](bool) {};
    seam.finish = [](bool measured) {
        if (measured) g_query_pending = true;
    };
    seam.read_times = [](u64 &begin, u64 &end) {
        begin = g_recorded.begin;
        end = g_recorded.end;
        return g_recorded.times;
    };
    seam.timestamp_period = [] { return g_recorded.period; };
    seam.wait_done = [] {};
    return seam;
}

inline u64 frame_reg(u32 fbp, u32 fbw, u32 psm) { return u64{fbp} | u64{fbw} << 16 | u64{psm} << 24; }
inline u64 zbuf_reg(u32 zbp, u32 psm, bool zmsk) { return u64{zbp} | u64{psm & 0xF} << 24 | u64{zmsk} << 32; }
inline u64 tex0_reg(u32 tbp, u32 tbw, u32 psm, u32 tw, u32 th) {
    return u64{tbp} | u64{tbw} << 14 | u64{psm} << 20 | u64{tw} << 26 | u64{th} << 30;
}
inline u64 scissor_reg(u32 x0, u32 x1, u32 y0, u32 y1) { return u64{x0} | u64{x1} << 16 | u64{y0} << 32 | u64{y1} << 48; }
// CLAMP: wrap modes and the four clamp values.
inline u64 clamp_reg(u32 wms, u32 wmt, u32 minu, u32 maxu, u32 minv, u32 maxv) {
    return u64{wms} | u64{wmt} << 2 | u64{minu} << 4 | u64{maxu} << 14 | u64{minv} << 24 | u64{maxv} << 34;
}

// A vertex at console pixel (x, y) with texel coordinates (u, v) in texels.
inline Vertex vtx(float x, float y, float u = 0, float v = 0, u32 rgba = 0x80808080) {
    Vertex out{};
    out.x = static_cast<u32>(x * 16);
    out.y = static_cast<u32>(y * 16);
    out.rgba = rgba;
    out.q = 1.0f;
    out.u = u > 0 ? static_cast<u32>(u * 16) : 0;  // U and V are unsigned
    out.v = v > 0 ? static_cast<u32>(v * 16) : 0;
    out.s = u;
    out.t = v;
    return out;
}

enum : u32 { kPointType = 0, kLineType = 1, kTri = 3, kSpriteType = 6 };

// Resets everything of the batching and gives a register file that draws into a 640-pixel wide
// CT32 frame at block 0 with a full scissor and no depth test.
class BatchTest : public testing::Test {
protected:
    void SetUp() override {
        reset_batching();
        set_tiling(1, 8);
        g_mode = kGpuOnly;
        g_seam = recording_seam();
        g_recorded = Recorded{};
        g_timestamps = false;
        std::memset(&s, 0, sizeof s);
        s.prmodecont = 1;
        ctx().frame = frame_reg(0, 10, kCt32);
        ctx().zbuf = zbuf_reg(200, 0, true);
        ctx().scissor = scissor_reg(0, 2047, 0, 2047);
        changed();
    }
    Context &ctx() { return s.ctx[0]; }
    // Something the setup depends on changed.
    void changed() { ++g_setup_generation; }
    void kick(u32 type, u64 attributes, std::initializer_list<Vertex> v) {
        s.prim = type | attributes;
        std::vector<Vertex> list(v);
        draw(s, list.data(), static_cast<int>(list.size()));
    }
    void triangle(float x0, float y0, float x1, float y1, float x2, float y2, u64 attributes = 0) {
        kick(kTri, attributes, {vtx(x0, y0), vtx(x1, y1), vtx(x2, y2)});
    }
    // A textured sprite with FST from (x0, y0)-(x1, y1) reading texels (u0, v0)-(u1, v1).
    void sprite(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1) {
        kick(kSpriteType, kAttrTme | kAttrFst, {vtx(x0, y0, u0, v0), vtx(x1, y1, u1, v1)});
    }
    u32 raster_commands() const {
        u32 n = 0;
        for (const Command &c : g_commands) n += c.kind == kRasterCmd;
        return n;
    }
    State s;
};

// Submission tests, with and without the device, share one fixture.
class GpuSubmit : public BatchTest {};

}  // namespace batch_test
