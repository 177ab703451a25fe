// The SPU2 sound chip as the IOP sees it: two cores of 24 voices, 2 MiB of sound RAM, the register
// window 0x1F900000-0x1F9007FF, IOP DMA channels 4 (core 0) and 7 (core 1), sound input (auto-DMA)
// and the sound IRQ (IOP interrupt 9). Every 0x6000 IOP cycles a batch (IOP job kind 5) mixes 32
// stereo frames at 48,000 Hz and hands them to the sink (spu2_sink.hpp) and the WAV dumps.
// Everything runs on the emulation thread inside IOP time.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::iop::spu2 {

// Sound RAM: 2 MiB as 1 Mi 16-bit words; sound addresses are word addresses that wrap at 20 bits.
inline constexpr u32 kRamWords = 1u << 20;
inline constexpr u32 kAddressMask = kRamWords - 1;
// IOP cycles between two output batches (1500 a second), and the frames of one batch.
inline constexpr u64 kBatchCycles = 0x6000;
inline constexpr u32 kBatchFrames = 32;

u16 *ram();
// Finishes the sound dump files (their sizes written into the headers) and closes them.
void dump_audio(const char *unused);
// Prints both cores' master registers and the voices that play or ended.
void dump_voices();

// The IOP's side. Width 1, 2 or 4 (two halfwords, the second in the high half).
u32 read(u32 addr, u32 width);
void write(u32 addr, u32 value, u32 width);
// A transfer on IOP DMA channel 4 or 7: `words` 32-bit words at IOP address `address`, into sound
// RAM when to_spu; `channel` completes through a DMA-done job (-1: none).
void dma(int core, u32 address, u32 words, bool to_spu, int channel);
// The game stopped channel 4 or 7: the core's queued sound input is dropped.
void dma_stop(int core);
// The IOP hardware reset: registers the batch job, zeroes the chip and opens the WAV dumps.
void reset();
// The "spu2" state section, inside "iop". Loading refuses a damaged section with
// std::runtime_error before anything is changed.
void state(state::Stream &s);
// After the IOP's job queue was emptied: the next access schedules the batch again.
void restart_ticks();

// Tests: the most frames a WAV dump takes (0x3FFFFFD7 unless set).
void set_wav_frame_limit(u64 frames);

}  // namespace ps2::iop::spu2
