// Tile binning and frame submission: a closed batch's primitives are binned into raster tiles, its
// textures planned for decoding, the memory it both reads and draws copied aside, and its commands
// queued; a frame's commands go to the GPU in one submission with one compute pass.
#include "gpu/batch.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "gpu/present.hpp"
#include "gpu/upload.hpp"
#include "hitch.hpp"
#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2::gs::gpu {

std::vector<Command> g_commands;
// Each entry's index is a command's position in g_commands. emit_all adds entries while a profile
// file is open, and profile_submit matches them to the timed commands by that index.
std::vector<CommandInfo> g_command_info;
std::vector<Decode> g_decodes;
// Texels handed out so far in this submission's decoded area. plan_decodes takes each new
// destination from it, and end_submission sets it back to 0.
u32 g_decoded_used = 0;
std::vector<u64> g_spans;
u64 g_submits = 0, g_total_passes = 0, g_dispatches[kPipelineKinds] = {}, g_serial = 0;
u64 g_measured = 0, g_measured_ns = 0;
// Pending lasts from a measured submission until its times have been read, or its mapping has
// failed; ready is set by the map callback. Together they keep a second measurement from using the
// read-back buffer too early.
bool g_query_pending = false, g_query_ready = false;
HitchCounts g_hitch_now;

