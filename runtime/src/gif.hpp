// What the EE side uses of the GIF.
#pragma once

namespace ps2::gif {

// Prints the GIF's end-of-run report.
void stats();

}  // namespace ps2::gif
