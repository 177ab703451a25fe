// The emulation body and the run layouts that host it. The body loads the boot program, resets the
// machine, loads a state and begins a recording or a replay when asked, runs the machine until it
// halts and writes the memory card; the layout decides on which thread it runs.
#pragma once

#include <functional>

#include "shell_options.hpp"

namespace ps2::shell {

// Runs on whatever thread the layout gives it; answers the run's exit code: 0 after a run, 1 when
// the program or the state cannot be loaded, 5 when the replay cannot begin, a replay's status
// while one runs.
int emulation_body(StartUp &values);

// Headless, with the emulation on a thread of its own and this thread serving the render ring;
// ends the process with the body's result.
[[noreturn]] void run_threads_headless(const std::function<int()> &body);

}  // namespace ps2::shell
