// The window host: the runner's window, its events, sound and pacing.
#pragma once

#include <functional>

namespace ps2 {

// Opens the window (on the full screen when asked); false, after saying why, when it cannot.
bool open_window(bool fullscreen);
// Runs the window run with `body` as the emulation body and answers its exit code.
int run_window(const std::function<int()> &body);

}  // namespace ps2
