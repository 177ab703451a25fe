// The SPU2 sound chip: state, registers, key on and off, transfers into and out of sound RAM, the
// sound input queue, the IRQ address check, the output batch (ADPCM decoding, envelopes, volumes,
// mixing, reverb, output rings) and the "spu2" state section.
#include "spu2.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "os/os.hpp"
#include "spu2_sink.hpp"
#include "state.hpp"
#include "tuning.hpp"
#include "watch.hpp"
#include "window.hpp"

namespace ps2::iop::spu2 {

namespace {

constexpr int kVoices = 24;
constexpr u32 kBlockCounter = 0x1C000;  // 28 samples in 1/4096 samples
// The ring index wraps with `& (kInputFrames - 1)`, so this must stay a power of two. It holds two
// pieces of 256 frames.
constexpr u32 kInputFrames = 512;
// Word addresses in sound RAM where `feed_input` mirrors each core's input ring: 512 left samples
// at the base, 512 right samples 0x200 further on.
constexpr u32 kInputBase[2] = {0x2000, 0x2400};
// Counted in frames of four bytes, so the sample data comes to 0xFFFFFF5C bytes at most and its
// size still fits 32 bits.
constexpr u64 kWavDefaultLimit = 0x3FFFFFD7;
// Cycles per second of `kernel::now()`. At 48,000 frames a second one frame takes 768 (0x300)
// cycles, the divisor `write_rings` uses; the reverb, at half that rate, uses 0x600.
constexpr double kClock = 36864000.0;

// Phases of a voice's envelope.
constexpr u32 kOff = 0;
constexpr u32 kAttack = 1;
constexpr u32 kDecay = 2;
constexpr u32 kSustain = 3;
constexpr u32 kRelease = 4;

// A voice as the state file keeps it (188 bytes, little-endian).
struct Voice {
    u16 voll, volr, pitch, adsr1, adsr2, reserved0;
    // `volume_l` and `volume_r` are the current volumes. `sweep_l` and `sweep_r` count the frames
    // waited since the last sweep step and matter only while bit 15 of the volume register is set.
    s32 sweep_l, volume_l, sweep_r, volume_r;
    // All are word addresses in sound RAM. `block` is the block being played, `ahead` the one
    // already decoded after it, and `next` the one `decode_next` will take after that.
    u32 ssa, lsax, next, block, ahead;
    // `loop_set` records that LSAX was written by hand, which stops loop-start flags in the data
    // from replacing it until the next key on. `key_on` is a request that the next batch carries
    // out.
    u8 loop_set, key_on, end, reserved1;
    u32 phase;
    s32 env_count, env;
    s16 samples[56];  // the block being played, then the block decoded ahead
    s32 hist1, hist2;
    // Position in the playing block with 12 fraction bits: 0x2800 is halfway between samples 2 and
    // 3. Between frames it stays below `kBlockCounter`.
    u32 counter;
};
// Voices go to and from the state section as raw bytes, so any change to size or field order
// changes the saved format.
static_assert(sizeof(Voice) == 188);
static_assert(offsetof(Voice, ssa) == 0x1C && offsetof(Voice, phase) == 0x34 && offsetof(Voice, samples) == 0x40 &&
              offsetof(Voice, hist1) == 0xB0 && offsetof(Voice, counter) == 0xB8);

struct Transfer {
    u32 address;  // IOP byte address of the next unread byte
    u32 bytes;    // left to read
    s32 channel;  // IOP DMA channel to complete, -1 none
};
// `load` multiplies the saved transfer count by this size to check it against the bytes left.
static_assert(sizeof(Transfer) == 12);

struct Core {
    Voice voices[kVoices];
    u16 attr, admas;
    u32 irqa, tsa;
    u16 master[2], input[2], dry[2], wet[2];
    u8 irq;
    s16 ring[kInputFrames][2];
    // `input_pos` is the next frame to play and `input_count` the frames waiting behind it. The
    // write place is derived as their sum, wrapped, so there is no separate write index to keep in
    // step.
    u32 input_pos, input_count;
    std::deque<Transfer> queue;
    // The last value written to each register outside the voice areas. Registers without a field
    // of their own, such as the voice masks and the reverb addresses, live only here.
    u16 shadow[0x200];  // by register offset / 2
    // How many more reads of 0x344 answer 0 after the core is switched on. It is not saved; `load`
    // sets it to zero.
    u32 statx_count;

