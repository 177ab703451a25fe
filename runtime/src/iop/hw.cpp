/*
 * Models the IOP's hardware registers: interrupt controller, DMA channels, USB host block and
 * timer counters, with a plain map for the others. read and write sort a physical address by block
 * and pass SPU2 and SIO2 accesses on to those devices. A control write with the busy bit set
 * starts a DMA transfer; dma_done ends it by clearing busy, setting the channel's flag and raising
 * the shared DMA line. next_pending_interrupt turns flags and masks into one line number, and
 * acknowledge_interrupt drops it again. reset must run before a queued DMA completion is due,
 * since it registers the job's handler.
 */
#include "iop/hw.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "iop/cpu.hpp"
#include "iop/kernel.hpp"
#include "os/os.hpp"
#include "sio2.hpp"
#include "spu2.hpp"
#include "state.hpp"

namespace ps2::iop {

alignas(64) u8 g_ram[kRamBytes];

namespace hw {

namespace {

// Register blocks handed to other devices.
constexpr u32 kSpu2First = 0x1F900000;
// The last addresses belong to their blocks, because in() compares with <=.
constexpr u32 kSpu2Last = 0x1F9007FF;
constexpr u32 kSio2First = 0x1F808200;
constexpr u32 kSio2Last = 0x1F80827F;

// The USB host controller's block and the words with fixed answers.
constexpr u32 kUsbFirst = 0x1F801600;
constexpr u32 kUsbLast = 0x1F80165F;
constexpr u32 kUsbRevision = 0x00;       // reads 0x110
constexpr u32 kUsbCommandStatus = 0x08;  // reads back without bit 0 (no reset in progress)
constexpr u32 kUsbIntStatus = 0x0C;      // a written 1 clears the bit
constexpr u32 kUsbIntEnable = 0x10;      // a written 1 sets the enable bit
constexpr u32 kUsbIntDisable = 0x14;     // a written 1 clears the enable bit
constexpr u32 kUsbFrameNumber = 0x38;    // counts milliseconds of IOP time
constexpr u32 kUsbRootHubA = 0x48;       // reads 0x202: two ports
constexpr u64 kCyclesPerMs = 36864;

// Interrupt controller and DMA interrupt registers; they answer only at these exact addresses.
constexpr u32 kIstat = 0x1F801070;
constexpr u32 kImask = 0x1F801074;
constexpr u32 kIctrl = 0x1F801078;
constexpr u32 kDicr = 0x1F8010F4;
constexpr u32 kDicr2 = 0x1F801574;
constexpr u32 kDicrWritable = 0x00FFFFFF;
constexpr u32 kDicrFlags = 0x7F000000;
constexpr u32 kDicrMaster = 1u << 23;
constexpr int kDicrEnableShift = 16;
constexpr int kDicrFlagShift = 24;

// DMA channel registers: channels 0-6 and 7-13, 16 bytes each (MADR, BCR, CHCR, TADR).
constexpr u32 kDmaFirst = 0x1F801080;
constexpr u32 kDmaLast = 0x1F8010EF;
constexpr u32 kDma2First = 0x1F801500;
constexpr u32 kDma2Last = 0x1F80156F;
// The register's word index within a channel's 16 bytes, so it sits at byte offset 8.
constexpr u32 kRegChcr = 2;

// The six timer counters read the IOP clock; their mode and target registers are plain.
constexpr u32 kTimerCounters[] = {0x1F801100, 0x1F801110, 0x1F801120, 0x1F801480, 0x1F801490, 0x1F8014A0};

bool trace_dma_regs() {
    static const bool on = os::has_env("PS2_TRACE_DMA_REGS");
    return on;
}

const std::string &watch_setting() {
    static const std::string text = os::env("PS2_WATCH_IOP");
    return text;
}

double seconds() { return static_cast<double>(kernel::now()) / kClockHz; }

// The first access of an unmodelled register is reported; later ones are not.
void report_once(const char *what, u32 phys, u32 value) {
    // Reads and writes share this set, and neither reset clears it: a register already reported
    // for a read stays silent when it is written.
    if (!g_reported.insert(phys).second) return;
    std::fprintf(stderr, "[iop-io] %s 0x%08X = 0x%X (pc 0x%08X)\n", what, phys, value, g_cpu.pc);
}

bool in(u32 phys, u32 first, u32 last) { return phys >= first && phys <= last; }

// The channel and register of a DMA channel address, or false.
bool dma_register(u32 phys, u32 &channel, u32 &reg) {
    // Example: 0x1F801528 is 0x28 bytes into the second block, so it is channel 7 + 2 = 9 and
    // register (0x28 >> 2) & 3 = 2, CHCR. When the answer is false, channel and reg are left as
    // they were.
    if (in(phys, kDmaFirst, kDmaLast)) {
        channel = (phys - kDmaFirst) / 16;
    } else if (in(phys, kDma2First, kDma2Last)) {
        channel = 7 + (phys - kDma2First) / 16;
    } else {
        return false;
    }
    // The low two address bits fall away, so byte and halfword accesses reach the register that
    // contains them.
    reg = (phys >> 2) & 3;
    return true;
}

// Returns a reference into g_dma without a range check; dma_register yields channels 0 to 13 only.
u32 &dma_field(u32 channel, u32 reg) {
    DmaChannel &d = g_dma[channel];
    switch (reg) {
        case 0: return d.madr;
        case 1: return d.bcr;
        case 2: return d.chcr;
        default: return d.tadr;
    }
}

// Decides more than tracing: dma_write also uses it to pick the channels whose stop is passed to
// the SPU2.
bool traced_channel(u32 channel) { return channel == 4 || channel == 7; }
int spu2_core(u32 channel) { return channel == 4 ? 0 : 1; }

u32 usb_read(u32 phys) {
    const u32 word = (phys - kUsbFirst) / 4;
    switch (word * 4) {
        case kUsbRevision: return 0x110;
        case kUsbCommandStatus: return g_ohci[word] & ~1u;
        // Wraps to 0 after 65536 milliseconds, about 65.5 seconds.
        case kUsbFrameNumber: return static_cast<u32>(kernel::now() / kCyclesPerMs) & 0xFFFF;
        case kUsbRootHubA: return 0x202;
        default: return g_ohci[word];
    }
}

// Enable and disable work on one stored word: enabling 0x05 and then disabling 0x01 leaves 0x04. A
// write to a register with a fixed answer is stored but does not change what usb_read returns.
void usb_write(u32 phys, u32 value) {
    const u32 word = (phys - kUsbFirst) / 4;
    switch (word * 4) {
        case kUsbIntStatus: g_ohci[word] &= ~value; break;
        case kUsbIntEnable: g_ohci[kUsbIntEnable / 4] |= value; break;
        case kUsbIntDisable: g_ohci[kUsbIntEnable / 4] &= ~value; break;
        default: g_ohci[word] = value; break;
    }
}

bool interrupt_register(u32 phys) {
    return phys == kIstat || phys == kImask || phys == kIctrl || phys == kDicr || phys == kDicr2;
}

// Bits 0-23 take the new value, and a flag in bits 24-30 is cleared by writing 1 to it. Old
// 0x03000000 with value 0x01FF0000 gives 0x02FF0000: the second flag survives.
u32 dicr_write(u32 old, u32 value) { return (value & kDicrWritable) | (old & ~value & kDicrFlags); }

// For the SPU2 and SIO2 channels this only hands the transfer over and leaves busy set; the other
// channels are finished before the guest's store returns.
void dma_start(u32 c) {
    const DmaChannel &d = g_dma[c];
    if (kernel::g_trace_modules)
        std::fprintf(stderr, "[iop-dma] start ch %u madr 0x%08X bcr 0x%08X chcr 0x%08X\n", c, d.madr, d.bcr, d.chcr);
    if (c == 4 || c == 7) {
        // A block count of 0 counts as one block. A bcr of 0x00040010 asks for 0x10 * 4 = 64
        // units.
        const u32 blocks = (d.bcr >> 16) == 0 ? 1 : d.bcr >> 16;
        spu2::dma(spu2_core(c), d.madr, (d.bcr & 0xFFFF) * blocks, (d.chcr & kChcrFromRam) != 0, static_cast<int>(c));
        return;
    }
    if (c == 11 || c == 12) {
        sio2::arm_dma(static_cast<int>(c), d.madr, d.bcr & 0xFFFF, d.bcr >> 16);
        return;
    }
    // Nothing moves; the game's wait for the flag or the interrupt ends at once.
    std::fprintf(stderr, "[iop-dma] channel %u start madr 0x%08X bcr 0x%08X chcr 0x%08X (not emulated)\n", c, d.madr,
                 d.bcr, d.chcr);
    dma_done(c);
}

void dma_write(u32 phys, u32 channel, u32 reg, u32 value, u32 width) {
    // A reference into g_dma, so the new value is in place before dma_start reads the channel and
    // before dma_done tests its busy bit.
    u32 &field = dma_field(channel, reg);
    const u32 before = field;
    bool covers_busy = true;
    if (width == 4) {
        field = value;
    } else {
        const u32 shift = 8 * (phys & 3);
        // Moves a narrow write to its byte position: a halfword 0x0100 at byte 2 has mask
        // 0xFFFF0000 and lands as 0x01000000. The 64-bit shift keeps bits pushed beyond bit 31
        // until the cast cuts them off.
        const u64 lane = static_cast<u64>(width == 1 ? 0xFF : 0xFFFF) << shift;
        const u32 mask = static_cast<u32>(lane);
        field = (field & ~mask) | (static_cast<u32>(static_cast<u64>(value) << shift) & mask);
        covers_busy = (mask & kChcrBusy) != 0;
    }
    if (trace_dma_regs() && traced_channel(channel))
        std::fprintf(stderr, "[dma-reg] %.5f s ch %d reg %u WRITE 0x%08X at pc 0x%08X ra 0x%08X\n", seconds(),
                     static_cast<int>(channel), reg, value, g_cpu.pc, g_cpu.r[kRa]);
    // A narrow write to another part of CHCR must not start the transfer again just because busy
    // is still set from before.
    if (reg != kRegChcr || !covers_busy) return;
    // Busy need not have been clear before: any write that covers the bit and leaves it set starts
    // the channel.
    if (field & kChcrBusy) {
        dma_start(channel);
    } else if ((before & kChcrBusy) && traced_channel(channel)) {
        spu2::dma_stop(spu2_core(channel));
    }
}

u32 dma_read(u32 phys, u32 channel, u32 reg) {
    const DmaChannel &d = g_dma[channel];
    if (trace_dma_regs() && traced_channel(channel)) {
        static u32 printed[2][2] = {{~0u, ~0u}, {~0u, ~0u}};
        u32 *last = printed[spu2_core(channel)];
        // Logs only when the address or the count has changed, so a guest polling the channel does
        // not flood the output.
        if (d.madr != last[0] || d.bcr != last[1]) {
            last[0] = d.madr;
            last[1] = d.bcr;
            std::fprintf(stderr, "[dma-reg] %.5f s ch %d reg %u read at pc 0x%08X ra 0x%08X: madr %08X bcr %08X chcr %08X\n",
                         seconds(), static_cast<int>(channel), reg, g_cpu.pc, g_cpu.r[kRa], d.madr, d.bcr, d.chcr);
        }
    }
    // Shifts the addressed byte to the bottom without cutting to the access width; the narrow
    // loads in execute drop the upper bits.
    return dma_field(channel, reg) >> (8 * (phys & 3));
}

// Ends a transfer from the job queue; the job's first argument is the channel.
void dma_job(const kernel::Job &job) { dma_done(job.args[0]); }

void set_watch_from_environment() {
    unsigned lo = 0;
    unsigned hi = 0;
    // Both hexadecimal numbers are needed and the end is exclusive: "1000:1010" watches 16 bytes.
    // Text that does not fit leaves the range as it was.
    if (std::sscanf(watch_setting().c_str(), "%x:%x", &lo, &hi) == 2 && lo < hi) {
        g_watch_lo = lo;
        g_watch_hi = hi;
    }
}

// DMA flags still raised: DICR's channels 0-6 and DICR2's 7-12.
bool dma_flags_left() { return (g_dicr & kDicrFlags) != 0 || (g_dicr2 & 0x3F000000) != 0; }

}  // namespace

u8 g_scratchpad[kScratchpadBytes];
u32 g_istat = 0;
u32 g_imask = 0;
// 1 lets interrupts through. A read returns it and sets it to 0, so next_pending_interrupt answers
// -1 until 1 is written again.
u32 g_ictrl = 1;
DmaChannel g_dma[kDmaChannels];
u32 g_dicr = 0;
u32 g_dicr2 = 0;
u32 g_ohci[kOhciWords];
// The last value written to each register without a model, keyed by its exact address; widths are
// not merged.
std::map<u32, u32> g_regs;
std::set<u32> g_reported;
u32 g_watch_lo = 0;
// 0 means no watch: the range starts out empty, and every address is at or above this end.
u32 g_watch_hi = 0;

// Leaves RAM and the set of reported registers alone.
void reset() {
    kernel::register_job(kernel::kJobDmaDone, dma_job);
    g_istat = g_imask = g_dicr = g_dicr2 = 0;
    g_ictrl = 1;
    g_regs.clear();
    std::memset(g_dma, 0, sizeof g_dma);
    std::memset(g_scratchpad, 0, sizeof g_scratchpad);
    set_watch_from_environment();
    spu2::reset();
    sio2::reset();
    std::memset(g_ohci, 0, sizeof g_ohci);
}

// Unlike reset, this keeps the plain registers, the scratchpad and the watch range, and makes no
// call to the SIO2.
void soft_reset() {
    g_istat = g_imask = g_dicr = g_dicr2 = 0;
    g_ictrl = 1;
    std::memset(g_dma, 0, sizeof g_dma);
    std::memset(g_ohci, 0, sizeof g_ohci);
    spu2::restart_ticks();
}

u32 read(u32 phys, u32 width) {
    if (in(phys, kSpu2First, kSpu2Last)) return spu2::read(phys, width);
    if (in(phys, kUsbFirst, kUsbLast)) return usb_read(phys);
    if (in(phys, kSio2First, kSio2Last)) return sio2::read(phys);
    switch (phys) {
        case kIstat: return g_istat;
        case kImask: return g_imask;
        case kIctrl: {
            // The old value goes back to the reader, who can restore the earlier state by writing
            // it to the same register.
            const u32 v = g_ictrl;
            g_ictrl = 0;
            return v;
        }
        case kDicr: return g_dicr;
        case kDicr2: return g_dicr2;
        default: break;
    }
    u32 channel = 0;
    u32 reg = 0;
    if (dma_register(phys, channel, reg)) return dma_read(phys, channel, reg);
    // All six counters return the low 32 bits of the same clock. A write to one lands in g_regs
    // and does not change what is read here.
    for (u32 counter : kTimerCounters)
        if (phys == counter) return static_cast<u32>(kernel::now());
    const auto it = g_regs.find(phys);
    const u32 value = it == g_regs.end() ? 0 : it->second;
    report_once("read", phys, value);
    return value;
}

void write(u32 phys, u32 value, u32 width) {
    if (in(phys, kSpu2First, kSpu2Last)) return spu2::write(phys, value, width);
    if (in(phys, kUsbFirst, kUsbLast)) return usb_write(phys, value);
    if (in(phys, kSio2First, kSio2Last)) return sio2::write(phys, value);
    if (interrupt_register(phys)) {
        switch (phys) {
            case kIstat: g_istat &= value; break;  // a written 0 acknowledges
            case kImask: g_imask = value; break;
            case kIctrl: g_ictrl = value & 1; break;
            case kDicr: g_dicr = dicr_write(g_dicr, value); break;
            default: g_dicr2 = dicr_write(g_dicr2, value); break;
        }
        return;
    }
    u32 channel = 0;
    u32 reg = 0;
    if (dma_register(phys, channel, reg)) return dma_write(phys, channel, reg, value, width);
    report_once("write", phys, value);
    g_regs[phys] = value;
}

// Lines from 32 up are ignored here; DMA channels raise theirs through dma_done.
void raise_interrupt(u32 line) {
    if (line < 32) g_istat |= 1u << line;
}

void set_interrupt_mask(u32 line, bool on) {
    if (line < 32) {
        if (on)
            g_imask |= 1u << line;
        else
            g_imask &= ~(1u << line);
        return;
    }
    u32 *enables = nullptr;
    u32 bit = 0;
    if (line >= kFirstDmaLine && line <= 38) {
        enables = &g_dicr;
        bit = 1u << (line - kFirstDmaLine + kDicrEnableShift);
    } else if (line >= kFirstDma2Line && line <= 45) {
        enables = &g_dicr2;
        bit = 1u << (line - kFirstDma2Line + kDicrEnableShift);
    }
    // A DMA line also needs the shared line and the master bit open. Switching off clears just the
    // channel's own bit, because other channels still depend on those two.
    if (on) {
        g_imask |= 1u << kLineDma;
        g_dicr |= kDicrMaster;
        if (enables) *enables |= bit;
    } else if (enables) {
        *enables &= ~bit;
    }
}

// Picks a line without acknowledging it, or gives -1. DMA channels come first in channel order,
// then the lowest-numbered other line.
s32 next_pending_interrupt() {
    if (g_ictrl == 0) return -1;
    if (g_istat & g_imask & (1u << kLineDma)) {
        for (u32 c = 0; c < 7; ++c)
            if ((g_dicr >> (kDicrEnableShift + c)) & (g_dicr >> (kDicrFlagShift + c)) & 1)
                return static_cast<s32>(kFirstDmaLine + c);
        for (u32 k = 0; k < 6; ++k)  // channels 7-12; 13 has no line
            if ((g_dicr2 >> (kDicrEnableShift + k)) & (g_dicr2 >> (kDicrFlagShift + k)) & 1)
                return static_cast<s32>(kFirstDma2Line + k);
        // No flagged channel is enabled, so the shared line is dropped; dma_done raises it again.
        g_istat &= ~(1u << kLineDma);
    }
    const u32 pending = g_istat & g_imask & ~(1u << kLineDma);
    return pending == 0 ? -1 : __builtin_ctz(pending);
}

void acknowledge_interrupt(u32 line) {
    if (line < 32) {
        g_istat &= ~(1u << line);
        return;
    }
    if (line > 45) return;
    if (line <= 38)
        g_dicr &= ~(1u << (line - 8));
    else if (line >= kFirstDma2Line)
        g_dicr2 &= ~(1u << (line - 16));
    if (dma_flags_left())
        g_istat |= 1u << kLineDma;
    else
        g_istat &= ~(1u << kLineDma);
}

void dma_done(u32 channel) {
    if (channel >= static_cast<u32>(kDmaChannels)) return;
    DmaChannel &d = g_dma[channel];
    // A channel that was stopped or reset has lost its busy bit, so a completion that arrives late
    // raises nothing.
    if (!(d.chcr & kChcrBusy)) return;
    // The flag is set whether or not the channel is enabled; next_pending_interrupt does the
    // filtering.
    if (channel < 7)
        g_dicr |= 1u << (kDicrFlagShift + channel);
    else
        g_dicr2 |= 1u << (17 + channel);  // channel 7 is bit 24, channel 13 bit 30
    d.chcr &= ~kChcrBusy;
    g_istat |= 1u << kLineDma;
}

void watch_store(u32 phys, u32 value, u32 width) {
    // Reports any overlap: with a range from 0x1000, a four-byte store at 0xFFE ends at 0x1002 and
    // counts. The sum is 64-bit so that it cannot wrap.
    if (phys >= g_watch_hi || static_cast<u64>(phys) + width <= g_watch_lo) return;
    std::fprintf(stderr, "[watch] %.5f s pc 0x%08X ra 0x%08X store%u 0x%06X = 0x%X\n", seconds(), g_cpu.pc,
                 g_cpu.r[kRa], width * 8, phys, value);
}

// Builds the value lowest byte first and masks each address, so two bytes at 0x1FFFFF are the last
// byte of RAM and then the first.
u32 ram_read_wrapped(u32 offset, u32 width) {
    u32 v = 0;
    for (u32 i = 0; i < width; ++i) v |= static_cast<u32>(g_ram[(offset + i) & kRamMask]) << (8 * i);
    return v;
}

void ram_write_wrapped(u32 offset, u32 value, u32 width) {
    // Storing 0x11223344 at 0x1FFFFE puts 0x44 and 0x33 at the end of RAM and 0x22 and 0x11 at its
    // start.
    for (u32 i = 0; i < width; ++i) g_ram[(offset + i) & kRamMask] = static_cast<u8>(value >> (8 * i));
}

// The order and sizes here are the section's layout, so a change to either no longer matches
// states saved before. The watch range and the reported set are not part of it.
void state(state::Stream &s) {
    s.tag("iophw");
    s.value(g_istat);
    s.value(g_imask);
    s.value(g_ictrl);
    s.value(g_dicr);
    s.value(g_dicr2);
    s.map(g_regs);
    s.bytes(g_dma, sizeof g_dma);
    s.bytes(g_ohci, sizeof g_ohci);
    s.bytes(g_scratchpad, sizeof g_scratchpad);
}

}  // namespace hw

void watch_copy(const char *what, u32 destination, u32 source, u32 size, u32 ra) {
    // An empty copy inside the range would pass the overlap test below, so it is turned away here.
    if (hw::g_watch_hi == 0 || size == 0) return;
    // Segment bits are removed first, so the same RAM is recognised through each of its segment
    // addresses.
    const u32 d = destination & kPhysicalMask;
    if (d >= hw::g_watch_hi || static_cast<u64>(d) + size <= hw::g_watch_lo) return;
    std::fprintf(stderr, "[watch] %.5f s %s of %u bytes to 0x%06X from 0x%06X, called from 0x%08X (pc 0x%08X)\n",
                 hw::seconds(), what, size, d, source & kPhysicalMask, ra, g_cpu.pc);
}

}  // namespace ps2::iop
