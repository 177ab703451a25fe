// The software rasteriser. Each kicked primitive is decoded once into a Setup; coverage then walks
// its pixels and hands each, with its interpolated values, to the pixel pipeline, which reads and
// writes GS memory only through read_pixel and write_pixel, so every format's layout is honoured.
//
// Coverage is exact: triangle edges are evaluated in 64-bit integers on the 12.4 screen positions,
// so two triangles that share an edge never both cover, nor both miss, a pixel on it, however far
// from the origin they lie. Only the interpolation of a pixel's values uses floating point.
#include "raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/os.hpp"

namespace ps2::gs::raster {

Probe g_probe;

namespace {

// What every pixel of one primitive needs, decoded from the register file.
struct Setup {
    // Attributes.
    bool iip, tme, fge, abe, fst;
    // Frame: base block, width in 64-pixel units, format, write mask.
    u32 fbp, fbw, psm, fbmsk;
    // Depth.
    u32 zbp, zpsm;
    bool zmsk;
    // Tests.
    bool ate, date, datm, zte;
    u32 atst, afail, ztst, aref;
    // Blending.
    u32 a, b, c, d, fix;
    bool pabe, colclamp, fba;
    // Window: scissor in pixels, offset in 1/16 pixel.
    int scax0, scax1, scay0, scay1;
    int ofx, ofy;
    // Texture.
    u32 tbp0, tbw, tpsm, tw, th, cpsm, csa;
    bool tcc;
    u32 tfx;
    // Texture filter.
    u32 wms, wmt;
    bool lod;  // level of detail is computed (otherwise level 0 with the magnification filter)
    bool lcm;
    u32 mxl, mmag, mmin, l;
    float k;
    // Mipmap bases and widths, levels 0 to 6.
    u32 mip_bp[7], mip_bw[7];
    // Clamp region.
    u32 minu, maxu, minv, maxv;
    // TEXA, fog colour, scan mask, the host CLUT.
    u32 ta0, ta1;
    bool aem;
    u32 fogcol, scanmsk;
    const u32 *clut;
};

// One pixel's interpolated values: colour on the 0-255 scale; S and T (U and V in 1/16 texel as
// floats with FST); Q (1 with FST); fog 0-255; Z.
struct Attr {
    float r, g, b, a, s, t, q, fog;
    double z;
};

// A vertex as the rasteriser uses it: its screen position in 1/16 pixel and its values.
struct Corner {
    s32 x, y;
    Attr v;
};

bool mipmapping_allowed() {
    // PS2_MIPMAP=0 (any value starting with 0) samples level 0 with the magnification filter.
    static const bool on = os::env("PS2_MIPMAP").rfind('0', 0) != 0;
    return on;
}

u32 field(u64 value, int shift, u32 bits) { return static_cast<u32>(value >> shift) & ((1u << bits) - 1); }

Setup decode(const State &s) {
    Setup p{};
    const u64 attr = (s.prmodecont & 1) ? s.prim : s.prmode;
    const Context &c = s.ctx[(attr & kAttrCtxt) ? 1 : 0];
    p.iip = attr & kAttrIip;
    p.tme = attr & kAttrTme;
    p.fge = attr & kAttrFge;
    p.abe = attr & kAttrAbe;
    p.fst = attr & kAttrFst;

    p.fbp = (field(c.frame, 0, 9) * 32) & 0x3FE0;
    p.fbw = field(c.frame, 16, 6);
    p.psm = field(c.frame, 24, 6);
    p.fbmsk = static_cast<u32>(c.frame >> 32);
    p.zbp = (field(c.zbuf, 0, 9) * 32) & 0x3FE0;
    p.zpsm = field(c.zbuf, 24, 4) | 0x30;
    p.zmsk = field(c.zbuf, 32, 1);

    p.ate = field(c.test, 0, 1);
    p.atst = field(c.test, 1, 3);
    p.aref = field(c.test, 4, 8);
    p.afail = field(c.test, 12, 2);
    p.date = field(c.test, 14, 1);
    p.datm = field(c.test, 15, 1);
    p.zte = field(c.test, 16, 1);
    p.ztst = field(c.test, 17, 2);

    p.a = field(c.alpha, 0, 2);
    p.b = field(c.alpha, 2, 2);
    p.c = field(c.alpha, 4, 2);
    p.d = field(c.alpha, 6, 2);
    p.fix = field(c.alpha, 32, 8);
    p.pabe = s.pabe & 1;
    p.colclamp = s.colclamp & 1;
    p.fba = c.fba & 1;

    p.scax0 = static_cast<int>(field(c.scissor, 0, 11));
    p.scax1 = static_cast<int>(field(c.scissor, 16, 11));
    p.scay0 = static_cast<int>(field(c.scissor, 32, 11));
    p.scay1 = static_cast<int>(field(c.scissor, 48, 11));
    p.ofx = static_cast<int>(field(c.xyoffset, 0, 16));
    p.ofy = static_cast<int>(field(c.xyoffset, 32, 16));

    p.tbp0 = field(c.tex0, 0, 14);
    p.tbw = field(c.tex0, 14, 6);
    p.tpsm = field(c.tex0, 20, 6);
    p.tw = std::min<u32>(field(c.tex0, 26, 4), 10);
    p.th = std::min<u32>(field(c.tex0, 30, 4), 10);
    p.tcc = field(c.tex0, 34, 1);
    p.tfx = field(c.tex0, 35, 2);
    p.cpsm = field(c.tex0, 51, 4);
    p.csa = field(c.tex0, 56, 5);

    p.wms = field(c.clamp, 0, 2);
    p.wmt = field(c.clamp, 2, 2);
    p.minu = field(c.clamp, 4, 10);
    p.maxu = field(c.clamp, 14, 10);
    p.minv = field(c.clamp, 24, 10);
    p.maxv = field(c.clamp, 34, 10);

    p.lcm = field(c.tex1, 0, 1);
    p.mxl = std::min<u32>(field(c.tex1, 2, 3), 6);
    p.mmag = field(c.tex1, 5, 1);
    p.mmin = field(c.tex1, 6, 3);
    p.l = field(c.tex1, 19, 2);
    // K: a signed 12-bit value in 1/16.
    p.k = static_cast<float>(static_cast<s32>(field(c.tex1, 32, 12) << 20) >> 20) / 16.0f;
    const bool min_bilinear = p.mmin == 1 || p.mmin == 4 || p.mmin == 5;
    p.lod = mipmapping_allowed() && (min_bilinear != (p.mmag == 1) || (p.mxl > 0 && p.mmin >= 2));
    mip_levels(c, p.mip_bp, p.mip_bw);

    p.ta0 = field(s.texa, 0, 8);
    p.aem = field(s.texa, 15, 1);
    p.ta1 = field(s.texa, 32, 8);
    p.fogcol = field(s.fogcol, 0, 24);
    p.scanmsk = field(s.scanmsk, 0, 2);
    p.clut = s.clut;
    return p;
}

// ---- Texturing ---------------------------------------------------------------------------------

// A texel coordinate as an integer; out-of-range values (from a tiny or broken Q) are pinned so
// that wrapping stays defined.
constexpr float kCoordLimit = 1 << 30;
int floor_int(float f) {
    if (!(f >= -kCoordLimit)) return -(1 << 30);
    if (f >= kCoordLimit) return 1 << 30;
    return static_cast<int>(std::floor(f));
}

u32 byte_of(float f) {
    if (!(f > 0.0f)) return 0;
    if (f >= 255.0f) return 255;
    return static_cast<u32>(f);
}

int clamp_byte(int v) { return std::clamp(v, 0, 255); }

// A 16-bit colour (texel or CLUT entry) as 0xAABBGGRR, its alpha from TEXA.
u32 expand16(const Setup &p, u32 t) {
    u32 a = (t & 0x8000) ? p.ta1 : p.ta0;
    if (p.aem && (t & 0x7FFF) == 0) a = 0;
    return widen16(t) | a << 24;
}

u32 clut_entry(const Setup &p, u32 index) {
    const u32 e = p.clut[index];
    return p.cpsm >= 2 ? expand16(p, e) : e;
}

int wrap(int c, u32 mode, u32 size_log2, u32 lo, u32 hi) {
    const int size = 1 << size_log2;
    switch (mode) {
        case 0: return c & (size - 1);
        case 1: return std::clamp(c, 0, size - 1);
        case 2: return std::min(std::max(c, static_cast<int>(lo)), static_cast<int>(hi));
        default: return (c & static_cast<int>(lo)) | static_cast<int>(hi);
    }
}

// One texel with wrapping, format conversion, the CLUT and TEXA, as 0xAABBGGRR.
u32 fetch(const Setup &p, int u, int v) {
    const u32 x = static_cast<u32>(wrap(u, p.wms, p.tw, p.minu, p.maxu));
    const u32 y = static_cast<u32>(wrap(v, p.wmt, p.th, p.minv, p.maxv));
    const u32 t = read_pixel(p.tpsm, p.tbp0, p.tbw, x, y);
    switch (p.tpsm) {
        case kCt32: return t;
        case kCt24:
        case kZ24: return t | ((p.aem && t == 0) ? 0 : p.ta0 << 24);
        case kCt16:
        case kCt16s:
        case kZ16:
        case kZ16s: return expand16(p, t);
        case kT8:
        case kT8h: return clut_entry(p, t & 0xFF);
        case kT4:
        case kT4hl:
        case kT4hh:
            // The 16-entry palettes sit at (CSA mod 16) x 16 in the host CLUT, as the CLUT load
            // places them.
            return clut_entry(p, (p.csa & 0xF) * 16 + (t & 0xF));
        default: return t;
    }
}

// One filtered texel at texel coordinates (u, v).
u32 sample_with(const Setup &p, float u, float v, bool bilinear) {
    if (!bilinear) return fetch(p, floor_int(u), floor_int(v));
    const float uu = u - 0.5f;
    const float vv = v - 0.5f;
    const int i = floor_int(uu);
    const int j = floor_int(vv);
    const float fu = uu - static_cast<float>(i);
    const float fv = vv - static_cast<float>(j);
    const u32 c00 = fetch(p, i, j);
    const u32 c10 = fetch(p, i + 1, j);
    const u32 c01 = fetch(p, i, j + 1);
    const u32 c11 = fetch(p, i + 1, j + 1);
    u32 out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const float a = static_cast<float>((c00 >> shift) & 0xFF);
        const float b = static_cast<float>((c10 >> shift) & 0xFF);
        const float c = static_cast<float>((c01 >> shift) & 0xFF);
        const float d = static_cast<float>((c11 >> shift) & 0xFF);
        const float top = a + fu * (b - a);
        const float bottom = c + fu * (d - c);
        out |= byte_of(top + fv * (bottom - top) + 0.5f) << shift;
    }
    return out;
}

// Where a pixel samples: texel coordinates at level 0 and, without FST, S/Q and T/Q.
struct TexCoords {
    float u, v, sq, tq;
};

// Sampling of mipmap level n.
u32 sample_mip(const Setup &p, u32 n, const TexCoords &c, bool bilinear) {
    if (n == 0) return sample_with(p, c.u, c.v, bilinear);
    Setup q = p;
    q.tbp0 = p.mip_bp[n];
    q.tbw = p.mip_bw[n];
    q.tw = p.tw > n ? p.tw - n : 0;
    q.th = p.th > n ? p.th - n : 0;
    q.minu = p.minu >> n;
    q.maxu = p.maxu >> n;
    q.minv = p.minv >> n;
    q.maxv = p.maxv >> n;
    if (p.fst) {
        const float scale = static_cast<float>(1u << n);
        return sample_with(q, c.u / scale, c.v / scale, bilinear);
    }
    return sample_with(q, c.sq * static_cast<float>(1u << q.tw), c.tq * static_cast<float>(1u << q.th), bilinear);
}

// Two levels blended per channel.
u32 between(u32 lo, u32 hi, float weight) {
    u32 out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const float a = static_cast<float>((lo >> shift) & 0xFF);
        const float b = static_cast<float>((hi >> shift) & 0xFF);
        out |= byte_of(a + weight * (b - a) + 0.5f) << shift;
    }
    return out;
}

