// Multimedia (MMI) and multiply/divide arithmetic that generated code calls.
//
// Every instruction of the R5900's 128-bit multimedia set and of its two-pipe multiply/divide unit
// becomes one call of a function here on whole registers, or on HI and LO of the Cpu. The functions
// are inline and stateless so that each code unit, and each library built while the game runs,
// carries its own copy. Lane 0 is the least significant lane of a register; HI and LO hold pipe 0
// in doubleword 0 (words 0 and 1) and pipe 1 in doubleword 1 (words 2 and 3).
//
// A lane or unary operation computes its whole result into a local register before it stores it,
// so the destination may be one of the sources. Host arithmetic is chosen so that nothing overflows
// a signed type or shifts past its width: the console wraps or saturates, C++ must not misbehave.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ps2/cpu.hpp"

namespace ps2::mmi {

// ---- support ---------------------------------------------------------------------------------

// Saturating lane arithmetic: both operands widened to 64 bits (signed lanes signed, unsigned
// lanes unsigned) and the result clamped to the lane type's range.
template <class T>
inline T sat_add(T a, T b) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 4);
    if constexpr (std::is_signed_v<T>) {
        const s64 r = static_cast<s64>(a) + static_cast<s64>(b);
        if (r > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
        if (r < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
        return static_cast<T>(r);
    } else {
        const u64 r = static_cast<u64>(a) + static_cast<u64>(b);
        return r > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(r);
    }
}

template <class T>
inline T sat_sub(T a, T b) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 4);
    if constexpr (std::is_signed_v<T>) {
        const s64 r = static_cast<s64>(a) - static_cast<s64>(b);
        if (r > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
        if (r < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
        return static_cast<T>(r);
    } else {
        // An unsigned difference that would go below zero stops at zero.
        return a > b ? static_cast<T>(a - b) : T{0};
    }
}

// 32 bits sign-extended to 64, as every 32-bit result reaches a doubleword of HI, LO or a register.
inline u64 sext32(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }

inline s32 sat32(s64 v) {
    if (v > std::numeric_limits<s32>::max()) return std::numeric_limits<s32>::max();
    if (v < std::numeric_limits<s32>::min()) return std::numeric_limits<s32>::min();
    return static_cast<s32>(v);
}

inline s16 sat16(s32 v) {
    if (v > std::numeric_limits<s16>::max()) return std::numeric_limits<s16>::max();
    if (v < std::numeric_limits<s16>::min()) return std::numeric_limits<s16>::min();
    return static_cast<s16>(v);
}

// The bits below bit 31 that equal bit 31, counted from the top: 0 to 31 (PLZCW).
inline u32 leading_sign_bits(u32 x) {
    const u32 y = (x & 0x80000000u) != 0 ? ~x : x;
    return static_cast<u32>(std::countl_zero(y)) - 1u;
}

// One pipe of the multiply/divide unit: the low 32 bits of `value` go to LO, the high 32 bits to
// HI, each sign-extended into the pipe's doubleword.
inline void set_hilo(u64 &hi, u64 &lo, u64 value) {
    lo = sext32(static_cast<u32>(value));
    hi = sext32(static_cast<u32>(value >> 32));
}
inline void set_hilo(Cpu &c, int pipe, u64 value) { set_hilo(c.hi.d[pipe & 1], c.lo.d[pipe & 1], value); }

// The 64-bit accumulator of a pipe: HI's low word above LO's low word (the upper words, which
// normally hold their sign extension, take no part).
inline u64 hilo(const Cpu &c, int pipe) {
    return (static_cast<u64>(c.hi.w[2 * (pipe & 1)]) << 32) | c.lo.w[2 * (pipe & 1)];
}

// ---- lane operations (d, s, t) ------------------------------------------------------------------

#define PS2_LANES(name, view, T, n, expr)                               \
    inline void name(Reg128 &d, const Reg128 &s, const Reg128 &t) {     \
        Reg128 r;                                                       \
        for (int i = 0; i < (n); ++i) r.view[i] = static_cast<T>(expr); \
        d = r;                                                          \
    }

// Wrapping sums and differences (narrow lanes are promoted to int and cut back).
PS2_LANES(paddw, w, u32, 4, s.w[i] + t.w[i])
PS2_LANES(psubw, w, u32, 4, s.w[i] - t.w[i])
PS2_LANES(paddh, h, u16, 8, s.h[i] + t.h[i])
PS2_LANES(psubh, h, u16, 8, s.h[i] - t.h[i])
PS2_LANES(paddb, b, u8, 16, s.b[i] + t.b[i])
PS2_LANES(psubb, b, u8, 16, s.b[i] - t.b[i])

// Saturating, signed and unsigned.
PS2_LANES(paddsw, sw, s32, 4, sat_add(s.sw[i], t.sw[i]))
PS2_LANES(psubsw, sw, s32, 4, sat_sub(s.sw[i], t.sw[i]))
PS2_LANES(paddsh, sh, s16, 8, sat_add(s.sh[i], t.sh[i]))
PS2_LANES(psubsh, sh, s16, 8, sat_sub(s.sh[i], t.sh[i]))
PS2_LANES(paddsb, sb, s8, 16, sat_add(s.sb[i], t.sb[i]))
PS2_LANES(psubsb, sb, s8, 16, sat_sub(s.sb[i], t.sb[i]))
PS2_LANES(padduw, w, u32, 4, sat_add(s.w[i], t.w[i]))
PS2_LANES(psubuw, w, u32, 4, sat_sub(s.w[i], t.w[i]))
PS2_LANES(padduh, h, u16, 8, sat_add(s.h[i], t.h[i]))
PS2_LANES(psubuh, h, u16, 8, sat_sub(s.h[i], t.h[i]))
PS2_LANES(paddub, b, u8, 16, sat_add(s.b[i], t.b[i]))
PS2_LANES(psubub, b, u8, 16, sat_sub(s.b[i], t.b[i]))

// Compares give all ones or zero per lane; "greater" is signed.
PS2_LANES(pcgtw, w, u32, 4, s.sw[i] > t.sw[i] ? 0xFFFFFFFFu : 0u)
PS2_LANES(pcgth, h, u16, 8, s.sh[i] > t.sh[i] ? 0xFFFFu : 0u)
PS2_LANES(pcgtb, b, u8, 16, s.sb[i] > t.sb[i] ? 0xFFu : 0u)
PS2_LANES(pceqw, w, u32, 4, s.w[i] == t.w[i] ? 0xFFFFFFFFu : 0u)
PS2_LANES(pceqh, h, u16, 8, s.h[i] == t.h[i] ? 0xFFFFu : 0u)
PS2_LANES(pceqb, b, u8, 16, s.b[i] == t.b[i] ? 0xFFu : 0u)

PS2_LANES(pmaxw, sw, s32, 4, s.sw[i] > t.sw[i] ? s.sw[i] : t.sw[i])
PS2_LANES(pminw, sw, s32, 4, s.sw[i] < t.sw[i] ? s.sw[i] : t.sw[i])
PS2_LANES(pmaxh, sh, s16, 8, s.sh[i] > t.sh[i] ? s.sh[i] : t.sh[i])
PS2_LANES(pminh, sh, s16, 8, s.sh[i] < t.sh[i] ? s.sh[i] : t.sh[i])

// Lower four halfwords subtract, upper four add.
PS2_LANES(padsbh, h, u16, 8, i < 4 ? s.h[i] - t.h[i] : s.h[i] + t.h[i])

PS2_LANES(pand, d, u64, 2, s.d[i] & t.d[i])
PS2_LANES(por, d, u64, 2, s.d[i] | t.d[i])
PS2_LANES(pxor, d, u64, 2, s.d[i] ^ t.d[i])
PS2_LANES(pnor, d, u64, 2, ~(s.d[i] | t.d[i]))

// Interleaves: even result lanes from t, odd ones from s, taken from the lower or upper half.
PS2_LANES(pextlw, w, u32, 4, (i & 1) ? s.w[i >> 1] : t.w[i >> 1])
PS2_LANES(pextuw, w, u32, 4, (i & 1) ? s.w[2 + (i >> 1)] : t.w[2 + (i >> 1)])
PS2_LANES(pextlh, h, u16, 8, (i & 1) ? s.h[i >> 1] : t.h[i >> 1])
PS2_LANES(pextuh, h, u16, 8, (i & 1) ? s.h[4 + (i >> 1)] : t.h[4 + (i >> 1)])
PS2_LANES(pextlb, b, u8, 16, (i & 1) ? s.b[i >> 1] : t.b[i >> 1])
PS2_LANES(pextub, b, u8, 16, (i & 1) ? s.b[8 + (i >> 1)] : t.b[8 + (i >> 1)])

// Packs: the even lanes of t fill the lower half, the even lanes of s the upper half.
PS2_LANES(ppacw, w, u32, 4, i < 2 ? t.w[2 * i] : s.w[2 * (i - 2)])
PS2_LANES(ppach, h, u16, 8, i < 4 ? t.h[2 * i] : s.h[2 * (i - 4)])
PS2_LANES(ppacb, b, u8, 16, i < 8 ? t.b[2 * i] : s.b[2 * (i - 8)])

PS2_LANES(pinth, h, u16, 8, (i & 1) ? s.h[4 + (i >> 1)] : t.h[i >> 1])
PS2_LANES(pinteh, h, u16, 8, (i & 1) ? s.h[i - 1] : t.h[i])
PS2_LANES(pcpyld, d, u64, 2, i == 0 ? t.d[0] : s.d[0])
PS2_LANES(pcpyud, d, u64, 2, i == 0 ? s.d[1] : t.d[1])

#undef PS2_LANES

// ---- unary operations (d, t) --------------------------------------------------------------------

#define PS2_UNARY(name, view, T, n, expr)                               \
    inline void name(Reg128 &d, const Reg128 &t) {                      \
        Reg128 r;                                                       \
        for (int i = 0; i < (n); ++i) r.view[i] = static_cast<T>(expr); \
        d = r;                                                          \
    }

// The most negative value has no positive counterpart and saturates.
PS2_UNARY(pabsw, sw, s32, 4,
          t.sw[i] == std::numeric_limits<s32>::min() ? std::numeric_limits<s32>::max()
                                                     : (t.sw[i] < 0 ? -t.sw[i] : t.sw[i]))
PS2_UNARY(pabsh, sh, s16, 8, t.sh[i] < 0 ? sat16(-static_cast<s32>(t.sh[i])) : t.sh[i])

// Halfword shuffles within each 64-bit half; the lane index formulas keep bit 2 (the half).
PS2_UNARY(pcpyh, h, u16, 8, t.h[i & 4])
PS2_UNARY(pexch, h, u16, 8, t.h[(i & 4) | ((i & 1) << 1) | ((i & 2) >> 1)])  // lanes 1 and 2 swap
PS2_UNARY(pexeh, h, u16, 8, t.h[(i & 1) ? i : i ^ 2])                        // lanes 0 and 2 swap
PS2_UNARY(prevh, h, u16, 8, t.h[i ^ 3])
PS2_UNARY(pexcw, w, u32, 4, t.w[((i & 1) << 1) | ((i & 2) >> 1)])  // words 1 and 2 swap
PS2_UNARY(pexew, w, u32, 4, t.w[(i & 1) ? i : i ^ 2])              // words 0 and 2 swap
PS2_UNARY(prot3w, w, u32, 4, t.w[i == 3 ? 3 : (i + 1) % 3])

// 1-5-5-5 colour in the low halfword to one 8-bit channel per byte, and back.
PS2_UNARY(pext5, w, u32, 4,
          ((t.w[i] & 0x1Fu) << 3) | (((t.w[i] >> 5) & 0x1Fu) << 11) | (((t.w[i] >> 10) & 0x1Fu) << 19) |
              (((t.w[i] >> 15) & 1u) << 31))
PS2_UNARY(ppac5, w, u32, 4,
          ((t.w[i] >> 3) & 0x1Fu) | (((t.w[i] >> 11) & 0x1Fu) << 5) | (((t.w[i] >> 19) & 0x1Fu) << 10) |
              (((t.w[i] >> 31) & 1u) << 15))

#undef PS2_UNARY

// ---- shifts ---------------------------------------------------------------------------------

// Shifts by an immediate use only the bits that fit the lane: sa & 15 for halfwords, sa & 31 for
// words. Right shifts of signed lanes are arithmetic.
inline void psllh(Reg128 &d, const Reg128 &t, u32 sa) {
    const u32 n = sa & 15u;
    for (int i = 0; i < 8; ++i) d.h[i] = static_cast<u16>(static_cast<u32>(t.h[i]) << n);
}
inline void psrlh(Reg128 &d, const Reg128 &t, u32 sa) {
    const u32 n = sa & 15u;
    for (int i = 0; i < 8; ++i) d.h[i] = static_cast<u16>(t.h[i] >> n);
}
inline void psrah(Reg128 &d, const Reg128 &t, u32 sa) {
    const u32 n = sa & 15u;
    for (int i = 0; i < 8; ++i) d.sh[i] = static_cast<s16>(t.sh[i] >> n);
}
inline void psllw(Reg128 &d, const Reg128 &t, u32 sa) {
    const u32 n = sa & 31u;
    for (int i = 0; i < 4; ++i) d.w[i] = t.w[i] << n;
}
inline void psrlw(Reg128 &d, const Reg128 &t, u32 sa) {
    const u32 n = sa & 31u;
    for (int i = 0; i < 4; ++i) d.w[i] = t.w[i] >> n;
}
inline void psraw(Reg128 &d, const Reg128 &t, u32 sa) {
    const u32 n = sa & 31u;
    for (int i = 0; i < 4; ++i) d.sw[i] = t.sw[i] >> n;
}

// Variable shifts: only words 0 and 2 of t move, by the amounts in words 0 and 2 of s; each
// 32-bit result fills its doubleword sign-extended.
inline void psllvw(Reg128 &d, const Reg128 &s, const Reg128 &t) {
    const u64 lo = sext32(t.w[0] << (s.w[0] & 31u));
    const u64 hi = sext32(t.w[2] << (s.w[2] & 31u));
    d.d[0] = lo;
    d.d[1] = hi;
}
inline void psrlvw(Reg128 &d, const Reg128 &s, const Reg128 &t) {
    const u64 lo = sext32(t.w[0] >> (s.w[0] & 31u));
    const u64 hi = sext32(t.w[2] >> (s.w[2] & 31u));
    d.d[0] = lo;
    d.d[1] = hi;
}
inline void psravw(Reg128 &d, const Reg128 &s, const Reg128 &t) {
    const u64 lo = sext32(static_cast<u32>(t.sw[0] >> (s.w[0] & 31u)));
    const u64 hi = sext32(static_cast<u32>(t.sw[2] >> (s.w[2] & 31u)));
    d.d[0] = lo;
    d.d[1] = hi;
}

// PLZCW counts in words 0 and 1 only; words 2 and 3 of d keep what they held.
inline void plzcw(Reg128 &d, const Reg128 &s) {
    const u32 w0 = leading_sign_bits(s.w[0]);
    const u32 w1 = leading_sign_bits(s.w[1]);
    d.w[0] = w0;
    d.w[1] = w1;
}

// Funnel shift: the 32 bytes t (low) then s (high); d takes the 16 starting at byte sa & 15.
inline void qfsrv(Reg128 &d, const Reg128 &s, const Reg128 &t, u32 sa) {
    const u32 n = sa & 15u;
    Reg128 r;
    for (u32 i = 0; i < 16; ++i) {
        const u32 k = n + i;
        r.b[i] = k < 16 ? t.b[k] : s.b[k - 16];
    }
    d = r;
}

// ---- multiply and divide, one pipe ----------------------------------------------------------

inline u64 signed_product(u32 s, u32 t) {
    return static_cast<u64>(static_cast<s64>(static_cast<s32>(s)) * static_cast<s64>(static_cast<s32>(t)));
}

inline void mult(Cpu &c, int pipe, u32 s, u32 t) { set_hilo(c, pipe, signed_product(s, t)); }

inline void multu(Cpu &c, int pipe, u32 s, u32 t) { set_hilo(c, pipe, static_cast<u64>(s) * t); }

// The same into a loop's copies of pipe 0's HI and LO (recomp/codegen/loops.cpp).
inline void mult(u64 &hi, u64 &lo, u32 s, u32 t) { set_hilo(hi, lo, signed_product(s, t)); }
inline void multu(u64 &hi, u64 &lo, u32 s, u32 t) { set_hilo(hi, lo, static_cast<u64>(s) * t); }

inline void madd(Cpu &c, int pipe, u32 s, u32 t) {
    set_hilo(c, pipe, hilo(c, pipe) + signed_product(s, t));  // wraps in 64 bits
}

inline void maddu(Cpu &c, int pipe, u32 s, u32 t) { set_hilo(c, pipe, hilo(c, pipe) + static_cast<u64>(s) * t); }

// Signed division never traps on the console. A zero divisor leaves the dividend in HI and
// -1 (or 1 for a negative dividend) in LO; -2^31 / -1 wraps to -2^31 with remainder 0. Both
// cases are answered before the host divides, where they would be undefined.
inline void div(Cpu &c, int pipe, u32 s, u32 t) {
    const s32 n = static_cast<s32>(s);
    const s32 m = static_cast<s32>(t);
    s32 q;
    s32 r;
    if (m == 0) {
        q = n < 0 ? 1 : -1;
        r = n;
    } else if (n == std::numeric_limits<s32>::min() && m == -1) {
        q = n;
        r = 0;
    } else {
        q = n / m;
        r = n % m;
    }
    c.lo.d[pipe & 1] = sext32(static_cast<u32>(q));
    c.hi.d[pipe & 1] = sext32(static_cast<u32>(r));
}

inline void divu(Cpu &c, int pipe, u32 s, u32 t) {
    const u32 q = t == 0 ? 0xFFFFFFFFu : s / t;
    const u32 r = t == 0 ? s : s % t;
    c.lo.d[pipe & 1] = sext32(q);
    c.hi.d[pipe & 1] = sext32(r);
}

// ---- parallel multiply and divide (pipe k uses words 2k of s and t) -------------------------

inline void pmultw(Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) {
    s64 p[2];
    for (int k = 0; k < 2; ++k) p[k] = static_cast<s64>(s.sw[2 * k]) * static_cast<s64>(t.sw[2 * k]);
    for (int k = 0; k < 2; ++k) set_hilo(c, k, static_cast<u64>(p[k]));
    d.sd[0] = p[0];
    d.sd[1] = p[1];
}

inline void pmultuw(Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) {
    u64 p[2];
    for (int k = 0; k < 2; ++k) p[k] = static_cast<u64>(s.w[2 * k]) * t.w[2 * k];
    for (int k = 0; k < 2; ++k) set_hilo(c, k, p[k]);
    d.d[0] = p[0];
    d.d[1] = p[1];
}

inline void pmaddw(Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t, bool subtract) {
    u64 acc[2];
    for (int k = 0; k < 2; ++k) {
        const u64 p = static_cast<u64>(static_cast<s64>(s.sw[2 * k]) * static_cast<s64>(t.sw[2 * k]));
        acc[k] = subtract ? hilo(c, k) - p : hilo(c, k) + p;  // wraps in 64 bits
    }
    for (int k = 0; k < 2; ++k) set_hilo(c, k, acc[k]);
    d.d[0] = acc[0];
    d.d[1] = acc[1];
}

inline void pmadduw(Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) {
    u64 acc[2];
    for (int k = 0; k < 2; ++k) acc[k] = hilo(c, k) + static_cast<u64>(s.w[2 * k]) * t.w[2 * k];
    for (int k = 0; k < 2; ++k) set_hilo(c, k, acc[k]);
    d.d[0] = acc[0];
    d.d[1] = acc[1];
}

inline void pdivw(Cpu &c, const Reg128 &s, const Reg128 &t) {
    const u32 n0 = s.w[0], n1 = s.w[2], m0 = t.w[0], m1 = t.w[2];
    div(c, 0, n0, m0);
    div(c, 1, n1, m1);
}

inline void pdivuw(Cpu &c, const Reg128 &s, const Reg128 &t) {
    const u32 n0 = s.w[0], n1 = s.w[2], m0 = t.w[0], m1 = t.w[2];
    divu(c, 0, n0, m0);
    divu(c, 1, n1, m1);
}

// Each word of s divided by the halfword t.h0; the remainder keeps only 16 bits, sign-extended.
inline void pdivbw(Cpu &c, const Reg128 &s, const Reg128 &t) {
    const s32 m = t.sh[0];
    s32 q[4];
    s32 r[4];
    for (int i = 0; i < 4; ++i) {
        const s32 n = s.sw[i];
        if (m == 0) {
            q[i] = n < 0 ? 1 : -1;
            r[i] = n;
        } else if (n == std::numeric_limits<s32>::min() && m == -1) {
            q[i] = n;
            r[i] = 0;
        } else {
            q[i] = n / m;
            r[i] = static_cast<s16>(n % m);
        }
    }
    for (int i = 0; i < 4; ++i) {
        c.lo.sw[i] = q[i];
        c.hi.sw[i] = r[i];
    }
}

// Eight halfword products; LO words 0-3 take lanes 0, 1, 4, 5 and HI words 0-3 lanes 2, 3, 6, 7.
// Mode 0 stores, 1 adds, 2 subtracts, each wrapping in 32 bits. d gets LO.w0, HI.w0, LO.w2, HI.w2.
inline void pmulth(Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t, u32 mode) {
    static constexpr int kLoLane[4] = {0, 1, 4, 5};
    static constexpr int kHiLane[4] = {2, 3, 6, 7};
    u32 p[8];
    for (int i = 0; i < 8; ++i) p[i] = static_cast<u32>(static_cast<s32>(s.sh[i]) * static_cast<s32>(t.sh[i]));
    u32 lo[4];
    u32 hi[4];
    for (int k = 0; k < 4; ++k) {
        const u32 pl = p[kLoLane[k]];
        const u32 ph = p[kHiLane[k]];
        switch (mode) {
            case 1:
                lo[k] = c.lo.w[k] + pl;
                hi[k] = c.hi.w[k] + ph;
                break;
            case 2:
                lo[k] = c.lo.w[k] - pl;
                hi[k] = c.hi.w[k] - ph;
                break;
            default:
                lo[k] = pl;
                hi[k] = ph;
                break;
        }
    }
    for (int k = 0; k < 4; ++k) {
        c.lo.w[k] = lo[k];
        c.hi.w[k] = hi[k];
    }
    d.w[0] = lo[0];
    d.w[1] = hi[0];
    d.w[2] = lo[2];
    d.w[3] = hi[2];
}

// Horizontal multiply-add of halfword pairs (k, k + 1): LO.d0 from lanes 0-1, HI.d0 from 2-3,
// LO.d1 from 4-5, HI.d1 from 6-7. The low word is p[k+1] + p[k] and the high word p[k+1]; with
// subtract, p[k+1] - p[k] and the inverted p[k+1]. This is the console's own behaviour, high
// words included, and is kept as it is.
inline void phmadh(Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t, bool subtract) {
    u32 p[8];
    for (int i = 0; i < 8; ++i) p[i] = static_cast<u32>(static_cast<s32>(s.sh[i]) * static_cast<s32>(t.sh[i]));
    u32 low[4];
    u32 high[4];
    for (int j = 0; j < 4; ++j) {
        const u32 first = p[2 * j];
        const u32 second = p[2 * j + 1];
        low[j] = subtract ? second - first : second + first;
        high[j] = subtract ? ~second : second;
    }
    // Pair j = 0 and 2 go to LO's doublewords 0 and 1, pairs 1 and 3 to HI's.
    c.lo.w[0] = low[0];
    c.lo.w[1] = high[0];
    c.hi.w[0] = low[1];
    c.hi.w[1] = high[1];
    c.lo.w[2] = low[2];
    c.lo.w[3] = high[2];
    c.hi.w[2] = low[3];
    c.hi.w[3] = high[3];
    d.w[0] = low[0];
    d.w[1] = low[1];
    d.w[2] = low[2];
    d.w[3] = low[3];
}

// ---- moves between HI/LO and a register -----------------------------------------------------

inline void pmfhl(Cpu &c, Reg128 &d, u32 mode) {
    const Reg128 lo = c.lo;
    const Reg128 hi = c.hi;
    Reg128 r;
    switch (mode) {
        case 0:  // LW
            r.w[0] = lo.w[0];
            r.w[1] = hi.w[0];
            r.w[2] = lo.w[2];
            r.w[3] = hi.w[2];
            break;
        case 1:  // UW
            r.w[0] = lo.w[1];
            r.w[1] = hi.w[1];
            r.w[2] = lo.w[3];
            r.w[3] = hi.w[3];
            break;
        case 2:  // SLW: the 64-bit value of each pipe saturated to 32 bits
            for (int k = 0; k < 2; ++k) {
                const s64 v = static_cast<s64>((static_cast<u64>(hi.w[2 * k]) << 32) | lo.w[2 * k]);
                r.sd[k] = sat32(v);
            }
            break;
        case 3:  // LH
            r.h[0] = lo.h[0];
            r.h[1] = lo.h[2];
            r.h[2] = hi.h[0];
            r.h[3] = hi.h[2];
            r.h[4] = lo.h[4];
            r.h[5] = lo.h[6];
            r.h[6] = hi.h[4];
            r.h[7] = hi.h[6];
            break;
        default:  // SH
            r.sh[0] = sat16(lo.sw[0]);
            r.sh[1] = sat16(lo.sw[1]);
            r.sh[2] = sat16(hi.sw[0]);
            r.sh[3] = sat16(hi.sw[1]);
            r.sh[4] = sat16(lo.sw[2]);
            r.sh[5] = sat16(lo.sw[3]);
            r.sh[6] = sat16(hi.sw[2]);
            r.sh[7] = sat16(hi.sw[3]);
            break;
    }
    d = r;
}

// PMTHL (LW): words 1 and 3 of HI and LO keep what they held.
inline void pmthl(Cpu &c, const Reg128 &s) {
    const u32 w0 = s.w[0], w1 = s.w[1], w2 = s.w[2], w3 = s.w[3];
    c.lo.w[0] = w0;
    c.hi.w[0] = w1;
    c.lo.w[2] = w2;
    c.hi.w[2] = w3;
}

}  // namespace ps2::mmi
