// Operand text: how generated code reads a register, writes a result and writes a 16-bit
// immediate. Register 0 reads as a literal zero and is never written; 32-bit results are stored
// sign-extended; an immediate that a module loader patches becomes an expression.
#include <fmt/format.h>

#include "recomp/codegen/generator.hpp"

namespace recomp {

std::string w(unsigned n) { return n == 0 ? "0u" : fmt::format("c.r[{}].w[0]", n); }
std::string d(unsigned n) { return n == 0 ? "0ull" : fmt::format("c.r[{}].d[0]", n); }
std::string sd(unsigned n) { return n == 0 ? "0ll" : fmt::format("c.r[{}].sd[0]", n); }
std::string reg(unsigned n) { return fmt::format("c.r[{}]", n); }
std::string f(unsigned n) { return fmt::format("c.f[{}]", n); }
std::string vf(unsigned n) { return fmt::format("c.vu0.vf[{}]", n); }

void Generator::set_w(unsigned n, const std::string &e) {
    if (n != 0) line(fmt::format("set32(c.r[{}], {});", n, e));
}

void Generator::set_d(unsigned n, const std::string &e) {
    if (n != 0) line(fmt::format("c.r[{}].d[0] = {};", n, e));
}

std::optional<std::string> Generator::field(const Insn &insn) const {
    if (links == nullptr) return std::nullopt;
    const auto found = links->find(insn.pc);
    if (found == links->end()) return std::nullopt;
    const Link &link = found->second;
    if (link.kind != kHi16 && link.kind != kLo16) return std::nullopt;
    if (relocatable && !link.external) {
        // The low half is added as a signed number, so a negative one borrows from the high half:
        // 0x8000 rounds the high half up to make up for it.
        if (link.kind == kHi16) return fmt::format("((B + {}) >> 16)", hex(link.value + 0x8000u));
        return fmt::format("(B + {})", hex(insn.word & 0xFFFF));
    }
    // Whatever the loader patched in is in the low half of the instruction word in memory.
    return fmt::format("static_cast<std::uint32_t>(ld16({}))", pc(insn.pc));
}

std::string Generator::imm(const Insn &insn) const {
    if (const auto f = field(insn)) return " + static_cast<std::uint32_t>(static_cast<std::int16_t>(" + *f + "))";
    const std::int32_t v = simm_of(insn);
    if (v > 0) return fmt::format(" + {}u", v);
    if (v < 0) return fmt::format(" - {}u", -v);
    return "";
}

std::string Generator::uimm(const Insn &insn) const {
    if (const auto f = field(insn)) return "(static_cast<std::uint64_t>(" + *f + ") & 0xFFFFull)";
    return fmt::format("{}ull", uimm_of(insn));
}

}  // namespace recomp
