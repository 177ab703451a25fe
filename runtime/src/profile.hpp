// The sampling profiler of the emulation thread (PS2_PROFILE).
#pragma once

#include <cstdint>

namespace ps2 {

// Starts sampling the calling thread at once (frame 0) or when that frame is reached.
void start_profile(std::uint64_t frame);
// Stops sampling and writes the report to the file.
void write_profile(const char *path);

}  // namespace ps2
