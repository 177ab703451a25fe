// The vector units inside the runner: their change tracking, the "vu" section, the program
// registry with its lookup caches, the dispatcher with its checks, the interpreters' entry points
// and the XGKICK walk. ps2/vu.hpp and ps2/vu_ops.hpp hold what generated code and compiled
// programs see.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ps2/vu_ops.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::vu {

// Per unit: the code address mask and the data memory's quadword count.
inline constexpr u32 kCodeMask[2] = {0xFFF, 0x3FFF};
inline constexpr u32 kQuadwords[2] = {256, 1024};

// Change tracking, index 0 VU0, 1 VU1. A new generation means micro memory may differ from what
// any cache saw; a set scan entry asks the next interpreter run to rescan the unit's micro memory
// for flag and clock use, whose results are the two "used" entries.
extern u32 g_generation[2];
extern bool g_scan[2];
extern bool g_flags_used[2];
extern bool g_clock_used[2];

// The "vu" section of a machine state: VU1's registers, TOP, ITOP and all four memories. A load
// counts as a change of both units' micro memory.
void state(state::Stream &s);

// ---- registry ---------------------------------------------------------------------------------

// A program version once seen at a VU1 entry: its reachable pairs as runs (start byte address,
// length in bytes), the bytes of those runs back to back, its key and function (null allowed).
struct Candidate {
    std::vector<std::pair<u32, u32>> runs;
    std::vector<u8> bytes;
    u64 key = 0;
    ProgramFn function = nullptr;
};

// One VU1 lookup row per instruction pair; valid while its generation is VU1's.
inline constexpr int kMaxCandidates = 8;
struct Entry {
    u32 generation = 0;
    u64 key = 0;
    ProgramFn function = nullptr;
    std::vector<Candidate> candidates;
    u32 counter = 0;  // the next candidate replaced once there are eight
};
extern Entry g_entries[2048];

// The function of a valid VU1 row for pc, else null (then `lookup` decides).
inline ProgramFn cached(u32 pc) {
    const Entry &e = g_entries[(pc >> 3) & 0x7FF];
    return e.generation == g_generation[1] ? e.function : nullptr;
}
// The key of pc's VU1 row (after `lookup` of pc).
inline u64 entry_key(u32 pc) { return g_entries[(pc >> 3) & 0x7FF].key; }

// Moves the programs the live build has finished into the registry.
void install_live();
// The compiled function of the program starting at pc, or null.
ProgramFn lookup(u32 pc);
ProgramFn lookup_vu0(u32 pc);
// The key of pc's VU0 row (after `lookup_vu0` of pc).
u64 entry_key_vu0(u32 pc);
// A VU0 program whose compiled function disagreed with the reference: interpreted from now on.
void reject_vu0(u64 key);

// ---- dispatch ---------------------------------------------------------------------------------

// The interpreter run is a check reference: its XGKICKs are dropped and it never hands over.
extern bool g_reference_dry;
// While set, `interpret` for VU1 only stores its pc here.
extern s64 *g_capture;

// One dispatch step: VU1's compiled function or an interpreter; other units interpret.
void run_entry(int unit, u32 pc);
// True when a compiled VU0 function ran the program at pc.
bool run_compiled_vu0(u32 pc);
bool same_vu0_regs(const Vu0Regs &a, const Vu0Regs &b);
// PS2_VU_TIME: a compiled call of `key` took `ticks`; the report prints at exit.
void time_note(u64 key, u64 ticks);
void time_report();

// The interpreters: the fast one (the compiled programs' arithmetic) and the reference one (the
// exact arithmetic). Each runs from pc until the program ends or is handed over.
void run_fast(int unit, u32 pc);
void run_reference(int unit, u32 pc);
// Per unit, the clock (FlagPipe::t) of the last interpreter run when it returned, however it ended;
// tests compare it with compiled code's.
extern u32 g_last_t[2];

// ---- XGKICK -----------------------------------------------------------------------------------

// Walks the GIF tags from quadword `address` of a data memory of `quadwords` quadwords and sends
// the packet to GIF path 1 in one piece (copied out when it wraps); a packet without an end within
// the memory is sent as far as it went and reported as a runaway kick.
void xgkick(const u8 *mem, u32 quadwords, u32 address);

// ---- timing -----------------------------------------------------------------------------------

// What a micro memory holds, reachable or not: flag reads (the MAC and status flag instructions)
// and anything whose result depends on the clock (those, the clip flag instructions, Q reads,
// divides and WAITQ). `scanned` counts the pairs looked at before both were found.
struct TimingUse {
    bool flags = false;
    bool clock = false;
    u32 scanned = 0;
};
TimingUse scan_timing_use(const u8 *code, u32 mask);
// Scans the unit's micro memory into g_flags_used and g_clock_used.
void scan(int unit);
// At the start of an interpreter run: scans when the unit's g_scan entry asks for it, and clears it.
void scan_if_changed(int unit);
// The Q-read kind of the upper instruction at pc, computed once per code version.
QRead q_kind(int unit, u32 pc);

