// The two VIFs: the command streams that the game sends to the vector units. VIF0 feeds VU0;
// VIF1 feeds VU1 and the GIF's path 2.
//
// While the vector-unit thread runs, VIF1 is processed twice: the emulation thread posts every
// word and every register write to the vu ring and at once makes a dry run over the same words on
// its own copy of the registers (MARK, the path 3 mask, interrupts, stalls, and the SIGNAL, FINISH
// and LABEL writes inside DIRECT data), while the vector-unit thread makes the real run on a
// second copy. Both copies see the same words and writes in the same order, so they stay in step.
#include "vif.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "dmac.hpp"
#include "gif.hpp"
#include "hw.hpp"
#include "ps2/vu.hpp"
#include "queue.hpp"
#include "state.hpp"
#include "vif_unpack.hpp"

namespace ps2::vif {

namespace {

namespace queue = gs::queue;

// One VIF's registers and the part of its command stream not yet consumed. `pending` starts at a
// command word: either a command whose data has not fully arrived, or the words held back by a
// stall. `dbf` and `stalled` live outside `stat`; read() merges them into the STAT value it
// returns.
struct VifUnit {
    u32 stat = 0;
    u32 err = 0;
    u32 mark = 0;
    u32 cycle = 0;
    u32 mode = 0;
    u32 num = 0;
    u32 mask = 0;
    u32 code = 0;
    u32 itops = 0;
    u32 base = 0;
    u32 ofst = 0;
    u32 tops = 0;
    u32 itop = 0;
    u32 top = 0;
    u32 row[4] = {};
    u32 col[4] = {};
    bool dbf = false;
    bool stalled = false;
    std::vector<u32> pending;
};

struct Entry {
    u32 command = 0;
    u32 words = 0;
    u64 position = 0;
};

// A diagnostic trail. `next` counts commands without wrapping at 8, so `entries[next % 8]` is the
// oldest slot. `received` counts the words accepted since the reset, from which stream positions
// are worked out.
struct History {
    Entry entries[8];
    u32 next = 0;
    u64 received = 0;
    u64 unknown = 0;
};

constexpr const char *kLabel[3] = {"vif0", "vif1", "vif1/vu"};
// A stalled unit makes its DMA channel pause only once it holds more pending words than this.
constexpr u32 kFifoWords[2] = {16, 32};
// Byte offsets into code memory wrap with this mask, at 4 KB for VU0 and 16 KB for VU1. kDataMask
// does the same for data memory but counts quadwords: 256 and 1024 of them.
constexpr u32 kCodeMask[2] = {0xFFF, 0x3FFF};
constexpr u32 kDataMask[2] = {0xFF, 0x3FF};

// STAT bits.
constexpr u32 kStatMrk = 1u << 6;
constexpr u32 kStatDbf = 1u << 7;
constexpr u32 kStatVis = 1u << 10;
constexpr u32 kStatInt = 1u << 11;
constexpr u32 kStatFdr = 1u << 23;
// The lowest bit of the FIFO count field. read() reports a count of 1 while FDR is set, instead of
// tracking a real FIFO.
constexpr u32 kStatFqc = 1u << 28;
constexpr u32 kStatStallBits = 0x3F00;  // bits 8-13, cleared by STC

// A command word's fields.
constexpr u32 kInterrupt = 1u << 31;
u32 cmd_of(u32 w) { return (w >> 24) & 0x7F; }
u32 imm_of(u32 w) { return w & 0xFFFF; }
u32 num_field(u32 w) { return (w >> 16) & 0xFF; }
// Covers 0x60-0x7F. The low five bits of these commands select masking and the data format, so
// they cannot have a single case in the switches.
bool is_unpack(u32 cmd) { return (cmd & 0x60) == 0x60; }

// A state record may hold one command with its data (at most 262,145 words) and one paused DMA
// piece besides.
constexpr u32 kMaxPendingWords = 1u << 20;

// g_units belongs to the emulation side. g_vu_side is the second VIF1 copy, which side_of() hands
// out only to the vector-unit thread.
VifUnit g_units[2];
VifUnit g_vu_side;
History g_hist[3];
// Only the emulation side counts here, so a VIF1 command that is run twice is counted once.
// reset() leaves the counts alone.
u64 g_commands[2][128];
// Target of the dry run's UNPACKs: 1024 quadwords, the size that the 0x3FF mask in run_unpack()
// can reach. What lands here is never used.
alignas(16) u8 g_dry_run[16384];

// The record, history and powers of the caller's side of a unit.
struct Side {
    int unit;
    VifUnit &u;
    History &h;
    int history;
    bool executes;  // starts programs, writes VU memory, sends DIRECT to the GIF
    bool emulation; // counts commands and raises interrupts
};

// Picks the copy by the calling thread, where role 1 is the vector-unit thread. The emulation
// thread's VIF1 executes only while that thread is inactive; otherwise it makes the dry run. VIF0
// has no second copy and executes in either case.
Side side_of(int unit) {
    if (unit == 0) return {0, g_units[0], g_hist[0], 0, true, queue::role() != 1};
    if (queue::role() == 1) return {1, g_vu_side, g_hist[2], 2, true, false};
    return {1, g_units[1], g_hist[1], 1, !queue::vu_active(), true};
}

// Also decides what counts as a command: known() rejects a word when this returns "unknown". A new
// command needs a name here, and a size in data_words() if it carries data, or the stream loses
// its place.
const char *name_of(u32 w) {
    const u32 cmd = cmd_of(w);
    if (is_unpack(cmd)) return "UNPACK";
    switch (cmd) {
        case 0x00: return "NOP";
        case 0x01: return "STCYCL";
        case 0x02: return "OFFSET";
        case 0x03: return "BASE";
        case 0x04: return "ITOP";
        case 0x05: return "STMOD";
        case 0x06: return "MSKPATH3";
        case 0x07: return "MARK";
        case 0x10: return "FLUSHE";
        case 0x11: return "FLUSH";
        case 0x13: return "FLUSHA";
        case 0x14: return "MSCAL";
        case 0x15: return "MSCALF";
        case 0x17: return "MSCNT";
        case 0x20: return "STMASK";
        case 0x30: return "STROW";
        case 0x31: return "STCOL";
        case 0x4A: return "MPG";
        case 0x50: return "DIRECT";
        case 0x51: return "DIRECTHL";
        default: return "unknown";
    }
}

bool known(u32 w) { return std::strcmp(name_of(w), "unknown") != 0; }

// Data words that follow a command word.
u64 data_words(u32 w, const VifUnit &u) {
    // The size of an UNPACK depends on the current CYCLE, so this may be asked only after all
    // earlier commands have executed.
    const u32 cmd = cmd_of(w);
    if (is_unpack(cmd)) return unpack_words(w, u.cycle);
    switch (cmd) {
        case 0x20: return 1;
        case 0x30:
        case 0x31: return 4;
        // Each microcode instruction is two words, so a count of 0 stands for 256 instructions, or
        // 512 words.
        case 0x4A: return 2ull * (num_field(w) == 0 ? 256 : num_field(w));
        case 0x50:
        // An immediate of 0 stands for 65536 quadwords, or 262,144 data words, which is the
        // longest command there is.
        case 0x51: return 4ull * (imm_of(w) == 0 ? 65536 : imm_of(w));
        default: return 0;
    }
}

// Limits the output, since a lost stream can produce unknown words without end: the first gets a
// full account, the next four one line each, and later ones only a total at certain powers of ten.
void report_unknown(const Side &s, u32 w, u64 position) {
    History &h = s.h;
    const char *label = kLabel[s.history];
    const u64 n = ++h.unknown;
    if (n == 1) {
        float f;
        std::memcpy(&f, &w, 4);
        std::fprintf(stderr,
                     "[%s] lost the stream at word %llu: 0x%08X is not a command (as a float: %g). The commands "
                     "before it, oldest first:\n",
                     label, static_cast<unsigned long long>(position), w, static_cast<double>(f));
        if (h.next == 0) {
            std::fprintf(stderr, "[%s]   (none: it is the first command since the reset)\n", label);
        } else {
            // With 10 commands recorded, this prints numbers 3 to 9 from slots 3 to 7, 0 and 1.
            const u32 shown = std::min<u32>(h.next, 7);
            for (u32 k = h.next - shown; k < h.next; ++k) {
                const Entry &e = h.entries[k % 8];
                std::fprintf(stderr, "[%s]   word %llu: 0x%08X %s, %u data words\n", label,
                             static_cast<unsigned long long>(e.position), e.command, name_of(e.command), e.words);
            }
        }
        // History 2 belongs to the vector-unit thread, whose words come from the ring, so the DMA
        // channel's present state says nothing about them.
        if (s.history < 2) {
            const u32 base = 0x10008000u + 0x1000u * static_cast<u32>(s.unit);
            const u32 chcr = dmac::read(base);
            std::fprintf(stderr,
                         "[%s]   DMA channel %d now: CHCR 0x%08X (last tag id %u) MADR 0x%08X QWC %u TADR 0x%08X; the "
                         "data may also have come through the direct FIFO port\n",
                         label, s.unit, chcr, (chcr >> 28) & 7, dmac::read(base + 0x10), dmac::read(base + 0x20),
                         dmac::read(base + 0x30));
        }
    } else if (n <= 5) {
        std::fprintf(stderr, "[%s] unknown command 0x%08X at word %llu\n", label, w,
                     static_cast<unsigned long long>(position));
        if (n == 5) std::fprintf(stderr, "[%s] more unknown commands are counted, not printed\n", label);
    }
    if (n == 100 || n == 10000 || n == 1000000 || n == 100000000)
        std::fprintf(stderr, "[%s] %llu unknown commands so far\n", label, static_cast<unsigned long long>(n));
}

// MSCAL, MSCALF and MSCNT: the double buffer turns over (VIF1) and the program starts.
void start_program(const Side &s, u32 cmd, u32 imm) {
    VifUnit &u = s.u;
    if (s.unit == 0) {
        u.itop = u.itops;
        // The immediate counts 8-byte instructions, hence the factor 8. MSCNT ignores it and goes
        // on from the address where the last program stopped.
        if (s.executes) vu::run(0, cmd == 0x17 ? vu::tpc(0) : imm * 8);
        return;
    }
    // TOP must take TOPS before the flip, so that the program reads the buffer just filled while
    // later UNPACKs fill the other. With BASE 0x10, OFST 0x100 and DBF clear, TOPS is 0x10: the
    // program gets TOP 0x10 and TOPS becomes 0x110. The next start gets 0x110 and TOPS returns to
    // 0x10.
    u.top = u.tops;
    u.itop = u.itops;
    u.dbf = !u.dbf;
    u.tops = u.base + (u.dbf ? u.ofst : 0);
    // The dry run leaves only after the registers have turned over; leaving earlier would let the
    // two VIF1 copies drift apart.
    if (!s.executes) return;
    vu::set_tops(u.top, u.itop);
    vu::run(1, cmd == 0x17 ? vu::tpc(1) : imm * 8);
}

// Compares before it copies, so that uploading the same program again does not report a code
// change. A real change is reported once, after the last instruction is in place.
void load_microcode(const Side &s, u32 w, const u32 *data) {
    u8 *code = s.unit == 0 ? g_vu0_code : g_vu1_code;
    const u32 mask = kCodeMask[s.unit];
    const u32 n = num_field(w) == 0 ? 256 : num_field(w);
    bool changed = false;
    for (u32 k = 0; k < n; ++k) {
        // The upload wraps at the end of code memory: on VU1 instruction 0x7FF goes to byte 0x3FF8
        // and the one after it to byte 0.
        u8 *at = code + (((imm_of(w) + k) * 8) & mask);
        if (std::memcmp(at, data + 2 * k, 8) != 0) {
            std::memcpy(at, data + 2 * k, 8);
            changed = true;
        }
    }
    if (changed) vu::code_changed(s.unit);
}

void run_unpack(const Side &s, u32 w, const u32 *data) {
    VifUnit &u = s.u;
    u8 *mem;
    u32 qmask = kDataMask[s.unit];
    if (s.executes) {
        mem = s.unit == 0 ? g_vu0_mem : g_vu1_mem;
    } else {
        // The dry run keeps ROW in step with the difference modes, into scratch memory.
        if (u.mode < 2) {
            // Modes 0 and 1 do not alter ROW, so the dry run has nothing to work out beyond NUM
            // ending at 0.
            u.num = 0;
            return;
        }
        mem = g_dry_run;
        qmask = 0x3FF;
    }
    // unpack() works on a copy of the registers. ROW is the only one it can change, in modes 2 and
    // 3, so only ROW is copied back.
    UnpackRegs r;
    r.cycle = u.cycle;
    r.mode = u.mode;
    r.mask = u.mask;
    std::memcpy(r.row, u.row, 16);
    std::memcpy(r.col, u.col, 16);
    u32 start = w & 0x3FF;
    // Bit 15 makes the address relative to the double buffer, on VIF1 only: immediate 0x8004 with
    // TOPS 0x110 starts at quadword 0x114. A sum past the end of memory is wrapped by the mask
    // during the writes.
    if (s.unit == 1 && (w & 0x8000)) start += u.tops;
    unpack(w, start, r, data, mem, qmask);
    std::memcpy(u.row, r.row, 16);
    u.num = 0;
}

// Carries out one command. `data` must already hold all the words that data_words() gives for it.
// The interrupt bit is not handled here but in run(), after the command's effects are in place.
void execute(const Side &s, u32 w, const u32 *data) {
    VifUnit &u = s.u;
    const u32 cmd = cmd_of(w);
    const u32 imm = imm_of(w);
    if (is_unpack(cmd)) {
        run_unpack(s, w, data);
        return;
    }
    switch (cmd) {
        case 0x01: u.cycle = imm; break;
        case 0x02:
            // OFFSET also restarts the double buffer at BASE. A BASE command by itself leaves TOPS
            // alone until the next program start, OFFSET or unit reset.
            u.ofst = imm & 0x3FF;
            u.dbf = false;
            u.tops = u.base;
            break;
        case 0x03: u.base = imm & 0x3FF; break;
        case 0x04: u.itops = imm & 0x3FF; break;
        case 0x05: u.mode = imm & 3; break;
        case 0x06: gif::set_path3_masked((imm & 0x8000) != 0); break;
        case 0x07:
            u.mark = imm;
            u.stat |= kStatMrk;
            // The dry run sets MARK and its flag as well, but only the executing side passes the
            // value on, so it is passed once per command.
            if (s.unit == 1 && s.executes) gif::hud_mark(imm);
            break;
        case 0x14:
        case 0x15:
        case 0x17: start_program(s, cmd, imm); break;
        case 0x20: u.mask = data[0]; break;
        case 0x30: std::memcpy(u.row, data, 16); break;
        case 0x31: std::memcpy(u.col, data, 16); break;
        case 0x4A:
            if (s.executes) load_microcode(s, w, data);
            break;
        case 0x50:
        case 0x51: {
            const u32 q = imm == 0 ? 65536 : imm;
            const u8 *bytes = reinterpret_cast<const u8 *>(data);
            // The dry run only looks for signal writes in the data, so the emulation thread learns
            // of them without waiting for the real transfer.
            if (s.executes)
                gif::transfer(2, bytes, q);
            else
                gif::scan_signals(2, bytes, q);
            break;
        }
        default: break;  // NOP and the FLUSHes: programs and transfers finish within their command
    }
}

// The interpreter: consumes whole commands from `words` and returns how many words it took.
u64 run(const Side &s, const u32 *words, u64 count, u64 position) {
    // Stops at the end of the words, at a command whose data is incomplete, or after a command
    // that stalls the unit. The caller must keep the words from the returned index on and offer
    // them again first.
    VifUnit &u = s.u;
    u64 i = 0;
    while (i < count && !u.stalled) {
        const u32 w = words[i];
        // An unknown word is stepped over by itself, without entering the history or the counts,
        // and its interrupt bit has no effect.
        if (!known(w)) {
            report_unknown(s, w, position + i);
            ++i;
            continue;
        }
        const u32 cmd = cmd_of(w);
        const u64 need = data_words(w, u);
        // The command word is left unconsumed with its data, so the whole command is decoded again
        // once more words arrive. Until then CODE and NUM already show the waiting command.
        if (count - i < 1 + need) {
            u.code = w;
            if (is_unpack(cmd)) u.num = s.unit == 1 && num_field(w) == 0 ? 256 : num_field(w);
            return i;
        }
        Entry &e = s.h.entries[s.h.next++ % 8];
        e.command = w;
        e.words = static_cast<u32>(need);
        e.position = position + i;
        u.code = w;
        if (s.emulation) ++g_commands[s.unit][cmd];
        execute(s, w, words + i + 1);
        i += 1 + need;
        // Bit 0 of ERR masks the interrupt and with it the stall. The index is already past the
        // command, so after a stall the stream goes on with the next one. MARK raises the
        // interrupt but does not stall.
        if ((w & kInterrupt) && (u.err & 1) == 0) {
            u.stat |= kStatInt;
            if (cmd != 0x07) {
                u.stat |= kStatVis;
                u.stalled = true;
            }
            if (s.emulation) hw::intc_raise(s.unit == 0 ? 4 : 5);
        }
    }
    return i;
}

// Runs the interpreter over the pending words and drops those it consumed.
void run_pending(const Side &s) {
    VifUnit &u = s.u;
    std::vector<u32> words;
    words.swap(u.pending);
    // `pending` is the tail of everything received, so its first word's position is the
    // difference: with 100 words received and 10 pending, it is word 90.
    const u64 consumed = run(s, words.data(), words.size(), s.h.received - words.size());
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(consumed));
    u.pending.swap(words);
}

void clear(VifUnit &u) {
    u = VifUnit{};
}

void apply_write(const Side &s, u32 offset, u32 value) {
    VifUnit &u = s.u;
    // Registers lie 16 bytes apart, and a write to an offset between them or from 0x180 up is
    // ignored. Those without a case below, such as CYCLE, are read-only here and change through
    // commands.
    if ((offset & 0xF) != 0 || offset >= 0x180) return;
    switch (offset) {
        case 0x00:
            if (s.unit == 1) u.stat = (u.stat & ~kStatFdr) | (value & kStatFdr);
            return;
        case 0x10:
            // The reset drops the waiting words and any stall but keeps CYCLE, MODE, MASK, ROW,
            // COL, BASE, OFST and ITOPS. As it comes before the stall cancel, a value of 9 finds
            // no stall left to resume from.
            if (value & 1) {
                u.stat = u.err = u.mark = u.num = u.code = u.itop = u.top = 0;
                u.tops = u.base;
                u.dbf = u.stalled = false;
                u.pending.clear();
            }
            if (value & 8) {
                u.stat &= ~kStatStallBits;
                if (u.stalled) {
                    u.stalled = false;
                    // The held words must run before the DMA channel delivers more, or commands
                    // would execute out of order. They may stall the unit again; the channel then
                    // resumes only if what is left fits the FIFO, the same test as stalled().
                    run_pending(s);
                    const bool again = u.stalled && u.pending.size() > kFifoWords[s.unit];
                    if (!again && s.emulation) dmac::resume(s.unit);
                }
            }
            return;
        case 0x20: u.err = value; return;
        case 0x30:
            u.mark = value;
            u.stat &= ~kStatMrk;
            return;
        default: break;
    }
    // Each of the four ROW and COL words has its own 16-byte slot, so offset 0x120 is row[2].
    if (offset >= 0x100 && offset < 0x140) u.row[(offset - 0x100) >> 4] = value;
    if (offset >= 0x140 && offset < 0x180) u.col[(offset - 0x140) >> 4] = value;
}

// Saves and loads with the same calls, so the order of fields here is the file format.
void move_unit(state::Stream &s, VifUnit &u) {
    for (u32 *field : {&u.stat, &u.err, &u.mark, &u.cycle, &u.mode, &u.num, &u.mask, &u.code, &u.itops, &u.base,
                       &u.ofst, &u.tops, &u.itop, &u.top})
        s.value(*field);
    s.bytes(u.row, 16);
    s.bytes(u.col, 16);
    u8 flags[2] = {u.dbf, u.stalled};
    s.bytes(flags, 2);
    u32 count = static_cast<u32>(u.pending.size());
    s.value(count);
    if (!s.writing) {
        // Checked before the resize, so that a damaged count cannot ask for a huge allocation. The
        // product is taken in 64 bits because it could overflow 32.
        if (flags[0] > 1 || flags[1] > 1 || count > kMaxPendingWords || u64{count} * 4 > s.available())
            throw std::runtime_error("state file is damaged: vif record out of range");
        u.dbf = flags[0] != 0;
        u.stalled = flags[1] != 0;
        u.pending.resize(count);
    }
    if (count != 0) s.bytes(u.pending.data(), 4ull * count);
}

}  // namespace

