// Stand-in until program calls from an image are translated: a later miss translates them.
#include "ee_live/program_calls.hpp"

namespace ps2::ee::live {

void translate_program_calls(const std::vector<u8> &, u32) {}

}  // namespace ps2::ee::live
