// Guest memory as generated code sees it. Nearly every access lands in main RAM at its low
// addresses, so the runner reaches RAM inline by a comparison and a byte copy; the scratchpad is
// one call away, and everything else (segment aliases, mirrors, the vector units' memories, the
// IPU, the hardware registers) goes on from there to the slow path.
//
// A library built while the game runs compiles this header with PS2_LIVE_EE defined: its inline
// code reaches RAM and the scratchpad through two pointers handed over at load time, and its
// stores pass the write watch's hook first, testing the library's own copy of the watch values.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2 {

inline constexpr u32 kRamSize = 32u << 20;
inline constexpr u32 kScratchpadBase = 0x70000000u;
inline constexpr u32 kScratchpadSize = 16u << 10;
// Zero bytes after RAM and after the scratchpad. The load paths test only the first byte's
// address, so an unaligned load that starts in the last bytes of an area reads on into these and
// sees zeros; no store ever writes them.
inline constexpr u32 kGuardSize = 16;

// The inline paths are forced inline: in the large functions of generated code the compiler would
// otherwise leave many of them as calls. What they do not serve goes to the out-of-line slow path.
#define PS2_INLINE inline __attribute__((always_inline))

#if defined(PS2_LIVE_EE)
extern u8 *g_live_ram;
extern u8 *g_live_spr;
#define PS2_RAM ::ps2::g_live_ram
#define PS2_SPR ::ps2::g_live_spr
#define PS2_HIDDEN
#else
// The runner's memory is one link unit with its generated code: reached directly, not through the
// global offset table.
#define PS2_HIDDEN __attribute__((visibility("hidden")))
PS2_HIDDEN extern u8 g_ram[kRamSize + kGuardSize];
PS2_HIDDEN extern u8 g_spr[kScratchpadSize + kGuardSize];
#define PS2_RAM ::ps2::g_ram
#define PS2_SPR ::ps2::g_spr
#endif

// The write watch: RAM offsets [g_watch_base, g_watch_end) are reported while g_watch_on is set.
PS2_HIDDEN extern bool g_watch_on;
PS2_HIDDEN extern u32 g_watch_base;
PS2_HIDDEN extern u32 g_watch_end;
#if !defined(PS2_LIVE_EE)
// Where the inline stores into RAM may start, by size: a store of 2^k bytes at a goes inline when
// a < g_ram_store_below[k] (k = 0 to 4), which is kRamSize - 2^k + 1 normally and 0 while the watch
// is on, so that every RAM store then takes the slow path, which reports the watched ones. One
// comparison with a memory operand serves the range, the size and the watch. Set with the watch by
// set_watch.
PS2_HIDDEN extern u32 g_ram_store_below[5];
#endif
// Switches the write watch on for [base, end) or off; keeps g_ram_store_below in step.
void set_watch(bool on, u32 base, u32 end);

// Reports a single store of v at a before it lands; `via` names the path it came by.
void watch_hit(u32 a, u32 v, const char *via);
// Reports a block of n bytes just written at guest address a by a device or a loader.
void watch_span(u32 a, u32 n, const char *via);

// The slow path: every access that the inline fast path does not serve.
u8 slow_ld8(u32 a);
u16 slow_ld16(u32 a);
u32 slow_ld32(u32 a);
u64 slow_ld64(u32 a);
void slow_ld128(u32 a, Reg128 &out);
void slow_st8(u32 a, u8 v);
void slow_st16(u32 a, u16 v);
void slow_st32(u32 a, u32 v);
void slow_st64(u32 a, u64 v);
void slow_st128(u32 a, const Reg128 &v);

// The guest's segment translation alone: the kernel segments 0x80000000-0xBFFFFFFF drop to
// a & 0x1FFFFFFF, 0x20000000-0x3FFFFFFF to a & 0x0FFFFFFF, everything else stays.
u32 physical(u32 a);

