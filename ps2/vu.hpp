// Vector units as the EE sees them: their memories, microprogram control and the lane helpers
// that generated code uses for COP2 macro instructions.
#pragma once

#include <cstdint>
#include <vector>

#include "ps2/cpu.hpp"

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

// Whether lane i (0 x .. 3 w) is selected by the 4-bit field mask (bit 3 lane x, bit 0 lane w).
inline bool lane(unsigned dest, int i) { return ((dest >> (3 - i)) & 1u) != 0; }

// Starting from register fd, replaces each selected lane i with fn(i) (a 32-bit float pattern)
// and stores the result back, unless fd is 0, which is constant.
template <class Fn>
inline void apply(Vu0Regs &v, unsigned dest, unsigned fd, Fn &&fn) {
    Reg128 out = v.vf[fd & 31];
    for (int i = 0; i < 4; ++i) {
        if (lane(dest, i)) out.w[i] = static_cast<u32>(fn(i));
    }
    if ((fd & 31) != 0) v.vf[fd & 31] = out;
}

// Integer register write: the low 16 bits; register 0 is constant.
inline void set_vi(Vu0Regs &v, unsigned index, u32 value) {
    if ((index & 15) != 0) v.vi[index & 15] = static_cast<u16>(value);
}

// Marks a unit's micro memory as changed, so the next start looks its program up again.
void code_changed(int unit);
// Runs that unit's microprogram from the byte address to its end on the calling thread.
void run(int unit, u32 address);
// The unit's registers: VU0's are those in g_cpu, VU1's the runtime's own.
Vu0Regs *regs(int unit);
// Byte addresses of the 64-bit pairs reachable from `start` in `micro` (masked with `mask`).
std::vector<u32> reachable(const u8 *micro, u32 mask, u32 start);
// Clears VU1's registers and state (vf0.w = 1.0).
void reset();
// VU1 program starts that ran without compiled code.
u64 interpreted_calls();

}  // namespace vu
}  // namespace ps2
