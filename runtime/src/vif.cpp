// The VIF's stand-in until it is built: nothing has passed through it, so there is nothing to
// report.
#include "vif.hpp"

namespace ps2::vif {

void stats() {}

}  // namespace ps2::vif
