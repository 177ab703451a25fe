// The IOP's stand-in until the IOP processor and kernel are built: a machine with no IOP threads
// and no timed jobs. It keeps no state of its own.
#include "iop.hpp"

namespace ps2::iop {

StandIn g_stand_in;

void reset() {}

void run(u64 ee_cycles) {
    if (g_stand_in.on_run) g_stand_in.on_run(ee_cycles);
}

bool idle() { return g_stand_in.idle ? g_stand_in.idle() : true; }

void vblank(bool) {}
void set_trace(bool, bool) {}
void dump() {}

}  // namespace ps2::iop
