// Primitive batching: every kicked primitive becomes a primitive record with a shared setup record
// (and a mipmap record beside it) in one open batch, which ends exactly where the GS's memory
// dependencies require.
#include "gpu/batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2::gs::gpu {

// Turns each drawn primitive into fixed-size word records and gathers them until drawing order
// would matter. draw() refreshes the cached setup if its inputs changed, make_prim builds the
// record and its pixel box, dependency_tests ends the open batch if the primitive would read what
// that batch has drawn, and append then adds the primitive. The test has to run before append,
// because afterwards the primitive's own box would count as batch output. Memory conflicts are
// judged on byte ranges of whole GS pages, with finer texel and box tests only when those ranges
// meet. The open batch, its read list and the setup cache are globals shared by these steps.
Batch g_batch;
// Texture ranges read by the open batch. append leaves out a range that lies inside one already
// listed.
std::vector<Range> g_batch_reads;
u32 g_why = kWhyOther;
u64 g_batch_ends[10] = {};
SetupCache g_setup_cache;
u64 g_mip_setups = 0, g_mip_shapes = 0, g_filter_setups = 0, g_filter_shapes = 0;
// Part of the setup cache's key and copied into each setup record, so primitives drawn with
// different CLUT slots get different setups.
u32 g_clut_slot = 0;
// A running count. append stores it when a batch opens, and an equal value later means that no
// TEXFLUSH came since the batch's first primitive.
u32 g_texflushes = 0;
// One flag per GS memory page. any_rendered reads it with the page number taken modulo 512, so
// ranges that run past the end of memory find the pages at its start.
u8 g_rendered[512] = {};