void transfer(int unit, const u8 *data, u32 quadwords) {
    // Quadword data is 16-byte aligned wherever it comes from (DMA, the FIFO ports, CMSAR1).
    transfer_words(unit, reinterpret_cast<const u32 *>(data), 4 * quadwords);
}

void transfer_words(int unit, const u32 *words, u32 count) {
    unit &= 1;
    // The emulation thread posts the words before its own run over them, and write() posts
    // register writes to the same ring, which keeps both copies in one order. The vector-unit
    // thread has role 1 and does not post again.
    if (unit == 1 && queue::role() != 1 && queue::vu_active())
        queue::vu().post(queue::Type::Vif1, count, 0, words, count * 4);
    const Side s = side_of(unit);
    VifUnit &u = s.u;
    // Must grow before the words run, because the positions are worked out backwards from it.
    s.h.received += count;
    // Older words go first, so new ones are appended to them. While the unit is stalled they only
    // gather, until apply_write() cancels the stall.
    if (!u.pending.empty() || u.stalled) {
        u.pending.insert(u.pending.end(), words, words + count);
        if (!u.stalled) run_pending(s);
        return;
    }
    // With nothing waiting, the commands run straight from the caller's buffer and only the
    // unconsumed tail is copied.
    const u64 consumed = run(s, words, count, s.h.received - count);
    u.pending.assign(words + consumed, words + count);
}

