#include "ipu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dmac.hpp"
#include "hw.hpp"
#include "ipu_tables.hpp"
#include "os/os.hpp"
#include "state.hpp"
#include "vblank.hpp"

namespace ps2::ipu {

namespace {

// Registers.
constexpr u32 kCmd = 0x10002000;
constexpr u32 kCmdHigh = 0x10002004;  // upper word of a 64-bit IPU_CMD read: busy
constexpr u32 kCtrl = 0x10002010;
constexpr u32 kBp = 0x10002020;
constexpr u32 kTop = 0x10002030;
constexpr u32 kTopHigh = 0x10002034;  // upper word of a 64-bit IPU_TOP read: busy or short of bits
constexpr u32 kInFifo = 0x10007010;
constexpr u32 kInFifoLast = 0x1000701F;

// IPU_CTRL bits.
constexpr u32 kCtrlKept = 0x7FFFFF00;      // bits 8-30 live in g_ctrl
constexpr u32 kCtrlWritable = 0x3FFF0000;  // bits 16-29 are the game's
constexpr u32 kBadCodeBit = 1u << 14;
constexpr u32 kStartCodeBit = 1u << 15;
constexpr int kIdpShift = 16;
constexpr u32 kAlternateScan = 1u << 20;
constexpr u32 kIntraVlcFormat = 1u << 21;
constexpr u32 kNonLinearScale = 1u << 22;
constexpr u32 kMpeg1 = 1u << 23;
constexpr int kPictureTypeShift = 24;
constexpr u32 kResetFifos = 1u << 30;
constexpr u32 kBusy = 1u << 31;

constexpr u32 kIpuInterrupt = 8;

// Command numbers (the top nibble of IPU_CMD).
enum Command : s32 {
    kBclr = 0,
    kIdec = 1,
    kBdec = 2,
    kVdec = 3,
    kFdec = 4,
    kSetiq = 5,
    kSetvq = 6,
    kCsc = 7,
    kPack = 8,
    kSetth = 9,
};

constexpr u32 kSequenceEndCode = 0x000001B7;
constexpr u64 kRefillBytes = 128;  // the input is topped up to 8 quadwords
constexpr u64 kBadCodeLines = 8;
constexpr u64 kTraceCommands = 200'000;

// The decoder's two failures: the input ran dry, or a code no table holds.
struct NeedData {};
struct BadCode {};

// Samples of one decoded macroblock: 16 x 16 luma, then 8 x 8 Cb and 8 x 8 Cr.
constexpr int kMacroblockValues = 384;

constexpr std::array<u8, 64> default_intra() {
    std::array<u8, 64> m{};
    for (int i = 0; i < 64; ++i) m[i] = tables::kDefaultIntra[i];
    return m;
}
constexpr std::array<u8, 64> flat_nonintra() {
    std::array<u8, 64> m{};
    m.fill(16);
    return m;
}

std::vector<u8> g_in;   // input FIFO: bytes received and not yet dropped
u64 g_bit = 0;          // read position in bits from the start of g_in, most significant bit first
std::vector<u8> g_out;  // output produced and not yet fully taken
u64 g_out_pos = 0;      // bytes of g_out already taken
u32 g_command = 0;
s32 g_last = -1;  // top nibble of g_command; -1 after reset
u32 g_result = 0;
u32 g_ctrl = 0;  // IPU_CTRL bits 8-30
bool g_busy = false;
bool g_decoding = false;
bool g_starved = false;
bool g_interrupt = false;
u32 g_phase = 0;
u32 g_qsc = 0;
u32 g_count = 0;
bool g_first = false;
std::array<u8, 64> g_intra_iq = default_intra();  // raster order
std::array<u8, 64> g_nonintra_iq = flat_nonintra();
std::array<u16, 16> g_vqclut{};
u16 g_th0 = 0;
u16 g_th1 = 0;
std::array<s16, 3> g_dc{};  // DC predictors: luma, Cb, Cr

// Not saved: the statistics, the frame of the latest picture decode, the dump and message state.
u64 g_commands[16] = {};
u64 g_stalls = 0;
u64 g_out_qwords = 0;
u64 g_decode_frame = 0;
u64 g_dump_pos = 0;  // bytes of g_in already written to the bit dump
bool g_csc_active = false;
u64 g_bad_codes = 0;
u32 g_unimplemented_shown = 0;  // one bit per command number
u64 g_traced = 0;               // commands started, for PS2_TRACE_IPU

void step();

// ---- Dumps and trace -------------------------------------------------------------------------

std::FILE *open_dump(const char *variable) {
    const std::string path = os::env(variable);
    if (path.empty()) return nullptr;
    std::FILE *f = os::open(path, "wb");
    if (!f)
        std::fprintf(stderr, "[ipu] cannot open %s for %s (%s); nothing is dumped\n", path.c_str(), variable,
                     std::strerror(errno));
    return f;
}

// Every input byte in arrival order.
std::FILE *input_dump() {
    static std::FILE *const f = open_dump("PS2_DUMP_IPU");
    return f;
}

// Each input byte once, when the decoder has passed it.
std::FILE *bits_dump() {
    static std::FILE *const f = open_dump("PS2_DUMP_IPU_BITS");
    return f;
}

void write_dump(std::FILE *f, const u8 *data, std::size_t n) {
    if (!f || n == 0) return;
    std::fwrite(data, 1, n, f);
    std::fflush(f);
}

// Passes the input up to byte `end` to the bit dump.
void dump_bits_to(u64 end) {
    end = std::min<u64>(end, g_in.size());
    if (g_dump_pos >= end) return;
    write_dump(bits_dump(), g_in.data() + g_dump_pos, end - g_dump_pos);
    g_dump_pos = end;
}

// PS2_TRACE_IPU=N: commands N to N + 199,999, counted from 1, print a line each.
bool traced(u64 seq) {
    static const s64 first = [] {
        if (!os::has_env("PS2_TRACE_IPU")) return s64{-1};
        const std::string text = os::env("PS2_TRACE_IPU");
        char *end = nullptr;
        const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
        return (end == text.c_str() || *end != '\0') ? s64{0} : static_cast<s64>(n);
    }();
    return first >= 0 && seq >= static_cast<u64>(first) && seq < static_cast<u64>(first) + kTraceCommands;
}

// ---- Bit reader ------------------------------------------------------------------------------

u64 input_bits() { return static_cast<u64>(g_in.size()) * 8; }

void append_input(const u8 *data, std::size_t n) {
    g_in.insert(g_in.end(), data, data + n);
    write_dump(input_dump(), data, n);
}

bool pull_quadword() {
    u8 q[16];
    if (!dmac::ipu_pull(q)) return false;
    append_input(q, 16);
    return true;
}

// Pulls from toIPU until `n` bits lie after the read position; false when the channel runs dry
// first.
bool want(u32 n) {
    while (input_bits() < g_bit + n)
        if (!pull_quadword()) return false;
    return true;
}

// `n` bits (1 to 32) from bit position `pos`, never pulling; bits past the input read as 0.
u32 bits_at(u64 pos, u32 n) {
    const u64 byte = pos >> 3;
    u64 window = 0;
    if (byte + 8 <= g_in.size()) {
        std::memcpy(&window, g_in.data() + byte, 8);
        window = __builtin_bswap64(window);
    } else {
        for (u64 i = 0; i < 8; ++i) window = (window << 8) | (byte + i < g_in.size() ? g_in[byte + i] : 0);
    }
    return static_cast<u32>((window << (pos & 7)) >> (64 - n));
}

u32 peek(u32 n) {
    if (!want(n)) throw NeedData{};
    return bits_at(g_bit, n);
}

// Peeks without failing: pulls what it can and tells how many of the n bits are really there.
u32 peek_soft(u32 n, u32 &available) {
    want(n);
    const u64 have = input_bits() > g_bit ? input_bits() - g_bit : 0;
    available = static_cast<u32>(std::min<u64>(have, n));
    return bits_at(g_bit, n);
}

void skip(u32 n) {
    if (n == 0) return;
    if (!want(n)) throw NeedData{};
    g_bit += n;
}

u32 get(u32 n) {
    const u32 v = peek(n);
    g_bit += n;
    return v;
}

// One variable-length symbol: (code length << 16) | its 16-bit value.
s32 decode(const Lookup &t) {
    u32 available = 0;
    const Lookup::Entry &e = t.entries[peek_soft(static_cast<u32>(t.bits), available)];
    if (e.length == 0) {
        if (available >= static_cast<u32>(t.bits)) throw BadCode{};
        throw NeedData{};
    }
    if (e.length > available) throw NeedData{};
    g_bit += e.length;
    return e.value;
}

// Drops the whole quadwords before the read position, passing them to the bit dump first.
void drop_read_input() {
    const u64 d = std::min<u64>(g_in.size() & ~u64{15}, (g_bit / 128) * 16);
    if (d == 0) return;
    if (!g_csc_active) dump_bits_to(d);
    g_in.erase(g_in.begin(), g_in.begin() + static_cast<std::ptrdiff_t>(d));
    g_bit -= 8 * d;
    g_dump_pos = g_dump_pos > d ? g_dump_pos - d : 0;
}

// ---- Macroblock decoding ---------------------------------------------------------------------

s32 sign_of(s32 v) { return (v > 0) - (v < 0); }

// Reads one block's coefficient levels by scan position. Intra blocks have their DC in the
// predictor already and start at position 1.
void read_levels(s32 levels[64], bool intra, bool table1, bool mpeg1) {
    const std::vector<DctEntry> &dct = lookup_tables().dct[table1 ? 1 : 0];
    int n = 0;
    if (intra) {
        n = 1;
    } else if (peek(1)) {
        // The first coefficient of a non-intra block: "1s" is run 0, level 1.
        levels[0] = (get(2) & 1) ? -1 : 1;
        n = 1;
    }
    for (;;) {
        if (n >= 1) {
            if (table1 ? peek(4) == 0b0110 : peek(2) == 0b10) {
                g_bit += table1 ? 4 : 2;
                return;
            }
        }
        u32 available = 0;
        const DctEntry &e = dct[peek_soft(16, available)];
        if (e.length == 0) {
            if (available >= 16) throw BadCode{};
            throw NeedData{};
        }
        if (e.length > available) throw NeedData{};
        g_bit += e.length;
        s32 run = 0;
        s32 level = 0;
        if (e.run == tables::kEscape) {
            run = static_cast<s32>(get(6));
            if (mpeg1) {
                const u32 b = get(8);
                if (b == 0x80)
                    level = static_cast<s32>(get(8)) - 256;
                else if (b == 0)
                    level = static_cast<s32>(get(8));
                else
                    level = static_cast<s8>(b);
            } else {
                const u32 v = get(12);
                level = v >= 2048 ? static_cast<s32>(v) - 4096 : static_cast<s32>(v);
            }
        } else {
            run = e.run;
            level = e.level;
            if (get(1)) level = -level;
        }
        n += run;
        if (n > 63) throw BadCode{};
        levels[n++] = level;
    }
}

// Inverse quantisation and mismatch control: the levels by scan position become the saturated
// coefficients in raster order.
void dequantise(const s32 levels[64], s32 out[64], bool intra, s32 dc, u32 qsc) {
    const bool mpeg1 = g_ctrl & kMpeg1;
    const u32 idp = (g_ctrl >> kIdpShift) & 3;
    const u8 *scan = (g_ctrl & kAlternateScan) ? tables::kAlternate : tables::kZigzag;
    const s32 q =
        ((g_ctrl & kNonLinearScale) && !mpeg1) ? tables::kNonLinearScale[qsc & 31] : static_cast<s32>(2 * (qsc & 31));
    const std::array<u8, 64> &w = intra ? g_intra_iq : g_nonintra_iq;
    std::fill(out, out + 64, 0);
    s32 sum = 0;
    for (int j = 0; j < 64; ++j) {
        const s32 l = levels[j];
        const int t = scan[j];
        s32 f = 0;
        if (intra && j == 0) {
            f = dc * (1 << (3 - idp));
        } else {
            if (l == 0) continue;
            f = intra ? q * l * w[t] / 16 : q * (2 * l + sign_of(l)) * w[t] / 32;
            if (mpeg1 && f != 0 && (f & 1) == 0) f -= sign_of(l);
        }
        f = std::clamp(f, -2048, 2047);
        out[t] = f;
        sum += f;
    }
    if (!mpeg1 && (sum & 1) == 0) out[63] ^= 1;
}

// Decodes one macroblock from the bitstream into 384 values.
void decode_macroblock(s16 out[kMacroblockValues], bool intra, bool field_dct, bool reset_dc, u32 qsc) {
    const Tables &t = lookup_tables();
    const u32 pattern = intra ? 63u : static_cast<u32>(decode(t.coded_block_pattern) & 0xFFFF);
    const u32 idp = (g_ctrl >> kIdpShift) & 3;
    if (reset_dc) g_dc.fill(static_cast<s16>(128 << idp));
    std::fill(out, out + kMacroblockValues, 0);
    const bool mpeg1 = g_ctrl & kMpeg1;
    const bool table1 = intra && (g_ctrl & kIntraVlcFormat);
    for (int b = 0; b < 6; ++b) {
        if ((pattern & (1u << (5 - b))) == 0) continue;
        const int component = b < 4 ? 0 : b - 3;
        s32 levels[64] = {};
        if (intra) {
            const u32 size = static_cast<u32>(decode(component == 0 ? t.dc_size_luma : t.dc_size_chroma) & 0xFFFF);
            s32 differential = 0;
            if (size > 0) {
                const u32 v = get(size);
                differential = v >= (1u << (size - 1)) ? static_cast<s32>(v) : static_cast<s32>(v) - (1 << size) + 1;
            }
            g_dc[component] = static_cast<s16>(g_dc[component] + differential);
        }
        read_levels(levels, intra, table1, mpeg1);
        s32 coefficients[64];
        dequantise(levels, coefficients, intra, g_dc[component], qsc);
        s16 samples[64];
        idct(coefficients, samples);
        if (b >= 4) {
            std::copy(samples, samples + 64, out + 256 + 64 * (b - 4));
            continue;
        }
        const int x0 = (b & 1) * 8;
        for (int r = 0; r < 8; ++r) {
            const int row = field_dct ? 2 * r + (b >> 1) : r + (b >> 1) * 8;
            std::copy(samples + 8 * r, samples + 8 * r + 8, out + 16 * row + x0);
        }
    }
}

// ---- Colour conversion -----------------------------------------------------------------------

// One macroblock of 8-bit samples (16 x 16 Y, 8 x 8 Cb, 8 x 8 Cr) to RGB, appended to the output:
// 1024 bytes of R, G, B, A or 512 bytes of little-endian 5:5:5:1, rows top to bottom. The alpha
// comes from the brightest channel against the SETTH thresholds.
void convert(const u8 in[kMacroblockValues], bool rgb16) {
    const std::size_t at = g_out.size();
    g_out.resize(at + (rgb16 ? 512 : 1024));
    u8 *o = g_out.data() + at;
    for (int y = 0; y < 16; ++y) {
        const u8 *luma = in + 16 * y;
        const u8 *cb = in + 256 + 8 * (y / 2);
        const u8 *cr = in + 320 + 8 * (y / 2);
        for (int x = 0; x < 16; ++x) {
            const s32 t = 149 * std::max<s32>(luma[x], 16) - 2320;
            const s32 b_diff = cb[x / 2] - 128;
            const s32 r_diff = cr[x / 2] - 128;
            // Arithmetic shifts: the sums round toward minus infinity before the clamp.
            const s32 r = std::clamp((t + 204 * r_diff) >> 7, 0, 255);
            const s32 g = std::clamp((t - 50 * b_diff - 104 * r_diff) >> 7, 0, 255);
            const s32 b = std::clamp((t + 258 * b_diff) >> 7, 0, 255);
            const s32 m = std::max({r, g, b});
            if (rgb16) {
                const bool opaque = m >= g_th0 && m >= g_th1;
                const u32 v = static_cast<u32>(r >> 3 | (g >> 3) << 5 | (b >> 3) << 10) | (opaque ? 0x8000u : 0);
                o[0] = static_cast<u8>(v);
                o[1] = static_cast<u8>(v >> 8);
                o += 2;
            } else {
                o[0] = static_cast<u8>(r);
                o[1] = static_cast<u8>(g);
                o[2] = static_cast<u8>(b);
                o[3] = m < g_th0 ? 0 : m < g_th1 ? 0x40 : 0x80;
                o += 4;
            }
        }
    }
}

// ---- Commands --------------------------------------------------------------------------------

// What a unit of work that runs out of input puts back: the whole command, or for IDEC one phase
// and for CSC one macroblock.
struct Mark {
    u64 bit;
    std::array<s16, 3> dc;
    std::size_t out_size;
};
Mark g_unit{};

// A unit of work of IDEC or CSC is complete: its input is dropped and it stays done.
void unit_done() {
    drop_read_input();
    g_unit = Mark{g_bit, g_dc, g_out.size()};
}

u32 skip_bits() { return g_command & 63; }

void bclr() {
    dump_bits_to(g_bit / 8);
    g_in.clear();
    g_bit = g_command & 0x7F;
    g_dump_pos = (g_command >> 3) & 15;
}

void bdec() {
    skip(skip_bits());
    s16 mb[kMacroblockValues];
    decode_macroblock(mb, (g_command >> 27) & 1, (g_command >> 25) & 1, (g_command >> 26) & 1, (g_command >> 16) & 31);
    const std::size_t at = g_out.size();
    g_out.resize(at + 2 * kMacroblockValues);
    for (int i = 0; i < kMacroblockValues; ++i) {
        const u16 v = static_cast<u16>(mb[i]);
        g_out[at + 2 * i] = static_cast<u8>(v);
        g_out[at + 2 * i + 1] = static_cast<u8>(v >> 8);
    }
    drop_read_input();
    // Eight zero bits after the macroblock: the slice ends here, and the game looks for the start
    // code itself instead of waiting for the interrupt.
    u32 available = 0;
    if (peek_soft(8, available) == 0 && available >= 8) {
        g_ctrl |= kStartCodeBit;
        g_interrupt = false;
    }
}

void vdec() {
    skip(skip_bits());
    const Tables &t = lookup_tables();
    const Lookup *table = nullptr;
    switch ((g_command >> 26) & 3) {
        case 0: table = &t.mb_address_increment; break;
        case 1: {
            const u32 type = (g_ctrl >> kPictureTypeShift) & 7;
            if (type < 1 || type > 3) throw BadCode{};
            table = &t.mb_type[type - 1];
            break;
        }
        case 2: table = &t.motion_code; break;
        default: table = &t.dmvector; break;
    }
    g_result = static_cast<u32>(decode(*table));
    drop_read_input();
}

void fdec() {
    const u32 fb = skip_bits();
    // The sequence end code is noticed only where it already lies in the FIFO.
    const auto end_code_at = [](u64 pos) { return input_bits() >= pos + 32 && bits_at(pos, 32) == kSequenceEndCode; };
    if (end_code_at(g_bit) || end_code_at(g_bit + fb)) g_ctrl |= kBadCodeBit;
    skip(fb);
    g_result = peek(32);
    drop_read_input();
}

void setiq() {
    skip(skip_bits());
    u8 bytes[64];
    for (u8 &b : bytes) b = static_cast<u8>(get(8));
    std::array<u8, 64> &m = (g_command >> 27) & 1 ? g_nonintra_iq : g_intra_iq;
    for (int i = 0; i < 64; ++i) m[tables::kZigzag[i]] = bytes[i];
    drop_read_input();
}

void setvq() {
    skip(skip_bits());
    std::array<u16, 16> palette;
    for (u16 &v : palette) v = static_cast<u16>(get(16));
    g_vqclut = palette;
    drop_read_input();
}

void setth() {
    g_th0 = static_cast<u16>(g_command & 0x1FF);
    g_th1 = static_cast<u16>((g_command >> 16) & 0x1FF);
}

// One slice of intra macroblocks straight to pixels, in phases: 0 skips FB bits, 1 decodes a
// macroblock, 2 reads the address increment of the next one or finds the slice's end, 3 passes the
// zero bytes before the start code and 4 reports it. A phase that runs out of input is undone and
// retried as a whole.
void idec() {
    const Tables &t = lookup_tables();
    const bool rgb16 = (g_command >> 27) & 1;
    const bool dct_type = (g_command >> 24) & 1;
    for (;;) {
        switch (g_phase) {
            case 0:
                skip(skip_bits());
                g_phase = 1;
                break;
            case 1: {
                const s32 type = decode(t.mb_type[0]) & 0xFFFF;
                const bool field_dct = dct_type && get(1) != 0;
                const u32 qsc = (type & tables::kQuant) ? get(5) : g_qsc;
                s16 values[kMacroblockValues];
                decode_macroblock(values, (type & tables::kIntra) != 0, field_dct, g_first, qsc);
                u8 samples[kMacroblockValues];
                for (int i = 0; i < kMacroblockValues; ++i) samples[i] = static_cast<u8>(std::clamp<s16>(values[i], 0, 255));
                convert(samples, rgb16);
                g_qsc = qsc;
                g_first = false;
                g_phase = 2;
                break;
            }
            case 2:
                if (peek(8) != 0) {
                    // The next macroblock's address increment, after any stuffing and escapes.
                    for (;;) {
                        const s32 v = decode(t.mb_address_increment) & 0xFFFF;
                        if (v != tables::kStuffing && v != tables::kMbEscape) break;
                    }
                    g_phase = 1;
                } else {
                    g_bit = (g_bit + 7) & ~u64{7};
                    g_phase = 3;
                }
                break;
            case 3:
                // Zero bytes up to the start code, which stays unread. The end of the input waits
                // for more: a slice is only over when its start code has been seen.
                for (u32 v = peek(24); v != 0x000001; v = peek(24)) {
                    if (v != 0) throw BadCode{};
                    g_bit += 8;
                }
                g_phase = 4;
                break;
            default:
                g_ctrl |= kStartCodeBit;
                return;
        }
        unit_done();
    }
}

// Raw macroblocks of 8-bit samples to pixels; each converted macroblock stays done when the input
// runs dry before the next. Its input does not go to the bit dump.
void csc() {
    if (!g_csc_active) {
        dump_bits_to(g_bit / 8);
        g_csc_active = true;
    }
    const bool rgb16 = (g_command >> 27) & 1;
    while (g_count != 0) {
        u8 samples[kMacroblockValues];
        for (u8 &v : samples) v = static_cast<u8>(get(8));
        convert(samples, rgb16);
        --g_count;
        unit_done();
    }
    g_csc_active = false;
    g_dump_pos = (g_bit + 7) / 8;
}

void not_implemented() {
    const u32 bit = 1u << (g_command >> 28);
    if (g_unimplemented_shown & bit) return;
    g_unimplemented_shown |= bit;
    std::fprintf(stderr, "[ipu] command 0x%08X is not implemented\n", g_command);
}

void report_bad_code() {
    if (g_bad_codes++ >= kBadCodeLines) return;
    std::fprintf(stderr,
                 "[ipu] bad code in command 0x%08X (frame %llu, bit %zu of %zu, next %08X %08X, picture type %u)\n",
                 g_command, static_cast<unsigned long long>(frames_run()), static_cast<std::size_t>(g_bit),
                 static_cast<std::size_t>(input_bits()), bits_at(g_bit, 32), bits_at(g_bit + 32, 32),
                 (g_ctrl >> kPictureTypeShift) & 7);
}

// Runs the current command from where it stands: to its end, to a wait for input, or to a bad
// code.
void run_command() {
    g_unit = Mark{g_bit, g_dc, g_out.size()};
    try {
        switch (g_last) {
            case kBclr: bclr(); break;
            case kIdec: idec(); break;
            case kCsc: csc(); break;
            case kBdec: bdec(); break;
            case kVdec: vdec(); break;
            case kFdec: fdec(); break;
            case kSetiq: setiq(); break;
            case kSetvq: setvq(); break;
            case kSetth: setth(); break;
            default: not_implemented(); break;
        }
        g_starved = false;
        g_decoding = false;
    } catch (const NeedData &) {
        g_bit = g_unit.bit;
        g_dc = g_unit.dc;
        g_out.resize(g_unit.out_size);
        ++g_stalls;
        g_starved = true;
    } catch (const BadCode &) {
        report_bad_code();
        g_ctrl |= kBadCodeBit;
        g_decoding = false;
        g_busy = false;
    }
}

void push_output() {
    while (g_out.size() - g_out_pos >= 16) {
        const u64 took = dmac::ipu_push_many(g_out.data() + g_out_pos, (g_out.size() - g_out_pos) / 16);
        if (took == 0) break;
        g_out_pos += 16 * took;
        g_out_qwords += took;
    }
    if (g_out_pos >= g_out.size()) {
        g_out.clear();
        g_out_pos = 0;
    }
}

void step() {
    if (g_busy && g_decoding) run_command();
    push_output();
    if (g_busy && !g_decoding && g_out.empty()) {
        g_busy = false;
        if (g_interrupt) hw::intc_raise(kIpuInterrupt);
    }
    while (g_in.size() < kRefillBytes && pull_quadword()) {
    }
}

void start_command(u32 value) {
    const s32 nibble = static_cast<s32>(value >> 28);
    g_ctrl &= ~(kBadCodeBit | kStartCodeBit);
    ++g_commands[nibble];
    g_starved = false;
    if (nibble == kIdec || nibble == kBdec) g_decode_frame = frame_count();
    g_command = value;
    g_last = nibble;
    g_interrupt = true;
    g_decoding = true;
    g_busy = true;
    g_phase = 0;
    g_qsc = (value >> 16) & 31;
    g_first = true;
    g_count = value & 0x7FF;
    g_csc_active = false;  // a CSC replaced part-way
    step();
    if (traced(++g_traced))
        std::fprintf(stderr, "[ipu] cmd 0x%08X -> result %08X ctrl %08X bit %zu next %08X%08X\n", g_command, g_result,
                     g_ctrl, static_cast<std::size_t>(g_bit), bits_at(g_bit, 32), bits_at(g_bit + 32, 32));
}

void reset_fifos() {
    g_in.clear();
    g_out.clear();
    g_bit = 0;
    g_out_pos = 0;
    g_dump_pos = 0;
    g_busy = false;
    g_decoding = false;
    g_starved = false;
    g_csc_active = false;
    g_th0 = 0;
    g_th1 = 0;
}

// The fields of the "ipu" section, copied out for saving or read in before they are checked.
struct Saved {
    std::vector<u8> in;
    u64 bit = 0;
    std::vector<u8> out;
    u64 out_pos = 0;
    u32 ctrl = 0, result = 0, command = 0;
    s32 last = -1;
    u8 busy = 0, decoding = 0, interrupt = 0, starved = 0;
    u32 phase = 0, qsc = 0, count = 0;
    u8 first = 0;
    std::array<u8, 64> intra{}, nonintra{};
    std::array<u16, 16> vqclut{};
    u16 th0 = 0, th1 = 0;
    std::array<s16, 3> dc{};
};

void move(state::Stream &s, Saved &v) {
    s.vec(v.in);
    s.value(v.bit);
    s.vec(v.out);
    s.value(v.out_pos);
    s.value(v.ctrl);
    s.value(v.result);
    s.value(v.command);
    s.value(v.last);
    s.value(v.busy);
    s.value(v.decoding);
    s.value(v.interrupt);
    s.value(v.starved);
    s.value(v.phase);
    s.value(v.qsc);
    s.value(v.count);
    s.value(v.first);
    s.value(v.intra);
    s.value(v.nonintra);
    s.value(v.vqclut);
    s.value(v.th0);
    s.value(v.th1);
    s.value(v.dc);
}

void check(const Saved &v) {
    const auto fail = [](const std::string &what) { throw std::runtime_error("the ipu section holds " + what); };
    if (v.out_pos > v.out.size())
        fail(fmt::format("an output position of {} in {} bytes of output", v.out_pos, v.out.size()));
    // A BCLR may set a bit position inside the first quadword before any input has arrived.
    if (v.bit > 8 * static_cast<u64>(v.in.size()) && v.bit >= 128)
        fail(fmt::format("a read position of bit {} in {} bytes of input", v.bit, v.in.size()));
    if (v.last < -1 || v.last > 15) fail(fmt::format("a command number of {}", v.last));
    if (v.phase > 4) fail(fmt::format("a slice phase of {}", v.phase));
    if (v.busy > 1 || v.decoding > 1 || v.interrupt > 1 || v.starved > 1) fail("a flag that is not 0 or 1");
    if (v.first > 1) fail("a flag that is not 0 or 1");
    if (v.qsc > 31) fail(fmt::format("a quantiser scale code of {}", v.qsc));
    if (v.count > 0x7FF) fail(fmt::format("a macroblock count of {}", v.count));
}

}  // namespace

void reset() {
    g_in.clear();
    g_out.clear();
    g_bit = 0;
    g_out_pos = 0;
    g_command = 0;
    g_result = 0;
    g_ctrl = 0;
    g_last = -1;
    g_busy = false;
    g_decoding = false;
    g_intra_iq = default_intra();
    g_nonintra_iq = flat_nonintra();
    g_vqclut.fill(0);
    g_th0 = 0;
    g_th1 = 0;
    g_dc.fill(0);
}

u32 read32(u32 address) {
    switch (address & ~3u) {
        case kCmd: return (g_last == kVdec || g_last == kFdec) ? g_result : bits_at(g_bit, 32);
        case kCmdHigh: return g_busy ? kBusy : 0;
        case kCtrl: {
            const u64 out_quadwords = std::min<u64>((g_out.size() - g_out_pos) / 16, 8);
            const u64 in_quadwords = g_starved ? 0 : std::min<u64>(g_in.size() / 16, 8);
            return (g_busy ? kBusy : 0) | (g_ctrl & kCtrlKept) | static_cast<u32>(out_quadwords << 4) |
                   static_cast<u32>(in_quadwords);
        }
        case kBp: {
            if (g_starved) return 0;
            const u32 bp = static_cast<u32>(g_bit % 128);
            const u64 held = g_in.size() / 16;
            const u64 q = held > g_bit / 128 ? held - g_bit / 128 : 0;
            const u32 fp = (bp != 0 && q != 0) ? 1 : 0;
            return bp | fp << 16 | static_cast<u32>(std::min<u64>(q - fp, 8)) << 8;
        }
        case kTop: return g_busy ? 0 : bits_at(g_bit, 32);
        case kTopHigh: return (g_busy || input_bits() < g_bit + 32) ? kBusy : 0;
        default: return 0;
    }
}

void write32(u32 address, u32 value) {
    if (address >= kInFifo && address <= kInFifoLast) {
        const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                             static_cast<u8>(value >> 24)};
        append_input(bytes, 4);
        step();
        return;
    }
    switch (address & ~3u) {
        case kCmd: start_command(value); return;
        case kCtrl:
            // Bit 30 empties both FIFOs and abandons the running command without its interrupt.
            if (value & kResetFifos) reset_fifos();
            g_ctrl = (g_ctrl & ~kCtrlWritable) | (value & kCtrlWritable);
            return;
        default: return;
    }
}