    u16 reg(u32 offset) const { return shadow[(offset & 0x3FE) / 2]; }
    // A 24-bit voice mask from two shadow registers.
    u32 mask(u32 offset) const { return reg(offset) | (reg(offset + 2) & 0xFFu) << 16; }
};

Core g_cores[2];
u16 g_ram[kRamWords];
// Kept outside `Voice` because that layout is fixed by the state file. It is not saved; `load`
// rebuilds it from the block headers in sound RAM.
u8 g_block_end[2][kVoices][2];  // end flags of `block` and `ahead`
u16 g_spdif_out, g_spdif_mode, g_spdif_media;
// The time the coming batch is due. The output ring position and the reverb's moving offset are
// both derived from it, so it has to be saved with the rest of the state.
u64 g_next_tick;
// Set once the batch job is running. `batch` reschedules itself without touching it, so it stays
// set until `reset`, `restart_ticks` or a load changes it.
u8 g_tick_pending;
u8 g_reverb_off;
u64 g_first_tick, g_last_tick;
s32 g_last_reverb[2][2];  // per core the last reverb output pair; not saved

// ---- Settings and traces ----

bool trace_on() {
    // The static makes the environment be looked up once, at first use; a later change to the
    // variable has no effect.
    static const bool on = os::has_env("PS2_TRACE_SPU2");
    return on;
}
const std::string &adma_trace() {
    static const std::string text = os::env("PS2_TRACE_ADMA");
    return text;
}
const std::string &adma_dump_path() {
    static const std::string text = os::env("PS2_DUMP_ADMA");
    return text;
}
bool count_on() {
    static const bool on = os::has_env("PS2_SPU2_COUNT");
    return on;
}

// Time since the first batch. Zero in `g_first_tick` means no batch has run yet, and the answer is
// then 0 instead of a huge difference.
double trace_seconds() { return g_first_tick == 0 ? 0.0 : static_cast<double>(kernel::now() - g_first_tick) / kClock; }

s16 sat16(s64 v) { return static_cast<s16>(std::clamp<s64>(v, -0x8000, 0x7FFF)); }
s32 clamp_env(s64 v) { return static_cast<s32>(std::clamp<s64>(v, 0, 0x7FFF)); }
// A volume register as a factor: bit 15 is full volume, otherwise the value shifted left by one.
s32 volume_factor(u16 reg) { return (reg & 0x8000) ? 0x7FFF : static_cast<s16>(static_cast<u16>(reg << 1)); }
// Multiplies by a factor in which 0x8000 would be 1.0: 0x4000 times 0x4000 gives 0x2000. The shift
// rounds towards minus infinity, so a small negative product gives -1, not 0.
s64 mul(s64 a, s64 b) { return (a * b) >> 15; }

// ---- Scheduling and the IRQ ----

void batch(const kernel::Job &);

// Starts the chain of batches. Every register access and transfer comes through here, so an
// untouched chip costs nothing; after the first call `batch` keeps the chain going by itself.
void ensure_scheduled() {
    if (g_tick_pending) return;
    g_tick_pending = 1;
    // Must be set before the job is scheduled, because `batch` derives ring positions from it and
    // adds the next interval to it.
    g_next_tick = kernel::now() + kBatchCycles;
    kernel::schedule(g_next_tick, {kernel::kJobSpu2Batch, {0, 0, 0, 0}});
}

void complete_at(u64 time, int channel) {
    // A channel of -1 means nobody waits for the transfer, so no completion job is queued.
    if (channel >= 0) kernel::schedule(time, {kernel::kJobDmaDone, {static_cast<u32>(channel), 0, 0, 0}});
}

// An access of `words` words at `addr`: the first core (core 0 first) whose IRQ is armed there fires.
void check_irq(u32 addr, u64 words) {
    for (int c = 0; c < 2; ++c) {
        Core &k = g_cores[c];
        // The masked difference is how far IRQA lies beyond `addr`, counted round the end of sound
        // RAM. With `addr` 0xFFFF8, 16 words and IRQA 0x00002 it is 0xA, below 16, so it fires. A
        // core whose flag is still up is passed over.
        if (!(k.attr & 0x40) || k.irq || ((k.irqa - addr) & kAddressMask) >= words) continue;
        // The flag stays up until a write to 0x19A with bit 0x40 clear, so a core interrupts once
        // per arming.
        k.irq = 1;
        if (trace_on())
            std::fprintf(stderr, "[spu2] core %d irq at 0x%05X (access 0x%05X+%llu) time %llu\n", c, k.irqa, addr,
                         static_cast<unsigned long long>(words), static_cast<unsigned long long>(kernel::now()));
        hw::raise_interrupt(hw::kLineSpu2);
        return;
    }
}

// ---- Voices: key on and off, ENDX ----

void key_on(Core &k, u32 first, u32 bits, u32 count) {
    // Only notes the request. The voice starts in `voice_steps` at the next batch, so a start
    // address written after the key on but before that batch still counts.
    for (u32 i = 0; i < count; ++i)
        if (bits & (1u << i)) k.voices[first + i].key_on = 1;
}

void key_off(Core &k, u32 first, u32 bits, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (!(bits & (1u << i))) continue;
        Voice &v = k.voices[first + i];
        // A key off that arrives before the batch cancels the waiting key on and leaves the phase
        // as it was. Otherwise the voice goes to release and fades from its current level; a voice
        // already off stays off.
        if (v.key_on)
            v.key_on = 0;
        else if (v.phase != kOff)
            v.phase = kRelease;
    }
}

// A stopped voice whose data holds a loop end within the next 4096 blocks counts as ended.
bool ended(Voice &v) {
    if (v.end) return true;
    // A voice that is sounding or about to start gets its end flag from `voice_steps` when it
    // really passes a loop end.
    if (v.key_on || v.phase != kOff) return false;
    // The mask rounds down to a block boundary of eight words, where the header word lies; header
    // bit 0x100 marks the loop end.
    const u32 a = (v.next != 0 ? v.next : v.ssa) & 0xFFFF8;
    for (u32 b = 0; b < 4096; ++b) {
        if (g_ram[(a + 8 * b) & kAddressMask] & 0x100) {
            // The result is stored, so later reads answer at once without scanning up to 4096
            // headers again.
            v.end = 1;
            return true;
        }
    }
    return false;
}

// Bit i of the answer is voice `first` + i. A read can set `end` flags through `ended`, so it is
// not free of side effects.
u16 endx(Core &k, u32 first, u32 count) {
    u16 bits = 0;
    for (u32 i = 0; i < count; ++i)
        if (ended(k.voices[first + i])) bits |= static_cast<u16>(1u << i);
    return bits;
}

// ---- Registers ----

u32 *voice_address(Voice &v, u32 which) {
    // The order follows the register layout: each voice has three addresses of four bytes, the
    // high half first, and `which` is the offset divided by four.
    switch (which) {
        case 0: return &v.ssa;
        case 1: return &v.lsax;
        default: return &v.next;
    }
}

u16 core_read(int c, u32 off) {
    Core &k = g_cores[c];
    if (off < 0x180) {
        // Sixteen bytes of registers for each voice; 24 voices fill 0x000 to 0x17F.
        const Voice &v = k.voices[off >> 4];
        switch (off & 0xE) {
            case 0x0: return v.voll;
            case 0x2: return v.volr;
            case 0x4: return v.pitch;
            case 0x6: return v.adsr1;
            case 0x8: return v.adsr2;
            case 0xA: return static_cast<u16>(v.env);
            case 0xC: return static_cast<u16>(v.volume_l);
            default: return static_cast<u16>(v.volume_r);
        }
    }
    if (off >= 0x1C0 && off < 0x2E0) {
        // Twelve bytes of addresses for each voice: 24 times 12 is 0x120, which ends exactly at
        // 0x2E0.
        Voice &v = k.voices[(off - 0x1C0) / 12];
        const u32 r = (off - 0x1C0) % 12;
        // The third address reads as the word being played, not as `next`. Four samples share a
        // word and the header takes the first: at counter 0x9000 (sample 9) this is `block` + 2 +
        // 1.
        u32 value = r < 8 ? *voice_address(v, r / 4) : v.block + (v.counter >> 14) + 1;
        return static_cast<u16>((r & 2) ? value & 0xFFFF : (value >> 16) & 0xF);
    }
    switch (off) {
        case 0x19A: return k.attr;
        case 0x19C: return static_cast<u16>((k.irqa >> 16) & 0xF);
        case 0x19E: return static_cast<u16>(k.irqa);
        case 0x1A8: return static_cast<u16>((k.tsa >> 16) & 0xF);
        case 0x1AA: return static_cast<u16>(k.tsa);
        case 0x1B0: return k.admas;
        case 0x340: return endx(k, 0, 16);
        case 0x342: return endx(k, 16, 8);
        case 0x344:
            // After bit 15 of 0x19A goes from 0 to 1, sixteen reads answer 0 before 0x80 appears.
            // Each read uses one up.
            if (k.statx_count == 0) return 0x80;
            --k.statx_count;
            return 0;
        default: return k.reg(off);
    }
}

// Both setters change one half and keep the other, and together they hold an address to 20 bits:
// 0x12345 becomes 0xA2345 after a high write of 0x000A and 0x1BEEF after a low write of 0xBEEF.
void set_high(u32 &field, u32 value) { field = (field & 0xFFFF) | (value & 0xF) << 16; }
void set_low(u32 &field, u32 value) { field = (field & 0xF0000) | (value & 0xFFFF); }

void voice_write(int c, Voice &v, u32 reg, u16 value) {
    switch (reg) {
        case 0x0:
        case 0x2: {
            const bool left = reg == 0;
            (left ? v.voll : v.volr) = value;
            // A fixed volume is visible in the current volume at once: 0x1000 becomes 0x2000. A
            // value with bit 15 set leaves the current volume alone, so a sweep starts from where
            // the volume was.
            if (!(value & 0x8000)) {
                (left ? v.volume_l : v.volume_r) = static_cast<s16>(static_cast<u16>(value << 1));
            } else if (trace_on()) {
                static int printed = 0;
                if (printed < 40) {
                    ++printed;
                    std::fprintf(stderr, "[spu2] voice volume sweep %c 0x%04X (voice %u)\n", left ? 'L' : 'R', value,
                                 static_cast<unsigned>(&v - g_cores[c].voices));
                }
            }
            break;
        }
        case 0x4: v.pitch = value; break;
        case 0x6: v.adsr1 = value; break;
        case 0x8: v.adsr2 = value; break;
        case 0xA: v.env = static_cast<s16>(value); break;
        default: break;  // VOLXL and VOLXR are read-only
    }
}

void core_write(int c, u32 off, u16 value) {
    Core &k = g_cores[c];
    // Voice registers and voice addresses return early and never reach the shadow, which is why
    // `dump_voices` leaves the address area out.
    if (off < 0x180) return voice_write(c, k.voices[off >> 4], off & 0xE, value);
    if (off >= 0x1C0 && off < 0x2E0) {
        Voice &v = k.voices[(off - 0x1C0) / 12];
        const u32 r = (off - 0x1C0) % 12;
        u32 &field = *voice_address(v, r / 4);
        if (r & 2)
            set_low(field, value);
        else
            set_high(field, value);
        // A write to either half of LSAX counts as setting it by hand.
        if (r / 4 == 1) v.loop_set = 1;
        return;
    }
    if (trace_on() && off != 0x1AC)
        std::fprintf(stderr, "[spu2] %.3f s core %d reg 0x%03X = 0x%04X\n", trace_seconds(), c, off, value);
    // Stored before the switch, so a register that also has an effect can still be read back
    // through `reg`.
    k.shadow[off / 2] = value;
    switch (off) {
        case 0x19A:
            // Only the change from off to on reloads the count; writing the register again while
            // the core is on does not.
            if (!(k.attr & 0x8000) && (value & 0x8000)) k.statx_count = 16;
            // Clearing the enable bit is what acknowledges the interrupt; `check_irq` can fire for
            // this core again once the bit is set.
            if (!(value & 0x40)) k.irq = 0;
            k.attr = value;
            break;
        case 0x19C: set_high(k.irqa, value); break;
        case 0x19E: set_low(k.irqa, value); break;
        case 0x1A0: key_on(k, 0, value, 16); break;
        case 0x1A2: key_on(k, 16, value, 8); break;
        case 0x1A4: key_off(k, 0, value, 16); break;
        case 0x1A6: key_off(k, 16, value, 8); break;
        case 0x1A8: set_high(k.tsa, value); break;
        case 0x1AA: set_low(k.tsa, value); break;
        case 0x1AC:
            // Checked with the address before it moves on, since that is the word being written.
            // TSA then advances by one word and wraps at the end of sound RAM.
            check_irq(k.tsa, 1);
            g_ram[k.tsa] = value;
            k.tsa = (k.tsa + 1) & kAddressMask;
            break;
        case 0x1B0:
            k.admas = value;
            // Writing 0 throws away the frames waiting in the ring. Transfers still in the queue
            // are not touched.
            if (value == 0) k.input_pos = k.input_count = 0;
            break;
        case 0x340:
        case 0x342: {
            const u32 first = off == 0x340 ? 0 : 16;
            // Any write clears the flags of all the voices the register covers, whatever value is
            // written.
            for (u32 i = first; i < first + (off == 0x340 ? 16u : 8u); ++i) k.voices[i].end = 0;
            break;
        }
        default: break;
    }
}

// The master block of a core: its volumes by offset, the reverb coefficients in the shadow.
u16 *master_field(int c, u32 off) {
    Core &k = g_cores[c];
    switch (off) {
        case 0x00: return &k.master[0];
        case 0x02: return &k.master[1];
        case 0x04: return &k.wet[0];
        case 0x06: return &k.wet[1];
        case 0x08: return &k.dry[0];
        case 0x0A: return &k.dry[1];
        case 0x0C: return &k.input[0];
        case 0x0E: return &k.input[1];
        // The remaining offsets land on shadow registers 0x3E0 and up: 0x14 goes to 0x3E4, which
        // `reverb` reads as its first coefficient. The largest even offset, 0x26, gives 0x3F6, its
        // last one.
        default: return &k.shadow[(0x3E0 + off - 0x10) / 2];
    }
}

u16 *spdif_field(u32 a) {
    switch (a) {
        case 0x7C0: return &g_spdif_out;
        case 0x7C6: return &g_spdif_mode;
        case 0x7C8: return &g_spdif_media;
        // For an address without a field, `read16` then answers 0 and `write16` drops the value.
        default: return nullptr;
    }
}

u16 read16(u32 addr) {
    // Keeps an even offset within 0x800 bytes, so an odd address reaches the halfword that
    // contains it; `read` relies on this for bytes.
    const u32 a = addr & 0x7FE;
    // Below 0x760 bit 10 picks the core. Above that the two master blocks follow each other, 0x28
    // bytes each.
    if (a < 0x760) return core_read(static_cast<int>((a >> 10) & 1), a & 0x3FE);
    if (a < 0x7B0) {
        const int c = a >= 0x788 ? 1 : 0;
        return *master_field(c, a - (c == 0 ? 0x760 : 0x788));
    }
    // The interrupt flags of both cores in one register: 4 for core 0, 8 for core 1. Reading does
    // not clear them.
    if (a == 0x7C2) return static_cast<u16>(g_cores[0].irq * 4 + g_cores[1].irq * 8);
    const u16 *field = spdif_field(a);
    return field ? *field : 0;
}

void write16(u32 addr, u16 value) {
    const u32 a = addr & 0x7FE;
    if (a < 0x760) return core_write(static_cast<int>((a >> 10) & 1), a & 0x3FE, value);
    if (a < 0x7B0) {
        const int c = a >= 0x788 ? 1 : 0;
        const u32 off = a - (c == 0 ? 0x760 : 0x788);
        if (trace_on())
            std::fprintf(stderr, "[spu2] %.3f s core %u master reg 0x%02X = 0x%04X\n", trace_seconds(),
                         static_cast<unsigned>(c), off, value);
        *master_field(c, off) = value;
        return;
    }
    if (u16 *field = spdif_field(a)) *field = value;
}

// ---- Sound input (auto-DMA) ----

void feed_input(int c) {
    Core &k = g_cores[c];
    // Takes a piece only when 256 frames fit, so the ring cannot overflow. The rest waits in the
    // queue until a batch has played enough and calls this again.
    while (!k.queue.empty() && k.input_count + 256 <= kInputFrames) {
        Transfer &t = k.queue.front();
        // A full piece is 512 bytes of left samples followed by 512 bytes of right ones. A short
        // last piece is split at its own middle: 512 bytes give 128 frames with the right side
        // starting at byte 256.
        const u32 piece = std::min<u32>(t.bytes, 1024);
        const u32 frames = std::max<u32>(piece / 4, 1);
        const u32 at = t.address & kRamMask;
        if (static_cast<u64>(at) + piece > kRamBytes)
            bad_span("ADMA sound input", t.address, piece, "read round to the start");
        auto byte = [&](u32 i) { return iop::g_ram[(at + i) & kRamMask]; };
        auto half = [&](u32 i) { return static_cast<s16>(byte(i) | byte(i + 1) << 8); };
        // A setting that starts with 2 adds one line per piece to the lines `dma` and `dma_stop`
        // print for any non-empty setting.
        if (adma_trace().starts_with("2"))
            std::fprintf(
                stderr,
                "[adma-piece] %.5f s core %d reads 0x%06X (%u bytes), %u bytes of the block left, %u frames waiting\n",
                static_cast<double>(kernel::now()) / kClock, c, t.address, piece, t.bytes - piece, k.input_count);
        if (!adma_dump_path().empty()) {
            if (std::FILE *f = os::open(adma_dump_path(), "ab")) {
                for (u32 i = 0; i < piece; ++i) std::fputc(byte(i), f);
                std::fclose(f);
            }
        }
        for (u32 i = 0; i < frames; ++i) {
            const s16 left = half(2 * i);
            const s16 right = half(piece / 2 + 2 * i);
            const u32 r = (k.input_pos + k.input_count + i) & (kInputFrames - 1);
            k.ring[r][0] = left;
            k.ring[r][1] = right;
            // The copy in sound RAM uses the same index as the ring, so the address `core_pass`
            // checks for the IRQ is where the played sample lies.
            g_ram[kInputBase[c] + r] = static_cast<u16>(left);
            g_ram[kInputBase[c] + 0x200 + r] = static_cast<u16>(right);
        }
        k.input_count += frames;
        t.address += piece;
        t.bytes -= piece;
        if (t.bytes == 0) {
            // `t` refers to the front of the queue and is gone after `pop_front`, so the channel
            // is copied first.
            const int channel = t.channel;
            k.queue.pop_front();
            // Completion is reported when the last piece has been read into the ring, not when it
            // has been played.
            complete_at(kernel::now() + 0x20, channel);
        }
    }
}

// ---- ADPCM ----

constexpr s32 kFilter[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// Decodes the 28 samples of the block at `a` into `out`, continuing the voice's history; answers
// the header word.
u16 decode_block(Voice &v, u32 a, s16 *out) {
    a &= kAddressMask;
    // The header word: bits 0-3 shift, bits 4-7 filter, 0x100 loop end, 0x200 repeat, 0x400 loop
    // start. Seven words with four samples each follow it.
    const u16 h = g_ram[a];
    const u32 shift = h & 0xF;
    // Values above 4 use filter 4, which keeps the index inside the table.
    const u32 filter = std::min<u32>((h >> 4) & 0xF, 4);
    const s32 f0 = kFilter[filter][0];
    const s32 f1 = kFilter[filter][1];
    for (u32 i = 0; i < 28; ++i) {
        // Samples are packed lowest four bits first.
        const u32 n = (g_ram[(a + 1 + i / 4) & kAddressMask] >> (4 * (i & 3))) & 0xF;
        // The four bits go to the top of a signed 16-bit value and are shifted down, then the
        // prediction is added. For bits 9, shift 4, filter 1 and a last sample of 1000: -28672 >>
        // 4 is -1792, plus (60000 + 32) >> 6 = 938, gives -854.
        const s32 s =
            (static_cast<s16>(static_cast<u16>(n << 12)) >> shift) + ((v.hist1 * f0 + v.hist2 * f1 + 32) >> 6);
        out[i] = sat16(s);
        v.hist2 = v.hist1;
        // The history takes the saturated sample, so clipping affects the prediction of those that
        // follow.
        v.hist1 = out[i];
    }
    return h;
}

// Decodes the block at `next` into the slot (0: the block played, 1: the block ahead) and moves
// `next` on: to the loop address after a loop end, else to the following block.
void decode_next(Voice &v, u8 *ends, int slot) {
    const u32 a = v.next & kAddressMask;
    const u16 h = decode_block(v, a, v.samples + 28 * slot);
    (slot == 0 ? v.block : v.ahead) = a;
    ends[slot] = (h >> 8) & 1;
    // This comes before `next` is chosen, so a block that is both loop start and loop end repeats
    // itself.
    if ((h & 0x400) && !v.loop_set) v.lsax = a;
    v.next = ends[slot] ? v.lsax : (a + 8) & kAddressMask;
}

// Called from `voice_steps` at the start of a batch. It clears the history and the envelope, then
// fills both slots, because interpolation at the last sample of a block reads the first sample of
// the one ahead.
void start_voice(Voice &v, u8 *ends) {
    v.loop_set = v.key_on = v.end = 0;
    v.next = v.ssa;
    v.hist1 = v.hist2 = 0;
    v.counter = 0;
    v.phase = kAttack;
    v.env_count = v.env = 0;
    decode_next(v, ends, 0);
    decode_next(v, ends, 1);
    // Only the block that starts to play is checked; the one ahead is checked when it moves up.
    check_irq(v.block, 8);
}

// ---- Envelope and volume sweep ----

void envelope_step(Voice &v) {
    s32 shift = 0;
    s32 wait_scale = 1;
    switch (v.phase) {
        case kAttack:
            shift = (v.adsr1 >> 10) & 0x1F;
            // The exponential attack is a straight line that becomes four times slower above
            // 0x6000.
            if ((v.adsr1 & 0x8000) && v.env > 0x6000) wait_scale = 4;
            break;
        case kDecay: shift = (v.adsr1 >> 4) & 0xF; break;
        case kSustain:
            shift = (v.adsr2 >> 8) & 0x1F;
            if ((v.adsr2 & 0xC000) == 0x8000 && v.env > 0x6000) wait_scale = 4;
            break;
        case kRelease: shift = v.adsr2 & 0x1F; break;
        default: return;
    }
    // Shifts above 11 lengthen the wait and shifts below 11 enlarge the step. For attack with rate
    // bits 0, shift 13 adds 7 every fourth frame, while shift 9 adds 28 every frame.
    const s32 e = std::max(0, shift - 11);
    const s64 s = 1ll << std::max(0, 11 - shift);
    const s64 wait = (1ll << e) * wait_scale;
    if (++v.env_count >= wait) {
        v.env_count = 0;
        s64 step = 0;
        switch (v.phase) {
            case kAttack: step = (7 - ((v.adsr1 >> 8) & 3)) * s; break;
            // The step is proportional to the level: at 0x4000 with `s` 1 it is -4. Rounding down
            // makes it at least -1 while the level is above zero, so a decay cannot get stuck.
            case kDecay: step = (-8 * s * v.env) >> 15; break;
            case kSustain: {
                const s64 base = (v.adsr2 >> 6) & 3;
                // Bit 14 chooses falling. Bit 15 makes the fall proportional to the level; for a
                // rise it only brings the slower part above 0x6000.
                if (v.adsr2 & 0x4000) {
                    step = (base - 8) * s;
                    if (v.adsr2 & 0x8000) step = (step * v.env) >> 15;
                } else {
                    step = (7 - base) * s;
                }
                break;
            }
            default:
                // Release falls in equal steps unless bit 0x20 makes it proportional to the level.
                step = -8 * s;
                if (v.adsr2 & 0x20) step = (step * v.env) >> 15;
                break;
        }
        v.env = clamp_env(v.env + step);
    }
    switch (v.phase) {
        case kAttack:
            if (v.env >= 0x7FFF) v.phase = kDecay;
            break;
        case kDecay:
            // The sustain level comes from four bits: 3 gives (3 + 1) * 0x800 = 0x2000.
            if (v.env <= ((v.adsr1 & 0xF) + 1) * 0x800) v.phase = kSustain;
            break;
        case kRelease:
            if (v.env < 1) v.phase = kOff;
            break;
        // Sustain has no end of its own, even at level 0. Only a key off, a new key on, the end of
        // the data or a state load takes a voice out of it.
        default: break;
    }
}

// One step of a volume in sweep mode; answers the current volume.
s32 sweep(u16 reg, s32 &c, s32 &k) {
    // `c` is the current volume and `k` the frames waited, both kept in the voice. Shift and step
    // work as in the envelope: a linear rise with shift 0 and rate 0 adds 14336 a frame and
    // reaches 0x7FFF on the third.
    const s32 shift = (reg >> 2) & 0x1F;
    const s64 base = reg & 3;
    const bool exponential = reg & 0x4000;
    const bool decrease = reg & 0x2000;
    s64 wait = 1ll << std::max(0, shift - 11);
    if (exponential && !decrease && c > 0x6000) wait *= 4;
    if (k + 1 >= wait) {
        k = 0;
        s64 step = (decrease ? base - 8 : 7 - base) * (1ll << std::max(0, 11 - shift));
        if (exponential && decrease) step = (step * c) >> 15;
        c = clamp_env(c + step);
    } else {
        ++k;
    }
    return c;
}

// ---- The batch ----

struct Mix {
    // Sums are kept in 32 bits and saturated only where they leave for a ring or the final output,
    // so loud voices can cancel each other without clipping first.
    s32 dry[2][kBatchFrames];
    s32 wet[2][kBatchFrames];
    s32 reverb[2][kBatchFrames];
    s32 out[2][kBatchFrames];
    // Slots 0 and 1 hold core 0's sound input, or for core 1 the finished output of core 0; 2 and
    // 3 voices 1 and 3; 4 and 5 the dry voice sum; 6 and 7 the wet sum.
    s16 rings[8][kBatchFrames];
};

struct Counts {
    // Filled only when PS2_SPU2_COUNT is set; `phases` is indexed by the phase number.
    u64 batches, voices, phases[5];
} g_counts;

// Plays one voice for a whole batch and adds it to the sums its mask bits select. Each frame reads
// two samples, moves the counter, steps the envelope and then applies the volumes. A key on takes
// effect only here, at the batch's first frame.
void voice_steps(int c, int index, Mix &m, const u32 masks[4]) {
    Core &k = g_cores[c];
    Voice &v = k.voices[index];
    u8 *ends = g_block_end[c][index];
    if (v.key_on) start_voice(v, ends);
    const u32 bit = 1u << index;
    // 0x1000 is one sample per frame, so 0x1800 advances by one and a half. The cap keeps the
    // advance just under four samples, far less than a block.
    const s32 pitch = std::min<s32>(v.pitch, 0x3FFF);
    for (u32 f = 0; f < kBatchFrames; ++f) {
        if (v.phase == kOff) break;
        const u32 i = v.counter >> 12;
        const s32 frac = static_cast<s32>(v.counter & 0xFFF);
        const s32 s0 = v.samples[i];
        // With `i` at 27 this reads entry 28, the first sample of the block ahead.
        const s32 s1 = v.samples[i + 1];
        v.counter += static_cast<u32>(pitch);
        // The finished block leaves, the one ahead moves to the front and a new one is decoded
        // behind it. Both samples for this frame were read before the data moves.
        while (v.counter >= kBlockCounter) {
            std::memcpy(v.samples, v.samples + 28, 28 * sizeof(s16));
            if (ends[0]) {
                v.end = 1;
                // `v.block` still names the finished block here. Without its repeat flag the voice
                // drops to level 0, and `envelope_step` below turns it off in this same frame.
                if (!(g_ram[v.block] & 0x200)) {
                    v.phase = kRelease;
                    v.env = 0;
                }
            }
            v.counter -= kBlockCounter;
            v.block = v.ahead;
            ends[0] = ends[1];
            check_irq(v.block, 8);
            decode_next(v, ends, 1);
        }
        envelope_step(v);
        // Linear interpolation between the two samples, then the envelope. With `frac` 0x800 the
        // result is their midpoint.
        const s32 sample =
            static_cast<s32>((static_cast<s64>(v.env) * ((frac * s1 + (0x1000 - frac) * s0) >> 12)) >> 15);
        // Voices 1 and 3 are recorded after the envelope but before their left and right volumes.
        if (index == 1 || index == 3) m.rings[index == 1 ? 2 : 3][f] = sat16(sample);
        // A sweep advances once per frame and only while the voice sounds; the loop is left before
        // this for a voice that is off.
        const s32 left = (v.voll & 0x8000) ? sweep(v.voll, v.volume_l, v.sweep_l) : volume_factor(v.voll);
        const s32 right = (v.volr & 0x8000) ? sweep(v.volr, v.volume_r, v.sweep_r) : volume_factor(v.volr);
        const s32 l = static_cast<s32>(mul(left, sample));
        const s32 r = static_cast<s32>(mul(right, sample));
        if (masks[0] & bit) m.dry[0][f] += l;
        if (masks[1] & bit) m.dry[1][f] += r;
        if (masks[2] & bit) m.wet[0][f] += l;
        if (masks[3] & bit) m.wet[1][f] += r;
    }
}

// The reverb at half rate over the work area ESA..EEA, from the wet sums into m.reverb.
void reverb(int c, Mix &m) {
    const Core &k = g_cores[c];
    // The work area starts at any word, but its end register gives only the top four bits, so it
    // ends at a 64K-word boundary minus one.
    const u64 start = static_cast<u64>(k.reg(0x2E0) & 0xF) << 16 | k.reg(0x2E2);
    const u64 end = static_cast<u64>(k.reg(0x33C) & 0xF) << 16 | 0xFFFF;
    const u64 size = end < start ? 0 : end - start + 1;
    // A reversed or tiny area gives no reverb; `m.reverb` stays at the zeros `batch` put there. It
    // also keeps `size` from being zero in the divisions below.
    if (size < 0x40) return;
    auto reg32 = [&](u32 off) { return static_cast<u64>(k.reg(off)) << 16 | k.reg(off + 2); };
    auto coef = [&](u32 off) { return static_cast<s64>(static_cast<s16>(k.reg(off))); };
    const s64 iir_alpha = coef(0x3E4), acc_a = coef(0x3E6), acc_b = coef(0x3E8), acc_c = coef(0x3EA),
              acc_d = coef(0x3EC), iir_coef = coef(0x3EE), fb_alpha = coef(0x3F0), fb_x = coef(0x3F2),
              in_l = coef(0x3F4), in_r = coef(0x3F6);
    // Reduced below `size` so that `size - back` in `at` cannot go under zero.
    const u64 apf1 = reg32(0x2E4) % size;
    const u64 apf2 = reg32(0x2E8) % size;
    s32 *last = g_last_reverb[c];
    for (u32 j = 0; j < 16; ++j) {
        // The data stays where it is and the origin moves one word per step, so every stored value
        // ages by one word. Sixteen steps of 0x600 cycles cover one batch, and the next batch
        // continues where this one stopped.
        const u64 p = (g_next_tick / 0x600 + j) % size;
        // The word at X - back (0 <= back < size) of the moving work area.
        auto at = [&](u32 x, u64 back) -> u16 & { return g_ram[start + (reg32(x) + size - back + p) % size]; };
        auto get = [&](u32 x, u64 back = 0) -> s64 { return static_cast<s16>(at(x, back)); };
        auto put = [&](u32 x, s64 v) -> s64 {
            const s16 s = sat16(v);
            at(x, 0) = static_cast<u16>(s);
            return s;
        };
        // Two input frames are averaged into one, since the reverb makes one step for every two
        // frames.
        const s64 lin = mul((static_cast<s64>(m.wet[0][2 * j]) + m.wet[0][2 * j + 1]) / 2, in_l);
        const s64 rin = mul((static_cast<s64>(m.wet[1][2 * j]) + m.wet[1][2 * j + 1]) / 2, in_r);
        auto iir = [&](u32 dst, s64 in, u32 src) {
            // The value this same address held one step ago. The filter moves from it towards the
            // input plus the reflected sample, by the fraction `iir_alpha`.
            const s64 prev = get(dst, 1);
            put(dst, mul(in - prev + mul(get(src), iir_coef), iir_alpha) + prev);
        };
        iir(0x2EC, lin, 0x304);
        iir(0x2F0, rin, 0x308);
        iir(0x30C, lin, 0x328);
        iir(0x310, rin, 0x324);
        // One output channel: four delayed taps are summed with their coefficients, then passed
        // through two all-pass stages. Each stage reads its delayed value, stores the new one and
        // returns their combination. It runs after the four `iir` writes.
        auto side = [&](u32 a, u32 b, u32 cc, u32 d, u32 apf_a, u32 apf_b) {
            s64 x = sat16(mul(acc_a, get(a)) + mul(acc_b, get(b)) + mul(acc_c, get(cc)) + mul(acc_d, get(d)));
            const s64 t = get(apf_a, apf1);
            x = put(apf_a, x - mul(fb_alpha, t));
            x = mul(fb_alpha, x) + t;
            const s64 u = get(apf_b, apf2);
            x = put(apf_b, x - mul(fb_x, u));
            return static_cast<s32>(sat16(mul(fb_x, x) + u));
        };
        const s32 lout = side(0x2F4, 0x2FC, 0x314, 0x31C, 0x32C, 0x334);
        const s32 rout = side(0x2F8, 0x300, 0x318, 0x320, 0x330, 0x338);
        // Back to full rate: the even frame is the mean of the previous and the new output, the
        // odd one the new output. After 100 a new value of 300 gives 200, 300.
        m.reverb[0][2 * j] = (last[0] + lout) / 2;
        m.reverb[1][2 * j] = (last[1] + rout) / 2;
        m.reverb[0][2 * j + 1] = lout;
        m.reverb[1][2 * j + 1] = rout;
        // Carried to the next step and, through `g_last_reverb`, across batches, so there is no
        // jump at a batch boundary.
        last[0] = lout;
        last[1] = rout;
    }
}

// Builds one core's output in `m`: the voices first, then the sound input, then the reverb on the
// wet sums. The order decides what each output ring contains.
void core_pass(int c, Mix &m) {
    Core &k = g_cores[c];
    const bool reverb_on = (k.attr & 0x80) && !g_reverb_off;
    // With reverb off the mix bits count as 0, so nothing goes to the wet sums.
    const u16 mmix = reverb_on ? k.reg(0x198) : 0;
    const u32 masks[4] = {k.mask(0x188), k.mask(0x190), (mmix & 0x200) ? k.mask(0x18C) : 0,
                          (mmix & 0x100) ? k.mask(0x194) : 0};
    for (int i = 0; i < kVoices; ++i) {
        Voice &v = k.voices[i];
        if (!v.key_on && v.phase == kOff) continue;
        if (count_on()) {
            ++g_counts.voices;
            ++g_counts.phases[v.key_on ? kAttack : std::min<u32>(v.phase, 4)];
        }
        voice_steps(c, i, m, masks);
    }
    for (u32 f = 0; f < kBatchFrames; ++f) {
        // Taken before the sound input is added, so these rings hold the voices alone.
        m.rings[4][f] = sat16(m.dry[0][f]);
        m.rings[5][f] = sat16(m.dry[1][f]);
    }
    // When the ring runs empty, the rest of the batch simply has no input.
    for (u32 f = 0; f < kBatchFrames && k.input_count != 0; ++f) {
        check_irq(kInputBase[c] + k.input_pos, 1);
        const s32 l = k.ring[k.input_pos][0];
        const s32 r = k.ring[k.input_pos][1];
        if (c == 0) {
            m.rings[0][f] = static_cast<s16>(l);
            m.rings[1][f] = static_cast<s16>(r);
        }
        // The input volume is used directly as a signed factor and is not doubled as in
        // `volume_factor`: 0x7FFF is nearly full volume here.
        const s32 a = static_cast<s32>(mul(static_cast<s16>(k.input[0]), l));
        const s32 b = static_cast<s32>(mul(static_cast<s16>(k.input[1]), r));
        m.dry[0][f] += a;
        m.dry[1][f] += b;
        if (mmix & 0x20) m.wet[0][f] += a;
        if (mmix & 0x10) m.wet[1][f] += b;
        k.input_pos = (k.input_pos + 1) & (kInputFrames - 1);
        --k.input_count;
    }
    if (!reverb_on) {
        for (int s = 0; s < 2; ++s) std::copy_n(m.dry[s], kBatchFrames, m.out[s]);
        return;
    }
    reverb(c, m);
    for (int s = 0; s < 2; ++s) {
        const s32 w = volume_factor(k.wet[s]);
        for (u32 f = 0; f < kBatchFrames; ++f) {
            // By now the wet sums include the sound input where the mix bits ask for it.
            m.rings[6 + s][f] = sat16(m.wet[s][f]);
            m.out[s][f] = static_cast<s32>(m.dry[s][f] + mul(m.reverb[s][f], w));
        }
    }
}

void write_rings(int c, const Mix &m) {
    // The frame number of this batch, cut to a multiple of 32 within a ring of 512: frame 544
    // (0x220) gives 0x20.
    const u32 base = static_cast<u32>(g_next_tick / 0x300) & 0x1E0;
    for (u32 r = 0; r < 8; ++r) {
        // Rings 0-3 lie from 0x0000 and rings 4-7 from 0x1000, 0x200 words apart, with core 1
        // 0x800 higher. Ring 5 of core 1 starts at 0x1A00. All of them end below the input area at
        // 0x2000.
        const u32 a = ((r * 0x200) & 0x600) | ((r * 0x400) & 0x1000) | static_cast<u32>(c) << 11 | base;
        for (u32 f = 0; f < kBatchFrames; ++f) g_ram[a + f] = static_cast<u16>(m.rings[r][f]);
        check_irq(a, kBatchFrames);
    }
}

// ---- WAV dumps ----

WavOut g_chip_wav;  // PS2_DUMP_AUDIO: everything the chip put out
WavOut g_out_wav;   // PS2_AUDIO_DUMP: the chip's output when no sound device took it
// Applies to each dump separately and is tested before a batch is written, so the last batch may
// go a little beyond it.
u64 g_wav_limit = kWavDefaultLimit;

bool wav_open(WavOut &w, const std::string &path) {
    // A dump that is already open carries on, so calling `reset` again does not cut the file off.
    if (w.file) return false;
    w.file = os::open(path, "wb");
    if (!w.file) {
        std::fprintf(stderr, "[spu2] cannot write %s\n", path.c_str());
        return false;
    }
    w.name = path;
    w.frames = 0;
    write_wav_header(w);
    return true;
}

void wav_write(WavOut &w, const s16 *frames) {
    if (!w.file || w.frames >= g_wav_limit) return;
    std::fwrite(frames, 4, kBatchFrames, w.file);
    w.frames += kBatchFrames;
    // The header is renewed after every 48,000 frames (one second), so its length does not depend
    // on `wav_close` alone.
    if (w.frames - w.header_frames >= 48000) write_wav_header(w);
}

void wav_close(WavOut &w) {
    if (!w.file) return;
    write_wav_header(w);
    std::fclose(w.file);
    w.file = nullptr;
    // `g_last_tick` is the time of the last batch, so the length of that batch is added: 32 frames
    // at 48,000 Hz are 1/1500 s.
    const double ran =
        g_first_tick == 0 ? 0.0 : static_cast<double>(g_last_tick - g_first_tick) / kClock + 1.0 / 1500.0;
    std::fprintf(stderr, "[spu2] wrote %llu samples (%.2f s) to %s; the chip ran %.2f s of emulated time\n",
                 static_cast<unsigned long long>(w.frames), static_cast<double>(w.frames) / 48000.0, w.name.c_str(),
                 ran);
}

// May run twice, from `dump_audio` and again at exit; `wav_close` does nothing once its file is
// closed.
void close_dumps() {
    wav_close(g_chip_wav);
    wav_close(g_out_wav);
}

void open_dumps() {
    static bool handler = false;
    const std::string chip = os::env("PS2_DUMP_AUDIO");
    const std::string out = os::env("PS2_AUDIO_DUMP");
    if (!chip.empty() && wav_open(g_chip_wav, chip))
        std::fprintf(stderr, "[spu2] writing the sound chip's output to %s\n", chip.c_str());
    // The same path in both variables opens only the first dump, because two writers would
    // overwrite each other. The sink is asked for here, during `reset`, so it has to be in place
    // by then to prevent this dump.
    if (!out.empty() && out != chip && !sink() && wav_open(g_out_wav, out))
        std::fprintf(stderr, "[spu2] writing the sound to %s (no sound device)\n", out.c_str());
    // `reset` can come here many times, but the exit handler is registered once.
    if (!handler && (g_chip_wav.file || g_out_wav.file)) {
        handler = true;
        std::atexit(close_dumps);
    }
}

// One step of the chip: both cores are mixed, the output rings written, the frames handed to the
// dumps and the sink, the input refilled and the next batch scheduled. Time inside the batch is
// `g_next_tick`, which is advanced only at the end.
void batch(const kernel::Job &) {
    cost::Timer timer(cost::kSoundChip);
    static Mix m[2];
    // Voices and input add to these sums and some rings are filled only in certain cases, so old
    // contents would be heard again.
    std::memset(m, 0, sizeof m);
    for (int c = 0; c < 2; ++c) core_pass(c, m[c]);
    s16 frames[2 * kBatchFrames];
    for (int s = 0; s < 2; ++s) {
        const s32 m0 = volume_factor(g_cores[0].master[s]);
        const s32 m1 = volume_factor(g_cores[1].master[s]);
        for (u32 f = 0; f < kBatchFrames; ++f) {
            const s64 out0 = mul(m[0].out[s][f], m0);
            const s64 out1 = mul(m[1].out[s][f], m1);
            // Core 0's output after its master volume, stored as core 1's first two rings.
            // `write_rings` must therefore wait until both cores are mixed.
            m[1].rings[s][f] = sat16(out0);
            frames[2 * f + s] = sat16(out0 + out1);
        }
    }
    for (int c = 0; c < 2; ++c) write_rings(c, m[c]);
    if (count_on() && ++g_counts.batches % 15000 == 0) {
        const double n = static_cast<double>(g_counts.batches);
        std::fprintf(stderr, "[spu2] %.1f voices per batch (attack %.1f decay %.1f sustain %.1f release %.1f)\n",
                     static_cast<double>(g_counts.voices) / n, static_cast<double>(g_counts.phases[1]) / n,
                     static_cast<double>(g_counts.phases[2]) / n, static_cast<double>(g_counts.phases[3]) / n,
                     static_cast<double>(g_counts.phases[4]) / n);
    }
    if (g_first_tick == 0) g_first_tick = kernel::now();
    g_last_tick = kernel::now();
    wav_write(g_chip_wav, frames);
    wav_write(g_out_wav, frames);
    if (const Sink &out = sink()) out(frames, kBatchFrames);
    // Done after `core_pass` has used up frames, when a piece may fit again. At 32 frames a batch,
    // eight batches make room for one piece.
    feed_input(0);
    feed_input(1);
    // Counted from the planned time, not from now, so a batch that runs late does not shift those
    // after it.
    g_next_tick += kBatchCycles;
    kernel::schedule(g_next_tick, {kernel::kJobSpu2Batch, {0, 0, 0, 0}});
}

void reset_core(Core &k) {
    // The fields are cleared one by one because `Core` contains a deque, which must not be
    // overwritten with zero bytes.
    std::memset(k.voices, 0, sizeof k.voices);
    k.attr = k.admas = 0;
    k.irqa = 0x800;
    k.tsa = 0;
    k.master[0] = k.master[1] = 0x3FFF;
    k.input[0] = k.input[1] = 0x7FFF;
    k.dry[0] = k.dry[1] = 0x7FFF;
    k.wet[0] = k.wet[1] = 0;
    k.irq = 0;
    std::memset(k.ring, 0, sizeof k.ring);
    k.input_pos = k.input_count = 0;
    k.queue.clear();
    std::memset(k.shadow, 0, sizeof k.shadow);
    k.statx_count = 0;
}

// ---- State ----

[[noreturn]] void refuse(const char *what) { throw std::runtime_error(std::string("state section spu2: ") + what); }

void check_voice(const Voice &v) {
    // `voice_steps` and the end of `load` index sound RAM with `block` and `ahead` without a mask,
    // so they must be in range.
    for (u32 a : {v.ssa, v.lsax, v.next, v.block, v.ahead})
        if (a > kAddressMask) refuse("a voice address is beyond sound RAM");
    // A larger counter would make `voice_steps` read beyond the 56 decoded samples.
    if (v.counter >= kBlockCounter) refuse("a voice's play position is beyond its block");
    if (v.phase > kRelease) refuse("a voice's envelope phase is not 0-4");
}

// A core's saved fields, in the section's order, all but the voices.
void core_fields(state::Stream &s, Core &k) {
    // Shared by `save` and `load`, so the two cannot disagree on the order. Moving, adding or
    // removing a line changes the saved format.
    s.value(k.attr);
    s.value(k.admas);
    s.value(k.irqa);
    s.value(k.tsa);
    s.value(k.master);
    s.value(k.input);
    s.value(k.dry);
    s.value(k.wet);
    s.value(k.irq);
    s.value(k.ring);
    s.value(k.input_pos);
    s.value(k.input_count);
}

// The order here is the format `load` reads back. The block end flags, the last reverb pair and
// the 0x344 count are left out.
void save(state::Stream &s) {
    u32 words = kRamWords;
    s.value(words);
    s.bytes(g_ram, sizeof g_ram);
    for (Core &k : g_cores) {
        s.bytes(k.voices, sizeof k.voices);
        core_fields(s, k);
        s.deque(k.queue);
        s.value(k.shadow);
    }
    s.value(g_spdif_out);
    s.value(g_spdif_mode);
    s.value(g_spdif_media);
    s.value(g_next_tick);
    s.value(g_tick_pending);
}

// Works in two halves: everything is read into temporaries and checked, then copied over the live
// chip. A refusal throws before the copying starts and leaves the running state as it was.
void load(state::Stream &s) {
    u32 words = 0;
    s.value(words);
    if (words != kRamWords) refuse("the sound RAM is not 0x100000 words");
    std::vector<u16> ram(kRamWords);
    s.bytes(ram.data(), ram.size() * sizeof(u16));
    // Cores are read into copies and checked before anything is changed.
    auto cores = std::make_unique<std::array<Core, 2>>();
    for (Core &k : *cores) {
        s.bytes(k.voices, sizeof k.voices);
        core_fields(s, k);
        for (const Voice &v : k.voices) check_voice(v);
        if (k.irqa > kAddressMask || k.tsa > kAddressMask) refuse("IRQA or TSA is beyond sound RAM");
        if (k.input_pos >= kInputFrames || k.input_count > kInputFrames)
            refuse("the input ring's counts are out of range");
        u32 count = 0;
        s.value(count);
        // Checked before `assign`, so a damaged count cannot ask for a huge allocation. The
        // product is made in 64 bits to avoid overflow.
        if (static_cast<u64>(count) * sizeof(Transfer) > s.available()) refuse("more queued transfers than bytes left");
        k.queue.assign(count, Transfer{});
        for (Transfer &t : k.queue) {
            s.value(t);
            if (t.channel != -1 && t.channel != 4 && t.channel != 7)
                refuse("a queued transfer's channel is not 4 or 7");
        }
        s.value(k.shadow);
        k.statx_count = 0;
    }
    u16 spdif[3];
    for (u16 &v : spdif) s.value(v);
    u64 next_tick = 0;
    u8 pending = 0;
    s.value(next_tick);
    s.value(pending);
    std::copy(ram.begin(), ram.end(), g_ram);
    for (int c = 0; c < 2; ++c) g_cores[c] = (*cores)[c];
    g_spdif_out = spdif[0];
    g_spdif_mode = spdif[1];
    g_spdif_media = spdif[2];
    g_next_tick = next_tick;
    g_tick_pending = pending;
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kVoices; ++i) {
            const Voice &v = g_cores[c].voices[i];
            // Needs both the new sound RAM and the new voices, so it comes last.
            g_block_end[c][i][0] = (g_ram[v.block] >> 8) & 1;
            g_block_end[c][i][1] = (g_ram[v.ahead] >> 8) & 1;
        }
    }
}

}  // namespace

