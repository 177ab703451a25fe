// The DMA controller's stand-in until it is built: no channel has started, so there is nothing to
// report.
#include "dmac.hpp"

namespace ps2::dmac {

void stats() {}

}  // namespace ps2::dmac
