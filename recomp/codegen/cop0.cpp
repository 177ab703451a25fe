// The system-control coprocessor (COP0) and CACHE. COP0's registers live in the runtime, which
// gives Count the machine clock and PRId its constant; generated code only calls its entry
// functions and never touches the cop0 words itself. ERET and the BC0 branches change the flow
// and are written by the unit emitter and the branch lowering.
#include <fmt/format.h>

#include "recomp/codegen/generator.hpp"

namespace recomp {

namespace {

// The performance counters' register: MFPS/MTPS and MFPC/MTPC share it and tell themselves apart
// by the word's low six bits.
constexpr unsigned kPerformance = 25;

}  // namespace

bool Generator::lower_cop0(const Insn &i) {
    const unsigned rt = rt_of(i), rd = rd_of(i);
    switch (i.op) {
        case Op::Mfc0:
            if (rd == kPerformance) {
                // The counters see a clock that includes every instruction before the access.
                flush();
                set_w(rt, fmt::format("mfperf(c, {}u)", i.word & 0x3F));
            } else {
                set_w(rt, fmt::format("mfc0(c, {}u, {}u)", rd, i.word & 7));
            }
            return true;
        case Op::Mtc0:
            if (rd == kPerformance) {
                flush();
                line(fmt::format("mtperf(c, {}u, {});", i.word & 0x3F, w(rt)));
            } else {
                line(fmt::format("mtc0(c, {}u, {});", rd, w(rt)));
            }
            return true;
        // Neither looks for a pending interrupt: the kernel acts on Status at its next turn.
        case Op::Ei: line("set_interrupts(c, true);"); return true;
        case Op::Di: line("set_interrupts(c, false);"); return true;
        // The runtime maps memory without a TLB. A game that programs it cannot go on: stop, and
        // return at once as at every other stop, so that no guest code runs after the halt.
        case Op::Tlbr:
        case Op::Tlbwi:
        case Op::Tlbwr:
        case Op::Tlbp: line(fmt::format("stop(c, {}, \"{}\"); return;", pc(i.pc), name(i.op))); return true;
        // The caches are not modelled: guest memory is always coherent.
        case Op::Cache: return true;
        default: return false;
    }
}

}  // namespace recomp
