// UNPACK: packed vertex data expanded into 128-bit quadwords of VU data memory. A family of fast
// routines serves the common case (no write mask, MODE 0, skipping writes, not V4-5); the general
// routine handles the rest and writes the same memory where both apply.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::vif {

// The registers an UNPACK reads, and ROW, which the difference modes write.
struct UnpackRegs {
    u32 cycle = 0;
    u32 mode = 0;
    u32 mask = 0;
    u32 row[4] = {};
    u32 col[4] = {};
};

// Data words that an UNPACK command word needs under this CYCLE register.
u64 unpack_words(u32 command, u32 cycle);
// Runs an UNPACK whose data is all there: writes into `mem` (quadword mask `qmask`) from quadword
// `start`, by the fast routine where it applies, else by the general one.
void unpack(u32 command, u32 start, UnpackRegs &regs, const u32 *data, u8 *mem, u32 qmask);
// The general routine on its own (tests compare the two).
void unpack_general(u32 command, u32 start, UnpackRegs &regs, const u32 *data, u8 *mem, u32 qmask);
// Whether the fast routine serves this command under these registers.
bool unpack_fast_applies(u32 command, const UnpackRegs &regs);

// A fast routine: memory, quadword mask, start address, WL, the skip CL - WL, data and NUM.
using FastUnpack = void (*)(u8 *mem, u32 qmask, u32 address, u32 wl, u32 skip, const u32 *data, u32 num);
// Indexed by (VL x 4 + VN) x 2 + USN; the VL 3 rows repeat the 16-bit routines.
extern const FastUnpack kFastUnpack[32];

}  // namespace ps2::vif