namespace {

float ffloat(u32 u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Packs four 16-bit fields: row, first column, last column, primitive. An index of 65536 or more
// would lose its upper bits, and a larger row or column would spill into the next field.
void add_span(u32 row, u32 c0, u32 c1, u32 prim) {
    g_spans.push_back(u64{row} | u64{c0} << 16 | u64{c1} << 32 | u64{prim} << 48);
}

// Bins one primitive into spans of tiles, one per tile row that it may cover.
void bin(const u32 *p, u32 index) {
    const u32 s = g_scale, t = g_tile;
    const u32 bx0 = p[kPBoxLo] & 0xFFFF, by0 = p[kPBoxLo] >> 16, bx1 = p[kPBoxHi] & 0xFFFF, by1 = p[kPBoxHi] >> 16;
    // The box is inclusive and unscaled, while tiles are measured in scaled pixels, so the far
    // edge takes the last scaled pixel. With s = 2 and t = 16, a box from x 5 to 20 gives c0 = 10
    // / 16 = 0 and c1 = (2 * 21 - 1) / 16 = 2.
    const u32 c0 = s * bx0 / t, r0 = s * by0 / t;
    const u32 c1 = (s * (bx1 + 1) - 1) / t, r1 = (s * (by1 + 1) - 1) / t;
    if (r1 < r0) return;
    // A triangle whose box spans at least three tile columns is cut to its edges row by row. Other
    // shapes and narrower triangles take the full box width below.
    if (p[kPKind] == kTriangle && c1 - c0 >= 2) {
        const double x0 = ffloat(p[4]), y0 = ffloat(p[5]), x1 = ffloat(p[6]), y1 = ffloat(p[7]), x2 = ffloat(p[8]),
                     y2 = ffloat(p[9]), inv = ffloat(p[kPInvArea]);
        // The three weights a * x + b * y + c are non-negative inside the triangle, whichever way
        // it winds, because inv carries the sign of the area. For (0,0), (100,0), (0,100) with inv
        // = 1/10000 the first weight is 1 - 0.01x - 0.01y.
        const double a[3] = {(y1 - y2) * inv, (y2 - y0) * inv, (y0 - y1) * inv};
        const double b[3] = {(x2 - x1) * inv, (x0 - x2) * inv, (x1 - x0) * inv};
        const double c[3] = {(x1 * y2 - x2 * y1) * inv, (x2 * y0 - x0 * y2) * inv, (x0 * y1 - x1 * y0) * inv};
        // Comparing with DBL_MAX also rejects NaN, since that comparison is false. A triangle with
        // unusable coefficients, such as one with an infinite inv, falls through to the box spans
        // at the end.
        bool finite = true;
        for (int i = 0; i < 3; ++i)
            finite = finite && std::fabs(a[i]) <= DBL_MAX && std::fabs(b[i]) <= DBL_MAX && std::fabs(c[i]) <= DBL_MAX;
        if (finite) {
            // Unscaled pixels per tile: t = 16 and s = 2 give 8. When that is a power of two its
            // reciprocal is exact, so multiplying by it gives the same tile as dividing.
            const double pix = static_cast<double>(t) / s;
            const bool by_multiply = t % s == 0 && ((t / s) & (t / s - 1)) == 0;
            const double inv_pix = 1.0 / pix;
            for (u32 r = r0; r <= r1; ++r) {
                // The row's band is widened by a pixel above and below, so that rounding cannot
                // drop a tile which the triangle just touches.
                const double ylo = r * pix - 1, yhi = (r + 1) * pix + 1;
                double lo = -1e30, hi = 1e30;
                bool empty = false;
                for (int i = 0; i < 3 && !empty; ++i) {
                    if (a[i] == 0) {
                        // This weight doesn't depend on x. It is linear in y, so if it is negative
                        // at both ends of the band it is negative throughout, and the row holds
                        // nothing of the triangle.
                        if (std::max(b[i] * ylo + c[i], b[i] * yhi + c[i]) < 0) empty = true;
                    } else {
                        // Solves weight = 0 for x at both ends of the band. A positive a bounds x
                        // from below and a negative one from above, and the looser of the two
                        // crossings is kept. In the triangle above, tile row 2 with pix = 8 has
                        // the band 15 to 25, crossings at 85 and 75, and so hi = 85.
                        const double at_lo = (-b[i] / a[i]) * ylo + (-c[i] / a[i]);
                        const double at_hi = (-b[i] / a[i]) * yhi + (-c[i] / a[i]);
                        if (a[i] > 0)
                            lo = std::max(lo, std::min(at_lo, at_hi));
                        else
                            hi = std::min(hi, std::max(at_lo, at_hi));
                    }
                }
                if (empty) continue;
                const double L = lo - 1, H = hi + 1;
                if (L > H) continue;
                // The limits -1 and 4096 replace bounds that no edge has tightened from 1e30,
                // which would not fit the integer conversion. With hi = 85, H is 86 and the last
                // column is floor(86 / 8) = 10, where the box alone would give 12.
                const double first = by_multiply ? std::floor(std::max(-1.0, L) * inv_pix) : std::floor(std::max(-1.0, L) / pix);
                const double last = by_multiply ? std::floor(std::min(4096.0, H) * inv_pix) : std::floor(std::min(4096.0, H) / pix);
                // Clamping keeps the span inside the box's columns, so the first column of -1 that
                // the margin can produce becomes c0.
                const s64 f = std::clamp<s64>(static_cast<s64>(first), c0, c1);
                const s64 l = std::clamp<s64>(static_cast<s64>(last), c0, c1);
                if (f > l) continue;
                add_span(r, static_cast<u32>(f), static_cast<u32>(l), index);
            }
            return;
        }
    }
    for (u32 r = r0; r <= r1; ++r) add_span(r, c0, c1, index);
}

u32 span_row(u64 s) { return static_cast<u32>(s & 0xFFFF); }
u32 span_first(u64 s) { return static_cast<u32>((s >> 16) & 0xFFFF); }
u32 span_last(u64 s) { return static_cast<u32>((s >> 32) & 0xFFFF); }
u32 span_prim(u64 s) { return static_cast<u32>(s >> 48); }

// Gives the batch's textured setups a place in the decoded area. It writes into the batch's own
// setup words, so it must run before emit_all copies them to the arena.
void plan_decodes() {
    Batch &b = g_batch;
    const u32 setups = static_cast<u32>(b.setups.size() / kSetupWords);
    for (u32 i = 0; i < setups; ++i) {
        u32 *setup = b.setups.data() + u64{i} * kSetupWords;
        // 0xFFFFFFFF in the kSDec word marks a setup that has no decoded copy yet; one that
        // already has a destination keeps it.
        if (!(setup[kSFlags] & kFTme) || setup[kSDec] != 0xFFFFFFFF) continue;
        bool shared = false;
        // A setup that samples the same texture as a planned decode takes over its destination and
        // uses no further space. Entries name setups of the current batch by index, which is why
        // emit_all clears the list once the decodes are queued.
        for (const Decode &d : g_decodes) {
            const u32 *other = b.setups.data() + u64{d.setup} * kSetupWords;
            if (same_texture(setup, other)) {
                setup[kSDec] = d.destination;
                shared = true;
                break;
            }
        }
        if (shared || !decodable(setup)) continue;
        const u32 tw = setup[kSTwh] & 0xFF, th = (setup[kSTwh] >> 8) & 0xFF;
        // The size fields are powers of two: tw = 8 and th = 7 give 1 << 15 = 32768 texels.
        const u32 texels = 1u << (tw + th);
        setup[kSDec] = g_decoded_used;
        g_decodes.push_back(Decode{i, g_decoded_used, texels});
        g_decoded_used += texels;
    }
}

// The level count of a setup's mipmap record, when the batch carries one for it.
u32 setup_levels(u32 setup) {
    const Batch &b = g_batch;
    // Mip records run parallel to the setups, one for each index. A list that ends before this
    // setup's record counts as having no levels, and callers then consider level 0 alone.
    if (!b.has_mip || b.mips.size() < u64{setup + 1} * kMipWords) return 0;
    return level_count(b.mips[u64{setup} * kMipWords]);
}

// Bytes a setup's texture can be read from at level 0 (or, with levels, all of them).
Range base_range(const u32 *setup, u32 setup_index, bool with_levels) {
    const u32 levels = with_levels ? setup_levels(setup_index) : 0;
    return texture_range(setup, levels > 0 ? g_batch.mips.data() + u64{setup_index} * kMipWords : nullptr, levels);
}

// Whether a sprite copies the frame onto itself pixel for pixel (it then reads only what it is
// about to overwrite, and needs no copy).
bool self_copy(const u32 *p, const u32 *setup) {
    if (p[kPKind] != kSprite) return false;
    // The sprite must use direct texel coordinates without filtering, because a bilinear sample
    // would also read neighbouring pixels that may already have been overwritten.
    if (!(setup[kSFlags] & kFFst) || (setup[kSFlags] & kFBilinear)) return false;
    if (setup[kSTbp] != setup[kSFbp] || setup[kSTbw] != setup[kSFbw]) return false;
    const double x0 = ffloat(p[4]), y0 = ffloat(p[5]), dx = ffloat(p[6]), dy = ffloat(p[7]);
    if (dx == 0 || dy == 0) return false;
    // Coordinates are in sixteenths of a texel. The texture must advance one texel per pixel in
    // both directions, within 0.05 percent: 10240 units across 640 pixels are 640 texels and pass.
    const double u0 = ffloat(p[kPStq]), v0 = ffloat(p[kPStq + 1]), u1 = ffloat(p[kPStq + 3]), v1 = ffloat(p[kPStq + 4]);
    if (std::fabs((u1 - u0) / 16 - dx) > 0.0005 * std::fabs(dx)) return false;
    if (std::fabs((v1 - v0) / 16 - dy) > 0.0005 * std::fabs(dy)) return false;
    const int bx0 = p[kPBoxLo] & 0xFFFF, by0 = p[kPBoxLo] >> 16, bx1 = p[kPBoxHi] & 0xFFFF, by1 = p[kPBoxHi] >> 16;
    // Maps a pixel row to the texel row that it samples. With y0 = 0, dy = 448, v0 = 8 and v1 =
    // 7176, row 10 gives (8 + 160) / 16 = 10.5, hence texel row 10.
    auto texel_row = [&](int row) { return static_cast<int>(std::floor((v0 + (row - y0) / dy * (v1 - v0)) / 16)); };
    auto texel_col = [&](int col) { return static_cast<int>(std::floor((u0 + (col - x0) / dx * (u1 - u0)) / 16)); };
    // The mapping is linear, so testing the first and last row is enough. Rows must map to
    // themselves, while columns may share one constant shift d, which the cases below judge.
    if (texel_row(by0) != by0 || texel_row(by1) != by1) return false;
    const int d = texel_col(bx0) - bx0;
    if (texel_col(bx1) - bx1 != d) return false;
    const u32 tpsm = setup[kSTpsm], fpsm = setup[kSFpsm];
    if (d == 0 && (tpsm == fpsm || (laid_out_32(tpsm) && laid_out_32(fpsm)))) return true;
    // A 16-bit copy may also be shifted by 8 columns when the box stays in one aligned group of 8
    // and the source is the other half of the same 16. Columns 16 to 23 with d = 8 pass, as 16 ^
    // 24 = 8; with d = -8 they fail, as 16 ^ 8 = 24.
    if (tpsm == fpsm && (tpsm == kCt16 || tpsm == kCt16s) && (d == 8 || d == -8) && bx1 - bx0 <= 7 &&
        ((bx0 ^ bx1) & 8) == 0 && ((bx0 ^ (bx0 + d)) == 8))
        return true;
    return false;
}

// The byte range the primitive's texture may read, for the snapshot.
Range read_range(const u32 *p) {
    const Batch &b = g_batch;
    const u32 *setup = b.setups.data() + u64{p[kPSetup]} * kSetupWords;
    // Each step here that cannot narrow the range returns the whole texture. Too large a range
    // costs a bigger copy, but one that is too small would let the shader read memory missing from
    // the snapshot.
    if (setup_levels(p[kPSetup]) > 0) return base_range(setup, p[kPSetup], true);
    const Range base = base_range(setup, p[kPSetup], false);
    if (p[kPKind] != kSprite) return base;
    // Two-bit wrap modes for the two axes. Mode 3 remaps coordinates through the region fields, so
    // the plain bounds test further down does not hold for it.
    const u32 wms = (setup[kSModes] >> 24) & 3, wmt = (setup[kSModes] >> 26) & 3;
    const bool region_repeat = wms == 3 || wmt == 3;
    const int bx0 = p[kPBoxLo] & 0xFFFF, by0 = p[kPBoxLo] >> 16, bx1 = p[kPBoxHi] & 0xFFFF, by1 = p[kPBoxHi] >> 16;
    if (region_repeat) {
        Range r;
        if (setup[kSFlags] & kFFst && sprite_read_range(p, setup, bx0, by0, bx1, by1, r)) return r;
        return base;
    }
    if (!(setup[kSFlags] & kFFst)) return base;
    const u32 tw = setup[kSTwh] & 0xFF, th = (setup[kSTwh] >> 8) & 0xFF;
    // The clamp word's upper half can reach beyond the nominal texture size, so the larger of the
    // two extents is the limit.
    const s64 w = std::max<s64>(s64{1} << tw, (setup[kSClampU] >> 16) + 1);
    const s64 h = std::max<s64>(s64{1} << th, (setup[kSClampV] >> 16) + 1);
    const double u0 = ffloat(p[kPStq]), v0 = ffloat(p[kPStq + 1]), u1 = ffloat(p[kPStq + 3]), v1 = ffloat(p[kPStq + 4]);
    const s64 umin = static_cast<s64>(std::floor(std::min(u0, u1) / 16)), vmin = static_cast<s64>(std::floor(std::min(v0, v1) / 16));
    const s64 umax = static_cast<s64>(std::ceil(std::max(u0, u1) / 16)), vmax = static_cast<s64>(std::ceil(std::max(v0, v1) / 16));
    // Coordinates strictly inside the texture neither wrap nor clamp, so the far corner can shrink
    // to what the sprite reaches, plus one texel of margin. For u from 16 to 1040, umin is 1 and
    // umax 65, and a 128-wide texture is counted up to column 66. The near corner stays at 0,0.
    if (umin > 0 && vmin > 0 && umax + 1 < w && vmax + 1 < h)
        return region(setup[kSTbp], setup[kSTbw], setup[kSTpsm], 0, 0, static_cast<int>(umax + 1), static_cast<int>(vmax + 1));
    return base;
}

// Adds the bytes where r meets `written` to [lo, hi).
void add_overlap(const Range &r, const Range &written, u64 &lo, u64 &hi) {
    // A range can come in two parts, so each part of one is met with each part of the other. lo
    // and hi grow to a single interval around the overlaps, including gaps between them; callers
    // start with lo at its maximum and hi at 0.
    Range pr[2], pw[2];
    const int nr = range_parts(r, pr), nw = range_parts(written, pw);
    for (int i = 0; i < nr; ++i)
        for (int j = 0; j < nw; ++j) {
            const u64 a = std::max(pr[i].start, pw[j].start), b = std::min(pr[i].end, pw[j].end);
            if (a < b) {
                lo = std::min(lo, a);
                hi = std::max(hi, b);
            }
        }
}

// The snapshot of memory that the batch both reads and writes: its first and end GS words.
void plan_snapshot(u32 &first, u32 &end) {
    // Equal words mean no snapshot. A quick test of the batch's recorded reads against its frame
    // and depth areas comes first, and the primitives are walked only when something overlaps.
    first = end = 0;
    const Batch &b = g_batch;
    const Range frame = region(b.fbp, b.fbw, b.fpsm, std::max(b.x0, 0), std::max(b.y0, 0), b.x1, b.y1);
    const Range depth = region(b.zbp, b.fbw, b.zpsm, std::max(b.x0, 0), std::max(b.y0, 0), b.x1, b.y1);
    bool needed = false;
    for (const Range &r : g_batch_reads)
        if (overlaps(r, frame) || (b.depth_written && overlaps(r, depth))) needed = true;
    if (!needed) return;
    // An inverted interval stands for empty. It stays inverted if the primitives, looked at one by
    // one, turn out to need no copy.
    u64 lo = ~u64{0}, hi = 0;
    for (u32 i = 0; i < b.primitives(); ++i) {
        const u32 *p = b.prim(i);
        const u32 *setup = b.setups.data() + u64{p[kPSetup]} * kSetupWords;
        if (!(setup[kSFlags] & kFTme)) continue;
        // The exemption for self-copies holds for level 0 only; a setup with mipmap levels reads
        // other memory as well.
        if (setup_levels(p[kPSetup]) == 0 && self_copy(p, setup)) continue;
        const Range r = read_range(p);
        add_overlap(r, frame, lo, hi);
        if (b.depth_written) add_overlap(r, depth, lo, hi);
    }
    if (lo >= hi) return;
    const u32 start = static_cast<u32>(std::min<u64>(lo, kMemoryBytes) / 4), stop = static_cast<u32>(std::min<u64>(hi, kMemoryBytes) / 4);
    if (start >= stop) return;
    // The copy is queued here, before emit_all queues the raster command, so it captures memory as
    // it was before the batch draws.
    const u32 record = push_params();
    // Each GS word is held scale * scale times. At scale 2, 8192 words make 32768 to copy, and at
    // 64 per workgroup that is 512 groups.
    const u64 count = u64{g_scale} * g_scale * (stop - start);
    params_of(record)[0] = start;
    params_of(record)[1] = static_cast<u32>(count);
    push_command(kSnapshotKind, static_cast<u32>((count + 63) / 64), record);
    first = start;
    end = stop;
}

// The variable is read once and searched for entry point names. "raster,display" sets bits 5 and
// 4, so the mask is 0x30; an unset or empty value skips nothing.
u32 skip_mask() {
    static const u32 mask = [] {
        const std::string value = os::env("PS2_GPU_SKIP");
        u32 m = 0;
        for (int kind = 0; kind < kPipelineKinds; ++kind)
            if (!value.empty() && value.find(kEntryPoints[kind]) != std::string::npos) m |= 1u << kind;
        return m;
    }();
    return mask;
}

// ---- The WebGPU side of a submission --------------------------------------------------------------

WGPUCommandEncoder g_encoder = nullptr;
WGPUComputePassEncoder g_pass = nullptr;
// The texture view that the submission being encoded presents to (null: none).
WGPUTextureView g_present_view = nullptr;

void webgpu_prepare() {
    // The buffers must be large enough before the writes. Queue writes take effect ahead of
    // command buffers submitted later, so the dispatches see this arena and these records.
    ensure_capacity();
    if (!g_arena.empty()) wgpu.QueueWriteBuffer(g_queue, g_data, 0, g_arena.data(), g_arena.size() * 4);
    if (!g_param_records.empty())
        wgpu.QueueWriteBuffer(g_queue, g_params, 0, g_param_records.data(), g_param_records.size() * 4);
}

void webgpu_begin_pass(bool measured) {
    WGPUCommandEncoderDescriptor encoder_desc{};
    g_encoder = wgpu.DeviceCreateCommandEncoder(g_device, &encoder_desc);
    // Query 0 is written when the pass begins and query 1 when it ends.
    WGPUPassTimestampWrites writes{nullptr, g_queries, 0, 1};
    WGPUComputePassDescriptor pass_desc{};
    pass_desc.timestampWrites = measured ? &writes : nullptr;
    g_pass = wgpu.CommandEncoderBeginComputePass(g_encoder, &pass_desc);
}

void webgpu_set_pipeline(const Command &command) { wgpu.ComputePassEncoderSetPipeline(g_pass, pipeline_of(command)); }

void webgpu_dispatch(const Command &command) {
    // One bind group serves the dispatches, and the dynamic offset picks the parameter record:
    // record 3 starts at byte 768. Records are 256 bytes long, which is also WebGPU's default
    // alignment limit for such offsets.
    const u32 offset = command.params * kParamBytes;
    wgpu.ComputePassEncoderSetBindGroup(g_pass, 0, g_group, 1, &offset);
    wgpu.ComputePassEncoderDispatchWorkgroups(g_pass, command.groups_x, command.groups_y, 1);
}

void webgpu_end_pass(bool measured) {
    wgpu.ComputePassEncoderEnd(g_pass);
    wgpu.ComputePassEncoderRelease(g_pass);
    g_pass = nullptr;
    // Queries can be resolved only outside a pass. A mappable buffer cannot be the target of the
    // resolve, so the two 8-byte times go through g_query_resolve into g_query_read.
    if (measured) {
        wgpu.CommandEncoderResolveQuerySet(g_encoder, g_queries, 0, 2, g_query_resolve, 0);
        wgpu.CommandEncoderCopyBufferToBuffer(g_encoder, g_query_resolve, 0, g_query_read, 0, 16);
    }
}

void webgpu_finish(bool measured) {
    // Presentation is encoded after the compute pass has ended and in the same command buffer, so
    // it shows the results of these dispatches.
    if (g_present_view != nullptr) encode_present(g_encoder, g_present_view);
    WGPUCommandBufferDescriptor buffer_desc{};
    WGPUCommandBuffer commands = wgpu.CommandEncoderFinish(g_encoder, &buffer_desc);
    wgpu.QueueSubmit(g_queue, 1, &commands);
    wgpu.CommandBufferRelease(commands);
    wgpu.CommandEncoderRelease(g_encoder);
    g_encoder = nullptr;
    // Mapping is requested after the submit, as a buffer that is mapped or being mapped may not be
    // used by submitted work. On success pending stays set until submit has read the times; on
    // failure it is cleared, so that a later submission can measure again.
    if (measured) {
        g_query_pending = true;
        WGPUBufferMapCallbackInfo cb{};
        cb.mode = WGPUCallbackMode_AllowProcessEvents;
        cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void *, void *) {
            if (status == WGPUMapAsyncStatus_Success)
                g_query_ready = true;
            else
                g_query_pending = false;
        };
        wgpu.BufferMapAsync(g_query_read, WGPUMapMode_Read, 0, 16, cb);
    }
    poll();
}

bool webgpu_read_times(u64 &begin, u64 &end) {
    const void *mapped = wgpu.BufferGetConstMappedRange(g_query_read, 0, 16);
    // The times are copied out before the unmap, which ends the pointer's life. The unmap happens
    // on failure too, because the buffer is a copy target again in the next measured submission.
    if (mapped != nullptr) {
        u64 times[2];
        std::memcpy(times, mapped, 16);
        begin = times[0];
        end = times[1];
    }
    wgpu.BufferUnmap(g_query_read);
    return mapped != nullptr;
}

// Dawn resolves timestamps in nanoseconds, as the standard defines them.
double webgpu_timestamp_period() { return 1.0; }

void webgpu_wait_done() { wait_gpu(); }

void mark_rendered(const Range &r) {
    // The start rounds down and the end up, so a partly covered page is marked as well. The
    // remainder wraps a range that runs past the last of the 512 pages.
    for (u64 page = r.start / kPageBytes; page < (r.end + kPageBytes - 1) / kPageBytes; ++page) g_rendered[page % 512] = 1;
}

}  // namespace

