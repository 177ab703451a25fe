// Stand-in until the background watch exists: nothing to look at once per frame.
#include "ee_live/ee_live.hpp"

namespace ps2::ee::live {

void frame_tick() {}

}  // namespace ps2::ee::live
