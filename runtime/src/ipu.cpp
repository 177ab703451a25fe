// Stand-in for the IPU until it is built: its registers read as zero and ignore writes.
#include "ipu.hpp"

namespace ps2::ipu {

u32 read32(u32) { return 0; }
void write32(u32, u32) {}

}  // namespace ps2::ipu
