// Stand-in until the live build of vector-unit programs is built: nothing is built.
#include "vu_live/vu_live.hpp"

#include <cstdio>

namespace ps2::vu::live {

void start(const std::string &folder) {
    std::fprintf(stderr, "[vu1] vector programs cannot be built while the game runs yet; nothing is built into %s\n",
                 folder.c_str());
}

}  // namespace ps2::vu::live