// The texel a pixel takes, with the level of detail chosen as the filter settings say.
u32 texel(const Setup &p, const Attr &at) {
    TexCoords c{};
    float q = 1.0f;
    if (p.fst) {
        c.u = at.s / 16.0f;
        c.v = at.t / 16.0f;
    } else {
        q = at.q == 0.0f ? 1.0f : at.q;
        c.sq = at.s / q;
        c.tq = at.t / q;
        c.u = c.sq * static_cast<float>(1u << p.tw);
        c.v = c.tq * static_cast<float>(1u << p.th);
    }
    if (!p.lod) return sample_mip(p, 0, c, p.mmag == 1);
    const float lod = p.lcm ? p.k : std::log2(1.0f / std::fabs(q)) * static_cast<float>(1u << p.l) + p.k;
    if (!(lod > 0.0f)) return sample_mip(p, 0, c, p.mmag == 1);
    switch (p.mmin) {
        case 0:
        case 1: return sample_mip(p, 0, c, p.mmin == 1);
        case 2:
        case 3:
        case 4:
        case 5: {
            const bool bilinear = p.mmin >= 4;
            if (p.mxl == 0) return sample_mip(p, 0, c, bilinear);
            if (p.mmin == 2 || p.mmin == 4) {
                const float nearest = std::floor(lod + 0.5f);
                const u32 level = nearest >= static_cast<float>(p.mxl) ? p.mxl : static_cast<u32>(nearest);
                return sample_mip(p, level, c, bilinear);
            }
            const float whole = std::floor(lod);
            if (whole >= static_cast<float>(p.mxl)) return sample_mip(p, p.mxl, c, bilinear);
            const u32 level = static_cast<u32>(whole);
            return between(sample_mip(p, level, c, bilinear), sample_mip(p, level + 1, c, bilinear), lod - whole);
        }
        default:
            // MMIN 6 and 7 are not filters the GS defines: level 0, nearest.
            return sample_mip(p, 0, c, false);
    }
}

