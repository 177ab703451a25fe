// Integer operations on the general-purpose registers alone: shifts, three-register and immediate
// arithmetic and logic, set-on-less-than, LUI and the conditional moves. Only the low doubleword
// of a destination changes. The trapping adds and subtracts wrap like the others: the runtime does
// not model overflow exceptions.
#include <fmt/format.h>

#include "recomp/codegen/generator.hpp"

namespace recomp {

bool Generator::lower_integer(const Insn &i) {
    const unsigned rs = rs_of(i);
    const unsigned rt = rt_of(i);
    const unsigned rd = rd_of(i);
    const unsigned sa = sa_of(i);
    const std::int32_t simm = simm_of(i);
    switch (i.op) {
        // Nothing a translated program can observe.
        case Op::Sync:
        case Op::Cache:
        case Op::Pref:
        case Op::Vnop:
        case Op::Vwaitq: return true;

        // Shifts by a constant amount; the "32" forms add 32 to it.
        case Op::Sll:
            if (i.word != 0) set_w(rd, fmt::format("{} << {}", w(rt), sa));
            return true;
        case Op::Srl: set_w(rd, fmt::format("{} >> {}", w(rt), sa)); return true;
        case Op::Sra:
            set_w(rd, fmt::format("static_cast<std::uint32_t>(static_cast<std::int32_t>({}) >> {})", w(rt), sa));
            return true;
        case Op::Dsll: set_d(rd, fmt::format("{} << {}", d(rt), sa)); return true;
        case Op::Dsll32: set_d(rd, fmt::format("{} << {}", d(rt), sa + 32)); return true;
        case Op::Dsrl: set_d(rd, fmt::format("{} >> {}", d(rt), sa)); return true;
        case Op::Dsrl32: set_d(rd, fmt::format("{} >> {}", d(rt), sa + 32)); return true;
        case Op::Dsra: set_d(rd, fmt::format("static_cast<std::uint64_t>({} >> {})", sd(rt), sa)); return true;
        case Op::Dsra32: set_d(rd, fmt::format("static_cast<std::uint64_t>({} >> {})", sd(rt), sa + 32)); return true;

        // Shifts by a register amount: the low 5 (32-bit) or 6 (64-bit) bits of rs.
        case Op::Sllv: set_w(rd, fmt::format("{} << ({} & 31u)", w(rt), w(rs))); return true;
        case Op::Srlv: set_w(rd, fmt::format("{} >> ({} & 31u)", w(rt), w(rs))); return true;
        case Op::Srav:
            set_w(rd,
                  fmt::format("static_cast<std::uint32_t>(static_cast<std::int32_t>({}) >> ({} & 31u))", w(rt), w(rs)));
            return true;
        case Op::Dsllv: set_d(rd, fmt::format("{} << ({} & 63u)", d(rt), w(rs))); return true;
        case Op::Dsrlv: set_d(rd, fmt::format("{} >> ({} & 63u)", d(rt), w(rs))); return true;
        case Op::Dsrav:
            set_d(rd, fmt::format("static_cast<std::uint64_t>({} >> ({} & 63u))", sd(rt), w(rs)));
            return true;

        // Three-register arithmetic and logic; the 32-bit forms wrap at 32 bits before the
        // sign extension.
        case Op::Add:
        case Op::Addu: set_w(rd, w(rs) + " + " + w(rt)); return true;
        case Op::Sub:
        case Op::Subu: set_w(rd, w(rs) + " - " + w(rt)); return true;
        case Op::Dadd:
        case Op::Daddu: set_d(rd, d(rs) + " + " + d(rt)); return true;
        case Op::Dsub:
        case Op::Dsubu: set_d(rd, d(rs) + " - " + d(rt)); return true;
        case Op::And: set_d(rd, d(rs) + " & " + d(rt)); return true;
        case Op::Or: set_d(rd, d(rs) + " | " + d(rt)); return true;
        case Op::Xor: set_d(rd, d(rs) + " ^ " + d(rt)); return true;
        case Op::Nor: set_d(rd, "~(" + d(rs) + " | " + d(rt) + ")"); return true;

        // Set on less than.
        case Op::Slt: set_d(rd, fmt::format("{} < {} ? 1ull : 0ull", sd(rs), sd(rt))); return true;
        case Op::Sltu: set_d(rd, fmt::format("{} < {} ? 1ull : 0ull", d(rs), d(rt))); return true;
        case Op::Slti: set_d(rt, fmt::format("{} < {}ll ? 1ull : 0ull", sd(rs), simm)); return true;
        case Op::Sltiu:
            // Unsigned against the sign-extended immediate.
            set_d(rt, fmt::format("{} < static_cast<std::uint64_t>({}ll) ? 1ull : 0ull", d(rs), simm));
            return true;

        // Immediate arithmetic and logic.
        case Op::Addi:
        case Op::Addiu: set_w(rt, w(rs) + imm(i)); return true;
        case Op::Daddi:
        case Op::Daddiu:
            if (const auto f = field(i)) {
                set_d(rt,
                      fmt::format(
                          "{} + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>({})))",
                          d(rs), *f));
            } else {
                set_d(rt, fmt::format("{} + static_cast<std::uint64_t>({}ll)", d(rs), simm));
            }
            return true;
        case Op::Andi: set_d(rt, fmt::format("{} & {}", d(rs), uimm(i))); return true;
        case Op::Ori: set_d(rt, fmt::format("{} | {}", d(rs), uimm(i))); return true;
        case Op::Xori: set_d(rt, fmt::format("{} ^ {}", d(rs), uimm(i))); return true;
        case Op::Lui:
            if (rt == 0) return true;
            if (const auto f = field(i)) {
                line(fmt::format("c.r[{}].sd[0] = static_cast<std::int32_t>({} << 16);", rt, *f));
            } else {
                line(fmt::format("c.r[{}].sd[0] = static_cast<std::int32_t>(0x{:08X}u);", rt, uimm_of(i) << 16));
            }
            return true;

        // Conditional moves copy the whole low doubleword.
        case Op::Movz:
            if (rd != 0) line(fmt::format("if ({} == 0) c.r[{}].d[0] = {};", d(rt), rd, d(rs)));
            return true;
        case Op::Movn:
            if (rd != 0) line(fmt::format("if ({} != 0) c.r[{}].d[0] = {};", d(rt), rd, d(rs)));
            return true;

        default: return false;
    }
}

}  // namespace recomp
