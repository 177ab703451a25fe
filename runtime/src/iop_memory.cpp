// The IOP's main memory. It lives for the whole run; the IOP's own models will read and write it.
#include "iop.hpp"

namespace ps2::iop {

alignas(64) u8 g_ram[kRamBytes];

}  // namespace ps2::iop
