/*
 * Turns the textual MPEG code tables into direct-indexed arrays and computes the 8x8 inverse DCT.
 * Each code string is parsed to a number and copied into every slot whose leading bits match it,
 * so one index resolves a code of any length. The tables are built together on first request and
 * then shared read-only; the transform keeps its own cosine table and does not depend on them.
 */
#include "ipu_tables.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

namespace ps2::ipu {

namespace {

struct Bits {
    u32 code = 0;
    int length = 0;
};

// Spaces only group digits and add no length; leading zeros do count, so "001 1" gives code 3,
// length 4.
Bits parse(const char *text) {
    Bits b;
    for (const char *p = text; *p; ++p) {
        if (*p == ' ') continue;
        b.code = (b.code << 1) | (*p == '1' ? 1u : 0u);
        ++b.length;
    }
    return b;
}

template <std::size_t N>
Lookup build(const tables::Code (&codes)[N]) {
    Lookup t;
    // The longest code sets the index width, so it must be known before the array is sized.
    for (const tables::Code &c : codes) t.bits = std::max(t.bits, parse(c.bits).length);
    t.entries.assign(std::size_t{1} << t.bits, Lookup::Entry{0, 0});
    for (const tables::Code &c : codes) {
        const Bits b = parse(c.bits);
        const int spare = t.bits - b.length;
        // Masking keeps a negative value out of the length half: length 3 with value -1 packs to
        // 0x0003FFFF.
        const s32 value = (b.length << 16) | (c.value & 0xFFFF);
        // With a 5-bit index, code 011 has 2 spare bits and fills slots 12 to 15. Slots that no
        // code reaches keep length 0.
        for (u32 i = 0; i < (1u << spare); ++i)
            t.entries[(b.code << spare) | i] = Lookup::Entry{static_cast<u8>(b.length), value};
    }
    return t;
}

template <class Codes>
std::vector<DctEntry> build_dct(const Codes &codes) {
    // The index width is fixed here, so a code longer than 16 bits would make the shift count
    // below negative.
    constexpr int kIndexBits = 16;
    std::vector<DctEntry> t(std::size_t{1} << kIndexBits, DctEntry{0, 0, 0});
    for (const tables::DctCode &c : codes) {
        if (c.run == tables::kEndOfBlock) continue;  // the decoder tests for it before looking up
        const Bits b = parse(c.bits);
        const int spare = kIndexBits - b.length;
        for (u32 i = 0; i < (1u << spare); ++i)
            t[(b.code << spare) | i] = DctEntry{static_cast<u8>(b.length), c.run, c.level};
    }
    return t;
}

Tables build_all() {
    Tables t;
    t.mb_address_increment = build(tables::kMbAddressIncrement);
    t.mb_type[0] = build(tables::kMbTypeI);
    t.mb_type[1] = build(tables::kMbTypeP);
    t.mb_type[2] = build(tables::kMbTypeB);
    t.motion_code = build(tables::kMotionCode);
    t.dmvector = build(tables::kDmVector);
    t.dc_size_luma = build(tables::kDcSizeLuma);
    t.dc_size_chroma = build(tables::kDcSizeChroma);
    t.coded_block_pattern = build(tables::kCodedBlockPattern);
    t.dct[0] = build_dct(tables::kDctTable0);
    t.dct[1] = build_dct(tables::kDctTable1);
    return t;
}

// basis[x][u] = (u = 0 ? sqrt(1/2) : 1) x 0.5 x cos((2x + 1) u pi / 16).
struct Basis {
    double c[8][8];
    Basis() {
        for (int x = 0; x < 8; ++x)
            for (int u = 0; u < 8; ++u)
                c[x][u] = (u == 0 ? std::sqrt(0.5) : 1.0) * 0.5 * std::cos((2 * x + 1) * u * std::numbers::pi / 16.0);
    }
};

// Halves round upward, so -2.5 becomes -2. Clamping comes before the cast to keep the value within
// s16.
s16 round_sample(double s) {
    const double r = std::floor(s + 0.5);
    return static_cast<s16>(std::clamp(r, -256.0, 255.0));
}

}  // namespace

const Tables &lookup_tables() {
    static const Tables t = build_all();
    return t;
}

void idct(const s32 coefficients[64], s16 out[64]) {
    static const Basis basis;
    const auto &C = basis.c;
    bool ac = false;
    for (int i = 1; i < 64 && !ac; ++i) ac = coefficients[i] != 0;
    if (!ac) {
        // Only the DC coefficient: every sample is DC / 8, rounded half up, exactly (the
        // double-precision basis can land a hair beside a half).
        const s32 v = std::clamp((coefficients[0] + 4) >> 3, -256, 255);
        std::fill(out, out + 64, static_cast<s16>(v));
        return;
    }
    // The transform is separable: this pass turns horizontal frequencies into columns x, leaving v
    // a vertical frequency for the next pass to sum over. Keeping doubles in between means each
    // sample is rounded only once.
    double rows[8][8];
    for (int v = 0; v < 8; ++v) {
        const s32 *f = coefficients + 8 * v;
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int u = 0; u < 8; ++u) sum += f[u] * C[x][u];
            rows[v][x] = sum;
        }
    }
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v) sum += C[y][v] * rows[v][x];
            out[8 * y + x] = round_sample(sum);
        }
    }
}

}  // namespace ps2::ipu