namespace {

// Raised for each rebuilt setup, so append can recognise an unchanged setup by one number instead
// of comparing the whole record.
u32 g_setup_serials = 0;

// Counted in words, as prim_words is: room for 65,536 primitive records.
constexpr u64 kBatchFull = u64{0x10000} * kPrimWords;

u32 bits(u64 value, int first, int count) { return static_cast<u32>((value >> first) & ((u64{1} << count) - 1)); }

// A log frame below 2 switches the logging off, so frames 0 and 1 cannot be logged.
bool logging_now() { return g_batch_log_frame >= 2 && g_batch_log_frame == frame_count(); }

// Whether the texture format keeps its texels in the top bits of 32-bit words.
bool high_bits_format(u32 psm) { return psm == kT8h || psm == kT4hl || psm == kT4hh; }

// ---- Setup ------------------------------------------------------------------------------------

void make_setup(const State &s, u64 prim, u32 *out) {
    // PRIM bit 9 selects which of the two drawing contexts supplies the registers. make_mip,
    // make_prim and forced_filter choose in the same way and must agree with this.
    const Context &c = s.ctx[(prim >> 9) & 1];
    // append compares whole records with memcmp, so words that are not set below must have a fixed
    // value.
    std::memset(out, 0, kSetupWords * 4);
    u32 flags = 0;
    if (prim & kAttrIip) flags |= kFIip;
    if (prim & kAttrTme) flags |= kFTme;
    if (prim & kAttrFge) flags |= kFFge;
    if (prim & kAttrAbe) flags |= kFAbe;
    if (prim & kAttrFst) flags |= kFFst;
    if ((c.zbuf >> 32) & 1) flags |= kFZmsk;
    if (c.test & 1) flags |= kFAte;
    if ((c.test >> 14) & 1) flags |= kFDate;
    if ((c.test >> 15) & 1) flags |= kFDatm;
    if ((c.test >> 16) & 1) flags |= kFZte;
    if (s.pabe & 1) flags |= kFPabe;
    if (s.colclamp & 1) flags |= kFColclamp;
    if (c.fba & 1) flags |= kFFba;
    if ((c.tex0 >> 34) & 1) flags |= kFTcc;
    if ((s.texa >> 15) & 1) flags |= kFAem;
    if (g_alpha_from_green) flags |= kFAFromG;
    // A forced 0 or 1 overrides the game's filter. With -1 the magnification bit of TEX1 (bit 5)
    // decides.
    const int forced = forced_filter(s, prim);
    if (forced == 1 || (forced == -1 && ((c.tex1 >> 5) & 1))) flags |= kFBilinear;
    // The variable is read once, at the first setup; changing it later has no effect.
    static const bool dither = os::env("PS2_DITHER") == "1";
    const u32 fpsm = bits(c.frame, 24, 6);
    // The mask drops bit 3 of the format, so PSMCT16S (0x0A) passes as well as PSMCT16 (0x02).
    if (dither && (s.dthe & 1) && (fpsm & 0x37) == kCt16) flags |= kFDthe;

    out[kSFlags] = flags;
    // FBP counts units of 32 blocks while region() takes blocks of 256 bytes: FBP 70 becomes block
    // 2240. ZBP is converted the same way.
    out[kSFbp] = bits(c.frame, 0, 9) * 32;
    out[kSFbw] = bits(c.frame, 16, 6);
    out[kSFpsm] = fpsm;
    out[kSFbmsk] = static_cast<u32>(c.frame >> 32);
    out[kSZbp] = bits(c.zbuf, 0, 9) * 32;
    // ZBUF holds only the low four bits of the format. Adding 0x30 gives the full code, so 0xA
    // becomes 0x3A (PSMZ16S).
    out[kSZpsm] = bits(c.zbuf, 24, 4) | 0x30;
    // Small mode fields share one word: alpha test at bit 0, alpha fail at 4, depth test at 8, the
    // four blend selectors from 12, texture function at 20, wrap modes at 24 and 26, scan mask at
    // 28. texture_range and texel_rect read the wrap modes back from bits 24 and 26, so moving
    // them means changing those too.
    out[kSModes] = bits(c.test, 1, 3) | bits(c.test, 12, 2) << 4 | bits(c.test, 17, 2) << 8 |
                   bits(c.alpha, 0, 2) << 12 | bits(c.alpha, 2, 2) << 14 | bits(c.alpha, 4, 2) << 16 |
                   bits(c.alpha, 6, 2) << 18 | bits(c.tex0, 35, 2) << 20 | bits(c.clamp, 0, 2) << 24 |
                   bits(c.clamp, 2, 2) << 26 | bits(s.scanmsk, 0, 2) << 28;
    out[kSAref] = bits(c.test, 4, 8);
    out[kSFix] = bits(c.alpha, 32, 8);
    // Low half first column, high half last column, both inclusive. make_prim clips its boxes
    // against these words.
    out[kSScax] = bits(c.scissor, 0, 11) | bits(c.scissor, 16, 11) << 16;
    out[kSScay] = bits(c.scissor, 32, 11) | bits(c.scissor, 48, 11) << 16;
    out[kSTbp] = bits(c.tex0, 0, 14);
    out[kSTbw] = bits(c.tex0, 14, 6);
    out[kSTpsm] = bits(c.tex0, 20, 6);
    // Log2 sizes, width in the low byte and height in the next. The cap at 10 limits a texture to
    // 1024 texels per axis; forced_filter applies the same cap.
    out[kSTwh] = std::min(bits(c.tex0, 26, 4), 10u) | std::min(bits(c.tex0, 30, 4), 10u) << 8;
    out[kSCpsm] = bits(c.tex0, 51, 4);
    out[kSCsa] = bits(c.tex0, 56, 5);
    out[kSClampU] = bits(c.clamp, 4, 10) | bits(c.clamp, 14, 10) << 16;
    out[kSClampV] = bits(c.clamp, 24, 10) | bits(c.clamp, 34, 10) << 16;
    out[kSTa] = bits(s.texa, 0, 8) | bits(s.texa, 32, 8) << 8;
    out[kSFogcol] = bits(s.fogcol, 0, 24);
    out[kSClut] = g_clut_slot;
    const u32 zpsm = out[kSZpsm];
    // The largest depth the format can hold: 24 bits, 16 bits or the full 32.
    out[kSZmax] = zpsm == kZ24 ? 0xFFFFFF : (zpsm == kZ16 || zpsm == kZ16s) ? 0xFFFF : 0xFFFFFFFF;
    out[kSDec] = 0xFFFFFFFF;
    fmt_words(out[kSTpsm], out[kSTbp], out[kSTbw], out + kSTf);
    fmt_words(fpsm, out[kSFbp], out[kSFbw], out + kSFf);
    // ZBUF has no width field, so the depth buffer is laid out with the frame buffer's width, as
    // in batch_ranges.
    fmt_words(zpsm, out[kSZbp], out[kSFbw], out + kSZf);
    out[kSDimx0] = static_cast<u32>(s.dimx);
    out[kSDimx1] = static_cast<u32>(s.dimx >> 32);
}

// Leaves the record all zero when the setup's single bilinear flag describes the filtering
// completely. Otherwise word 0 holds the filter fields and words 1 to 6 the mip levels, and a
// nonzero word 0 is what tells the rest of the code that the record counts.
void make_mip(const State &s, u64 prim, u32 *out) {
    std::memset(out, 0, kMipWords * 4);
    static const bool mipmaps = os::env("PS2_MIPMAP").empty() || os::env("PS2_MIPMAP")[0] != '0';
    if (!(prim & kAttrTme) || !mipmaps) return;
    const Context &c = s.ctx[(prim >> 9) & 1];
    u32 mxl = bits(c.tex1, 2, 3);
    // The record has room for levels 1 to 6 only.
    if (mxl == 7) mxl = 6;
    u32 mmin = bits(c.tex1, 6, 3);
    u32 mag = bits(c.tex1, 5, 1);
    const int forced = forced_filter(s, prim);
    // Forcing nearest drops the blending inside a level but keeps the choice between levels:
    // minification filter 4 becomes 2 and 5 becomes 3. Forcing bilinear below does the reverse, 2
    // to 4 and 3 to 5.
    if (forced == 0) {
        if (mmin == 1) mmin = 0;
        if (mmin >= 4) mmin -= 2;
        mag = 0;
    } else if (forced == 1) {
        if (mmin == 0) mmin = 1;
        else if (mmin == 2) mmin = 4;
        else if (mmin == 3) mmin = 5;
        mag = 1;
    }
    const bool linear_in_level = mmin == 1 || mmin >= 4;
    // No record is needed when magnification and minification filter alike inside a level and no
    // further level can be read. With magnification 1, minification 0 and no levels, a record is
    // still made, because one flag cannot express both filters.
    if (mag == (linear_in_level ? 1u : 0u) && !(mxl != 0 && mmin >= 2)) return;
    // Bit 31 keeps the word nonzero even if the other fields are all 0. level_count decodes the
    // same layout: bit 0 the LOD method, bits 1 to 3 the highest level, 5 to 7 the minification
    // filter, 16 to 27 the constant K.
    out[0] = bits(c.tex1, 0, 1) | mxl << 1 | mag << 4 | mmin << 5 | bits(c.tex1, 19, 2) << 8 |
             bits(c.tex1, 32, 12) << 16 | 0x80000000u;
    u32 bp[7], bw[7];
    mip_levels(c, bp, bw);
    for (int level = 1; level <= 6; ++level) out[level] = (bp[level] & 0x3FFF) | (bw[level] & 0x3F) << 14;
}

// ---- Primitive records ------------------------------------------------------------------------

u32 fbits(float f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}
void texture_words(const Vertex &v, bool fst, u32 *out) {
    // U and V stay in sixteenths of a texel here, with Q set to 1; texel_rect divides them by 16
    // itself.
    if (fst) {
        out[0] = fbits(static_cast<float>(v.u));
        out[1] = fbits(static_cast<float>(v.v));
        out[2] = fbits(1.0f);
    } else {
        out[0] = fbits(v.s);
        out[1] = fbits(v.t);
        out[2] = fbits(v.q);
    }
}

// Builds the primitive record and its box; false when the primitive draws nothing.
bool make_prim(const State &s, u64 prim, const u32 *setup, const Vertex *v, int n, u32 *out, int *box) {
    const Context &c = s.ctx[(prim >> 9) & 1];
    const u32 type = prim & 7;
    // Vertex positions and the offset are in sixteenths of a pixel: x 32928 with offset 32768
    // gives (32928 - 32768) / 16 = 10.0.
    const float ofx = static_cast<float>(bits(c.xyoffset, 0, 16)), ofy = static_cast<float>(bits(c.xyoffset, 32, 16));
    float x[3], y[3];
    // With fewer than three vertices the remaining entries stay unset, so each case below checks n
    // before it uses them.
    for (int i = 0; i < n && i < 3; ++i) {
        x[i] = (static_cast<float>(v[i].x) - ofx) / 16.0f;
        y[i] = (static_cast<float>(v[i].y) - ofy) / 16.0f;
    }
    const bool fst = (setup[kSFlags] & kFFst) != 0;
    const bool iip = (setup[kSFlags] & kFIip) != 0;
    const int sx0 = static_cast<int>(setup[kSScax] & 0xFFFF), sx1 = static_cast<int>(setup[kSScax] >> 16);
    const int sy0 = static_cast<int>(setup[kSScay] & 0xFFFF), sy1 = static_cast<int>(setup[kSScay] >> 16);
    std::memset(out, 0, kPrimWords * 4);
    int lo_x, lo_y, hi_x, hi_y;
    switch (type) {
    case 0: {  // point
        if (n < 1) return false;
        // Truncation goes toward zero, so a point at x = -0.5 lands in column 0. Words 4 and 5 of
        // a point are whole pixels, while the other kinds store float bit patterns there.
        const int px = static_cast<int>(std::trunc(x[0])), py = static_cast<int>(std::trunc(y[0]));
        if (px < sx0 || px > sx1 || py < sy0 || py > sy1) return false;
        lo_x = hi_x = px;
        lo_y = hi_y = py;
        out[kPKind] = kPoint;
        out[4] = static_cast<u32>(px);
        out[5] = static_cast<u32>(py);
        out[kPFog] = v[0].f;
        out[kPColor] = v[0].rgba;
        texture_words(v[0], fst, out + kPStq);
        out[kPZ] = v[0].z;
        break;
    }
    case 1:
    case 2: {  // line
        if (n < 2) return false;
        // One extra pixel on each side keeps the box from being too tight: a line from x 10.5 to
        // 20.25 gets columns 9 to 22 before clipping.
        lo_x = std::max(sx0, static_cast<int>(std::floor(std::min(x[0], x[1]))) - 1);
        lo_y = std::max(sy0, static_cast<int>(std::floor(std::min(y[0], y[1]))) - 1);
        hi_x = std::min(sx1, static_cast<int>(std::ceil(std::max(x[0], x[1]))) + 1);
        hi_y = std::min(sy1, static_cast<int>(std::ceil(std::max(y[0], y[1]))) + 1);
        out[kPKind] = kLine;
        out[4] = fbits(x[0]);
        out[5] = fbits(y[0]);
        out[6] = fbits(x[1]);
        out[7] = fbits(y[1]);
        // Whole pixels along the longer axis: a line of 7.5 by 3 pixels stores 7.
        out[8] = static_cast<u32>(std::trunc(std::max(std::fabs(x[1] - x[0]), std::fabs(y[1] - y[0]))));
        out[kPFog] = v[0].f | u32{v[1].f} << 8;
        // Without Gouraud shading the last vertex colours the whole line. Triangles below likewise
        // take the colour of vertex 2.
        out[kPColor] = iip ? v[0].rgba : v[1].rgba;
        out[kPColor + 1] = v[1].rgba;
        texture_words(v[0], fst, out + kPStq);
        texture_words(v[1], fst, out + kPStq + 3);
        out[kPZ] = v[0].z;
        // Depths are unsigned 32-bit values, so they are widened before subtracting; the
        // difference may be negative and may not fit in 32 signed bits.
        out[kPDz] = fbits(static_cast<float>(static_cast<s64>(v[1].z) - static_cast<s64>(v[0].z)));
        break;
    }
    case 3:
    case 4:
    case 5: {  // triangle
        if (n < 3) return false;
        // Twice the signed area, its sign giving the winding. Zero means the corners lie on one
        // line and nothing is drawn, which also keeps the reciprocal stored below finite.
        const double d = (double{x[1]} - x[0]) * (double{y[2]} - y[0]) - (double{y[1]} - y[0]) * (double{x[2]} - x[0]);
        if (d == 0.0) return false;
        const float scale = static_cast<float>(g_scale);
        const float min_x = std::min({x[0], x[1], x[2]}), min_y = std::min({y[0], y[1], y[2]});
        // The first column is found on the scaled sample grid and then brought back to console
        // pixels. For a left end at 10.3, scale 1 gives column 11, but scale 2 has a sample at
        // 10.5, so column 10 must be in the box.
        lo_x = std::max(sx0, static_cast<int>(std::floor(std::ceil(min_x * scale) / scale)));
        lo_y = std::max(sy0, static_cast<int>(std::floor(std::ceil(min_y * scale) / scale)));
        // The far edge is exclusive: a right end at 20.0 gives column 19, one at 20.3 gives column
        // 20.
        hi_x = std::min(sx1, static_cast<int>(std::ceil(std::max({x[0], x[1], x[2]}))) - 1);
        hi_y = std::min(sy1, static_cast<int>(std::ceil(std::max({y[0], y[1], y[2]}))) - 1);
        out[kPKind] = kTriangle;
        for (int i = 0; i < 3; ++i) {
            out[4 + 2 * i] = fbits(x[i]);
            out[5 + 2 * i] = fbits(y[i]);
            out[kPColor + i] = iip ? v[i].rgba : v[2].rgba;
            texture_words(v[i], fst, out + kPStq + 3 * i);
        }
        out[kPInvArea] = fbits(static_cast<float>(1.0 / d));
        out[kPFog] = v[0].f | u32{v[1].f} << 8 | u32{v[2].f} << 16;
        out[kPZ] = v[0].z;
        out[kPDz] = fbits(static_cast<float>(static_cast<s64>(v[1].z) - static_cast<s64>(v[0].z)));
        out[kPDz + 1] = fbits(static_cast<float>(static_cast<s64>(v[2].z) - static_cast<s64>(v[0].z)));
        // An edge owns its boundary when it is a top edge or a left edge, whatever the winding.
        const double m = d > 0 ? 1.0 : -1.0;
        // Edge i is the one opposite vertex i.
        static constexpr int kFrom[3] = {1, 2, 0}, kTo[3] = {2, 0, 1};
        u32 edges = 0;
        for (int i = 0; i < 3; ++i) {
            // Multiplying by m makes both windings look the same. For (0,0), (10,0), (0,10) the
            // area term is 100 and m is 1: edge 0 has dy -10 and is not owned, edge 1 has dy 10
            // (left), edge 2 has dy 0 and dx 10 (top), so the mask is 6.
            const double dy = (double{y[kFrom[i]]} - y[kTo[i]]) * m, dx = (double{x[kTo[i]]} - x[kFrom[i]]) * m;
            if (dy > 0 || (dy == 0 && dx > 0)) edges |= 1u << i;
        }
        out[kPEdges] = edges;
        break;
    }
    case 6: {  // sprite
        if (n < 2) return false;
        // A sprite from 10.0 to 20.0 covers columns 10 to 19. One without width gets a last column
        // before its first and is dropped by the check after the switch.
        lo_x = std::max(sx0, static_cast<int>(std::ceil(std::min(x[0], x[1]))));
        lo_y = std::max(sy0, static_cast<int>(std::ceil(std::min(y[0], y[1]))));
        hi_x = std::min(sx1, static_cast<int>(std::ceil(std::max(x[0], x[1]))) - 1);
        hi_y = std::min(sy1, static_cast<int>(std::ceil(std::max(y[0], y[1]))) - 1);
        out[kPKind] = kSprite;
        out[4] = fbits(x[0]);
        out[5] = fbits(y[0]);
        // The size keeps its sign, so a sprite given right to left still pairs each vertex with
        // its own texture coordinate.
        out[6] = fbits(x[1] - x[0]);
        out[7] = fbits(y[1] - y[0]);
        out[kPFog] = v[0].f | u32{v[1].f} << 8;
        out[kPColor] = v[0].rgba;
        out[kPColor + 1] = v[1].rgba;
        texture_words(v[0], fst, out + kPStq);
        texture_words(v[1], fst, out + kPStq + 3);
        // A sprite has one depth, taken from its second vertex.
        out[kPZ] = v[1].z;
        break;
    }
    default: return false;
    }
    hi_x = std::min(hi_x, 2047);
    hi_y = std::min(hi_y, 2047);
    // Low corners are already clipped to the scissor and so not negative. Once empty boxes are
    // gone, all four values lie in 0 to 2047 and fit the 16-bit halves packed below.
    if (lo_x > hi_x || lo_y > hi_y) return false;
    box[0] = lo_x;
    box[1] = lo_y;
    box[2] = hi_x;
    box[3] = hi_y;
    out[kPBoxLo] = static_cast<u32>(lo_x) | static_cast<u32>(lo_y) << 16;
    out[kPBoxHi] = static_cast<u32>(hi_x) | static_cast<u32>(hi_y) << 16;
    return true;
}

// ---- Dependencies -----------------------------------------------------------------------------

void end_batch(u32 why) {
    // The reason has to be in place before the batch is emitted. texture_depends sets g_why
    // itself, and its caller then calls emit_all directly.
    g_why = why;
    emit_all();
}

// The finer tests of a textured primitive whose texture range conflicts; true when the batch must
// end (g_why set).
bool texture_depends(const SetupCache &cache, const u32 *prim, const int *box, const Vertex *v, int n, u32 type,
                     bool depth_exempt) {
    const u32 *setup = cache.setup;
    const bool wraps = crosses_top(cache.texture_range);
    const bool sprite = type == 6 && !shares_frame(setup, g_batch);
    // Answers true only if exact_clear succeeds and the range it reports also misses the depth
    // written by the batch. A texture range that passes the top of memory is not tried.
    auto exact = [&]() {
        if (wraps) return false;
        Range read;
        if (!exact_clear(prim, setup, box[0], box[1], box[2], box[3], read)) return false;
        return !(g_batch.depth_written && !depth_exempt && overlaps(read, g_batch.depth_range));
    };
    int rect[4];
    // Without a known texel rectangle the conflict has to be taken as real, unless the exact test
    // clears a sprite.
    if (!texel_rect(setup, v, n, type, (setup[kSFlags] & kFFst) != 0, rect)) {
        if (sprite && exact()) return false;
        g_why = kWhyTexel;
        return true;
    }
    const Range t = region(setup[kSTbp], setup[kSTbw], setup[kSTpsm], rect[0], rect[1], rect[2], rect[3]);
    const bool small = rect[2] - rect[0] < 64 && rect[3] - rect[1] < 64;
    const bool same = shares_frame(setup, g_batch);
    bool frame_part;
    // The texture is the frame itself, the rectangle is small and no TEXFLUSH came since the batch
    // opened, so the read is treated as cached texels that do not depend on the batch's drawing.
    // Corners 63 texels apart still count as small, 64 do not.
    if (same && small && !wraps && !crosses_top(t) && g_batch.texflushes == g_texflushes)
        frame_part = false;
    else if (same)
        frame_part = drawn_under(g_batch, rect);
    else
        frame_part = overlaps(t, g_batch.frame_range);
    const bool depth_part = g_batch.depth_written && !depth_exempt && overlaps(t, g_batch.depth_range);
    if (!frame_part && !depth_part) return false;
    // The exact test is worth trying only if the frame is the sole cause; a depth conflict has
    // already settled the answer.
    if (frame_part && !depth_part && sprite && exact()) return false;
    g_why = frame_part ? (same ? kWhyDrawnUnder : kWhyOverlap) : kWhyDepth;
    if (logging_now()) {
        // Finds the first batched primitive whose box meets the rectangle, for the log only. It
        // stays -1 if none does, as can happen with a depth conflict.
        int hit = -1;
        u32 lo = 0, hi = 0;
        for (u32 i = 0; i < g_batch.primitives(); ++i) {
            const u32 *p = g_batch.prim(i);
            const int bx0 = p[kPBoxLo] & 0xFFFF, by0 = p[kPBoxLo] >> 16, bx1 = p[kPBoxHi] & 0xFFFF, by1 = p[kPBoxHi] >> 16;
            if (bx0 <= rect[2] && rect[0] <= bx1 && by0 <= rect[3] && rect[1] <= by1) {
                hit = static_cast<int>(i);
                lo = p[kPBoxLo];
                hi = p[kPBoxHi];
                break;
            }
        }
        std::fprintf(stderr,
                     "[why] prim %d of batch (%zu shapes) type %u: texel rect %d,%d-%d,%d tex bp %u psm %u fb bp %u psm %u same %d cached %d small %d hit shape %d box %u,%u-%u,%u zwrite %d\n",
                     n, static_cast<size_t>(g_batch.primitives()), type, rect[0], rect[1], rect[2], rect[3], setup[kSTbp],
                     setup[kSTpsm], setup[kSFbp], setup[kSFpsm], same ? 1 : 0, g_batch.texflushes == g_texflushes ? 1 : 0,
                     small ? 1 : 0, hit, lo & 0xFFFF, lo >> 16, hi & 0xFFFF, hi >> 16, g_batch.depth_written ? 1 : 0);
    }
    return true;
}

void dependency_tests(const SetupCache &cache, const u32 *prim, const int *box, const Vertex *v, int n, u32 type) {
    // All ones marks a batch without buffers. No real key can equal it, since draw() fills only
    // the low 46 bits.
    if (g_batch.key != ~u64{0} && g_batch.key != cache.key) {
        end_batch(kWhyBuffers);
        return;
    }
    if (!(cache.flags & kFTme) || g_batch.prim_words == 0) return;
    batch_ranges();
    const u32 tpsm = cache.setup[kSTpsm];
    // T8H, T4HL and T4HH texels lie in the top byte of each word, which a 24-bit frame or depth
    // buffer does not write, so such an overlap is no conflict.
    const bool frame_exempt = high_bits_format(tpsm) && g_batch.fpsm == kCt24;
    const bool depth_exempt = high_bits_format(tpsm) && g_batch.zpsm == kZ24;
    auto conflicts = [&](const Range &r) {
        return (!frame_exempt && overlaps(r, g_batch.frame_range)) ||
               (g_batch.depth_written && !depth_exempt && overlaps(r, g_batch.depth_range));
    };
    if (!conflicts(cache.texture_range)) return;
    // texture_depends works out a rectangle for the base level only, so a conflict on a mipmapped
    // texture ends the batch without finer tests.
    if (cache.levels > 0) {
        end_batch(kWhyTexel);
        return;
    }
    if (texture_depends(cache, prim, box, v, n, type, depth_exempt)) emit_all();
}

void append(const SetupCache &cache, u32 *prim, const int *box) {
    Batch &b = g_batch;
    // The first primitive fixes the buffers for the whole batch; dependency_tests ends the batch
    // before one with another key can reach this point.
    if (b.prim_words == 0) {
        b.key = cache.key;
        b.fbp = cache.setup[kSFbp];
        b.fbw = cache.setup[kSFbw];
        b.fpsm = cache.setup[kSFpsm];
        b.zbp = cache.setup[kSZbp];
        b.zpsm = cache.setup[kSZpsm];
        b.texflushes = g_texflushes;
        b.depth_tested = b.depth_written = false;
        // A box no primitive can have, so batch_ranges computes the ranges at its next call.
        b.ranges_of[0] = b.ranges_of[1] = -1;
        b.ranges_of[2] = b.ranges_of[3] = -2;
    }
    if (cache.flags & kFZte) {
        b.depth_tested = true;
        if (!(cache.flags & kFZmsk)) b.depth_written = true;
    }
    const u32 setups = static_cast<u32>(b.setups.size() / kSetupWords);
    u32 index;
    // An equal serial proves the setup unchanged. Otherwise the contents are compared, which
    // catches registers rewritten with the same values. Only the last setup is looked at, so the
    // sequence A, B, A stores three records.
    if (setups > 0 && b.setup_serial == cache.serial) {
        index = setups - 1;
    } else if (setups > 0 && std::memcmp(b.setups.data() + (setups - 1) * kSetupWords, cache.setup, kSetupWords * 4) == 0 &&
               std::memcmp(b.mips.data() + (setups - 1) * kMipWords, cache.mip, kMipWords * 4) == 0) {
        index = setups - 1;
        b.setup_serial = cache.serial;
    } else {
        index = setups;
        b.setups.insert(b.setups.end(), cache.setup, cache.setup + kSetupWords);
        // Setup and mipmap records are added in pairs, because one index serves both arrays.
        b.mips.insert(b.mips.end(), cache.mip, cache.mip + kMipWords);
        b.setup_serial = cache.serial;
        if (cache.mip[0] != 0) {
            b.has_mip = true;
            ++(cache.levels > 0 ? g_mip_setups : g_filter_setups);
        }
    }
    if (cache.mip[0] != 0) ++(cache.levels > 0 ? g_mip_shapes : g_filter_shapes);
    if (cache.flags & kFTme) {
        const Range &r = cache.texture_range;
        const bool known = (!g_batch_reads.empty() && g_batch_reads.back() == r) ||
                           std::any_of(g_batch_reads.begin(), g_batch_reads.end(),
                                       [&](const Range &e) { return e.start <= r.start && r.end <= e.end; });
        if (!known) g_batch_reads.push_back(r);
    }
    // The index must go into the record before it is copied into the batch.
    prim[kPSetup] = index;
    // prims.size() is the allocated room and prim_words the part in use. Doubling keeps the number
    // of reallocations small.
    if (b.prim_words + kPrimWords > b.prims.size()) {
        u64 capacity = std::max<u64>(0x10000, 2 * b.prims.size());
        while (capacity < b.prim_words + kPrimWords) capacity *= 2;
        b.prims.resize(capacity);
    }
    std::memcpy(b.prims.data() + b.prim_words, prim, kPrimWords * 4);
    b.prim_words += kPrimWords;
    exact_follow(prim, cache.setup);
    b.x0 = std::min(b.x0, box[0]);
    b.y0 = std::min(b.y0, box[1]);
    b.x1 = std::max(b.x1, box[2]);
    b.y1 = std::max(b.y1, box[3]);
    // Checked after adding, so the primitive that fills the batch still belongs to it.
    if (b.prim_words >= kBatchFull) end_batch(kWhySize);
}

}  // namespace

