// What the EE side and the vector-unit thread use of the GIF.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::gif {

// GIF packet data on a path (1 to 3); scanned on the emulation thread and posted to the rings.
void transfer(int path, const u8 *data, u32 quadwords);
// DMA channel 1 (VIF1) has finished or gone idle: held PATH3 packets may go on.
void vif1_idle();
// Drops the held PATH3 packets (on a GIF reset).
void drop_held();

// The GIF's side of the EE hardware registers (0x10003000-0x100037FF) and its reset.
// Resets the GIF model; the hardware reset calls it after the GS's.
void reset();
// GIF register read: the status word at offsets 0x20-0x2F, 0 elsewhere.
u32 read(u32 address);
// GIF register write: CTRL bit 0 resets the GIF, MODE keeps bit 0, the rest is ignored.
void write(u32 address, u32 value);

// Prints the GIF's end-of-run report.
void stats();

}  // namespace ps2::gif
