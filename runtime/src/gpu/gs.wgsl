// The GS drawn by one compute program. All records are arrays of 32-bit words laid out as
// gpu/records.hpp says; the host and this text must agree on every constant below.

override SCALE: u32 = 1u;
override TILE: u32 = 16u;
override EXPLICIT_FMA: bool = false;
override HAS_MIP: bool = false;
override TEX_SS: bool = false;

const SETUP_WORDS: u32 = 42u;
const PRIM_WORDS: u32 = 28u;
const MIP_WORDS: u32 = 8u;
const FMT_WORDS: u32 = 5u;
const UPLOAD_WORDS: u32 = 12u;
const CLUT_LOAD_WORDS: u32 = 12u;
const DECODE_WORDS: u32 = 4u;
const TILE_RECORD_WORDS: u32 = 2u;
const PARAM_WORDS: u32 = 64u;
const CLUT_ENTRIES: u32 = 512u;
const CLUT_SLOTS: u32 = 2048u;
const GS_WORDS: u32 = 1048576u;
const FIELD_WORDS: u32 = 524288u;

// Setup record words.
const S_FLAGS: u32 = 0u;
const S_FBP: u32 = 1u;
const S_FBW: u32 = 2u;
const S_FPSM: u32 = 3u;
const S_FBMSK: u32 = 4u;
const S_ZBP: u32 = 5u;
const S_ZPSM: u32 = 6u;
const S_MODES: u32 = 7u;
const S_AREF: u32 = 8u;
const S_FIX: u32 = 9u;
const S_SCAX: u32 = 10u;
const S_SCAY: u32 = 11u;
const S_TBP: u32 = 12u;
const S_TBW: u32 = 13u;
const S_TPSM: u32 = 14u;
const S_TWH: u32 = 15u;
const S_CPSM: u32 = 16u;
const S_CSA: u32 = 17u;
const S_CLAMPU: u32 = 18u;
const S_CLAMPV: u32 = 19u;
const S_TA: u32 = 20u;
const S_FOGCOL: u32 = 21u;
const S_CLUT: u32 = 22u;
const S_ZMAX: u32 = 23u;
const S_DEC: u32 = 24u;
const S_TF: u32 = 25u;
const S_FF: u32 = 30u;
const S_ZF: u32 = 35u;
const S_DIMX0: u32 = 40u;
const S_DIMX1: u32 = 41u;

// Setup flags.
const F_IIP: u32 = 0x1u;
const F_TME: u32 = 0x2u;
const F_FGE: u32 = 0x4u;
const F_ABE: u32 = 0x8u;
const F_FST: u32 = 0x10u;
const F_ZMSK: u32 = 0x20u;
const F_ATE: u32 = 0x40u;
const F_DATE: u32 = 0x80u;
const F_DATM: u32 = 0x100u;
const F_ZTE: u32 = 0x200u;
const F_PABE: u32 = 0x400u;
const F_COLCLAMP: u32 = 0x800u;
const F_FBA: u32 = 0x1000u;
const F_TCC: u32 = 0x2000u;
const F_BILINEAR: u32 = 0x4000u;
const F_AEM: u32 = 0x8000u;
const F_DTHE: u32 = 0x10000u;
const F_A_FROM_G: u32 = 0x20000u;

// Primitive record words.
const P_SETUP: u32 = 0u;
const P_KIND: u32 = 1u;
const P_BOX_LO: u32 = 2u;
const P_BOX_HI: u32 = 3u;
const P_XY: u32 = 4u;
const P_INV_AREA: u32 = 10u;
const P_FOG: u32 = 11u;
const P_COLOR: u32 = 12u;
const P_STQ: u32 = 15u;
const P_Z: u32 = 24u;
const P_DZ: u32 = 25u;
const P_EDGES: u32 = 27u;

// Pixel formats.
const PSMCT32: u32 = 0x00u;
const PSMCT24: u32 = 0x01u;
const PSMCT16: u32 = 0x02u;
const PSMCT16S: u32 = 0x0Au;
const PSMT8: u32 = 0x13u;
const PSMT4: u32 = 0x14u;
const PSMT8H: u32 = 0x1Bu;
const PSMT4HL: u32 = 0x24u;
const PSMT4HH: u32 = 0x2Cu;
const PSMZ32: u32 = 0x30u;
const PSMZ24: u32 = 0x31u;
const PSMZ16: u32 = 0x32u;
const PSMZ16S: u32 = 0x3Au;

// Swizzle table offsets.
const T_OFF32: u32 = 0u;
const T_OFFZ32: u32 = 2048u;
const T_OFF16: u32 = 4096u;
const T_OFF16S: u32 = 8192u;
const T_OFFZ16: u32 = 12288u;
const T_OFFZ16S: u32 = 16384u;
const T_OFF8: u32 = 20480u;
const T_OFF4: u32 = 28672u;

struct Params {
    v: array<vec4<u32>, 16>,
}

@group(0) @binding(0) var<storage, read_write> vram: array<atomic<u32>>;
@group(0) @binding(1) var<storage, read> tables: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@group(0) @binding(3) var<storage, read> data: array<u32>;
@group(0) @binding(4) var<storage, read_write> clut: array<u32>;
@group(0) @binding(5) var<storage, read_write> scratch: array<u32>;
@group(0) @binding(6) var<storage, read> cache: array<u32>;
@group(0) @binding(7) var<storage, read_write> decoded: array<u32>;

// Word i of this dispatch's parameter record.
fn prm(i: u32) -> u32 {
    return params.v[i >> 2u][i & 3u];
}

// A precomputed (format, base pointer, buffer width).
struct Fmt {
    base: u32,
    per_row: u32,
    table: u32,
    bits: u32,
    mask: u32,
}

// The table offset, `bits` and mask of a format code; unknown codes address like PSMCT32.
fn fmt_layout(psm: u32) -> vec3<u32> {
    switch psm {
        case 0x01u: { return vec3<u32>(T_OFF32, 0x56u, 0xFFFFFFu); }
        case 0x02u: { return vec3<u32>(T_OFF16, 0x266u, 0xFFFFu); }
        case 0x0Au: { return vec3<u32>(T_OFF16S, 0x266u, 0xFFFFu); }
        case 0x13u: { return vec3<u32>(T_OFF8, 0x367u, 0xFFu); }
        case 0x14u: { return vec3<u32>(T_OFF4, 0x777u, 0xFu); }
        case 0x1Bu: { return vec3<u32>(T_OFF32, 0xC056u, 0xFFu); }
        case 0x24u: { return vec3<u32>(T_OFF32, 0xC056u, 0xFu); }
        case 0x2Cu: { return vec3<u32>(T_OFF32, 0xE056u, 0xFu); }
        case 0x30u: { return vec3<u32>(T_OFFZ32, 0x56u, 0xFFFFFFFFu); }
        case 0x31u: { return vec3<u32>(T_OFFZ32, 0x56u, 0xFFFFFFu); }
        case 0x32u: { return vec3<u32>(T_OFFZ16, 0x266u, 0xFFFFu); }
        case 0x3Au: { return vec3<u32>(T_OFFZ16S, 0x266u, 0xFFFFu); }
        default: { return vec3<u32>(T_OFF32, 0x56u, 0xFFFFFFFFu); }
    }
}

// The format record of (psm, base pointer in blocks, buffer width in 64-pixel units).
fn make_fmt(psm: u32, bp: u32, bw: u32) -> Fmt {
    let l = fmt_layout(psm);
    let per_row = max(1u, (bw * 64u) >> (l.y & 15u));
    return Fmt(bp * 256u, per_row, l.x, l.y, l.z);
}

// The format record stored at word `at` of `data`.
fn load_fmt(at: u32) -> Fmt {
    return Fmt(data[at], data[at + 1u], data[at + 2u], data[at + 3u], data[at + 4u]);
}

