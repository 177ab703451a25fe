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

// ---- Entry points: kinds 0 to 8 in the host's pipeline order --------------------------------

@compute @workgroup_size(64)
fn upload(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear(gid);
    let total = prm(2u) * SCALE * SCALE;
    if (g >= total || prm(1u) == 0u) {
        return;
    }
}

@compute @workgroup_size(64)
fn copy_read(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear(gid);
    if (g >= prm(5u) * prm(6u) * SCALE * SCALE) {
        return;
    }
}

@compute @workgroup_size(64)
fn copy_write(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear(gid);
    if (g >= prm(5u) * prm(6u) * SCALE * SCALE) {
        return;
    }
}

@compute @workgroup_size(256)
fn load_clut(@builtin(local_invocation_index) li: u32) {
    if (prm(1u) == 0u || li >= CLUT_ENTRIES) {
        return;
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
}

@compute @workgroup_size(64)
fn snapshot(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (linear(gid) >= prm(1u)) {
        return;
    }
}

@compute @workgroup_size(64)
fn decode(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (linear(gid) >= prm(2u) || prm(1u) == 0u) {
        return;
    }
}
