// The IPU (the MPEG decoder) as the EE's slow memory paths reach its registers
// (0x10002000-0x1000203F).
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::ipu {

// The IPU register at this EE physical address.
u32 read32(u32 address);
// Writes an IPU register (the command register starts a command).
void write32(u32 address, u32 value);

}  // namespace ps2::ipu
