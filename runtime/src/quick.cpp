// The state files' stand-in until save states are built: nothing can be saved or loaded, and
// there are no quick requests to serve.
#include "quick.hpp"

#include <cstdio>

namespace ps2 {

bool save_state(const std::string &) {
    std::fprintf(stderr, "[state] cannot save: machine states are not available yet\n");
    return false;
}

bool load_state(const std::string &) {
    std::fprintf(stderr, "[state] cannot load: machine states are not available yet\n");
    return false;
}

namespace quick {

void service() {}
void finish() {}
void frame_check() {}
bool vblank_tick() { return false; }
void on_present(const gs::DisplayRegs &) {}

}  // namespace quick
}  // namespace ps2
