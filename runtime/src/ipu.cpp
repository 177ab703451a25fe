// Stand-in for the IPU until the MPEG decoder is built: its registers read as zero and ignore
// writes, its input is dropped, its output is empty, it takes nothing from the DMA channels, and
// it has decoded no picture unless a test says otherwise.
#include "ipu.hpp"

#include <cstring>

namespace ps2::ipu {

u64 g_stand_in_decode_frame = 0;

void reset() {}
u32 read32(u32) { return 0; }
void write32(u32, u32) {}
void write_fifo(const u8 *) {}
void read_fifo(u8 *out) { std::memset(out, 0, 16); }
void dma_started(int) {}

u64 last_decode_frame() { return g_stand_in_decode_frame; }

void stats() {}

}  // namespace ps2::ipu
