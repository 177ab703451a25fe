// Stand-in until the pointer search and request limits are built: no hints, no limits.
#include "ee_live/requests.hpp"

namespace ps2::ee::live {

std::vector<u32> pointers_into(u32, u32) { return {}; }
std::vector<u32> function_starts(std::vector<u32>) { return {}; }
std::vector<u32> served_calls(const std::vector<u8> &, u32) { return {}; }
void limit_to_new_code(recomp::LiveRequest &) {}
void add_window_entries(recomp::LiveRequest &, u64 &, u64 &) {}
void ensure_analysis() {}

}  // namespace ps2::ee::live
