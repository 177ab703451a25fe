// The multimedia operations: whole 128-bit registers and both pipes of HI and LO. Each becomes one
// call of a ps2/mmi.hpp function (or a move of a register half); the lane arithmetic is never
// written out here. An operation that changes only rd does nothing for rd = 0; one that also
// writes HI and LO runs all the same, into a scratch register.
#include <fmt/format.h>

#include "recomp/codegen/generator.hpp"

namespace recomp {

namespace {

struct Named {
    Op op;
    const char *function;
};

// rd = f(rs, rt). For the variable shifts rs holds the amounts and rt the values.
constexpr Named kThreeOperand[] = {
    {Op::Paddw, "paddw"},   {Op::Psubw, "psubw"},   {Op::Pcgtw, "pcgtw"},   {Op::Pmaxw, "pmaxw"},
    {Op::Paddh, "paddh"},   {Op::Psubh, "psubh"},   {Op::Pcgth, "pcgth"},   {Op::Pmaxh, "pmaxh"},
    {Op::Paddb, "paddb"},   {Op::Psubb, "psubb"},   {Op::Pcgtb, "pcgtb"},   {Op::Paddsw, "paddsw"},
    {Op::Psubsw, "psubsw"}, {Op::Pextlw, "pextlw"}, {Op::Ppacw, "ppacw"},   {Op::Paddsh, "paddsh"},
    {Op::Psubsh, "psubsh"}, {Op::Pextlh, "pextlh"}, {Op::Ppach, "ppach"},   {Op::Paddsb, "paddsb"},
    {Op::Psubsb, "psubsb"}, {Op::Pextlb, "pextlb"}, {Op::Ppacb, "ppacb"},   {Op::Pceqw, "pceqw"},
    {Op::Pminw, "pminw"},   {Op::Padsbh, "padsbh"}, {Op::Pceqh, "pceqh"},   {Op::Pminh, "pminh"},
    {Op::Pceqb, "pceqb"},   {Op::Padduw, "padduw"}, {Op::Psubuw, "psubuw"}, {Op::Pextuw, "pextuw"},
    {Op::Padduh, "padduh"}, {Op::Psubuh, "psubuh"}, {Op::Pextuh, "pextuh"}, {Op::Paddub, "paddub"},
    {Op::Psubub, "psubub"}, {Op::Pextub, "pextub"}, {Op::Psllvw, "psllvw"}, {Op::Psrlvw, "psrlvw"},
    {Op::Pinth, "pinth"},   {Op::Pcpyld, "pcpyld"}, {Op::Pand, "pand"},     {Op::Pxor, "pxor"},
    {Op::Psravw, "psravw"}, {Op::Pinteh, "pinteh"}, {Op::Pcpyud, "pcpyud"}, {Op::Por, "por"},
    {Op::Pnor, "pnor"},
};

// rd = f(rt).
constexpr Named kTwoOperand[] = {
    {Op::Pext5, "pext5"}, {Op::Ppac5, "ppac5"}, {Op::Pabsw, "pabsw"}, {Op::Pabsh, "pabsh"},
    {Op::Pexeh, "pexeh"}, {Op::Prevh, "prevh"}, {Op::Pexew, "pexew"}, {Op::Prot3w, "prot3w"},
    {Op::Pexch, "pexch"}, {Op::Pcpyh, "pcpyh"}, {Op::Pexcw, "pexcw"},
};

// Shifts of every lane by the sa field.
constexpr Named kShifts[] = {
    {Op::Psllh, "psllh"}, {Op::Psrlh, "psrlh"}, {Op::Psrah, "psrah"},
    {Op::Psllw, "psllw"}, {Op::Psrlw, "psrlw"}, {Op::Psraw, "psraw"},
};

const char *find(const Named *table, std::size_t n, Op op) {
    for (std::size_t k = 0; k < n; ++k)
        if (table[k].op == op) return table[k].function;
    return nullptr;
}

}  // namespace

void Generator::mmi3(const char *function, const Insn &i) {
    if (rd_of(i) != 0) line(fmt::format("mmi::{}({}, {}, {});", function, reg(rd_of(i)), reg(rs_of(i)), reg(rt_of(i))));
}

void Generator::mmi2(const char *function, const Insn &i) {
    if (rd_of(i) != 0) line(fmt::format("mmi::{}({}, {});", function, reg(rd_of(i)), reg(rt_of(i))));
}

bool Generator::lower_mmi(const Insn &i) {
    const unsigned rs = rs_of(i);
    const unsigned rt = rt_of(i);
    const unsigned rd = rd_of(i);
    if (const char *function = find(kThreeOperand, std::size(kThreeOperand), i.op)) {
        mmi3(function, i);
        return true;
    }
    if (const char *function = find(kTwoOperand, std::size(kTwoOperand), i.op)) {
        mmi2(function, i);
        return true;
    }
    if (const char *function = find(kShifts, std::size(kShifts), i.op)) {
        // The function uses only the amount bits that fit the lane.
        if (rd != 0) line(fmt::format("mmi::{}({}, {}, {}u);", function, reg(rd), reg(rt), sa_of(i)));
        return true;
    }
    // Operations that write HI and LO too: with rd = 0 they still run, their rd result going to a
    // scratch register (declared only then, so that the unit compiles without unused variables).
    const std::string dest = rd != 0 ? reg(rd) : "scratch";
    const auto with_scratch = [&](const std::string &call) {
        line(rd != 0 ? call : "{ Reg128 scratch; " + call + " }");
    };
    switch (i.op) {
        case Op::Plzcw:
            if (rd != 0) line(fmt::format("mmi::plzcw({}, {});", reg(rd), reg(rs)));
            return true;
        // The funnel shift reads its byte amount from SA when it runs.
        case Op::Qfsrv:
            if (rd != 0) line(fmt::format("mmi::qfsrv({}, {}, {}, c.sa);", reg(rd), reg(rs), reg(rt)));
            return true;
        case Op::Pmfhl:
            if (rd != 0) line(fmt::format("mmi::pmfhl(c, {}, {}u);", reg(rd), sa_of(i)));
            return true;
        case Op::Pmthl: line(fmt::format("mmi::pmthl(c, {});", reg(rs))); return true;
        case Op::Pmfhi:
            if (rd != 0) line(fmt::format("{} = c.hi;", reg(rd)));
            return true;
        case Op::Pmflo:
            if (rd != 0) line(fmt::format("{} = c.lo;", reg(rd)));
            return true;
        case Op::Pmthi: line(fmt::format("c.hi = {};", reg(rs))); return true;
        case Op::Pmtlo: line(fmt::format("c.lo = {};", reg(rs))); return true;

        case Op::Pmaddw:
        case Op::Pmsubw:
            with_scratch(fmt::format("mmi::pmaddw(c, {}, {}, {}, {});", dest, reg(rs), reg(rt),
                                     i.op == Op::Pmsubw ? "true" : "false"));
            return true;
        case Op::Pmadduw:
            with_scratch(fmt::format("mmi::pmadduw(c, {}, {}, {});", dest, reg(rs), reg(rt)));
            return true;
        case Op::Pmultw: with_scratch(fmt::format("mmi::pmultw(c, {}, {}, {});", dest, reg(rs), reg(rt))); return true;
        case Op::Pmultuw:
            with_scratch(fmt::format("mmi::pmultuw(c, {}, {}, {});", dest, reg(rs), reg(rt)));
            return true;
        // Mode 0 stores the products, 1 adds them to HI and LO, 2 subtracts them.
        case Op::Pmulth:
        case Op::Pmaddh:
        case Op::Pmsubh: {
            const int mode = i.op == Op::Pmulth ? 0 : i.op == Op::Pmaddh ? 1 : 2;
            with_scratch(fmt::format("mmi::pmulth(c, {}, {}, {}, {});", dest, reg(rs), reg(rt), mode));
            return true;
        }
        case Op::Phmadh:
        case Op::Phmsbh:
            with_scratch(fmt::format("mmi::phmadh(c, {}, {}, {}, {});", dest, reg(rs), reg(rt),
                                     i.op == Op::Phmsbh ? "true" : "false"));
            return true;

        case Op::Pdivw: line(fmt::format("mmi::pdivw(c, {}, {});", reg(rs), reg(rt))); return true;
        case Op::Pdivuw: line(fmt::format("mmi::pdivuw(c, {}, {});", reg(rs), reg(rt))); return true;
        case Op::Pdivbw: line(fmt::format("mmi::pdivbw(c, {}, {});", reg(rs), reg(rt))); return true;

        // Pipe 1 of the multiply/divide unit: the upper doublewords of HI and LO.
        case Op::Div1: line(fmt::format("mmi::div(c, 1, {}, {});", w(rs), w(rt))); return true;
        case Op::Divu1: line(fmt::format("mmi::divu(c, 1, {}, {});", w(rs), w(rt))); return true;
        case Op::Mfhi1: set_d(rd, "c.hi.d[1]"); return true;
        case Op::Mflo1: set_d(rd, "c.lo.d[1]"); return true;
        case Op::Mthi1: line("c.hi.d[1] = " + d(rs) + ";"); return true;
        case Op::Mtlo1: line("c.lo.d[1] = " + d(rs) + ";"); return true;

        default: return false;
    }
}

}  // namespace recomp