// ---- Ranges -----------------------------------------------------------------------------------

Range wrapped(u64 start, u64 end) {
    // Start is brought into memory and the length is capped at the whole of it, while the end may
    // pass the top. A 16 KiB range starting 8 KiB below the top ends 8 KiB above it, and
    // range_parts splits it into two 8 KiB pieces.
    const u64 length = std::min<u64>(end > start ? end - start : 0, kMemoryBytes);
    const u64 first = start % kMemoryBytes;
    return Range{first, first + length};
}

int range_parts(const Range &r, Range *out) {
    if (r.end <= kMemoryBytes) {
        out[0] = r;
        return 1;
    }
    out[0] = Range{r.start, kMemoryBytes};
    out[1] = Range{0, r.end - kMemoryBytes};
    return 2;
}

bool overlaps(const Range &a, const Range &b) {
    Range pa[2], pb[2];
    const int na = range_parts(a, pa), nb = range_parts(b, pb);
    // Ends are exclusive, so ranges that only touch do not overlap. Both sides are split first, so
    // a wrapped range also meets data at the start of memory.
    for (int i = 0; i < na; ++i)
        for (int j = 0; j < nb; ++j)
            if (pa[i].start < pb[j].end && pb[j].start < pa[i].end) return true;
    return false;
}

