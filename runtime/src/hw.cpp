// Stand-in for the EE hardware registers until they are built: every register reads as zero and
// takes writes without effect.
#include "hw.hpp"

namespace ps2::hw {

u64 g_slow_seq = 0;

u32 read_intc_stat() { return 0; }
u32 read32(u32) { return 0; }
void write32(u32, u32) {}
u64 read64(u32) { return 0; }
void write64(u32, u64) {}
void read128(u32, Reg128 &out) { out = Reg128{}; }
void write128(u32, const Reg128 &) {}

}  // namespace ps2::hw
