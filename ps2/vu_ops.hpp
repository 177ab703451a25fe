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
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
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

// ---- timing -------------------------------------------------------------------------------------
//
// Results of a microprogram become readable a fixed number of cycles after the pair that makes
// them issued: vector lanes and integer registers loaded by ILW/ILWR after 4, the MAC, status and
// clip flags after 4, a quotient after 7 (DIV, SQRT) or 13 (RSQRT). A pair issues one cycle after
// the one before it, or later when something it reads is not ready yet. The interpreters keep the
// cycle of every pending result in ready tables; compiled programs take each pair's stall from a
// plan made ahead of time (`stall_plan`) and keep only the flags and the quotient in a `FlagPipe`.

namespace ps2::vuops {

// The flags and the quotient as a microprogram reads them: a flag read sees the newest value set at
// least four cycles before the current pair, a divide's quotient stays pending until it is due or
// something forces it. One pipe lives for one interpreter run or one compiled call. Compiled
// programs (ahead of time and live) are built against this layout.
struct FlagPipe {
    u32 t = 16;  // the cycle the current pair issued at
    u32 mac_ts[8] = {};
    u32 mac_v[8] = {};
    u32 status_v[8] = {};
    unsigned mh = 0;  // MAC/status entries written; the next one is mh & 7
    u32 clip_ts[8] = {};
    u32 clip_v[8] = {};
    unsigned ch = 0;
    u32 q_value = 0;  // the pending quotient
    u32 q_ready = 0;  // the cycle it arrives
    bool q_pending = false;

    // A fresh pipe whose every history entry holds the registers' flags, old enough to be seen.
    void start(const Vu0Regs &r) {
        *this = FlagPipe{};
        for (int i = 0; i < 8; ++i) {
            mac_v[i] = r.mac;
            status_v[i] = r.status;
            clip_v[i] = r.clip;
        }
    }
    void set_mac(u32 mac, u32 status) { put_mac(t, mac, status); }
    // Visible at once (FSSET's status).
    void force_mac(u32 mac, u32 status) { put_mac(t - 4, mac, status); }
    void set_clip(u32 clip, u32 at) {
        clip_ts[ch & 7] = at;
        clip_v[ch & 7] = clip;
        ++ch;
    }
    u32 mac() const { return mac_v[visible(mac_ts, mh)]; }
    u32 status() const { return status_v[visible(mac_ts, mh)]; }
    u32 clip() const { return clip_v[visible(clip_ts, ch)]; }

