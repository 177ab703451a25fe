// The vector-unit thread as the emulation thread sees it.
#pragma once

namespace ps2 {

// Waits until the vector-unit thread has processed everything posted to it so far. Emulation
// thread only; returns at once when there is no such thread or nothing is pending.
void drain_vu_thread();

}  // namespace ps2
