// What the EE side uses of the SPU2 sound chip.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::iop::spu2 {

// Sound RAM: 2 MiB as 1 Mi 16-bit words.
inline constexpr u32 kRamWords = 1u << 20;
u16 *ram();
// Finishes the sound dump files (their sizes written into the headers) and closes them.
void dump_audio(const char *unused);
// Prints both cores' master registers and voice states.
void dump_voices();

}  // namespace ps2::iop::spu2
