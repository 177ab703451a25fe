// Vector units as the EE sees them: their memories, microprogram control, and the exact value model
// of their arithmetic, which generated code uses for COP2 macro instructions and the reference
// interpreter for microprograms.
//
// The vector units compute on 32-bit floats that are not IEEE numbers: there are no infinities or
// NaNs (exponent 255 is the largest binade), a pattern with exponent 0 reads as a zero of its sign,
// and the adder and multiplier truncate. The exact model carries every value as its bit pattern
// and takes each sum, product, quotient and root from ps2::fp, so it gives the console's bits.
// ps2/vu_ops.hpp holds the fast model (host single precision with a fix-up of every input and
// output) that compiled microprograms use.
//
// Every operation computes its results into locals and stores them last, so a destination may be
// one of the sources. Register numbers are masked to their field (5 bits, 4 for VI), so no number
// reaches outside the register file.
#pragma once

#include <cstdint>

#include "ps2/cpu.hpp"
#include "ps2/fpu.hpp"

namespace ps2 {

// The vector units' memories: VU0 code 4 KiB, VU0 data 4 KiB, VU1 code 16 KiB, VU1 data 16 KiB.
extern u8 g_vu0_code[4096];
extern u8 g_vu0_mem[4096];
extern u8 g_vu1_code[16384];
extern u8 g_vu1_mem[16384];

// VCALLMS and VCALLMSR: runs the VU0 microprogram at this byte address of VU0 code memory to its
// end before it returns.
void vcallms(Cpu &c, u32 address);

namespace vu {

// Status bits that DIV, SQRT and RSQRT own: 0x10 invalid, 0x20 division by zero.
inline constexpr u32 kStatusInvalid = 0x10;
inline constexpr u32 kStatusDivide = 0x20;

// Whether lane i (0 x .. 3 w) is selected by the 4-bit field mask (bit 3 lane x, bit 0 lane w).
inline bool lane(unsigned dest, int i) { return ((dest >> (3 - i)) & 1u) != 0; }

// Starting from register fd, replaces each selected lane i with fn(i) (a 32-bit float pattern)
// and stores the result back, unless fd is 0, which is constant. Returns the value computed, so
// that the flags can be taken from it even when it is not stored.
template <class Fn>
inline Reg128 apply(Vu0Regs &v, unsigned dest, unsigned fd, Fn &&fn) {
    Reg128 out = v.vf[fd & 31];
    for (int i = 0; i < 4; ++i) {
        if (lane(dest, i)) out.w[i] = static_cast<u32>(fn(i));
    }
    if ((fd & 31) != 0) v.vf[fd & 31] = out;
    return out;
}

// Integer register write: the low 16 bits; register 0 is constant.
inline void set_vi(Vu0Regs &v, unsigned index, u32 value) {
    if ((index & 15) != 0) v.vi[index & 15] = static_cast<u16>(value);
}

// ---- flags ------------------------------------------------------------------------------------

// The status word that follows a MAC value: the zero (bit 0), sign (bit 1) and overflow (bit 3)
// summaries of the MAC groups, each also ORed into its sticky copy six bits up. Underflow (bit 2)
// is never raised; the divide bits 4 and 5, the sticky bits and bits 10 and 11 keep their values.
inline u32 status_after(u32 status, u32 mac) {
    u32 s = status & 0xFF0u;
    if ((mac & 0x000Fu) != 0) s |= 0x1u;
    if ((mac & 0x00F0u) != 0) s |= 0x2u;
    if ((mac & 0xF000u) != 0) s |= 0x8u;
    return s | ((s & 0xFu) << 6);
}

// MAC and status from the dest lanes of a result, lane x in bit 3 of each group: zero (bits 0-3)
// for exponent field 0, sign (bits 4-7) for bit 31, overflow (bits 12-15) for a magnitude of all
// ones, which only the exact model's saturated results have. Underflow (bits 8-11) stays clear.
inline void macro_flags(Vu0Regs &v, const Reg128 &result, unsigned dest) {
    u32 mac = 0;
    for (int i = 0; i < 4; ++i) {
        if (!lane(dest, i)) continue;
        const u32 x = result.w[i];
        const u32 bit = 1u << (3 - i);
        if (fp::exponent(x) == 0) mac |= bit;
        if ((x & fp::kSign) != 0) mac |= bit << 4;
        if ((x & fp::kAbs) == fp::kAbs) mac |= bit << 12;
    }
    v.mac = mac;
    v.status = status_after(v.status, mac);
}

// apply, then MAC and status from the result; the flags are written even when fd is 0.
template <class Fn>
inline void arith(Vu0Regs &v, unsigned dest, unsigned fd, Fn &&fn) {
    const Reg128 out = apply(v, dest, fd, fn);
    macro_flags(v, out, dest);
}

// The same into the accumulator.
template <class Fn>
inline void arith_acc(Vu0Regs &v, unsigned dest, Fn &&fn) {
    Reg128 out = v.acc;
    for (int i = 0; i < 4; ++i) {
        if (lane(dest, i)) out.w[i] = static_cast<u32>(fn(i));
    }
    v.acc = out;
    macro_flags(v, out, dest);
}

// ---- arithmetic with flags --------------------------------------------------------------------

// fd = fs op ft lane by lane; the bc forms take one broadcast value t (a lane of ft, Q or I).
inline void add(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, unsigned ft) {
    arith(v, dest, fd, [&](int i) { return fp::add(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i]); });
}
inline void addbc(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, u32 t) {
    arith(v, dest, fd, [&](int i) { return fp::add(v.vf[fs & 31].w[i], t); });
}
inline void sub(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, unsigned ft) {
    arith(v, dest, fd, [&](int i) { return fp::sub(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i]); });
}
inline void subbc(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, u32 t) {
    arith(v, dest, fd, [&](int i) { return fp::sub(v.vf[fs & 31].w[i], t); });
}
inline void mul(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, unsigned ft) {
    arith(v, dest, fd, [&](int i) { return fp::mul(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i]); });
}
inline void mulbc(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, u32 t) {
    arith(v, dest, fd, [&](int i) { return fp::mul(v.vf[fs & 31].w[i], t); });
}

