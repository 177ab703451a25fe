// Stand-in until the window host is built: no window can be opened, so window runs end at start.
#include "window.hpp"

#include <cstdio>

namespace ps2 {

bool open_window(bool) {
    std::fprintf(stderr, "[window] cannot open a window: this build has no window host yet; run without --window\n");
    return false;
}

int run_window(const std::function<int()> &body) { return body(); }

}  // namespace ps2
