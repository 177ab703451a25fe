// Stand-in until the background watch exists: no job is ever queued, so none finishes, none can
// be taken over and no upgrade is queued (a quick library stays in use for the run).
#include "ee_live/background.hpp"

namespace ps2::ee::live {

void take_finished() {}

bool take_over_job(u32, u32, const std::string &, std::chrono::steady_clock::time_point) { return false; }

void queue_upgrade(u32, const std::string &, const std::vector<u8> &, bool, const std::vector<u32> &,
                   const std::vector<u32> &) {}

}  // namespace ps2::ee::live
