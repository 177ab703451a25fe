// The micro interpreters: microprograms without compiled code run here pair by pair, with the
// console's pipeline timing. The fast interpreter computes as compiled programs do (host single
// precision with the fix-up of ps2::vuops), so the two can be compared, and hands a program over to
// compiled code at register-jump targets that have a compiled function; the reference interpreter
// computes with the exact truncating arithmetic of ps2::fp. Both share the lower-instruction
// handler, the clock and the flag writer; they differ only in the arithmetic model of the upper
// instruction and in the fast one's shortcuts.
#include <cstdio>
#include <cstring>

#include "options.hpp"
#include "os/os.hpp"
#include "system.hpp"
#include "vblank.hpp"
#include "vif.hpp"
#include "vu_micro.hpp"

namespace ps2::vu {

// Reset by run_pairs at the start of a run, so the print limit counts per run and not per process.
u32 g_reported = 0;

// The environment is read on the first call; later changes go through the returned reference.
// run_pairs derives its hand-over and look-up decisions once at its start, so changing those
// switches during a run affects the next run.
InterpSwitches &interp_switches() {
    static InterpSwitches s{os::has_env("PS2_VU_NO_HANDOFF"), os::has_env("PS2_VU_INTERPRET"),
                            os::has_env("PS2_VU_RECORD"), os::has_env("PS2_VU_COUNT"), os::has_env("PS2_VU0_LOG")};
    return s;
}

namespace {

using ull = unsigned long long;

// ---- the two arithmetic models ------------------------------------------------------------------

struct Exact {
    // Operands and results are raw 32-bit float patterns, so both models can offer the same five
    // functions to compute.
    static u32 add(u32 a, u32 b) { return fp::add(a, b); }
    static u32 sub(u32 a, u32 b) { return fp::sub(a, b); }
    static u32 mul(u32 a, u32 b) { return fp::mul(a, b); }
    // The product is reduced to a 32-bit pattern by fp::mul before the accumulator comes in: two
    // separate operations, not a fused one.
    static u32 madd(u32 acc, u32 a, u32 b) { return fp::add(acc, fp::mul(a, b)); }
    static u32 msub(u32 acc, u32 a, u32 b) { return fp::sub(acc, fp::mul(a, b)); }
};
struct Fast {
    static u32 add(u32 a, u32 b) { return vuops::add(a, b); }
    static u32 sub(u32 a, u32 b) { return vuops::sub(a, b); }
    static u32 mul(u32 a, u32 b) { return vuops::mul(a, b); }
    static u32 madd(u32 acc, u32 a, u32 b) { return vuops::madd(acc, a, b); }
    static u32 msub(u32 acc, u32 a, u32 b) { return vuops::msub(acc, a, b); }
};

// Fills an UpperOut for dest and mask with fn(lane) on each lane in the mask.
template <class Fn>
UpperOut lanes(int dest, unsigned mask, bool flags, Fn &&fn) {
    // Lanes outside the mask stay zero in the value, so whoever stores it must pass the mask
    // along, as run_pairs does with store and set_flags.
    UpperOut out;
    out.dest = dest;
    out.mask = mask;
    out.flags = flags;
    for (int i = 0; i < 4; ++i)
        if (lane(mask, i)) out.value.w[i] = fn(i);
    return out;
}

// The upper instruction of a decoded pair in one model. MAX and MINI order as ps2::fp::max and
// min do in both models (sign and magnitude, -0 below +0, nothing flushed).
template <class M>
UpperOut compute(const Decoded &d, const Vu0Regs &r) {
    // Nothing is written to r here. The result is returned instead, which lets run_pairs execute
    // the pair's lower instruction on the old registers before storing it.
    const Reg128 &s = r.vf[d.fs];
    const Reg128 &ft = r.vf[d.ft];
    const Reg128 &acc = r.acc;
    u32 k = 0;
    switch (d.source) {
    case kBroadcast: k = ft.w[d.bc]; break;
    case kQ: k = r.q; break;
    case kI: k = r.i; break;
    case kVector: break;
    }
    const bool vec = d.source == kVector;
    auto t = [&](int i) { return vec ? ft.w[i] : k; };
    switch (d.kind) {
    case kNone: return UpperOut{};
    case kAdd: return lanes(d.dest, d.mask, true, [&](int i) { return M::add(s.w[i], t(i)); });
    case kSub: return lanes(d.dest, d.mask, true, [&](int i) { return M::sub(s.w[i], t(i)); });
    case kMul: return lanes(d.dest, d.mask, true, [&](int i) { return M::mul(s.w[i], t(i)); });
    case kMadd: return lanes(d.dest, d.mask, true, [&](int i) { return M::madd(acc.w[i], s.w[i], t(i)); });
    case kMsub: return lanes(d.dest, d.mask, true, [&](int i) { return M::msub(acc.w[i], s.w[i], t(i)); });
    case kMax: return lanes(d.dest, d.mask, false, [&](int i) { return fp::max(s.w[i], t(i)); });
    case kMini: return lanes(d.dest, d.mask, false, [&](int i) { return fp::min(s.w[i], t(i)); });
    case kAbs: return lanes(d.dest, d.mask, false, [&](int i) { return s.w[i] & fp::kAbs; });
    case kFtoi: return lanes(d.dest, d.mask, false, [&](int i) { return fp::to_fixed(s.w[i], d.fraction); });
    case kItof: return lanes(d.dest, d.mask, false, [&](int i) { return fp::from_fixed(s.sw[i], d.fraction); });
    case kOpmula:
        // The two tables cross the lanes of the operands, as an outer product needs. The mask is
        // fixed to xyz, so w of the accumulator is left as it was.
        return lanes(d.dest, kLanesXyz, true, [&](int i) { return M::mul(s.w[kOuterS[i]], ft.w[kOuterT[i]]); });
    case kOpmsub:
        return lanes(d.dest, kLanesXyz, true,
                     [&](int i) { return M::msub(acc.w[i], s.w[kOuterS[i]], ft.w[kOuterT[i]]); });
    case kClip: {
        // CLIP has no destination register. Its new word is built from the previous r.clip, which
        // is why run_pairs must commit each one before the next pair is computed.
        UpperOut out;
        out.clip = true;
        out.clip_value = clip_word(r.clip, s, ft.w[3]);
        return out;
    }
    }
    return UpperOut{};
}

// ---- decoded pairs --------------------------------------------------------------------------------

Decoded g_decoded[2][2048];

// Returns the cached decoding of a pair. Both words are compared on each fetch, so overwritten
// micro memory is noticed without any explicit invalidation. The row is pc / 8, for example 0x7FF
// for pc 0x3FF8. The reference refers to the cache row itself and changes if that row is decoded
// again.
const Decoded &fetch(int unit, u32 pc, u32 lo, u32 hi) {
    Decoded &d = g_decoded[unit][(pc >> 3) & 0x7FF];
    if (!d.valid || d.lo != lo || d.hi != hi) {
        d = decode_upper(lo, hi);
        // A differing pair can mean that code was replaced during the run. The rescan has to
        // happen here because run_pairs tests g_clock_used and g_flags_used for this same pair
        // right after the fetch.
        if (g_scan[unit]) scan_if_changed(unit);
    }
    return d;
}

// ---- the VU0 log ----------------------------------------------------------------------------------

u32 fnv(const void *data, std::size_t size) {
    // FNV-1a: the byte is xored in before the multiplication. It condenses a whole memory or
    // register file into one word of the log line.
    const u8 *p = static_cast<const u8 *>(data);
    u32 h = 0x811C9DC5u;
    for (std::size_t n = 0; n < size; ++n) h = (h ^ p[n]) * 16777619u;
    return h;
}

// Memories, vf registers and the accumulator appear as hashes, the integer and special registers
// in full, so two logs can be compared line by line.
void vu0_log(const char *what, u32 pc, const Vu0Regs &r) {
    std::fprintf(stderr, "[%s] frame %llu addr %04X code %08X data %08X vf %08X vi", what, ull(frame_count()), pc,
                 fnv(g_vu0_code, sizeof g_vu0_code), fnv(g_vu0_mem, sizeof g_vu0_mem), fnv(r.vf, sizeof r.vf));
    for (int n = 0; n < 16; ++n) std::fprintf(stderr, " %04X", r.vi[n]);
    std::fprintf(stderr, " q %08X i %08X r %08X mac %04X st %03X clip %06X acc %08X\n", r.q, r.i, r.r, r.mac, r.status,
                 r.clip, fnv(&r.acc, sizeof r.acc));
}

// ---- lower-instruction helpers ---------------------------------------------------------------------

void unknown(const char *format, u32 a, u32 b, u32 c = 0) {
    // The count keeps rising after printing stops. Callers whose format has two conversions leave
    // c at 0, and printf ignores the surplus argument.
    if (g_reported++ >= 32) return;
    std::fprintf(stderr, format, a, b, c);
}

// Data memory rows by quadword index, taken modulo the unit's quadword count.
Reg128 row(const Unit &u, u32 index) {
    Reg128 v;
    // The mask works as a modulo because both quadword counts are powers of two. Negative offsets
    // wrap as well: index 0xFFFFFFFF on VU0 becomes row 255, and index 257 becomes row 1.
    std::memcpy(&v, u.mem + (index & (u.quadwords - 1)) * 16, 16);
    return v;
}
void store(Reg128 &to, unsigned dest, const Reg128 &from);
void store_row(Unit &u, u32 index, unsigned dest, const Reg128 &from) {
    // Read, merge and write back, so that the lanes not in dest keep their memory contents.
    Reg128 v = row(u, index);
    store(v, dest, from);
    std::memcpy(u.mem + (index & (u.quadwords - 1)) * 16, &v, 16);
}

void load(Unit &u, unsigned ft, unsigned dest, const Reg128 &from) {
    // vf0 is a constant register, so a load into it is dropped.
    if ((ft & 31) == 0) return;
    // Copied first, so `from` may refer to the destination register itself, as in a move from a
    // register to itself.
    const Reg128 in = from;
    Reg128 &to = u.r->vf[ft & 31];
    for (int i = 0; i < 4; ++i)
        if (lane(dest, i)) to.w[i] = in.w[i];
}
// Unlike load, this has no guard for vf0, since it also serves the accumulator and memory rows; a
// caller storing into a vf register has to exclude 0.
void store(Reg128 &to, unsigned dest, const Reg128 &from) {
    const Reg128 in = from;
    for (int i = 0; i < 4; ++i)
        if (lane(dest, i)) to.w[i] = in.w[i];
}
void load_splat(Unit &u, unsigned ft, unsigned dest, u32 value) {
    Reg128 v;
    v.w[0] = v.w[1] = v.w[2] = v.w[3] = value;
    load(u, ft, dest, v);
}
// The integer lane of a quadword: the low 16 bits of the first lane in dest.
bool integer_lane(const Reg128 &q, unsigned dest, u32 &value) {
    // Lanes are tried from x to w. With y and z set in dest, y is taken, and a lane holding
    // 0x12345678 yields 0x5678. An empty dest returns false and leaves value unset, so callers
    // must not use it then.
    for (int i = 0; i < 4; ++i)
        if (lane(dest, i)) {
            value = q.w[i] & 0xFFFF;
            return true;
        }
    return false;
}

}  // namespace

// ---- decoding and the upper instruction ----------------------------------------------------------

Decoded decode_upper(u32 lo, u32 hi) {
    Decoded d;
    d.lo = lo;
    d.hi = hi;
    d.valid = true;
    // The register use covers both words, while the operation below comes from hi alone.
    d.use = vf_use(lo, hi);
    d.mask = static_cast<u8>((hi >> 21) & 15);
    d.ft = static_cast<u8>((hi >> 16) & 31);
    d.fs = static_cast<u8>((hi >> 11) & 31);
    d.bc = static_cast<u8>(hi & 3);
    // This field is the destination in the first opcode map. Conversions and ABS in the second map
    // write to the ft field instead, because these bits are part of their opcode.
    const s8 fd = static_cast<s8>((hi >> 6) & 31);
    const u32 funct = hi & 0x3F;
    auto set = [&](UpperKind kind, UpperSource source, int dest, bool flags) {
        d.kind = kind;
        d.source = source;
        d.dest = static_cast<s8>(dest);
        d.flags = flags;
    };
    static constexpr UpperKind kByGroup[7] = {kAdd, kSub, kMadd, kMsub, kMax, kMini, kMul};
    // Functions below 0x3C encode the operation directly; 0x3C to 0x3F lead to the second map,
    // decoded from `index` further down.
    if (funct < 0x3C) {
        if (funct < 0x1C) {
            // Broadcast forms come in groups of four, one per lane. Function 0x0B gives 0x0B >> 2
            // = 2, which is kMadd, and its low bits select lane 3, w.
            const UpperKind kind = kByGroup[funct >> 2];
            set(kind, kBroadcast, fd, kind != kMax && kind != kMini);
            return d;
        }
        switch (funct) {
        case 0x1C: set(kMul, kQ, fd, true); break;
        case 0x1D: set(kMax, kI, fd, false); break;
        case 0x1E: set(kMul, kI, fd, true); break;
        case 0x1F: set(kMini, kI, fd, false); break;
        case 0x20: set(kAdd, kQ, fd, true); break;
        case 0x21: set(kMadd, kQ, fd, true); break;
        case 0x22: set(kAdd, kI, fd, true); break;
        case 0x23: set(kMadd, kI, fd, true); break;
        case 0x24: set(kSub, kQ, fd, true); break;
        case 0x25: set(kMsub, kQ, fd, true); break;
        case 0x26: set(kSub, kI, fd, true); break;
        case 0x27: set(kMsub, kI, fd, true); break;
        case 0x28: set(kAdd, kVector, fd, true); break;
        case 0x29: set(kMadd, kVector, fd, true); break;
        case 0x2A: set(kMul, kVector, fd, true); break;
        case 0x2B: set(kMax, kVector, fd, false); break;
        case 0x2C: set(kSub, kVector, fd, true); break;
        case 0x2D: set(kMsub, kVector, fd, true); break;
        // The encoded mask is replaced because the outer product works on xyz whatever the word
        // says.
        case 0x2E: set(kOpmsub, kVector, fd, true); d.mask = kLanesXyz; break;
        case 0x2F: set(kMini, kVector, fd, false); break;
        default: break;  // 0x30-0x3B: no operation
        }
        return d;
    }
    // Seven bits of opcode from two separate fields. Low bits 0x1FF of hi give 7 * 4 + 3 = 0x1F,
    // which is CLIP.
    const u32 index = ((hi >> 6) & 31) * 4 + (hi & 3);
    static constexpr u8 kFraction[4] = {0, 4, 12, 15};
    // One past the last vf number, so a single dest field can name either a register or the
    // accumulator.
    constexpr int kAccDest = 32;
    if (index < 0x10) {
        set(kByGroup[index >> 2], kBroadcast, kAccDest, true);
        return d;
    }
    if (index < 0x14) {
        set(kItof, kVector, d.ft, false);
        // The low two bits choose the number of fraction bits: index 0x12 selects 12.
        d.fraction = kFraction[index & 3];
        return d;
    }
    if (index < 0x18) {
        set(kFtoi, kVector, d.ft, false);
        d.fraction = kFraction[index & 3];
        return d;
    }
    if (index < 0x1C) {
        set(kMul, kBroadcast, kAccDest, true);
        return d;
    }
    switch (index) {
    case 0x1C: set(kMul, kQ, kAccDest, true); break;
    case 0x1D: set(kAbs, kVector, d.ft, false); break;
    case 0x1E: set(kMul, kI, kAccDest, true); break;
    // The destination stays -1, so run_pairs stores no register; the new clip word travels in
    // UpperOut::clip_value.
    case 0x1F: set(kClip, kVector, -1, false); break;
    case 0x20: set(kAdd, kQ, kAccDest, true); break;
    case 0x21: set(kMadd, kQ, kAccDest, true); break;
    case 0x22: set(kAdd, kI, kAccDest, true); break;
    case 0x23: set(kMadd, kI, kAccDest, true); break;
    case 0x24: set(kSub, kQ, kAccDest, true); break;
    case 0x25: set(kMsub, kQ, kAccDest, true); break;
    case 0x26: set(kSub, kI, kAccDest, true); break;
    case 0x27: set(kMsub, kI, kAccDest, true); break;
    case 0x28: set(kAdd, kVector, kAccDest, true); break;
    case 0x29: set(kMadd, kVector, kAccDest, true); break;
    case 0x2A: set(kMul, kVector, kAccDest, true); break;
    case 0x2C: set(kSub, kVector, kAccDest, true); break;
    case 0x2D: set(kMsub, kVector, kAccDest, true); break;
    case 0x2E: set(kOpmula, kVector, kAccDest, true); d.mask = kLanesXyz; break;
    default: break;  // 0x2B, 0x2F (NOP) and above: no operation
    }
    return d;
}

// Passing 0 for the lower word is enough: it affects only the cache key and the register use, and
// compute reads neither.
UpperOut upper(const Vu0Regs &r, u32 hi) { return compute<Exact>(decode_upper(0, hi), r); }
UpperOut upper_fast(const Vu0Regs &r, u32 hi) { return compute<Fast>(decode_upper(0, hi), r); }

void set_flags(Vu0Regs &r, const Reg128 &result, unsigned dest) { macro_flags(r, result, dest); }

Unit unit_context(int unit) {
    Unit u;
    // Any number other than 0 is treated as VU1, which keeps the table lookups below in range.
    u.unit = unit == 0 ? 0 : 1;
    u.r = regs(u.unit);
    u.code = u.unit == 0 ? g_vu0_code : g_vu1_code;
    u.mem = u.unit == 0 ? g_vu0_mem : g_vu1_mem;
    u.mask = kCodeMask[u.unit];
    u.quadwords = kQuadwords[u.unit];
    // The pipe starts from the unit's registers, so u.r has to be set first.
    u.fl.start(*u.r);
    return u;
}

// ---- the lower instruction --------------------------------------------------------------------------

void lower(Unit &u, u32 lo, u32 pc, u32 &target, bool &taken) {
    Vu0Regs &r = *u.r;
    u16 *vi = r.vi;
    const LowerFields l = lower_fields(lo);
    const u32 major = l.major;
    const unsigned it = l.it, is = l.is, id = l.id, ft = l.ft, fs = l.fs, dest = l.dest, fsf = l.fsf, ftf = l.ftf;
    const s32 imm11 = l.imm11, imm5 = l.imm5;
    const u32 imm15 = l.imm15, imm12 = l.imm12, imm24 = l.imm24;
    // Only the conditional branches 0x28 to 0x2F read this view. Register jumps and arithmetic use
    // the current registers.
    const u16 *bvi = u.delayed_vi != nullptr ? u.delayed_vi : vi;  // what conditional branches see
    auto branch = [&](bool cond) {
        if (!cond) return;
        taken = true;
        target = branch_target(lo, pc, u.mask);
    };
    auto sgn = [](u16 v) { return static_cast<s16>(v); };

    // Major 0x40 holds the register arithmetic and the special instructions; the other majors are
    // complete opcodes in themselves.
    if (major != 0x40) {
        switch (major) {
        case 0x00: load(u, ft, dest, row(u, vi[is] + imm11)); return;
        case 0x01: store_row(u, vi[it] + imm11, dest, r.vf[fs]); return;
        case 0x04: {
            u32 v;
            if (integer_lane(row(u, vi[is] + imm11), dest, v)) set_vi(r, it, v);
            return;
        }
        case 0x05: {
            Reg128 v;
            v.w[0] = v.w[1] = v.w[2] = v.w[3] = vi[it];
            store_row(u, vi[is] + imm11, dest, v);
            return;
        }
        case 0x08: set_vi(r, it, vi[is] + imm15); return;
        case 0x09: set_vi(r, it, vi[is] - imm15); return;
        // The clip tests at 0x10, 0x12 and 0x13 put their result in vi1, with no destination
        // field. They read the flag through the pipe and not from r.clip, which may already hold a
        // newer value.
        case 0x10: set_vi(r, 1, ((u.fl.clip() ^ imm24) & 0xFFFFFF) == 0); return;
        case 0x11:
            r.clip = imm24;
            // Dated four clocks back, whereas run_pairs dates the result of CLIP with the current
            // clock.
            u.fl.set_clip(imm24, u.fl.t - 4);
            return;
        case 0x12: set_vi(r, 1, (u.fl.clip() & imm24) != 0); return;
        case 0x13: set_vi(r, 1, ((u.fl.clip() | imm24) & 0xFFFFFF) == 0xFFFFFF); return;
        case 0x14: set_vi(r, it, (u.fl.status() & 0xFFF) == imm12); return;
        // Held back until the pair's upper result has set its flags; run_pairs then applies it on
        // top. Only bits 6 to 11 are kept, so an immediate of 0xFFF becomes 0xFC0.
        case 0x15: u.fsset = static_cast<s32>(imm12 & 0xFC0); return;
        case 0x16: set_vi(r, it, u.fl.status() & imm12); return;
        case 0x17: set_vi(r, it, (u.fl.status() & 0xFFF) | imm12); return;
        case 0x18: set_vi(r, it, vi[is] == (u.fl.mac() & 0xFFFF)); return;
        case 0x1A: set_vi(r, it, u.fl.mac() & vi[is]); return;
        case 0x1B: set_vi(r, it, u.fl.mac() | vi[is]); return;
        case 0x1C: set_vi(r, it, u.fl.clip() & 0xFFF); return;
        case 0x20: branch(true); return;
        case 0x21:
            // The link value counts pairs, not bytes, and skips the delay slot: a call at 0x100
            // stores 0x110 / 8 = 0x22, which a register jump multiplies back to 0x110.
            set_vi(r, it, (pc + 16) / 8);
            branch(true);
            return;
        case 0x24:
            taken = true;
            target = (static_cast<u32>(vi[is]) * 8) & u.mask;
            return;
        case 0x25: {
            // Computed before the link is written, since it and is may name the same register.
            const u32 to = (static_cast<u32>(vi[is]) * 8) & u.mask;
            set_vi(r, it, (pc + 16) / 8);
            taken = true;
            target = to;
            return;
        }
        case 0x28: branch(bvi[it] == bvi[is]); return;
        case 0x29: branch(bvi[it] != bvi[is]); return;
        case 0x2C: branch(sgn(bvi[is]) < 0); return;
        case 0x2D: branch(sgn(bvi[is]) > 0); return;
        case 0x2E: branch(sgn(bvi[is]) <= 0); return;
        case 0x2F: branch(sgn(bvi[is]) >= 0); return;
        default: unknown("[vu] lower 0x%08X at 0x%04X\n", lo, pc); return;
        }
    }

    const u32 funct = l.funct;
    if (funct < 0x3C) {
        switch (funct) {
        case 0x30: set_vi(r, id, vi[is] + vi[it]); return;
        case 0x31: set_vi(r, id, vi[is] - vi[it]); return;
        // The five-bit immediate is signed: 0x1F adds -1.
        case 0x32: set_vi(r, it, vi[is] + static_cast<u32>(imm5)); return;
        case 0x34: set_vi(r, id, vi[is] & vi[it]); return;
        case 0x35: set_vi(r, id, vi[is] | vi[it]); return;
        default: unknown("[vu] lower op 0x%08X at 0x%04X\n", lo, pc); return;
        }
    }
    const u32 index = l.index;
    switch (index) {
    case 0x30: load(u, ft, dest, r.vf[fs]); return;
    case 0x31: {
        const Reg128 &s = r.vf[fs];
        Reg128 v;
        // Rotates the lanes: x receives y, y receives z, z receives w and w receives x. The
        // temporary keeps this right when ft and fs are the same register.
        for (int i = 0; i < 4; ++i) v.w[i] = s.w[(i + 1) & 3];
        load(u, ft, dest, v);
        return;
    }
    case 0x34:
        // Post-increment: the row is accessed with the old address, in quadwords, and then the
        // register moves on.
        load(u, ft, dest, row(u, vi[is]));
        set_vi(r, is, vi[is] + 1u);
        return;
    case 0x35:
        store_row(u, vi[it], dest, r.vf[fs]);
        set_vi(r, it, vi[it] + 1u);
        return;
    case 0x36:
        // Pre-decrement: the register has to change before the access, because the row is read at
        // the new address.
        set_vi(r, is, vi[is] - 1u);
        load(u, ft, dest, row(u, vi[is]));
        return;
    case 0x37:
        set_vi(r, it, vi[it] - 1u);
        store_row(u, vi[it], dest, r.vf[fs]);
        return;
    case 0x38: {
        // The quotient is computed at once, but begin_q and end_q bracket it so that the pipe can
        // treat it as arriving 7 clocks later. begin_q must come before div overwrites the
        // registers, and its result goes to end_q.
        const u32 before = u.fl.begin_q(r);
        div(r, r.vf[fs].w[fsf], r.vf[ft].w[ftf]);
        u.fl.end_q(r, before, 7);
        return;
    }
    case 0x39: {
        const u32 before = u.fl.begin_q(r);
        sqrt(r, r.vf[ft].w[ftf]);
        u.fl.end_q(r, before, 7);
        return;
    }
    case 0x3A: {
        const u32 before = u.fl.begin_q(r);
        rsqrt(r, r.vf[fs].w[fsf], r.vf[ft].w[ftf]);
        // The reciprocal square root takes 13 clocks, against 7 for the divide and the plain
        // square root.
        u.fl.end_q(r, before, 13);
        return;
    }
    // WAITQ: completes a pending quotient, so that later reads of Q get it.
    case 0x3B: u.fl.flush_q(r); return;
    case 0x3C: set_vi(r, it, r.vf[fs].w[fsf] & 0xFFFF); return;
    // The integer is sign-extended to 32 bits before it is spread: 0xFFFF becomes 0xFFFFFFFF in
    // each selected lane.
    case 0x3D: load_splat(u, ft, dest, static_cast<u32>(static_cast<s32>(sgn(vi[is])))); return;
    case 0x3E: {
        u32 v;
        if (integer_lane(row(u, vi[is]), dest, v)) set_vi(r, it, v);
        return;
    }
    case 0x3F: {
        Reg128 v;
        v.w[0] = v.w[1] = v.w[2] = v.w[3] = vi[it];
        store_row(u, vi[is], dest, v);
        return;
    }
    case 0x40:
        r.r = rand_next(r.r);
        load_splat(u, ft, dest, 0x3F800000u | r.r);
        return;
    // The 23 random bits become the mantissa under the exponent of 1.0, giving a float from 1.0 to
    // just below 2.0: r of 0x400000 gives 0x3FC00000, or 1.5.
    case 0x41: load_splat(u, ft, dest, 0x3F800000u | (r.r & 0x7FFFFF)); return;
    case 0x42: r.r = r.vf[fs].w[fsf] & 0x7FFFFF; return;
    case 0x43: r.r = (r.r ^ r.vf[fs].w[fsf]) & 0x7FFFFF; return;
    case 0x64: load_splat(u, ft, dest, r.p); return;
    // TOP exists on VU1 alone; on VU0 the register receives 0.
    case 0x68: set_vi(r, it, u.unit == 1 ? top() & 0xFFFF : 0); return;
    case 0x69: set_vi(r, it, itop(u.unit)); return;
    case 0x6C: xgkick(u.mem, u.quadwords, vi[is]); return;
    case 0x7B: return;  // WAITP: the EFU's results are there at once
    default:
        // The gaps matter: 0x7B was handled above, while 0x77 and 0x7F fall through to the report.
        if ((index >= 0x70 && index <= 0x76) || (index >= 0x78 && index <= 0x7A) || (index >= 0x7C && index <= 0x7E)) {
            vuops::efu(r, index, fs, fsf);
            return;
        }
        unknown("[vu] lower special 0x%X (0x%08X) at 0x%04X\n", index, lo, pc);
        return;
    }
}

// ---- the pair loop --------------------------------------------------------------------------------

u32 g_last_t[2] = {};

namespace {

// Upper bound on the pairs of one run, so a microprogram that loops forever still returns to the
// caller, by way of stuck.
constexpr u64 kPairLimit = 1000000;

// PS2_VU_COUNT: fast-interpreter calls and pairs executed.
u64 g_fast_calls = 0;
u64 g_fast_pairs = 0;

// `next` is the pc that would have run next.
void stuck(const Unit &u, u32 start, u32 next) {
    std::fprintf(stderr, "[vu%d] program at 0x%04X did not end\n", u.unit, start);
    if (!os::has_env("PS2_VU_TRACE_STUCK")) return;
    std::fprintf(stderr, "[vu%d] stuck at pc 0x%04X, vi:", u.unit, next);
    for (int n = 0; n < 16; ++n) std::fprintf(stderr, " %04X", u.r->vi[n]);
    std::fprintf(stderr, "\n[vu%d] code around pc:", u.unit);
    for (int k = 0; k < 8; ++k) {
        // Shows eight pairs, from three before `next` to four after it. The mask wraps the window:
        // next 0 on VU1 starts at 0x3FE8.
        const u32 at = (next - 24 + 8 * static_cast<u32>(k)) & u.mask;
        u32 lo, hi;
        read_pair(u.code, u.mask, at, lo, hi);
        std::fprintf(stderr, " [%04X] %08X %08X", at, hi, lo);
    }
    std::fprintf(stderr, "\n");
}

// Runs one program. For each pair it fetches the decoding, advances the clock, settles Q, computes
// the upper result, executes the lower instruction, and then stores the upper result and its
// flags. pc and next form a two-stage queue that gives branches and the E bit their delay slot.
// The run ends one pair after the E bit, on a halt, on a hand-over to compiled code, or at the
// pair limit.
template <bool kFast>
void run_pairs(int unit_number, u32 start) {
    Unit u = unit_context(unit_number);
    // The destructor records the clock on each way out of the function. It must be declared after
    // u, so that it is destroyed first and still reads a live context.
    struct KeepClock {
        const Unit &u;
        ~KeepClock() { g_last_t[u.unit & 1] = u.fl.t; }
    } keep_clock{u};
    const int unit = u.unit;
    Vu0Regs &r = *u.r;
    const InterpSwitches &sw = interp_switches();
    u32 pc = start & u.mask;
    u32 next = (pc + 8) & u.mask;
    scan_if_changed(unit);
    ReadyTables rt;
    g_reported = 0;
    if (!kFast && unit == 0 && sw.vu0_log) vu0_log("vu0call", pc, r);
    if (kFast && sw.count && ++g_fast_calls % 20000 == 0)
        std::fprintf(stderr, "[vu1] %llu calls, %llu instructions\n", ull(g_fast_calls), ull(g_fast_pairs));
    const bool may_hand_over = kFast && unit == 1 && !sw.interpret && !sw.no_handoff;
    // The lookup is wanted here even when handing over is switched off; its result at the jump
    // itself is discarded.
    const bool look_up_jumps = kFast && unit == 1 && (sw.record || static_cast<bool>(g_options.vu_program_sink));
    // Wider than pc, so that -1 can mean none without matching any address.
    s64 jump_target = -1;
    u16 vi_before[2][16];
    int before = 0;           // which copy the current lower instruction fills
    bool delayed = false;     // whether this pair's branches read the copy from before the last one
    bool ended = false;       // the previous pair had the E bit
    for (u64 n = 0; n < kPairLimit; ++n) {
        // Polled every 256 pairs and also before the first, so a run started while halted executes
        // nothing. This exit neither flushes Q nor sets tpc.
        if ((n & 255) == 0 && halted()) return;
        // Tested when the target pair is about to run, not at the jump, because the pair after a
        // jump still executes.
        if (static_cast<s64>(pc) == jump_target) {
            jump_target = -1;
            if (may_hand_over && !g_reference_dry && g_capture == nullptr && lookup(pc) != nullptr) {
                // The pending quotient lives in this run's pipe, and interpret receives nothing
                // but the unit and pc, so it must reach the registers first.
                u.fl.flush_q(r);
                r.tpc = pc;
                interpret(1, pc);
                return;
            }
        }
        u32 lo, hi;
        read_pair(u.code, u.mask, pc, lo, hi);
        const Decoded &d = fetch(unit, pc, lo, hi);
        // Without clock-dependent instructions in micro memory, stalls cannot change a result, and
        // counting one clock per pair is enough.
        if (g_clock_used[unit])
            clock_pair(u.fl, rt, d.use);
        else
            ++u.fl.t;
        // Q must be settled before compute reads r.q. Depending on the kind, the read takes the
        // new quotient, keeps the old one, or lets the clock decide.
        if (u.fl.q_pending && reads_q(hi)) {
            switch (q_kind(unit, pc)) {
            case kQNew: u.fl.flush_q(r); break;
            case kQOld: break;
            case kQDynamic: u.fl.sync_q(r); break;
            }
        }
        // Computed before the lower instruction runs, so both halves of the pair read the
        // registers as they were before it.
        const UpperOut out = kFast ? compute<Fast>(d, r) : compute<Exact>(d, r);
        bool taken = false;
        u32 target = 0;
        if (hi & kUpperI) {
            r.i = lo;
            delayed = false;
        } else {
            // The two copies alternate, so before ^ 1 is the state ahead of the previous lower
            // instruction. If that one raised vi1 from 0 to 1 and is not exempt, a conditional
            // branch in this pair still sees 0.
            std::memcpy(vi_before[before], r.vi, sizeof r.vi);
            u.delayed_vi = delayed ? vi_before[before ^ 1] : nullptr;
            lower(u, lo, pc, target, taken);
            u.delayed_vi = nullptr;
            delayed = !branch_delay_exempt(lo);
            before ^= 1;
            if (taken && is_jump_register(lo) && kFast && unit == 1) {
                if (look_up_jumps) lookup(target);
                jump_target = target;
            }
        }
        // Stored after the lower instruction, so the upper result wins where both write the same
        // lanes. Testing for dest above 0 drops writes to vf0.
        if (out.dest > 0 && out.dest < 32)
            store(r.vf[out.dest], out.mask, out.value);
        else if (out.dest == 32)
            store(r.acc, out.mask, out.value);
        // The fast interpreter skips the flag work when micro memory holds nothing that reads
        // these flags; the reference computes them regardless.
        if (out.flags && (!kFast || g_flags_used[unit])) {
            set_flags(r, out.value, out.mask);
            u.fl.set_mac(r.mac, r.status);
        }
        // Applied after the upper flags so that the set value prevails in bits 6 to 11, while the
        // low six bits stay as they are: 0xFC0 over a status of 0x023 gives 0xFE3.
        if (u.fsset >= 0) {
            r.status = static_cast<u32>(u.fsset) | (r.status & 0x3F);
            u.fl.force_mac(r.mac, r.status);
            u.fsset = -1;
        }
        if (out.clip) {
            r.clip = out.clip_value;
            u.fl.set_clip(r.clip, u.fl.t);
        }
        // Restores the constants after every pair: vf0 is (0, 0, 0, 1) and vi0 is 0, whatever the
        // instructions wrote.
        r.vf[0].w[0] = r.vf[0].w[1] = r.vf[0].w[2] = 0;
        r.vf[0].w[3] = 0x3F800000;
        r.vi[0] = 0;
        // Tested before `ended` takes this pair's E bit, so one more pair runs after the marked
        // one. With the E bit at 0x40, the run stops after 0x48 and tpc becomes 0x50.
        if (ended) {
            if (!kFast && unit == 0 && sw.vu0_log) vu0_log("vu0ret", start & u.mask, r);
            u.fl.flush_q(r);
            r.tpc = next;
            return;
        }
        ended = (hi & kUpperE) != 0;
        if (kFast) ++g_fast_pairs;
        pc = next;
        // A taken branch replaces next, not pc, so the pair behind it still runs: a branch at 0x40
        // executes 0x48 and then the target.
        next = taken ? target : (pc + 8) & u.mask;
    }
    stuck(u, start, pc);
}

}  // namespace

void run_fast(int unit, u32 pc) { run_pairs<true>(unit, pc); }
void run_reference(int unit, u32 pc) { run_pairs<false>(unit, pc); }

}  // namespace ps2::vu
