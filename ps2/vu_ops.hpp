// The fast value model of the vector units, and their elementary function unit.
//
// Compiled microprograms and the fast interpreter compute with the host's single precision, which
// rounds to nearest where the console truncates, and keep the console's number format by fixing
// every input and output: exponent 255 (an infinity or NaN to the host) becomes the largest
// magnitude 0x7F7FFFFF with its sign, exponent 0 (a denormal) becomes a zero of its sign. Results
// therefore never have all 31 low bits set, and the MAC overflow bits stay clear.
//
// Most of it works on four lanes at once (v4u values, lane x first). Every add and multiply of a
// compiled program ends in `vfix`, so it is branch-free and has a form for each instruction set:
// `vfix_sse41` (an unsigned minimum), `vfix_sse2` (a float minimum) and `vfix_generic`, all three
// identical on every input; `vfix` picks the one the compiler targets. `vftoi` and `vitof` come in
// an SSE2 and a portable form likewise.
//
// This file must be compiled without -ffast-math and with -ffp-contract=off: each add and each
// multiply is rounded on its own, as the generated code does it.
//
// The EFU (ESADD to EEXP) is exact and shared by every executor: its series run on the truncating
// adder and multiplier of ps2::fp in a fixed order, so every executor gets the same bits.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "ps2/vu.hpp"

namespace ps2::vuops {

using v4u = u32x4;
using v4i = s32x4;
using v4f = f32x4;

inline constexpr u32 kLargest = 0x7F7FFFFFu;  // the largest magnitude the fast model produces
inline constexpr u32 kExponent = 0x7F800000u;

// ---- one lane -----------------------------------------------------------------------------------

// The console's number rule on one pattern: exponent 0 gives a zero of x's sign, exponent 255 the
// largest magnitude with x's sign, anything else stays.
[[gnu::always_inline]] inline u32 fix(u32 x) {
    const u32 e = x & kExponent;
    if (e == 0) return x & fp::kSign;
    if (e == kExponent) return (x & fp::kSign) | kLargest;
    return x;
}

// A pattern as a host float, a host result as a pattern, and a host result made a console number.
[[gnu::always_inline]] inline float fin(u32 x) { return std::bit_cast<float>(fix(x)); }
[[gnu::always_inline]] inline u32 fout(float f) { return fix(std::bit_cast<u32>(f)); }
[[gnu::always_inline]] inline float norm(float f) { return fin(fout(f)); }

[[gnu::always_inline]] inline u32 add(u32 a, u32 b) { return fout(fin(a) + fin(b)); }
[[gnu::always_inline]] inline u32 sub(u32 a, u32 b) { return fout(fin(a) - fin(b)); }
[[gnu::always_inline]] inline u32 mul(u32 a, u32 b) { return fout(fin(a) * fin(b)); }
// acc +- a x b: the product is rounded and fixed before it is added.
[[gnu::always_inline]] inline u32 madd(u32 acc, u32 a, u32 b) { return fout(fin(acc) + norm(fin(a) * fin(b))); }
[[gnu::always_inline]] inline u32 msub(u32 acc, u32 a, u32 b) { return fout(fin(acc) - norm(fin(a) * fin(b))); }
// MAX and MINI as macro mode and compiled programs order: -0 equal to +0, the first operand on a
// tie, denormals unchanged.
[[gnu::always_inline]] inline u32 max(u32 a, u32 b) { return fp::vu_max(a, b); }
[[gnu::always_inline]] inline u32 min(u32 a, u32 b) { return fp::vu_min(a, b); }

// ---- four lanes ---------------------------------------------------------------------------------

[[gnu::always_inline]] inline v4u vload(const Reg128 &r) {
    v4u v;
    std::memcpy(&v, &r, 16);
    return v;
}
[[gnu::always_inline]] inline void vstore(Reg128 &r, v4u v) { std::memcpy(&r, &v, 16); }
[[gnu::always_inline]] inline v4u vload_ptr(const void *p) {
    v4u v;
    std::memcpy(&v, p, 16);
    return v;
}
[[gnu::always_inline]] inline v4u vsplat(u32 x) { return v4u{x, x, x, x}; }
// The lanes of `now` where the mask lane is all ones, those of `old` elsewhere.
[[gnu::always_inline]] inline v4u vsel(v4u old, v4u now, v4u mask) { return (now & mask) | (old & ~mask); }

// `fix` on four lanes, written portably.
[[gnu::always_inline]] inline v4u vfix_generic(v4u x) {
    const v4u e = x & kExponent;
    const v4u top = (v4u)(e == kExponent);
    const v4u keep = (v4u)(e != 0u);
    return (x & fp::kSign) | (vsel(x & fp::kAbs, vsplat(kLargest), top) & keep);
}

#if defined(__x86_64__) || defined(__i386__)
// With SSE4.1: the unsigned minimum clamps exponent 255 to 0x7F7FFFFF, a signed compare (the
// magnitude is never negative) finds the normal numbers.
[[gnu::always_inline, gnu::target("sse4.1")]] inline v4u vfix_sse41(v4u x) {
    const __m128i v = (__m128i)x;
    const __m128i magnitude = _mm_and_si128(v, _mm_set1_epi32(0x7FFFFFFF));
    const __m128i sign = _mm_xor_si128(v, magnitude);
    const __m128i clamped = _mm_min_epu32(magnitude, _mm_set1_epi32(static_cast<int>(kLargest)));
    const __m128i normal = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x007FFFFF));
    return (v4u)_mm_or_si128(_mm_and_si128(clamped, normal), sign);
}