bool any_rendered(const Range &r) {
    for (u64 page = r.start / kPageBytes; page < (r.end + kPageBytes - 1) / kPageBytes; ++page)
        if (g_rendered[page % 512]) return true;
    return false;
}

u32 axis_extent(u32 size, u32 min, u32 max, u32 wrap) {
    // The clamp maximum may lie beyond the texture's nominal size. In mode 3 (region repeat) a
    // coordinate is masked with min and then ORed with max, so it can reach min | max: 0x3F and
    // 0x40 give an extent of 128.
    u32 extent = std::max(size, max + 1);
    if (wrap == 3) extent = std::max(extent, (min | max) + 1);
    return extent;
}

bool laid_out_32(u32 psm) { return psm == kCt32 || psm == kCt24 || high_bits_format(psm); }

Range texture_range(const u32 *setup, const u32 *mip, u32 levels) {
    const u32 tw = setup[kSTwh] & 0xFF, th = (setup[kSTwh] >> 8) & 0xFF;
    const u32 minu = setup[kSClampU] & 0xFFFF, maxu = setup[kSClampU] >> 16;
    const u32 minv = setup[kSClampV] & 0xFFFF, maxv = setup[kSClampV] >> 16;
    const u32 wms = (setup[kSModes] >> 24) & 3, wmt = (setup[kSModes] >> 26) & 3;
    const u32 psm = setup[kSTpsm];
    const u32 w = axis_extent(1u << tw, minu, maxu, wms), h = axis_extent(1u << th, minv, maxv, wmt);
    // Every level's span starts at its base block (below 4 MiB); the union runs from the lowest
    // start to the highest end.
    const Range r0 = region(setup[kSTbp], setup[kSTbw], psm, 0, 0, static_cast<int>(w) - 1, static_cast<int>(h) - 1);
    u64 start = r0.start, end = r0.end;
    for (u32 level = 1; level <= levels; ++level) {
        const u32 lbp = mip[level] & 0x3FFF, lbw = (mip[level] >> 14) & 0x3F;
        // Each level halves the size and the clamp limits, down to one texel: a width of 8 is 1 at
        // level 3 and stays 1 after that.
        const u32 lw = axis_extent(1u << (tw > level ? tw - level : 0), minu >> level, maxu >> level, wms);
        const u32 lh = axis_extent(1u << (th > level ? th - level : 0), minv >> level, maxv >> level, wmt);
        const Range r = region(lbp, lbw, psm, 0, 0, static_cast<int>(lw) - 1, static_cast<int>(lh) - 1);
        start = std::min(start, r.start);
        end = std::max(end, r.end);
    }
    return wrapped(start, end);
}

