// Where generated code and the runtime meet: the shape of a code unit, the records of the tables
// the recompiler writes, the runtime functions generated code may call, and the inline helpers it
// uses directly. A library built while the game runs receives the same runtime functions as a table
// of pointers (ee_live_abi.hpp), so a function added here is added there too.
#pragma once

#include <cstdint>

#include "ps2/cpu.hpp"
#include "ps2/fpu.hpp"
#include "ps2/memory.hpp"
#include "ps2/mmi.hpp"
#include "ps2/vu.hpp"

namespace ps2 {

// One code unit covers one window of guest code. `entry` picks where execution starts (never 0);
// `depth` is the nesting of guest calls made as host calls.
using UnitFn = void (*)(Cpu &c, u32 entry, u32 depth);

// The deepest nesting of guest calls that generated code makes as host calls.
inline constexpr u32 kMaxDepth = 192;

struct UnitInfo {
    u32 base;              // first guest address; for a module's unit, the offset from its base
    u32 size;              // window length in bytes
    UnitFn function;
    const u16 *entries;    // one entry id per word of the window, 0 where none exists
};

struct ModuleInfo {
    const char *name;
    u32 fixed_base;        // 0: relocatable, found by its header; else the window it occupies
    u32 size;              // extent in bytes from the base
    const u32 *checks;     // check_count pairs (offset from base, expected word)
    u32 check_count;
    const UnitInfo *units; // bases relative to the module's base
    u32 count;
};

// Per module handed to add_modules_ranked: its soft records, each (entry offset, pair count n,
// n pairs of offset and expected word). The words must stay valid for the rest of the run.
struct SoftChecks {
    const u32 *words;
    u32 count;
};

// Runtime functions that generated code calls.
void dispatch(Cpu &c, u32 entry, u32 depth);
void call(Cpu &c, u32 target, u32 depth);
void bad_entry(Cpu &c, u32 unit_base);
bool preempt(Cpu &c);
void syscall(Cpu &c, u32 pc);
void breakpoint(Cpu &c, u32 pc);
void trap(Cpu &c, u32 pc);
void stop(Cpu &c, u32 pc, const char *what);
void probe(Cpu &c, u32 pc);
u32 mfc0(Cpu &c, u32 reg, u32 sel);
void mtc0(Cpu &c, u32 reg, u32 value);
void set_interrupts(Cpu &c, bool enabled);
u32 eret(Cpu &c);
bool cpcond0(Cpu &c);
u32 cfc1(Cpu &c, u32 reg);
void ctc1(Cpu &c, u32 reg, u32 value);
u32 cfc2(Cpu &c, u32 reg);
void ctc2(Cpu &c, u32 reg, u32 value);
bool vu0_busy(Cpu &c);
void vu0_wait(Cpu &c);
u8 *vu0_data();

// Registration of code tables; generated code calls only the first two, from the table file.
void register_units(const UnitInfo *units, u32 count);
void register_modules(const ModuleInfo *modules, u32 count);
void add_modules(const ModuleInfo *modules, u32 count);
void add_modules_ranked(const ModuleInfo *modules, u32 count, int rank, const SoftChecks *soft);
bool window_module_in_place(u32 pc);

// A 32-bit result reaches a 64-bit register sign-extended; the upper doubleword stays.
// The first statement of every unit function. In the runner every unit runs on g_cpu: saying so
// lets the compiler see that guest stores into RAM never touch the registers, so it keeps them in
// host registers across those stores. A library built while the game runs reaches memory through
// pointers and says nothing.
PS2_INLINE void on_g_cpu([[maybe_unused]] Cpu &c) {
#if !defined(PS2_LIVE_EE)
    if (&c != &g_cpu) __builtin_unreachable();
#endif
}

inline void set32(Reg128 &r, u32 v) { r.sd[0] = static_cast<s32>(v); }
inline void set64(Reg128 &r, u64 v) { r.d[0] = v; }
// The same for a loop's copy of a register's low doubleword (see recomp/codegen/loops.cpp).
inline void set32(u64 &r, u32 v) { r = static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }
inline void set64(u64 &r, u64 v) { r = v; }
// A register plus an immediate into a loop's copy (recomp/codegen/loops.cpp), as the host adds 32-bit
// numbers: the sum in 32 bits, then sign-extended. Left to itself the compiler merges the extension
// into the sum and works in 64 bits (shift up, add the immediate shifted up, shift back), which
// takes three instructions and, for the loop's counters, a host register that holds the shifted
// immediate for the whole loop; the empty asm statement keeps the 32-bit sum a value of its own.
inline void set32_sum(u64 &r, u32 v) {
    asm("" : "+r"(v));
    set32(r, v);
}
inline s64 &as_signed(u64 &r) { return reinterpret_cast<s64 &>(r); }

inline void fpu_compare(Cpu &c, bool condition) {
    c.fcr31 = condition ? (c.fcr31 | kFpuCondition) : (c.fcr31 & ~kFpuCondition);
}

// Byte offset of quadword index vi in VU0 data memory; indexes wrap at 256 quadwords.
inline u32 vu0_addr(u32 vi) { return (vi & 0xFFu) * 16u; }

inline void lqc2_vu(Cpu &c, unsigned dest, unsigned ft, u32 vi) {
    const u8 *src = vu0_data() + vu0_addr(vi);
    vu::apply(c.vu0, dest, ft, [src](int i) {
        u32 v;
        __builtin_memcpy(&v, src + 4 * i, 4);
        return v;
    });
}

inline void sqc2_vu(Cpu &c, unsigned dest, unsigned fs, u32 vi) {
    u8 *dst = vu0_data() + vu0_addr(vi);
    for (int i = 0; i < 4; ++i) {
        if (vu::lane(dest, i)) __builtin_memcpy(dst + 4 * i, &c.vu0.vf[fs & 31].w[i], 4);
    }
}

}  // namespace ps2
