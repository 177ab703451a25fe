// What the EE side uses of the SIF link between the EE and the IOP.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::sif {

// Expires waiting binds and, when the EE has taken the previous packet, sends the next one from
// the IOP. Runs after every IOP catch-up.
void pump();
// The SIF registers by number: 1 MSCOM, 2 SMCOM, 3 MSFLG, 4 SMFLG.
u32 get_reg(u32 which);
void set_reg(u32 which, u32 value);
// The SIF system calls of the EE kernel. set_dma performs the transfers of `count` 16-byte
// descriptors at EE address `list` (0 counts as 1) and gives the transfer's id (0, with a line,
// for a count whose list would be larger than EE memory: nothing is transferred); dma_stat answers 0
// while that transfer is in flight and -1 once it has ended, or for any other id; packet_processed
// tells the link that the EE has taken the last command packet.
u32 set_dma(u32 list, u32 count);
s32 dma_stat(u32 id);
void packet_processed();
// Prints waiting calls, request queues, binds, packet counts and RPC servers at the end of a run.
void dump();
// The "sif" section of a machine state (after "iop"). Loading refuses a state that names a
// built-in server this program lacks ("an HLE RPC server is missing") and a count larger than the
// data that follows.
void state(state::Stream &s);

}  // namespace ps2::sif