// Writes one record per decode: the setup's arena address, destination, texel count and the texels
// before it. That running sum lets one dispatch cover them all: sizes 4096 and 1024 start at 0 and
// 4096, and the total of 5120 makes 80 groups of 64.
void push_decodes(const std::vector<Decode> &decodes, u32 setups) {
    const u32 records = arena_alloc(u64{kDecodeWords} * decodes.size());
    u32 before = 0;
    for (size_t i = 0; i < decodes.size(); ++i) {
        u32 *r = g_arena.data() + records + kDecodeWords * i;
        r[0] = setups + kSetupWords * decodes[i].setup;
        r[1] = decodes[i].destination;
        r[2] = decodes[i].texels;
        r[3] = before;
        before += decodes[i].texels;
    }
    const u32 record = push_params();
    params_of(record)[0] = records;
    params_of(record)[1] = static_cast<u32>(decodes.size());
    params_of(record)[2] = before;
    if (before != 0) push_command(kDecodeKind, (before + 63) / 64, record);
}

// Compares what determines the decoded texels: location, format, size, palette and alpha
// expansion. Wrap modes and filtering are left out, so setups that differ in those alone share one
// decode.
bool same_texture(const u32 *a, const u32 *b) {
    if ((a[kSFlags] & kFAem) != (b[kSFlags] & kFAem)) return false;
    for (u32 w : {kSTbp, kSTbw, kSTpsm, kSTwh, kSCpsm, kSCsa, kSTa, kSClut})
        if (a[w] != b[w]) return false;
    return true;
}