// Base-2 logarithms of a page's width and height in pixels. The default, 64 by 32, covers the
// 32-bit and 24-bit formats and those kept in the top bits.
void page_shifts(u32 psm, u32 &ws, u32 &hs) {
    switch (psm) {
    case kCt16: case kCt16s: case kZ16: case kZ16s: ws = 6, hs = 6; break;
    case kT8: ws = 7, hs = 6; break;
    case kT4: ws = 7, hs = 7; break;
    default: ws = 6, hs = 5; break;
    }
}

Range region(u32 bp, u32 bw, u32 psm, int x0, int y0, int x1, int y1) {
    u32 ws, hs;
    page_shifts(psm, ws, hs);
    // At least one page per row, because a width of 0, or of 1 with a format whose pages are 128
    // wide, would otherwise give none.
    const u64 per_row = std::max<u64>(1, (u64{bw} * 64) >> ws);
    const u64 ux0 = static_cast<u64>(std::max(x0, 0)), uy0 = static_cast<u64>(std::max(y0, 0));
    const u64 ux1 = static_cast<u64>(std::max(x1, 0)), uy1 = static_cast<u64>(std::max(y1, 0));
    const u64 base = u64{bp} * 256;
    // Runs from the page of the first corner through the page of the last, both inclusive, and
    // takes in the pages between them even outside the rectangle. A 32-bit buffer of width 10 with
    // corners (0,0) and (639,447) ends in page 10 * 13 + 9 = 139, so 140 pages.
    return wrapped(base + (per_row * (uy0 >> hs) + (ux0 >> ws)) * kPageBytes,
                   base + (per_row * (uy1 >> hs) + (ux1 >> ws)) * kPageBytes + kPageBytes);
}