    // DIV, SQRT, RSQRT: a quotient still pending lands first; the caller computes the new one into
    // r.q and hands it to `end_q` with the value Q had before.
    u32 begin_q(Vu0Regs &r) {
        flush_q(r);
        return r.q;
    }
    void end_q(Vu0Regs &r, u32 before, u32 latency) {
        q_value = r.q;
        r.q = before;
        q_ready = t + latency;
        q_pending = true;
    }
    // The quotient lands once it is due.
    void sync_q(Vu0Regs &r) {
        if (q_pending && t >= q_ready) flush_q(r);
    }
    // The quotient lands now (WAITQ, the end of a program, a hand-over).
    void flush_q(Vu0Regs &r) {
        if (q_pending) {
            r.q = q_value;
            q_pending = false;
        }
    }

private:
    void put_mac(u32 at, u32 mac, u32 status) {
        mac_ts[mh & 7] = at;
        mac_v[mh & 7] = mac;
        status_v[mh & 7] = status;
        ++mh;
    }
    // The newest of the last eight entries set at least four cycles ago; the oldest when none is.
    unsigned visible(const u32 (&ts)[8], unsigned written) const {
        for (unsigned back = 1; back <= 8; ++back) {
            const unsigned i = (written - back) & 7;
            if (ts[i] + 4 <= t) return i;
        }
        return written & 7;
    }
};

static_assert(std::is_standard_layout_v<FlagPipe> && std::is_trivially_copyable_v<FlagPipe>);
static_assert(offsetof(FlagPipe, t) == 0 && offsetof(FlagPipe, mac_ts) == 4 && offsetof(FlagPipe, mac_v) == 36 &&
                  offsetof(FlagPipe, status_v) == 68 && offsetof(FlagPipe, mh) == 100 &&
                  offsetof(FlagPipe, clip_ts) == 104 && offsetof(FlagPipe, clip_v) == 136 &&
                  offsetof(FlagPipe, ch) == 168 && offsetof(FlagPipe, q_value) == 172 &&
                  offsetof(FlagPipe, q_ready) == 176 && offsetof(FlagPipe, q_pending) == 180 && sizeof(FlagPipe) == 184,
              "compiled microprograms are built against this layout");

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

// The lower instructions whose integer result a branch in the next pair sees at once: ILW, the
// flag instructions other than FCSET and FSSET, and the links of BAL and JALR. After any other
// lower instruction, the next pair's conditional branches read the integer registers from before it.
inline bool branch_delay_exempt(u32 lo) {
    switch (lower_major(lo)) {
        case 0x04:
        case 0x10:
        case 0x12:
        case 0x13:
        case 0x14:
        case 0x16:
        case 0x17:
        case 0x18:
        case 0x1A:
        case 0x1B:
        case 0x1C:
        case 0x21:
        case 0x25: return true;
        default: return false;
    }
}

// ---- what a pair reads and writes --------------------------------------------------------------

// The index of a lower instruction of major 0x40 with funct 0x3C-0x3F, else -1.
inline int lower_special(u32 lo) {
    if (lower_major(lo) != 0x40 || (lo & 0x3F) < 0x3C) return -1;
    return static_cast<int>(((lo >> 6) & 31) * 4 + (lo & 3));
}
// The operation code of an upper word: its funct below 0x3C, else its special index.
inline unsigned upper_code(u32 hi) {
    const unsigned funct = hi & 0x3F;
    return funct < 0x3C ? funct : ((hi >> 6) & 31) * 4 + (hi & 3);
}

// The latency of the divide a pair starts: 7 for DIV and SQRT, 13 for RSQRT, else 0.
inline unsigned q_unit_latency(u32 lo, u32 hi) {
    if (hi & kUpperI) return 0;
    const int index = lower_special(lo);
    return index == 0x38 || index == 0x39 ? 7 : index == 0x3A ? 13 : 0;
}
// WAITQ.
inline bool waits_q(u32 lo, u32 hi) { return !(hi & kUpperI) && lower_major(lo) == 0x40 && (lo & 0x7FF) == 0x3BF; }
// MULq, ADDq, MADDq, SUBq, MSUBq and their ACC forms (the same codes as funct or special index).
inline bool reads_q(u32 hi) {
    const unsigned code = upper_code(hi);
    return code == 0x1C || code == 0x20 || code == 0x21 || code == 0x24 || code == 0x25;
}

// What one pair reads and writes. Lanes are numbered register x 4 + lane (x = 0); VF0 and VI0 are
// never listed, nor the accumulator, whose results are never waited for.
struct VfUse {
    u8 lanes_read[16] = {};
    u8 lanes_written[8] = {};
    u8 nr = 0;
    u8 nw = 0;
    u8 vi_load = 0;  // the integer register an ILW or ILWR loads (0: none)
    u8 q_wait = 0;   // the pair waits for the divide unit
    u8 q_set = 0;    // the latency of a divide it starts (0: none)
    u16 vi_reads = 0;

