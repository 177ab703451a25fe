// Lower instructions as text. The statements are written for VU1 (data memory through `qword` with
// its 1023 mask, XGKICK on unit 1); the program generator rewrites them for a VU0 program, and
// rewrites the branch operands and the integer-register accesses.
#include <fmt/format.h>

#include "vu_translator/instructions.hpp"

namespace ps2::tarnwick {

namespace {

using u32 = std::uint32_t;

// The fields of a lower word. Immediates are sign-extended where the console extends them and
// kept as the unsigned 32-bit value they print as.
struct Fields {
    // Splits the word into every reading at once; the readings overlap, and the major and function
    // decide which are meaningful. `ft` and `it` share their low bits, as do `fs` and `is`.
    // `imm12` takes its top bit from bit 21, and `imm15` its top four from bits 21-24. `index`
    // joins bits 6-10 with the two lowest: 0x0D with low bits 0 gives 0x34, LQI.
    explicit Fields(u32 lo)
        : major(lo >> 25),
          dest((lo >> 21) & 15),
          ft((lo >> 16) & 31),
          fs((lo >> 11) & 31),
          it((lo >> 16) & 15),
          is((lo >> 11) & 15),
          id((lo >> 6) & 15),
          fsf((lo >> 21) & 3),
          ftf((lo >> 23) & 3),
          imm5(extend((lo >> 6) & 31, 5)),
          imm11(extend(lo & 0x7FF, 11)),
          imm12(((lo >> 21) & 1) << 11 | (lo & 0x7FF)),
          imm15(((lo >> 21) & 15) << 11 | (lo & 0x7FF)),
          imm24(lo & 0xFFFFFF),
          function(lo & 0x3F),
          index(((lo >> 6) & 31) * 4 + (lo & 3)) {}
    // Flipping the sign bit and subtracting it extends the sign without a branch. For 5 bits, 31
    // becomes 15 and then 15 - 16 = 0xFFFFFFFF, while 5 becomes 21 and then 5 again. The value
    // must have no bits above the given width.
    static u32 extend(u32 value, int bits) {
        const u32 sign = 1u << (bits - 1);
        return (value ^ sign) - sign;
    }
    u32 major, dest, ft, fs, it, is, id, fsf, ftf, imm5, imm11, imm12, imm15, imm24, function, index;
};

// The byte offset of the first dest lane (x 0, y 4, z 8, w 12); ILW and ILWR read its low half.
u32 first_lane_offset(u32 dest) {
    // Bit 3 of dest is x, so counting n upward visits x first: dest 6, y and z, gives 4. The
    // callers return before this for dest 0.
    for (u32 n = 0; n < 4; ++n)
        if ((dest >> (3 - n)) & 1) return 4 * n;
    return 0;
}

std::string vf_name(u32 reg) { return fmt::format("r.vf[{}]", reg); }

// Lanes of vf[ft] from the row at q, for LQ, LQI and LQD; vf0 keeps its constant.
void load_lanes(Lower &l, const Fields &f) {
    // The emitted text uses a pointer `q` that the caller's text must already have declared. With
    // vf0 as target only the copy is dropped; the caller's address update still happens.
    if (f.ft == 0) return;
    l.text += lanes_copy(f.dest, vf_name(f.ft), "q");
    l.vf_write = static_cast<std::int32_t>(f.ft);
}

// ISW and ISWR: the whole 32-bit lane holds the register, zero-extended.
std::string store_integer_lanes(u32 dest) {
    // The text relies on `q` and `v` from the caller's block. Dest 5, y and w, gives copies to
    // offsets 4 and 12.
    std::string text;
    for (u32 n = 0; n < 4; ++n)
        if ((dest >> (3 - n)) & 1) text += fmt::format("std::memcpy(q + {}, &v, 4); ", 4 * n);
    return text;
}

// The register-to-register integer group (major 0x40, function below 0x3C).
bool integer_op(Lower &l, const Fields &f) {
    // The register forms write `id`, the immediate form `it`. False means the function is not in
    // this group, and lower then reports ok = 0.
    switch (f.function) {
        case 0x30: l.text = fmt::format("set_vi(r, {}, r.vi[{}] + r.vi[{}]); ", f.id, f.is, f.it); return true;
        case 0x31: l.text = fmt::format("set_vi(r, {}, r.vi[{}] - r.vi[{}]); ", f.id, f.is, f.it); return true;
        // The immediate is signed but prints unsigned: -1 becomes 4294967295u, and adding it wraps
        // to a subtraction of 1.
        case 0x32: l.text = fmt::format("set_vi(r, {}, r.vi[{}] + {}u); ", f.it, f.is, f.imm5); return true;
        case 0x34: l.text = fmt::format("set_vi(r, {}, r.vi[{}] & r.vi[{}]); ", f.id, f.is, f.it); return true;
        case 0x35: l.text = fmt::format("set_vi(r, {}, r.vi[{}] | r.vi[{}]); ", f.id, f.is, f.it); return true;
        default: return false;
    }
}

// The special group (major 0x40, function 0x3C-0x3F), by operation index.
bool special_op(Lower &l, const Fields &f, bool vu0) {
    // True with empty text means a known instruction that needs no statement, such as a MOVE to
    // vf0. False means an unknown index, which goes to the interpreter. Keep the two apart when
    // adding a case.
    switch (f.index) {
        case 0x30:  // MOVE
        case 0x31:  // MR32
            if (f.ft == 0) return true;
            l.vf_write = static_cast<std::int32_t>(f.ft);
            // vf_write is already set here, so the register is reported as written although no
            // lane changes.
            if (f.dest == 0) return true;
            // Both forms merge the selected lanes into the old register. MR32 reads the source
            // into `m` first, so a register rotated onto itself uses its old lanes: x takes y, y
            // takes z, z takes w and w takes x.
            l.text = f.index == 0x30
                         ? fmt::format("vstore(r.vf[{0}], vsel(vload(r.vf[{0}]), vload(r.vf[{1}]), {2})); ", f.ft, f.fs,
                                       lane_mask(f.dest))
                         : fmt::format(
                               "{{ const v4u m = vload(r.vf[{1}]); vstore(r.vf[{0}], vsel(vload(r.vf[{0}]), "
                               "v4u{{m[1], m[2], m[3], m[0]}}, {2})); }} ",
                               f.ft, f.fs, lane_mask(f.dest));
            return true;
        case 0x34:  // LQI
            l.text = fmt::format("{{ const std::uint8_t *q = qword(mem, r.vi[{}]); ", f.is);
            load_lanes(l, f);
            // The increment follows the load because `q` must come from the old address. One step
            // is one 16-byte row.
            l.text += fmt::format("set_vi(r, {}, r.vi[{}] + 1u); }} ", f.is, f.is);
            return true;
        case 0x35:  // SQI
            // Stores take the address from `it` and the data from `fs`, the reverse of the loads'
            // roles.
            l.text = fmt::format("{{ std::uint8_t *q = qword(mem, r.vi[{}]); ", f.it);
            l.text += lanes_store(f.dest, "q", vf_name(f.fs));
            l.text += fmt::format("set_vi(r, {}, r.vi[{}] + 1u); }} ", f.it, f.it);
            return true;
        case 0x36:  // LQD
            // The decrement comes first and the address is formed from the register afterwards, so
            // the row read is the one below the old address.
            l.text = fmt::format("{{ set_vi(r, {}, r.vi[{}] - 1u); const std::uint8_t *q = qword(mem, r.vi[{}]); ",
                                 f.is, f.is, f.is);
            load_lanes(l, f);
            l.text += "} ";
            return true;
        case 0x37:  // SQD
            l.text = fmt::format("{{ set_vi(r, {}, r.vi[{}] - 1u); std::uint8_t *q = qword(mem, r.vi[{}]); ", f.it,
                                 f.it, f.it);
            l.text += lanes_store(f.dest, "q", vf_name(f.fs));
            l.text += "} ";
            return true;
        case 0x38:  // DIV
            // The operation must stand between begin_q and end_q, with `qb` carrying the first
            // call's result to the second. All three Q operations share this shape; DIV and SQRT
            // pass 7u to end_q, RSQRT 13u.
            l.text = fmt::format(
                "{{ const std::uint32_t qb = fl.begin_q(r); vu::div(r, r.vf[{}].w[{}], r.vf[{}].w[{}]); "
                "fl.end_q(r, qb, 7u); }} ",
                f.fs, f.fsf, f.ft, f.ftf);
            return true;
        case 0x39:  // SQRT
            // The operand is ft with lane ftf, not fs with fsf as for DIV's numerator.
            l.text = fmt::format(
                "{{ const std::uint32_t qb = fl.begin_q(r); vu::sqrt(r, r.vf[{}].w[{}]); fl.end_q(r, qb, 7u); }} ",
                f.ft, f.ftf);
            return true;
        case 0x3A:  // RSQRT
            l.text = fmt::format(
                "{{ const std::uint32_t qb = fl.begin_q(r); vu::rsqrt(r, r.vf[{}].w[{}], "
                "r.vf[{}].w[{}]); fl.end_q(r, qb, 13u); }} ",
                f.fs, f.fsf, f.ft, f.ftf);
            return true;
        case 0x3B: l.text = "fl.flush_q(r); "; return true;                                                  // WAITQ
        case 0x3C: l.text = fmt::format("set_vi(r, {}, r.vf[{}].w[{}]); ", f.it, f.fs, f.fsf); return true;  // MTIR
        case 0x3D:                                                                                           // MFIR
            if (f.ft == 0) return true;
            l.vf_write = static_cast<std::int32_t>(f.ft);
            // The 16-bit register is sign-extended: 0xFFFF becomes 0xFFFFFFFF in the lane, where
            // ISWR would store 0x0000FFFF.
            l.text = fmt::format(
                "{{ const std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::int32_t>("
                "static_cast<std::int16_t>(r.vi[{}]))); ",
                f.is);
            if (f.dest)
                l.text +=
                    fmt::format("vstore(r.vf[{0}], vsel(vload(r.vf[{0}]), vsplat(v), {1})); ", f.ft, lane_mask(f.dest));
            l.text += "} ";
            return true;
        case 0x3E:  // ILWR
            if (f.dest == 0) return true;
            // Only the first selected lane is read, since there is one target register: dest 3, z
            // and w, reads the two bytes at offset 8.
            l.text =
                fmt::format("{{ std::uint16_t v; std::memcpy(&v, qword(mem, r.vi[{}]) + {}, 2); set_vi(r, {}, v); }} ",
                            f.is, first_lane_offset(f.dest), f.it);
            return true;
        case 0x3F:  // ISWR
            l.text = fmt::format("{{ std::uint8_t *q = qword(mem, r.vi[{}]); const std::uint32_t v = r.vi[{}]; ", f.is,
                                 f.it);
            l.text += store_integer_lanes(f.dest) + "} ";
            return true;
        case 0x40:  // RNEXT
            // The generator register advances even when the target is vf0, so this text is set
            // before that check. RGET changes no state and can return with none.
            l.text = "r.r = vu::rand_next(r.r); ";
            if (f.ft == 0) return true;
            l.vf_write = static_cast<std::int32_t>(f.ft);
            for (u32 n = 0; n < 4; ++n)
                if ((f.dest >> (3 - n)) & 1) l.text += fmt::format("r.vf[{}].w[{}] = r.r | fp::kOne; ", f.ft, n);
            return true;
        case 0x41:  // RGET
            if (f.ft == 0) return true;
            l.vf_write = static_cast<std::int32_t>(f.ft);
            for (u32 n = 0; n < 4; ++n)
                if ((f.dest >> (3 - n)) & 1)
                    l.text += fmt::format("r.vf[{}].w[{}] = (r.r & 0x7FFFFFu) | fp::kOne; ", f.ft, n);
            return true;
        case 0x42: l.text = fmt::format("r.r = r.vf[{}].w[{}] & 0x7FFFFFu; ", f.fs, f.fsf); return true;  // RINIT
        case 0x43:
            l.text = fmt::format("r.r = (r.r ^ r.vf[{}].w[{}]) & 0x7FFFFFu; ", f.fs, f.fsf);
            return true;  // RXOR
        case 0x64:        // MFP
            if (f.ft == 0) return true;
            l.vf_write = static_cast<std::int32_t>(f.ft);
            for (u32 n = 0; n < 4; ++n)
                if ((f.dest >> (3 - n)) & 1) l.text += fmt::format("r.vf[{}].w[{}] = r.p; ", f.ft, n);
            return true;
        // On VU0 the result is the constant 0, with no call to the host.
        case 0x68: l.text = fmt::format("set_vi(r, {}, {}); ", f.it, vu0 ? "0u" : "vu::top()"); return true;  // XTOP
        case 0x69:                                                                                            // XITOP
            l.text = fmt::format("set_vi(r, {}, {}); ", f.it, vu0 ? "vu::itop(0)" : "vu::itop()");
            return true;
        // The unit is written as 1 even when vu0 is set, because the generator's later step
        // matches this exact piece.
        case 0x6C: l.text = fmt::format("vu::kick(1, r.vi[{}]); ", f.is); return true;  // XGKICK
        case 0x7B: return true;                                                         // WAITP: P is written at once
        case 0x70:
        case 0x71:
        case 0x72:
        case 0x73:
        case 0x74:
        case 0x75:
        case 0x76:  // ESADD .. ESUM
        case 0x78:
        case 0x79:
        case 0x7A:
        case 0x7C:
        case 0x7D:
        case 0x7E:  // ESQRT .. EEXP
            // One call serves the whole group: the operation index is passed along, and efu
            // selects by it when the program runs.
            l.text = fmt::format("efu(r, {}u, {}u, {}u); ", f.index, f.fs, f.fsf);
            return true;
        default: return false;
    }
}

// The flag instructions (majors 0x10-0x1C); the `fl` accessors give the flags as they were four
// cycles earlier.
bool flag_op(Lower &l, const Fields &f) {
    // Status readers set both facts, because mac_read covers either delayed flag and status_read
    // only the status. The MAC readers below set mac_read alone.
    const auto status = [&l] { l.mac_read = l.status_read = 1; };
    switch (f.major) {
        case 0x10:
            // The clip tests write vi01 always, because their 24-bit immediate leaves no room for
            // a target field.
            l.text = fmt::format("set_vi(r, 1, (fl.clip() & 0xFFFFFFu) == {}u ? 1u : 0u); ", f.imm24);
            return true;
        // The accessors look four cycles back, so the new value is dated four cycles before the
        // present and the next clip read already sees it.
        case 0x11: l.text = fmt::format("r.clip = {}u; fl.set_clip(r.clip, fl.t - 4u); ", f.imm24); return true;
        case 0x12: l.text = fmt::format("set_vi(r, 1, (fl.clip() & {}u) ? 1u : 0u); ", f.imm24); return true;
        case 0x13:
            // Gives 1 when the flags and the immediate together fill all 24 bits: 0xFFF000 with
            // 0x000FFF does, and one bit missing from both gives 0.
            l.text = fmt::format("set_vi(r, 1, ((fl.clip() | {}u) & 0xFFFFFFu) == 0xFFFFFFu ? 1u : 0u); ", f.imm24);
            return true;
        case 0x14:
            l.text = fmt::format("set_vi(r, {}, (fl.status() & 0xFFFu) == {}u ? 1u : 0u); ", f.it, f.imm12);
            status();
            return true;
        case 0x15:  // FSSET: keeps status bits 0-5, replaces the sticky bits 6-11; seen at once
            // Placed in `after` so that the flag update of the same pair's upper instruction
            // cannot overwrite it. The mask keeps bits 6-11 of the immediate: 0xFFF leaves 0xFC0,
            // printed as 4032u.
            l.after =
                fmt::format("r.status = (r.status & 0x3Fu) | {}u; fl.force_mac(r.mac, r.status); ", f.imm12 & 0xFC0);
            status();
            return true;
        case 0x16:
            l.text = fmt::format("set_vi(r, {}, fl.status() & {}u); ", f.it, f.imm12);
            status();
            return true;
        case 0x17:
            // The mask is needed here but not in the AND form above: there the immediate clears
            // the higher bits, while an OR would let them through. The MAC forms below differ in
            // the same way.
            l.text = fmt::format("set_vi(r, {}, (fl.status() & 0xFFFu) | {}u); ", f.it, f.imm12);
            status();
            return true;
        case 0x18:
            l.text = fmt::format("set_vi(r, {}, (fl.mac() & 0xFFFFu) == r.vi[{}] ? 1u : 0u); ", f.it, f.is);
            l.mac_read = 1;
            return true;
        case 0x1A:
            l.text = fmt::format("set_vi(r, {}, fl.mac() & r.vi[{}]); ", f.it, f.is);
            l.mac_read = 1;
            return true;
        case 0x1B:
            l.text = fmt::format("set_vi(r, {}, (fl.mac() & 0xFFFFu) | r.vi[{}]); ", f.it, f.is);
            l.mac_read = 1;
            return true;
        // The clip flags have 24 bits and an integer register 16, so only the low 12 are
        // delivered.
        case 0x1C: l.text = fmt::format("set_vi(r, {}, fl.clip() & 0xFFFu); ", f.it); return true;
        default: return false;
    }
}

// Branches only record their decision; the generator runs the delay slot, then leaves through
// `pend` or `pendj`. A link is the pair index after the delay slot, unmasked (the jump that uses it
// masks).
bool control_op(Lower &l, const Fields &f, u32 pc, u32 mask) {
    // Counted in pairs, not bytes: a call at 0x100 links (0x100 + 16) / 8 = 34. At 0x3FF8 it gives
    // 0x801, which JR turns into 0x4008 and masks to 0x0008.
    const u32 link = (pc + 16) / 8;
    const auto branch = [&](std::string text) {
        l.text = std::move(text);
        l.branch = 1;
        // The offset counts pairs from the delay slot, so -1 is the branch itself. Unsigned
        // wrapping handles negative offsets: pc 0 with -2 gives 8 - 16 = 0xFFFFFFF8, masked on VU1
        // to 0x3FF8.
        l.target = (pc + 8 + f.imm11 * 8) & mask;
        return true;
    };
    switch (f.major) {
        case 0x20: return branch("pend = true; ");
        // The link is written in the branch's own place, so the delay slot already sees it.
        case 0x21: return branch(fmt::format("set_vi(r, {}, {}u); pend = true; ", f.it, link));
        case 0x24:
        case 0x25:  // JALR reads vi[is] before it links, so is = it jumps to the old value
            l.text = fmt::format("jpc = (static_cast<std::uint32_t>(r.vi[{}]) * 8u) & {}u; ", f.is, mask);
            if (f.major == 0x25) l.text += fmt::format("set_vi(r, {}, {}u); ", f.it, link);
            l.text += "pendj = true; ";
            l.jump = 1;
            return true;
        // The condition is stored before the delay slot runs, so a register changed there does not
        // affect the decision.
        case 0x28: return branch(fmt::format("pend = r.vi[{}] == r.vi[{}]; ", f.is, f.it));
        case 0x29: return branch(fmt::format("pend = r.vi[{}] != r.vi[{}]; ", f.is, f.it));
        // The registers are unsigned 16-bit values, so the comparisons with zero cast first;
        // without the cast 0x8000 would not count as negative.
        case 0x2C: return branch(fmt::format("pend = static_cast<std::int16_t>(r.vi[{}]) < 0; ", f.is));
        case 0x2D: return branch(fmt::format("pend = static_cast<std::int16_t>(r.vi[{}]) > 0; ", f.is));
        case 0x2E: return branch(fmt::format("pend = static_cast<std::int16_t>(r.vi[{}]) <= 0; ", f.is));
        case 0x2F: return branch(fmt::format("pend = static_cast<std::int16_t>(r.vi[{}]) >= 0; ", f.is));
        default: return false;
    }
}

// Loads, stores and the integer immediates (majors 0x00-0x09).
bool memory_op(Lower &l, const Fields &f) {
    switch (f.major) {
        case 0x00:  // LQ
            // The offset counts rows and wraps: base 16 with -1 reads row 15, and base 0 with -1
            // reaches row 1023 through the mask in qword.
            l.text = fmt::format("{{ const std::uint8_t *q = qword(mem, r.vi[{}] + {}u); ", f.is, f.imm11);
            load_lanes(l, f);
            l.text += "} ";
            return true;
        case 0x01:  // SQ
            l.text = fmt::format("{{ std::uint8_t *q = qword(mem, r.vi[{}] + {}u); ", f.it, f.imm11);
            l.text += lanes_store(f.dest, "q", vf_name(f.fs)) + "} ";
            return true;
        case 0x04:  // ILW
            // With no lane selected nothing is loaded, and the integer register keeps its value.
            if (f.dest == 0) return true;
            l.text = fmt::format(
                "{{ std::uint16_t v; std::memcpy(&v, qword(mem, r.vi[{}] + {}u) + {}, 2); set_vi(r, {}, v); }} ", f.is,
                f.imm11, first_lane_offset(f.dest), f.it);
            return true;
        case 0x05:  // ISW
            l.text = fmt::format("{{ std::uint8_t *q = qword(mem, r.vi[{}] + {}u); const std::uint32_t v = r.vi[{}]; ",
                                 f.is, f.imm11, f.it);
            l.text += store_integer_lanes(f.dest) + "} ";
            return true;
        // This immediate is not sign-extended and ranges from 0 to 32767, so subtracting needs the
        // separate ISUBIU.
        case 0x08: l.text = fmt::format("set_vi(r, {}, r.vi[{}] + {}u); ", f.it, f.is, f.imm15); return true;  // IADDIU
        case 0x09: l.text = fmt::format("set_vi(r, {}, r.vi[{}] - {}u); ", f.it, f.is, f.imm15); return true;  // ISUBIU
        default: return false;
    }
}

}  // namespace

Lower lower(std::uint32_t lo, std::uint32_t pc, std::uint32_t mask, bool vu0) {
    const Fields f(lo);
    Lower l;
    bool known;
    // Major 0x40 is tested first because the last branch takes everything from 0x20 up and would
    // reject it as unknown.
    if (f.major == 0x40)
        known = f.function < 0x3C ? integer_op(l, f) : special_op(l, f, vu0);
    else if (f.major < 0x10)
        known = memory_op(l, f);
    else if (f.major < 0x20)
        known = flag_op(l, f);
    else
        known = control_op(l, f, pc, mask);
    // A fresh value is returned, so an unknown instruction carries no text or facts, only ok = 0.
    if (!known) return Lower{.ok = 0};
    return l;
}

}  // namespace ps2::tarnwick
