// The GIF's stand-in until it is built: packets go nowhere and nothing is held, so there is
// nothing to report.
#include "gif.hpp"

namespace ps2::gif {

void transfer(int, const u8 *, u32) {}
void vif1_idle() {}
void drop_held() {}

// Register and reset stand-ins: there is no state to show or to clear.
void reset() {}
u32 read(u32) { return 0; }
void write(u32, u32) {}

void stats() {}

}  // namespace ps2::gif
