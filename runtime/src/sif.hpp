// What the EE side uses of the SIF link between the EE and the IOP.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::sif {

// Expires waiting binds and, when the EE has taken the previous packet, sends the next one from
// the IOP. Runs after every IOP catch-up.
void pump();
// The SIF registers by number: 1 MSCOM, 2 SMCOM, 3 MSFLG, 4 SMFLG.
u32 get_reg(u32 which);
void set_reg(u32 which, u32 value);
// Prints waiting calls, request queues, binds, packet counts and RPC servers at the end of a run.
void dump();

}  // namespace ps2::sif
