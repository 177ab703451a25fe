#include "units.hpp"

namespace gen {

using namespace ps2;

const std::uint16_t m_fix_t1_entries_0000[64] = {
    1, 0, 0, 0, 2,
};

void m_fix_t1_unit_0000(Cpu &c, std::uint32_t entry, std::uint32_t depth) {
    switch (entry) {
    case 1u: goto L_00A00000;
    case 2u: goto L_00A00010;
    default: bad_entry(c, 0x00A00000u); return;
    }
L_00A00000:
    // A hop back to the runner's unit at r9 while r8 counts down.
    c.budget -= 2;
    if (c.r[8].d[0] == 0) {
        c.pc = c.r[31].w[0];
        [[clang::musttail]] return dispatch(c, 0u, depth);
    }
    c.r[8].d[0] -= 1;
    c.pc = c.r[9].w[0];
    [[clang::musttail]] return dispatch(c, 0u, depth);
L_00A00010:
    set32(c.r[2], ld32(c.r[4].w[0]));                 // lw v0, 0(a0): fast path
    set32(c.r[3], ld32(c.r[4].w[0] | 0x80000000u));   // the same word through kseg0: slow path
    st32(c.r[5].w[0], c.r[2].w[0] + c.r[3].w[0]);     // sw into RAM (watched)
    st32(0x70000010u, c.r[2].w[0]);                   // sw into the scratchpad
    probe(c, 0x00A00020u);
    c.budget -= 6;
    c.pc = c.r[31].w[0];                              // jr ra
    [[clang::musttail]] return dispatch(c, 0u, depth);
}

}  // namespace gen
