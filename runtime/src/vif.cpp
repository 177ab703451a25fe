// The VIF's stand-in until it is built: command streams go nowhere, so there is nothing to report.
#include "vif.hpp"

namespace ps2::vif {

void transfer(int, const u8 *, u32) {}
void transfer_words(int, const u32 *, u32) {}
void write(int, u32, u32) {}
void reset_vu_side() {}

// Register, reset and stall stand-ins: a VIF that holds nothing never stalls.
void reset() {}
u32 read(int, u32) { return 0; }
bool stalled(int) { return false; }

void stats() {}

}  // namespace ps2::vif