// fd = acc +- fs x ft: the product is cut (and clamped) before it is added.
inline void madd(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, unsigned ft) {
    arith(v, dest, fd, [&](int i) { return fp::add(v.acc.w[i], fp::mul(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i])); });
}
inline void maddbc(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, u32 t) {
    arith(v, dest, fd, [&](int i) { return fp::add(v.acc.w[i], fp::mul(v.vf[fs & 31].w[i], t)); });
}
inline void msub(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, unsigned ft) {
    arith(v, dest, fd, [&](int i) { return fp::sub(v.acc.w[i], fp::mul(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i])); });
}
inline void msubbc(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, u32 t) {
    arith(v, dest, fd, [&](int i) { return fp::sub(v.acc.w[i], fp::mul(v.vf[fs & 31].w[i], t)); });
}

// The same into the accumulator.
inline void adda(Vu0Regs &v, unsigned dest, unsigned fs, unsigned ft) {
    arith_acc(v, dest, [&](int i) { return fp::add(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i]); });
}
inline void addabc(Vu0Regs &v, unsigned dest, unsigned fs, u32 t) {
    arith_acc(v, dest, [&](int i) { return fp::add(v.vf[fs & 31].w[i], t); });
}
inline void suba(Vu0Regs &v, unsigned dest, unsigned fs, unsigned ft) {
    arith_acc(v, dest, [&](int i) { return fp::sub(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i]); });
}
inline void subabc(Vu0Regs &v, unsigned dest, unsigned fs, u32 t) {
    arith_acc(v, dest, [&](int i) { return fp::sub(v.vf[fs & 31].w[i], t); });
}
inline void mula(Vu0Regs &v, unsigned dest, unsigned fs, unsigned ft) {
    arith_acc(v, dest, [&](int i) { return fp::mul(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i]); });
}
inline void mulabc(Vu0Regs &v, unsigned dest, unsigned fs, u32 t) {
    arith_acc(v, dest, [&](int i) { return fp::mul(v.vf[fs & 31].w[i], t); });
}
inline void madda(Vu0Regs &v, unsigned dest, unsigned fs, unsigned ft) {
    arith_acc(v, dest, [&](int i) { return fp::add(v.acc.w[i], fp::mul(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i])); });
}
inline void maddabc(Vu0Regs &v, unsigned dest, unsigned fs, u32 t) {
    arith_acc(v, dest, [&](int i) { return fp::add(v.acc.w[i], fp::mul(v.vf[fs & 31].w[i], t)); });
}
inline void msuba(Vu0Regs &v, unsigned dest, unsigned fs, unsigned ft) {
    arith_acc(v, dest, [&](int i) { return fp::sub(v.acc.w[i], fp::mul(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i])); });
}
inline void msubabc(Vu0Regs &v, unsigned dest, unsigned fs, u32 t) {
    arith_acc(v, dest, [&](int i) { return fp::sub(v.acc.w[i], fp::mul(v.vf[fs & 31].w[i], t)); });
}

