/*
 * Emulates the DMA controller's registers and its ten channels. A CHCR write that sets STR leads
 * to start(), which as a rule moves the whole transfer before it returns and then calls finish()
 * to clear STR and raise the channel's interrupt. Three cases stay open longer: the IPU channels,
 * whose data the IPU moves through ipu_pull() and ipu_push(); a VIF channel that stalls, which
 * waits for resume(); and VIF1 draining the memory FIFO, which waits for the next finish of
 * fromSPR. The methods share g_channels and the controller registers, so a transfer's progress is
 * visible to the game in MADR, TADR, SADR and QWC.
 */
#include "dmac.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gif.hpp"
#include "gs.hpp"
#include "hw.hpp"
#include "ipu.hpp"
#include "kernel.hpp"
#include "os/os.hpp"
#include "ps2/generated.hpp"
#include "ps2/memory.hpp"
#include "ps2/vu.hpp"
#include "state.hpp"
#include "vif.hpp"
#include "vu_thread.hpp"

namespace ps2::dmac {

namespace {

// The range also takes in D_STAT and the gaps between blocks. For those addresses read() gives 0
// and write() does nothing, so a caller has to route D_STAT before it comes here.
constexpr u32 kFirst = 0x10008000;
constexpr u32 kLast = 0x1000E06F;
// The index is the channel number used everywhere here, for the bits of g_start_pending and in
// hw::dmac_raise() too. The spacing is uneven, so channel_of() searches the table instead of
// computing the number.
constexpr u32 kBlocks[kChannels] = {0x10008000, 0x10009000, 0x1000A000, 0x1000B000, 0x1000B400,
                                    0x1000C000, 0x1000C400, 0x1000C800, 0x1000D000, 0x1000D400};

// Controller registers (D_STAT, 0x1000E010, is the hardware file's).
constexpr u32 kCtrl = 0x1000E000;
constexpr u32 kPcr = 0x1000E020;
constexpr u32 kSqwc = 0x1000E030;
constexpr u32 kRbsr = 0x1000E040;
constexpr u32 kRbor = 0x1000E050;
constexpr u32 kStadr = 0x1000E060;

// Channel register offsets.
enum Offset : u32 { kChcr = 0x00, kMadr = 0x10, kQwc = 0x20, kTadr = 0x30, kAsr0 = 0x40, kAsr1 = 0x50, kSadr = 0x80 };

// CHCR bits.
constexpr u32 kDir = 1u << 0;
constexpr int kModShift = 2;
constexpr int kAspShift = 4;
// ASP is the number of return addresses held in ASR0 and ASR1: 0, 1 or 2.
constexpr u32 kAspMask = 3u << kAspShift;
constexpr u32 kTte = 1u << 6;
constexpr u32 kTie = 1u << 7;
constexpr u32 kStr = 1u << 8;
// The upper half of CHCR mirrors bits 16-31 of the last tag read. The tag id and IRQ bit therefore
// sit at the same positions in CHCR as in a tag, and start() and the chain walkers can tell from
// CHCR whether a leftover block was the last one.
constexpr u32 kTagHalf = 0xFFFF0000u;
constexpr u32 kIrq = 1u << 31;

enum Mode : u32 { kNormal = 0, kChain = 1, kInterleave = 2 };
enum TagId : u32 { kRefe = 0, kCnt = 1, kNext = 2, kRef = 3, kRefs = 4, kCall = 5, kRet = 6, kEnd = 7 };

// D_ENABLEW bit 16 holds every start.
constexpr u32 kHoldStarts = 1u << 16;
// D_CTRL bits 2-3 (MFD) name the memory FIFO's drain; 2 is VIF1.
constexpr u32 kMfdShift = 2;
constexpr u32 kMfdVif1 = 2;
constexpr u32 kPcrChannels = 0x3FF;

constexpr u32 kQwcMask = 0xFFFF;
// Quadword-aligned offset within the 16 KiB scratchpad.
constexpr u32 kSadrMask = 0x3FF0;
// Wraps SADR at 16 KiB after an advance: 0x3FF0 plus one quadword becomes 0.
constexpr u32 kSprWrap = 0x3FFF;
// A chain that never reaches its end tag is cut off here instead of holding the emulation thread.
constexpr u32 kMaxTags = 1'000'000;
// Nor may one start move more than this (64 MiB, twice main memory): a chain of count tags that
// each move a full megabyte would otherwise hold it for minutes before the tag bound ends it.
constexpr u64 kMaxStartQwords = u64{1} << 22;
// The first GIF chains show this many tags; the rest of each is counted on one line.
constexpr u32 kListedGifTags = 16;

// The VU area of the DMA address space: pages of 4 KiB at 0x11000000.
constexpr u32 kVuArea = 0x11000000;
// Leaves out bit 31, which selects the scratchpad, so that bit has to be tested before this mask
// is applied.
constexpr u32 kVuAreaMask = 0x7FFF0000;
// Folds an address into the 32 MiB of main memory and aligns it to a quadword, so higher addresses
// act as mirrors.
constexpr u32 kRamMask = 0x1FFFFF0;

u32 g_ctrl = 0;
u32 g_pcr = 0;
u32 g_sqwc = 0;
u32 g_rbsr = 0;
u32 g_rbor = 0;
u32 g_stadr = 0;
u32 g_enable = 0;
// Not saved: starts held by D_ENABLEW, the memory FIFO drain waiting for its filler, the start
// counts of the statistics line, the tags toIPU has read since its start, and the bounce buffer.
u32 g_start_pending = 0;
// Set while VIF1 still has STR set but run_chain() has returned because the ring was empty.
// finish() of fromSPR clears it and runs the chain again.
bool g_mfifo_waiting = false;
// Survives reset(). It also limits the GIF tag listing to the first two starts of that channel.
u64 g_starts[kChannels] = {};
u32 g_ipu_tags = 0;
// Overwritten by the next delivery that needs a copy, so a receiver must not keep the pointer it
// gets from deliver().
std::vector<u8> g_bounce;

// A DMA address as host memory.
struct Target {
    // Good for one quadword. The next DMA address may lie elsewhere in host memory, so longer runs
    // have to be checked first, as deliver() and gs_to_memory() do.
    u8 *p;
    int code_unit;  // VU code memory that a write changes, else -1
    // Main memory, the one area whose writes are reported to watch_span().
    bool ram;
};

struct Tag {
    u32 qwc;
    u32 id;
    bool irq;
    u32 addr;
};

int channel_of(u32 address);
u32 mode_of(u32 chcr);
u32 tag_id_of(u32 chcr);
bool mfifo_on();
u32 in_ring(u32 address);
Target target(u32 address);
void read_qword(u32 address, u8 *out);
void write_qword(u32 address, const u8 *in, const char *via);
Tag read_tag(Channel &c, u32 address, Reg128 &raw);
bool trace_dma();
void start(int n);
void finish(int n);
void deliver(int n, u32 address, u32 k);
void deliver_ring(Channel &c, u32 k);
void spr_to_ram(int n, u32 k);
void gs_to_memory(Channel &c);
void interleave(int n);
void run_chain(int n);
void spr_chain();
void stop_volume(int n);
void stop_runaway(int n);

// The tags of the first GIF chains of a run, which show how the game feeds path 3: the first
// kListedGifTags of a chain one per line, then how many more the chain had.
struct GifListing {
    u32 seen = 0;
    void tag(const Tag &t, u32 data) {
        if (++seen <= kListedGifTags)
            std::fprintf(stderr, "[dma] gif tag id %u qwc %u addr 0x%08X data 0x%08X\n", t.id, t.qwc, t.addr, data);
    }
    // Printing from the destructor covers every way out of run_chain(). A chain of 20 tags gives
    // 16 lines and then "4 more".
    ~GifListing() {
        if (seen > kListedGifTags)
            std::fprintf(stderr, "[dma] gif chain: %u more tags not listed\n", seen - kListedGifTags);
    }
};

}  // namespace

Channel g_channels[kChannels];

bool owns(u32 address) { return address >= kFirst && address <= kLast; }

u32 read(u32 address) {
    switch (address) {
        case kCtrl: return g_ctrl;
        case kPcr: return g_pcr;
        case kSqwc: return g_sqwc;
        case kRbsr: return g_rbsr;
        case kRbor: return g_rbor;
        case kStadr: return g_stadr;
        default: break;
    }
    const int n = channel_of(address);
    if (n < 0) return 0;
    const Channel &c = g_channels[n];
    const u32 offset = address & 0xFF;
    if (n == kToIpu && trace_dma()) {
        std::fprintf(stderr, "[dma] ch4 read 0x%02X chcr 0x%08X madr 0x%08X qwc %u tadr 0x%08X\n", offset, c.chcr,
                     c.madr, c.qwc, c.tadr);
    }
    switch (offset) {
        case kChcr: return c.chcr;
        case kMadr: return c.madr;
        case kQwc: return c.qwc;
        case kTadr: return c.tadr;
        case kAsr0: return c.asr[0];
        case kAsr1: return c.asr[1];
        case kSadr: return c.sadr;
        default: return 0;
    }
}

// Most registers just store the value; CHCR is the one that sets work going. By the time a CHCR
// write returns, the transfer may already be complete and STR clear again.
void write(u32 address, u32 value) {
    switch (address) {
        case kCtrl: g_ctrl = value; return;
        case kPcr: g_pcr = value; return;
        case kSqwc: g_sqwc = value; return;
        case kRbsr: g_rbsr = value; return;
        case kRbor: g_rbor = value; return;
        case kStadr: g_stadr = value; return;
        default: break;
    }
    const int n = channel_of(address);
    if (n < 0) return;
    Channel &c = g_channels[n];
    switch (address & 0xFF) {
        case kChcr: {
            const bool running = (c.chcr & kStr) != 0;
            // A running channel only takes a stop.
            c.chcr = running ? (c.chcr & ~kStr) | (value & kStr) : value;
            // A stop drops whatever the channel was waiting for: a stall, a held start or the
            // memory FIFO. It does not go through finish(), so no interrupt is raised.
            if ((value & kStr) == 0) {
                c.stalled = 0;
                g_start_pending &= ~(1u << n);
                if (n == kVif1) g_mfifo_waiting = false;
            } else if (!running) {
                // A held channel keeps STR set, so it reads as running, and writing STR again does
                // not start it a second time.
                if (g_enable & kHoldStarts)
                    g_start_pending |= 1u << n;
                else
                    start(n);
            }
            return;
        }
        // Bit 31 would make target() pick the scratchpad. On these two channels MADR names the
        // memory side and SADR the scratchpad side, so the bit is dropped.
        case kMadr: c.madr = (n == kFromSpr || n == kToSpr) ? value & 0x7FFFFFFF : value; return;
        case kQwc: c.qwc = value & kQwcMask; return;
        case kTadr: c.tadr = value; return;
        case kAsr0: c.asr[0] = value; return;
        case kAsr1: c.asr[1] = value; return;
        case kSadr: c.sadr = value & kSadrMask; return;
        default: return;
    }
}

void enable_write(u32 value) {
    const u32 old = g_enable;
    g_enable = value;
    // Only the change of the hold bit from set to clear releases the held starts.
    if ((old & kHoldStarts) == 0 || (value & kHoldStarts) != 0) return;
    for (int n = 0; n < kChannels; ++n) {
        if ((g_start_pending & (1u << n)) == 0) continue;
        g_start_pending &= ~(1u << n);
        // The pending bit is cleared before the start, and a channel that no longer has STR set is
        // skipped.
        if (g_channels[n].chcr & kStr) start(n);
    }
}

// Carries on after a VIF stall. The block that stalled was already handed over in full, so nothing
// is sent twice: a chain goes on with the tag at TADR, while a normal transfer or a chain past its
// last tag just finishes. Calls for a channel that is not stalled do nothing.
void resume(int n) {
    if (n < 0 || n >= kChannels) return;
    Channel &c = g_channels[n];
    if (!c.stalled) return;
    c.stalled = 0;
    if (!c.end_after_stall && mode_of(c.chcr) == kChain) {
        run_chain(n);
        return;
    }
    c.qwc = 0;
    finish(n);
}

// True when every channel selected in D_PCR has its completion bit set in D_STAT. With PCR 0x3 and
// STAT 0x1, bit 1 remains and the result is false; with no channel selected it is true.
bool cpcond0() { return (g_pcr & ~hw::read32(hw::kDmacStat) & kPcrChannels) == 0; }

// Gives the IPU one quadword, or returns false when the channel is stopped or its input has ended.
// In chain mode the tags are read only when the current block is used up, so the position between
// calls lives in MADR, TADR, QWC and end_tag.
bool ipu_pull(u8 *out) {
    Channel &c = g_channels[kToIpu];
    if ((c.chcr & kStr) == 0) return false;
    if (mode_of(c.chcr) == kChain) {
        // A loop, because a tag with a count of 0 that does not end the chain supplies no data and
        // the next one has to be read.
        while (c.qwc == 0) {
            if (c.end_tag) {
                finish(kToIpu);
                return false;
            }
            // The count is kept across calls and starts over in start(), so it bounds the whole
            // chain and not just one pull.
            if (g_ipu_tags >= kMaxTags) {
                stop_runaway(kToIpu);
                return false;
            }
            ++g_ipu_tags;
            Reg128 raw;
            const Tag tag = read_tag(c, c.tadr, raw);
            bool end = false;
            switch (tag.id) {
                case kRefe:
                    c.madr = tag.addr;
                    c.tadr += 16;
                    end = true;
                    break;
                case kCnt:
                    // The data follows the tag and the next tag follows the data: a tag at 0x1000
                    // with a count of 2 has data at 0x1010 and the next tag at 0x1030.
                    c.madr = c.tadr + 16;
                    c.tadr = c.madr + 16 * tag.qwc;
                    break;
                case kNext:
                    c.madr = c.tadr + 16;
                    c.tadr = tag.addr;
                    break;
                case kRef:
                case kRefs:
                    c.madr = tag.addr;
                    c.tadr += 16;
                    break;
                default:  // call, ret and end have no meaning here; they end the input
                    c.madr = c.tadr + 16;
                    end = true;
                    break;
            }
            // An IRQ tag ends the chain when TIE is set, but its own data is still delivered
            // first.
            if (tag.irq && (c.chcr & kTie)) end = true;
            c.end_tag = end ? 1 : 0;
            c.qwc = tag.qwc;
            if (trace_dma()) {
                std::fprintf(stderr, "[dma] ch4 tag id %u qwc %u addr 0x%08X data 0x%08X next 0x%08X end %d\n", tag.id,
                             tag.qwc, tag.addr, c.madr, c.tadr, end ? 1 : 0);
            }
            // An empty last tag leaves no quadword whose delivery would finish the channel, so it
            // finishes here.
            if (tag.qwc == 0 && end) {
                finish(kToIpu);
                return false;
            }
        }
    } else if (c.qwc == 0) {
        finish(kToIpu);
        return false;
    }
    read_qword(c.madr, out);
    c.madr += 16;
    c.qwc -= 1;
    // The channel finishes with its last quadword, so the interrupt is raised before the IPU has
    // used the data this call returns.
    if (c.qwc == 0 && (c.end_tag || mode_of(c.chcr) != kChain)) finish(kToIpu);
    return true;
}

// Takes one quadword from the IPU. False means the channel is stopped or its count is used up, and
// the quadword was not taken.
bool ipu_push(const u8 *in) {
    Channel &c = g_channels[kFromIpu];
    if ((c.chcr & kStr) == 0 || c.qwc == 0) return false;
    write_qword(c.madr, in, "dma:ipu_push");
    c.madr += 16;
    c.qwc -= 1;
    if (c.qwc == 0) finish(kFromIpu);
    return true;
}

// Returns how many quadwords were taken, which may be fewer than n: with 10 offered and a QWC of 4
// it returns 4, and the caller keeps the rest.
u64 ipu_push_many(const u8 *data, u64 n) {
    Channel &c = g_channels[kFromIpu];
    u64 done = 0;
    // The channel is checked again on each pass because finish() clears STR in the middle of the
    // data.
    while (done < n && (c.chcr & kStr) != 0 && c.qwc != 0) {
        const u64 k = std::min<u64>(n - done, c.qwc);
        // Plain RAM without the watch takes the whole run at once.
        if (!g_watch_on && static_cast<u64>(c.madr) + 16 * k <= kRamSize) {
            std::memcpy(g_ram + (c.madr & kRamMask), data + 16 * done, 16 * k);
            c.madr += static_cast<u32>(16 * k);
            c.qwc -= static_cast<u32>(k);
            done += k;
            if (c.qwc == 0) finish(kFromIpu);
            continue;
        }
        if (!ipu_push(data + 16 * done)) break;
        ++done;
    }
    return done;
}

void reset() {
    for (Channel &c : g_channels) c = Channel{};
    g_ctrl = g_pcr = g_sqwc = g_rbsr = g_rbor = g_stadr = g_enable = 0;
    g_start_pending = 0;
    g_mfifo_waiting = false;
    g_ipu_tags = 0;
}

void stats() {
    std::fprintf(stderr, "[dma] starts:");
    for (int n = 0; n < kChannels; ++n)
        std::fprintf(stderr, " ch%d=%llu", n, static_cast<unsigned long long>(g_starts[n]));
    std::fprintf(stderr, "\n");
}

void state(state::Stream &s) {
    s.tag("dmac");
    // Loading works on local copies, and the live channels change only after the checks pass. A
    // section that is refused leaves the controller as it was.
    Channel channels[kChannels];
    std::memcpy(channels, g_channels, sizeof channels);
    s.bytes(channels, sizeof channels);
    // The order here is the order in the saved section and must match the assignments below.
    u32 regs[7] = {g_ctrl, g_pcr, g_sqwc, g_rbsr, g_rbor, g_stadr, g_enable};
    s.bytes(regs, sizeof regs);
    if (s.writing) return;

    for (int n = 0; n < kChannels; ++n) {
        const Channel &c = channels[n];
        // QWC is a 16-bit register, so a larger count cannot come from a running game.
        if (c.qwc > kQwcMask)
            throw std::runtime_error(fmt::format("the DMA section gives channel {} a count of {} quadwords", n, c.qwc));
        if (c.stalled > 1 || c.end_after_stall > 1 || c.end_tag > 1)
            throw std::runtime_error(fmt::format("the DMA section holds a flag of channel {} that is not 0 or 1", n));
    }
    std::memcpy(g_channels, channels, sizeof channels);
    g_ctrl = regs[0];
    g_pcr = regs[1];
    g_sqwc = regs[2];
    g_rbsr = regs[3];
    g_rbor = regs[4];
    g_stadr = regs[5];
    g_enable = regs[6];
    g_start_pending = 0;
    g_ipu_tags = 0;
    const Channel &vif1 = g_channels[kVif1];
    // The wait is worked out again from saved registers: VIF1 is running on the ring, is not
    // stalled, has no block left and its next tag is where fromSPR will write next. This is the
    // condition under which run_chain() stops to wait.
    g_mfifo_waiting = mfifo_on() && (vif1.chcr & kStr) != 0 && !vif1.stalled && vif1.qwc == 0 &&
                      in_ring(vif1.tadr) == in_ring(g_channels[kFromSpr].madr);
}

namespace {

// Gives -1 for an address outside the channel blocks, the controller registers included.
int channel_of(u32 address) {
    const u32 block = address & ~0xFFu;
    for (int n = 0; n < kChannels; ++n) {
        if (kBlocks[n] == block) return n;
    }
    return -1;
}

u32 mode_of(u32 chcr) { return (chcr >> kModShift) & 3; }
u32 tag_id_of(u32 chcr) { return (chcr >> 28) & 7; }

bool mfifo_on() { return ((g_ctrl >> kMfdShift) & 3) == kMfdVif1; }
// RBSR is the mask of the ring's size and RBOR its base. With 0xFFF0 and 0x100000, the address
// 0x110020 folds back to 0x100020.
u32 in_ring(u32 address) { return (address & g_rbsr) | g_rbor; }

// Bit 31 is tested first because it selects the scratchpad whatever the other bits say. In the VU
// area bits 12-15 choose the memory: 0x1100C010 is page 12, so offset 0x10 of VU1 data memory.
Target target(u32 address) {
    if (address & 0x80000000u) return {g_spr + (address & kSadrMask), -1, false};
    if ((address & kVuAreaMask) == kVuArea) {
        const u32 page = (address >> 12) & 15;
        if (page == 0) return {g_vu0_code + (address & 0xFF0), 0, false};
        if (page == 4) return {g_vu0_mem + (address & 0xFF0), -1, false};
        if (page >= 8) {
            // VU1 belongs to the vector-unit thread while it runs.
            drain_vu_thread();
            if (page < 12) return {g_vu1_code + (address & 0x3FF0), 1, false};
            return {g_vu1_mem + (address & 0x3FF0), -1, false};
        }
    }
    return {g_ram + (address & kRamMask), -1, true};
}

void read_qword(u32 address, u8 *out) { std::memcpy(out, target(address).p, 16); }

void write_qword(u32 address, const u8 *in, const char *via) {
    const Target t = target(address);
    std::memcpy(t.p, in, 16);
    // Reported after the copy, so the vector unit's side sees the new code bytes.
    if (t.code_unit >= 0) vu::code_changed(t.code_unit);
    if (t.ram) watch_span(address & kRamMask, 16, via);
}

// Reads a tag quadword; every tag read leaves its upper half in CHCR.
Tag read_tag(Channel &c, u32 address, Reg128 &raw) {
    read_qword(address, raw.b);
    const u32 lo = raw.w[0];
    // Keeps the low half, with the mode, ASP, TTE, TIE and STR, and replaces only the mirrored tag
    // bits.
    c.chcr = (c.chcr & ~kTagHalf) | (lo & kTagHalf);
    // The address keeps bit 31, so a tag can point into the scratchpad.
    return Tag{lo & kQwcMask, (lo >> 28) & 7, (lo & kIrq) != 0, raw.w[1] & ~0xFu};
}

bool trace_dma() {
    static const bool on = os::has_env("PS2_TRACE_DMA");
    return on;
}

// Expects STR to be set already. Each path ends in finish(), in a stall, in the memory FIFO's wait
// or with the IPU in charge.
void start(int n) {
    Channel &c = g_channels[n];
    c.stalled = 0;
    const u32 id = tag_id_of(c.chcr);
    // Used by ipu_pull(): QWC left non-zero with the last tag's id in CHCR means this block ends
    // the chain. CHCR 0x70000105 has id 7, so the input stops after QWC quadwords.
    c.end_tag = (c.qwc != 0 && (id == kRefe || id == kEnd || ((c.chcr & kTie) && (c.chcr & kIrq)))) ? 1 : 0;
    g_starts[n] += 1;
    if (trace_dma()) {
        std::fprintf(stderr,
                     "[dma] ch%d chcr 0x%08X madr 0x%08X qwc %u tadr 0x%08X thread %d%s ctrl 0x%X rbsr 0x%X rbor 0x%X "
                     "pcr 0x%X enable 0x%X\n",
                     n, c.chcr, c.madr, c.qwc, c.tadr, kernel::current_thread(),
                     kernel::in_handler() ? " (handler)" : "", g_ctrl, g_rbsr, g_rbor, g_pcr, g_enable);
    }

    const u32 mode = mode_of(c.chcr);
    switch (n) {
        case kSif0:
        case kSif1:
        case kSif2:
            // The SIF's traffic goes through system calls; its channels only report completion.
            finish(n);
            return;
        case kFromIpu:
            // Without a count ipu_push() would take nothing and the channel would never finish.
            if (c.qwc == 0) {
                finish(n);
                return;
            }
            [[fallthrough]];
        case kToIpu:
            if (n == kToIpu) g_ipu_tags = 0;
            ipu::dma_started(n);
            return;
        default: break;
    }
    if (mode == kChain) {
        if (n == kFromSpr)
            spr_chain();
        else
            run_chain(n);
        return;
    }
    if (mode == kInterleave && (n == kFromSpr || n == kToSpr)) {
        interleave(n);
        return;
    }
    // Normal mode; interleave on a channel without it and mode 3 behave the same.
    if (n == kFromSpr) {
        // spr_to_ram() advances SADR but not MADR, so MADR is moved on here.
        spr_to_ram(n, c.qwc);
        c.madr += 16 * c.qwc;
        if (mfifo_on()) c.madr = in_ring(c.madr);
        c.qwc = 0;
        finish(n);
        return;
    }
    // DIR clear on VIF1 means the data flows from the GS to memory.
    if (n == kVif1 && (c.chcr & kDir) == 0)
        gs_to_memory(c);
    else
        deliver(n, c.madr, c.qwc);
    c.madr += 16 * c.qwc;
    c.qwc = 0;
    if ((n == kVif0 || n == kVif1) && vif::stalled(n)) {
        c.stalled = 1;
        // Normal mode has no tag to go on with, so resume() only has to finish the channel.
        c.end_after_stall = 1;
        return;
    }
    finish(n);
}

void finish(int n) {
    Channel &c = g_channels[n];
    if (trace_dma() && n <= kToIpu)
        std::fprintf(stderr, "[dma] ch%d done chcr 0x%08X tadr 0x%08X madr 0x%08X\n", n, c.chcr, c.tadr, c.madr);
    // STR goes first, so whatever the interrupt sets off sees the channel stopped.
    c.chcr &= ~kStr;
    if (n == kVif1) gif::vif1_idle();
    hw::dmac_raise(static_cast<u32>(n));
    if (n == kFromSpr && g_mfifo_waiting) {
        const Channel &vif1 = g_channels[kVif1];
        if ((vif1.chcr & kStr) && !vif1.stalled) {
            // Cleared before the call because run_chain() sets it again if the drain catches up
            // once more.
            g_mfifo_waiting = false;
            run_chain(kVif1);
        }
    }
}

// Sends k quadwords to the channel's receiver in one call. MADR is left alone, so callers advance
// it themselves; for toSPR it does advance SADR.
void deliver(int n, u32 address, u32 k) {
    if (k == 0) return;
    const u64 bytes = 16ull * k;
    const Target t = target(address);
    const bool vu_area = (address & 0x80000000u) == 0 && (address & kVuAreaMask) == kVuArea;
    // Bytes up to the end of the memory the address lies in. At 0x80003FF0 only 16 are left, so a
    // block of two quadwords takes the copy below and its second one comes from scratchpad offset
    // 0.
    const u64 left = (address & 0x80000000u) ? 0x4000 - (address & 0x3FFF) : kRamSize - (address & kRamMask);
    const u8 *data = t.p;
    // toSPR may read the scratchpad it writes, and data that runs off the end of its memory or
    // lies in the VU area wraps quadword by quadword: those go through a copy.
    if (n == kToSpr || vu_area || bytes > left) {
        g_bounce.resize(bytes);
        for (u32 i = 0; i < k; ++i) read_qword(address + 16 * i, g_bounce.data() + 16 * i);
        data = g_bounce.data();
    }
    switch (n) {
        case kVif0: vif::transfer(0, data, k); return;
        case kVif1: vif::transfer(1, data, k); return;
        case kGif: gif::transfer(3, data, k); return;
        case kToSpr: {
            Channel &c = g_channels[kToSpr];
            for (u32 i = 0; i < k; ++i) std::memcpy(g_spr + ((c.sadr + 16 * i) & kSadrMask), data + 16 * i, 16);
            c.sadr = (c.sadr + 16 * k) & kSprWrap;
            return;
        }
        default: std::fprintf(stderr, "[dma] channel %d data (%u qwords) not handled\n", n, k); return;
    }
}

// VIF1 draining the memory FIFO: the data is sent in pieces that stop at the end of the ring.
void deliver_ring(Channel &c, u32 k) {
    const u32 begin = c.madr;
    u32 left = k;
    while (left != 0) {
        // The masked complement is the distance to the ring's last quadword. With RBSR 0xFFF0 and
        // MADR 0x10FFE0 it is 0x10, which gives 1 + 1 = 2 quadwords before the wrap.
        const u32 piece = std::min(left, ((g_rbsr & ~c.madr) >> 4) + 1);
        deliver(kVif1, c.madr, piece);
        c.madr = in_ring(c.madr + 16 * piece);
        left -= piece;
    }
    // Computed from the start address, so an empty block still leaves MADR folded into the ring.
    c.madr = in_ring(begin + 16 * k);
}

void spr_to_ram(int n, u32 k) {
    Channel &c = g_channels[n];
    const bool ring = mfifo_on();
    for (u32 i = 0; i < k; ++i) {
        u32 destination = c.madr + 16 * i;
        // Folded for each quadword, so a block can wrap in its middle.
        if (ring) destination = in_ring(destination);
        write_qword(destination, g_spr + ((c.sadr + 16 * i) & kSadrMask), "dma:spr_to_ram");
    }
    c.sadr = (c.sadr + 16 * k) & kSprWrap;
}

// VIF1 in the other direction: GS image data into memory, read in runs of quadwords that lie
// back to back in host memory.
void gs_to_memory(Channel &c) {
    u32 i = 0;
    while (i < c.qwc) {
        const u32 address = c.madr + 16 * i;
        const Target first = target(address);
        u32 run = 1;
        // Compares host addresses, so a run ends where the DMA address wraps or crosses into
        // another memory. The addresses are compared as integers because the two pointers may
        // belong to different arrays.
        while (i + run < c.qwc && reinterpret_cast<std::uintptr_t>(target(address + 16 * run).p) ==
                                      reinterpret_cast<std::uintptr_t>(first.p) + 16 * run) {
            ++run;
        }
        gs::read_image(first.p, run);
        if (first.code_unit >= 0) vu::code_changed(first.code_unit);
        if (first.ram) watch_span(address & kRamMask, 16 * run, "dma:gs_read_image");
        i += run;
    }
}

// D_SQWC: blocks of `t` quadwords with `s` quadwords skipped after each.
void interleave(int n) {
    Channel &c = g_channels[n];
    const u32 t = (g_sqwc >> 16) & 0xFF;
    const u32 s = g_sqwc & 0xFF;
    const auto step = [&](u32 k) {
        if (n == kToSpr)
            deliver(n, c.madr, k);
        else
            spr_to_ram(n, k);
        c.madr += (k + s) * 16;
        if (n == kFromSpr && mfifo_on()) c.madr = in_ring(c.madr);
    };
    // A block size of 0 would never reduce the remainder, so everything moves as one block.
    if (t == 0) {
        step(c.qwc);
    } else {
        for (u32 remaining = c.qwc; remaining != 0;) {
            const u32 k = std::min(remaining, t);
            step(k);
            remaining -= k;
        }
    }
    c.qwc = 0;
    finish(n);
}

// Walks a chain from TADR until an end, a stall, an empty ring or one of the bounds. It is also
// the way back in from resume() and from finish() of fromSPR, so TADR, ASP and the return
// addresses must be up to date in the channel whenever it returns.
void run_chain(int n) {
    Channel &c = g_channels[n];
    const bool ring = n == kVif1 && mfifo_on();
    const bool vif = n == kVif0 || n == kVif1;

    // A block the game left in QWC when it started the chain goes first.
    if (c.qwc != 0) {
        const u32 id = tag_id_of(c.chcr);
        const bool ends = id == kRefe || id == kEnd || ((c.chcr & kTie) && (c.chcr & kIrq));
        // Blocks of count and end tags lie in the ring behind their tag; the other kinds of tag
        // point to data elsewhere, which must not be folded.
        if (ring && (id == kCnt || id == kEnd)) {
            deliver_ring(c, c.qwc);
        } else {
            deliver(n, c.madr, c.qwc);
            c.madr += 16 * c.qwc;
        }
        c.qwc = 0;
        if (vif && vif::stalled(n)) {
            c.stalled = 1;
            c.end_after_stall = ends ? 1 : 0;
            return;
        }
        if (ends) {
            finish(n);
            return;
        }
    }

    const bool tte = (c.chcr & kTte) != 0;
    const bool tie = (c.chcr & kTie) != 0;
    static const std::string trace1 = os::env("PS2_TRACE_DMA1");
    GifListing listing;
    u64 moved = 0;
    for (u32 tags = 0; tags < kMaxTags; ++tags) {
        // Checked before the tag is read, since at this address fromSPR has not yet written one.
        if (ring && in_ring(c.tadr) == in_ring(g_channels[kFromSpr].madr)) {
            // The drain has caught up with fromSPR; the next fromSPR finish continues it.
            g_mfifo_waiting = true;
            return;
        }
        const u32 tag_address = c.tadr;
        Reg128 raw;
        const Tag tag = read_tag(c, tag_address, raw);
        const u32 next = tag_address + 16;
        // With TTE the upper two words of the tag go to the VIF as codes ahead of the tag's data.
        if (tte && vif) vif::transfer_words(n, &raw.w[2], 2);
        // toSPR stores the whole tag quadword in front of its data.
        if (tte && n == kToSpr) {
            std::memcpy(g_spr + (c.sadr & kSadrMask), raw.b, 16);
            c.sadr = (c.sadr + 16) & kSprWrap;
        }

        bool ends = false;
        switch (tag.id) {
            case kRefe:
                c.madr = tag.addr;
                c.tadr = next;
                ends = true;
                break;
            case kCnt:
                c.madr = next;
                c.tadr = next + 16 * tag.qwc;
                break;
            case kNext:
                c.madr = next;
                c.tadr = tag.addr;
                break;
            case kRef:
            case kRefs:
                c.madr = tag.addr;
                c.tadr = next;
                break;
            case kCall: {
                c.madr = next;
                c.tadr = tag.addr;
                const u32 asp = (c.chcr & kAspMask) >> kAspShift;
                u32 new_asp = 2;
                // Saves the address behind this tag's data, where the matching return goes on: the
                // first call uses ASR0, a nested one ASR1. With both in use the jump is still
                // made, but nothing is saved and ASP stays 2.
                if (asp < 2) {
                    c.asr[asp] = next + 16 * tag.qwc;
                    new_asp = asp + 1;
                }
                c.chcr = (c.chcr & ~kAspMask) | (new_asp << kAspShift);
                break;
            }
            case kRet: {
                c.madr = next;
                // ASP 3 is never pushed; taken as a full stack, so the pop stays inside it.
                const u32 asp = std::min<u32>((c.chcr & kAspMask) >> kAspShift, 2);
                // A return with nothing on the stack ends the chain. In either case the data
                // behind the return tag is sent first.
                if (asp == 0) {
                    ends = true;
                } else {
                    c.tadr = c.asr[asp - 1];
                    c.chcr = (c.chcr & ~kAspMask) | ((asp - 1) << kAspShift);
                }
                break;
            }
            default:  // end
                c.madr = next;
                ends = true;
                break;
        }

        const bool ring_data = ring && (tag.id == kCnt || tag.id == kEnd);
        if (ring) {
            if (ring_data) {
                c.madr = in_ring(c.madr);
                // Worked out again from the folded MADR, because the tag may be the last quadword
                // of the ring and its data then begins at the base.
                if (tag.id == kCnt) c.tadr = c.madr + 16 * tag.qwc;
            }
            c.tadr = in_ring(c.tadr);
        } else if (n == kGif && g_starts[kGif] <= 2) {
            listing.tag(tag, c.madr);
        }
        if (n == kVif1 && !trace1.empty()) {
            std::fprintf(stderr, "[dma] ch1 tag at 0x%08X id %u qwc %u irq %d addr 0x%08X next 0x%08X\n", tag_address,
                         tag.id, tag.qwc, tag.irq ? 1 : 0, tag.addr, c.tadr);
            // The value "2" also prints the data of blocks of up to 12 quadwords.
            if (trace1[0] == '2' && tag.qwc <= 12) {
                for (u32 i = 0; i < tag.qwc; ++i) {
                    const u32 a = ring_data ? in_ring(c.madr + 16 * i) : c.madr + 16 * i;
                    Reg128 q;
                    read_qword(a, q.b);
                    std::fprintf(stderr, "[dma1-data] %08X: %08X %08X %08X %08X | %g %g %g %g\n", a, q.w[0], q.w[1],
                                 q.w[2], q.w[3], q.f[0], q.f[1], q.f[2], q.f[3]);
                }
            }
        }

        moved += tag.qwc;
        // Tested before delivery, so the block that would cross the limit is not sent. With counts
        // of 65535, 64 tags fit and the 65th stops the transfer.
        if (moved > kMaxStartQwords) {
            stop_volume(n);
            return;
        }
        if (ring_data) {
            deliver_ring(c, tag.qwc);
        } else {
            deliver(n, c.madr, tag.qwc);
            c.madr += 16 * tag.qwc;
        }

        const bool stop = ends || (tag.irq && tie);
        // The stall comes before the end test: even a chain's last block has to be accepted before
        // the channel may finish. end_after_stall remembers which of the two resume() should do.
        if (vif && vif::stalled(n)) {
            c.stalled = 1;
            c.end_after_stall = stop ? 1 : 0;
            return;
        }
        if (stop) {
            c.qwc = 0;
            finish(n);
            return;
        }
    }
    stop_runaway(n);
}

// fromSPR in chain mode: the tags lie in the scratchpad and name where each block goes.
void spr_chain() {
    Channel &c = g_channels[kFromSpr];
    const bool tie = (c.chcr & kTie) != 0;
    const bool ring = mfifo_on();
    if (c.qwc != 0) {
        const u32 id = tag_id_of(c.chcr);
        // A leftover block starts at SADR itself, with no tag in front of it.
        spr_to_ram(kFromSpr, c.qwc);
        c.madr += 16 * c.qwc;
        if (ring) c.madr = in_ring(c.madr);
        c.qwc = 0;
        if (id == kEnd || (tie && (c.chcr & kIrq))) {
            finish(kFromSpr);
            return;
        }
    }
    u64 moved = 0;
    for (u32 tags = 0; tags < kMaxTags; ++tags) {
        Reg128 raw;
        // The tag is read at SADR, not TADR, and SADR then steps to the data. With SADR 0x100 and
        // a count of 3 the data starts at 0x110, and spr_to_ram() leaves SADR at 0x140, the next
        // tag.
        std::memcpy(raw.b, g_spr + (c.sadr & kSadrMask), 16);
        c.sadr = (c.sadr + 16) & kSprWrap;
        c.chcr = (c.chcr & ~kTagHalf) | (raw.w[0] & kTagHalf);
        const u32 id = (raw.w[0] >> 28) & 7;
        const u32 k = raw.w[0] & kQwcMask;
        c.madr = raw.w[1];
        moved += k;
        if (moved > kMaxStartQwords) {
            stop_volume(kFromSpr);
            return;
        }
        spr_to_ram(kFromSpr, k);
        c.madr += 16 * k;
        if (ring) c.madr = in_ring(c.madr);
        // Only an end tag, or an IRQ tag with TIE, stops the chain; every other id just moves its
        // block and goes on.
        if (id == kEnd || (tie && (raw.w[0] & kIrq))) {
            finish(kFromSpr);
            return;
        }
    }
    stop_runaway(kFromSpr);
}

// A start that would move more than kMaxStartQwords ends as a runaway chain does; said once a run.
void stop_volume(int n) {
    static bool said = false;
    if (!said) {
        said = true;
        fmt::print(stderr,
                   "[dma] channel {} would move more than {} MiB in one start; the transfer ends there (said once).\n",
                   n, (kMaxStartQwords * 16) >> 20);
    }
    // The count is cleared so no block is left over, and finish() still raises the interrupt, so a
    // game waiting for the channel is not left hanging.
    g_channels[n].qwc = 0;
    finish(n);
}

// Called when kMaxTags tags were read without an end, by run_chain(), spr_chain() and ipu_pull().
// A chain whose tag points back to itself with a count of 0 ends up here, as it never reaches the
// volume limit.
void stop_runaway(int n) {
    fmt::print(stderr,
               "[dma] channel {} read {} tags without reaching the end of its chain; the transfer ends there.\n", n,
               kMaxTags);
    g_channels[n].qwc = 0;
    finish(n);
}

}  // namespace

}  // namespace ps2::dmac

namespace ps2 {

// BC0T and BC0F of generated code.
bool cpcond0(Cpu &) { return dmac::cpcond0(); }

}  // namespace ps2
