// The live build of vector-unit programs: what the runner's entry starts.
#pragma once

#include <string>

namespace ps2::vu::live {

// Starts building the vector-unit programs the runner lacks into `folder` while the game runs.
// Never fatal.
void start(const std::string &folder);

}  // namespace ps2::vu::live
