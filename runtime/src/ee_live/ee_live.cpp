// Stand-in until the live translator is built: live translation is off, so a miss stays a miss.
#include "ee_live/ee_live.hpp"

namespace ps2::ee::live {

bool translate_missing(u32) { return false; }

void frame_tick() {}

}  // namespace ps2::ee::live
