// The window is not built yet: the launcher says so and points at what it can do.
#include "window.hpp"

#include <cstdio>

namespace launcher {

int window_mode(const std::vector<std::string> &) {
    std::fprintf(stderr,
                 "Corvid: the launcher's window is not part of this build yet; \"Corvid --check [game id]\" "
                 "shows how a game would be started.\n");
    return 1;
}

}  // namespace launcher