bool stalled(int unit) {
    const Side s = side_of(unit & 1);
    return s.u.stalled && s.u.pending.size() > kFifoWords[s.unit];
}

u32 read(int unit, u32 offset) {
    const VifUnit &u = side_of(unit & 1).u;
    if ((offset & 0xF) != 0) return 0;
    switch (offset) {
        case 0x00: {
            // The low two bits are made up on each read: 2 when stalled, 1 when waiting for the
            // rest of a command, 0 when idle.
            u32 v = u.stat & ~(3u | kStatDbf | kStatFqc);
            v |= u.stalled ? 2 : (u.pending.empty() ? 0 : 1);
            if (u.dbf) v |= kStatDbf;
            if ((unit & 1) && (u.stat & kStatFdr)) v |= kStatFqc;
            return v;
        }
        case 0x20: return u.err;
        case 0x30: return u.mark;
        case 0x40: return u.cycle;
        case 0x50: return u.mode;
        case 0x60: return u.num;
        case 0x70: return u.mask;
        case 0x80: return u.code;
        case 0x90: return u.itops;
        case 0xA0: return u.base;
        case 0xB0: return u.ofst;
        case 0xC0: return u.tops;
        case 0xD0: return u.itop;
        case 0xE0: return u.top;
        default: break;
    }
    if (offset >= 0x100 && offset < 0x140) return u.row[(offset - 0x100) >> 4];
    if (offset >= 0x140 && offset < 0x180) return u.col[(offset - 0x140) >> 4];
    return 0;
}

