// Stand-ins for the GS transfers, CLUT loads and downloads until they are built: TRXDIR is kept,
// image data and HWREG values are taken and dropped, no CLUT is loaded, and a GS-to-host transfer
// reads zeros. A transfer start is shown to the GS trace.
#include <cstring>

#include "gs.hpp"

namespace ps2::gs {

void start_transfer(u64 trxdir) {
    trace::transfer(g_state, trxdir);
    g_state.trxdir = trxdir;
}
void write_image(const u8 *, u32) {}
void write_hwreg(u64) {}
void load_clut(u64) {}
void note_transfer(u32, u64) {}
void read_image(u8 *out, u32 quadwords) { std::memset(out, 0, 16ull * quadwords); }
void forget_downloads() {}
void end_transfers() {}

}  // namespace ps2::gs
