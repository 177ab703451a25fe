// What the EE side and the vector-unit thread use of the VIF units.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::vif {

// Passes `quadwords` quadwords of command stream to VIF0 (unit 0) or VIF1 (unit 1).
void transfer(int unit, const u8 *data, u32 quadwords);
// Passes `count` 32-bit words of command stream to the unit.
void transfer_words(int unit, const u32 *words, u32 count);
// VIF register write by offset within the unit's block.
void write(int unit, u32 offset, u32 value);
// Resets the VIF1 state that the vector-unit thread executes.
void reset_vu_side();

// The VIFs' side of the EE hardware registers and of the DMA channels.
// Resets both VIFs.
void reset();
// VIF register read by offset within the unit's block (0-0x3FF).
u32 read(int unit, u32 offset);
// The unit is stalled and holds more words than its FIFO: the DMA channel feeding it must pause.
bool stalled(int unit);

// The unit's ITOP as the emulation thread's record holds it (VU0's XITOP reads VIF0's).
u32 itop(int unit);

// Prints both VIF units' command counts at the end of a run.
void stats();
// The "vif" section of a machine state: VIF0, the emulation thread's VIF1 and the vector-unit
// thread's VIF1; a load gives the vector-unit thread a copy of the emulation thread's record.
void state(state::Stream &s);

}  // namespace ps2::vif