// ---- Batch helpers ----------------------------------------------------------------------------

u32 level_count(u32 mip0) {
    if (mip0 == 0) return 0;
    const u32 mxl = (mip0 >> 1) & 7, mmin = (mip0 >> 5) & 7;
    if (mmin < 2 || mxl == 0) return 0;
    // With bit 0 clear the level is computed per pixel from Q, so every level up to the maximum
    // may be read.
    if (!(mip0 & 1)) return mxl;
    // K is a signed 12-bit number in 1/16 units; the levels reach floor(K) + 1.
    const s32 k = static_cast<s32>(mip0 << 4) >> 20;
    if (k <= 0) return 0;
    return std::min<u32>(mxl, static_cast<u32>(k >> 4) + 1);
}

bool texel_rect(const u32 *setup, const Vertex *v, int n, u32 type, bool fst, int *rect) {
    const u32 tw = setup[kSTwh] & 0xFF, th = (setup[kSTwh] >> 8) & 0xFF;
    const double w = static_cast<double>(1u << tw), h = static_cast<double>(1u << th);
    double min_u = 0, max_u = 0, min_v = 0, max_v = 0;
    for (int i = 0; i < n; ++i) {
        double u, t;
        if (fst) {
            u = v[i].u / 16.0;
            t = v[i].v / 16.0;
        } else {
            // A sprite takes Q from its last vertex for both corners.
            const double q = type == 6 ? v[n - 1].q : v[i].q;
            // Positive Q at the vertices keeps S/Q and T/Q inside the primitive between their
            // vertex values, so the corners bound the texels. Written as !(q > 0), the test also
            // turns away NaN.
            if (!(v[n - 1].q > 0) || !(v[0].q > 0) || !(q > 0)) return false;
            u = v[i].s / q * w;
            t = v[i].t / q * h;
            if (!std::isfinite(u) || !std::isfinite(t)) return false;
        }
        if (i == 0 || u < min_u) min_u = u;
        if (i == 0 || u > max_u) max_u = u;
        if (i == 0 || t < min_v) min_v = t;
        if (i == 0 || t > max_v) max_v = t;
    }
    auto axis = [&](double lo, double hi, u32 size, u32 mode, u32 clamp_word, int *out) {
        // One texel of margin on each side leaves room for bilinear neighbours: 10.2 to 20.7
        // becomes 9 to 22.
        const double a = std::floor(lo) - 1, b = std::ceil(hi) + 1, last = size - 1.0;
        // The upper limit is raised to the lower one if needed, because std::clamp requires its
        // bounds in order.
        const double mn = clamp_word & 0xFFFF, mx = std::max(mn, double(clamp_word >> 16));
        double r0, r1;
        switch (mode) {
        case 0:
            // A repeating coordinate keeps its tight span only if it stays inside the first copy
            // of the texture, margin included. Otherwise the whole axis counts as read.
            if (std::floor(lo) > 0 && b < size) r0 = a, r1 = b;
            else r0 = 0, r1 = last;
            break;
        case 1: r0 = std::clamp(a, 0.0, last), r1 = std::clamp(b, 0.0, last); break;
        case 2: r0 = std::clamp(a, mn, mx), r1 = std::clamp(b, mn, mx); break;
        // Region repeat scatters the texels, so no rectangle is given and the caller falls back to
        // its coarser answer.
        default: return false;
        }
        out[0] = static_cast<int>(std::max(r0, 0.0));
        out[1] = static_cast<int>(std::max(r1, 0.0));
        return true;
    };
    int u[2], t[2];
    if (!axis(min_u, max_u, 1u << tw, (setup[kSModes] >> 24) & 3, setup[kSClampU], u)) return false;
    if (!axis(min_v, max_v, 1u << th, (setup[kSModes] >> 26) & 3, setup[kSClampV], t)) return false;
    rect[0] = u[0];
    rect[1] = t[0];
    rect[2] = u[1];
    rect[3] = t[1];
    return true;
}

