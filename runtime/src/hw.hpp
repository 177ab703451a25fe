// The EE's hardware register space (physical 0x10000000-0x12FFFFFF) as the slow memory paths reach
// it: the interrupt controller (INTC), the DMA controller's status register (D_STAT), the CRT mode
// that GsSetCrt sets, the vblank interrupts, a catch-all store for every register nobody models,
// and the waiting-loop skip. The other register blocks are forwarded to their owners: the timers,
// the DMA channels, GIF, VIF, GS privileged registers, IPU and SIF.
#pragma once

#include <functional>

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::hw {

inline constexpr u32 kIntcStat = 0x1000F000;
inline constexpr u32 kIntcMask = 0x1000F010;
inline constexpr u32 kDmacStat = 0x1000E010;
inline constexpr u32 kEnableWrite = 0x1000F590;  // D_ENABLEW
inline constexpr u32 kEnableRead = 0x1000F520;   // D_ENABLER

// INTC causes raised by this file and the timers; the GS, VIF, IPU and SIF raise their own.
inline constexpr u32 kCauseGs = 0;
inline constexpr u32 kCauseVblankStart = 2;
inline constexpr u32 kCauseVblankEnd = 3;
inline constexpr u32 kCauseTimer0 = 9;

// Counts slow events (system calls, slow memory accesses except INTC_STAT reads); the waiting-loop
// skip compares it between two INTC_STAT reads to tell an idle polling loop from real work.
extern u64 g_slow_seq;

// Interrupt controller. A raised cause that is unmasked wakes the kernel.
void intc_raise(u32 cause);
// Causes both raised and unmasked.
u32 intc_pending();
// The kernel acknowledges a cause it delivers; the latched copy that polling games read stays.
void intc_ack(u32 cause);
// Whether the mask bit changed.
bool intc_set_mask(u32 cause, bool on);

// D_STAT: channel n's interrupt flag is bit n, its mask bit 16 + n.
// Channels whose interrupt is both raised and enabled.
u32 dmac_pending();
void dmac_ack(u32 channel);
bool dmac_set_mask(u32 channel, bool on);
// Sets the channel's flag; wakes the kernel when the channel's mask bit is set.
void dmac_raise(u32 channel);

// The INTC_STAT read of a 32-bit load from 0x1000F000 or 0xB000F000, with the waiting-loop skip.
u32 read_intc_stat();

// GS privileged registers that the kernel reads and writes.
u64 gs_imr();
u64 gs_csr();
void gs_set_imr(u64 value);
// The GsSetCrt system call: stores the values, writes SMODE2 and, unless the video mode was forced
// on the command line, switches PAL timing on for mode 3.
void gs_set_crt(u32 interlace, u32 mode, u32 field);
// The mode of the last GsSetCrt.
u32 crt_mode();
// The vblank event's interrupts: cause 2 now, cause 3 (event 1) 22 scan lines later.
void vblank_start();
// The action of a hardware event (1 vblank end, 2-5 timers, 17 GS FINISH) after a state load;
// `when` is the cycle the event was scheduled for.
std::function<void()> event_action(s32 id, u64 when);

// Register access by physical address.
u32 read32(u32 address);
void write32(u32 address, u32 value);
u64 read64(u32 address);
void write64(u32 address, u64 value);
void read128(u32 address, Reg128 &out);
void write128(u32 address, const Reg128 &value);

// EE cycles skipped in recognised waiting loops, reported at the end of a run.
u64 spin_skipped_cycles();

// Clears the interrupt controller and D_STAT, resets GS, GIF, VIFs, vector units, DMA controller
// and IPU in that order, empties the catch-all store and resets the timers. Called by boot.
void reset();
// The "eehw" state section: INTC, D_STAT, the catch-all store, the CRT values and the timers.
void state(state::Stream &s);

}  // namespace ps2::hw
