// What the EE side uses of the SIF link between the EE and the IOP.
#pragma once

namespace ps2::sif {

// Expires waiting binds and, when the EE has taken the previous packet, sends the next one from
// the IOP. Runs after every IOP catch-up.
void pump();
// Prints waiting calls, request queues, binds, packet counts and RPC servers at the end of a run.
void dump();

}  // namespace ps2::sif