u16 *ram() { return g_ram; }

// Answers accesses of one, two or four bytes. A byte is cut from its halfword: 0xBEEF gives 0xBE
// at the odd address. Any width can have the side effects of the registers it touches, such as
// counting down 0x344.
u32 read(u32 addr, u32 width) {
    ensure_scheduled();
    if (width == 4) return read16(addr) | static_cast<u32>(read16(addr + 2)) << 16;
    const u16 half = read16(addr);
    return width == 1 ? (half >> (8 * (addr & 1))) & 0xFF : half;
}

void write(u32 addr, u32 value, u32 width) {
    ensure_scheduled();
    if (width == 1) {
        static bool reported = false;
        if (!reported) {
            reported = true;
            std::fprintf(stderr, "[spu2] an 8-bit write to 0x%08X is not modelled: ignored\n", addr);
        }
        return;
    }
    // The low half goes first, so one 32-bit write to a key on pair handles voices 0-15 and then
    // 16-23.
    write16(addr, static_cast<u16>(value));
    if (width == 4) write16(addr + 2, static_cast<u16>(value >> 16));
}

// Moves `words` 32-bit words between IOP memory and sound RAM. With auto-DMA on, a transfer to the
// chip is only queued and is read as the sound plays; otherwise the copy happens at once and only
// its completion is delayed.
void dma(int core, u32 address, u32 words, bool to_spu, int channel) {
    ensure_scheduled();
    Core &k = g_cores[core & 1];
    const u64 halves = static_cast<u64>(words) * 2;
    // Both memories wrap at 0x100000 halfwords: a longer transfer repeats the same copies.
    const u64 copied = std::min<u64>(halves, kRamWords);
    // Bit 0 turns on auto-DMA for core 0, bit 1 for core 1; the other bit has no effect here.
    if (to_spu && (k.admas & (1u << (core & 1)))) {
        k.queue.push_back({address, words * 4, channel});
        if (!adma_trace().empty())
            std::fprintf(stderr,
                         "[adma] core %d dma of %u bytes from 0x%06X at %.4f s, %u frames already waiting, %zu "
                         "transfers queued\n",
                         core, words * 4, address, static_cast<double>(kernel::now()) / kClock, k.input_count,
                         k.queue.size());
        // Fills the ring straight away if there is room, instead of waiting for the next batch.
        feed_input(core & 1);
        return;
    }
    if (to_spu) {
        // Covers the whole range and uses TSA before it moves on.
        check_irq(k.tsa, halves);
        for (u64 i = 0; i < copied; ++i) {
            const u32 at = static_cast<u32>((address + 2 * i) & kRamMask);
            g_ram[(k.tsa + i) & kAddressMask] = static_cast<u16>(iop::g_ram[at] | iop::g_ram[(at + 1) & kRamMask] << 8);
        }
    } else {
        for (u64 i = 0; i < copied; ++i) {
            const u32 at = static_cast<u32>((address + 2 * i) & kRamMask);
            const u16 v = g_ram[(k.tsa + i) & kAddressMask];
            iop::g_ram[at] = static_cast<u8>(v);
            iop::g_ram[(at + 1) & kRamMask] = static_cast<u8>(v >> 8);
        }
    }
    k.tsa = static_cast<u32>((k.tsa + halves) & kAddressMask);
    // The delay grows with the length: 0x400 words complete after 0x100 + 0x40 cycles.
    complete_at(kernel::now() + words / 4 + 0x40, channel);
}

