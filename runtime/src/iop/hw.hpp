// The IOP's address space: 2 MiB of RAM (seen four times in the low 8 MiB), a 1 KiB scratchpad,
// and the register window with the interrupt controller, the 14 DMA channels, the USB host
// controller's registers, the timer counters and a store for every other register. SPU2 and SIO2
// registers go to their devices. A write watch reports stores into an address window.
//
// RAM and scratchpad accesses are decided inline with two masks and a compare; only registers take
// the out-of-line path. Addresses are physical once the three segment bits are dropped.
#pragma once

#include <map>
#include <set>

#include "iop.hpp"
#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::iop {

inline constexpr u32 kRamMask = kRamBytes - 1;
inline constexpr u32 kPhysicalMask = 0x1FFFFFFF;
// RAM answers in the first 8 MiB, every 2 MiB alike.
inline constexpr u32 kRamWindowEnd = 0x00800000;
inline constexpr u32 kScratchpadBase = 0x1F800000;
inline constexpr u32 kScratchpadBytes = 0x400;

// The IOP clock runs at 36,864,000 Hz.
inline constexpr double kClockHz = 36864000.0;

namespace hw {

// Interrupt lines: 0-31 are I_STAT bits, 32-38 DMA channels 0-6, 40-45 DMA channels 7-12.
inline constexpr u32 kLineDma = 3;
inline constexpr u32 kLineVblankStart = 0;
inline constexpr u32 kLineSpu2 = 9;
inline constexpr u32 kLineVblankEnd = 11;
inline constexpr u32 kLineSio2 = 17;
inline constexpr u32 kFirstDmaLine = 32;
inline constexpr u32 kFirstDma2Line = 40;

inline constexpr int kDmaChannels = 14;
inline constexpr u32 kChcrBusy = 1u << 24;
inline constexpr u32 kChcrFromRam = 1u << 0;

struct DmaChannel {
    u32 madr;
    u32 bcr;  // low half block size, high half block count
    u32 chcr;
    u32 tadr;
};
static_assert(sizeof(DmaChannel) == 16);

extern u8 g_scratchpad[kScratchpadBytes];
extern u32 g_istat;  // I_STAT: a pending bit per line 0-31
extern u32 g_imask;  // I_MASK
extern u32 g_ictrl;  // I_CTRL: bit 0 lets interrupts through; reading it clears it
extern DmaChannel g_dma[kDmaChannels];
// DICR (channels 0-6) and DICR2 (7-13): enables in bits 16-22, master enable bit 23, completion
// flags in bits 24-30, channel numbered within its register.
extern u32 g_dicr;
extern u32 g_dicr2;
inline constexpr int kOhciWords = 24;
extern u32 g_ohci[kOhciWords];
// Every register write that no rule handles, by physical address.
extern std::map<u32, u32> g_regs;
// Unmodelled registers already reported (reads and writes alike); kept for the whole run.
extern std::set<u32> g_reported;
// The write watch window [lo, hi) of physical addresses; off while hi is 0.
extern u32 g_watch_lo;
extern u32 g_watch_hi;

// The register side, width 1, 2 or 4.
u32 read(u32 phys, u32 width);
void write(u32 phys, u32 value, u32 width);

// Lines 0-31 set their I_STAT bit; other numbers are ignored.
void raise_interrupt(u32 line);
void set_interrupt_mask(u32 line, bool on);
// The line the kernel should deliver next, or -1. A DMA line always wins over lines 0-31.
s32 next_pending_interrupt();
void acknowledge_interrupt(u32 line);
// Completes a busy channel: its flag, CHCR's busy bit cleared, I_STAT bit 3.
void dma_done(u32 channel);

// Full IOP reset: registers, DMA, scratchpad, the watch window from PS2_WATCH_IOP, SPU2, SIO2.
void reset();
// IOP reboot: interrupt and DMA registers and the USB block; the rest keeps its state.
void soft_reset();
// The "iophw" state section.
void state(state::Stream &s);

// The out-of-line halves of the accessors below.
void watch_store(u32 phys, u32 value, u32 width);
u32 ram_read_wrapped(u32 offset, u32 width);
void ram_write_wrapped(u32 offset, u32 value, u32 width);

}  // namespace hw

// Reports a block copy into the watch window (SIF and library copies into IOP RAM).
void watch_copy(const char *what, u32 destination, u32 source, u32 size, u32 ra);

namespace detail {

// An access that starts in the last bytes of RAM wraps to its start, as the mirrors do.
template <class T>
inline u32 read_as(u32 a) {
    const u32 p = a & kPhysicalMask;
    if (p < kRamWindowEnd) {
        const u32 o = p & kRamMask;
        if (o <= kRamBytes - sizeof(T)) [[likely]] {
            T v;
            __builtin_memcpy(&v, g_ram + o, sizeof v);
            return v;
        }
        return hw::ram_read_wrapped(o, sizeof(T));
    }
    if ((p & ~(kScratchpadBytes - 1)) == kScratchpadBase) {
        // Aligned down inside the scratchpad.
        T v;
        __builtin_memcpy(&v, hw::g_scratchpad + (p & (kScratchpadBytes - sizeof(T))), sizeof v);
        return v;
    }
    return hw::read(p, sizeof(T));
}

template <class T>
inline void write_as(u32 a, u32 value) {
    const u32 p = a & kPhysicalMask;
    if (hw::g_watch_hi != 0) [[unlikely]]
        hw::watch_store(p, static_cast<T>(value), sizeof(T));
    const T v = static_cast<T>(value);
    if (p < kRamWindowEnd) {
        const u32 o = p & kRamMask;
        if (o <= kRamBytes - sizeof(T)) [[likely]] {
            __builtin_memcpy(g_ram + o, &v, sizeof v);
            return;
        }
        hw::ram_write_wrapped(o, v, sizeof(T));
        return;
    }
    if ((p & ~(kScratchpadBytes - 1)) == kScratchpadBase) {
        __builtin_memcpy(hw::g_scratchpad + (p & (kScratchpadBytes - sizeof(T))), &v, sizeof v);
        return;
    }
    hw::write(p, v, sizeof(T));
}

}  // namespace detail

// Loads give RAM and scratchpad values zero-extended; a register load gives what the register
// rules give, and byte and halfword users keep the low bits.
inline u32 read8(u32 a) { return detail::read_as<u8>(a); }
inline u32 read16(u32 a) { return detail::read_as<u16>(a); }
inline u32 read32(u32 a) { return detail::read_as<u32>(a); }
inline void write8(u32 a, u8 v) { detail::write_as<u8>(a, v); }
inline void write16(u32 a, u16 v) { detail::write_as<u16>(a, v); }
inline void write32(u32 a, u32 v) { detail::write_as<u32>(a, v); }

}  // namespace ps2::iop
