// Micro code for tests: one function per instruction form, and a writer of instruction pairs.
// Upper words carry the E bit (end after the next pair) and the I bit (the lower word is an
// immediate) through `end` and `imm`.
#pragma once

#include <cstdint>
#include <cstring>

namespace vu_encode {

using u32 = std::uint32_t;

// Lane masks of the dest field.
inline constexpr u32 kX = 8, kY = 4, kZ = 2, kW = 1, kXyzw = 15;

// ---- upper words ----------------------------------------------------------------------------
inline constexpr u32 kUpperNop = 0x2FF;
inline u32 end(u32 hi) { return hi | (1u << 30); }
inline u32 imm(u32 hi) { return hi | (1u << 31); }
inline u32 upper(u32 funct, u32 dest, u32 fd, u32 fs, u32 ft) {
    return (dest & 15) << 21 | (ft & 31) << 16 | (fs & 31) << 11 | (fd & 31) << 6 | funct;
}
inline u32 add(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(0x28, dest, fd, fs, ft); }
inline u32 mul(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(0x2A, dest, fd, fs, ft); }
inline u32 sub(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(0x2C, dest, fd, fs, ft); }
// bc: 0 x, 1 y, 2 z, 3 w.
inline u32 addbc(u32 dest, u32 fd, u32 fs, u32 ft, u32 bc) { return upper(0x00 | (bc & 3), dest, fd, fs, ft); }
inline u32 mulbc(u32 dest, u32 fd, u32 fs, u32 ft, u32 bc) { return upper(0x18 | (bc & 3), dest, fd, fs, ft); }

// ---- lower words ----------------------------------------------------------------------------
inline constexpr u32 kLowerNop = 0x8000033C;
inline u32 major(u32 op, u32 it, u32 is, u32 imm11) { return op << 25 | (it & 31) << 16 | (is & 31) << 11 | (imm11 & 0x7FF); }
// Branches: the offset counts pairs from the pair after the branch.
inline u32 b(int offset) { return major(0x20, 0, 0, static_cast<u32>(offset)); }
inline u32 bal(u32 it, int offset) { return major(0x21, it, 0, static_cast<u32>(offset)); }
inline u32 jr(u32 is) { return major(0x24, 0, is, 0); }
inline u32 jalr(u32 it, u32 is) { return major(0x25, it, is, 0); }
inline u32 ibeq(u32 it, u32 is, int offset) { return major(0x28, it, is, static_cast<u32>(offset)); }
inline u32 ibne(u32 it, u32 is, int offset) { return major(0x29, it, is, static_cast<u32>(offset)); }
inline u32 ibltz(u32 is, int offset) { return major(0x2C, 0, is, static_cast<u32>(offset)); }
inline u32 ibgez(u32 is, int offset) { return major(0x2F, 0, is, static_cast<u32>(offset)); }
// VI it = VI is + imm15 (the top four bits of the immediate sit in bits 21-24).
inline u32 iaddiu(u32 it, u32 is, u32 imm15) {
    return 0x08u << 25 | ((imm15 >> 11) & 15) << 21 | (it & 31) << 16 | (is & 31) << 11 | (imm15 & 0x7FF);
}
inline u32 xgkick(u32 is) { return 0x80000000u | (is & 31) << 11 | 0x6FC; }

// Writes the pair (lo, hi) at byte address pc of micro memory.
inline void put(std::uint8_t *code, u32 pc, u32 lo, u32 hi) {
    std::memcpy(code + pc, &lo, 4);
    std::memcpy(code + pc + 4, &hi, 4);
}

}  // namespace vu_encode