// The outer product in two steps, on lanes x, y and z (w untouched):
// acc = (fs.y ft.z, fs.z ft.x, fs.x ft.y), then fd = acc - (fs.y ft.z, fs.z ft.x, fs.x ft.y).
inline constexpr int kOuterS[3] = {1, 2, 0};
inline constexpr int kOuterT[3] = {2, 0, 1};
inline constexpr unsigned kLanesXyz = 0xE;

inline void opmula(Vu0Regs &v, unsigned fs, unsigned ft) {
    arith_acc(v, kLanesXyz, [&](int i) { return fp::mul(v.vf[fs & 31].w[kOuterS[i]], v.vf[ft & 31].w[kOuterT[i]]); });
}
inline void opmsub(Vu0Regs &v, unsigned fd, unsigned fs, unsigned ft) {
    arith(v, kLanesXyz, fd, [&](int i) {
        return fp::sub(v.acc.w[i], fp::mul(v.vf[fs & 31].w[kOuterS[i]], v.vf[ft & 31].w[kOuterT[i]]));
    });
}

// ---- operations without flags -----------------------------------------------------------------

// MAX and MINI of macro mode: ordered by sign and magnitude with -0 equal to +0, fs kept on a tie,
// denormals compared and returned as they are.
inline void max(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, unsigned ft) {
    apply(v, dest, fd, [&](int i) { return fp::vu_max(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i]); });
}
inline void maxbc(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, u32 t) {
    apply(v, dest, fd, [&](int i) { return fp::vu_max(v.vf[fs & 31].w[i], t); });
}
inline void mini(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, unsigned ft) {
    apply(v, dest, fd, [&](int i) { return fp::vu_min(v.vf[fs & 31].w[i], v.vf[ft & 31].w[i]); });
}
inline void minibc(Vu0Regs &v, unsigned dest, unsigned fd, unsigned fs, u32 t) {
    apply(v, dest, fd, [&](int i) { return fp::vu_min(v.vf[fs & 31].w[i], t); });
}

// ft = |fs|, ft = fs, and ft = fs rotated by one lane (x from y, y from z, z from w, w from x).
inline void abs(Vu0Regs &v, unsigned dest, unsigned ft, unsigned fs) {
    apply(v, dest, ft, [&](int i) { return v.vf[fs & 31].w[i] & fp::kAbs; });
}
inline void move(Vu0Regs &v, unsigned dest, unsigned ft, unsigned fs) {
    apply(v, dest, ft, [&](int i) { return v.vf[fs & 31].w[i]; });
}
inline void mr32(Vu0Regs &v, unsigned dest, unsigned ft, unsigned fs) {
    apply(v, dest, ft, [&](int i) { return v.vf[fs & 31].w[(i + 1) & 3]; });
}

// Fixed point with `fraction` fraction bits (0, 4, 12 or 15) and back.
inline void ftoi(Vu0Regs &v, unsigned dest, unsigned ft, unsigned fs, int fraction) {
    apply(v, dest, ft, [&](int i) { return fp::to_fixed(v.vf[fs & 31].w[i], fraction); });
}
inline void itof(Vu0Regs &v, unsigned dest, unsigned ft, unsigned fs, int fraction) {
    apply(v, dest, ft, [&](int i) { return fp::from_fixed(v.vf[fs & 31].sw[i], fraction); });
}

