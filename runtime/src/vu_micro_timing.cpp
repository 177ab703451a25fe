// What the interpreters keep between runs for the timing model: whether a unit's micro memory holds
// anything that reads the flags or depends on the clock, and which quotient each Q reader sees.
// Both are checked against the unit's change tracking before use.
#include <vector>

#include "vu_micro.hpp"

namespace ps2::vu {

namespace {

// Per unit and instruction pair: the generation the answer belongs to (0: none yet) and the answer.
struct QKind {
    u32 generation = 0;
    QRead kind = kQDynamic;
};
std::vector<QKind> g_q_kind[2] = {std::vector<QKind>(512), std::vector<QKind>(2048)};

const u8 *code_of(int unit) { return unit == 0 ? g_vu0_code : g_vu1_code; }

}  // namespace

TimingUse scan_timing_use(const u8 *code, u32 mask) {
    TimingUse use;
    for (u32 at = 0; at <= mask && !(use.flags && use.clock); at += 8) {
        ++use.scanned;
        u32 lo, hi;
        read_pair(code, mask, at, lo, hi);
        if (reads_q(hi)) use.clock = true;
        if (hi & kUpperI) continue;
        const u32 major = lower_major(lo);
        if ((major >= 0x14 && major <= 0x18) || major == 0x1A || major == 0x1B) {
            use.flags = use.clock = true;  // FSEQ, FSSET, FSAND, FSOR, FMEQ, FMAND, FMOR
        } else if ((major >= 0x10 && major <= 0x13) || major == 0x1C) {
            use.clock = true;  // the clip flag instructions
        } else if (waits_q(lo, hi) || q_unit_latency(lo, hi) != 0) {
            use.clock = true;
        }
    }
    return use;
}

void scan(int unit) {
    unit &= 1;
    const TimingUse use = scan_timing_use(code_of(unit), kCodeMask[unit]);
    g_flags_used[unit] = use.flags;
    g_clock_used[unit] = use.clock;
}

void scan_if_changed(int unit) {
    unit &= 1;
    if (!g_scan[unit]) return;
    scan(unit);
    g_scan[unit] = false;
}

QRead q_kind(int unit, u32 pc) {
    unit &= 1;
    QKind &row = g_q_kind[unit][(pc & kCodeMask[unit]) >> 3];
    if (row.generation != g_generation[unit]) {
        row.kind = q_read_kind(code_of(unit), kCodeMask[unit], pc);
        row.generation = g_generation[unit];
    }
    return row.kind;
}

}  // namespace ps2::vu