void write(int unit, u32 offset, u32 value) {
    unit &= 1;
    if (unit == 1 && queue::role() != 1 && queue::vu_active()) queue::vu().post(queue::Type::Vif1Write, offset, value, nullptr, 0);
    apply_write(side_of(unit), offset, value);
}

u32 itop(int unit) { return g_units[unit & 1].itop; }

void reset() {
    clear(g_units[0]);
    clear(g_units[1]);
    g_hist[0] = History{};
    g_hist[1] = History{};
    // The vector-unit thread's history is its own while that thread runs; its VuReset clears it.
    if (!queue::vu_active()) g_hist[2] = History{};
}

void reset_vu_side() {
    clear(g_vu_side);
    g_hist[2] = History{};
}

void stats() {
    for (int unit = 0; unit < 2; ++unit) {
        std::fprintf(stderr, "[vif%d]", unit);
        for (u32 cmd = 0; cmd < 128; ++cmd) {
            if (g_commands[unit][cmd] != 0)
                std::fprintf(stderr, " %02X:%llu", cmd, static_cast<unsigned long long>(g_commands[unit][cmd]));
        }
        std::fprintf(stderr, "\n");
    }
    for (int k = 0; k < 3; ++k) {
        if (g_hist[k].unknown != 0)
            std::fprintf(stderr, "[%s] %llu unknown commands in this run\n", kLabel[k],
                         static_cast<unsigned long long>(g_hist[k].unknown));
    }
}

void state(state::Stream &s) {
    s.tag("vif");
    if (s.writing) {
        move_unit(s, g_units[0]);
        move_unit(s, g_units[1]);
        // Without the vector-unit thread its copy of VIF1 is never used; the file holds what a
        // load makes of it (a copy of VIF1), so that a state saves to the same bytes after a load.
        if (queue::vu_active()) {
            move_unit(s, g_vu_side);
        } else {
            VifUnit copy = g_units[1];
            move_unit(s, copy);
        }
        return;
    }
    // All three records are read before any live unit changes, so a damaged file that throws
    // leaves the units as they were.
    VifUnit loaded[3];
    for (VifUnit &u : loaded) move_unit(s, u);
    g_units[0] = std::move(loaded[0]);
    g_units[1] = std::move(loaded[1]);
    // The third record is read only to move the stream past it; the vector-unit side starts from
    // the VIF1 just loaded.
    g_vu_side = g_units[1];
}

}  // namespace ps2::vif
