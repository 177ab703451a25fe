// Stand-in until overlay images and entries.txt are written: nothing is kept.
#include "ee_live/overlays.hpp"

namespace ps2::ee::live {

void remember(const std::string &, u32, const std::vector<u8> &, const std::vector<u32> &, bool) {}

}  // namespace ps2::ee::live