    // The lanes of a dest-style mask (x is bit 3), x first.
    void read(unsigned reg, unsigned mask) {
        reg &= 31;
        for (unsigned lane = 0; reg != 0 && lane < 4; ++lane)
            if ((mask & (8u >> lane)) && nr < 16) lanes_read[nr++] = static_cast<u8>(reg * 4 + lane);
    }
    void write(unsigned reg, unsigned mask) {
        reg &= 31;
        for (unsigned lane = 0; reg != 0 && lane < 4; ++lane)
            if ((mask & (8u >> lane)) && nw < 8) lanes_written[nw++] = static_cast<u8>(reg * 4 + lane);
    }
    void read_vi(unsigned reg) {
        if (reg & 15) vi_reads |= static_cast<u16>(1u << (reg & 15));
    }
};

inline VfUse vf_use(u32 lo, u32 hi) {
    VfUse u;
    constexpr unsigned kXyz = 14, kW = 1, kXyzw = 15;
    {
        const unsigned dest = (hi >> 21) & 15, ft = (hi >> 16) & 31, fs = (hi >> 11) & 31, fd = (hi >> 6) & 31;
        const unsigned bc = 8u >> (hi & 3);
        const unsigned funct = hi & 0x3F;
        if (funct < 0x3C) {
            if (funct < 0x1C) {  // bc forms
                u.read(fs, dest);
                u.read(ft, bc);
            } else if (funct < 0x28) {  // Q and I forms
                u.read(fs, dest);
            } else if (funct == 0x2E) {  // OPMSUB
                u.read(fs, kXyz);
                u.read(ft, kXyz);
            } else {
                u.read(fs, dest);
                u.read(ft, dest);
            }
            u.write(fd, funct == 0x2E ? kXyz : dest);
        } else {
            const unsigned s = upper_code(hi);
            if (s < 0x10 || (s >= 0x18 && s <= 0x1B)) {  // ACC bc forms
                u.read(fs, dest);
                u.read(ft, bc);
            } else if (s < 0x18 || s == 0x1D) {  // ITOF, FTOI, ABS
                u.read(fs, dest);
                u.write(ft, dest);
            } else if (s == 0x1F) {  // CLIP
                u.read(fs, kXyz);
                u.read(ft, kW);
            } else if (s < 0x28) {  // ACC Q and I forms
                u.read(fs, dest);
            } else if (s == 0x2E) {  // OPMULA
                u.read(fs, kXyz);
                u.read(ft, kXyz);
            } else if (s < 0x2F) {
                u.read(fs, dest);
                u.read(ft, dest);
            }
        }
    }
    if (hi & kUpperI) return u;

    const unsigned it = (lo >> 16) & 15, is = (lo >> 11) & 15;
    const unsigned ft = (lo >> 16) & 31, fs = (lo >> 11) & 31, dest = (lo >> 21) & 15;
    const unsigned fsf = 8u >> ((lo >> 21) & 3), ftf = 8u >> ((lo >> 23) & 3);
    switch (lower_major(lo)) {
        case 0x00:  // LQ
            u.read_vi(is);
            u.write(ft, dest);
            break;
        case 0x01:  // SQ
            u.read_vi(it);
            u.read(fs, dest);
            break;
        case 0x04:  // ILW
            u.read_vi(is);
            u.vi_load = static_cast<u8>(it);
            break;
        case 0x05:  // ISW
        case 0x28:  // IBEQ
        case 0x29:  // IBNE
            u.read_vi(is);
            u.read_vi(it);
            break;
        case 0x08:
        case 0x09:
        case 0x18:
        case 0x1A:
        case 0x1B:
        case 0x24:
        case 0x25:
        case 0x2C:
        case 0x2D:
        case 0x2E:
        case 0x2F: u.read_vi(is); break;
        case 0x40: {
            const int index = lower_special(lo);
            if (index < 0) {
                const unsigned funct = lo & 0x3F;
                if (funct == 0x30 || funct == 0x31 || funct == 0x32 || funct == 0x34 || funct == 0x35) u.read_vi(is);
                if (funct == 0x30 || funct == 0x31 || funct == 0x34 || funct == 0x35) u.read_vi(it);
                break;
            }
            switch (index) {
                case 0x30:  // MOVE
                    u.read(fs, dest);
                    u.write(ft, dest);
                    break;
                case 0x31:  // MR32 reads the lane after each one it writes
                    u.read(fs, ((dest >> 1) | (dest << 3)) & 15);
                    u.write(ft, dest);
                    break;
                case 0x34:  // LQI
                case 0x36:  // LQD
                case 0x3D:  // MFIR
                    u.read_vi(is);
                    u.write(ft, dest);
                    break;
                case 0x35:  // SQI
                case 0x37:  // SQD
                    u.read_vi(it);
                    u.read(fs, dest);
                    break;
                case 0x38:  // DIV
                case 0x3A:  // RSQRT
                    u.read(fs, fsf);
                    u.read(ft, ftf);
                    break;
                case 0x39:  // SQRT
                    u.read(ft, ftf);
                    break;
                case 0x3C:  // MTIR
                case 0x42:  // RINIT
                case 0x43:  // RXOR
                    u.read(fs, fsf);
                    break;
                case 0x3E:  // ILWR
                    u.read_vi(is);
                    u.vi_load = static_cast<u8>(it);
                    break;
                case 0x3F:  // ISWR
                    u.read_vi(is);
                    u.read_vi(it);
                    break;
                case 0x40:  // RNEXT
                case 0x41:  // RGET
                case 0x64:  // MFP
                    u.write(ft, dest);
                    break;
                case 0x6C:  // XGKICK
                    u.read_vi(is);
                    break;
                default:
                    if (index >= 0x70) u.read(fs, kXyzw);  // the EFU
                    break;
            }
            break;
        }
        default: break;
    }
    u.q_set = static_cast<u8>(q_unit_latency(lo, hi));
    u.q_wait = u.q_set != 0 || waits_q(lo, hi);
    return u;
}

// ---- the interpreters' clock ---------------------------------------------------------------------

// The cycle each vector lane's (register x 4 + lane) and each loaded integer register's pending
// result can be read; all 0 at the start of a run.
struct ReadyTables {
    u32 ready[32][4] = {};
    u32 vi_ready[16] = {};
};

// The cycle a pair issues at when the one before it allows cycle: once every lane and integer
// register it reads is ready.
inline u32 issue(const VfUse &use, u32 cycle, const u32 (&ready)[32][4], const u32 (&vi_ready)[16]) {
    for (unsigned i = 0; i < use.nr; ++i) {
        const u32 r = ready[use.lanes_read[i] >> 2][use.lanes_read[i] & 3];
        if (r > cycle) cycle = r;
    }
    for (unsigned n = 1; n < 16; ++n)
        if ((use.vi_reads >> n) & 1 && vi_ready[n] > cycle) cycle = vi_ready[n];
    return cycle;
}
// What a pair issued at cycle writes becomes readable four cycles later.
inline void retire(const VfUse &use, u32 cycle, u32 (&ready)[32][4], u32 (&vi_ready)[16]) {
    for (unsigned i = 0; i < use.nw; ++i) ready[use.lanes_written[i] >> 2][use.lanes_written[i] & 3] = cycle + 4;
    if (use.vi_load) vi_ready[use.vi_load & 15] = cycle + 4;
}
// `issue`, and a pair that waits for the divide unit (WAITQ, DIV, SQRT, RSQRT) also waits for the
// quotient.
inline u32 issue_cycle(const VfUse &use, u32 cycle, const u32 (&ready)[32][4], const u32 (&vi_ready)[16], u32 q_ready) {
    cycle = issue(use, cycle, ready, vi_ready);
    return use.q_wait && q_ready > cycle ? q_ready : cycle;
}
// One pair's clock in an interpreter whose program depends on timing.
inline void clock_pair(vuops::FlagPipe &fl, ReadyTables &rt, const VfUse &use) {
    fl.t = issue_cycle(use, fl.t + 1, rt.ready, rt.vi_ready, fl.q_ready);
    retire(use, fl.t, rt.ready, rt.vi_ready);
}

// ---- the stall plan -------------------------------------------------------------------------------
//
// A compiled program keeps the clock without the ready tables: the state of the pipeline at a pair
// is the number of cycles, counted from the issue of the pair before it, until each pending result
// can be read. Where every path into a pair brings the same state (after forgetting what no pair in
// reach can read), the pair's stall is one number; where paths differ, the plan lists the states,
// the stall in each, and for every edge into the pair the state index that follows from each state
// index before it.

inline constexpr unsigned kPipeVi = 128;  // + integer register number
inline constexpr unsigned kPipeQ = 144;   // the quotient
inline constexpr unsigned kPipeSize = 145;
using PipeState = std::array<u8, kPipeSize>;

// The cycles a pair waits before it issues in this state.
inline unsigned pipe_stall(const PipeState &state, const VfUse &use) {
    unsigned wait = 0;
    for (unsigned i = 0; i < use.nr; ++i)
        if (state[use.lanes_read[i]] > wait) wait = state[use.lanes_read[i]];
    for (unsigned n = 1; n < 16; ++n)
        if ((use.vi_reads >> n) & 1 && state[kPipeVi + n] > wait) wait = state[kPipeVi + n];
    if (use.q_wait && state[kPipeQ] > wait) wait = state[kPipeQ];
    return wait == 0 ? 0 : wait - 1;
}
// The state at the next pair after this one issued with this stall.
inline PipeState pipe_step(const PipeState &state, const VfUse &use, unsigned stall) {
    PipeState next;
    for (unsigned e = 0; e < kPipeSize; ++e) next[e] = state[e] > stall + 1 ? static_cast<u8>(state[e] - stall - 1) : 0;
    for (unsigned i = 0; i < use.nw; ++i) next[use.lanes_written[i]] = 4;
    if (use.vi_load) next[kPipeVi + (use.vi_load & 15)] = 4;
    if (use.q_set) next[kPipeQ] = use.q_set;
    return next;
}

struct StallPlan {
    struct Edge {
        u32 from = 0;
        u32 to = 0;
        std::vector<u8> next;  // for each state index at from, the state index at to
    };
    bool ok = true;  // false: the program has more paths than the plan keeps apart; use nothing else
    bool any_tracked = false;
    unsigned start = 0;  // the state index at the entry
    // Per pair (index pc / 8): the stall (in state 0 when tracked), whether it depends on the
    // path, and then the stall in each state.
    std::vector<u8> stall;
    std::vector<u8> tracked;
    std::vector<std::vector<u8>> by_state;
    std::vector<Edge> edges;  // only edges into tracked pairs