void dma_stop(int core) {
    Core &k = g_cores[core & 1];
    if (!k.queue.empty() && !adma_trace().empty())
        std::fprintf(stderr, "[adma] core %d dma stopped at %.4f s, %zu transfers dropped, %u frames waiting\n", core,
                     static_cast<double>(kernel::now()) / kClock, k.queue.size(), k.input_count);
    // The dropped transfers get no completion. Frames already in the ring still play.
    k.queue.clear();
}

void reset() {
    kernel::register_job(kernel::kJobSpu2Batch, batch);
    std::memset(g_ram, 0, sizeof g_ram);
    for (Core &k : g_cores) reset_core(k);
    std::memset(g_block_end, 0, sizeof g_block_end);
    g_spdif_out = g_spdif_mode = g_spdif_media = 0;
    g_next_tick = 0;
    // No batch is scheduled here; the first access after the reset does that through
    // `ensure_scheduled`.
    g_tick_pending = 0;
    g_first_tick = g_last_tick = 0;
    g_reverb_off = os::env("PS2_SPU2_REVERB") == "0";
    open_dumps();
}

// Makes the next access schedule a fresh batch, counted from the time of that access.
void restart_ticks() { g_tick_pending = 0; }

void state(state::Stream &s) {
    s.tag("spu2");
    if (s.writing)
        save(s);
    else
        load(s);
}