// ---- Pixel pipeline ----------------------------------------------------------------------------

u32 z_mask(u32 zpsm) {
    switch (zpsm) {
        case kZ24: return 0xFFFFFF;
        case kZ16:
        case kZ16s: return 0xFFFF;
        default: return 0xFFFFFFFF;
    }
}

// The destination pixel as 0xAABBGGRR: 24-bit frames read alpha 0x80, 16-bit ones widen their
// channels and turn bit 15 into alpha 0x80 or 0.
u32 read_frame(const Setup &p, int x, int y) {
    const u32 v = read_pixel(p.psm, p.fbp, p.fbw, static_cast<u32>(x), static_cast<u32>(y));
    switch (p.psm) {
        case kCt24: return v | 0x80000000u;
        case kCt16:
        case kCt16s:
            return widen16(v) | (v & 0x8000) << 16;
        default: return v;
    }
}

bool alpha_passes(const Setup &p, int a) {
    const int ref = static_cast<int>(p.aref);
    switch (p.atst) {
        case 0: return false;
        case 1: return true;
        case 2: return a < ref;
        case 3: return a <= ref;
        case 4: return a == ref;
        case 5: return a >= ref;
        case 6: return a > ref;
        default: return a != ref;
    }
}

u32 depth_of(const Setup &p, double z) {
    const double top = static_cast<double>(z_mask(p.zpsm));
    if (!(z > 0.0)) return 0;
    if (z > top) z = top;
    return static_cast<u32>(z);
}