// With SSE2 only: a float minimum clamps instead. Exponent 255 reads as an infinity or a NaN, and
// the minimum returns its second operand for both; a denormal is masked away whatever the minimum
// made of it.
[[gnu::always_inline, gnu::target("sse2")]] inline v4u vfix_sse2(v4u x) {
    const __m128i v = (__m128i)x;
    const __m128i magnitude = _mm_and_si128(v, _mm_set1_epi32(0x7FFFFFFF));
    const __m128i sign = _mm_xor_si128(v, magnitude);
    const __m128 largest = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(kLargest)));
    const __m128i clamped = _mm_castps_si128(_mm_min_ps(_mm_castsi128_ps(magnitude), largest));
    const __m128i normal = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x007FFFFF));
    return (v4u)_mm_or_si128(_mm_and_si128(clamped, normal), sign);
}
#endif

[[gnu::always_inline]] inline v4u vfix(v4u x) {
#if defined(__SSE4_1__)
    return vfix_sse41(x);
#elif defined(__SSE2__)
    return vfix_sse2(x);
#else
    return vfix_generic(x);
#endif
}

[[gnu::always_inline]] inline v4f vin(v4u x) { return (v4f)vfix(x); }
[[gnu::always_inline]] inline v4u vout(v4f f) { return vfix((v4u)f); }
[[gnu::always_inline]] inline v4f vnorm(v4f f) { return (v4f)vfix((v4u)f); }

// Arithmetic on operands that already went through vfix; only the result is fixed (and, for the
// multiply-accumulate forms, the product before it is added).
[[gnu::always_inline]] inline v4u vaddn(v4u a, v4u b) { return vout((v4f)a + (v4f)b); }
[[gnu::always_inline]] inline v4u vsubn(v4u a, v4u b) { return vout((v4f)a - (v4f)b); }
[[gnu::always_inline]] inline v4u vmuln(v4u a, v4u b) { return vout((v4f)a * (v4f)b); }
[[gnu::always_inline]] inline v4u vmaddn(v4u acc, v4u a, v4u b) { return vout((v4f)acc + vnorm((v4f)a * (v4f)b)); }
[[gnu::always_inline]] inline v4u vmsubn(v4u acc, v4u a, v4u b) { return vout((v4f)acc - vnorm((v4f)a * (v4f)b)); }

// The same on any patterns.
[[gnu::always_inline]] inline v4u vadd(v4u a, v4u b) { return vaddn(vfix(a), vfix(b)); }
[[gnu::always_inline]] inline v4u vsub(v4u a, v4u b) { return vsubn(vfix(a), vfix(b)); }
[[gnu::always_inline]] inline v4u vmul(v4u a, v4u b) { return vmuln(vfix(a), vfix(b)); }
[[gnu::always_inline]] inline v4u vmadd(v4u acc, v4u a, v4u b) { return vmaddn(vfix(acc), vfix(a), vfix(b)); }
[[gnu::always_inline]] inline v4u vmsub(v4u acc, v4u a, v4u b) { return vmsubn(vfix(acc), vfix(a), vfix(b)); }

