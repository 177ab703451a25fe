// What the EE side uses of the GS register model.
#pragma once

namespace ps2::gs {

// Prints the GS end-of-run report.
void stats();

}  // namespace ps2::gs
