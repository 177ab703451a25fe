// The EE register file: the one record that the runtime and every code unit share.
//
// Libraries built while the game runs are compiled against this text and read the runner's
// instance directly, so member order, types and alignment are an interface: change nothing here
// without changing the layout stamp's users too.
#pragma once

#include <cstdint>

namespace ps2 {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// Views of a 128-bit register for the multimedia operations (compiler vector extensions).
typedef u8 u8x16 __attribute__((vector_size(16)));
typedef s8 s8x16 __attribute__((vector_size(16)));
typedef u16 u16x8 __attribute__((vector_size(16)));
typedef s16 s16x8 __attribute__((vector_size(16)));
typedef u32 u32x4 __attribute__((vector_size(16)));
typedef s32 s32x4 __attribute__((vector_size(16)));
typedef u64 u64x2 __attribute__((vector_size(16)));
typedef s64 s64x2 __attribute__((vector_size(16)));
typedef float f32x4 __attribute__((vector_size(16)));

// One 128-bit register or memory quadword. Lane 0 of every view is the least significant part
// (guest and host are both little-endian), so d[0] is what the ordinary MIPS instructions see.
union alignas(16) Reg128 {
    u64 d[2];
    s64 sd[2];
    u32 w[4];
    s32 sw[4];
    u16 h[8];
    s16 sh[8];
    u8 b[16];
    s8 sb[16];
    float f[4];
    u8x16 ub16;
    s8x16 sb16;
    u16x8 uh8;
    s16x8 sh8;
    u32x4 uw4;
    s32x4 sw4;
    u64x2 ud2;
    s64x2 sd2;
    f32x4 f4;
};

// The registers of one vector unit. VU0's copy sits inside Cpu; VU1's is a runtime global.
struct Vu0Regs {
    Reg128 vf[32];  // x in lane 0
    Reg128 acc;
    u16 vi[16];
    u32 q;       // float bits
    u32 p;       // float bits
    u32 i;       // float bits
    u32 r;       // random state, 23 bits as generated code keeps it
    u32 mac;
    u32 status;
    u32 clip;
    u32 cmsar0;  // start address of the VU0 microprogram that VCALLMSR calls
    u32 tpc;
};

struct Cpu {
    Reg128 r[32];  // r[0] stays zero: generated code never writes it
    Reg128 hi;     // HI in d[0], HI1 in d[1]
    Reg128 lo;     // LO in d[0], LO1 in d[1]
    u32 sa;
    u32 pc;        // where the dispatcher continues, plus the unwind bit
    s32 budget;    // cycles left in the current slice
    u32 base;      // load base of the relocatable module instance being run
    u32 f[32];     // FPU registers as raw single-precision bit patterns
    u32 facc;
    u32 fcr31;
    Vu0Regs vu0;
    u32 cop0[32];  // register 25 holds the performance-counter control register
    u32 pcr[2];
    u64 pcr_at;    // clock time up to which pcr has been advanced
};

// Bit 0 of Cpu::pc: set, every generated function returns at once, unwinding to the run loop.
inline constexpr u32 kUnwind = 1;
// The FPU condition bit of fcr31, set by compares and tested by BC1T/BC1F.
inline constexpr u32 kFpuCondition = 1u << 23;

// MFPS/MFPC and MTPS/MTPC; `spec` is the instruction word, whose low bits tell them apart.
u32 mfperf(Cpu &c, u32 spec);
void mtperf(Cpu &c, u32 spec, u32 value);

// The one register file. The runner's generated code is linked with it and reaches it directly,
// not through the global offset table; a library built while the game runs is handed its address.
#if defined(PS2_LIVE_EE)
extern Cpu g_cpu;
#else
__attribute__((visibility("hidden"))) extern Cpu g_cpu;
#endif

}  // namespace ps2