int colour_of(float v) { return clamp_byte(static_cast<int>(v)); }

// The pixel pipeline; says what became of the pixel.
const char *shade(const Setup &p, int x, int y, const Attr &at) {
    if (x < p.scax0 || x > p.scax1 || y < p.scay0 || y > p.scay1) return "outside the scissor";
    if ((p.scanmsk == 2 && (y & 1) == 0) || (p.scanmsk == 3 && (y & 1) == 1)) return "scanmsk";
    const u32 ux = static_cast<u32>(x);
    const u32 uy = static_cast<u32>(y);
    const u32 z = depth_of(p, at.z);

    int r = colour_of(at.r);
    int g = colour_of(at.g);
    int b = colour_of(at.b);
    int a = colour_of(at.a);
    if (p.tme) {
        const u32 t = texel(p, at);
        const int tr = t & 0xFF;
        const int tg = (t >> 8) & 0xFF;
        const int tb = (t >> 16) & 0xFF;
        const int ta = t >> 24;
        switch (p.tfx) {
            case 0:  // modulate
                r = tr * r >> 7;
                g = tg * g >> 7;
                b = tb * b >> 7;
                a = p.tcc ? ta * a >> 7 : a;
                break;
            case 1:  // decal
                r = tr;
                g = tg;
                b = tb;
                a = p.tcc ? ta : a;
                break;
            default:  // highlight (2) and highlight 2 (3)
                r = (tr * r >> 7) + a;
                g = (tg * g >> 7) + a;
                b = (tb * b >> 7) + a;
                a = p.tcc ? (p.tfx == 2 ? ta + a : ta) : a;
                break;
        }
        r = clamp_byte(r);
        g = clamp_byte(g);
        b = clamp_byte(b);
        a = clamp_byte(a);
    }
    if (p.fge) {
        const int f = std::clamp(static_cast<int>(at.fog), 0, 255);
        r = (r * f + static_cast<int>(p.fogcol & 0xFF) * (255 - f)) >> 8;
        g = (g * f + static_cast<int>((p.fogcol >> 8) & 0xFF) * (255 - f)) >> 8;
        b = (b * f + static_cast<int>((p.fogcol >> 16) & 0xFF) * (255 - f)) >> 8;
    }

    bool frame_write = true;
    bool alpha_write = true;
    bool z_write = !p.zmsk;
    if (p.ate && !alpha_passes(p, a)) {
        switch (p.afail) {
            case 0: return "alpha test failed, nothing written";
            case 1: z_write = false; break;
            case 2: frame_write = false; break;
            default:
                alpha_write = false;
                z_write = false;
                break;
        }
    }

    u32 dst = 0;
    bool have_dst = false;
    if (p.date) {
        dst = read_frame(p, x, y);
        have_dst = true;
        if ((dst >> 31) != static_cast<u32>(p.datm)) return "destination alpha test failed";
    }
    if (p.zte && p.ztst != 1) {
        // ZTST 0 never passes, 1 always (no read needed), 2 when the buffer is at most Z, 3 when
        // it is below.
        if (p.ztst == 0) return "depth test failed";
        const u32 held = read_pixel(p.zpsm, p.zbp, p.fbw, ux, uy) & z_mask(p.zpsm);
        if (p.ztst == 2 ? held > z : held >= z) return "depth test failed";
    }

    if (frame_write) {
        const bool blend = p.abe && !(p.pabe && (a & 0x80) == 0);
        if (blend) {
            if (!have_dst) dst = read_frame(p, x, y);
            const int source[3] = {r, g, b};
            const int dest[3] = {static_cast<int>(dst & 0xFF), static_cast<int>((dst >> 8) & 0xFF),
                                 static_cast<int>((dst >> 16) & 0xFF)};
            // Selector 3 of A, B and D is not defined by the GS; it reads as 2 (zero), and C 3 as
            // 2 (FIX).
            const auto pick = [&](u32 sel, int i) { return sel == 0 ? source[i] : sel == 1 ? dest[i] : 0; };
            const int factor = p.c == 0 ? a : p.c == 1 ? static_cast<int>(dst >> 24) : static_cast<int>(p.fix);
            int out[3];
            for (int i = 0; i < 3; ++i) {
                const int v = ((pick(p.a, i) - pick(p.b, i)) * factor >> 7) + pick(p.d, i);
                out[i] = p.colclamp ? clamp_byte(v) : (v & 0xFF);
            }
            r = out[0];
            g = out[1];
            b = out[2];
        } else if (!p.colclamp) {
            r &= 0xFF;
            g &= 0xFF;
            b &= 0xFF;
        }

        u32 value = static_cast<u32>(a) << 24 | static_cast<u32>(b) << 16 | static_cast<u32>(g) << 8 |
                    static_cast<u32>(r);
        if (p.fba) value |= 0x80000000u;
        const u32 mask = p.fbmsk | (alpha_write ? 0u : 0xFF000000u);
        switch (p.psm) {
            case kCt24: {
                // Read and written as the whole word; its top byte (T8H, T4HL, T4HH texels) stays.
                const u32 keep = mask | 0xFF000000u;
                const u32 old = read_pixel(kCt32, p.fbp, p.fbw, ux, uy);
                write_pixel(kCt32, p.fbp, p.fbw, ux, uy, (value & ~keep) | (old & keep));
                break;
            }
            case kCt16:
            case kCt16s: {
                const u32 value16 = (value >> 3 & 0x1F) | (value >> 11 & 0x1F) << 5 | (value >> 19 & 0x1F) << 10 |
                                    (value >> 31) << 15;
                const u32 mask16 = (mask >> 3 & 0x1F) | (mask >> 11 & 0x1F) << 5 | (mask >> 19 & 0x1F) << 10 |
                                   (mask >> 31) << 15;
                const u32 old = mask16 != 0 ? read_pixel(p.psm, p.fbp, p.fbw, ux, uy) : 0;
                write_pixel(p.psm, p.fbp, p.fbw, ux, uy, (value16 & ~mask16) | (old & mask16));
                break;
            }
            default:
                if (mask != 0) value = (value & ~mask) | (read_pixel(p.psm, p.fbp, p.fbw, ux, uy) & mask);
                write_pixel(p.psm, p.fbp, p.fbw, ux, uy, value);
                break;
        }
    }
    if (z_write && p.zte) write_pixel(p.zpsm, p.zbp, p.fbw, ux, uy, z);
    return frame_write ? "drawn" : "alpha test failed, depth only";
}

