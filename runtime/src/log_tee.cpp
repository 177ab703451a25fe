// Stand-in until the log tee is built: standard error is not copied anywhere, so a run keeps no
// log file and problem reports get no log lines.
#include "log_tee.hpp"

#include <cstdio>

namespace ps2::log_tee {

bool start(const std::string &folder) {
    std::fprintf(stderr,
                 "[log] cannot keep a log file in %s: this build has no log tee yet, so the log stays on the console\n",
                 folder.c_str());
    return false;
}

bool running() { return false; }
std::string tail(std::uint64_t) { return {}; }
std::string head(std::uint64_t) { return {}; }
void stop() {}

}  // namespace ps2::log_tee
