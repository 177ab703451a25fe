// The EE's hardware register space (physical 0x10000000-0x12FFFFFF) as the slow memory paths reach
// it.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::hw {

// Counts slow events (system calls, slow memory accesses except INTC_STAT reads); the waiting-loop
// skip compares it between two INTC_STAT reads to tell an idle polling loop from real work.
extern u64 g_slow_seq;

// The INTC_STAT read of a 32-bit load from 0x1000F000 or 0xB000F000.
u32 read_intc_stat();
// Register access by physical address.
u32 read32(u32 address);
void write32(u32 address, u32 value);
u64 read64(u32 address);
void write64(u32 address, u64 value);
void read128(u32 address, Reg128 &out);
void write128(u32 address, const Reg128 &value);

}  // namespace ps2::hw