// The order key of MAX and MINI: the magnitude, negated when the sign is set (-0 equals +0).
[[gnu::always_inline]] inline v4i vkey(v4u a) {
    const v4i magnitude = (v4i)(a & fp::kAbs);
    const v4i negative = (v4i)a >> 31;
    return (magnitude ^ negative) - negative;
}
[[gnu::always_inline]] inline v4u vmax(v4u a, v4u b) { return vsel(b, a, (v4u)(vkey(a) >= vkey(b))); }
[[gnu::always_inline]] inline v4u vmin(v4u a, v4u b) { return vsel(b, a, (v4u)(vkey(a) <= vkey(b))); }
[[gnu::always_inline]] inline v4u vabs(v4u a) { return a & fp::kAbs; }

// 2^n as a float pattern, for the small n of the fixed-point conversions.
[[gnu::always_inline]] inline v4f vpow2(int n) { return (v4f)vsplat(static_cast<u32>(127 + n) << 23); }

// FTOI: the fixed value times 2^fraction, truncated toward zero; 2^31 and above give 0x7FFFFFFF,
// -2^31 and below 0x80000000. Equal to fp::to_fixed on every input.
inline v4u vftoi_generic(v4u x, int fraction) {
    const v4f f = (v4f)vfix_generic(x) * vpow2(fraction);
    v4u out;
    for (int i = 0; i < 4; ++i) {
        const float v = f[i];
        if (v >= 2147483648.0f) {
            out[i] = 0x7FFFFFFFu;
        } else if (v <= -2147483648.0f) {
            out[i] = 0x80000000u;
        } else {
            out[i] = static_cast<u32>(static_cast<s32>(v));
        }
    }
    return out;
}

// ITOF: the signed lanes as floats cut toward zero to 24 significant bits, times 2^-fraction.
// Equal to fp::from_fixed on every input.
inline v4u vitof_generic(v4u x, int fraction) {
    v4u out;
    for (int i = 0; i < 4; ++i) {
        const s32 v = static_cast<s32>(x[i]);
        u32 bits = std::bit_cast<u32>(static_cast<float>(v));
        // Rounded away from zero: one unit of the last place back.
        if (std::fabs(static_cast<double>(std::bit_cast<float>(bits))) > std::fabs(static_cast<double>(v))) --bits;
        out[i] = bits;
    }
    return (v4u)((v4f)out * vpow2(-fraction));
}

#if defined(__x86_64__) || defined(__i386__)
// The conversion answers 0x80000000 for everything out of range; from 2^31 up that becomes
// 0x7FFFFFFF by flipping every bit.
[[gnu::always_inline, gnu::target("sse2")]] inline v4u vftoi_sse2(v4u x, int fraction) {
    const __m128 f = _mm_mul_ps((__m128)vfix(x), (__m128)vpow2(fraction));
    const __m128i converted = _mm_cvttps_epi32(f);
    const __m128i high = _mm_castps_si128(_mm_cmpge_ps(f, _mm_set1_ps(2147483648.0f)));
    return (v4u)_mm_xor_si128(converted, high);
}

// The conversion rounds to nearest. Converted back (2^31 returns as 0x80000000, the same modulo
// 2^32), the difference from the integer is the exact rounding error, at most 64 either way; a
// non-zero error with the sign of the integer went away from zero and is stepped back one unit.
[[gnu::always_inline, gnu::target("sse2")]] inline v4u vitof_sse2(v4u x, int fraction) {
    const __m128i v = (__m128i)x;
    const __m128 f = _mm_cvtepi32_ps(v);
    const __m128i error = _mm_sub_epi32(_mm_cvttps_epi32(f), v);
    const __m128i signs_differ = _mm_srai_epi32(_mm_xor_si128(error, v), 31);
    const __m128i exact = _mm_cmpeq_epi32(error, _mm_setzero_si128());
    const __m128i away = _mm_andnot_si128(_mm_or_si128(signs_differ, exact), _mm_set1_epi32(-1));
    const __m128 cut = _mm_castsi128_ps(_mm_add_epi32(_mm_castps_si128(f), away));
    return (v4u)_mm_mul_ps(cut, (__m128)vpow2(-fraction));
}
#endif