// Byte copies of a value from or to host memory at any alignment.
template <class T>
inline T load(const void *p) {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store(void *p, T v) {
    __builtin_memcpy(p, &v, sizeof v);
}

#if defined(PS2_LIVE_EE)
// Host pointer for a when a lies in RAM (without aliases) or in the scratchpad, else null.
PS2_INLINE u8 *fast(u32 a) {
    if (a < kRamSize) return PS2_RAM + a;
    if ((a >> 14) == (kScratchpadBase >> 14)) return PS2_SPR + (a & 0x3FFFu);
    return nullptr;
}

// The store side's test: a host pointer only when all n bytes from a lie inside one of the two
// areas. A store that would run past the end takes the slow path, which writes the bytes inside
// and drops the rest, so the guard bytes stay zero.
PS2_INLINE u8 *fast_span(u32 a, u32 n) {
    if (a <= kRamSize - n) return PS2_RAM + a;
    if (a - kScratchpadBase <= kScratchpadSize - n) return PS2_SPR + (a - kScratchpadBase);
    return nullptr;
}

// The write watch's hook in every store of a library. It compares the address as the guest wrote
// it; stores that reach RAM through an alias are reported by the slow path.
PS2_INLINE void watched(u32 a, u32 value) {
    if (__builtin_expect(g_watch_on, 0) && a >= g_watch_base && a < g_watch_end) watch_hit(a, value, "store");
}

PS2_INLINE u8 ld8(u32 a) {
    if (const u8 *p = fast(a)) return *p;
    return slow_ld8(a);
}
PS2_INLINE u16 ld16(u32 a) {
    if (const u8 *p = fast(a)) return load<u16>(p);
    return slow_ld16(a);
}
PS2_INLINE u32 ld32(u32 a) {
    if (const u8 *p = fast(a)) return load<u32>(p);
    return slow_ld32(a);
}
PS2_INLINE u64 ld64(u32 a) {
    if (const u8 *p = fast(a)) return load<u64>(p);
    return slow_ld64(a);
}
PS2_INLINE void ld128(u32 a, Reg128 &out) {
    if (const u8 *p = fast(a)) {
        __builtin_memcpy(&out, p, 16);
        return;
    }
    slow_ld128(a, out);
}

PS2_INLINE void st8(u32 a, u8 v) {
    watched(a, v);
    if (u8 *p = fast_span(a, 1)) {
        *p = v;
        return;
    }
    slow_st8(a, v);
}
PS2_INLINE void st16(u32 a, u16 v) {
    watched(a, v);
    if (u8 *p = fast_span(a, 2)) {
        store(p, v);
        return;
    }
    slow_st16(a, v);
}
PS2_INLINE void st32(u32 a, u32 v) {
    watched(a, v);
    if (u8 *p = fast_span(a, 4)) {
        store(p, v);
        return;
    }
    slow_st32(a, v);
}
PS2_INLINE void st64(u32 a, u64 v) {
    watched(a, static_cast<u32>(v));
    if (u8 *p = fast_span(a, 8)) {
        store(p, v);
        return;
    }
    slow_st64(a, v);
}
PS2_INLINE void st128(u32 a, const Reg128 &v) {
    watched(a, v.w[0]);
    if (u8 *p = fast_span(a, 16)) {
        __builtin_memcpy(p, &v, 16);
        return;
    }
    slow_st128(a, v);
}
// The forms for a loop that keeps the budget in a local: the record holds it during every access.
#define PS2_LOAD(name, T)                                          \
    PS2_INLINE T name(u32 a, s32 &budget, s32 &held) {             \
        held = budget;                                             \
        const T v = name(a);                                       \
        budget = held;                                             \
        return v;                                                  \
    }
#define PS2_STORE(name, T, k)                                      \
    PS2_INLINE void name(u32 a, T v, s32 &budget, s32 &held) {     \
        held = budget;                                             \
        name(a, v);                                                \
        budget = held;                                             \
    }
#else
// In the runner only RAM is tested inline, one comparison per access: the scratchpad test and
// everything past it are one call away (spr_or_slow_*: the scratchpad as fast as before, then the
// slow path), which keeps each access's inline code, and the compile time of generated code, small.
// The watch is part of the store test: while it is on, RAM stores go out of line too, and the slow
// path reports the watched ones.
u8 spr_or_slow_ld8(u32 a);
u16 spr_or_slow_ld16(u32 a);
u32 spr_or_slow_ld32(u32 a);
u64 spr_or_slow_ld64(u32 a);
void spr_or_slow_ld128(u32 a, Reg128 &out);
void spr_or_slow_st8(u32 a, u8 v);
void spr_or_slow_st16(u32 a, u16 v);
void spr_or_slow_st32(u32 a, u32 v);
void spr_or_slow_st64(u32 a, u64 v);
void spr_or_slow_st128(u32 a, const Reg128 &v);

// The second form of each serves a loop that keeps the budget in a local (recomp/codegen/loops.cpp):
// the slow path reads the budget and may change it, so the local goes to the record around it.
#define PS2_LOAD(name, T)                                          \
    PS2_INLINE T name(u32 a) {                                     \
        if (a < kRamSize) [[likely]] {                             \
            T v;                                                   \
            __builtin_memcpy(&v, PS2_RAM + a, sizeof(T));          \
            return v;                                              \
        }                                                          \
        return spr_or_slow_##name(a);                              \
    }                                                              \
    PS2_INLINE T name(u32 a, s32 &budget, s32 &held) {             \
        if (a < kRamSize) [[likely]] {                             \
            T v;                                                   \
            __builtin_memcpy(&v, PS2_RAM + a, sizeof(T));          \
            return v;                                              \
        }                                                          \
        held = budget;                                             \
        const T v = spr_or_slow_##name(a);                         \
        budget = held;                                             \
        return v;                                                  \
    }
#define PS2_STORE(name, T, k)                                      \
    PS2_INLINE void name(u32 a, T v) {                             \
        if (a < g_ram_store_below[k]) [[likely]] {                 \
            __builtin_memcpy(PS2_RAM + a, &v, sizeof(T));          \
            return;                                                \
        }                                                          \
        spr_or_slow_##name(a, v);                                  \
    }                                                              \
    PS2_INLINE void name(u32 a, T v, s32 &budget, s32 &held) {     \
        if (a < g_ram_store_below[k]) [[likely]] {                 \
            __builtin_memcpy(PS2_RAM + a, &v, sizeof(T));          \
            return;                                                \
        }                                                          \
        held = budget;                                             \
        spr_or_slow_##name(a, v);                                  \
        budget = held;                                             \
    }
PS2_INLINE void ld128(u32 a, Reg128 &out) {
    if (a < kRamSize) [[likely]] {
        __builtin_memcpy(&out, PS2_RAM + a, 16);
        return;
    }
    spr_or_slow_ld128(a, out);
}
PS2_INLINE void st128(u32 a, const Reg128 &v) {
    if (a < g_ram_store_below[4]) [[likely]] {
        __builtin_memcpy(PS2_RAM + a, &v, 16);
        return;
    }
    spr_or_slow_st128(a, v);
}
#endif
// Either branch gives the two macros; the eight accesses are made once, here.
PS2_LOAD(ld8, u8)
PS2_LOAD(ld16, u16)
PS2_LOAD(ld32, u32)
PS2_LOAD(ld64, u64)
PS2_STORE(st8, u8, 0)
PS2_STORE(st16, u16, 1)
PS2_STORE(st32, u32, 2)
PS2_STORE(st64, u64, 3)
#undef PS2_LOAD
#undef PS2_STORE

// The accesses of a loop whose address register is a local (recomp/codegen/loops.cpp): the address
// is the local plus the offset, summed in 64 bits. A 64-bit sum below the RAM limit is the 32-bit
// address itself, so the runner tests and uses it as it stands, without cutting it to 32 bits first;
// any other sum takes the ordinary access with the address cut to 32 bits.
#if defined(PS2_LIVE_EE)
#define PS2_WIDE_RAM(T)
#define PS2_WIDE_RAM_STORE(T, k)
#else
#define PS2_WIDE_RAM_STORE(T, k)                                   \
    if (a < u64{g_ram_store_below[k]}) [[likely]] {                \
        __builtin_memcpy(PS2_RAM + a, &v, sizeof(T));              \
        return;                                                    \
    }
#define PS2_WIDE_RAM(T)                                            \
    if (a < kRamSize) [[likely]] {                                 \
        T v;                                                       \
        __builtin_memcpy(&v, PS2_RAM + a, sizeof(T));              \
        return v;                                                  \
    }
#endif
#define PS2_LOAD_WIDE(name, T)                                     \
    PS2_INLINE T name##_wide(u64 a) {                              \
        PS2_WIDE_RAM(T)                                            \
        return name(static_cast<u32>(a));                          \
    }                                                              \
    PS2_INLINE T name##_wide(u64 a, s32 &budget, s32 &held) {      \
        PS2_WIDE_RAM(T)                                            \
        return name(static_cast<u32>(a), budget, held);            \
    }
