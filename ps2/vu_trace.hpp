// The byte address of the last VU1 program start, kept apart from ps2/vu.hpp so that generated
// code, which includes that header, does not parse <atomic>.
#pragma once

#include <atomic>
#include <cstdint>

namespace ps2::vu {

// Written where VU1 runs, read by the GS trace (on the window thread), which prints it beside each
// draw.
extern std::atomic<std::uint32_t> g_trace_vu1_pc;

}  // namespace ps2::vu
