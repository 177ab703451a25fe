// The IPU's end-of-run report, which the run loop prints with the other devices' statistics.
#pragma once

namespace ps2::ipu {

// Prints the IPU's command counters at the end of a run.
void stats();

}  // namespace ps2::ipu
