// Console floating point: single precision on 32-bit patterns with the console's rules.
//
// The console's float units are not IEEE machines: there is no NaN and no infinity (a biased
// exponent of 255 is just the largest binade and 0x7FFFFFFF the largest magnitude), a pattern
// with exponent 0 counts as a zero of its sign, and sums and products are truncated, not rounded.
// So every float is carried as its bit pattern and the arithmetic is done on sign, exponent and
// 24-bit significand with integers. Host floating point appears only where the result is cut
// back to 24 bits afterwards (the shared divide and roots, fixed-point to float) and as the
// first guess of the EE square root, which integers then correct.
//
// Two layers: the functions of ps2::fp, which the vector units use, and ps2::fp::ee, the EE's
// COP1 unit, which differs in the last bit of some results and reports exceptions in FCR31.
// Everything is inline: generated code folds it into each statement that uses it.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "ps2/cpu.hpp"

// The divide and roots below, and the vector units' fast model built on this header, rely on IEEE
// arithmetic rounded step by step: -ffast-math would let the compiler reorder and fuse it.
#if defined(__FAST_MATH__)
#error "ps2/fpu.hpp needs IEEE floating point: do not build it with -ffast-math"
#endif

namespace ps2::fp {

inline constexpr u32 kSign = 0x80000000u;
inline constexpr u32 kAbs = 0x7FFFFFFFu;
inline constexpr u32 kOne = 0x3F800000u;  // 1.0

// The shared divide and reciprocal root also say whether the divisor (or root operand) was zero.
struct Result {
    u32 value;
    bool invalid;
};

inline int exponent(u32 x) { return static_cast<int>((x >> 23) & 0xFFu); }

// Exponent 0 (zero or denormal) counts as a zero with its sign kept.
inline u32 flush(u32 x) { return exponent(x) == 0 ? x & kSign : x; }

inline u32 mantissa(u32 x) { return (x & 0x7FFFFFu) | 0x800000u; }

// Assembles a pattern; too large gives the largest magnitude, too small the signed zero.
inline u32 pack(u32 sign, int e, u32 m) {
    if (e > 255) return sign | kAbs;
    if (e <= 0) return sign;
    return sign | (static_cast<u32>(e) << 23) | (m & 0x7FFFFFu);
}

// An unpacked operand. `e` is the biased exponent, which a product may carry outside 1..255 until
// it is packed, so that MADD and MSUB can bring it back into range; m == 0 means zero.
struct Value {
    u32 sign;
    int e;
    u32 m;
};

inline Value unpack(u32 x) {
    if (exponent(x) == 0) return {x & kSign, 0, 0};
    return {x & kSign, exponent(x), mantissa(x)};
}

inline Value negated(Value v) { return {v.sign ^ kSign, v.e, v.m}; }

// The shared truncating addition on unpacked values; the exponent is not clamped here.
inline Value add_value(Value a, Value b) {
    if (b.m == 0) return a.m != 0 ? a : Value{a.sign & b.sign, 0, 0};
    if (a.m == 0) return b;
    if (b.e > a.e || (b.e == a.e && b.m > a.m)) {
        const Value swap = a;
        a = b;
        b = swap;
    }
    int e = a.e;
    const int diff = a.e - b.e;
    u32 ma = a.m << 1;
    const u32 mb = diff > 25 ? 0u : (b.m << 1) >> diff;
    if (a.sign != b.sign) {
        ma -= mb;
        if (ma == 0) return {0, 0, 0};
        const int shift = std::countl_zero(ma) - 7;
        ma <<= shift;
        e -= shift;
    } else {
        ma += mb;
        if ((ma & (1u << 25)) != 0) {
            ma >>= 1;
            ++e;
        }
    }
    return {a.sign, e, ma >> 1};
}

// Truncating product, exponent unclamped. The EE multiplier's Booth recoding loses one unit of
// the full product when bit 1 of the second operand's significand is set: an exact product then
// comes out one unit in the last place low (1.0 * 0x3FFFFFFF gives 0x3FFFFFFE, while
// 0x3FFFFFFF * 1.0 gives 0x3FFFFFFF), so operand order matters.
inline Value mul_value(u32 a, u32 b, bool booth = true) {
    const Value x = unpack(a);
    const Value y = unpack(b);
    const u32 sign = x.sign ^ y.sign;
    if (x.m == 0 || y.m == 0) return {sign, 0, 0};
    u64 p = static_cast<u64>(x.m) * y.m;
    if (booth) p -= (y.m >> 1) & 1u;
    int e = x.e + y.e - 127;
    if ((p & (1ull << 47)) != 0) {
        p >>= 24;
        ++e;
    } else {
        p >>= 23;
    }
    return {sign, e, static_cast<u32>(p)};
}

// Truncating sum and product on patterns: too large gives the largest magnitude, too small the
// signed zero (the vector units' rules; no flags).
inline u32 add(u32 a, u32 b) {
    const Value r = add_value(unpack(a), unpack(b));
    return pack(r.sign, r.e, r.m);
}

inline u32 sub(u32 a, u32 b) { return add(a, b ^ kSign); }

inline u32 mul(u32 a, u32 b) {
    const Value r = mul_value(a, b, false);
    return pack(r.sign, r.e, r.m);
}

// Exact widening; exponent 255 is an ordinary (finite) number here too.
inline double to_double(u32 x) {
    const u64 sign = static_cast<u64>(x & kSign) << 32;
    if (exponent(x) == 0) return std::bit_cast<double>(sign);
    const u64 e = static_cast<u64>(exponent(x) - 127 + 1023);
    return std::bit_cast<double>(sign | (e << 52) | (static_cast<u64>(x & 0x7FFFFFu) << 29));
}

// Narrowing by truncation: the low 29 fraction bits of the double are dropped.
inline u32 from_double(double d) {
    const u64 bits = std::bit_cast<u64>(d);
    const u32 sign = static_cast<u32>(bits >> 32) & kSign;
    const int de = static_cast<int>((bits >> 52) & 0x7FFu);
    if (de == 0) return sign;
    return pack(sign, de - 1023 + 127, static_cast<u32>(bits >> 29));
}

// The vector units' divide: a zero divisor (0/0 included) gives the signed largest magnitude.
inline Result div(u32 a, u32 b) {
    a = flush(a);
    b = flush(b);
    const u32 sign = (a ^ b) & kSign;
    if ((b & kAbs) == 0) return {sign | kAbs, true};
    if ((a & kAbs) == 0) return {sign, false};
    return {from_double(to_double(a) / to_double(b)), false};
}

// Root of the absolute value; no flag.
inline u32 sqrt(u32 a) {
    a = flush(a) & kAbs;
    if (a == 0) return 0;
    return from_double(std::sqrt(to_double(a)));
}

// a / sqrt(|b|); the sign is that of a.
inline Result rsqrt(u32 a, u32 b) {
    a = flush(a);
    b = flush(b) & kAbs;
    if (b == 0) return {(a & kSign) | kAbs, true};
    if ((a & kAbs) == 0) return {a & kSign, false};
    return {from_double(to_double(a) / std::sqrt(to_double(b))), false};
}

// Ordering key of the compares and of clipping: sign and magnitude as a signed integer, after
// flushing, so both zeros and all denormals are 0.
inline s32 key(u32 x) {
    x = flush(x);
    const s32 m = static_cast<s32>(x & kAbs);
    return (x & kSign) != 0 ? -m : m;
}

// EE MAX.S and MIN.S compare the raw patterns as signed integers, reversed when both are
// negative; nothing is flushed, so -0 is below +0 and denormals order by their bits. On a tie
// the second operand comes back.
inline u32 max(u32 a, u32 b) {
    const s32 ia = static_cast<s32>(a);
    const s32 ib = static_cast<s32>(b);
    if (ia < 0 && ib < 0) return ia < ib ? a : b;
    return ia > ib ? a : b;
}

inline u32 min(u32 a, u32 b) {
    const s32 ia = static_cast<s32>(a);
    const s32 ib = static_cast<s32>(b);
    if (ia < 0 && ib < 0) return ia > ib ? a : b;
    return ia < ib ? a : b;
}

inline s32 order_key(u32 x) {
    const s32 m = static_cast<s32>(x & kAbs);
    return (x & kSign) != 0 ? -m : m;
}

// VU MAX and MINI: -0 and +0 are equal and the first operand wins a tie; denormals pass through
// bit for bit.
inline u32 vu_max(u32 a, u32 b) { return order_key(a) >= order_key(b) ? a : b; }
inline u32 vu_min(u32 a, u32 b) { return order_key(a) <= order_key(b) ? a : b; }

// Float to 32-bit fixed point with `fraction` fraction bits, truncating toward zero and
// saturating at 0x7FFFFFFF / 0x80000000.
inline u32 to_fixed(u32 x, int fraction) {
    const int ex = exponent(x);
    const int e = ex + fraction;
    if (ex == 0 || e <= 126) return 0;
    if (e >= 158) return (x & kSign) != 0 ? 0x80000000u : 0x7FFFFFFFu;
    const u32 m = mantissa(x);
    const int shift = e - 150;
    const u32 v = shift >= 0 ? m << shift : m >> -shift;
    return (x & kSign) != 0 ? 0u - v : v;
}

// Fixed point to float, truncated to 24 significant bits.
inline u32 from_fixed(s32 v, int fraction) { return from_double(std::ldexp(static_cast<double>(v), -fraction)); }

inline u32 cvt_w_s(u32 x) { return to_fixed(x, 0); }
inline u32 cvt_s_w(u32 v) { return from_fixed(static_cast<s32>(v), 0); }

namespace ee {

// FCR31 flags: each sets a cause bit and its sticky bit. Nothing here clears a bit; the guest
// does that by writing FCR31. Underflow is silent on the console: a signed zero and no flag.
inline constexpr u32 kFlagInvalid = 0x20040u;  // bits 17 and 6
inline constexpr u32 kFlagDivide = 0x10020u;   // bits 16 and 5
inline constexpr u32 kFlagOverflow = 0x8010u;  // bits 15 and 4

inline u32 pack(u32 &fcr, Value v) {
    if (v.m == 0 || v.e <= 0) return v.sign;
    if (v.e > 255) {
        fcr |= kFlagOverflow;
        return v.sign | kAbs;
    }
    return v.sign | (static_cast<u32>(v.e) << 23) | (v.m & 0x7FFFFFu);
}

inline u32 add(u32 &fcr, u32 a, u32 b) { return pack(fcr, add_value(unpack(a), unpack(b))); }
inline u32 sub(u32 &fcr, u32 a, u32 b) { return pack(fcr, add_value(unpack(a), negated(unpack(b)))); }
inline u32 mul(u32 &fcr, u32 a, u32 b) { return pack(fcr, mul_value(a, b)); }

// The product enters the sum with its exponent unclamped, so overflow is judged on the sum alone.
inline u32 madd(u32 &fcr, u32 acc, u32 a, u32 b) { return pack(fcr, add_value(unpack(acc), mul_value(a, b))); }
inline u32 msub(u32 &fcr, u32 acc, u32 a, u32 b) { return pack(fcr, add_value(unpack(acc), negated(mul_value(a, b)))); }

// Quotient of two non-zero values, rounded to nearest with ties to even (the EE's divider rounds,
// unlike its adder and multiplier).
inline u32 divide(u32 &fcr, u32 a, u32 b) {
    const Value x = unpack(a);
    const Value y = unpack(b);
    const u64 num = static_cast<u64>(x.m) << 25;
    u64 q = num / y.m;
    bool sticky = num % y.m != 0;
    int e = x.e - y.e + 127;
    int drop = 2;
    if (q < (1ull << 25)) {
        drop = 1;
        --e;
    }
    const bool half = ((q >> (drop - 1)) & 1u) != 0;
    sticky = sticky || (q & ((1ull << (drop - 1)) - 1)) != 0;
    q >>= drop;
    if (half && (sticky || (q & 1u) != 0)) ++q;
    if ((q & (1ull << 24)) != 0) {
        q >>= 1;
        ++e;
    }
    return pack(fcr, Value{x.sign ^ y.sign, e, static_cast<u32>(q)});
}

inline u32 div(u32 &fcr, u32 a, u32 b) {
    a = flush(a);
    b = flush(b);
    const u32 sign = (a ^ b) & kSign;
    if ((b & kAbs) == 0) {
        fcr |= (a & kAbs) != 0 ? kFlagDivide : kFlagInvalid;
        return sign | kAbs;
    }
    if ((a & kAbs) == 0) return sign;
    return divide(fcr, a, b);
}

// Square root of the absolute value, rounded to nearest; a negative operand (not -0 or a
// negative denormal) raises invalid. The double root is only a first guess: the integer root of
// the scaled significand is exact.
inline u32 sqrt(u32 &fcr, u32 x) {
    if ((x & kSign) != 0 && exponent(x) != 0) fcr |= kFlagInvalid;
    x = flush(x) & kAbs;
    if (x == 0) return 0;
    const int e = exponent(x) - 127;
    const u64 n = static_cast<u64>(mantissa(x)) << ((e & 1) != 0 ? 24 : 23);
    u64 r = static_cast<u64>(std::sqrt(static_cast<double>(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    if (n - r * r > r) ++r;  // the root lies at or above r + 1/2 (it is never exactly there)
    int re = (e >> 1) + 127;
    if ((r & (1ull << 24)) != 0) {
        r >>= 1;
        ++re;
    }
    return fp::pack(0, re, static_cast<u32>(r));
}

// a / sqrt(|b|): the reciprocal of the rounded root, rounded, then multiplied with a by the
// truncating multiplier without the Booth loss. The sign of b plays no part in the zero case.
inline u32 rsqrt(u32 &fcr, u32 a, u32 b) {
    a = flush(a);
    b = flush(b);
    if ((b & kAbs) == 0) {
        fcr |= (a & kAbs) != 0 ? kFlagDivide : kFlagInvalid;
        return (a & kSign) | kAbs;
    }
    const u32 root = sqrt(fcr, b);
    if ((a & kAbs) == 0) return a & kSign;
    const u32 reciprocal = divide(fcr, kOne, root);
    return pack(fcr, mul_value(a, reciprocal, false));
}

}  // namespace ee
}  // namespace ps2::fp
