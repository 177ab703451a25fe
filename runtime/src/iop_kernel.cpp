// The IOP's stand-in until the IOP kernel is built: the hardware resets, but there are no IOP
// threads and no timed jobs. It keeps no state of its own.
#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"

namespace ps2::iop {

StandIn g_stand_in;

void reset() { hw::reset(); }

void run(u64 ee_cycles) {
    if (g_stand_in.on_run) g_stand_in.on_run(ee_cycles);
}

bool idle() { return g_stand_in.idle ? g_stand_in.idle() : true; }

void vblank(bool) {}
void set_trace(bool modules, bool builtin_calls) {
    kernel::g_trace_modules = modules;
    kernel::g_trace_hle = builtin_calls;
}
void dump() {}

}  // namespace ps2::iop