// Where a pixel lies: its GS memory word, the bit shift inside it and the value mask.
struct Place {
    word: u32,
    shift: u32,
    mask: u32,
}

fn place(f: Fmt, x: u32, y: u32) -> Place {
    let ws = f.bits & 15u;
    let hs = (f.bits >> 4u) & 15u;
    let bsel = (f.bits >> 8u) & 3u;
    let nib = (f.bits >> 10u) & 1u;
    let fixed = f.bits >> 11u;
    let n = tables[f.table + ((y & ((1u << hs) - 1u)) << ws) + (x & ((1u << ws) - 1u))];
    let a = f.base + ((x >> ws) + (y >> hs) * f.per_row) * 8192u + (n >> nib);
    return Place((a & 0x3FFFFFu) >> 2u, fixed + (a & bsel) * 8u + (n & nib) * 4u, f.mask);
}

// Element of sample k of GS word w.
fn sample_index(w: u32, k: u32) -> u32 {
    return w * SCALE * SCALE + k;
}

// Sample k of the inner-resolution position (sx, sy) within its pixel.
fn sample_of(sx: u32, sy: u32) -> u32 {
    return (sy % SCALE) * SCALE + (sx % SCALE);
}

fn read_at(p: Place, k: u32) -> u32 {
    return (atomicLoad(&vram[sample_index(p.word, k)]) >> p.shift) & p.mask;
}

fn read_pixel(f: Fmt, x: u32, y: u32, k: u32) -> u32 {
    return read_at(place(f, x, y), k);
}

// Stores a pixel into one sample. Part-word formats change only their own bits, with one atomic
// XOR of the difference, so neighbours in the same word written at the same time keep theirs.
fn write_at(p: Place, k: u32, value: u32) {
    let i = sample_index(p.word, k);
    if (p.mask == 0xFFFFFFFFu) {
        atomicStore(&vram[i], value);
        return;
    }
    let old = atomicLoad(&vram[i]);
    let diff = (((old >> p.shift) ^ value) & p.mask) << p.shift;
    if (diff != 0u) {
        atomicXor(&vram[i], diff);
    }
}

fn write_pixel(f: Fmt, x: u32, y: u32, k: u32, value: u32) {
    write_at(place(f, x, y), k, value);
}

// Stores a pixel into all of its samples.
fn write_pixel_all(f: Fmt, x: u32, y: u32, value: u32) {
    let p = place(f, x, y);
    for (var k = 0u; k < SCALE * SCALE; k++) {
        write_at(p, k, value);
    }
}

// `count` bits (1 to 32) from bit `s` (0 to 31) of `lo` on, continued into `hi`.
fn join_bits(lo: u32, hi: u32, s: u32, count: u32) -> u32 {
    var v = lo >> s;
    if (s + count > 32u) {
        v |= hi << (32u - s);
    }
    if (count >= 32u) {
        return v;
    }
    return v & ((1u << count) - 1u);
}

// `count` bits (1 to 32) of the little-endian bit stream that starts at word `offset` of `data`,
// from bit `bit` on.
fn bits_at(offset: u32, bit: u32, count: u32) -> u32 {
    let w = offset + (bit >> 5u);
    let s = bit & 31u;
    return join_bits(data[w], select(0u, data[w + 1u], s + count > 32u), s, count);
}

// The same from `cache`.
fn cache_bits_at(offset: u32, bit: u32, count: u32) -> u32 {
    let w = offset + (bit >> 5u);
    let s = bit & 31u;
    return join_bits(cache[w], select(0u, cache[w + 1u], s + count > 32u), s, count);
}