// Whether a setup's texture can be converted into linear 32-bit form.
bool decodable(const u32 *setup) {
    const u32 tw = setup[kSTwh] & 0xFF, th = (setup[kSTwh] >> 8) & 0xFF;
    const u32 modes = setup[kSModes];
    // The upper bit of a wrap mode selects the two region modes. Both halves of the clamp word
    // must then lie inside the texture, since a decoded copy holds no texels beyond its size: with
    // tw = 6, a value of 64 is refused.
    if ((modes >> 25) & 1) {
        if ((setup[kSClampU] & 0x3FF) >= (1u << tw) || (setup[kSClampU] >> 16) >= (1u << tw)) return false;
    }
    if ((modes >> 27) & 1) {
        if ((setup[kSClampV] & 0x3FF) >= (1u << th) || (setup[kSClampV] >> 16) >= (1u << th)) return false;
    }
    // The decoded area holds 0x400000 texels per submission, as much as sixteen textures of 512 x
    // 512. The sum is made in 64 bits so that large size fields cannot wrap it.
    if (u64{g_decoded_used} + (u64{1} << (tw + th)) > 0x400000) return false;
    // Above scale 1, a texture that touches memory marked as rendered is not decoded.
    if (g_scale > 1) {
        const Range span = region(setup[kSTbp], setup[kSTbw], setup[kSTpsm], 0, 0, (1 << tw) - 1, (1 << th) - 1);
        if (any_rendered(span)) return false;
    }
    return true;
}

