// The control side of the EE's coprocessors as generated code reaches it (the entry functions are
// declared in ps2/cpu.hpp and ps2/generated.hpp); what else the runtime needs of it.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2 {

// VU0 control register 24: kept, masked, and read back; nothing else looks at it. Not saved in states.
extern u32 g_vi24;

// Advances the performance counters by the EE cycles since they were last brought up to date.
void perf_update(Cpu &c);

}  // namespace ps2
