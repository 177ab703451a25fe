// The GIF: the one entrance through which GS packets reach the GS register model, on three paths
// (1 VU1's XGKICK, 2 VIF1's DIRECT, 3 the GIF DMA channel and FIFO). It routes packets to the tag
// parser (directly, or through the rings to the window thread), holds path 3 while VIF1 masks it,
// scans every packet the emulation thread sends for SIGNAL, FINISH, LABEL and the transfer
// registers, keeps GIF_CTRL/MODE/STAT, and reports packets that are not packets.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::gif {

// The tag parser of one path.
struct Path {
    bool open;   // a tag has been read and its data is not finished
    u32 nloop;
    u32 loop;    // loops done
    u32 nreg;    // 1-16 once a tag has been read
    u32 reg;     // descriptor index within the loop
    u32 flg;     // 0 PACKED, 1 REGLIST, 2 IMAGE, 3 handled as IMAGE
    u64 regs;    // the tag's sixteen 4-bit register descriptors
    bool eop;    // the current tag's EOP (render side only)
    bool has_ad; // the current PACKED tag holds an A+D descriptor (scan side only)
};
static_assert(sizeof(Path) == 40);

// Entrance of all three paths; a path with bit 8 set (257) ends a runaway path 1 kick and
// `quadwords` is then the VU1 quadword address where the kick began.
void transfer(int path, const u8 *data, u32 quadwords);
// The tag parser that turns packets into GS register writes (window thread, or the only thread).
void render(int path, const u8 *data, u32 quadwords);
// Closes the four render-side parsers (window thread, on a GIF reset).
void render_reset();
// The emulation thread's scan of a packet it sends: VIF1's dry run gives it the DIRECT data.
void scan_signals(int path, const u8 *data, u32 quadwords);
// VIF1's MSKPATH3, from both sides of VIF1.
void set_path3_masked(bool masked);
// DMA channel 1 (VIF1) has finished or gone idle: held PATH3 packets may go on.
void vif1_idle();
// Drops the held PATH3 packets (on a GIF reset).
void drop_held();
// An XGKICK packet did not end within VU1's data memory.
void end_runaway_kick(u32 address);
// VIF1's MARK on its executing side; a mark with bit 15 opens a HUD part.
void hud_mark(u32 mark);
// Whether the render-side parser of `path` is inside a tag's data.
bool busy(int path);
// The parsers as they stand, for reports and tests: render side and the emulation thread's scan.
const Path &render_parser(int path);
const Path &scan_parser(int path);

// The GIF's side of the EE hardware registers (0x10003000-0x100037FF) and its reset.
// Resets the GIF model; the hardware reset calls it after the GS's.
void reset();
// GIF register read: the status word at offset 0x20, 0 elsewhere.
u32 read(u32 address);
// GIF register write: CTRL bit 0 resets the GIF, MODE keeps bit 0, the rest is ignored.
void write(u32 address, u32 value);

// The "gif" section of a machine state.
void state(state::Stream &s);
// Prints the GIF's end-of-run report.
void stats();

}  // namespace ps2::gif
