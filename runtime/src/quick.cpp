// The state files' stand-in until save states are built: nothing can be saved or loaded, and
// there are no quick requests to serve, so F5, F8 and F9 say once that they are not in this build
// and no notice ever comes.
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

void quick_request(QuickKey) {
    static bool said = false;
    if (said) return;
    said = true;
    std::fprintf(stderr, "[quick] quick saves, quick loads and problem reports are not in this build\n");
}

bool quick_notice(QuickNotice &) { return false; }

void quick_watchdog() {}

namespace quick {

void service() {}
void finish() {}
void frame_check() {}
bool vblank_tick() { return false; }
void on_present(const gs::DisplayRegs &) {}

}  // namespace quick
}  // namespace ps2
