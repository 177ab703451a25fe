/*
 * Routes the EE's hardware register accesses by physical address: interrupt and DMA status are
 * answered from globals here, blocks with a device model go to that device, and the rest lands in
 * an address-keyed store. Devices raise causes and channel flags through intc_raise and
 * dmac_raise, which wake the kernel when the matching mask bit is set, and the kernel then asks
 * for what is pending and acknowledges it. Reads of INTC_STAT also feed a detector that shortens
 * the cycle budget when the program only polls. The state section saves and restores the registers
 * kept here together with the timers.
 */
#include "hw.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "clock.hpp"
#include "dmac.hpp"
#include "gif.hpp"
#include "gs.hpp"
#include "ipu.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "ps2/vu.hpp"
#include "sif.hpp"
#include "state.hpp"
#include "timers.hpp"
#include "vif.hpp"

namespace ps2::hw {

namespace {

// Register blocks forwarded to other devices.
constexpr u32 kGsFirst = 0x12000000;
constexpr u32 kGsLast = 0x12001FFF;
constexpr u32 kGsRegMask = 0x12001FF8;
constexpr u32 kGsSmode2 = 0x12000020;
constexpr u32 kGsCsr = 0x12001000;
constexpr u32 kGsImr = 0x12001010;
constexpr u32 kGifFirst = 0x10003000;
constexpr u32 kGifLast = 0x100037FF;
constexpr u32 kVif0First = 0x10003800;
constexpr u32 kVif0Last = 0x10003BFF;
constexpr u32 kVif1First = 0x10003C00;
constexpr u32 kVif1Last = 0x10003FFF;
constexpr u32 kVifOffsetMask = 0x3FF;
constexpr u32 kIpuFirst = 0x10002000;
constexpr u32 kIpuLast = 0x1000203F;
constexpr u32 kIpuOutFifo = 0x10007000;
constexpr u32 kIpuInFifo = 0x10007010;
constexpr u32 kIpuInFifoLast = 0x1000701F;
constexpr u32 kSifFirst = 0x1000F200;
constexpr u32 kSifLast = 0x1000F23F;
// Always reads 0; writes go to the catch-all store like any other.
constexpr u32 kReadsZero = 0x1000F130;

// 128-bit FIFO pages.
constexpr u32 kVif0Fifo = 0x10004000;
constexpr u32 kVif1Fifo = 0x10005000;
constexpr u32 kGifFifo = 0x10006000;
constexpr u32 kPageMask = ~0xFFFu;

// D_STAT: bits 0-15 are flags that a written 1 clears, bits 16-31 masks that a written 1 toggles.
constexpr u32 kDmacFlagBits = 0xFFFF;
// Ten channels can be pending; flag bits 10 to 15 are stored in D_STAT but dmac_pending leaves
// them out.
constexpr u32 kDmacChannelBits = 0x3FF;
constexpr int kDmacMaskShift = 16;

// Scan lines between the start and the end of the vblank.
constexpr u64 kVblankLines = 22;

// The waiting-loop skip: identical INTC_STAT reads before the loop is taken for a waiting loop,
// and confirmations of the same period and registers before time is skipped.
constexpr u32 kSpinRepeats = 24;
// The snapshot is taken at repeat 24, so repeats 25 and 26 must both match it before the first
// jump.
constexpr u32 kSpinConfirmed = 26;
// Jumps are made in groups of this many loop periods.
constexpr u64 kSpinPeriods = 4;

struct Crt {
    u32 interlace;
    u32 mode;
    u32 field;
};
// state() hands the whole struct to the stream, so a change of size would change the layout of the
// saved section.
static_assert(sizeof(Crt) == 12);

// Everything a waiting loop could change without a slow access: if none of it moves between two
// INTC_STAT reads, the loop only polls.
struct RegSnapshot {
    Reg128 r[32];
    Reg128 hi;
    Reg128 lo;
    u32 sa;
    u32 f[32];
    u32 facc;
    u32 fcr31;
};

// The last INTC_STAT read (value, slow-event count, time) and the run of identical reads that ends
// in it. The period and registers belong to the snapshot taken at repeat 24; skipped is a running
// total over all jumps.
struct Spin {
    u32 value = 0;
    u32 repeats = 0;
    u64 seq = 0;
    u64 time = 0;
    u64 period = 0;
    u64 skipped = 0;
    RegSnapshot regs{};
};

// Bit n stands for cause n, here, in the mask and in the latched copy.
u32 g_intc_stat = 0;
u32 g_intc_mask = 0;
// Every cause raised since the game last cleared it through INTC_STAT. The kernel acknowledges a
// cause as it delivers it, so a game polling INTC_STAT would never see it without this copy.
u32 g_intc_latched = 0;
u32 g_dmac_stat = 0;
Crt g_crt{};
// The video mode as the window thread reads it when it chooses the displayed lines.
std::atomic<u32> g_crt_mode{0};
// The last value written to each register that has no model, by address. It also keeps D_ENABLEW,
// from which D_ENABLER is answered.
std::map<u32, u64> g_regs;
// Reads and writes share this set, so a register that was reported for a write is not reported
// again for a read.
std::set<u32> g_reported;
Spin g_spin;

bool spin_disabled();
void take_snapshot(RegSnapshot &out);
bool same_registers(const RegSnapshot &snapshot);
void report(const char *what, u32 address, u64 value);
u32 catch_all_read(u32 address);
void catch_all_write(u32 address, u32 value);
void vblank_end();

}  // namespace

u64 g_slow_seq = 0;

void intc_raise(u32 cause) {
    // Only the low five bits of the cause count, which keeps the shift within 32 bits. The cause
    // is recorded even while masked, so that it can become pending later and a polling game can
    // see it.
    const u32 bit = 1u << (cause & 31);
    g_intc_stat |= bit;
    g_intc_latched |= bit;
    if (g_intc_mask & bit) kernel::wake_idle();
}

u32 intc_pending() { return g_intc_mask & g_intc_stat; }

void intc_ack(u32 cause) { g_intc_stat &= ~(1u << (cause & 31)); }

bool intc_set_mask(u32 cause, bool on) {
    const u32 old = g_intc_mask;
    const u32 bit = 1u << (cause & 31);
    g_intc_mask = on ? old | bit : old & ~bit;
    return g_intc_mask != old;
}

// Moves the mask half down onto the flag half, so that a channel survives only with both bits set.
// With channel 2 raised and enabled, D_STAT is 0x00040004 and the result is 0x4; with the flag
// alone it is 0.
u32 dmac_pending() { return (g_dmac_stat >> kDmacMaskShift) & g_dmac_stat & kDmacChannelBits; }

void dmac_ack(u32 channel) { g_dmac_stat &= ~(1u << (channel & 15)); }

bool dmac_set_mask(u32 channel, bool on) {
    const u32 old = g_dmac_stat;
    const u32 bit = 1u << (kDmacMaskShift + (channel & 15));
    g_dmac_stat = on ? old | bit : old & ~bit;
    return g_dmac_stat != old;
}

void dmac_raise(u32 channel) {
    g_dmac_stat |= 1u << (channel & 15);
    if (g_dmac_stat & (1u << (kDmacMaskShift + (channel & 15)))) kernel::wake_idle();
}

u32 read_intc_stat() {
    // The latched copy is mixed in only while the kernel says it is interruptible; otherwise the
    // program sees just the causes that are not yet acknowledged.
    const u32 value = g_intc_stat | (kernel::interruptible() ? g_intc_latched : 0);
    if (spin_disabled()) return value;

    Spin &s = g_spin;
    const u64 t = now();
    const u64 seq = g_slow_seq;
    // A new value, a slow event since the last read or a clock that went back means that the
    // program did something other than poll, so the count starts again from this read.
    if (value != s.value || seq != s.seq || t < s.time) {
        s.value = value;
        s.seq = seq;
        s.repeats = 0;
        s.time = t;
        return value;
    }
    const u64 gap = t - s.time;
    s.time = t;
    s.repeats += 1;
    if (s.repeats < kSpinRepeats) return value;
    // Registers are copied only once the run is long enough, which spares ordinary reads the cost
    // of a snapshot. The gap to the previous read becomes the period that later reads must repeat.
    if (s.repeats == kSpinRepeats) {
        take_snapshot(s.regs);
        s.period = gap;
        return value;
    }
    if (gap == s.period && same_registers(s.regs)) {
        const s64 budget = g_cpu.budget;
        const u64 span = kSpinPeriods * gap;
        // A gap of 0 would make the span 0 and the remainder below a division by zero. The budget
        // must be positive before the cast to unsigned, and larger than one whole group plus the
        // cycle that is left over.
        if (s.repeats >= kSpinConfirmed && gap != 0 && budget > 0 && span + 1 < static_cast<u64>(budget)) {
            // Jump by whole groups of loop periods, leaving at least one cycle, so that the loop
            // reaches its budget test and the events come at their own times.
            const u64 left = static_cast<u64>(budget) - 1;
            // With a period of 50 the span is 200; a budget of 1000 leaves 999, of which 800 is a
            // whole number of groups, so the budget drops to 200. Whole periods keep the loop at
            // the same point of its cycle as if it had run.
            const u64 k = left - left % span;
            g_cpu.budget -= static_cast<s32>(k);
            s.skipped += k;
            // The time is taken again after the budget is cut, so that the skipped cycles do not
            // count in the next gap. The run then starts afresh and needs a new snapshot before
            // another jump.
            s.time = now();
            s.repeats = 0;
        }
    } else {
        // A changed register or period does not throw the whole run away: this read becomes the
        // new reference, and two matching reads after it are enough for a jump.
        take_snapshot(s.regs);
        s.period = gap;
        s.repeats = kSpinRepeats;
    }
    return value;
}

u64 gs_imr() { return gs::read_privileged(kGsImr); }
u64 gs_csr() { return gs::read_privileged(kGsCsr); }
void gs_set_imr(u64 value) { gs::write_privileged(kGsImr, value); }

void gs_set_crt(u32 interlace, u32 mode, u32 field) {
    g_crt = Crt{interlace, mode, field};
    g_crt_mode.store(mode, std::memory_order_relaxed);
    std::fprintf(stderr, "[gs] SetGsCrt interlace %u mode 0x%X field %u\n", interlace, mode, field);
    // Bit 0 of SMODE2 takes the interlace flag and bit 1 the field flag, so interlace 1 with field
    // 1 writes 3. Higher bits of both arguments are dropped.
    gs::write_privileged(kGsSmode2, (interlace & 1) | ((field & 1) << 1));
    if (!g_options.video_forced) g_options.pal = mode == 3;
}

u32 crt_mode() { return g_crt_mode.load(std::memory_order_relaxed); }

void vblank_start() {
    intc_raise(kCauseVblankStart);
    gs::vblank(true);
    // The end interrupt is an event of its own, counted from the current cycle. event_action must
    // give the same action for this id, or a loaded state would go on differently from the run
    // that saved it.
    schedule(kEventVblankEnd, now() + kVblankLines * hblank_cycles(), [] { vblank_end(); });
}

std::function<void()> event_action(s32 id, u64 when) {
    if (id == kEventGsFinish) return [] { gs::raise_finish(); };
    if (id == kEventVblankEnd) return [] { vblank_end(); };
    if (id >= kEventTimer0 && id < kEventTimer0 + kTimers) {
        const int n = id - kEventTimer0;
        // The scheduled cycle is captured, so that the timer is told when its event was due and
        // not when it happens to run. The timer number is the distance from the first timer id.
        return [n, when] { timer_event(n, when); };
    }
    // An id that matches none of the above gets an action that does nothing, so the caller can
    // still call it.
    return [] {};
}

u32 read32(u32 address) {
    if (address == kDmacStat) return g_dmac_stat;
    if (address == kIntcMask) return g_intc_mask;
    if (address == kIntcStat) return read_intc_stat();
    if (address >= kGsFirst && address <= kGsLast) {
        // The mask drops bit 2, so both halves of a 64-bit register read the same one: 0x12001004
        // reads 0x12001000, and bit 2 of the address then picks the upper 32 bits.
        const u64 v = gs::read_privileged(address & kGsRegMask);
        return static_cast<u32>((address & 4) ? v >> 32 : v);
    }
    if (dmac::owns(address)) return dmac::read(address);
    if (address == kEnableWrite) return catch_all_read(address);
    if (address >= kGifFirst && address <= kGifLast) return gif::read(address);
    // The mask leaves the offset within the unit's block, so both VIFs use the same register
    // numbers: 0x10003C20 becomes offset 0x20 of VIF 1.
    if (address >= kVif1First && address <= kVif1Last) return vif::read(1, address & kVifOffsetMask);
    if (address >= kVif0First && address <= kVif0Last) return vif::read(0, address & kVifOffsetMask);
    if (address >= kIpuFirst && address <= kIpuLast) return ipu::read32(address);
    if (address >= kIpuInFifo && address <= kIpuInFifoLast) return catch_all_read(address);
    if (timer_owns(address)) return timer_read32(address);
    // SIF registers lie 16 bytes apart and are numbered from 1: 0x1000F200 is register 1 and
    // 0x1000F230 register 4.
    if (address >= kSifFirst && address <= kSifLast) return sif::get_reg(((address >> 4) & 3) + 1);
    if (address == kReadsZero) return 0;
    if (address == kEnableRead) {
        // D_ENABLER mirrors the last D_ENABLEW value; reading it is routine, so it is not reported.
        const auto it = g_regs.find(kEnableWrite);
        return it == g_regs.end() ? 0 : static_cast<u32>(it->second);
    }
    return catch_all_read(address);
}

void write32(u32 address, u32 value) {
    if (address == kDmacStat) {
        // Flags are cleared first and masks toggled after, in one step. If D_STAT is 0x00040004,
        // writing 0x00000004 clears channel 2's flag and leaves 0x00040000, and writing 0x00040000
        // flips only its mask.
        g_dmac_stat = (g_dmac_stat & ~(value & kDmacFlagBits)) ^ (value & ~kDmacFlagBits);
        return;
    }
    if (address == kIntcMask) {
        // A written 1 flips the mask bit and a written 0 leaves it, unlike intc_set_mask, which
        // sets the bit to a given state.
        g_intc_mask ^= value;
        return;
    }
    if (address == kIntcStat) {
        // A written 1 clears the cause in both copies. Clearing only the first would let
        // read_intc_stat go on showing a cause that the game has already dealt with.
        g_intc_stat &= ~value;
        g_intc_latched &= ~value;
        return;
    }
    if (address >= kGsFirst && address <= kGsLast) {
        // The upper half of a 64-bit GS register cannot be written on its own.
        if ((address & 4) == 0) gs::write_privileged(address, value);
        return;
    }
    if (dmac::owns(address)) {
        dmac::write(address, value);
        return;
    }
    if (address == kEnableWrite) {
        // The value goes to the DMA controller for its effect and to the store as well, because
        // read32 answers D_ENABLER from there.
        dmac::enable_write(value);
        catch_all_write(address, value);
        return;
    }
    if (address >= kGifFirst && address <= kGifLast) {
        gif::write(address, value);
        return;
    }
    if (address >= kVif1First && address <= kVif1Last) {
        vif::write(1, address & kVifOffsetMask, value);
        return;
    }
    if (address >= kVif0First && address <= kVif0Last) {
        vif::write(0, address & kVifOffsetMask, value);
        return;
    }
    if ((address >= kIpuFirst && address <= kIpuLast) || (address >= kIpuInFifo && address <= kIpuInFifoLast)) {
        ipu::write32(address, value);
        return;
    }
    if (timer_owns(address)) {
        timer_write32(address, value);
        return;
    }
    if (address >= kSifFirst && address <= kSifLast) {
        sif::set_reg(((address >> 4) & 3) + 1, value);
        return;
    }
    catch_all_write(address, value);
}

u64 read64(u32 address) {
    // GS registers are 64 bits wide and are read in one access. Elsewhere the value is put
    // together from two 32-bit reads, low half first, each with the effects of a read of its own.
    if (address >= kGsFirst && address <= kGsLast) return gs::read_privileged(address);
    const u64 low = read32(address);
    return low | static_cast<u64>(read32(address + 4)) << 32;
}

void write64(u32 address, u64 value) {
    if (address >= kGsFirst && address <= kGsLast) {
        gs::write_privileged(address, value);
        return;
    }
    write32(address, static_cast<u32>(value));
    write32(address + 4, static_cast<u32>(value >> 32));
}

void read128(u32 address, Reg128 &out) {
    // Cleared first, so that an address that nothing here serves reads as zero.
    out = Reg128{};
    if ((address & kPageMask) == kVif1Fifo) {
        gs::read_image(out.b, 1);
        return;
    }
    if (address >= kIpuOutFifo && address < kIpuInFifo) {
        ipu::read_fifo(out.b);
        return;
    }
    report("read128", address, 0);
}

void write128(u32 address, const Reg128 &value) {
    // The whole 4 KiB page counts as the FIFO, so 0x10006010 feeds the GIF just as 0x10006000
    // does. The IPU is tested by exact range below, because its input and output FIFOs share a
    // page.
    switch (address & kPageMask) {
        case kGifFifo: gif::transfer(3, value.b, 1); return;
        case kVif1Fifo: vif::transfer(1, value.b, 1); return;
        case kVif0Fifo: vif::transfer(0, value.b, 1); return;
        default: break;
    }
    if (address >= kIpuInFifo && address <= kIpuInFifoLast) {
        ipu::write_fifo(value.b);
        return;
    }
    // Only the low 64 bits of the dropped value appear in the log.
    report("write128", address, value.d[0]);
}

u64 spin_skipped_cycles() { return g_spin.skipped; }

void reset() {
    g_dmac_stat = 0;
    g_intc_latched = 0;
    g_intc_mask = 0;
    g_intc_stat = 0;
    gs::reset();
    gif::reset();
    vif::reset();
    vu::reset();
    dmac::reset();
    ipu::reset();
    g_regs.clear();
    timers_reset();
}

void state(state::Stream &s) {
    s.tag("eehw");
    // Reading and writing go through the same locals and the same calls, which keeps the two
    // layouts alike. A load copies them into the globals only at the end, so an error thrown on
    // the way leaves the registers as they were.
    u32 intc_stat = g_intc_stat;
    u32 intc_mask = g_intc_mask;
    u32 dmac_stat = g_dmac_stat;
    s.value(intc_stat);
    s.value(intc_mask);
    s.value(dmac_stat);

    std::map<u32, u64> regs;
    u32 count = static_cast<u32>(g_regs.size());
    s.value(count);
    if (s.writing) {
        for (auto &[address, value] : g_regs) {
            u32 a = address;
            u64 v = value;
            s.value(a);
            s.value(v);
        }
    } else {
        constexpr u64 kEntryBytes = sizeof(u32) + sizeof(u64);
        // Each entry takes 12 bytes, so a count that cannot fit in what is left is refused before
        // the loop. The count is widened to 64 bits first, so the product cannot wrap.
        if (static_cast<u64>(count) * kEntryBytes > s.available())
            throw std::runtime_error(
                fmt::format("the hardware section lists {} registers but the file ends before them", count));
        for (u32 i = 0; i < count; ++i) {
            u32 a = 0;
            u64 v = 0;
            s.value(a);
            s.value(v);
            regs[a] = v;
        }
    }
    Crt crt = g_crt;
    s.value(crt);

    Timer timers[kTimers];
    std::memcpy(timers, g_timers, sizeof timers);
    s.bytes(timers, sizeof timers);
    if (s.writing) return;

    g_intc_stat = intc_stat;
    g_intc_mask = intc_mask;
    g_dmac_stat = dmac_stat;
    g_regs = std::move(regs);
    g_crt = crt;
    // The window thread reads this copy and not g_crt, so the two must be set together, as in
    // gs_set_crt.
    g_crt_mode.store(crt.mode, std::memory_order_relaxed);
    std::memcpy(g_timers, timers, sizeof timers);
}

namespace {

bool spin_disabled() {
    static const bool disabled = os::has_env("PS2_NO_SPIN_SKIP");
    return disabled;
}

void take_snapshot(RegSnapshot &out) {
    std::memcpy(out.r, g_cpu.r, sizeof out.r);
    out.hi = g_cpu.hi;
    out.lo = g_cpu.lo;
    out.sa = g_cpu.sa;
    std::memcpy(out.f, g_cpu.f, sizeof out.f);
    out.facc = g_cpu.facc;
    out.fcr31 = g_cpu.fcr31;
}

bool same_registers(const RegSnapshot &snapshot) {
    RegSnapshot now_regs;
    take_snapshot(now_regs);
    // Members are compared one by one, because any padding between them has no defined content and
    // could make equal registers look different.
    return std::memcmp(now_regs.r, snapshot.r, sizeof snapshot.r) == 0 &&
           std::memcmp(&now_regs.hi, &snapshot.hi, sizeof snapshot.hi) == 0 &&
           std::memcmp(&now_regs.lo, &snapshot.lo, sizeof snapshot.lo) == 0 && now_regs.sa == snapshot.sa &&
           std::memcmp(now_regs.f, snapshot.f, sizeof snapshot.f) == 0 && now_regs.facc == snapshot.facc &&
           now_regs.fcr31 == snapshot.fcr31;
}

// Unmodelled registers are named once each (every time with --trace-io), so that a game's use of
// something the model lacks shows in the log without flooding it.
void report(const char *what, u32 address, u64 value) {
    // With tracing on, the test stops before the insert, so the set then stays as it is and each
    // access is printed.
    if (!g_options.trace_io && !g_reported.insert(address).second) return;
    std::fprintf(stderr, "[io] %s 0x%08X = 0x%llX (pc 0x%08X)\n", what, address, static_cast<unsigned long long>(value),
                 g_cpu.pc);
}

u32 catch_all_read(u32 address) {
    // Looked up with find, so that reading an unknown register gives 0 without adding an entry
    // that the state section would then save.
    const auto it = g_regs.find(address);
    const u64 value = it == g_regs.end() ? 0 : it->second;
    report("read", address, value);
    return static_cast<u32>(value);
}

void catch_all_write(u32 address, u32 value) {
    report("write", address, value);
    g_regs[address] = value;
}

void vblank_end() { intc_raise(kCauseVblankEnd); }

}  // namespace

}  // namespace ps2::hw