// The last of `count` records of `words` words from word `first` of `data` whose running count
// (word `field`) is at most `index`.
fn find_record(first: u32, count: u32, words: u32, field: u32, index: u32) -> u32 {
    var lo = 0u;
    var hi = count;
    while (hi - lo > 1u) {
        let mid = (lo + hi) / 2u;
        if (data[first + mid * words + field] <= index) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Thread index of a one-dimensional dispatch spread over x and y.
fn linear(gid: vec3<u32>) -> u32 {
    return gid.x + gid.y * 65536u;
}

// A 16-bit colour (R in bits 0-4) as 32-bit colour: the channels shifted left 3, alpha TA1 when
// bit 15 is set, else 0 with AEM when the other bits are 0, else TA0.
fn expand16(v: u32, ta: u32, aem: bool) -> u32 {
    let rgb = ((v & 0x1Fu) << 3u) | (((v >> 5u) & 0x1Fu) << 11u) | (((v >> 10u) & 0x1Fu) << 19u);
    var a = ta & 0xFFu;
    if ((v & 0x8000u) != 0u) {
        a = (ta >> 8u) & 0xFFu;
    } else if (aem && (v & 0x7FFFu) == 0u) {
        a = 0u;
    }
    return rgb | (a << 24u);
}

// What a texture lookup needs besides the texel's bits: the texture format, the CLUT format, its
// start address and slot, TEXA (TA0 | TA1 << 8) and AEM.
struct Lookup {
    psm: u32,
    cpsm: u32,
    csa: u32,
    slot: u32,
    ta: u32,
    aem: bool,
}

fn lookup_of_setup(at: u32) -> Lookup {
    return Lookup(data[at + S_TPSM], data[at + S_CPSM], data[at + S_CSA], data[at + S_CLUT], data[at + S_TA],
                  (data[at + S_FLAGS] & F_AEM) != 0u);
}

// A texel's bits (shifted down and masked) as 32-bit colour, R in bits 0-7 and alpha in 24-31.
// The drawing and the conversion of textures into `decoded` both use this one function.
fn convert_texel(t: u32, l: Lookup) -> u32 {
    var entry = 0u;
    switch l.psm {
        case 0x01u, 0x31u: {
            let c = t & 0xFFFFFFu;
            return c | select((l.ta & 0xFFu) << 24u, 0u, l.aem && c == 0u);
        }
        case 0x02u, 0x0Au, 0x32u, 0x3Au: {
            return expand16(t & 0xFFFFu, l.ta, l.aem);
        }
        case 0x13u, 0x1Bu: {
            entry = t & 0xFFu;
        }
        case 0x14u, 0x24u, 0x2Cu: {
            entry = ((l.csa & 15u) * 16u + (t & 15u)) & 511u;
        }
        default: {
            return t;
        }
    }
    let e = clut[l.slot * CLUT_ENTRIES + entry];
    if (l.cpsm == PSMCT32 || l.cpsm == PSMCT24) {
        return e;
    }
    return expand16(e & 0xFFFFu, l.ta, l.aem);
}

fn is_depth(psm: u32) -> bool {
    return psm == PSMZ32 || psm == PSMZ24 || psm == PSMZ16 || psm == PSMZ16S;
}

// ---- Entry points: kinds 0 to 8 in the host's pipeline order --------------------------------

// Host-to-local transfers: one thread per sample of each pixel of the dispatch's upload records.
@compute @workgroup_size(64)
fn upload(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear(gid);
    let total = prm(2u) * SCALE * SCALE;
    if (g >= total || prm(1u) == 0u) {
        return;
    }
    let i = g / (SCALE * SCALE);
    let ks = g % (SCALE * SCALE);
    let r = prm(0u) + find_record(prm(0u), prm(1u), UPLOAD_WORDS, 11u, i) * UPLOAD_WORDS;
    let k = i - data[r + 11u];
    let psm = data[r + 2u];
    let rrw = max(data[r + 5u], 1u);
    let p = data[r + 6u] + k;
    let x = (data[r + 3u] + p % rrw) & 0x7FFu;
    let y = (data[r + 4u] + p / rrw) & 0x7FFu;
    let bpp = data[r + 10u] & 0xFFu;
    let bit = data[r + 9u] + k * bpp;
    var value = 0u;
    if ((data[r + 10u] & 0x80000000u) != 0u) {
        value = cache_bits_at(data[r + 8u], bit, bpp);
    } else {
        value = bits_at(data[r + 8u], bit, bpp);
    }
    let f = make_fmt(psm, data[r], data[r + 1u]);
    let at = place(f, x, y);
    if (SCALE > 1u && is_depth(psm)) {
        // A depth buffer written back unchanged keeps its finer samples.
        if (ks != 0u) {
            return;
        }
        if (read_at(at, 0u) == (value & at.mask)) {
            return;
        }
        for (var s = 0u; s < SCALE * SCALE; s++) {
            write_at(at, s, value & at.mask);
        }
        return;
    }
    write_at(at, ks, value & at.mask);
}

// Local-to-local transfers, first half: every sample of the source rectangle into `scratch`.
@compute @workgroup_size(64)
fn copy_read(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear(gid);
    let width = prm(5u);
    if (g >= width * prm(6u) * SCALE * SCALE) {
        return;
    }
    let pixel = g / (SCALE * SCALE);
    let x = (prm(3u) + pixel % width) & 0x7FFu;
    let y = (prm(4u) + pixel / width) & 0x7FFu;
    scratch[g] = read_pixel(make_fmt(prm(2u), prm(0u), prm(1u)), x, y, g % (SCALE * SCALE));
}

// Second half: `scratch` into the destination rectangle, mirrored by the DIR bits.
@compute @workgroup_size(64)
fn copy_write(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear(gid);
    let width = prm(5u);
    let height = prm(6u);
    if (g >= width * height * SCALE * SCALE) {
        return;
    }
    let k = g % (SCALE * SCALE);
    let x = (g / (SCALE * SCALE)) % width;
    let y = (g / (SCALE * SCALE)) / width;
    let dir = prm(7u);
    let sx = select(x, width - 1u - x, (dir & 1u) != 0u);
    let sy = select(y, height - 1u - y, (dir & 2u) != 0u);
    let value = scratch[(sy * width + sx) * SCALE * SCALE + k];
    write_pixel(make_fmt(prm(2u), prm(0u), prm(1u)), (prm(3u) + x) & 0x7FFu, (prm(4u) + y) & 0x7FFu, k, value);
}

// CLUT loads, in record order: each makes its destination slot from its source slot, then loads
// 16 or 256 entries from sample 0 of GS memory.
@compute @workgroup_size(256)
fn load_clut(@builtin(local_invocation_index) li: u32) {
    let t = li;
    for (var n = 0u; n < prm(1u); n++) {
        let r = prm(0u) + n * CLUT_LOAD_WORDS;
        let src = data[r] * CLUT_ENTRIES;
        let dst = data[r + 1u] * CLUT_ENTRIES;
        clut[dst + t] = clut[src + t];
        clut[dst + t + 256u] = clut[src + t + 256u];
        storageBarrier();
        let entries = select(16u, 256u, data[r + 6u] != 0u);
        if (t < entries) {
            let cpsm = data[r + 3u];
            let csa = data[r + 5u];
            var x = 0u;
            var y = 0u;
            var bw = 1u;
            var entry = 0u;
            if (data[r + 4u] != 0u) {
                // CSM 1: one row of the buffer TEXCLUT names.
                x = data[r + 8u] * 16u + t;
                y = data[r + 9u];
                bw = data[r + 7u];
                entry = (csa * 16u + t) & 511u;
            } else if (entries == 16u) {
                // CSM 0, 16 entries: two rows of eight.
                x = t & 7u;
                y = t >> 3u;
                entry = ((csa & 15u) * 16u + t) & 255u;
            } else {
                // CSM 0, 256 entries: index bits 3 and 4 exchanged.
                let j = (t & 0xE7u) | ((t & 8u) << 1u) | ((t >> 1u) & 8u);
                x = j & 15u;
                y = j >> 4u;
                entry = t;
            }
            clut[dst + entry] = read_pixel(make_fmt(cpsm, data[r + 2u], bw), x & 0x7FFu, y & 0x7FFu, 0u);
        }
        storageBarrier();
    }
}

// The displayed picture as RGBA words (red lowest, alpha 0xFF) at word prm 8 of `scratch`: the first
// read circuit, with the second laid over it where it lies.
fn display_colour(bp: u32, bw: u32, psm: u32, x: u32, y: u32, k: u32) -> u32 {
    let v = read_pixel(make_fmt(psm, bp, bw), x, y, k);
    if (psm == PSMCT16 || psm == PSMCT16S) {
        return ((v & 0x1Fu) << 3u) | (((v >> 5u) & 0x1Fu) << 11u) | (((v >> 10u) & 0x1Fu) << 19u) | 0xFF000000u;
    }
    return (v & 0xFFFFFFu) | 0xFF000000u;
}

@compute @workgroup_size(8, 8)
fn display(@builtin(global_invocation_id) gid: vec3<u32>) {
    let width = prm(5u) * SCALE;
    if (gid.x >= width || gid.y >= prm(6u) * SCALE) {
        return;
    }
    let doubled = prm(7u) != 0u;
    let row = select(gid.y, gid.y / 2u, doubled);
    var c = display_colour(prm(0u), prm(1u), prm(2u), prm(3u) + gid.x / SCALE, prm(4u) + row / SCALE,
                           (row % SCALE) * SCALE + gid.x % SCALE);
    if (prm(9u) != 0u) {
        let lx = i32(gid.x) - bitcast<i32>(prm(15u)) * i32(SCALE);
        let ly = i32(gid.y) - bitcast<i32>(prm(16u)) * i32(SCALE);
        if (lx >= 0 && ly >= 0 && u32(lx) < prm(17u) * SCALE && u32(ly) < prm(18u) * SCALE) {
            let ox = u32(lx);
            let oy = select(u32(ly), u32(ly) / 2u, doubled);
            c = display_colour(prm(10u), prm(11u), prm(12u), prm(13u) + ox / SCALE, prm(14u) + oy / SCALE,
                               (oy % SCALE) * SCALE + ox % SCALE);
        }
    }
    scratch[prm(8u) + gid.y * width + gid.x] = c;
}

// ---- Drawing ----------------------------------------------------------------------------------

const NO_DECODE: u32 = 0xFFFFFFFFu;

fn ffl(w: u32) -> f32 {
    return bitcast<f32>(w);
}

// The interpolation sums, in the one order EXPLICIT_FMA fixes when it is on.
fn lerp1(a: f32, b: f32, t: f32) -> f32 {
    if (EXPLICIT_FMA) {
        return fma(b - a, t, a);
    }
    return a + (b - a) * t;
}

fn bary(a: f32, b: f32, c: f32, w1: f32, w2: f32) -> f32 {
    if (EXPLICIT_FMA) {
        return fma(c - a, w2, fma(b - a, w1, a));
    }
    return a + (b - a) * w1 + (c - a) * w2;
}

fn weighted(a: f32, b: f32, c: f32, w0: f32, w1: f32, w2: f32) -> f32 {
    if (EXPLICIT_FMA) {
        return fma(c, w2, fma(a, w0, b * w1));
    }
    return a * w0 + b * w1 + c * w2;
}

fn weighted2(a: f32, b: f32, t: f32) -> f32 {
    if (EXPLICIT_FMA) {
        return fma(b, t, a * (1.0 - t));
    }
    return a * (1.0 - t) + b * t;
}

fn cross2(a: f32, b: f32, c: f32, d: f32) -> f32 {
    if (EXPLICIT_FMA) {
        return fma(a, b, -(c * d));
    }
    return a * b - c * d;
}

fn sum2(a: f32, b: f32, w1: f32, w2: f32) -> f32 {
    if (EXPLICIT_FMA) {
        return fma(b, w2, a * w1);
    }
    return a * w1 + b * w2;
}

// Rounds to the nearest integer, halves away from zero.
fn round_away(v: f32) -> f32 {
    let a = abs(v);
    let f = floor(a);
    return sign(v) * select(f, f + 1.0, a - f >= 0.5);
}

// floor(v) as an integer, pinned to +-2^30 (so that wrapping stays defined for huge or NaN values).
fn floor_i(v: f32) -> i32 {
    if (!(v >= -1073741824.0)) {
        return -1073741824;
    }
    if (v >= 1073741824.0) {
        return 1073741824;
    }
    return i32(floor(v));
}

// Depth z0 moved by d (floored), never wrapping below 0 or above 0xFFFFFFFF.
fn z_at(z0: u32, d: f32) -> u32 {
    let step = floor(d);
    if (step >= 0.0) {
        return z0 + min(u32(min(step, 4294967040.0)), 0xFFFFFFFFu - z0);
    }
    return z0 - min(u32(min(-step, 4294967040.0)), z0);
}

fn to_rgba(c: u32) -> vec4<f32> {
    return vec4<f32>(f32(c & 0xFFu), f32((c >> 8u) & 0xFFu), f32((c >> 16u) & 0xFFu), f32(c >> 24u));
}

fn from_rgba(c: vec4<f32>) -> u32 {
    let v = vec4<u32>(clamp(floor(c + vec4<f32>(0.5)), vec4<f32>(0.0), vec4<f32>(255.0)));
    return v.x | (v.y << 8u) | (v.z << 16u) | (v.w << 24u);
}

// One sample's interpolated values: colour, texture coordinates, fog and depth.
struct Attr {
    c: vec4<f32>,
    stq: vec3<f32>,
    f: f32,
    z: u32,
}

// The thread's sample, the setup in force (its position in `data`, its mipmap word and record) and
// how the current primitive reads its texture.
var<private> g_k: u32;
var<private> g_setup: u32;
var<private> g_sp: u32;
var<private> g_mip: u32;
var<private> g_mp: u32;
var<private> g_rt_copy: bool;
var<private> g_by_texture: bool;
var<private> g_has_grad: bool;
var<private> g_grad: vec4<f32>;

fn sw(i: u32) -> u32 {
    return data[g_sp + i];
}

fn stq_of(pp: u32, v: u32) -> vec3<f32> {
    let at = pp + P_STQ + 3u * v;
    return vec3<f32>(ffl(data[at]), ffl(data[at + 1u]), ffl(data[at + 2u]));
}

// A texture as one level reads it.
struct Tex {
    f: Fmt,
    tw: u32,
    th: u32,
    clampu: u32,
    clampv: u32,
    wms: u32,
    wmt: u32,
    dec: u32,
    bilinear: bool,
}

fn base_tex() -> Tex {
    let twh = sw(S_TWH);
    let modes = sw(S_MODES);
    return Tex(load_fmt(g_sp + S_TF), twh & 0xFFu, (twh >> 8u) & 0xFFu, sw(S_CLAMPU), sw(S_CLAMPV), (modes >> 24u) & 3u,
               (modes >> 26u) & 3u, sw(S_DEC), (sw(S_FLAGS) & F_BILINEAR) != 0u);
}

// Mipmap level n (1 to 6) of the setup's texture.
fn level_tex(n: u32, bilinear: bool) -> Tex {
    let t = base_tex();
    let m = data[g_mp + n];
    let cu = t.clampu;
    let cv = t.clampv;
    return Tex(make_fmt(sw(S_TPSM), m & 0x3FFFu, (m >> 14u) & 0x3Fu), select(0u, t.tw - n, t.tw > n),
               select(0u, t.th - n, t.th > n), ((cu & 0xFFFFu) >> n) | (((cu >> 16u) >> n) << 16u),
               ((cv & 0xFFFFu) >> n) | (((cv >> 16u) >> n) << 16u), t.wms, t.wmt, NO_DECODE, bilinear);
}

fn wrap(c: i32, mode: u32, size_log2: u32, lohi: u32) -> u32 {
    let size = 1 << size_log2;
    let lo = i32(lohi & 0xFFFFu);
    let hi = i32(lohi >> 16u);
    switch mode {
        case 0u: { return u32(c & (size - 1)); }
        case 1u: { return u32(clamp(c, 0, size - 1)); }
        case 2u: { return u32(min(max(c, lo), hi)); }
        default: { return u32((c & lo) | hi); }
    }
}

// Texel (x, y) of a level as 32-bit colour, its bits read at sample k (from the snapshot copy when
// the word lies in the batch's snapshot range).
fn fetch(t: Tex, x: i32, y: i32, k: u32) -> u32 {
    let xw = wrap(x, t.wms, t.tw, t.clampu);
    let yw = wrap(y, t.wmt, t.th, t.clampv);
    if (t.dec != NO_DECODE) {
        return decoded[t.dec + (yw << t.tw) + xw];
    }
    let p = place(t.f, xw, yw);
    var raw = 0u;
    if (p.word >= prm(5u) && p.word < prm(6u)) {
        raw = (scratch[(p.word - prm(5u)) * SCALE * SCALE + k] >> p.shift) & p.mask;
    } else {
        raw = read_at(p, k);
    }
    return convert_texel(raw, lookup_of_setup(g_sp));
}

// The sample a texel is read at: for triangles over a picture the GS drew, the one under the
// texture position; otherwise the thread's own.
fn pick_sample(t: Tex, cu: f32, cv: f32, nu: i32, nv: i32) -> u32 {
    let psm = sw(S_TPSM);
    if (SCALE == 1u || !g_by_texture || t.dec != NO_DECODE ||
        !(psm == PSMCT32 || psm == PSMCT24 || psm == PSMCT16 || psm == PSMCT16S)) {
        return g_k;
    }
    let top = i32(SCALE) - 1;
    let col = clamp(floor_i((cu - f32(nu)) * f32(SCALE)), 0, top);
    let row = clamp(floor_i((cv - f32(nv)) * f32(SCALE)), 0, top);
    return u32(row) * SCALE + u32(col);
}

// floor(a / s) for a positive s.
fn floor_div(a: i32, s: i32) -> i32 {
    return select(a / s, -((-a + s - 1) / s), a < 0);
}

// How a level is read: nearest or bilinear; distant-texture supersampling; and, for a slightly
// zoomed or shifted copy of a drawn picture, nearest or bilinear on the inner-resolution grid.
const READ_NEAREST: u32 = 0u;
const READ_BILINEAR: u32 = 1u;
const READ_SS: u32 = 2u;
const READ_SCALED_NEAREST: u32 = 3u;
const READ_SCALED_BILINEAR: u32 = 4u;

fn ss_taps() -> vec2<u32> {
    return vec2<u32>(u32(clamp(floor(length(g_grad.xy) + 0.5), 1.0, 4.0)),
                     u32(clamp(floor(length(g_grad.zw) + 0.5), 1.0, 4.0)));
}

fn read_mode(bilinear: bool, single_level: bool) -> u32 {
    if (SCALE > 1u && g_rt_copy) {
        return select(READ_SCALED_NEAREST, READ_SCALED_BILINEAR, bilinear);
    }
    if (TEX_SS && single_level && g_has_grad) {
        let n = ss_taps();
        if (n.x * n.y > 1u) {
            return READ_SS;
        }
    }
    return select(READ_NEAREST, READ_BILINEAR, bilinear);
}

// One level of the texture at texel position (u, v), read `mode`'s way. Every way is a weighted sum
// of texel taps, and all of them are read at the one fetch in this loop, which keeps the program
// short.
fn level_read(t: Tex, u: f32, v: f32, mode: u32) -> u32 {
    let s = i32(SCALE);
    let sf = f32(SCALE);
    let side = u32(2 * s - 1);
    let taps = ss_taps();
    var n = 1u;
    if (mode == READ_BILINEAR) {
        n = 4u;
    } else if (mode == READ_SS) {
        n = taps.x * taps.y;
    } else if (mode == READ_SCALED_BILINEAR) {
        n = side * side * 4u;
    }
    var acc = vec4<f32>(0.0);
    for (var i = 0u; i < n; i++) {
        var x = 0;
        var y = 0;
        var k = g_k;
        var w = 1.0;
        var inner = false;
        switch mode {
            case 0u: {
                x = floor_i(u);
                y = floor_i(v);
                k = pick_sample(t, u, v, x, y);
            }
            case 1u: {
                let uu = u - 0.5;
                let vv = v - 0.5;
                let i0 = floor_i(uu);
                let j0 = floor_i(vv);
                let fx = uu - f32(i0);
                let fy = vv - f32(j0);
                let dx = i & 1u;
                let dy = i >> 1u;
                x = i0 + i32(dx);
                y = j0 + i32(dy);
                w = select(1.0 - fx, fx, dx == 1u) * select(1.0 - fy, fy, dy == 1u);
                k = pick_sample(t, uu, vv, x, y);
            }
            case 2u: {
                let ox = (f32(i % taps.x) + 0.5) / f32(taps.x) - 0.5;
                let oy = (f32(i / taps.x) + 0.5) / f32(taps.y) - 0.5;
                let cu = u + g_grad.x * ox + g_grad.z * oy;
                let cv = v + g_grad.y * ox + g_grad.w * oy;
                x = floor_i(cu);
                y = floor_i(cv);
                k = pick_sample(t, cu, cv, x, y);
                w = 1.0 / f32(n);
            }
            case 3u: {
                x = floor_i(u * sf);
                y = floor_i(v * sf);
                inner = true;
            }
            default: {
                // The console's bilinear tent of one texel, rebuilt from bilinear reads on the
                // inner grid at offsets -(SCALE - 1) to SCALE - 1.
                let o = i / 4u;
                let mx = i32(o % side) - (s - 1);
                let my = i32(o / side) - (s - 1);
                let pu = u * sf - 0.5 + f32(mx);
                let pv = v * sf - 0.5 + f32(my);
                let i0 = floor_i(pu);
                let j0 = floor_i(pv);
                let fx = pu - f32(i0);
                let fy = pv - f32(j0);
                let dx = i & 1u;
                let dy = (i >> 1u) & 1u;
                x = i0 + i32(dx);
                y = j0 + i32(dy);
                w = select(1.0 - fx, fx, dx == 1u) * select(1.0 - fy, fy, dy == 1u) * f32(s - abs(mx)) *
                    f32(s - abs(my)) / (sf * sf * sf * sf);
                inner = true;
            }
        }
        if (inner) {
            // Inner texel (x, y) is texel (x / SCALE, y / SCALE) at the sample of the remainders.
            let tx = floor_div(x, s);
            let ty = floor_div(y, s);
            k = u32(y - ty * s) * SCALE + u32(x - tx * s);
            x = tx;
            y = ty;
        }
        acc += w * to_rgba(fetch(t, x, y, k));
    }
    return from_rgba(acc);
}

// Texel coordinates of interpolated (s, t, q): with FST the 1/16 texel values, else s/q and t/q
// times the texture size (a q of 0 counts as 1).
fn texel_pos(stq: vec3<f32>) -> vec2<f32> {
    if ((sw(S_FLAGS) & F_FST) != 0u) {
        return stq.xy / 16.0;
    }
    let q = select(stq.z, 1.0, stq.z == 0.0);
    let twh = sw(S_TWH);
    return vec2<f32>(stq.x / q * f32(1u << (twh & 0xFFu)), stq.y / q * f32(1u << ((twh >> 8u) & 0xFFu)));
}

// The levels a sample reads: the first, how many (1, or 2 to blend), the blend fraction and the
// filter inside a level.
struct Levels {
    first: u32,
    count: u32,
    fraction: f32,
    bilinear: bool,
}

fn choose_levels(q_in: f32) -> Levels {
    let m = g_mip;
    let q = select(q_in, 1.0, q_in == 0.0);
    let k = f32(bitcast<i32>(((m >> 16u) & 0xFFFu) << 20u) >> 20u) / 16.0;
    var lod = k;
    if ((m & 1u) == 0u) {
        lod = log2(1.0 / abs(q)) * f32(1u << ((m >> 8u) & 3u)) + k;
    }
    let mxl = (m >> 1u) & 7u;
    let mmin = (m >> 5u) & 7u;
    if (lod <= 0.0) {
        return Levels(0u, 1u, 0.0, ((m >> 4u) & 1u) != 0u);
    }
    if (mmin < 2u) {
        return Levels(0u, 1u, 0.0, mmin == 1u);
    }
    let lin = mmin >= 4u;
    if (mxl == 0u) {
        return Levels(0u, 1u, 0.0, lin);
    }
    if ((mmin & 1u) == 0u) {
        return Levels(u32(min(floor(lod + 0.5), f32(mxl))), 1u, 0.0, lin);
    }
    let whole = floor(lod);
    if (whole >= f32(mxl)) {
        return Levels(mxl, 1u, 0.0, lin);
    }
    return Levels(u32(whole), 2u, lod - whole, lin);
}

// The texel colour of a sample (0xAABBGGRR).
fn texel_colour(stq: vec3<f32>) -> u32 {
    let uv = texel_pos(stq);
    var levels = Levels(0u, 1u, 0.0, (sw(S_FLAGS) & F_BILINEAR) != 0u);
    let mipmapped = HAS_MIP && g_mip != 0u;
    if (mipmapped) {
        levels = choose_levels(stq.z);
    }
    let fst = (sw(S_FLAGS) & F_FST) != 0u;
    let q = select(stq.z, 1.0, stq.z == 0.0);
    var colour = vec4<f32>(0.0);
    for (var l = 0u; l < levels.count; l++) {
        let n = levels.first + l;
        var t = base_tex();
        var u = uv.x;
        var v = uv.y;
        if (n > 0u) {
            // A level above 0: its own base, width and size; the position scaled to it.
            t = level_tex(n, levels.bilinear);
            if (fst) {
                u = uv.x / f32(1u << n);
                v = uv.y / f32(1u << n);
            } else {
                u = stq.x / q * f32(1u << t.tw);
                v = stq.y / q * f32(1u << t.th);
            }
        }
        t.bilinear = levels.bilinear;
        let c = to_rgba(level_read(t, u, v, read_mode(levels.bilinear, !mipmapped)));
        if (l == 0u) {
            colour = c;
        } else {
            colour = colour + (c - colour) * levels.fraction;
        }
    }
    var c = from_rgba(colour);
    if ((sw(S_FLAGS) & F_A_FROM_G) != 0u) {
        c = (c & 0xFFFFFFu) | (((c >> 8u) & 0xFFu) << 24u);
    }
    return c;
}

// A frame sample as 0xAABBGGRR: 24-bit frames read with bit 31 set, 16-bit ones expanded.
fn frame_colour(v: u32, psm: u32) -> u32 {
    if (psm == PSMCT24) {
        return (v & 0xFFFFFFu) | 0x80000000u;
    }
    if (psm == PSMCT16 || psm == PSMCT16S) {
        return ((v & 0x1Fu) << 3u) | (((v >> 5u) & 0x1Fu) << 11u) | (((v >> 10u) & 0x1Fu) << 19u) |
               ((v & 0x8000u) << 16u);
    }
    return v;
}

fn clamp_byte(v: i32) -> i32 {
    return clamp(v, 0, 255);
}

fn blend_pick(sel: u32, s: i32, d: i32) -> i32 {
    if (sel == 0u) {
        return s;
    }
    if (sel == 1u) {
        return d;
    }
    return 0;
}

// The pixel pipeline for one covered sample of console pixel (x, y).
fn shade(x: u32, y: u32, at: Attr) {
    let flags = sw(S_FLAGS);
    let modes = sw(S_MODES);
    let scax = sw(S_SCAX);
    let scay = sw(S_SCAY);
    if (x < (scax & 0xFFFFu) || x > (scax >> 16u) || y < (scay & 0xFFFFu) || y > (scay >> 16u)) {
        return;
    }
    let scan = (modes >> 28u) & 3u;
    if ((scan == 2u && (y & 1u) == 0u) || (scan == 3u && (y & 1u) == 1u)) {
        return;
    }
    let z = min(at.z, sw(S_ZMAX));
    let fpsm = sw(S_FPSM);
    let fp = place(load_fmt(g_sp + S_FF), x, y);
    var dst = 0u;
    var have_dst = false;
    if ((flags & F_DATE) != 0u) {
        dst = frame_colour(read_at(fp, g_k), fpsm);
        have_dst = true;
        if ((dst >> 31u) != select(0u, 1u, (flags & F_DATM) != 0u)) {
            return;
        }
    }
    let zte = (flags & F_ZTE) != 0u;
    let zp = place(load_fmt(g_sp + S_ZF), x, y);
    if (zte) {
        let ztst = (modes >> 8u) & 3u;
        if (ztst == 0u) {
            return;
        }
        if (ztst >= 2u) {
            let old = read_at(zp, g_k) & sw(S_ZMAX);
            if ((ztst == 2u && z < old) || (ztst == 3u && z <= old)) {
                return;
            }
        }
    }

    var r = clamp_byte(i32(at.c.x));
    var g = clamp_byte(i32(at.c.y));
    var b = clamp_byte(i32(at.c.z));
    var a = clamp_byte(i32(at.c.w));
    if ((flags & F_TME) != 0u) {
        let t = texel_colour(at.stq);
        let tr = i32(t & 0xFFu);
        let tg = i32((t >> 8u) & 0xFFu);
        let tb = i32((t >> 16u) & 0xFFu);
        let ta = i32(t >> 24u);
        let tcc = (flags & F_TCC) != 0u;
        switch (modes >> 20u) & 3u {
            case 0u: {
                r = (tr * r) >> 7u;
                g = (tg * g) >> 7u;
                b = (tb * b) >> 7u;
                a = select(a, (ta * a) >> 7u, tcc);
            }
            case 1u: {
                r = tr;
                g = tg;
                b = tb;
                a = select(a, ta, tcc);
            }
            case 2u: {
                r = ((tr * r) >> 7u) + a;
                g = ((tg * g) >> 7u) + a;
                b = ((tb * b) >> 7u) + a;
                a = select(a, ta + a, tcc);
            }
            default: {
                r = ((tr * r) >> 7u) + a;
                g = ((tg * g) >> 7u) + a;
                b = ((tb * b) >> 7u) + a;
                a = select(a, ta, tcc);
            }
        }
        r = clamp_byte(r);
        g = clamp_byte(g);
        b = clamp_byte(b);
        a = clamp_byte(a);
    }
    if ((flags & F_FGE) != 0u) {
        let f = clamp_byte(i32(at.f));
        let fog = sw(S_FOGCOL);
        r = (r * f + i32(fog & 0xFFu) * (255 - f)) >> 8u;
        g = (g * f + i32((fog >> 8u) & 0xFFu) * (255 - f)) >> 8u;
        b = (b * f + i32((fog >> 16u) & 0xFFu) * (255 - f)) >> 8u;
    }

    var frame_write = true;
    var alpha_write = true;
    var z_write = (flags & F_ZMSK) == 0u;
    if ((flags & F_ATE) != 0u) {
        let aref = i32(sw(S_AREF));
        var passed = false;
        switch modes & 7u {
            case 0u: { passed = false; }
            case 1u: { passed = true; }
            case 2u: { passed = a < aref; }
            case 3u: { passed = a <= aref; }
            case 4u: { passed = a == aref; }
            case 5u: { passed = a >= aref; }
            case 6u: { passed = a > aref; }
            default: { passed = a != aref; }
        }
        if (!passed) {
            switch (modes >> 4u) & 3u {
                case 0u: { return; }
                case 1u: { z_write = false; }
                case 2u: { frame_write = false; }
                default: {
                    alpha_write = false;
                    z_write = false;
                }
            }
        }
    }

    if (frame_write) {
        let clamp_on = (flags & F_COLCLAMP) != 0u;
        if ((flags & F_ABE) != 0u && ((flags & F_PABE) == 0u || (a & 0x80) != 0)) {
            if (!have_dst) {
                dst = frame_colour(read_at(fp, g_k), fpsm);
            }
            let dr = i32(dst & 0xFFu);
            let dg = i32((dst >> 8u) & 0xFFu);
            let db = i32((dst >> 16u) & 0xFFu);
            let sa = (modes >> 12u) & 3u;
            let sb = (modes >> 14u) & 3u;
            let sc = (modes >> 16u) & 3u;
            let sd = (modes >> 18u) & 3u;
            var factor = i32(sw(S_FIX));
            if (sc == 0u) {
                factor = a;
            } else if (sc == 1u) {
                factor = i32(dst >> 24u);
            }
            r = (((blend_pick(sa, r, dr) - blend_pick(sb, r, dr)) * factor) >> 7u) + blend_pick(sd, r, dr);
            g = (((blend_pick(sa, g, dg) - blend_pick(sb, g, dg)) * factor) >> 7u) + blend_pick(sd, g, dg);
            b = (((blend_pick(sa, b, db) - blend_pick(sb, b, db)) * factor) >> 7u) + blend_pick(sd, b, db);
        }
        if (clamp_on) {
            r = clamp_byte(r);
            g = clamp_byte(g);
            b = clamp_byte(b);
        } else {
            r = r & 0xFF;
            g = g & 0xFF;
            b = b & 0xFF;
        }
        if ((flags & F_DTHE) != 0u) {
            let cell = 4u * ((y & 3u) * 4u + (x & 3u));
            let entry = select(sw(S_DIMX0) >> cell, sw(S_DIMX1) >> (cell - 32u), cell >= 32u) & 7u;
            let d = i32(entry) - select(0, 8, entry >= 4u);
            r = clamp_byte(r + d);
            g = clamp_byte(g + d);
            b = clamp_byte(b + d);
        }
        var alpha = u32(a) & 0xFFu;
        if ((flags & F_FBA) != 0u) {
            alpha |= 0x80u;
        }
        let value = u32(r) | (u32(g) << 8u) | (u32(b) << 16u) | (alpha << 24u);
        var mask = sw(S_FBMSK);
        if (!alpha_write) {
            mask |= 0xFF000000u;
        }
        if (fpsm == PSMCT16 || fpsm == PSMCT16S) {
            let v16 = (u32(r) >> 3u) | ((u32(g) >> 3u) << 5u) | ((u32(b) >> 3u) << 10u) | ((value >> 31u) << 15u);
            let m16 = ((mask >> 3u) & 0x1Fu) | ((mask >> 6u) & 0x3E0u) | ((mask >> 9u) & 0x7C00u) | ((mask >> 16u) & 0x8000u);
            var result = v16;
            if (m16 != 0u) {
                result = (read_at(fp, g_k) & m16) | (v16 & ~m16);
            }
            write_at(fp, g_k, result);
        } else {
            var result = value;
            if (mask != 0u) {
                result = (read_at(fp, g_k) & mask) | (value & ~mask);
            }
            write_at(fp, g_k, result & fp.mask);
        }
    }
    if (z_write && zte) {
        write_at(zp, g_k, z & zp.mask);
    }
}

// ---- Coverage ---------------------------------------------------------------------------------

fn tri_weights(pp: u32, px: f32, py: f32) -> vec3<f32> {
    let x0 = ffl(data[pp + 4u]);
    let y0 = ffl(data[pp + 5u]);
    let x1 = ffl(data[pp + 6u]);
    let y1 = ffl(data[pp + 7u]);
    let x2 = ffl(data[pp + 8u]);
    let y2 = ffl(data[pp + 9u]);
    let inv = ffl(data[pp + P_INV_AREA]);
    return vec3<f32>(cross2(x1 - px, y2 - py, x2 - px, y1 - py) * inv, cross2(x2 - px, y0 - py, x0 - px, y2 - py) * inv,
                     cross2(x0 - px, y1 - py, x1 - px, y0 - py) * inv);
}

fn edge_in(e: f32, edges: u32, i: u32) -> bool {
    return e > 0.0 || (e == 0.0 && ((edges >> i) & 1u) != 0u);
}

fn all_in(w: vec3<f32>, edges: u32) -> bool {
    return edge_in(w.x, edges, 0u) && edge_in(w.y, edges, 1u) && edge_in(w.z, edges, 2u);
}

fn tri_attr(pp: u32, w: vec3<f32>) -> Attr {
    let w1 = w.y;
    let w2 = 1.0 - w.x - w.y;
    let w0 = w.x;
    let c0 = to_rgba(data[pp + P_COLOR]);
    let c1 = to_rgba(data[pp + P_COLOR + 1u]);
    let c2 = to_rgba(data[pp + P_COLOR + 2u]);
    let fogs = data[pp + P_FOG];
    let t0 = stq_of(pp, 0u);
    let t1 = stq_of(pp, 1u);
    let t2 = stq_of(pp, 2u);
    var at: Attr;
    at.c = vec4<f32>(bary(c0.x, c1.x, c2.x, w1, w2), bary(c0.y, c1.y, c2.y, w1, w2), bary(c0.z, c1.z, c2.z, w1, w2),
                     bary(c0.w, c1.w, c2.w, w1, w2));
    at.f = bary(f32(fogs & 0xFFu), f32((fogs >> 8u) & 0xFFu), f32((fogs >> 16u) & 0xFFu), w1, w2);
    at.stq = vec3<f32>(weighted(t0.x, t1.x, t2.x, w0, w1, w2), weighted(t0.y, t1.y, t2.y, w0, w1, w2),
                       weighted(t0.z, t1.z, t2.z, w0, w1, w2));
    at.z = z_at(data[pp + P_Z], sum2(ffl(data[pp + P_DZ]), ffl(data[pp + P_DZ + 1u]), w1, w2));
    return at;
}

// Half of an upright textured 2D rectangle: its horizontal and vertical edges are tested at the
// pixel's position, so that at scale above 1 neighbouring rectangles leave no seam.
fn straight_edges(pp: u32) -> u32 {
    if (SCALE == 1u || (sw(S_FLAGS) & F_TME) == 0u || ffl(data[pp + P_DZ]) != 0.0 || ffl(data[pp + P_DZ + 1u]) != 0.0) {
        return 0u;
    }
    let x = vec3<f32>(ffl(data[pp + 4u]), ffl(data[pp + 6u]), ffl(data[pp + 8u]));
    let y = vec3<f32>(ffl(data[pp + 5u]), ffl(data[pp + 7u]), ffl(data[pp + 9u]));
    // Edge i joins vertices i + 1 and i + 2.
    let hx = vec3<bool>(x.y == x.z, x.z == x.x, x.x == x.y);
    let hy = vec3<bool>(y.y == y.z, y.z == y.x, y.x == y.y);
    if (!any(hx) || !any(hy)) {
        return 0u;
    }
    var bits = 0u;
    for (var i = 0u; i < 3u; i++) {
        if (hx[i] || hy[i]) {
            bits |= 1u << i;
        }
    }
    return bits;
}

fn texture_gradient(pp: u32, px: f32, py: f32, uv: vec2<f32>) {
    g_has_grad = false;
    if (!TEX_SS || (sw(S_FLAGS) & F_TME) == 0u || g_mip != 0u) {
        return;
    }
    let d = 1.0 / f32(SCALE);
    let right = tri_attr(pp, tri_weights(pp, px + d, py));
    let below = tri_attr(pp, tri_weights(pp, px, py + d));
    let ur = texel_pos(right.stq) - uv;
    let ub = texel_pos(below.stq) - uv;
    g_grad = vec4<f32>(ur.x, ur.y, ub.x, ub.y);
    g_has_grad = true;
}

// Whether a primitive covers the thread's sample, and the values there.
struct Cover {
    hit: bool,
    at: Attr,
}

fn triangle_prim(pp: u32, x: u32, y: u32, px: f32, py: f32) -> Cover {
    var at: Attr;
    let edges = data[pp + P_EDGES];
    let ws = tri_weights(pp, px, py);
    var w = ws;
    var qx = px;
    var qy = py;
    let straight = straight_edges(pp);
    if (straight != 0u && (f32(x) != px || f32(y) != py)) {
        let wp = tri_weights(pp, f32(x), f32(y));
        var only_at_pixel = false;
        for (var i = 0u; i < 3u; i++) {
            let e = select(ws[i], wp[i], ((straight >> i) & 1u) != 0u);
            if (!edge_in(e, edges, i)) {
                return Cover(false, at);
            }
            if (((straight >> i) & 1u) != 0u && !edge_in(ws[i], edges, i)) {
                only_at_pixel = true;
            }
        }
        if (only_at_pixel) {
            if (!all_in(wp, edges)) {
                return Cover(false, at);
            }
            w = wp;
            qx = f32(x);
            qy = f32(y);
        }
    } else if (!all_in(ws, edges)) {
        return Cover(false, at);
    }
    g_by_texture = true;
    g_rt_copy = false;
    at = tri_attr(pp, w);
    if (TEX_SS) {
        texture_gradient(pp, qx, qy, texel_pos(at.stq));
    }
    return Cover(true, at);
}

fn sprite_prim(pp: u32, x: u32, y: u32, px: f32, py: f32) -> Cover {
    var at: Attr;
    let flags = sw(S_FLAGS);
    let x0 = ffl(data[pp + 4u]);
    let y0 = ffl(data[pp + 5u]);
    let dx = ffl(data[pp + 6u]);
    let dy = ffl(data[pp + 7u]);
    if (SCALE > 1u) {
        let fx = f32(x);
        let fy = f32(y);
        if (fx < min(x0, x0 + dx) || fx >= max(x0, x0 + dx) || fy < min(y0, y0 + dy) || fy >= max(y0, y0 + dy)) {
            return Cover(false, at);
        }
    }
    let t0 = stq_of(pp, 0u);
    let t1 = stq_of(pp, 1u);
    var du = t1.x - t0.x;
    var dv = t1.y - t0.y;
    if ((flags & F_FST) != 0u) {
        du = du / 16.0;
        dv = dv / 16.0;
    } else {
        let q = select(t1.z, 1.0, t1.z == 0.0);
        let twh = sw(S_TWH);
        du = du / q * f32(1u << (twh & 0xFFu));
        dv = dv / q * f32(1u << ((twh >> 8u) & 0xFFu));
    }
    let psm = sw(S_TPSM);
    let direct = psm == PSMCT32 || psm == PSMCT24 || psm == PSMCT16 || psm == PSMCT16S || psm >= 0x30u;
    let tme = (flags & F_TME) != 0u;
    let point_rule = tme && ((flags & F_BILINEAR) == 0u || direct) && g_mip == 0u;
    let near = abs(abs(du) - abs(dx)) <= abs(dx) * 0.05 && abs(abs(dv) - abs(dy)) <= abs(dy) * 0.05;
    let whole_x = abs(du) >= abs(dx) * 0.999;
    let whole_y = abs(dv) >= abs(dy) * 0.999;
    g_rt_copy = SCALE > 1u && tme && direct && sw(S_DEC) == NO_DECODE && near && !(whole_x && whole_y);
    g_by_texture = false;
    g_has_grad = false;
    let ax = select(px, f32(x), point_rule && whole_x);
    let ay = select(py, f32(y), point_rule && whole_y);
    at.c = to_rgba(data[pp + P_COLOR + 1u]);
    at.f = f32((data[pp + P_FOG] >> 8u) & 0xFFu);
    at.z = data[pp + P_Z];
    // Product first, then the quotient, as the software renderer computes it: a texel edge that
    // falls exactly on a pixel stays exact.
    let s = select(t0.x + (t1.x - t0.x) * (ax - x0) / dx, t0.x, dx == 0.0);
    let t = select(t0.y + (t1.y - t0.y) * (ay - y0) / dy, t0.y, dy == 0.0);
    at.stq = vec3<f32>(s, t, t1.z);
    return Cover(true, at);
}

fn line_prim(pp: u32, x: u32, y: u32, px: f32, py: f32) -> Cover {
    var at: Attr;
    let steps = data[pp + 8u];
    let count = i32(max(steps, 1u));
    let x0 = ffl(data[pp + 4u]);
    let y0 = ffl(data[pp + 5u]);
    let x1 = ffl(data[pp + 6u]);
    let y1 = ffl(data[pp + 7u]);
    let dx = x1 - x0;
    let dy = y1 - y0;
    var guess = 0.0;
    if (abs(dx) >= abs(dy)) {
        guess = select((px - x0) / dx * f32(steps), 0.0, dx == 0.0);
    } else {
        guess = select((py - y0) / dy * f32(steps), 0.0, dy == 0.0);
    }
    let g = floor_i(guess + 0.5);
    var hit = -1;
    for (var j = g - 1; j <= g + 1; j++) {
        if (j < 0 || j >= count) {
            continue;
        }
        let tj = select(f32(j) / f32(steps), 0.0, steps == 0u);
        if (round_away(x0 + dx * tj) == f32(x) && round_away(y0 + dy * tj) == f32(y)) {
            hit = j;
            break;
        }
    }
    if (hit < 0) {
        return Cover(false, at);
    }
    let t = select(f32(hit) / f32(steps), 0.0, steps == 0u);
    let c0 = to_rgba(data[pp + P_COLOR]);
    let c1 = to_rgba(data[pp + P_COLOR + 1u]);
    let fogs = data[pp + P_FOG];
    let t0 = stq_of(pp, 0u);
    let t1 = stq_of(pp, 1u);
    at.c = vec4<f32>(lerp1(c0.x, c1.x, t), lerp1(c0.y, c1.y, t), lerp1(c0.z, c1.z, t), lerp1(c0.w, c1.w, t));
    at.f = lerp1(f32(fogs & 0xFFu), f32((fogs >> 8u) & 0xFFu), t);
    at.stq = vec3<f32>(weighted2(t0.x, t1.x, t), weighted2(t0.y, t1.y, t), weighted2(t0.z, t1.z, t));
    at.z = z_at(data[pp + P_Z], ffl(data[pp + P_DZ]) * t);
    g_rt_copy = false;
    g_by_texture = false;
    g_has_grad = false;
    return Cover(true, at);
}

fn point_prim(pp: u32, x: u32, y: u32) -> Cover {
    var at: Attr;
    if (x != data[pp + 4u] || y != data[pp + 5u]) {
        return Cover(false, at);
    }
    at.c = to_rgba(data[pp + P_COLOR]);
    at.f = f32(data[pp + P_FOG] & 0xFFu);
    at.stq = stq_of(pp, 0u);
    at.z = data[pp + P_Z];
    g_rt_copy = false;
    g_by_texture = false;
    g_has_grad = false;
    return Cover(true, at);
}

// One workgroup per listed tile, one thread per sample; each thread applies the tile's primitives
// in drawing order to its own sample.
@compute @workgroup_size(TILE, TILE)
fn raster(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let tile = wid.x + wid.y * 1024u;
    if (tile >= prm(3u)) {
        return;
    }
    let rec = prm(0u) + tile * TILE_RECORD_WORDS;
    let origin = data[rec];
    let sx = (origin & 0xFFFFu) * TILE + lid.x;
    let sy = (origin >> 16u) * TILE + lid.y;
    let x = sx / SCALE;
    let y = sy / SCALE;
    g_k = sample_of(sx, sy);
    let px = f32(x) + f32(sx % SCALE) / f32(SCALE);
    let py = f32(y) + f32(sy % SCALE) / f32(SCALE);
    let end = data[rec + TILE_RECORD_WORDS + 1u];
    g_setup = 0xFFFFFFFFu;
    g_mip = 0u;
    for (var h = data[rec + 1u]; h < end; h++) {
        let index = (data[prm(4u) + h / 2u] >> ((h & 1u) * 16u)) & 0xFFFFu;
        let pp = prm(1u) + index * PRIM_WORDS;
        let lo = data[pp + P_BOX_LO];
        let hi = data[pp + P_BOX_HI];
        if (x < (lo & 0xFFFFu) || y < (lo >> 16u) || x > (hi & 0xFFFFu) || y > (hi >> 16u)) {
            continue;
        }
        let setup = data[pp + P_SETUP];
        if (setup != g_setup) {
            g_setup = setup;
            g_sp = prm(2u) + setup * SETUP_WORDS;
            g_mip = 0u;
            if (HAS_MIP && prm(9u) != 0xFFFFFFFFu) {
                g_mp = prm(9u) + setup * MIP_WORDS;
                g_mip = data[g_mp];
            }
        }
        var cover: Cover;
        switch data[pp + P_KIND] {
            case 0u: { cover = triangle_prim(pp, x, y, px, py); }
            case 1u: { cover = sprite_prim(pp, x, y, px, py); }
            case 2u: { cover = line_prim(pp, x, y, px, py); }
            default: { cover = point_prim(pp, x, y); }
        }
        // The one place the pixel pipeline runs.
        if (cover.hit) {
            shade(x, y, cover.at);
        }
    }
}

@compute @workgroup_size(64)
fn resolve(@builtin(global_invocation_id) gid: vec3<u32>) {
    let w = prm(0u) + linear(gid);
    if (w >= GS_WORDS) {
        return;
    }
    scratch[w] = atomicLoad(&vram[sample_index(w, 0u)]);
}

// The words a batch both reads and draws, every sample, copied aside before it draws.
@compute @workgroup_size(64)
fn snapshot(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = linear(gid);
    if (i >= prm(1u)) {
        return;
    }
    scratch[i] = atomicLoad(&vram[prm(0u) * SCALE * SCALE + i]);
}

// Textures into linear 32-bit colour: one thread per texel of the dispatch's decode records, read
// from sample 0.
@compute @workgroup_size(64)
fn decode(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = linear(gid);
    if (i >= prm(2u) || prm(1u) == 0u) {
        return;
    }
    let r = prm(0u) + find_record(prm(0u), prm(1u), DECODE_WORDS, 3u, i) * DECODE_WORDS;
    let j = i - data[r + 3u];
    let setup = data[r];
    let tw = min(data[setup + S_TWH] & 0xFFu, 10u);
    let x = j & ((1u << tw) - 1u);
    let y = j >> tw;
    let t = read_pixel(load_fmt(setup + S_TF), x, y, 0u);
    decoded[data[r + 1u] + j] = convert_texel(t, lookup_of_setup(setup));
}