// PS2_TRACE_PIXEL "x,y": the pixel the probe watches; -1, -1 when unset or without a comma.
struct Watched {
    int x = -1;
    int y = -1;
};

const Watched &watched() {
    static const Watched w = [] {
        Watched out;
        const char *v = std::getenv("PS2_TRACE_PIXEL");
        if (v == nullptr) return out;
        const char *comma = std::strchr(v, ',');
        if (comma == nullptr) return out;
        out.x = std::atoi(v);
        out.y = std::atoi(comma + 1);
        return out;
    }();
    return w;
}

// Every covered pixel comes here.
void plot(const Setup &p, int x, int y, const Attr &at) {
    if (!g_probe.on) {
        shade(p, x, y, at);
        return;
    }
    const Watched &w = watched();
    if (x != w.x || y != w.y) {
        shade(p, x, y, at);
        return;
    }
    const u32 ux = static_cast<u32>(x);
    const u32 uy = static_cast<u32>(y);
    const u32 before = read_pixel(p.psm, p.fbp, p.fbw, ux, uy);
    const u32 held = read_pixel(p.zpsm, p.zbp, p.fbw, ux, uy) & z_mask(p.zpsm);
    const char *what = shade(p, x, y, at);
    const u32 after = read_pixel(p.psm, p.fbp, p.fbw, ux, uy);
    std::fprintf(stderr,
                 "[gs-pixel] f%llu #%llu %d,%d fbp %X psm %02X: %s | pixel %08X -> %08X | z %.1f, buffer %X | rgba "
                 "%.3f,%.3f,%.3f,%.3f stq %g,%g,%g\n",
                 static_cast<unsigned long long>(g_probe.frame), static_cast<unsigned long long>(g_probe.number), x, y,
                 p.fbp, p.psm, what, before, after, at.z, held, at.r, at.g, at.b, at.a, at.s, at.t, at.q);
}

