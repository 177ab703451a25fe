// Stand-in until the live build of vector-unit programs is built: nothing is built, nothing is
// ever ready.
#include "vu_live/vu_live.hpp"

#include <cstdio>

namespace ps2::vu::live {

std::atomic<bool> g_ready{false};

void start(const std::string &folder) {
    std::fprintf(stderr, "[vu1] vector programs cannot be built while the game runs yet; nothing is built into %s\n",
                 folder.c_str());
}

bool active() { return false; }
void note_call(u64) {}
void unknown(u64, u32, const u8 *) {}
std::vector<std::pair<u64, ProgramFn>> take() {
    g_ready.store(false, std::memory_order_release);
    return {};
}

}  // namespace ps2::vu::live
