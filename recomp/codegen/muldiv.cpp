// The operations that reach beyond the general-purpose registers: the multiply/divide unit with its
// two pipes of HI and LO, the funnel-shift amount SA, the traps, SYSCALL and BREAK. The arithmetic
// lives in ps2/mmi.hpp; traps and breakpoints only log at run time (the console's handlers for them
// are debugging aids), and a system call enters the EE kernel.
#include <fmt/format.h>

#include "recomp/codegen/generator.hpp"

namespace recomp {

namespace {

// The multiplies: the function of ps2/mmi.hpp and the pipe.
struct Multiply {
    Op op;
    const char *function;
    int pipe;
};
constexpr Multiply kMultiplies[] = {
    {Op::Mult, "mult", 0},  {Op::Multu, "multu", 0},  {Op::Madd, "madd", 0},  {Op::Maddu, "maddu", 0},
    {Op::Mult1, "mult", 1}, {Op::Multu1, "multu", 1}, {Op::Madd1, "madd", 1}, {Op::Maddu1, "maddu", 1},
};

// The traps: how each compares and whether the comparison is signed. The register forms compare
// rs with rt, the immediate forms with the sign-extended immediate.
struct Trap {
    Op op;
    const char *compare;
    bool is_signed;
    bool immediate;
};
constexpr Trap kTraps[] = {
    {Op::Tge, ">=", true, false},  {Op::Tgeu, ">=", false, false}, {Op::Tlt, "<", true, false},
    {Op::Tltu, "<", false, false}, {Op::Teq, "==", false, false},  {Op::Tne, "!=", false, false},
    {Op::Tgei, ">=", true, true},  {Op::Tgeiu, ">=", false, true}, {Op::Tlti, "<", true, true},
    {Op::Tltiu, "<", false, true}, {Op::Teqi, "==", true, true},   {Op::Tnei, "!=", true, true},
};

}  // namespace

bool Generator::lower_muldiv(const Insn &i) {
    const unsigned rs = rs_of(i);
    const unsigned rt = rt_of(i);
    const unsigned rd = rd_of(i);
    for (const Multiply &m : kMultiplies) {
        if (m.op != i.op) continue;
        // The three-operand form: rd also receives LO's doubleword of the pipe.
        line(fmt::format("mmi::{}(c, {}, {}, {});", m.function, m.pipe, w(rs), w(rt)));
        set_d(rd, fmt::format("c.lo.d[{}]", m.pipe));
        return true;
    }
    for (const Trap &t : kTraps) {
        if (t.op != i.op) continue;
        if (!t.immediate) {
            const std::string a = t.is_signed ? sd(rs) : d(rs);
            const std::string b = t.is_signed ? sd(rt) : d(rt);
            line(fmt::format("if ({} {} {}) trap(c, {});", a, t.compare, b, pc(i.pc)));
        } else if (t.is_signed) {
            line(fmt::format("if ({} {} {}ll) trap(c, {});", sd(rs), t.compare, simm_of(i), pc(i.pc)));
        } else {
            // Unsigned against the sign-extended immediate.
            line(fmt::format("if ({} {} static_cast<std::uint64_t>({}ll)) trap(c, {});", d(rs), t.compare, simm_of(i),
                             pc(i.pc)));
        }
        return true;
    }
    switch (i.op) {
        case Op::Div: line(fmt::format("mmi::div(c, 0, {}, {});", w(rs), w(rt))); return true;
        case Op::Divu: line(fmt::format("mmi::divu(c, 0, {}, {});", w(rs), w(rt))); return true;

        case Op::Mfhi: set_d(rd, "c.hi.d[0]"); return true;
        case Op::Mflo: set_d(rd, "c.lo.d[0]"); return true;
        case Op::Mthi: line("c.hi.d[0] = " + d(rs) + ";"); return true;
        case Op::Mtlo: line("c.lo.d[0] = " + d(rs) + ";"); return true;
        case Op::Mfsa: set_d(rd, "c.sa"); return true;
        case Op::Mtsa: line(fmt::format("c.sa = {} & 15u;", w(rs))); return true;
        // A byte amount, and a halfword amount that is doubled into bytes.
        case Op::Mtsab: line(fmt::format("c.sa = ({} ^ {}u) & 15u;", w(rs), uimm_of(i))); return true;
        case Op::Mtsah: line(fmt::format("c.sa = (({} ^ {}u) & 7u) * 2u;", w(rs), uimm_of(i))); return true;

        case Op::Syscall:
            // The kernel reads the budget (the clock) and may switch threads: charge first, then
            // go on only when it left pc at the next instruction.
            flush();
            line(fmt::format("c.pc = {0}; syscall(c, {1}); if (c.pc != {0}) return;", pc(i.pc + 4), pc(i.pc)));
            return true;
        case Op::Break: line(fmt::format("breakpoint(c, {});", pc(i.pc))); return true;

        default: return false;
    }
}

}  // namespace recomp
