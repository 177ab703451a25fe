// The IPU, the EE's MPEG decoder, as the rest of the EE reaches it: its registers
// (0x10002000-0x1000203F) and FIFOs, the DMA channels that feed and drain it (toIPU, channel 4, and
// fromIPU, channel 3), its interrupt (INTC line 8), what the wide-screen rule and the end-of-run
// report ask of it, and its save-state section.
//
// A command written to IPU_CMD runs at once, as far as its input allows: it reads the bitstream
// from the input FIFO, pulling from toIPU when it needs more, and pushes its results to fromIPU. A
// command whose input runs dry part-way is undone to the start of its unit of work and waits,
// unchanged, for more input; every FIFO access and DMA start retries it.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::ipu {

// Resets the IPU model; the last step of the hardware reset.
void reset();
// The IPU register at this EE physical address.
u32 read32(u32 address);
// Writes an IPU register (the command register starts a command); also 32-bit writes to the input
// FIFO address.
void write32(u32 address, u32 value);
// Appends one quadword to the IPU input and lets the IPU go on with its command.
void write_fifo(const u8 *data);
// Takes the next output quadword (zero when none is ready) and lets the IPU go on.
void read_fifo(u8 *out);
// DMA channel 3 (fromIPU) or 4 (toIPU) has started: the IPU pushes or pulls through the DMA
// controller.
void dma_started(int channel);

// The frame number at which the IPU last started decoding a picture (IDEC or BDEC); 0 when it
// never did.
u64 last_decode_frame();

// Prints the IPU's command counters at the end of a run.
void stats();

// The "ipu" state section. A command waiting for input at save time resumes after a load where it
// stopped. A damaged section throws std::runtime_error and leaves the IPU as it was.
void state(state::Stream &s);

}  // namespace ps2::ipu
