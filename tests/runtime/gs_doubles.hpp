// Recording stand-ins for everything around the GS register model and the GIF in gs_test: the
// interrupt controller and video mode, the clock's event list, the frame counter, the software
// rasteriser, the transfers and CLUT loads, and VU1's trace dump. The model's own sources are the real ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gs.hpp"

namespace doubles {

// "intc 0", "load_clut 123", "start_transfer 1", "hwreg 1122334455667788", "raster.reset",
// "vu.trace_dump prefix", ...
extern std::vector<std::string> g_calls;
// The primitives the rasteriser was given: the vertices of each, and the register file as it was.
extern std::vector<std::vector<ps2::gs::Vertex>> g_drawn;
extern std::vector<ps2::gs::State> g_drawn_states;
// What frame_count() answers.
extern std::uint64_t g_frame;
// The video mode the game set last, as hw::crt_mode() answers it (2 NTSC, 3 PAL).
extern ps2::u32 g_crt_mode;

// The EE clock: a pending event per id, as the real list keeps them.
std::uint64_t clock_now();
// Moves the clock to `cycle`, firing every event due by then, earliest first.
void run_until(std::uint64_t cycle);
// Number of recorded calls equal to `call`.
int count(const std::string &call);

// A machine fresh from the GS and GIF resets at cycle 0, with no events and empty logs.
void fresh();

}  // namespace doubles
