// What the run loop uses of the DMA controller.
#pragma once

namespace ps2::dmac {

// Prints the channels' start counts at the end of a run.
void stats();

}  // namespace ps2::dmac