[[gnu::always_inline]] inline v4u vftoi(v4u x, int fraction) {
#if defined(__SSE2__)
    return vftoi_sse2(x, fraction);
#else
    return vftoi_generic(x, fraction);
#endif
}

[[gnu::always_inline]] inline v4u vitof(v4u x, int fraction) {
#if defined(__SSE2__)
    return vitof_sse2(x, fraction);
#else
    return vitof_generic(x, fraction);
#endif
}

// ---- flags --------------------------------------------------------------------------------------

// A 4-bit mask with lane x in bit 0 turned into the MAC order, lane x in bit 3.
inline constexpr u8 kReverse4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// The top bit of each lane, lane x in bit 0.
[[gnu::always_inline]] inline u32 vmask(v4u m) {
#if defined(__SSE2__)
    return static_cast<u32>(_mm_movemask_ps((__m128)m));
#else
    return (m[0] >> 31) | ((m[1] >> 31) << 1) | ((m[2] >> 31) << 2) | ((m[3] >> 31) << 3);
#endif
}

// MAC and status from the dest lanes of a result, as vu::macro_flags sets them.
inline void flags(Vu0Regs &r, const Reg128 &result, unsigned dest) { vu::macro_flags(r, result, dest); }

// The same from a four-lane value, by three mask extractions.
[[gnu::always_inline]] inline void flags(Vu0Regs &r, v4u result, unsigned dest) {
    dest &= 15;
    const u32 zero = kReverse4[vmask((v4u)((result & kExponent) == 0u))] & dest;
    const u32 sign = kReverse4[vmask(result)] & dest;
    const u32 overflow = kReverse4[vmask((v4u)((result & fp::kAbs) == fp::kAbs))] & dest;
    const u32 mac = zero | (sign << 4) | (overflow << 12);
    r.mac = mac;
    r.status = vu::status_after(r.status, mac);
}

// ---- clipping -----------------------------------------------------------------------------------

// Three judgement bits (x, y, z in bits 0-2) spread to the even bits of the clip word.
inline constexpr u8 kSpread3[8] = {0, 1, 4, 5, 16, 17, 20, 21};

// The clip word after CLIP of lanes x, y, z of s against |w|, as vu::clip_word computes it: lanes
// flushed and compared by sign and magnitude.
[[gnu::always_inline]] inline u32 clip_value(const Vu0Regs &r, const Reg128 &s, u32 w) {
    const v4u x = vload(s);
    const v4i magnitude = (v4i)(x & fp::kAbs & (v4u)((x & kExponent) != 0u));
    const v4i negative = (v4i)x >> 31;
    const v4i key = (magnitude ^ negative) - negative;
    const s32 limit = fp::key(w & fp::kAbs);
    const u32 above = vmask((v4u)(key > limit)) & 7u;
    const u32 below = vmask((v4u)(key < -limit)) & 7u;
    return ((r.clip << 6) | kSpread3[above] | (static_cast<u32>(kSpread3[below]) << 1)) & 0xFFFFFFu;
}

[[gnu::always_inline]] inline void clip(Vu0Regs &r, const Reg128 &s, u32 w) { r.clip = clip_value(r, s, w); }

// ---- data memory and integer registers ----------------------------------------------------------

// The 16-byte row of data memory at (index & Mask) x 16: 1023 for VU1's 16 KiB, 255 for VU0's 4 KiB.
template <u32 Mask = 1023u, class Byte>
[[gnu::always_inline]] inline Byte *qword(Byte *mem, u32 index) {
    return mem + (index & Mask) * 16u;
}

// VI writes: into the register file (register 0 ignored) or into a local copy of one register;
// a value written to vi00 is dropped.
using vu::set_vi;
[[gnu::always_inline]] inline void set_vi(u16 &dst, u32 value) { dst = static_cast<u16>(value); }
[[gnu::always_inline]] inline void drop_vi(u32) {}

// ---- elementary function unit -------------------------------------------------------------------