// The steps of a submission as replaceable functions, given in the order of Seam's members. submit
// calls prepare, begin_pass, then set_pipeline and dispatch per command, then end_pass and finish.
const Seam kWebGpuSeam = {webgpu_prepare,  webgpu_begin_pass, webgpu_set_pipeline,     webgpu_dispatch, webgpu_end_pass,
                          webgpu_finish,   webgpu_read_times, webgpu_timestamp_period, webgpu_wait_done};
Seam g_seam = kWebGpuSeam;

// ---- Commands and the arena ---------------------------------------------------------------------

u32 push_params() {
    // Appends one zeroed record and returns its index. The resize may move the storage, so a
    // pointer from params_of is good only until the next push_params.
    g_param_records.resize(g_param_records.size() + kParamWords, 0);
    return static_cast<u32>(g_param_records.size() / kParamWords - 1);
}

void push_command(u32 kind, u32 n, u32 params, bool mip) {
    // Spreads n workgroups over rows of 1024, rounding the last row up: 2500 becomes 1024 x 3, or
    // 3072 groups. The dispatch can thus run more groups than asked for.
    g_commands.push_back(Command{kind, std::min(n, 1024u), (n + 1023) / 1024, params, mip});
}

u32 arena_alloc(u64 words) {
    // Returns a word offset, not a pointer, because growing can move the arena; pointers taken
    // before a call must be fetched again. New words are zero, which the packing of primitive
    // lists in emit_all relies on.
    const u64 at = g_arena.size();
    if (at + words > g_arena.capacity()) {
        u64 capacity = std::max<u64>(2 * g_arena.capacity(), 0x100000);
        while (capacity < at + words) capacity *= 2;
        g_arena.reserve(capacity);
    }
    g_arena.resize(at + words, 0);
    return static_cast<u32>(at);
}

void set_tiling(u32 scale, u32 tile) {
    g_scale = scale;
    g_tile = tile;
    g_copy_words = scale * scale * kCopyPixels;
    // Field storage grows with the square of the scale, from 1 << 19 words at scale 1.
    g_field_words = (scale * scale) << 19;
    // Tiles needed to cover 2048 unscaled pixels, rounded up: scale 2 and tile 48 give (4096 + 47)
    // / 48 = 86. The grid is square, and its tables are indexed by row * g_tiles_per_row + column.
    g_tiles_per_row = static_cast<s32>((scale * 2048 + tile - 1) / tile);
    const size_t tiles = static_cast<size_t>(g_tiles_per_row) * static_cast<size_t>(g_tiles_per_row);
    g_tile_count.assign(tiles + 8, 0);
    g_tile_fill.assign(tiles + 8, 0);
    g_touched.assign(tiles + 16, 0);
}

// ---- Closing a batch --------------------------------------------------------------------------

