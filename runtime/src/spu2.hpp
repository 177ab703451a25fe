// What the EE side uses of the SPU2 sound chip.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::iop::spu2 {

// Sound RAM: 2 MiB as 1 Mi 16-bit words.
inline constexpr u32 kRamWords = 1u << 20;
u16 *ram();
// Finishes the sound dump files (their sizes written into the headers) and closes them.
void dump_audio(const char *unused);
// Prints both cores' master registers and voice states.
void dump_voices();

// The IOP's side: the register window 0x1F900000-0x1F9007FF, DMA channels 4 (core 0) and 7
// (core 1), and the resets. Until the SPU2 is built, the window stores and reads back what was
// written and a transfer completes at once.
u32 read(u32 addr, u32 width);
void write(u32 addr, u32 value, u32 width);
void dma(int core, u32 address, u32 words, bool to_spu, int channel);
void dma_stop(int core);
void reset();
// The "spu2" state section, inside "iop". Until the SPU2 is built it holds only its tag.
void state(state::Stream &s);
void restart_ticks();

}  // namespace ps2::iop::spu2
