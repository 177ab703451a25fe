// VU0 as the EE's coprocessor 2 (macro mode): the moves between the EE and VU0 registers, VU0's
// control registers, microprogram calls and every VU0 instruction the EE issues. Each becomes one
// call of a ps2/vu.hpp function on c.vu0, or a short sequence around one; the lane arithmetic and
// the flags are never written out here. LQC2 and SQC2 are loads and stores, and the BC2 branches
// are branches: neither comes here.
//
// Every operation has finished when its statement ends (a VCALLMS has run its microprogram), so
// the interlocks of the .I moves wait for nothing and VWAITQ has nothing to wait for.
#include <fmt/format.h>

#include "recomp/codegen/generator.hpp"

namespace recomp {

namespace {

// Fields of the vector instructions.
inline unsigned dest_of(const Insn &i) { return (i.word >> 21) & 15; }
inline unsigned ft_of(const Insn &i) { return (i.word >> 16) & 31; }
inline unsigned fs_of(const Insn &i) { return (i.word >> 11) & 31; }
inline unsigned fd_of(const Insn &i) { return (i.word >> 6) & 31; }
// The lane of fs (DIV, RSQRT, MTIR, RINIT, RXOR) and of ft (DIV, SQRT, RSQRT).
inline unsigned fsf_of(const Insn &i) { return (i.word >> 21) & 3; }
inline unsigned ftf_of(const Insn &i) { return (i.word >> 23) & 3; }
// The integer registers share the vector registers' fields; VU0 has 16, named by the low four
// bits, so that no field reaches past vi[15].
inline unsigned it_of(const Insn &i) { return ft_of(i) & 15; }
inline unsigned is_of(const Insn &i) { return fs_of(i) & 15; }
// VIADDI's signed 5-bit immediate.
inline int imm5_of(const Insn &i) { return static_cast<int>((i.word >> 6) & 31) - ((i.word & (1u << 10)) ? 32 : 0); }
// The .I forms of QMFC2 and QMTC2 wait for the unit first.
inline bool interlock(const Insn &i) { return (i.word & 1) != 0; }

// Where the broadcast element comes from.
enum Element { kBroadcast, kQ, kI };

struct Vector {
    Op op;
    const char *function;
    Element element;
};

// fd = fs op element: a lane of ft, Q or I.
constexpr Vector kBroadcastForms[] = {
    {Op::Vaddbc, "addbc", kBroadcast},   {Op::Vaddq, "addbc", kQ},   {Op::Vaddi, "addbc", kI},
    {Op::Vsubbc, "subbc", kBroadcast},   {Op::Vsubq, "subbc", kQ},   {Op::Vsubi, "subbc", kI},
    {Op::Vmaddbc, "maddbc", kBroadcast}, {Op::Vmaddq, "maddbc", kQ}, {Op::Vmaddi, "maddbc", kI},
    {Op::Vmsubbc, "msubbc", kBroadcast}, {Op::Vmsubq, "msubbc", kQ}, {Op::Vmsubi, "msubbc", kI},
    {Op::Vmulbc, "mulbc", kBroadcast},   {Op::Vmulq, "mulbc", kQ},   {Op::Vmuli, "mulbc", kI},
    {Op::Vmaxbc, "maxbc", kBroadcast},   {Op::Vmaxi, "maxbc", kI},   {Op::Vminibc, "minibc", kBroadcast},
    {Op::Vminii, "minibc", kI},
};
// ACC = fs op element (or ACC +- fs x element).
constexpr Vector kAccumulatorBroadcastForms[] = {
    {Op::Vaddabc, "addabc", kBroadcast},   {Op::Vaddaq, "addabc", kQ},   {Op::Vaddai, "addabc", kI},
    {Op::Vsubabc, "subabc", kBroadcast},   {Op::Vsubaq, "subabc", kQ},   {Op::Vsubai, "subabc", kI},
    {Op::Vmaddabc, "maddabc", kBroadcast}, {Op::Vmaddaq, "maddabc", kQ}, {Op::Vmaddai, "maddabc", kI},
    {Op::Vmsubabc, "msubabc", kBroadcast}, {Op::Vmsubaq, "msubabc", kQ}, {Op::Vmsubai, "msubabc", kI},
    {Op::Vmulabc, "mulabc", kBroadcast},   {Op::Vmulaq, "mulabc", kQ},   {Op::Vmulai, "mulabc", kI},
};
// fd = fs op ft, lane by lane. MAX and MINI keep the macro-mode order: both zeros equal, fs wins a
// tie.
struct Named {
    Op op;
    const char *function;
};
constexpr Named kWholeForms[] = {
    {Op::Vadd, "add"}, {Op::Vsub, "sub"}, {Op::Vmadd, "madd"}, {Op::Vmsub, "msub"},
    {Op::Vmul, "mul"}, {Op::Vmax, "max"}, {Op::Vmini, "mini"},
};
// ACC = fs op ft.
constexpr Named kAccumulatorForms[] = {
    {Op::Vadda, "adda"}, {Op::Vsuba, "suba"}, {Op::Vmadda, "madda"}, {Op::Vmsuba, "msuba"}, {Op::Vmula, "mula"},
};

// Fixed-point conversions and their fraction bits.
struct Fixed {
    Op op;
    const char *function;
    int fraction;
};
constexpr Fixed kFixedForms[] = {
    {Op::Vitof0, "itof", 0}, {Op::Vitof4, "itof", 4}, {Op::Vitof12, "itof", 12}, {Op::Vitof15, "itof", 15},
    {Op::Vftoi0, "ftoi", 0}, {Op::Vftoi4, "ftoi", 4}, {Op::Vftoi12, "ftoi", 12}, {Op::Vftoi15, "ftoi", 15},
};

template <class Row, std::size_t N>
const Row *row_of(const Row (&table)[N], Op op) {
    for (const Row &r : table)
        if (r.op == op) return &r;
    return nullptr;
}

// The first lane that dest selects, counted from x; -1 when it selects none.
int first_lane(unsigned dest) {
    for (int k = 0; k < 4; ++k)
        if ((dest >> (3 - k)) & 1) return k;
    return -1;
}

// R with the exponent of 1.0: a value in [1, 2) into the selected lanes of ft.
constexpr const char *kRandomValue = "vu::apply(c.vu0, {}u, {}u, [&](int) {{ return c.vu0.r | fp::kOne; }});";

}  // namespace

std::string vi(unsigned n) { return fmt::format("c.vu0.vi[{}]", n); }

std::string Generator::bcv(const Insn &i) const { return fmt::format("{}.w[{}]", vf(ft_of(i)), i.word & 3); }

void Generator::vec(const char *name, const Insn &i) {
    line(fmt::format("vu::{}(c.vu0, {}u, {}u, {}u, {}u);", name, dest_of(i), fd_of(i), fs_of(i), ft_of(i)));
}

void Generator::vecbc(const char *name, const Insn &i, const std::string &element) {
    line(fmt::format("vu::{}(c.vu0, {}u, {}u, {}u, {});", name, dest_of(i), fd_of(i), fs_of(i), element));
}

void Generator::vacc(const char *name, const Insn &i) {
    line(fmt::format("vu::{}(c.vu0, {}u, {}u, {}u);", name, dest_of(i), fs_of(i), ft_of(i)));
}

void Generator::vaccbc(const char *name, const Insn &i, const std::string &element) {
    line(fmt::format("vu::{}(c.vu0, {}u, {}u, {});", name, dest_of(i), fs_of(i), element));
}

bool Generator::lower_cop2(const Insn &i) {
    const auto element = [&](Element e) -> std::string { return e == kQ ? "c.vu0.q" : e == kI ? "c.vu0.i" : bcv(i); };
    if (const Vector *v = row_of(kBroadcastForms, i.op)) {
        vecbc(v->function, i, element(v->element));
        return true;
    }
    if (const Vector *v = row_of(kAccumulatorBroadcastForms, i.op)) {
        vaccbc(v->function, i, element(v->element));
        return true;
    }
    if (const Named *v = row_of(kWholeForms, i.op)) {
        vec(v->function, i);
        return true;
    }
    if (const Named *v = row_of(kAccumulatorForms, i.op)) {
        vacc(v->function, i);
        return true;
    }
    if (const Fixed *x = row_of(kFixedForms, i.op)) {
        line(
            fmt::format("vu::{}(c.vu0, {}u, {}u, {}u, {});", x->function, dest_of(i), ft_of(i), fs_of(i), x->fraction));
        return true;
    }

    const unsigned dest = dest_of(i), ft = ft_of(i), fs = fs_of(i), fd = fd_of(i);
    const unsigned it = it_of(i), is = is_of(i), id = fd & 15;
    const unsigned rt = rt_of(i), rd = rd_of(i);
    switch (i.op) {
        // Transfers. A 128-bit copy; vf0 is constant and r0 stays zero.
        case Op::Qmfc2:
            if (interlock(i)) line("vu0_wait(c);");
            if (rt != 0) line(fmt::format("{} = {};", reg(rt), vf(fs)));
            return true;
        case Op::Qmtc2:
            if (interlock(i)) line("vu0_wait(c);");
            if (fs != 0) line(fmt::format("{} = {};", vf(fs), reg(rt)));
            return true;
        // The integer registers are read and written here; only the control registers 16-31 go to
        // the runtime, which knows what each one does (CMSAR1 starts VU1).
        case Op::Cfc2: set_w(rt, rd < 16 ? vi(rd) : fmt::format("cfc2(c, {}u)", rd)); return true;
        case Op::Ctc2:
            if (rd < 16)
                line(fmt::format("vu::set_vi(c.vu0, {}u, {});", rd, w(rt)));
            else
                line(fmt::format("ctc2(c, {}u, {});", rd, w(rt)));
            return true;
        case Op::Vcallms: line(fmt::format("vcallms(c, {}u);", (i.word >> 3) & 0x3FFF8)); return true;
        case Op::Vcallmsr: line("vcallms(c, c.vu0.cmsar0 * 8u);"); return true;
        case Op::Vnop:
        case Op::Vwaitq: return true;

        case Op::Vopmula: line(fmt::format("vu::opmula(c.vu0, {}u, {}u);", fs, ft)); return true;
        case Op::Vopmsub: line(fmt::format("vu::opmsub(c.vu0, {}u, {}u, {}u);", fd, fs, ft)); return true;
        case Op::Vabs: line(fmt::format("vu::abs(c.vu0, {}u, {}u, {}u);", dest, ft, fs)); return true;
        case Op::Vmove: line(fmt::format("vu::move(c.vu0, {}u, {}u, {}u);", dest, ft, fs)); return true;
        case Op::Vmr32: line(fmt::format("vu::mr32(c.vu0, {}u, {}u, {}u);", dest, ft, fs)); return true;
        case Op::Vmfir: line(fmt::format("vu::mfir(c.vu0, {}u, {}u, {}u);", dest, ft, is)); return true;
        case Op::Vclip: line(fmt::format("vu::clip(c.vu0, {}u, {}u);", fs, ft)); return true;
        case Op::Vdiv:
            line(fmt::format("vu::div(c.vu0, {}.w[{}], {}.w[{}]);", vf(fs), fsf_of(i), vf(ft), ftf_of(i)));
            return true;
        case Op::Vsqrt: line(fmt::format("vu::sqrt(c.vu0, {}.w[{}]);", vf(ft), ftf_of(i))); return true;
        case Op::Vrsqrt:
            line(fmt::format("vu::rsqrt(c.vu0, {}.w[{}], {}.w[{}]);", vf(fs), fsf_of(i), vf(ft), ftf_of(i)));
            return true;
        case Op::Vmtir: line(fmt::format("vu::set_vi(c.vu0, {}u, {}.w[{}]);", it, vf(fs), fsf_of(i))); return true;

        // Integer operations: 16-bit results, VI0 stays zero.
        case Op::Viadd: line(fmt::format("vu::set_vi(c.vu0, {}u, {} + {});", id, vi(is), vi(it))); return true;
        case Op::Visub: line(fmt::format("vu::set_vi(c.vu0, {}u, {} - {});", id, vi(is), vi(it))); return true;
        case Op::Viand: line(fmt::format("vu::set_vi(c.vu0, {}u, {} & {});", id, vi(is), vi(it))); return true;
        case Op::Vior: line(fmt::format("vu::set_vi(c.vu0, {}u, {} | {});", id, vi(is), vi(it))); return true;
        case Op::Viaddi: line(fmt::format("vu::set_vi(c.vu0, {}u, {} + {});", it, vi(is), imm5_of(i))); return true;

        // VU0 data memory: the increment forms address with the register before the increment,
        // the decrement forms with the register after it.
        case Op::Vlqi:
            line(fmt::format("lqc2_vu(c, {}u, {}u, {}); vu::set_vi(c.vu0, {}u, {} + 1u);", dest, ft, vi(is), is,
                             vi(is)));
            return true;
        case Op::Vsqi:
            line(fmt::format("sqc2_vu(c, {}u, {}u, {}); vu::set_vi(c.vu0, {}u, {} + 1u);", dest, fs, vi(it), it,
                             vi(it)));
            return true;
        case Op::Vlqd:
            line(fmt::format("vu::set_vi(c.vu0, {}u, {} - 1u); lqc2_vu(c, {}u, {}u, {});", is, vi(is), dest, ft,
                             vi(is)));
            return true;
        case Op::Vsqd:
            line(fmt::format("vu::set_vi(c.vu0, {}u, {} - 1u); sqc2_vu(c, {}u, {}u, {});", it, vi(it), dest, fs,
                             vi(it)));
            return true;
        case Op::Vilwr: {
            // The low half of the first selected lane. With no lane selected nothing is read and
            // the register keeps its value, as in micro mode.
            const int k = first_lane(dest);
            if (k >= 0)
                line(
                    fmt::format("{{ std::uint16_t v; __builtin_memcpy(&v, vu0_data() + vu0_addr({}) + 4u * {}u, 2); "
                                "vu::set_vi(c.vu0, {}u, v); }}",
                                vi(is), k, it));
            return true;
        }
        case Op::Viswr:
            line(
                fmt::format("for (int k = 0; k < 4; ++k) if (vu::lane({}u, k)) {{ const std::uint32_t v = {}; "
                            "__builtin_memcpy(vu0_data() + vu0_addr({}) + 4u * k, &v, 4); }}",
                            dest, vi(it), vi(is)));
            return true;

        // The random unit: R holds 23 bits.
        case Op::Vrnext:
            line(fmt::format(fmt::runtime(std::string("c.vu0.r = vu::rand_next(c.vu0.r); ") + kRandomValue), dest, ft));
            return true;
        case Op::Vrget: line(fmt::format(fmt::runtime(kRandomValue), dest, ft)); return true;
        case Op::Vrinit: line(fmt::format("c.vu0.r = {}.w[{}] & 0x7FFFFFu;", vf(fs), fsf_of(i))); return true;
        case Op::Vrxor:
            line(fmt::format("c.vu0.r = (c.vu0.r ^ {}.w[{}]) & 0x7FFFFFu;", vf(fs), fsf_of(i)));
            return true;

        default: return false;
    }
}

}  // namespace recomp