// ---- interpreters ------------------------------------------------------------------------------

// One interpreter run's context: the unit's registers and memories, the flag pipe, the integer
// registers a conditional branch sees (null: the current ones) and a pending FSSET value (-1 none).
struct Unit {
    int unit = 1;
    Vu0Regs *r = nullptr;
    const u8 *code = nullptr;
    u8 *mem = nullptr;
    u32 mask = 0x3FFF;
    u32 quadwords = 1024;
    vuops::FlagPipe fl;
    const u16 *delayed_vi = nullptr;
    s32 fsset = -1;
};
// The unit's own registers and memories, a fresh flag pipe.
Unit unit_context(int unit);

// One upper instruction's result before it is stored: destination -1 none, 0-31 a vf register, 32
// the accumulator; the lanes in `mask` (bit 3 x); whether it sets MAC and status; CLIP's new value.
struct UpperOut {
    int dest = -1;
    Reg128 value{};
    unsigned mask = 0;
    bool flags = false;
    bool clip = false;
    u32 clip_value = 0;
};

// Upper operation kinds and the second operand's source.
enum UpperKind : u8 {
    kNone, kAdd, kSub, kMadd, kMsub, kMax, kMini, kMul, kAbs, kFtoi, kItof, kClip, kOpmula, kOpmsub
};
enum UpperSource : u8 { kVector, kBroadcast, kQ, kI };

// A pair decoded once: its words, the upper operation and the pair's register use.
struct Decoded {
    u32 lo = 0, hi = 0;
    bool valid = false;
    UpperKind kind = kNone;
    UpperSource source = kVector;
    s8 dest = -1;  // as UpperOut::dest
    u8 mask = 0, fs = 0, ft = 0, bc = 0, fraction = 0;
    bool flags = false;
    VfUse use;
};
Decoded decode_upper(u32 lo, u32 hi);
// The reference interpreter's upper instruction (exact arithmetic), from the registers as they are.
UpperOut upper(const Vu0Regs &r, u32 hi);
// The same in the fast model.
UpperOut upper_fast(const Vu0Regs &r, u32 hi);
// MAC and status from the dest lanes of a result.
void set_flags(Vu0Regs &r, const Reg128 &result, unsigned dest);
// The fields of a lower word: the major opcode, the function (major 0x40), the special index
// (function 0x3C-0x3F), VI numbers it, is, id, VF numbers ft, fs, the dest mask, the lanes fsf, ftf
// and the immediates, sign-extended where they are signed.
struct LowerFields {
    u32 major, funct, index;
    unsigned it, is, id, ft, fs, dest, fsf, ftf;
    s32 imm11, imm5;
    u32 imm15, imm12, imm24;
};
inline LowerFields lower_fields(u32 lo) {
    LowerFields l;
    l.major = lo >> 25;
    l.funct = lo & 0x3F;
    l.index = ((lo >> 6) & 31) * 4 + (lo & 3);
    l.it = (lo >> 16) & 15;
    l.is = (lo >> 11) & 15;
    l.id = (lo >> 6) & 15;
    l.ft = (lo >> 16) & 31;
    l.fs = (lo >> 11) & 31;
    l.dest = (lo >> 21) & 15;
    l.fsf = (lo >> 21) & 3;
    l.ftf = (lo >> 23) & 3;
    l.imm11 = static_cast<s32>(lo << 21) >> 21;
    l.imm5 = static_cast<s32>(lo << 21) >> 27;
    l.imm15 = ((lo >> 10) & 0x7800) | (lo & 0x7FF);
    l.imm12 = (((lo >> 21) & 1) << 11) | (lo & 0x7FF);
    l.imm24 = lo & 0xFFFFFF;
    return l;
}
// Runs one lower instruction of the pair at pc; a taken branch sets `taken` and `target`.
void lower(Unit &u, u32 lo, u32 pc, u32 &target, bool &taken);
// Unknown lower instructions reported in this run; only the first 32 print.
extern u32 g_reported;

// Developer switches of the interpreters, read once from the environment; tests may change them.
struct InterpSwitches {
    bool no_handoff;    // PS2_VU_NO_HANDOFF
    bool interpret;     // PS2_VU_INTERPRET
    bool record;        // PS2_VU_RECORD
    bool count;         // PS2_VU_COUNT
    bool vu0_log;       // PS2_VU0_LOG
};
InterpSwitches &interp_switches();

}  // namespace ps2::vu
