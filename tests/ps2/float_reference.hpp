// Independent references for the console's float arithmetic, shared by the float and vector-unit
// tests: exact values of patterns in double precision, the truncating sum and product computed
// from them, and seeded operands that hit zeros, denormals and exponent 255 often.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>

#include "ps2/cpu.hpp"

namespace floatref {

using ps2::s32;
using ps2::u32;
using ps2::u64;

inline constexpr u32 kSign = 0x80000000u;
inline constexpr u32 kAbs = 0x7FFFFFFFu;
inline constexpr u32 kNegZero = 0x80000000u;
inline constexpr u32 kOne = 0x3F800000u;
inline constexpr u32 kMinusOne = 0xBF800000u;
inline constexpr u32 kTwo = 0x40000000u;
inline constexpr u32 kMinusTwo = 0xC0000000u;
inline constexpr u32 kThree = 0x40400000u;
inline constexpr u32 kFour = 0x40800000u;
inline constexpr u32 kMinusFour = 0xC0800000u;
inline constexpr u32 kHalf = 0x3F000000u;

inline u32 bits(float f) { return std::bit_cast<u32>(f); }
inline float flt(u32 x) { return std::bit_cast<float>(x); }
inline int biased(u32 x) { return static_cast<int>((x >> 23) & 0xFF); }

// ---- references -------------------------------------------------------------------------------

// The exact value of a pattern as the bits say, exponent 255 included (no infinities) and
// denormals at their true size.
inline double real(u32 x) {
    const int e = biased(x);
    const double f = static_cast<double>(x & 0x7FFFFFu);
    const double mag = e == 0 ? std::ldexp(f, -149) : std::ldexp(f + 8388608.0, e - 150);
    return (x & kSign) != 0 ? -mag : mag;
}

inline u32 flushed(u32 x) { return biased(x) == 0 ? x & kSign : x; }
inline bool is_zero(u32 x) { return biased(x) == 0; }

// v cut toward zero to 24 significant bits in the console's range: past the largest binade the
// largest magnitude (and *overflow set), below the smallest normal a zero of v's sign.
inline u32 trunc24(double v, bool *overflow = nullptr) {
    const u32 sign = std::signbit(v) ? kSign : 0u;
    if (v == 0) return sign;
    int ex;
    const double m = std::frexp(std::fabs(v), &ex);  // |v| = m * 2^ex, m in [0.5, 1)
    const u32 significand = static_cast<u32>(std::floor(std::ldexp(m, 24)));
    const int e = ex - 1 + 127;
    if (e > 255) {
        if (overflow != nullptr) *overflow = true;
        return sign | kAbs;
    }
    if (e <= 0) return sign;
    return sign | (static_cast<u32>(e) << 23) | (significand & 0x7FFFFFu);
}

// The console's sum: the smaller operand is cut to half a unit of the larger one's last place,
// then the exact sum is truncated.
inline u32 ref_add(u32 a, u32 b, bool *overflow = nullptr) {
    a = flushed(a);
    b = flushed(b);
    if (is_zero(a) && is_zero(b)) return a & b;
    if (is_zero(b)) return a;
    if (is_zero(a)) return b;
    const bool a_big = (a & kAbs) >= (b & kAbs);
    const u32 big = a_big ? a : b;
    const u32 small = a_big ? b : a;
    const double grid = std::ldexp(1.0, biased(big) - 151);
    const double sum = real(big) + std::trunc(real(small) / grid) * grid;  // exact in double
    if (sum == 0) return 0;
    return trunc24(sum, overflow);
}

// The truncated product; with `booth`, an exact product whose second operand has bit 1 of its
// significand set comes out one unit lower.
inline u32 ref_mul(u32 a, u32 b, bool booth, bool *overflow = nullptr) {
    const u32 sign = (a ^ b) & kSign;
    if (is_zero(a) || is_zero(b)) return sign;
    const double p = real(a) * real(b);  // 48 significant bits: exact
    bool over = false;
    u32 r = trunc24(p, &over);
    if (booth && ((b >> 1) & 1) != 0 && !over && real(r) == p) --r;
    if (over && overflow != nullptr) *overflow = true;
    return r;
}

// ---- seeded operands ------------------------------------------------------------------------

class Floats {
public:
    explicit Floats(u64 seed) : rng_(seed) {}

    u32 mantissa() {
        static constexpr u32 kSpecial[] = {0, 0x7FFFFF, 1, 2, 3, 0x400000, 0x7FFFFE};
        if (rng_() % 4 == 0) return kSpecial[rng_() % std::size(kSpecial)];
        return static_cast<u32>(rng_()) & 0x7FFFFFu;
    }

    u32 sign() { return (rng_() & 1) != 0 ? kSign : 0u; }

    // Any pattern: zeros, denormals and exponent 255 turn up often.
    u32 any() {
        const u64 pick = rng_() % 16;
        const int e = pick == 0 ? 0 : (pick == 1 ? 255 : 1 + static_cast<int>(rng_() % 254));
        return sign() | (static_cast<u32>(e) << 23) | mantissa();
    }

    // A pattern whose exponent lies within `spread` of `near`, clamped to 0..255.
    u32 near(u32 other, int spread) {
        int e = biased(other) + static_cast<int>(rng_() % (2 * spread + 1)) - spread;
        e = e < 0 ? 0 : (e > 255 ? 255 : e);
        return sign() | (static_cast<u32>(e) << 23) | mantissa();
    }

    // A normal number with its exponent in [lo, hi].
    u32 normal(int lo, int hi) {
        const int e = lo + static_cast<int>(rng_() % static_cast<u64>(hi - lo + 1));
        return sign() | (static_cast<u32>(e) << 23) | (static_cast<u32>(rng_()) & 0x7FFFFFu);
    }

    s32 integer() {
        static constexpr s32 kSpecial[] = {0, 1, -1, 0x7FFFFFFF, static_cast<s32>(0x80000000u), 16777217, -16777219};
        if (rng_() % 4 == 0) return kSpecial[rng_() % std::size(kSpecial)];
        return static_cast<s32>(static_cast<u32>(rng_()) >> (rng_() % 32));
    }

    u64 next() { return rng_(); }

private:
    std::mt19937_64 rng_;
};

}  // namespace floatref