// A double rounded to the nearest single, ties to even, on the bits: the 29 bits below the 23-bit
// mantissa decide, a carry out of the mantissa raises the exponent, and the result is packed in
// the console's range (too large: the largest magnitude; too small: a signed zero).
inline u32 efu_nearest(double d) {
    const u64 bits = std::bit_cast<u64>(d);
    const u32 sign = static_cast<u32>(bits >> 32) & fp::kSign;
    int e = static_cast<int>((bits >> 52) & 0x7FFu);
    if (e == 0) return sign;
    u32 m = static_cast<u32>(bits >> 29) & 0x7FFFFFu;
    const u32 rest = static_cast<u32>(bits) & 0x1FFFFFFFu;
    if (rest > 0x10000000u || (rest == 0x10000000u && (m & 1u) != 0)) {
        if (++m == 0x800000u) {
            m = 0;
            ++e;
        }
    }
    return fp::pack(sign, e - 1023 + 127, m);
}

// 1 / x, rounded; a zero gives the largest magnitude with x's sign.
inline u32 efu_reciprocal(u32 x) {
    x = fp::flush(x);
    if ((x & fp::kAbs) == 0) return x | fp::kAbs;
    return efu_nearest(1.0 / fp::to_double(x));
}

// sqrt(|x|): rounded to nearest when x's biased exponent is odd, truncated when it is even.
inline u32 efu_root(u32 x) {
    x = fp::flush(x) & fp::kAbs;
    if (x == 0) return 0;
    const double r = std::sqrt(fp::to_double(x));
    return (fp::exponent(x) & 1) != 0 ? efu_nearest(r) : fp::from_double(r);
}

// x^2 + y^2 + z^2 on the truncating adder and multiplier, in that order.
inline u32 efu_squares(const Reg128 &v) {
    return fp::add(fp::add(fp::mul(v.w[0], v.w[0]), fp::mul(v.w[1], v.w[1])), fp::mul(v.w[2], v.w[2]));
}

// num / den for a non-zero den: the reciprocal of den rounded to 24 significant bits (in the
// double's exponent range), times num, the product cut to single precision.
inline u32 efu_quotient(u32 num, u32 den) {
    constexpr u64 kLow = (u64{1} << 29) - 1;
    u64 c = std::bit_cast<u64>(1.0 / fp::to_double(den));
    const u64 rest = c & kLow;
    c &= ~kLow;
    if (rest > (u64{1} << 28) || (rest == (u64{1} << 28) && (c & (u64{1} << 29)) != 0)) c += u64{1} << 29;
    return fp::from_double(fp::to_double(num) * std::bit_cast<double>(c));
}

// Coefficients of the series, as the unit holds them.
inline constexpr u32 kAtan[8] = {0x3F7FFFF5, 0xBEAAA61C, 0x3E4C40A6, 0xBE0E6C63,
                                 0x3DC577DF, 0xBD6501C4, 0x3CB31652, 0xBB84D7E7};
inline constexpr u32 kQuarterPi = 0x3F490FDA;  // pi / 4, truncated
inline constexpr u32 kHalfPiCut = 0x7FC90FD7;  // the answer when y + x is zero
inline constexpr u32 kAtanOfMinusOne = 0x33E60000;
inline constexpr u32 kSine[4] = {0xBE2AAAA4, 0x3C08873E, 0xB94FB222, 0x362E9C14};
inline constexpr u32 kExp[6] = {0x3E7FFFA8, 0x3D0007F4, 0x3B29D3FF, 0x3933E553, 0x36B63510, 0x353961AC};

// atan(y / x) as pi/4 + atan(t), t = (y - x) / (y + x), by an odd polynomial of degree 15 in t.
inline u32 efu_arctangent(u32 y, u32 x) {
    const u32 num = fp::flush(fp::sub(y, x));
    const u32 den = fp::flush(fp::add(y, x));
    if ((den & fp::kAbs) == 0) return ((num ^ den) & fp::kSign) | kHalfPiCut;
    const u32 t = efu_quotient(num, den);
    if (t == 0xBF800000u) return kAtanOfMinusOne;
    const u32 t2 = fp::mul(t, t);
    u32 power = t;
    u32 sum = fp::mul(t, kAtan[0]);
    for (int i = 1; i < 8; ++i) {
        power = fp::mul(power, t2);
        sum = fp::add(sum, fp::mul(power, kAtan[i]));
    }
    return fp::add(sum, kQuarterPi);
}

// sin(x) by x + S2 x^3 + S3 x^5 + S4 x^7 + S5 x^9, summed in that order.
inline u32 efu_sine(u32 x) {
    const u32 x2 = fp::mul(x, x);
    u32 power = x;
    u32 sum = x;
    for (const u32 s : kSine) {
        power = fp::mul(power, x2);
        sum = fp::add(sum, fp::mul(power, s));
    }
    return sum;
}

