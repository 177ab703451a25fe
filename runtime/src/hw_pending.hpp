// What the run loop, the clock and the kernel ask of the EE hardware model (interrupt controller,
// DMA controller, timers, waiting-loop skip). Until that model is built these answer for a machine
// on which no interrupt cause is ever raised.
#pragma once

#include <functional>

#include "ps2/cpu.hpp"

namespace ps2::hw {

// INTC causes that are both raised and unmasked.
u32 intc_pending();
// DMA channels whose interrupt is both raised and enabled.
u32 dmac_pending();
// The action of a hardware event (1 vblank end, 2-5 timers, 17 GS FINISH) after a state load.
std::function<void()> event_action(s32 id, u64 when);
// EE cycles skipped in recognised waiting loops.
u64 spin_skipped_cycles();

}  // namespace ps2::hw