void emit_all() {
    // This runs before the test for an empty batch, so it happens even when no primitive is
    // waiting.
    emit_pre();
    Batch &b = g_batch;
    if (b.prim_words == 0) {
        b.key = ~u64{0};
        return;
    }
    ++g_batch_ends[std::min<u32>(g_why, kWhyOther)];
    const u32 count = b.primitives();
    if (g_batch_log) {
        const u32 why = std::min<u32>(g_why, kWhyOther);
        ++g_why_runs[why];
        g_why_prims[why] += count;
        if (g_batch_log_frame > 1 && g_batch_log_frame == frame_count()) std::fprintf(stderr, "[break] %s %u\n", kWhyName[why], count);
    }

    // Spans and tile counts.
    if (g_spans.capacity() < 16384) g_spans.reserve(16384);
    g_spans.clear();
    for (u32 j = 0; j < count; ++j) bin(b.prim(j), j);
    u32 touched = 0;
    u64 entries = 0;
    for (const u64 s : g_spans) {
        const u32 base = span_row(s) * static_cast<u32>(g_tiles_per_row);
        for (u32 c = span_first(s); c <= span_last(s); ++c) {
            // A count of 0 means the tile is met for the first time, so it is noted in g_touched.
            // This needs the counts to be zero on entry, which the reset after the lists are built
            // ensures.
            if (g_tile_count[base + c]++ == 0) g_touched[touched++] = base + c;
            ++entries;
        }
    }

    // Must come before the setups are copied, because it fills in their decode destinations.
    // Batches of 64 primitives or fewer are not planned here.
    if (count > 64 && g_decode) plan_decodes();

    // Records.
    const u32 prims = arena_alloc(b.prim_words + 1);
    std::memcpy(g_arena.data() + prims, b.prims.data(), b.prim_words * 4);
    const u32 setups = arena_alloc(b.setups.size() + 1);
    std::memcpy(g_arena.data() + setups, b.setups.data(), b.setups.size() * 4);
    u32 mips = 0xFFFFFFFF;
    // The mip list is passed on only if it has a record for each setup; otherwise the offset stays
    // 0xFFFFFFFF and the plain raster pipeline is used.
    if (b.has_mip && b.mips.size() == b.setups.size() / kSetupWords * kMipWords) {
        mips = arena_alloc(b.mips.size() + 1);
        std::memcpy(g_arena.data() + mips, b.mips.data(), b.mips.size() * 4);
    }

    // The decode command is queued ahead of the raster command that reads its output. It needs the
    // arena offset of the setups, so it has to follow their copy.
    if (!g_decodes.empty()) {
        push_decodes(g_decodes, setups);
        g_decodes.clear();
    }

    // Tile records, then the lists of primitive indices.
    const u32 tiles = arena_alloc(2 * u64{touched} + 2 + (entries + 1) / 2);
    // The lists start after the tile records and one closing record. With 3 touched tiles and 5
    // entries, records take 8 words and the indices, two to a word, another 3.
    const u32 lists = tiles + 2 * touched + 2;
    u32 *tile_words = g_arena.data() + tiles;
    u32 position = 0;
    // Each tile's list begins where the previous one ends. g_tile_fill starts at the same position
    // and serves as the write cursor below.
    for (u32 i = 0; i < touched; ++i) {
        const u32 tile = g_touched[i];
        const u32 row = tile / static_cast<u32>(g_tiles_per_row), column = tile % static_cast<u32>(g_tiles_per_row);
        tile_words[2 * i] = column | row << 16;
        tile_words[2 * i + 1] = position;
        g_tile_fill[tile] = position;
        position += g_tile_count[tile];
    }
    // The closing record holds the total, so the last tile's list also ends at the position stored
    // in the next record.
    tile_words[2 * touched] = 0;
    tile_words[2 * touched + 1] = static_cast<u32>(entries);
    u32 *list = g_arena.data() + lists;
    // Spans were added in primitive order, so each tile's list keeps the drawing order.
    for (const u64 s : g_spans) {
        const u32 base = span_row(s) * static_cast<u32>(g_tiles_per_row), prim = span_prim(s);
        for (u32 c = span_first(s); c <= span_last(s); ++c) {
            const u32 at = g_tile_fill[base + c]++;
            // Odd positions use the upper half of a word: position 5 goes to bits 16 to 31 of
            // list[2]. The OR depends on arena_alloc having zeroed the words.
            list[at / 2] |= (prim & 0xFFFF) << (16 * (at & 1));
        }
    }
    // Clears the touched tiles alone instead of the whole grid, leaving the counts at zero for the
    // next batch.
    for (u32 i = 0; i < touched; ++i) g_tile_count[g_touched[i]] = 0;

    u32 snap_first = 0, snap_end = 0;
    // Planning may append a parameter record of its own, so it comes before prm is taken below; a
    // later append could leave that pointer dangling.
    plan_snapshot(snap_first, snap_end);

    const u32 record = push_params();
    u32 *prm = params_of(record);
    prm[0] = tiles;
    prm[1] = prims;
    prm[2] = setups;
    prm[3] = touched;
    prm[4] = lists;
    prm[5] = snap_first;
    prm[6] = snap_end;
    prm[7] = 1;
    prm[8] = 0;
    prm[9] = mips;
    if (g_bench_capturing) {
        BenchRecord r;
        // This is the position that the raster command is about to get, so the record has to be
        // made before push_command.
        r.index = g_commands.size();
        r.shapes = count;
        r.tiles = touched;
        r.entries = static_cast<u32>(entries);
        r.snapshot = (snap_end - snap_first) * g_scale * g_scale;
        for (u32 j = 0; j < count; ++j) {
            const u32 *p = b.prim(j);
            const u32 flags = b.setups[u64{p[kPSetup]} * kSetupWords + kSFlags];
            ++r.kinds[std::min<u32>(p[kPKind], 3)];
            r.tex += (flags & kFTme) != 0;
            r.blend += (flags & kFAbe) != 0;
            r.ztest += (flags & kFZte) != 0;
            r.zwrite += (flags & kFZte) && !(flags & kFZmsk);
            r.atest += (flags & kFAte) != 0;
            r.bilinear += (flags & kFTme) && (flags & kFBilinear);
            r.fog += (flags & kFFge) != 0;
            r.date += (flags & kFDate) != 0;
            const double box = (double((p[kPBoxHi] & 0xFFFF)) - (p[kPBoxLo] & 0xFFFF) + 1) * (double(p[kPBoxHi] >> 16) - (p[kPBoxLo] >> 16) + 1);
            float inv;
            std::memcpy(&inv, &p[kPInvArea], 4);
            // inv is one over twice the signed area, so a triangle covers |0.5 / inv| pixels:
            // 1/10000 gives 5000. Other kinds count their whole box.
            r.area += p[kPKind] == kTriangle ? (inv != 0 ? std::fabs(0.5 / inv) : 0.0) : box;
            r.bbox += box;
        }
        r.setups = static_cast<u32>(b.setups.size() / kSetupWords);
        r.fpsm = b.setups[kSFpsm];
        r.tpsm = b.setups[kSTpsm];
        g_bench_info.push_back(r);
    }
    if (g_profile_out != nullptr) {
        CommandInfo info{g_commands.size(), {}};
        const u32 *first = b.setups.data();
        u32 textured = 0;
        for (u32 j = 0; j < count; ++j) textured += (b.setups[u64{b.prim(j)[kPSetup]} * kSetupWords + kSFlags] & kFTme) != 0;
        // Formats and flags come from the first setup alone and speak for the batch, while the
        // textured count looks at each primitive. The three format codes share a word at bits 0, 8
        // and 16.
        const u32 values[8] = {count, touched, static_cast<u32>(entries), (snap_end - snap_first) * g_scale * g_scale,
                               b.prim(0)[kPKind], first[kSFpsm] | first[kSTpsm] << 8 | first[kSZpsm] << 16,
                               first[kSFlags], textured};
        std::copy(std::begin(values), std::end(values), info.values);
        g_command_info.push_back(info);
    }
    push_command(kRasterCmd, touched, record, mips != 0xFFFFFFFF);

    // Marking comes after the decodes were planned, so they were judged by what earlier batches
    // had rendered, not by this batch's own output.
    mark_rendered(region(b.fbp, b.fbw, b.fpsm, b.x0, b.y0, b.x1, b.y1));
    if (b.depth_written) mark_rendered(region(b.zbp, b.fbw, b.zpsm, b.x0, b.y0, b.x1, b.y1));

    exact_reset();
    b.prim_words = 0;
    b.setups.clear();
    b.mips.clear();
    b.has_mip = false;
    b.setup_serial = 0;
    g_batch_reads.clear();
    g_renamed = false;
    b.key = ~u64{0};
    // An inverted box stands for empty: any real coordinate is below the minimum and above the
    // maximum, so the first primitive sets both.
    b.x0 = b.y0 = 0x40000000;
    b.x1 = b.y1 = -1;
    g_why = kWhyOther;
}