// ---- Coverage ----------------------------------------------------------------------------------

Corner corner(const Setup &p, const Vertex &v) {
    Corner c{};
    c.x = static_cast<s32>(v.x) - p.ofx;
    c.y = static_cast<s32>(v.y) - p.ofy;
    c.v.r = static_cast<float>(v.rgba & 0xFF);
    c.v.g = static_cast<float>((v.rgba >> 8) & 0xFF);
    c.v.b = static_cast<float>((v.rgba >> 16) & 0xFF);
    c.v.a = static_cast<float>(v.rgba >> 24);
    if (p.fst) {
        c.v.s = static_cast<float>(v.u);
        c.v.t = static_cast<float>(v.v);
        c.v.q = 1.0f;
    } else {
        c.v.s = v.s;
        c.v.t = v.t;
        c.v.q = v.q;
    }
    c.v.fog = static_cast<float>(v.f);
    c.v.z = static_cast<double>(v.z);
    return c;
}

// The first pixel at or after a position in 1/16 pixel.
int ceil_pixel(s32 x) { return (x + 15) >> 4; }

void point(const Setup &p, const Corner &c) { plot(p, c.x / 16, c.y / 16, c.v); }

// A line covers its first point and not its end point.
void line(const Setup &p, const Corner &c0, const Corner &c1) {
    const float x0 = static_cast<float>(c0.x) / 16.0f;
    const float y0 = static_cast<float>(c0.y) / 16.0f;
    const float dx = static_cast<float>(c1.x) / 16.0f - x0;
    const float dy = static_cast<float>(c1.y) / 16.0f - y0;
    const int n = static_cast<int>(std::max(std::fabs(dx), std::fabs(dy)));
    const int count = std::max(n, 1);
    const Attr &base = p.iip ? c0.v : c1.v;
    const Attr &a = c0.v;
    const Attr &b = c1.v;
    for (int i = 0; i < count; ++i) {
        const float w = n == 0 ? 0.0f : static_cast<float>(i) / static_cast<float>(n);
        Attr at;
        at.r = base.r + w * (b.r - base.r);
        at.g = base.g + w * (b.g - base.g);
        at.b = base.b + w * (b.b - base.b);
        at.a = base.a + w * (b.a - base.a);
        at.s = (1.0f - w) * a.s + w * b.s;
        at.t = (1.0f - w) * a.t + w * b.t;
        at.q = (1.0f - w) * a.q + w * b.q;
        at.fog = a.fog + w * (b.fog - a.fog);
        at.z = a.z + static_cast<double>(w) * (b.z - a.z);
        plot(p, static_cast<int>(std::lroundf(x0 + dx * w)), static_cast<int>(std::lroundf(y0 + dy * w)), at);
    }
}