// ---- more forms, for the timing tests -----------------------------------------------------------
namespace vu_encode {

// Upper special forms (funct 0x3C-0x3F), index = bits 6-10 x 4 + bits 0-1.
inline u32 upper_special(u32 index, u32 dest, u32 fs, u32 ft) {
    return (dest & 15) << 21 | (ft & 31) << 16 | (fs & 31) << 11 | ((index >> 2) & 31) << 6 | 0x3C | (index & 3);
}
inline u32 mulq(u32 dest, u32 fd, u32 fs) { return upper(0x1C, dest, fd, fs, 0); }
inline u32 addq(u32 dest, u32 fd, u32 fs) { return upper(0x20, dest, fd, fs, 0); }
inline u32 mulaq(u32 dest, u32 fs) { return upper_special(0x1C, dest, fs, 0); }

// Lower special forms (major 0x40, funct 0x3C-0x3F); dest doubles as fsf (bits 21-22) and ftf
// (bits 23-24) for the one-lane forms.
inline u32 lower_special(u32 index, u32 dest, u32 ft, u32 fs) {
    return 0x80000000u | (dest & 15) << 21 | (ft & 31) << 16 | (fs & 31) << 11 | ((index >> 2) & 31) << 6 | 0x3C |
           (index & 3);
}
// Lanes 0 x .. 3 w.
inline u32 div(u32 fs, u32 fsf, u32 ft, u32 ftf) { return lower_special(0x38, (ftf & 3) << 2 | (fsf & 3), ft, fs); }
inline u32 sqrt(u32 ft, u32 ftf) { return lower_special(0x39, (ftf & 3) << 2, ft, 0); }
inline u32 rsqrt(u32 fs, u32 fsf, u32 ft, u32 ftf) { return lower_special(0x3A, (ftf & 3) << 2 | (fsf & 3), ft, fs); }
inline constexpr u32 kWaitq = 0x800003BF;
inline u32 move(u32 dest, u32 ft, u32 fs) { return lower_special(0x30, dest, ft, fs); }
inline u32 mr32(u32 dest, u32 ft, u32 fs) { return lower_special(0x31, dest, ft, fs); }
inline u32 ilwr(u32 dest, u32 it, u32 is) { return lower_special(0x3E, dest, it, is); }
inline u32 lq(u32 dest, u32 ft, u32 is, u32 imm11) { return major(0x00, ft, is, imm11) | (dest & 15) << 21; }
inline u32 sq(u32 dest, u32 fs, u32 it, u32 imm11) { return major(0x01, it, fs, imm11) | (dest & 15) << 21; }
inline u32 ilw(u32 dest, u32 it, u32 is, u32 imm11) { return major(0x04, it, is, imm11) | (dest & 15) << 21; }
// VI it = VI is + imm5.
inline u32 iaddi(u32 it, u32 is, u32 imm5) {
    return 0x80000000u | (it & 31) << 16 | (is & 31) << 11 | (imm5 & 31) << 6 | 0x32;
}
// The 12-bit immediate of the status flag forms keeps its top bit in bit 21.
inline u32 flag12(u32 op, u32 it, u32 imm12) { return major(op, it, 0, imm12 & 0x7FF) | ((imm12 >> 11) & 1) << 21; }
inline u32 fsset(u32 imm12) { return flag12(0x15, 0, imm12); }
inline u32 fsand(u32 it, u32 imm12) { return flag12(0x16, it, imm12); }
inline u32 fmand(u32 it, u32 is) { return major(0x1A, it, is, 0); }
inline u32 fcand(u32 imm24) { return 0x12u << 25 | (imm24 & 0xFFFFFF); }

}  // namespace vu_encode

// ---- more forms, for the translator's tests ------------------------------------------------------
namespace vu_encode {

// Upper words by operation.
inline u32 madd(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(0x29, dest, fd, fs, ft); }
inline u32 msub(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(0x2D, dest, fd, fs, ft); }
inline u32 max_op(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(0x2B, dest, fd, fs, ft); }
inline u32 mini_op(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(0x2F, dest, fd, fs, ft); }
inline u32 opmsub(u32 dest, u32 fd, u32 fs, u32 ft) { return upper(0x2E, dest, fd, fs, ft); }
inline u32 opmula(u32 dest, u32 fs, u32 ft) { return upper_special(0x2E, dest, fs, ft); }
inline u32 clip_op(u32 fs, u32 ft) { return upper_special(0x1F, kXyzw & ~kW, fs, ft); }
// ITOF0/4/12/15 and FTOI0/4/12/15 by their fraction's position (0-3); the result goes to ft.
inline u32 itof(u32 which, u32 dest, u32 ft, u32 fs) { return upper_special(0x10 | (which & 3), dest, fs, ft); }
inline u32 ftoi(u32 which, u32 dest, u32 ft, u32 fs) { return upper_special(0x14 | (which & 3), dest, fs, ft); }
inline u32 abs_op(u32 dest, u32 ft, u32 fs) { return upper_special(0x1D, dest, fs, ft); }

// The integer register group (major 0x40, funct 0x30-0x35): id = is op it.
inline u32 integer3(u32 funct, u32 id, u32 is, u32 it) {
    return 0x80000000u | (it & 15) << 16 | (is & 15) << 11 | (id & 15) << 6 | funct;
}
inline u32 iadd(u32 id, u32 is, u32 it) { return integer3(0x30, id, is, it); }
inline u32 isub(u32 id, u32 is, u32 it) { return integer3(0x31, id, is, it); }
inline u32 iand(u32 id, u32 is, u32 it) { return integer3(0x34, id, is, it); }
inline u32 ior(u32 id, u32 is, u32 it) { return integer3(0x35, id, is, it); }
inline u32 isubiu(u32 it, u32 is, u32 imm15) { return iaddiu(it, is, imm15) ^ (0x08u << 25) ^ (0x09u << 25); }
inline u32 isw(u32 dest, u32 it, u32 is, u32 imm11) { return major(0x05, it, is, imm11) | (dest & 15) << 21; }
// The one-lane forms take the lane (0 x .. 3 w) in bits 21-22.
inline u32 mtir(u32 it, u32 fs, u32 fsf) { return lower_special(0x3C, fsf & 3, it, fs); }
inline u32 mfir(u32 dest, u32 ft, u32 is) { return lower_special(0x3D, dest, ft, is); }
inline u32 efu_op(u32 index, u32 fs, u32 fsf) { return lower_special(index, fsf & 3, 0, fs); }
// The 24-bit immediate of the clip flag forms.
inline u32 flag24(u32 op, u32 imm24) { return op << 25 | (imm24 & 0xFFFFFF); }

}  // namespace vu_encode