PS2_LOAD_WIDE(ld8, u8)
PS2_LOAD_WIDE(ld16, u16)
PS2_LOAD_WIDE(ld32, u32)
PS2_LOAD_WIDE(ld64, u64)
#define PS2_STORE_WIDE(name, T, k)                                 \
    PS2_INLINE void name##_wide(u64 a, T v) {                      \
        PS2_WIDE_RAM_STORE(T, k)                                   \
        name(static_cast<u32>(a), v);                              \
    }                                                              \
    PS2_INLINE void name##_wide(u64 a, T v, s32 &budget, s32 &held) { \
        PS2_WIDE_RAM_STORE(T, k)                                   \
        name(static_cast<u32>(a), v, budget, held);                \
    }
PS2_STORE_WIDE(st8, u8, 0)
PS2_STORE_WIDE(st16, u16, 1)
PS2_STORE_WIDE(st32, u32, 2)
PS2_STORE_WIDE(st64, u64, 3)
#undef PS2_LOAD_WIDE
#undef PS2_STORE_WIDE
#undef PS2_WIDE_RAM
#undef PS2_WIDE_RAM_STORE

// All ones below bit `bits`; all 64 bits from 64 on.
inline u64 mask_below(u32 bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// The unaligned loads and stores. Only the low doubleword of the register takes part (the low word
// for the word forms). The stores are read-modify-write of the whole aligned word or doubleword
// through st32/st64, so the watch and the slow path see an ordinary full-width store.
inline void lwl(Reg128 &rt, u32 a) {
    const u32 shift = (3 - (a & 3)) * 8;
    const u32 v = (ld32(a & ~3u) << shift) | static_cast<u32>(rt.w[0] & mask_below(shift));
    rt.sd[0] = static_cast<s32>(v);
}
inline void lwr(Reg128 &rt, u32 a) {
    const u32 shift = (a & 3) * 8;
    const u32 v = (ld32(a & ~3u) >> shift) | static_cast<u32>(rt.w[0] & ~mask_below(32 - shift));
    if (shift == 0)
        rt.sd[0] = static_cast<s32>(v);
    else
        rt.w[0] = v;
}
inline void ldl(Reg128 &rt, u32 a) {
    const u32 shift = (7 - (a & 7)) * 8;
    rt.d[0] = (ld64(a & ~7u) << shift) | (rt.d[0] & mask_below(shift));
}
inline void ldr(Reg128 &rt, u32 a) {
    const u32 shift = (a & 7) * 8;
    rt.d[0] = (ld64(a & ~7u) >> shift) | (rt.d[0] & ~mask_below(64 - shift));
}
inline void swl(const Reg128 &rt, u32 a) {
    const u32 shift = (3 - (a & 3)) * 8;
    const u32 mem = ld32(a & ~3u);
    st32(a & ~3u, (rt.w[0] >> shift) | static_cast<u32>(mem & ~mask_below(32 - shift)));
}
inline void swr(const Reg128 &rt, u32 a) {
    const u32 shift = (a & 3) * 8;
    const u32 mem = ld32(a & ~3u);
    st32(a & ~3u, (rt.w[0] << shift) | static_cast<u32>(mem & mask_below(shift)));
}
inline void sdl(const Reg128 &rt, u32 a) {
    const u32 shift = (7 - (a & 7)) * 8;
    const u64 mem = ld64(a & ~7u);
    st64(a & ~7u, (rt.d[0] >> shift) | (mem & ~mask_below(64 - shift)));
}
inline void sdr(const Reg128 &rt, u32 a) {
    const u32 shift = (a & 7) * 8;
    const u64 mem = ld64(a & ~7u);
    st64(a & ~7u, (rt.d[0] << shift) | (mem & mask_below(shift)));
}

}  // namespace ps2
