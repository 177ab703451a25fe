// The GIF's stand-in until it is built: packets go nowhere and nothing is held, so there is
// nothing to report.
#include "gif.hpp"

namespace ps2::gif {

void transfer(int, const u8 *, u32) {}
void vif1_idle() {}
void drop_held() {}

void stats() {}

}  // namespace ps2::gif
