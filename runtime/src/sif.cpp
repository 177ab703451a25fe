// The SIF link's stand-in until the link is built: no packets ever travel and its registers read
// as zero.
#include "sif.hpp"

namespace ps2::sif {

void pump() {}
void dump() {}
u32 get_reg(u32) { return 0; }
void set_reg(u32, u32) {}

}  // namespace ps2::sif
