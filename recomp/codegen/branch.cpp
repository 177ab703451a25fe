// Branches and jumps with their delay slots. Every EE control op runs the instruction after it
// before the transfer takes effect: a likely branch runs it only when taken, a linking op writes
// its link register before it, a register jump reads its register before it. Each op is lowered
// together with its slot into one statement group on one line.
#include <fmt/format.h>

#include <stdexcept>

#include "recomp/codegen/generator.hpp"

namespace recomp {

namespace {

// Register 31 receives the return address, sign-extended to 64 bits.
std::string link_text(const std::string &address) {
    return fmt::format("c.r[31].sd[0] = static_cast<std::int32_t>({});", address);
}

}  // namespace

std::string Generator::slot_stop(std::uint32_t a) const {
    return fmt::format("stop(c, {}, \"unsupported delay slot\"); return;", pc(a));
}

std::string Generator::condition(const Insn &op) const {
    const unsigned rs = rs_of(op);
    const unsigned rt = rt_of(op);
    switch (op.op) {
        case Op::Bltz:
        case Op::Bltzl:
        case Op::Bltzal:
        case Op::Bltzall: return sd(rs) + " < 0";
        case Op::Bgez:
        case Op::Bgezl:
        case Op::Bgezal:
        case Op::Bgezall: return sd(rs) + " >= 0";
        case Op::Blez:
        case Op::Blezl: return sd(rs) + " <= 0";
        case Op::Bgtz:
        case Op::Bgtzl: return sd(rs) + " > 0";
        case Op::Beq:
        case Op::Beql: return d(rs) + " == " + d(rt);
        case Op::Bne:
        case Op::Bnel: return d(rs) + " != " + d(rt);
        case Op::Bc0f:
        case Op::Bc0fl: return "!cpcond0(c)";
        case Op::Bc0t:
        case Op::Bc0tl: return "cpcond0(c)";
        case Op::Bc1f:
        case Op::Bc1fl: return "!(c.fcr31 & kFpuCondition)";
        case Op::Bc1t:
        case Op::Bc1tl: return "(c.fcr31 & kFpuCondition) != 0";
        case Op::Bc2f:
        case Op::Bc2fl: return "!vu0_busy(c)";
        case Op::Bc2t:
        case Op::Bc2tl: return "vu0_busy(c)";
        default: throw std::runtime_error(std::string("no condition for ") + name(op.op));
    }
}

void Generator::control(const Insn &op, const Insn &slot) {
    const std::uint32_t t = op.pc;
    // The op and its slot cost 2 cycles, charged together with what is pending.
    line(fmt::format("c.budget -= {};", pending + 2));
    pending = 0;

    // A control op or a system call in the delay slot: not lowered yet.
    if (has_delay_slot(slot.op) || slot.op == Op::Syscall) {
        line(slot_stop(t + 4));
        return;
    }

    std::string slot_text;
    if (slot.op != Op::Invalid) {
        capture = &slot_text;
        simple(slot);
        capture = nullptr;
    } else {
        slot_text = slot_stop(t + 4);
    }
    const std::uint32_t k = op.branch_target_of();
    const std::string link = link_text(pc(t + 8));

    if (patched(t)) {
        // The loader rewrites this jump: its target is read from the word in memory when it runs.
        const std::string target = fmt::format(
            "const std::uint32_t t = (({} + 4u) & 0xF0000000u) | ((ld32({}) & 0x03FFFFFFu) << 2);", pc(t), pc(t));
        if (op.op == Op::Jal) {
            line(fmt::format("{{ {} {} {} call(c, t, depth + 1u); if (c.pc != {}) [[unlikely]] return; }}", target,
                             link, slot_text, pc(t + 8)));
        } else {
            line(fmt::format("{{ {} {} c.pc = t; [[clang::musttail]] return dispatch(c, 0u, depth); }}", target,
                             slot_text));
        }
        return;
    }

    const std::uint8_t f = flow(op.op);
    switch (op.op) {
        case Op::Bltzal:
        case Op::Bgezal:
            line(fmt::format("{{ const bool t = {}; {} {} if (t) {{ {} }} }}", condition(op), link, slot_text,
                             call_to(k, t + 8)));
            return;
        case Op::Bltzall:
        case Op::Bgezall:
            line(fmt::format("{{ const bool t = {}; {} if (t) {{ {} {} }} }}", condition(op), link, slot_text,
                             call_to(k, t + 8)));
            return;
        case Op::Jal: line(fmt::format("{{ {} {} {} }}", link, slot_text, call_to(k, t + 8))); return;
        default: break;
    }
    if (f == 1) {
        line(fmt::format("{{ const bool t = {}; {} if (t) {{ {} }} }}", condition(op), slot_text, jump(k, t)));
    } else if (f == 2) {
        line(fmt::format("if ({}) {{ {} {} }}", condition(op), slot_text, jump(k, t)));
    } else if (op.op == Op::J) {
        line(fmt::format("{{ {} {} }}", slot_text, jump(k, t)));
    } else if (op.op == Op::Jr && rs_of(op) != 31) {
        // A target inside this unit with an entry re-enters the unit's switch; any other target
        // leaves through the dispatcher.
        line(
            fmt::format("{{ const std::uint32_t t = {}; {} c.pc = t; if (t - {} < {}u) {{ entry = {}[(t - {}) >> 2]; "
                        "if (entry) goto dispatch_entry; }} [[clang::musttail]] return dispatch(c, 0u, depth); }}",
                        w(rs_of(op)), slot_text, pc(unit_base), std::uint32_t{1} << shift,
                        table_name(window_of(unit_base)), pc(unit_base)));
    } else if (op.op == Op::Jr) {
        line(fmt::format("{{ const std::uint32_t t = {}; {} c.pc = t; return; }}", w(31), slot_text));
    } else if (op.op == Op::Jalr) {
        const unsigned rd = rd_of(op);
        const std::string rd_link =
            rd == 0 ? "" : fmt::format("c.r[{}].sd[0] = static_cast<std::int32_t>({});", rd, pc(t + 8));
        line(
            fmt::format("{{ const std::uint32_t t = {}; {} {} c.pc = t; call(c, t, depth + 1u); if (c.pc != {}) "
                        "[[unlikely]] return; }}",
                        w(rs_of(op)), rd_link, slot_text, pc(t + 8)));
    } else {
        throw std::runtime_error("unexpected control flow");
    }
}

}  // namespace recomp
