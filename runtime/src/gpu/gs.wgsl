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

@compute @workgroup_size(8, 8)
fn display(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= prm(5u) * SCALE || gid.y >= prm(6u) * SCALE) {
        return;
    }
}

@compute @workgroup_size(TILE, TILE)
fn raster(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let t = wid.x + wid.y * 1024u;
    if (t >= prm(3u)) {
        return;
    }
    if (HAS_MIP && prm(9u) != 0xFFFFFFFFu) {
        return;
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

@compute @workgroup_size(64)
fn snapshot(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (linear(gid) >= prm(1u)) {
        return;
    }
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
