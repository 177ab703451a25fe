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
