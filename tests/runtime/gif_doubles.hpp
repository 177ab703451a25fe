// A recording stand-in for the GS register model in gif_test: what the GIF's render parser writes
// and what its scan hands to the emulation thread's side, as text lines in order.
#pragma once

#include <string>
#include <vector>

namespace doubles {

// Render side: "w 4C 123" (write), "p E 0000000000000123 0000000000000060" (write_packed, low and
// high halves), "i 3 11111111" (write_image: quadwords and first word), "q" (reset_q).
std::vector<std::string> render_log();
// Scan side: "s 61 0" (signal), "t 50 123" (note_transfer).
std::vector<std::string> scan_log();
void clear_gs_logs();

}  // namespace doubles
