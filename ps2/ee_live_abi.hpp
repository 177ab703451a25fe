// How a library of main-processor code built while the game runs reaches the runner. Such a
// library is not linked against the runner: when it is loaded, the runner hands it one table
// (EeLiveHost) with its memory, its write-watch values and a pointer to every runtime function that
// generated code calls, and inside the library each of those functions forwards through the table.
//
// The list of functions is written once, below; the table's fields and the library's forwarders
// are both made from it, so a function that generated code may call is added to the list and both
// sides follow. The runner hashes this text into the stamp of its live builds.
//
// The library's table.cpp defines PS2_LIVE_EE_DEFINE before including this header and thereby
// holds the library's globals and forwarders; every file of a library defines PS2_LIVE_EE.
#pragma once

#include "ps2/generated.hpp"

namespace ps2 {

// X(result type, name, parameter list, argument list) for each runtime function, in table order.
// clang-format off
#define PS2_EE_LIVE_FUNCTIONS(X)                                                \
    X(void, call, (Cpu &c, u32 target, u32 depth), (c, target, depth))          \
    X(void, bad_entry, (Cpu &c, u32 unit_base), (c, unit_base))                 \
    X(bool, preempt, (Cpu &c), (c))                                             \
    X(void, syscall, (Cpu &c, u32 pc), (c, pc))                                 \
    X(void, breakpoint, (Cpu &c, u32 pc), (c, pc))                              \
    X(void, trap, (Cpu &c, u32 pc), (c, pc))                                    \
    X(void, stop, (Cpu &c, u32 pc, const char *what), (c, pc, what))            \
    X(void, probe, (Cpu &c, u32 pc), (c, pc))                                   \
    X(u32, mfc0, (Cpu &c, u32 reg, u32 sel), (c, reg, sel))                     \
    X(void, mtc0, (Cpu &c, u32 reg, u32 value), (c, reg, value))                \
    X(void, set_interrupts, (Cpu &c, bool enabled), (c, enabled))               \
    X(u32, eret, (Cpu &c), (c))                                                 \
    X(bool, cpcond0, (Cpu &c), (c))                                             \
    X(u32, cfc1, (Cpu &c, u32 reg), (c, reg))                                   \
    X(void, ctc1, (Cpu &c, u32 reg, u32 value), (c, reg, value))                \
    X(u32, cfc2, (Cpu &c, u32 reg), (c, reg))                                   \
    X(void, ctc2, (Cpu &c, u32 reg, u32 value), (c, reg, value))                \
    X(void, vcallms, (Cpu &c, u32 address), (c, address))                       \
    X(bool, vu0_busy, (Cpu &c), (c))                                            \
    X(void, vu0_wait, (Cpu &c), (c))                                            \
    X(u8 *, vu0_data, (), ())                                                   \
    X(u32, mfperf, (Cpu &c, u32 spec), (c, spec))                               \
    X(void, mtperf, (Cpu &c, u32 spec, u32 value), (c, spec, value))            \
    X(u8, slow_ld8, (u32 a), (a))                                               \
    X(u16, slow_ld16, (u32 a), (a))                                             \
    X(u32, slow_ld32, (u32 a), (a))                                             \
    X(u64, slow_ld64, (u32 a), (a))                                             \
    X(void, slow_ld128, (u32 a, Reg128 &out), (a, out))                         \
    X(void, slow_st8, (u32 a, u8 v), (a, v))                                    \
    X(void, slow_st16, (u32 a, u16 v), (a, v))                                  \
    X(void, slow_st32, (u32 a, u32 v), (a, v))                                  \
    X(void, slow_st64, (u32 a, u64 v), (a, v))                                  \
    X(void, slow_st128, (u32 a, const Reg128 &v), (a, v))                       \
    X(void, watch_hit, (u32 a, u32 v, const char *via), (a, v, via))            \
    X(void, watch_span, (u32 a, u32 n, const char *via), (a, n, via))
// clang-format on

struct EeLiveHost {
    // sizeof(Cpu) in the low 32 bits, sizeof(EeLiveHost) in the high 32 bits, as each side's
    // compiler computes them; a library built for another layout refuses the table.
    u64 layout;
    u8 *ram;  // g_ram; it never moves
    u8 *spr;  // g_spr; it never moves
    // The write watch as the runner had it when it filled the table.
    bool watch_on;
    u32 watch_base;
    u32 watch_end;
    UnitFn dispatch;
#define PS2_EE_LIVE_SLOT(result, name, params, args) result(*name) params;
    PS2_EE_LIVE_FUNCTIONS(PS2_EE_LIVE_SLOT)
#undef PS2_EE_LIVE_SLOT
};

#if defined(PS2_LIVE_EE)
extern const EeLiveHost *g_ee_host;
#endif

#if defined(PS2_LIVE_EE_DEFINE)
// The library's globals, set by its ps2_ee_live_init from the runner's table.
const EeLiveHost *g_ee_host = nullptr;
u8 *g_live_ram = nullptr;
u8 *g_live_spr = nullptr;
bool g_watch_on = false;
u32 g_watch_base = 0;
u32 g_watch_end = 0;

// Guest jumps between units end in dispatch; a guaranteed tail call keeps them from growing the
// host stack in a library just as in the runner. The other forwarders are tail calls too, so a
// library's runtime call costs one indirect jump and no frame of its own.
void dispatch(Cpu &c, u32 entry, u32 depth) { [[clang::musttail]] return g_ee_host->dispatch(c, entry, depth); }
#define PS2_EE_LIVE_FORWARD(result, name, params, args) \
    result name params { [[clang::musttail]] return g_ee_host->name args; }
PS2_EE_LIVE_FUNCTIONS(PS2_EE_LIVE_FORWARD)
#undef PS2_EE_LIVE_FORWARD
#endif

}  // namespace ps2
