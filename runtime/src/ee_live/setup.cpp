// Stand-in until live translation is built: nothing is translated, so code the build lacks stops
// the game when it is reached.
#include "ee_live/setup.hpp"

#include <cstdio>

namespace ps2::ee::live {

void start(const std::vector<std::uint8_t> &, const std::string &folder, const std::string &) {
    std::fprintf(
        stderr,
        "[ee-live] code the build lacks cannot be translated while the game runs yet; nothing is built into %s, "
        "and reaching such code stops the game\n",
        folder.c_str());
}

void start(const std::string &, const std::string &folder, const std::string &game_dir) {
    start(std::vector<std::uint8_t>(), folder, game_dir);
}

}  // namespace ps2::ee::live