int forced_filter(const State &state, u64 prim) {
    // Chosen once per run. An unknown or empty value gives -1, which leaves all filtering to the
    // game.
    static const int mode = [] {
        const std::string value = os::env("PS2_TEX_FILTER");
        if (value == "nearest") return 0;
        if (value == "bilinear") return 1;
        if (value == "bilinear_sprites") return 2;
        return -1;
    }();
    if (mode == -1) return -1;
    // Mode 2 forces bilinear on everything but sprites, which keep the game's own filter.
    if (mode == 2 && (prim & 7) == 6) return -1;
    const Context &c = state.ctx[(prim >> 9) & 1];
    const u32 tbp = bits(c.tex0, 0, 14), tbw = bits(c.tex0, 14, 6), psm = bits(c.tex0, 20, 6);
    const u32 tw = std::min(bits(c.tex0, 26, 4), 10u), th = std::min(bits(c.tex0, 30, 4), 10u);
    // A texture lying on pages marked as rendered keeps the game's filter, whatever the setting.
    if (any_rendered(region(tbp, tbw, psm, 0, 0, (1 << tw) - 1, (1 << th) - 1))) return -1;
    return mode == 0 ? 0 : 1;
}

void batch_ranges() {
    Batch &b = g_batch;
    // The ranges depend on the batch's box, so they are recomputed only after it has grown.
    // Buffers cannot change inside a batch.
    if (b.ranges_of[0] == b.x0 && b.ranges_of[1] == b.y0 && b.ranges_of[2] == b.x1 && b.ranges_of[3] == b.y1) return;
    b.frame_range = region(b.fbp, b.fbw, b.fpsm, b.x0, b.y0, b.x1, b.y1);
    b.depth_range = region(b.zbp, b.fbw, b.zpsm, b.x0, b.y0, b.x1, b.y1);
    b.ranges_of[0] = b.x0;
    b.ranges_of[1] = b.y0;
    b.ranges_of[2] = b.x1;
    b.ranges_of[3] = b.y1;
}