    const Edge *edge(u32 from, u32 to) const {
        for (const Edge &e : edges)
            if (e.from == from && e.to == to) return &e;
        return nullptr;
    }
};

inline constexpr unsigned kMaxStates = 24;
inline constexpr unsigned kMaxSteps = 200000;

// The plan of the program at entry whose reachable pairs are pcs (ascending). The step limit is a
// parameter only so that tests can reach it: a work-list step follows a new state, and with 24
// states per pair a VU1 program has at most 49,152.
inline StallPlan stall_plan(const u8 *code, u32 mask, const std::vector<u32> &pcs, u32 entry,
                            unsigned max_steps = kMaxSteps) {
    struct Slot {
        VfUse use;
        bool present = false;
        bool direct = false;
        u8 nsucc = 0;
        u8 q_distance = 255;
        u32 succ[2] = {};
        u64 reads[3] = {};
        u64 near1[3] = {};
        u64 need[3] = {};
        std::vector<PipeState> states;
        std::size_t done = 0;
    };
    StallPlan plan;
    const u32 slots = (mask + 1) / 8;
    plan.stall.assign(slots, 0);
    plan.tracked.assign(slots, 0);
    plan.by_state.assign(slots, {});
    std::vector<Slot> s(slots);
    entry &= mask & ~7u;
    const auto at = [&](u32 pc) -> Slot & { return s[(pc & mask) >> 3]; };

    for (const u32 pc : pcs) {
        u32 lo, hi;
        read_pair(code, mask, pc, lo, hi);
        Slot &p = at(pc);
        p.use = vf_use(lo, hi);
        p.present = true;
        for (unsigned i = 0; i < p.use.nr; ++i) p.reads[p.use.lanes_read[i] >> 6] |= 1ull << (p.use.lanes_read[i] & 63);
        for (unsigned n = 1; n < 16; ++n)
            if ((p.use.vi_reads >> n) & 1) p.reads[2] |= 1ull << n;  // entry 128 + n
        if (p.use.q_wait) p.q_distance = 0;
    }
    at(entry).direct = true;
    for (const u32 pc : pcs) {
        u32 lo, hi;
        read_pair(code, mask, pc, lo, hi);
        if (!(hi & kUpperI) && is_branch(lo) && !is_jump_register(lo)) at(branch_target(lo, pc, mask)).direct = true;
    }

    // Successors: a delay slot goes where its branch sends it (and on, when the branch may not be
    // taken); the pair after an E bit or a register jump ends the flow. A delay slot that is also an
    // entry or a branch target can be reached without its branch, so its neighbour stays possible.
    for (const u32 pc : pcs) {
        Slot &p = at(pc);
        const u32 prev = (pc - 8) & mask, after = (pc + 8) & mask;
        bool delay_slot = false, continues = true;
        if (at(prev).present) {
            u32 lo, hi;
            read_pair(code, mask, prev, lo, hi);
            const bool op = !(hi & kUpperI);
            if ((hi & kUpperE) || (op && is_jump_register(lo))) {
                delay_slot = true;
                continues = false;
            } else if (op && is_branch(lo)) {
                delay_slot = true;
                continues = !is_unconditional(lo);
                const u32 target = branch_target(lo, prev, mask);
                if (at(target).present) p.succ[p.nsucc++] = target;
            }
        }
        if ((continues || (delay_slot && p.direct)) && at(after).present && !(p.nsucc == 1 && p.succ[0] == after))
            p.succ[p.nsucc++] = after;
    }

    // What the pair and the two after it on any path read: a result is waited for at most four
    // cycles, so nothing further on can see it. And how far the next wait for the quotient is.
    for (const u32 pc : pcs) {
        Slot &p = at(pc);
        for (int w = 0; w < 3; ++w) p.near1[w] = p.reads[w];
        for (unsigned k = 0; k < p.nsucc; ++k)
            for (int w = 0; w < 3; ++w) p.near1[w] |= at(p.succ[k]).reads[w];
    }
    for (const u32 pc : pcs) {
        Slot &p = at(pc);
        for (int w = 0; w < 3; ++w) p.need[w] = p.reads[w];
        for (unsigned k = 0; k < p.nsucc; ++k)
            for (int w = 0; w < 3; ++w) p.need[w] |= at(p.succ[k]).near1[w];
    }
    for (int pass = 0; pass < 12; ++pass)
        for (const u32 pc : pcs) {
            Slot &p = at(pc);
            for (unsigned k = 0; k < p.nsucc; ++k) {
                const unsigned d = at(p.succ[k]).q_distance + 1u;
                if (d < p.q_distance) p.q_distance = static_cast<u8>(d);
            }
        }
    // A quotient lasts at most 13 cycles: with no wait for it within 12 pairs it cannot stall.
    const auto canonical = [](const Slot &p, PipeState state) {
        for (unsigned e = 0; e < kPipeQ; ++e)
            if (!((p.need[e >> 6] >> (e & 63)) & 1)) state[e] = 0;
        if (p.q_distance > 11) state[kPipeQ] = 0;
        return state;
    };
    const auto find = [](const Slot &p, const PipeState &state) -> int {
        for (std::size_t i = 0; i < p.states.size(); ++i)
            if (p.states[i] == state) return static_cast<int>(i);
        return -1;
    };

    std::vector<u32> work;
    const auto reach = [&](u32 pc, const PipeState &state) {
        Slot &p = at(pc);
        if (!p.present) return;
        const PipeState c = canonical(p, state);
        if (find(p, c) >= 0) return;
        if (p.states.size() == kMaxStates) {
            plan.ok = false;
            return;
        }
        p.states.push_back(c);
        work.push_back(pc);
    };
    reach(entry, PipeState{});
    unsigned steps = 0;
    while (!work.empty() && plan.ok) {
        if (steps > max_steps) {
            plan.ok = false;
            break;
        }
        const u32 pc = work.back();
        work.pop_back();
        Slot &p = at(pc);
        while (p.done < p.states.size()) {
            const PipeState state = p.states[p.done++];  // a copy: a loop onto itself grows the list
            const PipeState next = pipe_step(state, p.use, pipe_stall(state, p.use));
            for (unsigned k = 0; k < p.nsucc; ++k) reach(p.succ[k], next);
        }
        ++steps;
    }
    if (!plan.ok) return plan;

    for (const u32 pc : pcs) {
        const Slot &p = at(pc);
        if (p.states.empty()) continue;
        const u32 slot = (pc & mask) >> 3;
        std::vector<u8> stalls;
        for (const PipeState &state : p.states) stalls.push_back(static_cast<u8>(pipe_stall(state, p.use)));
        plan.stall[slot] = stalls[0];
        if (stalls.size() > 1) {
            plan.tracked[slot] = 1;
            plan.any_tracked = true;
            plan.by_state[slot] = stalls;
        }
        for (unsigned k = 0; k < p.nsucc; ++k) {
            const Slot &q = at(p.succ[k]);
            if (q.states.size() < 2) continue;
            StallPlan::Edge e{pc & mask, p.succ[k], {}};
            for (std::size_t i = 0; i < p.states.size(); ++i) {
                const int j = find(q, canonical(q, pipe_step(p.states[i], p.use, stalls[i])));
                if (j < 0) {
                    plan.ok = false;
                    return plan;
                }
                e.next.push_back(static_cast<u8>(j));
            }
            plan.edges.push_back(std::move(e));
        }
    }
    const int start = find(at(entry), PipeState{});
    plan.start = start < 0 ? 0 : static_cast<unsigned>(start);
    return plan;
}

// ---- which quotient an upper instruction reads -------------------------------------------------

enum QRead : u8 { kQDynamic = 0, kQNew = 1, kQOld = 2 };

// For the upper instruction at pc that reads Q, whether the quotient of the nearest divide before
// it has arrived on every path (kQNew), on none (kQOld), or depends on the path (kQDynamic). The
// search walks backwards over at most 4,096 paths; a divide found is timed forwards from the three
// pairs before it in memory.
inline QRead q_read_kind(const u8 *code, u32 mask, u32 pc) {
    constexpr unsigned kBudget = 4096;
    constexpr std::size_t kFar = 15;  // a divide this far back has arrived on any path
    pc &= mask & ~7u;
    u32 lo, hi;
    read_pair(code, mask, pc, lo, hi);
    if (waits_q(lo, hi) || q_unit_latency(lo, hi) != 0) return kQNew;

    std::vector<std::pair<u32, u32>> jumps;  // (target, delay slot) of every branch
    for (u32 a = 0; a <= mask; a += 8) {
        read_pair(code, mask, a, lo, hi);
        if (!(hi & kUpperI) && is_branch(lo) && !is_jump_register(lo))
            jumps.emplace_back(branch_target(lo, a, mask), (a + 8) & mask);
    }
    // The pairs that can run just before y: y - 8 unless the flow ends or jumps after it (the pair
    // before it has the E bit or is an unconditional branch or a register jump), and the delay slot
    // of every branch to y. A delay slot that is also a branch target is entered by the jump too and
    // then falls through; one that holds a divide may be where a program starts.
    const auto predecessors = [&](u32 y) {
        std::vector<u32> out;
        const u32 prev = (y - 8) & mask;
        u32 l, h;
        read_pair(code, mask, y - 16, l, h);
        bool falls = !(h & kUpperE) && !(!(h & kUpperI) && (is_unconditional(l) || is_jump_register(l)));
        for (const auto &[target, slot] : jumps) falls = falls || target == prev;
        read_pair(code, mask, prev, l, h);
        if (falls || q_unit_latency(l, h) != 0) out.push_back(prev);
        for (const auto &[target, slot] : jumps)
            if (target == y) out.push_back(slot);
        return out;
    };
    // The reader's distance in cycles from the divide at the end of a backward path, timed from the
    // three pairs before the divide in memory order, or from the divide alone.
    const auto gap = [&](const std::vector<u32> &path, bool window) {
        ReadyTables rt;
        const u32 d = path.back();
        u32 cycle = 0, divide = 0;
        const auto run = [&](u32 at) {
            u32 l, h;
            read_pair(code, mask, at, l, h);
            const VfUse use = vf_use(l, h);
            cycle = issue(use, cycle + 1, rt.ready, rt.vi_ready);
            retire(use, cycle, rt.ready, rt.vi_ready);
        };
        if (window)
            for (u32 back = 24; back > 0; back -= 8) run((d - back) & mask);
        run(d);
        divide = cycle;
        for (std::size_t i = path.size() - 1; i-- > 0;) run(path[i]);
        return cycle - divide;
    };
    // Whether an earlier quotient may still be on its way at the divide at d (another divide at most
    // 14 pairs before it on some path). The divide, or a WAITQ just before it, then waits for that
    // one, and results of the pairs before it may be ready by the time the pairs after it read them:
    // the reader can be as close to the divide as if nothing before the divide mattered.
    std::vector<std::pair<u32, bool>> held_up;
    const auto may_be_held_up = [&](u32 d) {
        for (const auto &[at, answer] : held_up)
            if (at == d) return answer;
        bool answer = false;
        std::vector<u32> seen, level{d};  // d itself too, when a loop leads back to it
        for (int depth = 0; depth < 14 && !answer && !level.empty(); ++depth) {
            std::vector<u32> next;
            for (const u32 y : level)
                for (const u32 p : predecessors(y)) {
                    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
                    seen.push_back(p);
                    next.push_back(p);
                    u32 l, h;
                    read_pair(code, mask, p, l, h);
                    if (q_unit_latency(l, h) != 0) answer = true;
                }
            level = std::move(next);
        }
        held_up.emplace_back(d, answer);
        return answer;
    };

    bool seen_new = false, seen_old = false;
    unsigned budget = kBudget;
    std::vector<std::vector<u32>> stack{{pc}};
    while (!stack.empty()) {
        if (budget-- == 0) return kQDynamic;
        std::vector<u32> path = std::move(stack.back());
        stack.pop_back();
        const u32 last = path.back();
        read_pair(code, mask, last, lo, hi);
        const unsigned latency = q_unit_latency(lo, hi);
        std::vector<u32> preds;
        if (path.size() > 1 && latency != 0) {
            // Arrived when the reader issues at least `latency` cycles after the divide.
            const u32 far = gap(path, true);
            const u32 near = may_be_held_up(last) ? gap(path, false) : far;
            if (near >= latency)
                seen_new = true;
            else if (far < latency)
                seen_old = true;
            else
                seen_new = seen_old = true;
        } else if (path.size() > 1 && waits_q(lo, hi)) {
            seen_new = true;
        } else if (path.size() > kFar || (preds = predecessors(last)).empty()) {
            seen_new = true;
        } else {
            for (const u32 p : preds) {
                std::vector<u32> longer = path;
                longer.push_back(p);
                stack.push_back(std::move(longer));
            }
        }
        if (seen_new && seen_old) return kQDynamic;
    }
    return seen_old ? kQOld : kQNew;
}

}  // namespace ps2::vu
