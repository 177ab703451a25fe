// Stand-in until input recording and replay are built: no recording can be played or made.
#include "replay.hpp"

#include <cstdio>

#include "options.hpp"

namespace ps2 {

bool replay_begin() {
    std::fprintf(stderr, "[replay] cannot replay %s: this build cannot play input recordings yet\n",
                 g_options.replay_file.c_str());
    return false;
}

void record_begin_run() {
    if (!g_options.record_file.empty()) {
        std::fprintf(stderr,
                     "[replay] cannot record into %s: this build cannot record input yet; the game runs unrecorded\n",
                     g_options.record_file.c_str());
    }
}

bool replay_active() { return false; }
int replay_status() { return 0; }

}  // namespace ps2