// ---- the remaining forms, for the interpreters' tests --------------------------------------------
namespace vu_encode {

// Upper broadcast forms by group (funct 0x00-0x1B: ADD, SUB, MADD, MSUB, MAX, MINI, MUL).
inline u32 subbc(u32 dest, u32 fd, u32 fs, u32 ft, u32 bc) { return upper(0x04 | (bc & 3), dest, fd, fs, ft); }
inline u32 maddbc(u32 dest, u32 fd, u32 fs, u32 ft, u32 bc) { return upper(0x08 | (bc & 3), dest, fd, fs, ft); }
inline u32 msubbc(u32 dest, u32 fd, u32 fs, u32 ft, u32 bc) { return upper(0x0C | (bc & 3), dest, fd, fs, ft); }
inline u32 maxbc(u32 dest, u32 fd, u32 fs, u32 ft, u32 bc) { return upper(0x10 | (bc & 3), dest, fd, fs, ft); }
inline u32 minibc(u32 dest, u32 fd, u32 fs, u32 ft, u32 bc) { return upper(0x14 | (bc & 3), dest, fd, fs, ft); }
// Upper Q and I forms (ft unused).
inline u32 maxi(u32 dest, u32 fd, u32 fs) { return upper(0x1D, dest, fd, fs, 0); }
inline u32 muli(u32 dest, u32 fd, u32 fs) { return upper(0x1E, dest, fd, fs, 0); }
inline u32 minii(u32 dest, u32 fd, u32 fs) { return upper(0x1F, dest, fd, fs, 0); }
inline u32 maddq(u32 dest, u32 fd, u32 fs) { return upper(0x21, dest, fd, fs, 0); }
inline u32 addi(u32 dest, u32 fd, u32 fs) { return upper(0x22, dest, fd, fs, 0); }
inline u32 maddi(u32 dest, u32 fd, u32 fs) { return upper(0x23, dest, fd, fs, 0); }
inline u32 subq(u32 dest, u32 fd, u32 fs) { return upper(0x24, dest, fd, fs, 0); }
inline u32 msubq(u32 dest, u32 fd, u32 fs) { return upper(0x25, dest, fd, fs, 0); }
inline u32 subi(u32 dest, u32 fd, u32 fs) { return upper(0x26, dest, fd, fs, 0); }
inline u32 msubi(u32 dest, u32 fd, u32 fs) { return upper(0x27, dest, fd, fs, 0); }
// Upper accumulator forms (special indices).
inline u32 addabc(u32 dest, u32 fs, u32 ft, u32 bc) { return upper_special(0x00 | (bc & 3), dest, fs, ft); }
inline u32 subabc(u32 dest, u32 fs, u32 ft, u32 bc) { return upper_special(0x04 | (bc & 3), dest, fs, ft); }
inline u32 maddabc(u32 dest, u32 fs, u32 ft, u32 bc) { return upper_special(0x08 | (bc & 3), dest, fs, ft); }
inline u32 msubabc(u32 dest, u32 fs, u32 ft, u32 bc) { return upper_special(0x0C | (bc & 3), dest, fs, ft); }
inline u32 mulabc(u32 dest, u32 fs, u32 ft, u32 bc) { return upper_special(0x18 | (bc & 3), dest, fs, ft); }
inline u32 mulai(u32 dest, u32 fs) { return upper_special(0x1E, dest, fs, 0); }
inline u32 addaq(u32 dest, u32 fs) { return upper_special(0x20, dest, fs, 0); }
inline u32 maddaq(u32 dest, u32 fs) { return upper_special(0x21, dest, fs, 0); }
inline u32 addai(u32 dest, u32 fs) { return upper_special(0x22, dest, fs, 0); }
inline u32 maddai(u32 dest, u32 fs) { return upper_special(0x23, dest, fs, 0); }
inline u32 subaq(u32 dest, u32 fs) { return upper_special(0x24, dest, fs, 0); }
inline u32 msubaq(u32 dest, u32 fs) { return upper_special(0x25, dest, fs, 0); }
inline u32 subai(u32 dest, u32 fs) { return upper_special(0x26, dest, fs, 0); }
inline u32 msubai(u32 dest, u32 fs) { return upper_special(0x27, dest, fs, 0); }
inline u32 adda(u32 dest, u32 fs, u32 ft) { return upper_special(0x28, dest, fs, ft); }
inline u32 madda(u32 dest, u32 fs, u32 ft) { return upper_special(0x29, dest, fs, ft); }
inline u32 mula(u32 dest, u32 fs, u32 ft) { return upper_special(0x2A, dest, fs, ft); }
inline u32 suba(u32 dest, u32 fs, u32 ft) { return upper_special(0x2C, dest, fs, ft); }
inline u32 msuba(u32 dest, u32 fs, u32 ft) { return upper_special(0x2D, dest, fs, ft); }

// Lower flag forms.
inline u32 fceq(u32 imm24) { return flag24(0x10, imm24); }
inline u32 fcset(u32 imm24) { return flag24(0x11, imm24); }
inline u32 fcor(u32 imm24) { return flag24(0x13, imm24); }
inline u32 fseq(u32 it, u32 imm12) { return flag12(0x14, it, imm12); }
inline u32 fsor(u32 it, u32 imm12) { return flag12(0x17, it, imm12); }
inline u32 fmeq(u32 it, u32 is) { return major(0x18, it, is, 0); }
inline u32 fmor(u32 it, u32 is) { return major(0x1B, it, is, 0); }
inline u32 fcget(u32 it) { return major(0x1C, it, 0, 0); }
// The remaining branches.
inline u32 ibgtz(u32 is, int offset) { return major(0x2D, 0, is, static_cast<u32>(offset)); }
inline u32 iblez(u32 is, int offset) { return major(0x2E, 0, is, static_cast<u32>(offset)); }
// Loads and stores with increment and decrement: the vector register, then the integer one.
inline u32 lqi(u32 dest, u32 ft, u32 is) { return lower_special(0x34, dest, ft, is); }
inline u32 sqi(u32 dest, u32 fs, u32 it) { return lower_special(0x35, dest, it, fs); }
inline u32 lqd(u32 dest, u32 ft, u32 is) { return lower_special(0x36, dest, ft, is); }
inline u32 sqd(u32 dest, u32 fs, u32 it) { return lower_special(0x37, dest, it, fs); }
inline u32 iswr(u32 dest, u32 it, u32 is) { return lower_special(0x3F, dest, it, is); }
// The random unit, P, TOP and ITOP, WAITP.
inline u32 rnext(u32 dest, u32 ft) { return lower_special(0x40, dest, ft, 0); }
inline u32 rget(u32 dest, u32 ft) { return lower_special(0x41, dest, ft, 0); }
inline u32 rinit(u32 fs, u32 fsf) { return lower_special(0x42, fsf & 3, 0, fs); }
inline u32 rxor(u32 fs, u32 fsf) { return lower_special(0x43, fsf & 3, 0, fs); }
inline u32 mfp(u32 dest, u32 ft) { return lower_special(0x64, dest, ft, 0); }
inline u32 xtop(u32 it) { return lower_special(0x68, 0, it, 0); }
inline u32 xitop(u32 it) { return lower_special(0x69, 0, it, 0); }
inline constexpr u32 kWaitp = 0x800007BF;

}  // namespace vu_encode
