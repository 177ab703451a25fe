// The launcher's window (the game list and the settings pages) and the render mode that paints a
// settings page into a picture file.
#pragma once

#include <string>
#include <vector>

namespace launcher {

// Runs the window, or with "--render" and its four arguments the render mode; answers the exit
// code.
int window_mode(const std::vector<std::string> &args);

}  // namespace launcher
