// The GS trace's stand-in until it is built: it notes the frame number, vetoes nothing and prints
// nothing. The display-register switch is read here already.
#include <cstdlib>

#include "gs.hpp"
#include "os/os.hpp"

namespace ps2::gs {

bool trace_display() {
    static const bool on = !os::env("PS2_TRACE_DISPLAY").empty();
    return on;
}

namespace trace {

u64 g_frame = 0;

const char *spec() {
    static const char *text = [] {
        const char *v = std::getenv("PS2_TRACE_DRAWS");
        return v != nullptr && *v != 0 ? v : nullptr;
    }();
    return text;
}

void frame_start(u64 frame) { g_frame = frame; }
bool draw(const State &, int) { return true; }
void transfer(const State &, u64) {}
void flush() {}

}  // namespace trace

}  // namespace ps2::gs
