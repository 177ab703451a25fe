// Stand-in until the sampling profiler is built: nothing is sampled and no report is written.
#include "profile.hpp"

#include <cstdio>

namespace ps2 {

void start_profile(std::uint64_t) {}

void write_profile(const char *path) {
    std::fprintf(stderr, "[profile] no report written to %s: this build has no sampling profiler yet\n", path);
}

}  // namespace ps2