// A texture coordinate along one side of a sprite: from vertex 0's value at its position to vertex
// 1's at its position, in the order given.
float along(float v0, float v1, s32 p0, s32 p1, int pixel) {
    if (p0 == p1) return v0;
    return static_cast<float>(static_cast<double>(v0) + (static_cast<double>(v1) - v0) *
                                                             static_cast<double>(pixel * 16 - p0) / (p1 - p0));
}

void sprite(const Setup &p, const Corner &c0, const Corner &c1) {
    const int x0 = std::max(ceil_pixel(std::min(c0.x, c1.x)), p.scax0);
    const int x1 = std::min(ceil_pixel(std::max(c0.x, c1.x)) - 1, p.scax1);
    const int y0 = std::max(ceil_pixel(std::min(c0.y, c1.y)), p.scay0);
    const int y1 = std::min(ceil_pixel(std::max(c0.y, c1.y)) - 1, p.scay1);
    if (x0 > x1 || y0 > y1) return;
    Attr at = c1.v;
    at.q = p.fst ? 1.0f : c1.v.q;
    for (int y = y0; y <= y1; ++y) {
        at.t = along(c0.v.t, c1.v.t, c0.y, c1.y, y);
        for (int x = x0; x <= x1; ++x) {
            at.s = along(c0.v.s, c1.v.s, c0.x, c1.x, x);
            plot(p, x, y, at);
        }
    }
}

