// Upper instructions as text. VU1 programs get four-lane code on shadow locals, which hold their
// register already normalised, so each add, subtract or multiply normalises only its result (and
// with a vf0 operand, whose exact result is already a console number, not even that). VU0 programs
// get the exact per-lane functions, one statement per lane.
#include <fmt/format.h>

#include "vu_translator/instructions.hpp"

namespace ps2::tarnwick {

namespace {

using u32 = std::uint32_t;

enum class Kind { None, Add, Sub, Madd, Msub, Mul, Max, Min, Abs, Ftoi, Itof, Clip, Opmula, Opmsub };
enum class Form { None, Reg, Bc, Q, I };
enum class Dest { Fd, Ft, Acc };

// One operation of the upper word.
struct Op {
    Kind kind = Kind::None;
    Form form = Form::None;
    Dest dest = Dest::Fd;
};

bool sets_flags(Kind k) {
    return k == Kind::Add || k == Kind::Sub || k == Kind::Madd || k == Kind::Msub || k == Kind::Mul ||
           k == Kind::Opmula || k == Kind::Opmsub;
}
bool arithmetic(Kind k) {
    return k == Kind::Add || k == Kind::Sub || k == Kind::Madd || k == Kind::Msub || k == Kind::Mul;
}

// Broadcast families by bits 2-4 of the code (0x00-0x1B), for the functions and the ACC indices.
constexpr Kind kBroadcast[7] = {Kind::Add, Kind::Sub, Kind::Madd, Kind::Msub, Kind::Max, Kind::Min, Kind::Mul};
// The Q and I families 0x20-0x27: add, multiply-add, add, multiply-add, subtract, multiply-subtract...
constexpr Kind kQi[8] = {Kind::Add, Kind::Madd, Kind::Add, Kind::Madd, Kind::Sub, Kind::Msub, Kind::Sub, Kind::Msub};
// The register forms 0x28-0x2D (0x2B is MAX as a function, nothing as an index).
constexpr Kind kRegister[6] = {Kind::Add, Kind::Madd, Kind::Mul, Kind::Max, Kind::Sub, Kind::Msub};

Op decode_function(u32 f) {
    if (f < 0x1C) return {kBroadcast[f >> 2], Form::Bc, Dest::Fd};
    switch (f) {
        case 0x1C: return {Kind::Mul, Form::Q, Dest::Fd};
        case 0x1D: return {Kind::Max, Form::I, Dest::Fd};
        case 0x1E: return {Kind::Mul, Form::I, Dest::Fd};
        case 0x1F: return {Kind::Min, Form::I, Dest::Fd};
        case 0x2E: return {Kind::Opmsub, Form::Reg, Dest::Fd};
        case 0x2F: return {Kind::Min, Form::Reg, Dest::Fd};
        default: break;
    }
    if (f >= 0x20 && f < 0x28) return {kQi[f - 0x20], f & 2 ? Form::I : Form::Q, Dest::Fd};
    if (f >= 0x28 && f < 0x2E) return {kRegister[f - 0x28], Form::Reg, Dest::Fd};
    return {};
}

Op decode_index(u32 x) {
    if (x < 0x10 || (x >= 0x18 && x < 0x1C)) return {kBroadcast[x >> 2], Form::Bc, Dest::Acc};
    if (x < 0x14) return {Kind::Itof, Form::None, Dest::Ft};
    if (x < 0x18) return {Kind::Ftoi, Form::None, Dest::Ft};
    switch (x) {
        case 0x1C: return {Kind::Mul, Form::Q, Dest::Acc};
        case 0x1D: return {Kind::Abs, Form::None, Dest::Ft};
        case 0x1E: return {Kind::Mul, Form::I, Dest::Acc};
        case 0x1F: return {Kind::Clip, Form::None, Dest::Fd};
        case 0x2B: return {};
        case 0x2E: return {Kind::Opmula, Form::Reg, Dest::Acc};
        default: break;
    }
    if (x >= 0x20 && x < 0x28) return {kQi[x - 0x20], x & 2 ? Form::I : Form::Q, Dest::Acc};
    if (x >= 0x28 && x < 0x2E) return {kRegister[x - 0x28], Form::Reg, Dest::Acc};
    return {};
}

constexpr int kFrac[4] = {0, 4, 12, 15};
constexpr char kLane[] = "xyzw";

struct Fields {
    explicit Fields(u32 hi)
        : dest((hi >> 21) & 15),
          ft(static_cast<int>((hi >> 16) & 31)),
          fs(static_cast<int>((hi >> 11) & 31)),
          fd(static_cast<int>((hi >> 6) & 31)),
          bc(static_cast<int>(hi & 3)) {}
    u32 dest;
    int ft, fs, fd, bc;
};

bool lane_set(u32 dest, int n) { return (dest >> (3 - n)) & 1; }

// A vector-form operand read through its shadow; vf0 is its constant and needs none.
std::string shadow_operand(Upper &u, int reg) {
    if (reg == 0) return vreg(0);
    u.shadow_reads.push_back(reg);
    return shadow(reg);
}

// VU1: add, subtract, multiply and the multiply-accumulates on four lanes.
void vector_arithmetic(Upper &u, const Op &op, const Fields &f) {
    std::string t;
    switch (op.form) {
        case Form::Reg: t = shadow_operand(u, f.ft); break;
        case Form::Bc:
            if (f.ft != 0) {
                u.shadow_reads.push_back(f.ft);
                t = fmt::format("vsplat(n{}[{}])", f.ft, f.bc);
            } else {
                t = fmt::format("vsplat({})", f.bc == 3 ? "0x3F800000u" : "0u");
            }
            break;
        case Form::Q: t = "vfix(vsplat(r.q))"; break;
        default: t = "vfix(vsplat(r.i))"; break;
    }
    const std::string s = shadow_operand(u, f.fs);
    if (op.kind == Kind::Madd || op.kind == Kind::Msub) u.shadow_reads.push_back(kAcc);
    const bool constant = f.fs == 0 || (f.ft == 0 && (op.form == Form::Reg || op.form == Form::Bc));
    switch (op.kind) {
        case Kind::Add:
            u.text = constant ? fmt::format("const v4u uv = (v4u)((v4f){} + (v4f){}); ", s, t)
                              : fmt::format("const v4u uv = vaddn({}, {}); ", s, t);
            break;
        case Kind::Sub:
            u.text = constant ? fmt::format("const v4u uv = (v4u)((v4f){} - (v4f){}); ", s, t)
                              : fmt::format("const v4u uv = vsubn({}, {}); ", s, t);
            break;
        case Kind::Mul:
            u.text = constant ? fmt::format("const v4u uv = (v4u)((v4f){} * (v4f){}); ", s, t)
                              : fmt::format("const v4u uv = vmuln({}, {}); ", s, t);
            break;
        case Kind::Madd:
            u.text = constant ? fmt::format("const v4u uv = vaddn(nacc, (v4u)((v4f){} * (v4f){})); ", s, t)
                              : fmt::format("const v4u uv = vmaddn(nacc, {}, {}); ", s, t);
            break;
        default:
            u.text = constant ? fmt::format("const v4u uv = vsubn(nacc, (v4u)((v4f){} * (v4f){})); ", s, t)
                              : fmt::format("const v4u uv = vmsubn(nacc, {}, {}); ", s, t);
            break;
    }
}

// VU1: MAX, MINI, ABS, FTOI and ITOF read the registers themselves (their values are not
// normalised first).
void vector_value(Upper &u, const Op &op, const Fields &f) {
    std::string t;
    if (op.form == Form::Reg) t = vreg(f.ft);
    if (op.form == Form::Bc) t = fmt::format("vsplat({})", vf(f.ft, f.bc));
    if (op.form == Form::I) t = "vsplat(r.i)";
    const std::string s = vreg(f.fs);
    std::string e;
    switch (op.kind) {
        case Kind::Max: e = fmt::format("vmax({}, {})", s, t); break;
        case Kind::Min: e = fmt::format("vmin({}, {})", s, t); break;
        case Kind::Abs: e = fmt::format("vabs({})", s); break;
        case Kind::Ftoi: e = fmt::format("vftoi({}, {})", s, kFrac[f.bc]); break;
        default: e = fmt::format("vitof({}, {})", s, kFrac[f.bc]); break;
    }
    u.text = fmt::format("const v4u uv = {}; ", e);
}

void vector_commit(Upper &u, const Op &op, int reg, u32 dest, bool emit_flags) {
    if (reg == 0) {
        u.commit = fmt::format("{{ flags(r, uv, {}u); fl.set_mac(r.mac, r.status); }} ", dest);
        u.sets_flags = 1;
        return;
    }
    const std::string target = raw(reg);
    u.commit = dest == 15 ? fmt::format("vstore({}, uv); ", target)
                          : fmt::format("vstore({0}, vsel(vload({0}), uv, {1})); ", target, lane_mask(dest));
    u.sets_flags = sets_flags(op.kind);
    if (emit_flags && u.sets_flags) u.commit += fmt::format("flags(r, uv, {}u); fl.set_mac(r.mac, r.status); ", dest);
}

// VU0, and OPMULA and OPMSUB on VU1: one statement per lane. VU0 uses the exact per-lane functions,
// VU1 the value model's.
void per_lane(Upper &u, const Op &op, const Fields &f, int reg, u32 dest, bool emit_flags, bool vu0) {
    // The outer product: x = fs.y * ft.z, y = fs.z * ft.x, z = fs.x * ft.y.
    static constexpr int a[3] = {1, 2, 0}, c[3] = {2, 0, 1};
    const char *mul = vu0 ? "fp::mul" : "mul";
    for (int n = 0; n < 4; ++n) {
        if (!lane_set(dest, n)) continue;
        std::string s = vf(f.fs, n), t;
        switch (op.form) {
            case Form::Reg: t = vf(f.ft, n); break;
            case Form::Bc: t = vf(f.ft, f.bc); break;
            case Form::Q: t = "r.q"; break;
            case Form::I: t = "r.i"; break;
            default: break;
        }
        if (op.kind == Kind::Opmula || op.kind == Kind::Opmsub) {
            s = vf(f.fs, a[n]);
            t = vf(f.ft, c[n]);
        }
        std::string e;
        switch (op.kind) {
            case Kind::Add: e = fmt::format("fp::add({}, {})", s, t); break;
            case Kind::Sub: e = fmt::format("fp::sub({}, {})", s, t); break;
            case Kind::Mul:
            case Kind::Opmula: e = fmt::format("{}({}, {})", mul, s, t); break;
            case Kind::Max: e = fmt::format("fp::max({}, {})", s, t); break;
            case Kind::Min: e = fmt::format("fp::min({}, {})", s, t); break;
            case Kind::Madd: e = fmt::format("fp::add(r.acc.w[{}], fp::mul({}, {}))", n, s, t); break;
            case Kind::Msub:
            case Kind::Opmsub:
                e = vu0 ? fmt::format("fp::sub(r.acc.w[{}], fp::mul({}, {}))", n, s, t)
                        : fmt::format("msub(r.acc.w[{}], {}, {})", n, s, t);
                break;
            case Kind::Abs: e = fmt::format("({} & 0x7FFFFFFFu)", s); break;
            case Kind::Ftoi: e = fmt::format("fp::to_fixed({}, {})", s, kFrac[f.bc]); break;
            case Kind::Itof: e = fmt::format("fp::from_fixed(r.vf[{}].sw[{}], {})", f.fs, n, kFrac[f.bc]); break;
            default: break;
        }
        u.text += fmt::format("const std::uint32_t u{} = {}; ", kLane[n], e);
    }
    if (reg == 0) {
        u.commit = "{ Reg128 uf{}; ";  // literal braces: not a format string
        for (int n = 0; n < 4; ++n)
            if (lane_set(dest, n)) u.commit += fmt::format("uf.w[{}] = u{}; ", n, kLane[n]);
        u.commit += fmt::format("flags(r, uf, {}u); fl.set_mac(r.mac, r.status); }} ", dest);
        u.sets_flags = 1;
        return;
    }
    const std::string target = raw(reg);
    for (int n = 0; n < 4; ++n)
        if (lane_set(dest, n)) u.commit += fmt::format("{}.w[{}] = u{}; ", target, n, kLane[n]);
    u.sets_flags = sets_flags(op.kind);
    if (emit_flags && u.sets_flags)
        u.commit += fmt::format("flags(r, {}, {}u); fl.set_mac(r.mac, r.status); ", target, dest);
}

}  // namespace

Upper upper(std::uint32_t hi, bool emit_flags, bool vu0) {
    const u32 function = hi & 0x3F;
    const Op op = function < 0x30    ? decode_function(function)
                  : function >= 0x3C ? decode_index(((hi >> 6) & 31) * 4 + (hi & 3))
                                     : Op{};
    const Fields f(hi);
    Upper u;
    if (op.kind == Kind::None) return u;
    if (op.kind == Kind::Clip) {
        u.text = fmt::format("const std::uint32_t uclip = clip_value(r, r.vf[{}], r.vf[{}].w[3]); ", f.fs, f.ft);
        u.commit = "r.clip = uclip; fl.set_clip(uclip, fl.t); ";
        return u;
    }
    // The outer product always works on x, y and z.
    const bool outer = op.kind == Kind::Opmula || op.kind == Kind::Opmsub;
    const u32 dest = outer ? 0xE : f.dest;
    const int reg = op.dest == Dest::Acc ? kAcc : op.dest == Dest::Ft ? f.ft : f.fd;
    const bool flags = sets_flags(op.kind);
    if (op.kind != Kind::Opmula) {
        // No lanes: a VU0 program still updates the flags (of no lanes), a VU1 program does not. A
        // vf0 target keeps only the flag update. Either is nothing when no update is wanted.
        if (dest == 0 && !(vu0 && flags)) return u;
        if (reg == 0 && !(emit_flags && flags)) return u;
        if (dest == 0 && !emit_flags) return u;
    }
    if (reg != 0) u.dest_reg = reg;
    u.dest = dest;
    u.vector_result = !vu0 && arithmetic(op.kind);
    if (!vu0 && arithmetic(op.kind)) {
        vector_arithmetic(u, op, f);
        vector_commit(u, op, reg, dest, emit_flags);
    } else if (!vu0 && !outer) {
        vector_value(u, op, f);
        vector_commit(u, op, reg, dest, emit_flags);
    } else {
        per_lane(u, op, f, reg, dest, emit_flags, vu0);
    }
    return u;
}

}  // namespace ps2::tarnwick