// True when texel (x, y) and frame pixel (x, y) are the same place in memory: equal base and
// width, and either one format or two that share the 32-bit page layout.
bool shares_frame(const u32 *setup, const Batch &batch) {
    if (setup[kSTbp] != batch.fbp || setup[kSTbw] != batch.fbw) return false;
    return setup[kSTpsm] == batch.fpsm || (laid_out_32(setup[kSTpsm]) && laid_out_32(batch.fpsm));
}

bool drawn_under(const Batch &batch, const int *rect) {
    auto meets = [&](int x0, int y0, int x1, int y1) { return x0 <= rect[2] && rect[0] <= x1 && y0 <= rect[3] && rect[1] <= y1; };
    // Beyond 64 primitives the common box is tested instead. It can report a hit in a gap between
    // primitives, which only ends the batch early, and it bounds the cost of each test.
    if (batch.primitives() > 64) return meets(batch.x0, batch.y0, batch.x1, batch.y1);
    for (u32 i = 0; i < batch.primitives(); ++i) {
        const u32 *p = batch.prim(i);
        if (meets(p[kPBoxLo] & 0xFFFF, p[kPBoxLo] >> 16, p[kPBoxHi] & 0xFFFF, p[kPBoxHi] >> 16)) return true;
    }
    return false;
}

// ---- Drawing ----------------------------------------------------------------------------------

void draw(const State &state, const Vertex *vertex, int vertices) {
    image_handover();
    // PRMODECONT bit 0 takes the attributes from PRIM. Otherwise they come from PRMODE, but the
    // primitive type in the low three bits is still PRIM's.
    const u64 prim = (state.prmodecont & 1) ? state.prim : ((state.prmode & ~u64{7}) | (state.prim & 7));
    SetupCache &cache = g_setup_cache;
    // Setups also depend on the context registers, g_alpha_from_green and the rendered pages seen
    // by forced_filter. A change to one of those takes effect here only once g_setup_generation
    // has moved.
    if (cache.generation != g_setup_generation || cache.prim != prim || cache.clut_slot != g_clut_slot) {
        cache.generation = g_setup_generation;
        cache.prim = prim;
        cache.clut_slot = g_clut_slot;
        cache.serial = ++g_setup_serials;
        make_setup(state, prim, cache.setup);
        make_mip(state, prim, cache.mip);
        cache.levels = level_count(cache.mip[0]);
        cache.flags = cache.setup[kSFlags];
        const u32 *s = cache.setup;
        // Identifies the frame and depth buffers in 46 bits: bases of 14 bits, widths and formats
        // of 6. Primitives with different keys cannot share a batch.
        cache.key = u64{s[kSFbp]} | u64{s[kSFbw]} << 14 | u64{s[kSFpsm]} << 20 | u64{s[kSZbp]} << 26 | u64{s[kSZpsm]} << 40;
        cache.texture_range = (cache.flags & kFTme) ? texture_range(s, cache.mip, cache.levels) : Range{};
    }
    u32 record[kPrimWords];
    int box[4];
    const u32 type = prim & 7;
    const bool drawn = make_prim(state, prim, cache.setup, vertex, vertices, record, box);
    // Leaving here keeps a primitive without pixels from ending a batch.
    if (!drawn) return;
    if (logging_now()) {
        int rect[4] = {};
        const bool textured = (cache.flags & kFTme) != 0;
        const bool ok = textured && texel_rect(cache.setup, vertex, vertices, type, (cache.flags & kFFst) != 0, rect);
        std::fprintf(stderr,
                     "[shape] box %d %d %d %d tex %d ok %d rect %d %d %d %d tbp %u tpsm %u fbp %u fpsm %u zbp %u zte %d zmsk %d key %llu\n",
                     box[0], box[1], box[2], box[3], textured ? 1 : 0, ok ? 1 : 0, rect[0], rect[1], rect[2], rect[3],
                     cache.setup[kSTbp], cache.setup[kSTpsm], cache.setup[kSFbp], cache.setup[kSFpsm], cache.setup[kSZbp],
                     (cache.flags & kFZte) ? 1 : 0, (cache.flags & kFZmsk) ? 1 : 0, static_cast<unsigned long long>(cache.key));
    }
    dependency_tests(cache, record, box, vertex, vertices, type);
    append(cache, record, box);
}

// The batch stays open. The new count only stops texture_depends from treating small reads of the
// current frame as cached.
void texflush() { ++g_texflushes; }

}  // namespace ps2::gs::gpu
