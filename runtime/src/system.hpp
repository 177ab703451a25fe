// The run's life: halting (the one way to stop a run) and, with the machine clock, the run loop.
#pragma once

#include <string>

namespace ps2 {

// Stops the run. The first call prints "[ee] halted: <reason>"; the reason kept is that of the last
// call. Callable from any thread.
void halt(const std::string &reason);
// Whether the run has been halted; never cleared during a run.
bool halted();
// The reason given to the most recent halt.
std::string halt_reason();

}  // namespace ps2
