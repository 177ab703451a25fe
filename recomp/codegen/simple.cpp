// The one entry for every instruction that does not transfer control: each instruction class has
// its own lowering, tried in turn; an operation that none of them lowers becomes a run-time stop
// naming it, which halts the run when (and only when) the guest gets there.
#include <fmt/format.h>

#include "recomp/codegen/generator.hpp"

namespace recomp {

void Generator::simple(const Insn &insn) {
    const auto op = static_cast<std::uint32_t>(insn.op);
    if (op >= 1 && op < kOpCount &&
        (lower_integer(insn) || lower_memory(insn) || lower_muldiv(insn) || lower_mmi(insn) || lower_fpu(insn) ||
         lower_cop0(insn) || lower_cop2(insn)))
        return;
    line(fmt::format("stop(c, {}, \"{}\"); return;", pc(insn.pc), name(insn.op)));
}

}  // namespace recomp
