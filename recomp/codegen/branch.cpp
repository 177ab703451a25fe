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

Insn Generator::fetch_reached(std::uint32_t a) const {
    if (a % 4 != 0 || a < program->base || a >= program->end) return Insn{a, 0, Op::Invalid};
    if (is_code(a)) return fetch(a);
    // A word the analysis did not flag as code is still what the processor would run.
    const std::uint64_t word = image->word(a);
    if ((word >> 32) == 0) return Insn{a, 0, Op::Invalid};
    return decode(static_cast<std::uint32_t>(word), a);
}

bool Generator::combination(std::uint32_t j, const Insn &op) const {
    if (!has_delay_slot(op.op) || !is_code(j + 4)) return false;
    const Op slot = fetch(j + 4).op;
    return has_delay_slot(slot) || slot == Op::Syscall;
}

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

    // A control op or a system call in the delay slot: the combination is followed path by path.
    if (has_delay_slot(slot.op) || slot.op == Op::Syscall) {
        slot_flow(t, Next{0, t + 4, 0, {}}, 0);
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

void Generator::slot_flow(std::uint32_t d, const Next &next, std::uint32_t level) {
    const Insn insn = fetch_reached(d);
    // Nine levels of control ops in delay slots are as deep as any game goes; a patched jump reads
    // its target from memory, which this text has no place for.
    if (level > 8 || insn.op == Op::Invalid || patched(d)) {
        line(slot_stop(d));
        return;
    }
    const bool pending_static = next.kind == 0 || next.kind == 1;
    if (!has_delay_slot(insn.op)) {
        if (insn.op == Op::Syscall) {
            // The kernel sees the address the pending transfer continues at, and may send the run
            // elsewhere.
            if (dry_run) {
                if (pending_static) resume_targets.insert(next.target);
            } else {
                const std::string resume = pending_static ? pc(next.target) : next.expr;
                line(fmt::format("c.pc = {0}; syscall(c, {1}); if (c.pc != {0}) return;", resume, pc(d)));
            }
        } else if (!dry_run) {
            simple(insn);
        }
        transfer(next, d);
        return;
    }

    const std::string go = fmt::format("go{}", level);
    const std::string dst = fmt::format("dst{}", level);
    const std::uint32_t v = insn.branch_target_of();
    const std::string link = link_text(pc(d + 8));
    std::string cond;
    std::string pre;
    Next next2;
    switch (insn.op) {
        case Op::Jr:
            pre = fmt::format("const std::uint32_t {} = {};", dst, w(rs_of(insn)));
            next2 = Next{rs_of(insn) == 31 ? 2u : 3u, 0, 0, dst};
            break;
        case Op::Jalr:
            pre = fmt::format("const std::uint32_t {} = {};", dst, w(rs_of(insn)));
            if (rd_of(insn) != 0)
                pre += fmt::format(" c.r[{}].sd[0] = static_cast<std::int32_t>({});", rd_of(insn), pc(d + 8));
            next2 = Next{4, 0, d + 8, dst};
            break;
        case Op::Bltzal:
        case Op::Bgezal:
        case Op::Bltzall:
        case Op::Bgezall:
            cond = condition(insn);
            pre = link;
            next2 = Next{1, v, d + 8, {}};
            break;
        case Op::J: next2 = Next{0, v, 0, {}}; break;
        case Op::Jal:
            pre = link;
            next2 = Next{1, v, d + 8, {}};
            break;
        default:
            cond = condition(insn);
            next2 = Next{0, v, 0, {}};
            break;
    }

    line("{");
    if (!cond.empty()) line(fmt::format("const bool {} = {};", go, cond));
    if (!pre.empty()) line(pre);
    if (!cond.empty()) line(fmt::format("if ({}) {{", go));
    // Taken: the op's own delay slot is the instruction the pending transfer leads to. BC1F and
    // BC1T are the exception: the processor takes the word after them as their slot.
    if (insn.op == Op::Bc1f || insn.op == Op::Bc1t) {
        slot_flow(d + 4, next2, level + 1);
    } else if (pending_static) {
        slot_flow(next.target, next2, level + 1);
    } else {
        // Its slot would lie at an address known only when it runs.
        line(slot_stop(d));
    }
    if (!cond.empty()) {
        line("} else {");
        const bool likely = flow(insn.op) == 2 || insn.op == Op::Bltzall || insn.op == Op::Bgezall;
        if (!likely) {
            transfer(next, d);
        } else if (pending_static) {
            // Not taken, a likely branch skips its slot: the word after the pending target.
            Next skipped = next;
            skipped.target += 4;
            transfer(skipped, d);
        } else {
            line(slot_stop(d));
        }
        line("}");
    }
    line("}");
}

void Generator::transfer(const Next &next, std::uint32_t from) {
    if (dry_run) {
        if (next.kind == 0 || next.kind == 1) {
            jump_targets.insert(next.target);
            // A backward jump tests the budget and may unwind to its target.
            if (next.target <= from) unwind_targets.insert(next.target);
        }
        if (next.kind == 1) call_targets.insert(next.target);
        if (next.kind == 1 || next.kind == 4) {
            // A call may come back unwound (the depth limit, a thread switch) and resume here.
            jump_targets.insert(next.ret);
            unwind_targets.insert(next.ret);
        }
        return;
    }
    switch (next.kind) {
        case 0: line(jump(next.target, from)); break;
        case 1:
            line(call_to(next.target, next.ret));
            line(jump(next.ret, from));
            break;
        case 2: line(fmt::format("c.pc = {}; return;", next.expr)); break;
        case 3:
            line(
                fmt::format("c.pc = {0}; if ({0} - {1} < {2}u) {{ entry = {3}[({0} - {1}) >> 2]; if (entry) goto "
                            "dispatch_entry; }} [[clang::musttail]] return dispatch(c, 0u, depth);",
                            next.expr, pc(unit_base), std::uint32_t{1} << shift, table_name(window_of(unit_base))));
            break;
        case 4:
            line(fmt::format("c.pc = {0}; call(c, {0}, depth + 1u); if (c.pc != {1}) [[unlikely]] return;", next.expr,
                             pc(next.ret)));
            line(jump(next.ret, from));
            break;
        default: break;
    }
}

void Generator::reach_of(const Insn &op) {
    dry_run = true;
    jump_targets.clear();
    call_targets.clear();
    resume_targets.clear();
    unwind_targets.clear();
    slot_flow(op.pc, Next{0, op.pc + 4, 0, {}}, 0);
    dry_run = false;
}

}  // namespace recomp
