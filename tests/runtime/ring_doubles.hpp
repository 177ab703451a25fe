// Recording stand-ins for everything around the message rings, the vector-unit thread and the
// coprocessor control functions (GS, problem reports, thread tuning, the clock and halting; those
// of the GIF, the VIF and the VU are ring_gif_double.cpp, ring_vif_double.cpp and
// ring_vu_double.cpp), so that those are tested on their own. The stand-ins may run on the
// vector-unit thread: the log is guarded, and hooks are set before that thread starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gs.hpp"

namespace doubles {

// "gif.transfer 3 2 role 1", "vif.write 1 20 5", "vu.reset", "gs.present 7", ...
void log(std::string line);
std::vector<std::string> calls();
void clear_calls();

// Run when the stand-in is called on whatever thread calls it (before it logs).
extern std::function<void(std::uint32_t offset, std::uint32_t value)> g_vif_write_hook;
extern std::function<void()> g_vu_reset_hook;  // ring_vu_double.cpp
// The EE clock that now() reports.
extern std::uint64_t g_now;
// The pictures that gs::render_pending hands to its callback, and whether display/copy_frame
// succeed (then with a 2x1 picture whose first pixel is the PMODE's low word).
extern std::vector<ps2::gs::DisplayRegs> g_pictures;
extern bool g_fetch_ok;

}  // namespace doubles
