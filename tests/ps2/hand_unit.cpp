// A code unit written by hand exactly as the generator writes one: entry table, entry switch,
// budget charges, 32-bit results through set32, and the exit through a guaranteed tail call.
#include "ps2/generated.hpp"

namespace gen {

using namespace ps2;

// units.hpp declares the table and the function for the table file.
extern const std::uint16_t unit_0010[8];
void unit_hand(Cpu &c, std::uint32_t entry, std::uint32_t depth);

const std::uint16_t unit_0010[8] = {
    1, 0, 0, 2, 0, 0, 0, 0,
};

void unit_hand(Cpu &c, std::uint32_t entry, std::uint32_t depth) {
dispatch_entry:
    switch (entry) {
    case 1u: goto L_00100000;
    case 2u: goto L_0010000C;
    default: bad_entry(c, 0x00100000u); return;
    }
L_00100000:
    set32(c.r[2], c.r[4].w[0] + 5u);             // 00100000 addiu $v0, $a0, 5
    set32(c.r[3], 0x80000000u);                  // 00100004 lui $v1, 0x8000
    set64(c.r[5], c.r[3].d[0] >> 4);             // 00100008 dsrl $a1, $v1, 4
L_0010000C:
    set32(c.r[6], c.r[2].w[0] << 1);             // 0010000C sll $a2, $v0, 1
    c.budget -= 4;
    if (c.r[6].d[0] == 0) {                      // 00100010 beq $a2, $zero, 0x0010000C
        entry = 2u;
        goto dispatch_entry;
    }
    c.pc = 0x00100100u;                          // 00100018 j 0x00100100
    [[clang::musttail]] return dispatch(c, 0u, depth);
}

}  // namespace gen