// Every selected lane of ft = VI is, sign-extended from 16 bits.
inline void mfir(Vu0Regs &v, unsigned dest, unsigned ft, unsigned is) {
    const u32 value = static_cast<u32>(static_cast<s32>(static_cast<s16>(v.vi[is & 15])));
    apply(v, dest, ft, [value](int) { return value; });
}

// ---- clipping ---------------------------------------------------------------------------------

// The clip word after one CLIP of lanes x, y, z of s against |w|, all flushed and compared by sign
// and magnitude: bit 2k when lane k is above |w|, bit 2k + 1 when it is below -|w|; the older
// judgements move up by six bits and the word keeps 24 of them.
inline u32 clip_word(u32 clip, const Reg128 &s, u32 w) {
    const s32 limit = fp::key(w & fp::kAbs);
    u32 bits = 0;
    for (int k = 0; k < 3; ++k) {
        const s32 key = fp::key(s.w[k]);
        if (key > limit) bits |= 1u << (2 * k);
        if (key < -limit) bits |= 2u << (2 * k);
    }
    return ((clip << 6) | bits) & 0xFFFFFFu;
}

inline void clip(Vu0Regs &v, unsigned fs, unsigned ft) {
    v.clip = clip_word(v.clip, v.vf[fs & 31], v.vf[ft & 31].w[3]);
}

// ---- the divider ------------------------------------------------------------------------------

// Q = s / t. A divisor that is zero after flushing (0 / 0 included) gives the signed largest
// magnitude and sets status bit 5; otherwise bit 5 is cleared. Bit 4 is cleared either way and the
// sticky bits are left as they are.
inline void div(Vu0Regs &v, u32 s, u32 t) {
    const fp::Result r = fp::div(s, t);
    v.q = r.value;
    v.status = (v.status & ~(kStatusInvalid | kStatusDivide)) | (r.invalid ? kStatusDivide : 0u);
}

// Q = sqrt(|t|); no status bit changes.
inline void sqrt(Vu0Regs &v, u32 t) { v.q = fp::sqrt(t); }

// Q = s / sqrt(|t|), with the status bits of DIV for t as the divisor.
inline void rsqrt(Vu0Regs &v, u32 s, u32 t) {
    const fp::Result r = fp::rsqrt(s, t);
    v.q = r.value;
    v.status = (v.status & ~(kStatusInvalid | kStatusDivide)) | (r.invalid ? kStatusDivide : 0u);
}

// ---- random numbers ---------------------------------------------------------------------------

// The next value of the 23-bit R register: shifted left by one, bit 0 from bits 4 and 22.
inline u32 rand_next(u32 r) { return ((r << 1) | (((r >> 4) ^ (r >> 22)) & 1u)) & 0x7FFFFFu; }

// ---- microprogram control (runtime) -----------------------------------------------------------

// Marks a unit's micro memory (unit & 1) as changed, so the next start looks its program up again.
void code_changed(int unit);
// The unit's micro-memory generation: 1 at start, one more at each change.
u32 generation(int unit);
// VU1's TOP and ITOP, which VIF1's MSCAL, MSCALF and MSCNT set.
void set_tops(u32 top, u32 itop);
u32 top();
u32 itop();
// ITOP of a unit: VU1's own, or for VU0 VIF0's.
u32 itop(int unit);
// The byte address at which the unit's last microprogram stopped.
u32 tpc(int unit);
// Runs that unit's microprogram from the byte address to its end on the calling thread.
void run(int unit, u32 address);
// The unit's registers: VU0's are those in g_cpu, VU1's the runtime's own.
Vu0Regs *regs(int unit);
// Clears VU1's registers, TOP and ITOP (vf0.w = 1.0); memories and programs stay. Off the
// vector-unit thread while it runs, the reset is posted to it, behind the VIF1 work before it.
void reset();
// VU1 program starts that ran without compiled code.
u64 interpreted_calls();
// The byte address of the last VU1 program start is declared in ps2/vu_trace.hpp.
// Writes VU1's registers and data memory as text to the file.
void trace_dump(const char *path);

}  // namespace vu
}  // namespace ps2