// ---- Submission -------------------------------------------------------------------------------

WGPUComputePipeline pipeline_of(const Command &command) {
    // Raster commands that carry mip records have a pipeline of their own; the rest are looked up
    // by kind.
    if (command.kind == kRasterCmd && command.mip) return raster_mip_pipeline();
    return g_pipelines[command.kind];
}

namespace {

// What every submission ends with.
void end_submission() {
    // Runs first, while the commands and the arena are still filled. The clears that follow make
    // offsets and record indices from this submission meaningless.
    bench_capture();
    g_commands.clear();
    g_param_records.clear();
    g_command_info.clear();
    ++g_serial;
    g_arena.clear();
    g_decoded_used = 0;
    g_clut_loads = 0;
}

bool profiling() {
    return g_profile_out != nullptr && g_timestamps && frame_count() >= g_profile_from && frame_count() < g_profile_to;
}

// Every command in a compute pass of its own, the first 2048 timed, one line each in the profile.
void profile_submit() {
    constexpr u32 kTimed = 2048;
    static WGPUQuerySet queries = nullptr;
    static WGPUBuffer resolve = nullptr, read = nullptr;
    // The query set and buffers are made at the first profiled submission and kept. Each timed
    // command needs two 8-byte timestamps, hence 16 bytes apiece.
    if (queries == nullptr) {
        WGPUQuerySetDescriptor desc{};
        desc.type = WGPUQueryType_Timestamp;
        desc.count = 2 * kTimed;
        queries = wgpu.DeviceCreateQuerySet(g_device, &desc);
        resolve = make_buffer(16 * kTimed, WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
        read = make_buffer(16 * kTimed, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    }
    g_seam.prepare();
    WGPUCommandEncoderDescriptor encoder_desc{};
    WGPUCommandEncoder encoder = wgpu.DeviceCreateCommandEncoder(g_device, &encoder_desc);
    const u32 timed = static_cast<u32>(std::min<size_t>(g_commands.size(), kTimed));
    for (size_t i = 0; i < g_commands.size(); ++i) {
        const Command &c = g_commands[i];
        const u32 at = static_cast<u32>(2 * i);
        WGPUPassTimestampWrites writes{nullptr, queries, at, at + 1};
        WGPUComputePassDescriptor pass_desc{};
        // Commands past the timed limit still run, but without timestamps; their query numbers
        // would lie outside the set.
        pass_desc.timestampWrites = i < timed ? &writes : nullptr;
        WGPUComputePassEncoder pass = wgpu.CommandEncoderBeginComputePass(encoder, &pass_desc);
        wgpu.ComputePassEncoderSetPipeline(pass, pipeline_of(c));
        const u32 offset = c.params * kParamBytes;
        wgpu.ComputePassEncoderSetBindGroup(pass, 0, g_group, 1, &offset);
        wgpu.ComputePassEncoderDispatchWorkgroups(pass, c.groups_x, c.groups_y, 1);
        wgpu.ComputePassEncoderEnd(pass);
        wgpu.ComputePassEncoderRelease(pass);
    }
    if (timed != 0) {
        wgpu.CommandEncoderResolveQuerySet(encoder, queries, 0, 2 * timed, resolve, 0);
        wgpu.CommandEncoderCopyBufferToBuffer(encoder, resolve, 0, read, 0, u64{16} * timed);
    }
    finish_and_submit(encoder);
    // Waits for the GPU, so the profile can be written while g_commands and g_command_info still
    // describe this submission. If mapping fails, nothing is written for it.
    if (timed == 0 || !map_and_wait(read, u64{16} * timed)) return;
    const auto *ticks = static_cast<const u64 *>(wgpu.BufferGetConstMappedRange(read, 0, u64{16} * timed));
    const double period = g_seam.timestamp_period();
    for (u32 k = 0; k < timed && ticks != nullptr; ++k) {
        const Command &c = g_commands[k];
        // An end time that is not after its begin counts as 0 instead of wrapping to a huge
        // unsigned value. Adding 0.5 rounds to the nearest nanosecond.
        const u64 ns = ticks[2 * k + 1] > ticks[2 * k]
                           ? static_cast<u64>(static_cast<double>(ticks[2 * k + 1] - ticks[2 * k]) * period + 0.5)
                           : 0;
        std::fprintf(g_profile_out, "%llu %u %s %llu %u %u", static_cast<unsigned long long>(frame_count()), k,
                     kEntryPoints[c.kind], static_cast<unsigned long long>(ns), c.groups_x, c.groups_y);
        for (const CommandInfo &info : g_command_info)
            if (info.index == k)
                for (u32 v : info.values) std::fprintf(g_profile_out, " %u", v);
        std::fputc('\n', g_profile_out);
    }
    std::fflush(g_profile_out);
    wgpu.BufferUnmap(read);
}

}  // namespace

void submit(WGPUTextureView view) {
    // A renamed batch reads decoded copies of this submission: it cannot outlive it.
    if (g_renamed && g_batch.prim_words != 0) emit_all();
    // With a view the submission goes ahead even without commands, since there is still something
    // to present.
    if (view == nullptr && g_commands.empty()) return;
    // Profiling replaces the normal path when nothing is presented, so those submissions are
    // missing from the counters and from busy_ms.
    if (view == nullptr && profiling()) {
        profile_submit();
        end_submission();
        return;
    }
    if (hitch::on()) {
        for (const Command &c : g_commands) {
            ++g_hitch_now.commands[c.kind];
            g_hitch_now.groups[c.kind] += u64{c.groups_x} * c.groups_y;
        }
        g_hitch_now.bytes += 4 * g_arena.size();
        ++g_hitch_now.submits;
    }
    g_present_view = view;
    g_seam.prepare();
    bool measured = false;
    if (g_timestamps) {
        // At most one measurement is in flight. If the last one has arrived, its times are added
        // and this submission is measured in turn; if it is still pending, this one goes
        // unmeasured instead of waiting.
        if (g_query_ready) {
            u64 begin = 0, end = 0;
            if (g_seam.read_times(begin, end) && end > begin) {
                g_measured_ns += end - begin;
                ++g_measured;
            }
            g_query_ready = g_query_pending = false;
            measured = true;
        } else {
            measured = !g_query_pending;
        }
    }
    g_seam.begin_pass(measured);
    ++g_submits;
    ++g_total_passes;
    const u32 skip = skip_mask();
    bool first = true;
    u32 last_kind = 0;
    bool last_mip = false;
    for (const Command &c : g_commands) {
        // Counted before the skip test, so the statistics include commands that PS2_GPU_SKIP
        // leaves out.
        ++g_dispatches[c.kind];
        if (skip & (1u << c.kind)) continue;
        // The pipeline is set again only when the kind or the mip variant changes. Skipped
        // commands don't update the last values, as they never set a pipeline.
        if (first || c.kind != last_kind || c.mip != last_mip) g_seam.set_pipeline(c);
        first = false;
        last_kind = c.kind;
        last_mip = c.mip;
        g_seam.dispatch(c);
    }
    g_seam.end_pass(measured);
    g_seam.finish(measured);
    g_present_view = nullptr;
    end_submission();
}

void flush() {
    if (g_mode == kSoftware) return;
    // The order matters: the open batch must become commands before submit, which sends only what
    // is queued.
    image_handover();
    emit_all();
    submit(nullptr);
    if (g_batch_log) batch_log_frame_end();
    bench_step();
}

void wait_idle() {
    if (g_mode == kSoftware) return;
    image_handover();
    emit_all();
    submit(nullptr);
    g_seam.wait_done();
}

double busy_ms() {
    // Extrapolates from the measured passes to the whole run: 10 measurements totalling 20,000,000
    // ns average 2 ms, and 100 passes then make 200 ms. Without a measurement the result is 0.
    if (g_measured == 0) return 0.0;
    return static_cast<double>(g_measured_ns) * g_seam.timestamp_period() / static_cast<double>(g_measured) *
           static_cast<double>(g_total_passes) / 1e6;
}

void stats() {
    if (g_mode == kSoftware) return;
    std::fprintf(stderr, "[gpu] %llu submits, dispatches:", static_cast<unsigned long long>(g_submits));
    for (int kind = 0; kind < kPipelineKinds; ++kind)
        std::fprintf(stderr, " %s %llu", kEntryPoints[kind], static_cast<unsigned long long>(g_dispatches[kind]));
    std::fputc('\n', stderr);
    std::fprintf(stderr,
                 "[gpu] mipmaps: %llu setups (%llu shapes) read levels above 0, %llu setups (%llu shapes) only pick the filter per pixel\n",
                 static_cast<unsigned long long>(g_mip_setups), static_cast<unsigned long long>(g_mip_shapes),
                 static_cast<unsigned long long>(g_filter_setups), static_cast<unsigned long long>(g_filter_shapes));
}

void reset_batching() {
    // The open batch and queued commands are dropped, not submitted. The scale, tile size and tile
    // tables from set_tiling stay as they are.
    g_batch = Batch{};
    g_batch_reads.clear();
    g_why = kWhyOther;
    std::fill(std::begin(g_batch_ends), std::end(g_batch_ends), 0);
    g_setup_cache = SetupCache{};
    g_mip_setups = g_mip_shapes = g_filter_setups = g_filter_shapes = 0;
    g_clut_slot = 0;
    g_texflushes = 0;
    std::fill(std::begin(g_rendered), std::end(g_rendered), 0);
    g_exact = Exact{};
    g_true = TrueColor{};
    g_command_info.clear();
    std::fill(std::begin(g_why_runs), std::end(g_why_runs), 0);
    std::fill(std::begin(g_why_prims), std::end(g_why_prims), 0);
    g_commands.clear();
    g_param_records.clear();
    g_arena.clear();
    g_decodes.clear();
    g_decoded_used = 0;
    g_spans.clear();
    g_submits = g_total_passes = g_serial = 0;
    std::fill(std::begin(g_dispatches), std::end(g_dispatches), 0);
    g_measured = g_measured_ns = 0;
    g_query_pending = g_query_ready = false;
    g_hitch_now = HitchCounts{};
    reset_uploads();
}

}  // namespace ps2::gs::gpu
