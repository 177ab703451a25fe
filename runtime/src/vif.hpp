// What the EE side uses of the VIF units.
#pragma once

namespace ps2::vif {

// Prints both VIF units' command counts at the end of a run.
void stats();

}  // namespace ps2::vif