// The argument is ignored: the paths were fixed when the dumps were opened.
void dump_audio(const char *) { close_dumps(); }

void dump_voices() {
    for (int c = 0; c < 2; ++c) {
        const Core &k = g_cores[c];
        std::fprintf(
            stderr,
            "[spu2] core %d master volume %04X %04X dry %04X %04X wet %04X %04X input %04X %04X attr %04X admas %04X\n",
            c, k.master[0], k.master[1], k.dry[0], k.dry[1], k.wet[0], k.wet[1], k.input[0], k.input[1], k.attr,
            k.admas);
        std::string line = "[spu2] core " + std::to_string(c) + " registers from 0x180:";
        for (u32 off = 0x180; off < 0x400; off += 2) {
            // The voice address area is skipped because its values live in the voices, and zero
            // registers are left out to keep the line short.
            if ((off >= 0x1C0 && off < 0x2E0) || k.reg(off) == 0) continue;
            char item[16];
            std::snprintf(item, sizeof item, " %03X=%04X", off, k.reg(off));
            line += item;
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kVoices; ++i) {
            const Voice &v = g_cores[c].voices[i];
            // A silent voice is still listed if its end flag is up.
            if (v.phase == kOff && !v.end) continue;
            std::fprintf(
                stderr,
                "[spu2] core %d voice %d phase %d ssa 0x%05X lsax 0x%05X block 0x%05X flags %X next 0x%05X pitch "
                "0x%04X env %d end %d\n",
                c, i, static_cast<int>(v.phase), v.ssa, v.lsax, v.block, g_ram[v.block & kAddressMask] >> 8, v.next,
                v.pitch, v.env, v.end);
        }
    }
}

void set_wav_frame_limit(u64 frames) { g_wav_limit = frames; }

}  // namespace ps2::iop::spu2