void write_fifo(const u8 *data) {
    append_input(data, 16);
    step();
}

void read_fifo(u8 *out) {
    if (g_out.size() - g_out_pos >= 16) {
        std::memcpy(out, g_out.data() + g_out_pos, 16);
        g_out_pos += 16;
    } else {
        std::memset(out, 0, 16);
    }
    step();
}

void dma_started(int) { step(); }

u64 last_decode_frame() { return g_decode_frame; }

void stats() {
    std::string line = "[ipu] commands:";
    for (int n = 0; n < 16; ++n)
        if (g_commands[n] != 0) line += fmt::format(" {:X}:{}", n, g_commands[n]);
    line += fmt::format(" stalls {} out {} qwords, busy {} decoding {} cmd 0x{:08X} in {} bytes bit {} out {}\n",
                        g_stalls, g_out_qwords, g_busy ? 1 : 0, g_decoding ? 1 : 0, g_command, g_in.size(), g_bit,
                        g_out.size() - g_out_pos);
    std::fputs(line.c_str(), stderr);
}

void state(state::Stream &s) {
    s.tag("ipu");
    Saved v;
    if (s.writing) {
        v.in = g_in;
        v.bit = g_bit;
        v.out = g_out;
        v.out_pos = g_out_pos;
        v.ctrl = g_ctrl;
        v.result = g_result;
        v.command = g_command;
        v.last = g_last;
        v.busy = g_busy;
        v.decoding = g_decoding;
        v.interrupt = g_interrupt;
        v.starved = g_starved;
        v.phase = g_phase;
        v.qsc = g_qsc;
        v.count = g_count;
        v.first = g_first;
        v.intra = g_intra_iq;
        v.nonintra = g_nonintra_iq;
        v.vqclut = g_vqclut;
        v.th0 = g_th0;
        v.th1 = g_th1;
        v.dc = g_dc;
        move(s, v);
        return;
    }
    move(s, v);
    check(v);
    g_in = std::move(v.in);
    g_bit = v.bit;
    g_out = std::move(v.out);
    g_out_pos = v.out_pos;
    g_ctrl = v.ctrl & kCtrlKept;
    g_result = v.result;
    g_command = v.command;
    g_last = v.last;
    g_busy = v.busy;
    g_decoding = v.decoding;
    g_interrupt = v.interrupt;
    g_starved = v.starved;
    g_phase = v.phase;
    g_qsc = v.qsc;
    g_count = v.count;
    g_first = v.first;
    g_intra_iq = v.intra;
    g_nonintra_iq = v.nonintra;
    g_vqclut = v.vqclut;
    g_th0 = v.th0;
    g_th1 = v.th1;
    g_dc = v.dc;
    // The dump position belongs to the run, not the state: what the decoder has passed is dumped.
    g_dump_pos = std::min<u64>(g_bit / 8, g_in.size());
    g_csc_active = g_busy && g_decoding && g_last == kCsc;
}

}  // namespace ps2::ipu
