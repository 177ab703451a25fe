// The GS register model's stand-in until it is built: nothing has passed through it, so there is nothing to
// report.
#include "gs.hpp"

namespace ps2::gs {

void stats() {}

}  // namespace ps2::gs