// exp(-x) as 1 / (1 + E1 x + ... + E6 x^6)^4, the terms added in the unit's order.
inline u32 efu_exponential(u32 x) {
    u32 term[7] = {};
    term[1] = fp::mul(x, kExp[0]);
    u32 power = x;
    for (int i = 2; i <= 6; ++i) {
        power = fp::mul(power, x);
        term[i] = fp::mul(power, kExp[i - 1]);
    }
    u32 sum = fp::add(fp::add(term[1], term[3]), fp::add(term[2], term[4]));
    sum = fp::add(fp::add(fp::kOne, sum), term[5]);
    sum = fp::add(sum, term[6]);
    sum = fp::mul(sum, sum);
    sum = fp::mul(sum, sum);
    return efu_reciprocal(sum);
}

// The EFU instructions by their special index (ESADD 0x70 to EEXP 0x7E): P from VF fs, or from its
// lane fsf for the one-lane forms. Any other index leaves P alone.
inline void efu(Vu0Regs &r, unsigned index, unsigned fs, unsigned fsf) {
    const Reg128 v = r.vf[fs & 31];
    const u32 s = v.w[fsf & 3];
    switch (index) {
        case 0x70: r.p = efu_squares(v); break;                                             // ESADD
        case 0x71: r.p = efu_reciprocal(efu_squares(v)); break;                             // ERSADD
        case 0x72: r.p = efu_root(efu_squares(v)); break;                                   // ELENG
        case 0x73: r.p = efu_reciprocal(efu_root(efu_squares(v))); break;                   // ERLENG
        case 0x74: r.p = efu_arctangent(v.w[1], v.w[0]); break;                             // EATANxy
        case 0x75: r.p = efu_arctangent(v.w[2], v.w[0]); break;                             // EATANxz
        case 0x76: r.p = fp::add(fp::add(fp::add(v.w[0], v.w[1]), v.w[2]), v.w[3]); break;  // ESUM
        case 0x78: r.p = efu_root(s); break;                                                // ESQRT
        case 0x79: r.p = efu_reciprocal(efu_root(s)); break;                                // ERSQRT
        case 0x7A: r.p = efu_reciprocal(s); break;                                          // ERCPR
        case 0x7C: r.p = efu_sine(s); break;                                                // ESIN
        case 0x7D: r.p = efu_arctangent(s, fp::kOne); break;                                // EATAN
        case 0x7E: r.p = efu_exponential(s); break;                                         // EEXP
        default: break;
    }
}

}  // namespace ps2::vuops

// ---- compiled microprograms ---------------------------------------------------------------------
//
// A microprogram is known by a 64-bit content key over the code reachable from its entry, never by
// its address: the same code uploaded anywhere else has another key (the entry is part of it), and
// changed code never finds a stale function. Tables of compiled programs (linked into the runner,
// or returned by a live library) are rows of `Program`; a live library reaches the runner only
// through the `LiveHost` table it is handed.