void triangle(const Setup &p, const Corner *c) {
    const s64 x[3] = {c[0].x, c[1].x, c[2].x};
    const s64 y[3] = {c[0].y, c[1].y, c[2].y};
    const s64 area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    if (area == 0) return;
    const s64 sign = area > 0 ? 1 : -1;

    const int bx0 = std::max(ceil_pixel(static_cast<s32>(std::min({x[0], x[1], x[2]}))), p.scax0);
    const int bx1 = std::min(ceil_pixel(static_cast<s32>(std::max({x[0], x[1], x[2]}))) - 1, p.scax1);
    const int by0 = std::max(ceil_pixel(static_cast<s32>(std::min({y[0], y[1], y[2]}))), p.scay0);
    const int by1 = std::min(ceil_pixel(static_cast<s32>(std::max({y[0], y[1], y[2]}))) - 1, p.scay1);
    if (bx0 > bx1 || by0 > by1) return;

    // Edge k lies opposite vertex k: 1->2, 2->0, 0->1. Its value at (px, py) is
    // (yb - py)(xa - px) - (ya - py)(xb - px), exact in 64 bits on 1/16-pixel positions; a pixel on
    // the edge itself belongs to the triangle when the edge is included, so that of two triangles
    // sharing it exactly one covers the pixel.
    struct Edge {
        s64 xa, ya, xb, yb;
        bool included;
        s64 step;  // change of the value per pixel to the right
    };
    Edge edges[3];
    for (int k = 0; k < 3; ++k) {
        const int ia = (k + 1) % 3;
        const int ib = (k + 2) % 3;
        Edge &e = edges[k];
        e.xa = x[ia];
        e.ya = y[ia];
        e.xb = x[ib];
        e.yb = y[ib];
        e.included = sign * (e.ya - e.yb) > 0 || (e.ya == e.yb && sign * (e.xb - e.xa) > 0);
        e.step = 16 * (e.ya - e.yb);
    }
    const Attr &v0 = c[0].v;
    const Attr &v1 = c[1].v;
    const Attr &v2 = c[2].v;
    const double whole = static_cast<double>(area);
    for (int py = by0; py <= by1; ++py) {
        const s64 sy = 16 * static_cast<s64>(py);
        const s64 sx = 16 * static_cast<s64>(bx0);
        s64 value[3];
        for (int k = 0; k < 3; ++k) {
            const Edge &e = edges[k];
            value[k] = (e.yb - sy) * (e.xa - sx) - (e.ya - sy) * (e.xb - sx);
        }
        for (int px = bx0; px <= bx1; ++px) {
            bool inside = true;
            for (int k = 0; k < 3 && inside; ++k) {
                const s64 signed_value = sign * value[k];
                inside = signed_value > 0 || (signed_value == 0 && edges[k].included);
            }
            if (inside) {
                const double b0 = static_cast<double>(value[0]) / whole;
                const double b1 = static_cast<double>(value[1]) / whole;
                const double b2 = 1.0 - b0 - b1;
                const auto mix = [&](float a0, float a1, float a2) {
                    return static_cast<float>(b0 * a0 + b1 * a1 + b2 * a2);
                };
                Attr at;
                if (p.iip) {
                    at.r = mix(v0.r, v1.r, v2.r);
                    at.g = mix(v0.g, v1.g, v2.g);
                    at.b = mix(v0.b, v1.b, v2.b);
                    at.a = mix(v0.a, v1.a, v2.a);
                } else {
                    at.r = v2.r;
                    at.g = v2.g;
                    at.b = v2.b;
                    at.a = v2.a;
                }
                at.s = mix(v0.s, v1.s, v2.s);
                at.t = mix(v0.t, v1.t, v2.t);
                at.q = mix(v0.q, v1.q, v2.q);
                at.fog = mix(v0.fog, v1.fog, v2.fog);
                at.z = v0.z + b1 * (v1.z - v0.z) + b2 * (v2.z - v0.z);
                plot(p, px, py, at);
            }
            for (int k = 0; k < 3; ++k) value[k] += edges[k].step;
        }
    }
}

enum PrimType : u32 { kPoint = 0, kLine = 1, kLineStrip = 2, kTriangle = 3, kStrip = 4, kFan = 5, kSprite = 6 };

}  // namespace

void draw(const State &state, const Vertex *vertex, int vertices) {
    const u32 type = state.prim & 7;
    const int needed = type == kPoint ? 1 : (type == kLine || type == kLineStrip || type == kSprite) ? 2 : 3;
    if (type == 7 || vertices < needed) return;
    const Setup p = decode(state);
    Corner c[3];
    for (int i = 0; i < needed; ++i) c[i] = corner(p, vertex[i]);
    switch (type) {
        case kPoint: point(p, c[0]); return;
        case kLine:
        case kLineStrip: line(p, c[0], c[1]); return;
        case kSprite: sprite(p, c[0], c[1]); return;
        default: triangle(p, c); return;
    }
}

void reset() {}

}  // namespace ps2::gs::raster