namespace ps2::vu {

// A compiled program: runs from its entry on the unit's registers and data memory. For code it
// does not handle it calls `interpret(unit, pc)` and returns at once.
using ProgramFn = void (*)(Vu0Regs &r, u8 *mem);

// One row of a program table; a row without a function is skipped.
struct Program {
    u64 key;
    ProgramFn function;
    int unit = 1;  // 0: a VU0 program
};

// The runner functions handed to a live library, in this order.
struct LiveHost {
    void (*interpret)(int unit, u32 pc);
    void (*kick)(int unit, u32 address);
    u32 (*top)();
    u32 (*itop)();
    bool (*stopped)();
};

// Continues the unit's program at pc on the best executor; the caller returns right after.
void interpret(int unit, u32 pc);
// XGKICK: the GIF packet at this quadword of the unit's data memory goes to GIF path 1.
void kick(int unit, u32 address);
// True once the run is halting; long programs poll it.
bool stopped();
// Adds a table's rows to the registry of their unit.
void register_programs(const Program *table, u32 count);

// ---- the lower word of an instruction pair (only an instruction when the upper I bit is clear) --

inline constexpr u32 kUpperI = 1u << 31;
inline constexpr u32 kUpperE = 1u << 30;

inline u32 lower_major(u32 lo) { return lo >> 25; }
// B, BAL, JR, JALR, IBEQ, IBNE, IBLTZ, IBGTZ, IBLEZ, IBGEZ.
inline bool is_branch(u32 lo) {
    const u32 m = lower_major(lo);
    return m == 0x20 || m == 0x21 || m == 0x24 || m == 0x25 || m == 0x28 || m == 0x29 || (m >= 0x2C && m <= 0x2F);
}
// JR and JALR.
inline bool is_jump_register(u32 lo) { return lower_major(lo) == 0x24 || lower_major(lo) == 0x25; }
// B and BAL.
inline bool is_unconditional(u32 lo) { return lower_major(lo) == 0x20 || lower_major(lo) == 0x21; }
// BAL and JALR.
inline bool links(u32 lo) { return lower_major(lo) == 0x21 || lower_major(lo) == 0x25; }
// The target of a branch at pc: pc + 8 plus the signed 11-bit offset in pairs.
inline u32 branch_target(u32 lo, u32 pc, u32 mask) {
    const s32 offset = static_cast<s32>(lo << 21) >> 21;
    return (pc + 8 + static_cast<u32>(offset) * 8) & mask;
}

// The two words of the pair at pc (masked and aligned to the pair).
inline void read_pair(const u8 *code, u32 mask, u32 pc, u32 &lo, u32 &hi) {
    const u32 at = pc & mask & ~7u;
    std::memcpy(&lo, code + at, 4);
    std::memcpy(&hi, code + at + 4, 4);
}

// Whether the pair at pc holds a branch and so does the pair after it (both without the I bit).
inline bool branch_in_delay_slot(const u8 *code, u32 mask, u32 pc) {
    u32 lo, hi, lo2, hi2;
    read_pair(code, mask, pc, lo, hi);
    read_pair(code, mask, pc + 8, lo2, hi2);
    return !(hi & kUpperI) && is_branch(lo) && !(hi2 & kUpperI) && is_branch(lo2);
}

// The pair addresses reachable from entry, ascending: every path runs forward, following branch
// targets (not those of register jumps) and the return address of linking branches, and ends after
// the pair behind an E bit, an unconditional branch or a register jump, at a pair already seen, or
// after 4096 pairs.
inline std::vector<u32> reachable(const u8 *code, u32 mask, u32 entry) {
    constexpr int kWalkLimit = 4096;
    std::vector<bool> seen((static_cast<std::size_t>(mask) + 1) / 8);
    std::vector<u32> work{entry & mask & ~7u};
    std::vector<u32> out;
    while (!work.empty()) {
        u32 pc = work.back();
        work.pop_back();
        bool last = false;  // the pair just listed was the last of this path's delay slot
        for (int n = 0; n < kWalkLimit; ++n) {
            if (seen[pc >> 3]) break;
            seen[pc >> 3] = true;
            out.push_back(pc);
            if (last) break;
            u32 lo, hi;
            read_pair(code, mask, pc, lo, hi);
            if (hi & kUpperE) last = true;
            if (!(hi & kUpperI) && is_branch(lo)) {
                if (!is_jump_register(lo)) work.push_back(branch_target(lo, pc, mask));
                if (links(lo)) work.push_back((pc + 16) & mask);
                if (is_unconditional(lo) || is_jump_register(lo)) last = true;
            }
            pc = (pc + 8) & mask;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The content key: 64-bit FNV-1a from 0xCBF29CE484222325 XOR the entry over, for each pair in
// `pcs` order, its address, lower word and upper word as 4 little-endian bytes each.
inline u64 program_key(const u8 *code, const std::vector<u32> &pcs, u32 entry) {
    u64 h = 0xCBF29CE484222325ull ^ entry;
    const auto feed = [&h](u32 word) {
        for (int b = 0; b < 4; ++b) {
            h ^= (word >> (8 * b)) & 0xFFu;
            h *= 0x100000001B3ull;
        }
    };
    for (const u32 pc : pcs) {
        u32 lo, hi;
        std::memcpy(&lo, code + pc, 4);
        std::memcpy(&hi, code + pc + 4, 4);
        feed(pc);
        feed(lo);
        feed(hi);
    }
    return h;
}

}  // namespace ps2::vu
