// The GS register model: every register write of every GIF packet arrives here. Vertex writes
// fill a queue of up to three vertices; when the current primitive has enough, the kick hands the
// register file and the queue to the software rasteriser and, in a GPU mode, to the GPU renderer.
// SIGNAL, FINISH and LABEL and the privileged registers (display set-up, CSR, IMR, SIGLBLID) raise
// the GS interrupt on the emulation thread's timeline; FINISH goes through event 17, 1000 cycles
// after the write, one event at a time.
#include "gs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "clock.hpp"
#include "gif.hpp"
#include "gpu.hpp"
#include "hitch.hpp"
#include "hw.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "queue.hpp"
#include "raster.hpp"
#include "state.hpp"
#include "vblank.hpp"

namespace ps2::gs {

// General registers, vertex queue and CLUT. With the rings running, resets and saved states reach
// it as messages that render_pending serves, while the privileged registers further down are
// changed directly by the emulation thread.
State g_state;
// Bumped when something a primitive's setup may depend on has changed. Code that alters g_state
// without going through write() must bump it as well, as the texture remap, the resets and the
// state load do.
u32 g_setup_generation = 0;

namespace {

// Privileged register offsets (the low 13 bits of the address).
enum Privileged : u32 {
    kPmode = 0x0000,
    kSmode1 = 0x0010,
    kSmode2 = 0x0020,
    kSrfsh = 0x0030,
    kSynch1 = 0x0040,
    kSynch2 = 0x0050,
    kSyncv = 0x0060,
    kDispfb1 = 0x0070,
    kDisplay1 = 0x0080,
    kDispfb2 = 0x0090,
    kDisplay2 = 0x00A0,
    kExtbuf = 0x00B0,
    kExtdata = 0x00C0,
    kExtwrite = 0x00D0,
    kBgcolor = 0x00E0,
    kCsr = 0x1000,
    kImr = 0x1010,
    kBusdir = 0x1040,
    kSiglblid = 0x1080,
};
constexpr u32 kPrivilegedMask = 0x1FFF;

// CSR bits; IMR masks bit n of CSR with bit 8 + n.
constexpr u64 kCsrSignal = 1u << 0;
constexpr u64 kCsrFinish = 1u << 1;
constexpr u64 kCsrVsync = 1u << 3;
// The five low bits, which a CSR write clears wherever the written value holds a one.
constexpr u64 kCsrFlags = 0x1F;
constexpr u64 kCsrReset = 1u << 9;
// The field bit is not kept in g_csr: the reset value has bit 13 clear, and read_privileged merges
// g_odd_field in on each read.
constexpr int kCsrFieldShift = 13;
// FINISH, for example, is CSR bit 1 (0x2), so IMR bit 9 (0x200) masks it.
constexpr int kImrShift = 8;
constexpr u64 kCsrAfterReset = 0x551B4000;
// Bits 8 to 14 are set, so all five CSR flags are masked until the game writes IMR.
constexpr u64 kImrAfterReset = 0x7F00;

// FINISH raises its interrupt this many EE cycles after the write.
constexpr u64 kFinishDelay = 1000;

// The size of the write counters; write() takes the register number modulo this, so an odd number
// cannot index past the table.
constexpr u32 kRegisters = 128;
constexpr u32 kOneBits = 0x3F800000;  // 1.0f

// Vertices each primitive type needs.
constexpr int kVerticesOf[8] = {1, 2, 2, 3, 3, 3, 2, 1};
// The values are PRIM's low three bits and index kVerticesOf, which has eight entries so that type
// 7 is covered too: it needs one vertex.
enum PrimType : u32 { kPoint = 0, kLine = 1, kLineStrip = 2, kTriangle = 3, kStrip = 4, kFan = 5, kSprite = 6 };

u64 g_writes[kRegisters];
// A plain running count that orders no other data, hence the relaxed accesses.
std::atomic<u64> g_primitives{0};

u64 g_pmode = 0;
u64 g_smode1 = 0;
u64 g_smode2 = 0;
u64 g_srfsh = 0;
u64 g_synch1 = 0;
u64 g_synch2 = 0;
u64 g_syncv = 0;
u64 g_dispfb[2] = {};
u64 g_display[2] = {};
u64 g_extbuf = 0;
u64 g_extdata = 0;
u64 g_extwrite = 0;
u64 g_bgcolor = 0;
u64 g_csr = kCsrAfterReset;
u64 g_imr = kImrAfterReset;
u64 g_busdir = 0;
u64 g_siglblid = 0;  // SIGID in bits 0-31, LBLID in bits 32-63
// FINISH events that fired while the CSR flag was still set. Each CSR write that acknowledges
// FINISH turns one of them into a fresh flag and, if unmasked, an interrupt.
u32 g_finish_pending = 0;
// FINISH writes that arrived while the event was already scheduled. raise_finish takes one off and
// schedules it, so they fire one after another, each kFinishDelay after the one before.
u32 g_finish_queued = 0;
// Either 0 or 1, flipped at the start of every vblank.
u8 g_odd_field = 0;

// The frame number of the Present message served last, set just before its callback runs.
u32 g_present_frame = 0;
// The emulation thread runs at most this many pictures ahead of the window thread.
constexpr u32 kPicturesAhead = 2;

void raise_gs_interrupt() { hw::intc_raise(hw::kCauseGs); }

bool masked(u64 csr_bit) { return (g_imr & (csr_bit << kImrShift)) != 0; }

// ---- Developer switches, each read once --------------------------------------------------------

bool trace_finish() {
    static const bool on = !os::env("PS2_TRACE_FINISH").empty();
    return on;
}

// PS2_TRACE_GSSEQ: number the register writes and print those from its value on.
bool trace_sequence() {
    static const bool on = !os::env("PS2_TRACE_GSSEQ").empty();
    return on;
}

u64 sequence_start() {
    // Text that does not start with a number parses as 0, which prints from the first write on.
    static const u64 start = std::strtoull(os::env("PS2_TRACE_GSSEQ").c_str(), nullptr, 10);
    return start;
}

constexpr u64 kSequenceWindow = 100000;

void print_sequenced(u64 number, u32 reg, u64 value) {
    const u64 start = sequence_start();
    // The first test keeps the unsigned subtraction from wrapping. A start of 500 prints the
    // writes numbered 500 to 100499.
    if (number >= start && number - start < kSequenceWindow)
        std::fprintf(stderr, "[gs] w %02X %016llX\n", reg, static_cast<unsigned long long>(value));
}

// A list of hexadecimal numbers separated by commas; it ends at the first text that is not one.
std::vector<u32> hex_list(const std::string &text) {
    std::vector<u32> out;
    const char *p = text.c_str();
    for (;;) {
        char *end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 16);
        // strtoul leaves end at p when it finds no number. "1A00,2C0" gives two entries, an empty
        // text none, and "1A00,zz" stops after the first.
        if (end == p) break;
        out.push_back(static_cast<u32>(v));
        if (*end != ',') break;
        p = end + 1;
    }
    return out;
}

// An empty list switches its test off in skipped().
struct SkipLists {
    std::vector<u32> texture;   // PS2_SKIP_TEXTURE: texture base blocks not drawn with
    std::vector<u32> subtract;  // PS2_SKIP_SUBTRACT: frame blocks not drawn to with a subtracting blend
    bool log = false;           // PS2_SKIP_TEXTURE_LOG
};

const SkipLists &skip_lists() {
    static const SkipLists lists{hex_list(os::env("PS2_SKIP_TEXTURE")), hex_list(os::env("PS2_SKIP_SUBTRACT")),
                                 !os::env("PS2_SKIP_TEXTURE_LOG").empty()};
    return lists;
}

bool listed(const std::vector<u32> &list, u64 value) {
    for (u32 v : list)
        if (v == value) return true;
    return false;
}

// PS2_TEX_REMAP "from:to" (hexadecimal block addresses), with ":g" anywhere when the remapped
// texture takes its alpha from green.
struct Remap {
    bool on = false;
    u32 from = 0;
    u32 to = 0;
    bool alpha_from_green = false;
};

const Remap &remap() {
    static const Remap r = [] {
        Remap out;
        const std::string text = os::env("PS2_TEX_REMAP");
        if (text.empty()) return out;
        unsigned from = 0;
        unsigned to = 0;
        if (std::sscanf(text.c_str(), "%x:%x", &from, &to) != 2) {
            std::fprintf(stderr, "[gs] PS2_TEX_REMAP=%s is not \"from:to\" in hexadecimal; no texture is remapped\n",
                         text.c_str());
            return out;
        }
        out.on = true;
        // Compared with the 14-bit block of TEX0, so a value above 0x3FFF matches no texture.
        out.from = from;
        out.to = to;
        out.alpha_from_green = text.find(":g") != std::string::npos;
        return out;
    }();
    return r;
}

// ---- Vertex queue and kick ---------------------------------------------------------------------

u64 attributes() { return (g_state.prmodecont & 1) ? g_state.prim : g_state.prmode; }

// FRAME counts its base in units of 32 blocks, so the product can be compared with a texture base.
// A field of 0x46 gives block 0x8C0.
u32 frame_block(const Context &ctx) { return static_cast<u32>(ctx.frame & 0x1FF) * 32; }
u32 texture_block(const Context &ctx) { return static_cast<u32>(ctx.tex0 & 0x3FFF); }

// Puts a vertex into the next free slot together with the colour, texture coordinates and Q as
// they stand now. Those registers must therefore be written before the vertex write that is to use
// them. The caller has to follow with kick(), which draws and makes room again.
void queue_vertex(u32 x, u32 y, u32 z, u8 f) {
    State &s = g_state;
    // The slot stays within 0 to 2: a queue that already holds three vertices has its last one
    // overwritten instead of running past the array.
    const int slot = s.count < 2 ? s.count : 2;
    s.count = slot + 1;
    Vertex &v = s.vertex[slot];
    v.x = x;
    v.y = y;
    v.z = z;
    v.f = f;
    v.rgba = static_cast<u32>(s.rgbaq);
    const u32 q = static_cast<u32>(s.rgbaq >> 32);
    const u32 st_s = static_cast<u32>(s.st);
    const u32 st_t = static_cast<u32>(s.st >> 32);
    // S, T and Q are floats held in registers as raw bits; copying the bytes keeps the bits, where
    // a cast would convert the number.
    std::memcpy(&v.q, &q, 4);
    std::memcpy(&v.s, &st_s, 4);
    std::memcpy(&v.t, &st_t, 4);
    // U and V are 14 bits each, V starting at bit 16 of the register.
    v.u = s.uv & 0x3FFF;
    v.v = (s.uv >> 16) & 0x3FFF;
    v.zero[0] = v.zero[1] = v.zero[2] = 0;
}

// XYZF2/XYZF3: 24-bit Z and the fog value in the top byte.
void vertex_xyzf(u64 value, bool draw) {
    queue_vertex(value & 0xFFFF, (value >> 16) & 0xFFFF, (value >> 32) & 0xFFFFFF, static_cast<u8>(value >> 56));
    kick(draw);
}

// XYZ2/XYZ3: 32-bit Z, fog from FOG.
void vertex_xyz(u64 value, bool draw) {
    queue_vertex(value & 0xFFFF, (value >> 16) & 0xFFFF, static_cast<u32>(value >> 32),
                 static_cast<u8>(g_state.fog >> 56));
    kick(draw);
}

// The developer skip lists switch drawing off for some textures or subtracting blends.
bool skipped(u64 attr, const Context &ctx) {
    // Decides only whether draw_primitive is called. kick() moves the vertex queue on either way,
    // so strips and fans keep their shape after a skipped primitive.
    const SkipLists &lists = skip_lists();
    bool skip = false;
    // A texture that is also the frame buffer being drawn to is exempt from the list.
    if (!lists.texture.empty() && (attr & kAttrTme) && texture_block(ctx) != frame_block(ctx) &&
        listed(lists.texture, texture_block(ctx)))
        skip = true;
    // ALPHA keeps A in bits 0-1 and B in bits 2-3. The value 2 selects zero for A and the source
    // colour for B, so the source is subtracted.
    if (!lists.subtract.empty() && (attr & kAttrAbe) && (ctx.alpha & 0xF) == 2 &&
        listed(lists.subtract, frame_block(ctx)))
        skip = true;
    if (skip && lists.log) {
        // Limits the log to one line per frame, however many primitives that frame skips.
        static u64 logged_frame = ~0ull;
        if (logged_frame != trace::g_frame) {
            logged_frame = trace::g_frame;
            std::fprintf(stderr, "[skip-texture] frame %llu\n", static_cast<unsigned long long>(trace::g_frame));
        }
    }
    return skip;
}

// The coordinates are unsigned, so the smaller is taken from the larger to avoid wrapping.
u32 distance(u32 a, u32 b) { return a > b ? a - b : b - a; }

// 16-bit frame buffers kept in true colour on the GPU: a one-to-one copy of a 32- or 24-bit
// texture keeps the colour, anything else large forgets it.
void true_color_hook(const Context &ctx, int n) {
    const State &s = g_state;
    // Unlike attributes(), this puts PRIM's type bits in when PRMODE supplies the rest, because
    // the type is tested below.
    const u64 attr = (s.prmodecont & 1) ? s.prim : (s.prmode & ~u64{7}) | (s.prim & 7);
    const u32 psm = (ctx.frame >> 24) & 0x3F;
    if (psm != kCt16 && psm != kCt16s) return;
    const Vertex &first = s.vertex[0];
    const Vertex &last = s.vertex[n - 1];
    const u32 dx = distance(last.x, first.x);
    const u32 dy = distance(last.y, first.y);
    const u32 type = attr & 7;
    const u32 tex_psm = (ctx.tex0 >> 20) & 0x3F;
    // One-to-one means that the texel distance equals the pixel distance on both axes. Both have
    // four fraction bits, so a sprite 64 pixels wide has dx = 1024 and needs a U distance of 1024
    // as well.
    if (type == kSprite && (attr & kAttrTme) && (attr & kAttrFst) && (tex_psm == kCt32 || tex_psm == kCt24) &&
        distance(last.u, first.u) == dx && distance(last.v, first.v) == dy) {
        gpu::true_color_copy(frame_block(ctx), texture_block(ctx), (ctx.tex0 >> 14) & 0x3F, tex_psm);
    } else if (type == kTriangle || type == kStrip || type == kFan || static_cast<u64>(dx / 16) * (dy / 16) > 2048) {
        gpu::true_color_forget(frame_block(ctx));
    }
}

// Draws the first n queued vertices with the renderers the current mode has switched on. kick()
// calls it once the queue holds enough vertices and does the shifting of the queue afterwards, so
// nothing here may change the count.
void draw_primitive(int n) {
    State &s = g_state;
    const u64 attr = attributes();
    Context &ctx = s.ctx[(attr & kAttrCtxt) ? 1 : 0];

    const Remap &r = remap();
    // Drawing into the remapped block itself keeps its own texture, so rendering that reads and
    // writes the same block is left alone.
    const bool remapped =
        r.on && (attr & kAttrTme) && texture_block(ctx) == r.from && frame_block(ctx) != r.from;
    if (remapped) {
        // TEX0 is changed in the register file itself for the length of this draw, since the
        // renderers read it from there. The generation is bumped now and again after restoring, so
        // that neither setup is taken for the other.
        ctx.tex0 = (ctx.tex0 & ~u64{0x3FFF}) | (r.to & 0x3FFF);
        ++g_setup_generation;
        if (gpu::in_use()) gpu::g_alpha_from_green = r.alpha_from_green;
    }

    // The trace is asked only when it has a specification; its refusal keeps the primitive from
    // both renderers.
    const bool vetoed = trace::spec() != nullptr && !trace::draw(s, n);
    if (!vetoed) {
        // Only the GPU mode without the rasteriser skips this call; in the mode with both, the
        // same primitive goes to the rasteriser first and then to the GPU.
        if (gpu::g_current_mode != gpu::kGpuOnly) raster::draw(s, s.vertex, n);
        if (gpu::in_use()) {
            if (gpu::true_color_on()) true_color_hook(ctx, n);
            gpu::draw(s, s.vertex, n);
        }
    }
    // Counts vetoed primitives as well, but not those that skipped() held back, since they never
    // get here.
    g_primitives.fetch_add(1, std::memory_order_relaxed);

    if (remapped) {
        // The remap applied only because the block equalled r.from, so writing that value back
        // restores TEX0 exactly.
        ctx.tex0 = (ctx.tex0 & ~u64{0x3FFF}) | r.from;
        ++g_setup_generation;
        if (gpu::in_use()) gpu::g_alpha_from_green = false;
    }
}

// ---- General register writes -------------------------------------------------------------------

// Registers whose writes leave a primitive's setup as it was.
bool keeps_setup(u32 reg) {
    // These supply vertex data, which queue_vertex copies into each vertex. A register whose value
    // is read at draw time must stay out of this list, or a change to it would not move the setup
    // generation.
    switch (reg) {
        case kRgbaq:
        case kSt:
        case kUv:
        case kXyzf2:
        case kXyz2:
        case kFog:
        case kXyzf3:
        case kXyz3: return true;
        default: return false;
    }
}

// The context register a number names, with the context it belongs to; null for other numbers.
u64 *context_register(u32 reg) {
    // Each pair of cases relies on the second context's register number being one above the
    // first's: the difference, 0 or 1, is the context index. TEX0 and TEX2 are missing here
    // because their writes also load the CLUT, which effect() does.
    Context *c = g_state.ctx;
    switch (reg) {
        case kClamp1:
        case kClamp2: return &c[reg - kClamp1].clamp;
        case kTex1_1:
        case kTex1_2: return &c[reg - kTex1_1].tex1;
        case kXyoffset1:
        case kXyoffset2: return &c[reg - kXyoffset1].xyoffset;
        case kMiptbp1_1:
        case kMiptbp1_2: return &c[reg - kMiptbp1_1].miptbp1;
        case kMiptbp2_1:
        case kMiptbp2_2: return &c[reg - kMiptbp2_1].miptbp2;
        case kScissor1:
        case kScissor2: return &c[reg - kScissor1].scissor;
        case kAlpha1:
        case kAlpha2: return &c[reg - kAlpha1].alpha;
        case kTest1:
        case kTest2: return &c[reg - kTest1].test;
        case kFba1:
        case kFba2: return &c[reg - kFba1].fba;
        case kFrame1:
        case kFrame2: return &c[reg - kFrame1].frame;
        case kZbuf1:
        case kZbuf2: return &c[reg - kZbuf1].zbuf;
        default: return nullptr;
    }
}

// A plain general register, stored as written; null for other numbers.
u64 *plain_register(u32 reg) {
    // Registers listed here have no effect beyond the stored value. One that must trigger
    // something belongs in the switch of effect(), which is reached only when this function and
    // context_register both return null.
    State &s = g_state;
    switch (reg) {
        case kRgbaq: return &s.rgbaq;
        case kSt: return &s.st;
        case kUv: return &s.uv;
        case kFog: return &s.fog;
        case kPrmodecont: return &s.prmodecont;
        case kPrmode: return &s.prmode;
        case kTexclut: return &s.texclut;
        case kScanmsk: return &s.scanmsk;
        case kTexa: return &s.texa;
        case kFogcol: return &s.fogcol;
        case kDimx: return &s.dimx;
        case kDthe: return &s.dthe;
        case kColclamp: return &s.colclamp;
        case kPabe: return &s.pabe;
        case kBitbltbuf: return &s.bitbltbuf;
        case kTrxpos: return &s.trxpos;
        case kTrxreg: return &s.trxreg;
        default: return nullptr;
    }
}

// TEX2 keeps TBP0, TBW, TW, TH, TCC and TFX of TEX0 and takes everything else from the value.
constexpr u64 kTex2Keeps = 0xFFFFFull | (0x7FFull << 26);

// Carries out a general register write: plain registers first, then the per-context ones, then
// those with side effects. Numbers that none of the three knows are ignored. write() has done the
// counting and the generation before this is called.
void effect(u32 reg, u64 value) {
    State &s = g_state;
    if (u64 *r = plain_register(reg)) {
        *r = value;
        return;
    }
    if (u64 *r = context_register(reg)) {
        *r = value;
        return;
    }
    switch (reg) {
        case kPrim:
            s.prim = value;
            // A new PRIM drops the vertices queued so far, so a strip or fan starts from an empty
            // queue even when the same type is written again.
            s.count = 0;
            return;
        case kXyzf2: vertex_xyzf(value, true); return;
        case kXyzf3: vertex_xyzf(value, false); return;
        case kXyz2: vertex_xyz(value, true); return;
        case kXyz3: vertex_xyz(value, false); return;
        case kTex0_1:
        case kTex0_2:
            s.ctx[reg - kTex0_1].tex0 = value;
            // The CLUT load works from the new TEX0 value and runs on each write, even when the
            // value is the same as before.
            load_clut(value);
            return;
        case kTex2_1:
        case kTex2_2: {
            u64 &tex0 = s.ctx[reg - kTex2_1].tex0;
            // The kept bits are 0 to 19 and 26 to 36. The pixel format in bits 20 to 25 and the
            // CLUT fields from bit 37 up come from the written value.
            tex0 = (tex0 & kTex2Keeps) | (value & ~kTex2Keeps);
            // The merged register is passed on, not the written value, whose other fields do not
            // describe the texture.
            load_clut(tex0);
            return;
        }
        case kTexflush:
            if (gpu::in_use()) gpu::texflush();
            return;
        case kTrxdir: start_transfer(value); return;
        case kHwreg: write_hwreg(value); return;
        case kSignal:
        case kFinish:
        case kLabel:
            // With the rings running, the GIF scan has already given these to the emulation thread.
            if (!queue::active()) signal(reg, value);
            return;
        default: return;
    }
}

// ---- Privileged registers ----------------------------------------------------------------------

void store_display(u64 &reg, u64 value, const char *name) {
    // The trace prints changes only, so a game that rewrites the same display set-up every frame
    // stays quiet.
    if (trace_display() && value != reg)
        std::fprintf(stderr, "[gs] %s 0x%llX\n", name, static_cast<unsigned long long>(value));
    reg = value;
}

// Acknowledges flags and resets the GS. The order matters: flags are cleared first, then a waiting
// FINISH may set its flag again, and a reset in the same write overrides both.
void write_csr(u64 value) {
    if (trace_finish())
        std::fprintf(stderr, "[gs] CSR write %llX f%llu csr %llX pending %u\n", static_cast<unsigned long long>(value),
                     static_cast<unsigned long long>(frame_count()), static_cast<unsigned long long>(g_csr),
                     g_finish_pending);
    g_csr &= ~(value & kCsrFlags);
    // The flag just cleared belonged to the earlier FINISH. One that fired in the meantime takes
    // its place at once, so the game gets one interrupt for each instead of losing the second.
    if (g_finish_pending != 0 && (value & kCsrFinish)) {
        --g_finish_pending;
        g_csr |= kCsrFinish;
        if (!masked(kCsrFinish)) raise_gs_interrupt();
    }
    // The privileged side is reset here at once. The register file is reset through the ring when
    // it runs, so packets queued earlier are still handled with the old registers.
    if (value & kCsrReset) {
        g_finish_pending = 0;
        g_finish_queued = 0;
        g_csr = kCsrAfterReset;
        if (queue::active())
            queue::post(queue::Type::SoftReset, 0, 0, nullptr, 0);
        else
            soft_reset();
    }
}

// Unmasking a flag that is already set raises the interrupt now, since the event that set it will
// not come again. One interrupt is enough for several flags, so the loop stops at the first.
void write_imr(u64 value) {
    g_imr = value;
    for (u64 bit = 1; bit <= 0x10; bit <<= 1) {
        if ((g_csr & bit) && !masked(bit)) {
            raise_gs_interrupt();
            return;
        }
    }
}

// The register file and GS memory from scratch.
void full_reset() {
    // Transfers are ended before the registers and memory they refer to are cleared. init() does
    // its work only on the first call and merely returns on later ones.
    end_transfers();
    init();
    std::memset(&g_state, 0, sizeof g_state);
    std::memset(memory(), 0, kMemoryBytes);
    ++g_setup_generation;
    g_primitives.store(0, std::memory_order_relaxed);
}

// ---- What is displayed -------------------------------------------------------------------------

// The GPU's picture, read back for PS2_GS_COMPARE.
std::vector<u32> g_gpu_frame;

// Extracts count bits starting at shift. The count must stay below 32, since the mask is made by
// shifting a 32-bit one. For example, bits(0x1A00, 9, 6) is 13.
u32 bits(u64 value, int shift, u32 count) { return static_cast<u32>(value >> shift) & ((1u << count) - 1); }

// A circuit's lines before the visible part is taken: DH + 1, halved when the picture is one field
// of an interlaced frame.
u32 circuit_height(u64 display, u64 smode2) {
    const u32 dh = bits(display, 44, 11);
    const u32 magv = bits(display, 27, 2);
    const u32 mode = smode2 & 3;
    u32 height = dh + 1;
    // Mode 1 is interlaced with field reading, mode 3 interlaced with frame reading. In mode 1 a
    // DH of 895 without magnification gives 896 lines, more than 576, so 448 remain; a DH of 447
    // stays at 448. In mode 3 the height is halved for any DH but 0.
    if ((mode == 1 && height / (magv + 1) > 576) || (mode == 3 && dh != 0)) height /= 2;
    return height;
}

// Which lines the television shows: all of them, and of those the visible part below the top
// border.
struct Lines {
    // When this is false the other members are zero and must not be used as limits.
    bool limited;
    u32 lines, top, visible;
};

Lines video_lines(u64 smode2) {
    const u32 mode = hw::crt_mode();
    // CRT modes other than these three are not limited, and their full height is shown.
    if (mode != 0 && mode != 2 && mode != 3) return {false, 0, 0, 0};
    const bool pal = g_options.pal;
    const u32 i = smode2 & 1;
    // The line counts are for one field and double when SMODE2 bit 0 is set. NTSC interlaced gives
    // 480 lines, a top border of 50 and a visible part of 448.
    return {true, (pal ? 288u : 240u) << i, (pal ? 36u : 25u) << i, (pal ? 256u : 224u) << i};
}

// The second circuit over the first: only with exactly EN1, EN2, MMOD 1, SLBG 0 and ALP 255, and
// both circuits magnified alike.
void choose_overlay(const DisplayRegs &regs, gpu::DisplaySource &source) {
    // Bit 7 is in the field mask but not in the pattern, so it must be zero. displayed() has taken
    // the main picture from index 1 by the time the pattern matches, because it prefers PMODE bit
    // 1; the overlay is the circuit at index 0.
    constexpr u64 kFields = 0x3 | 1u << 5 | 1u << 7 | 0xFFu << 8;
    constexpr u64 kPattern = 0x3 | 1u << 5 | 0xFFu << 8;
    const u64 d1 = regs.display[0];
    const u64 d2 = regs.display[1];
    if ((regs.pmode & kFields) != kPattern) return;
    const u32 magh = bits(d1, 23, 4);
    const u32 magv = bits(d1, 27, 2);
    // One offset and one pixel size have to serve both pictures, so differing magnifications give
    // no overlay.
    if (magh != bits(d2, 23, 4) || magv != bits(d2, 27, 2)) return;
    const u32 width = (bits(d1, 32, 12) + 1) / (magh + 1);
    u32 height = circuit_height(d1, regs.smode2);
    const Lines l = video_lines(regs.smode2);
    if (l.limited) height = std::min(height, l.lines);
    height /= magv + 1;
    // A size out of range only leaves the overlay off; the main picture is still shown.
    if (width < 1 || width > 2048 || height < 1 || height > 2048) return;
    const u64 fb = regs.dispfb[0];
    gpu::DisplayOverlay &o = source.overlay;
    o.on = true;
    o.base = bits(fb, 0, 9) * 32;
    o.buffer_width = bits(fb, 9, 6);
    o.psm = bits(fb, 15, 5);
    o.dbx = bits(fb, 32, 11);
    o.dby = bits(fb, 43, 11);
    // The offset is the distance between the two display positions, in picture pixels. The
    // unsigned difference is narrowed to 16 bits with sign first, so an overlay further left works
    // too: positions 636 and 656 with a magnification field of 3 give -20 / 4 = -5.
    o.dx = static_cast<s16>(static_cast<s16>(bits(d1, 0, 12) - bits(d2, 0, 12)) / static_cast<s16>(magh + 1));
    o.dy = static_cast<s16>(static_cast<s16>(bits(d1, 12, 11) - bits(d2, 12, 11)) / static_cast<s16>(magv + 1));
    o.width = width;
    o.height = height;
}

// What the display registers show; false when they show nothing.
bool displayed(const DisplayRegs &regs, gpu::DisplaySource &source) {
    // Turns the display registers into a source in GS memory: where it starts, how wide the buffer
    // is and how large the picture comes out. present(), display() and copy_frame() all rely on
    // it, so the window and the dumped pictures agree on what is visible.
    int circuit = 0;
    // With both circuits on, the one at index 1 supplies the main picture; the one at index 0 can
    // then only appear as an overlay.
    if (regs.pmode & 2)
        circuit = 1;
    else if (!(regs.pmode & 1))
        return false;
    const u64 display = regs.display[circuit];
    const u32 dw = bits(display, 32, 12);
    const u32 dy = bits(display, 12, 11);
    const u32 magh = bits(display, 23, 4);
    const u32 magv = bits(display, 27, 2);
    // DW counts video clocks less one, so 2559 with a magnification field of 3 gives 2560 / 4 =
    // 640 pixels.
    const u32 width = static_cast<u16>((dw + 1) / (magh + 1));
    u32 height = circuit_height(display, regs.smode2);
    const Lines l = video_lines(regs.smode2);
    if (l.limited) {
        if (dy <= l.top) {
            height = std::min(height, l.lines);
        } else {
            const u32 below = dy - l.top;
            // A picture that starts below the top border loses the lines that would fall off the
            // bottom. For NTSC without interlace, a DY of 50 is 25 lines below the border and
            // leaves 224 - 25 = 199. The test avoids wrapping when it starts below the visible
            // part altogether.
            const u32 room = l.visible > below ? l.visible - below : 0;
            height = std::min({height, l.lines, room});
        }
    }
    // The first two tests reject exactly the cases where the width or the final height would
    // divide down to zero.
    if (dw < magh || magv >= height || width > 2048) return false;
    const u64 fb = regs.dispfb[circuit];
    // Starts from defaults, so the overlay is off unless choose_overlay switches it on.
    source = gpu::DisplaySource{};
    source.base = bits(fb, 0, 9) * 32;
    source.buffer_width = bits(fb, 9, 6);
    source.psm = bits(fb, 15, 5);
    source.dbx = bits(fb, 32, 11);
    source.dby = bits(fb, 43, 11);
    source.width = width;
    source.height = height / (magv + 1);
    // In this mode the renderers show each buffer line twice, as read_picture does with r / 2.
    source.field_mode = (regs.smode2 & 3) == 3;
    choose_overlay(regs, source);
    return true;
}

// A displayed pixel as RGBA with alpha 255: 16-bit formats widen their 5-bit channels.
u32 shown_pixel(u32 psm, u32 base, u32 width, u32 x, u32 y) {
    const u32 v = read_pixel(psm, base, width, x, y);
    // The frame's own alpha is replaced by 255 in both cases, since it is no transparency of the
    // shown picture.
    if (psm == kCt16 || psm == kCt16s) return widen16(v) | 0xFF000000u;
    return (v & 0xFFFFFF) | 0xFF000000u;
}

// The picture from host GS memory, with the second circuit copied over it.
void read_picture(const gpu::DisplaySource &s, std::vector<u32> &pixels) {
    // The software path to a picture: it reads pixel by pixel from host memory, so that memory
    // must be current. display() comes here only in the modes where the rasteriser draws.
    pixels.resize(static_cast<std::size_t>(s.width) * s.height);
    for (u32 r = 0; r < s.height; ++r) {
        const u32 row = s.dby + (s.field_mode ? r / 2 : r);
        u32 *out = pixels.data() + static_cast<std::size_t>(r) * s.width;
        for (u32 c = 0; c < s.width; ++c) out[c] = shown_pixel(s.psm, s.base, s.buffer_width, s.dbx + c, row);
    }
    const gpu::DisplayOverlay &o = s.overlay;
    if (!o.on) return;
    for (u32 r = 0; r < o.height; ++r) {
        // The offset may be negative, so the sum is signed 64-bit. Rows and columns that fall
        // outside the main picture are left out and the rest of the overlay still appears.
        const s64 y = static_cast<s64>(o.dy) + r;
        if (y < 0 || y >= s.height) continue;
        const u32 row = o.dby + (s.field_mode ? r / 2 : r);
        for (u32 c = 0; c < o.width; ++c) {
            const s64 x = static_cast<s64>(o.dx) + c;
            if (x < 0 || x >= s.width) continue;
            pixels[static_cast<std::size_t>(y) * s.width + static_cast<std::size_t>(x)] =
                shown_pixel(o.psm, o.base, o.buffer_width, o.dbx + c, row);
        }
    }
}

}  // namespace

// ---- Register file -----------------------------------------------------------------------------

void write(u32 reg, u64 value) {
    // The way in for A+D, REGLIST-style values and converted PACKED writes: count, note a possible
    // setup change, trace, then carry the write out. The generation moves before the effect, so a
    // kick inside effect() already sees the new one.
    ++g_writes[reg % kRegisters];
    if (!keeps_setup(reg)) ++g_setup_generation;
    if (trace_sequence()) {
        static u64 number = 0;
        print_sequenced(++number, reg, value);
    }
    effect(reg, value);
}

// Converts a 128-bit PACKED value to a register write. Without tracing, the vertex registers take
// a short path that bypasses write(); this is sound only because every register handled there is
// listed in keeps_setup and so needs no new generation. A change to one of the two paths must be
// made in the other as well.
void write_packed(u32 reg, const Reg128 &data) {
    State &s = g_state;
    const u32 *w = data.w;
    // Bit 111 of the value. When set, a drawing vertex write acts as its non-drawing twin: the
    // vertex is queued and the queue moves on, but nothing is drawn.
    const bool adc = (w[3] >> 15) & 1;
    if (trace_sequence()) {
        // Numbered and printed as PACKED writes, then converted and written through the general
        // path, which numbers and prints them again.
        static u64 number = 0;
        print_sequenced(++number, reg, data.d[0]);
        switch (reg) {
            case kRgbaq: {
                // Each colour channel takes the low byte of its own 32-bit word, and Q comes from
                // the last PACKED ST. Words of 0x10, 0x20, 0x30 and 0x80 give 0x80302010 in the
                // low half.
                const u64 rgba = (w[0] & 0xFF) | (w[1] & 0xFF) << 8 | (w[2] & 0xFF) << 16 | (w[3] & 0xFF) << 24;
                write(kRgbaq, rgba | static_cast<u64>(s.packed_q) << 32);
                return;
            }
            case kSt:
                // PACKED ST carries Q in its third word, but it becomes part of RGBAQ only with
                // the next PACKED RGBAQ. A packet has to send ST before the colour for Q to reach
                // the same vertex.
                s.packed_q = w[2];
                write(kSt, data.d[0]);
                return;
            case kUv: write(kUv, (w[0] & 0x3FFF) | static_cast<u64>(w[1] & 0x3FFF) << 16); return;
            case kXyzf2:
            case kXyzf3: {
                // Z sits in bits 4 to 27 of the third word and fog in bits 4 to 11 of the fourth;
                // they are moved to bits 32 and 56 as XYZF2 has them.
                const u64 v = (w[0] & 0xFFFF) | (w[1] & 0xFFFF) << 16 | static_cast<u64>((w[2] >> 4) & 0xFFFFFF) << 32 |
                              static_cast<u64>((w[3] >> 4) & 0xFF) << 56;
                write(reg == kXyzf2 && !adc ? kXyzf2 : kXyzf3, v);
                return;
            }
            case kXyz2:
            case kXyz3: {
                const u64 v = (w[0] & 0xFFFF) | (w[1] & 0xFFFF) << 16 | static_cast<u64>(w[2]) << 32;
                write(reg == kXyz2 && !adc ? kXyz2 : kXyz3, v);
                return;
            }
            case kFog: write(kFog, static_cast<u64>((w[3] >> 4) & 0xFF) << 56); return;
            default: break;
        }
    } else {
        switch (reg) {
            case kRgbaq:
                s.rgbaq = (w[0] & 0xFF) | (w[1] & 0xFF) << 8 | (w[2] & 0xFF) << 16 | (w[3] & 0xFF) << 24 |
                          static_cast<u64>(s.packed_q) << 32;
                return;
            case kSt:
                s.st = data.d[0];
                s.packed_q = w[2];
                return;
            case kUv: s.uv = (w[0] & 0x3FFF) | static_cast<u64>(w[1] & 0x3FFF) << 16; return;
            case kXyzf2:
            case kXyzf3: {
                const u32 as = reg == kXyzf2 && !adc ? kXyzf2 : kXyzf3;
                // Counted under the register it acts as, so an XYZF2 with ADC set appears as XYZF3
                // in the statistics.
                ++g_writes[as];
                queue_vertex(w[0] & 0xFFFF, w[1] & 0xFFFF, (w[2] >> 4) & 0xFFFFFF, static_cast<u8>(w[3] >> 4));
                kick(as == kXyzf2);
                return;
            }
            case kXyz2:
            case kXyz3: {
                const u32 as = reg == kXyz2 && !adc ? kXyz2 : kXyz3;
                ++g_writes[as];
                // XYZ2 has no fog of its own and takes the top byte of FOG, as vertex_xyz does.
                queue_vertex(w[0] & 0xFFFF, w[1] & 0xFFFF, w[2], static_cast<u8>(s.fog >> 56));
                kick(as == kXyz2);
                return;
            }
            case kFog: s.fog = static_cast<u64>((w[3] >> 4) & 0xFF) << 56; return;
            default: break;
        }
    }
    switch (reg) {
        // PRIM has 11 bits; the rest of the word is dropped.
        case kPrim: write(kPrim, w[0] & 0x7FF); return;
        // A+D: the low 64 bits are the value and byte 8 names the register. It goes through
        // write() and can therefore reach every general register.
        case kAd: write(data.b[8], data.d[0]); return;
        case kNop: return;
        // The remaining registers take the low 64 bits as they are.
        default: write(reg, data.d[0]); return;
    }
}

// Sets Q to 1.0 both in RGBAQ and in the value waiting for the next PACKED RGBAQ; changing just
// one would bring the old Q back with the next colour.
void reset_q() {
    g_state.rgbaq = (g_state.rgbaq & 0xFFFFFFFFull) | static_cast<u64>(kOneBits) << 32;
    g_state.packed_q = kOneBits;
}

// Called after each queued vertex. With too few vertices it does nothing; otherwise it draws if
// asked to and then keeps the vertices the next primitive shares. The second part happens without
// drawing too: that is how a game steps along a strip without a triangle.
void kick(bool draw) {
    State &s = g_state;
    const u32 type = s.prim & 7;
    const int n = kVerticesOf[type];
    if (s.count < n) return;
    const u64 attr = attributes();
    if (draw && !skipped(attr, s.ctx[(attr & kAttrCtxt) ? 1 : 0])) draw_primitive(n);
    switch (type) {
        case kFan:
            // A fan keeps its centre in slot 0 and moves the newest vertex to slot 1, so each
            // further vertex makes one more triangle.
            s.vertex[1] = s.vertex[2];
            s.count = 2;
            break;
        case kStrip:
            // A strip drops its oldest vertex and keeps the last two. Vertices A, B, C, D thus
            // draw ABC and then BCD.
            s.vertex[0] = s.vertex[1];
            s.vertex[1] = s.vertex[2];
            s.count = 2;
            break;
        case kLineStrip:
            s.vertex[0] = s.vertex[1];
            s.count = 1;
            break;
        // Separate primitives share nothing and start with an empty queue.
        default: s.count = 0; break;
    }
}

// ---- SIGNAL, FINISH, LABEL ---------------------------------------------------------------------

void signal(u32 reg, u64 value) {
    // The upper half of the value says which bits change, the lower half what they become. An old
    // label of 0x1234 with mask 0xFF and value 0xAB becomes 0x12AB. This runs on the emulation
    // thread when the rings are active, where the privileged registers and the event schedule
    // belong.
    const u32 mask = static_cast<u32>(value >> 32);
    const u32 id = static_cast<u32>(value);
    switch (reg) {
        case kLabel: {
            const u32 label = (static_cast<u32>(g_siglblid >> 32) & ~mask) | (id & mask);
            g_siglblid = (g_siglblid & 0xFFFFFFFFull) | static_cast<u64>(label) << 32;
            return;
        }
        case kSignal: {
            g_csr |= kCsrSignal;
            const u32 sig = (static_cast<u32>(g_siglblid) & ~mask) | (id & mask);
            g_siglblid = (g_siglblid & ~0xFFFFFFFFull) | sig;
            if (!masked(kCsrSignal)) raise_gs_interrupt();
            return;
        }
        case kFinish:
            // There is one event for FINISH, so a second write while it is scheduled must wait its
            // turn; scheduling again would replace or disturb the first. raise_finish picks the
            // waiting one up.
            if (scheduled_at(kEventGsFinish) == kNever) {
                schedule(kEventGsFinish, now() + kFinishDelay, [] { raise_finish(); });
                return;
            }
            ++g_finish_queued;
            if (trace_finish())
                std::fprintf(stderr, "[gs] FINISH write f%llu queued behind an earlier one (%u waiting)\n",
                             static_cast<unsigned long long>(frame_count()), g_finish_queued);
            return;
        default: return;
    }
}

// The FINISH event. If the game has not yet acknowledged the previous FINISH, this one is only
// counted in g_finish_pending and write_csr delivers it later; otherwise the flag is set and the
// interrupt raised unless masked.
void raise_finish() {
    if (trace_finish())
        std::fprintf(stderr, "[gs] FINISH event f%llu csr %llX imr %llX pending %u\n",
                     static_cast<unsigned long long>(frame_count()), static_cast<unsigned long long>(g_csr),
                     static_cast<unsigned long long>(g_imr), g_finish_pending);
    if (g_csr & kCsrFinish) {
        ++g_finish_pending;
    } else {
        g_csr |= kCsrFinish;
        if (!masked(kCsrFinish)) raise_gs_interrupt();
    }
    if (g_finish_queued != 0) {
        --g_finish_queued;
        // The delay for a waiting FINISH counts from now, not from the time of its write. Two
        // writes close together therefore fire about 2000 cycles after the first, not 1000.
        schedule(kEventGsFinish, now() + kFinishDelay, [] { raise_finish(); });
    }
}

u32 interlaced_odd_field() { return g_odd_field; }

// ---- Privileged registers and the vblank -------------------------------------------------------

u64 read_privileged(u32 address) {
    switch (address & kPrivilegedMask) {
        // The flags come from g_csr and the field bit from g_odd_field, which vblank flips; a game
        // that polls CSR sees the field change there.
        case kCsr: return g_csr | static_cast<u64>(g_odd_field) << kCsrFieldShift;
        case kImr: return g_imr;
        case kBusdir: return g_busdir;
        case kSiglblid: return g_siglblid;
        default: return 0;
    }
}

// Decodes by the low 13 bits of the address. Most registers are only stored; CSR and IMR have
// effects of their own, and the display registers take the traced path. An offset not listed is
// ignored.
void write_privileged(u32 address, u64 value) {
    switch (address & kPrivilegedMask) {
        case kPmode: store_display(g_pmode, value, "pmode"); return;
        case kSmode1: g_smode1 = value; return;
        case kSmode2: store_display(g_smode2, value, "smode2"); return;
        case kSrfsh: g_srfsh = value; return;
        case kSynch1: g_synch1 = value; return;
        case kSynch2: g_synch2 = value; return;
        case kSyncv: g_syncv = value; return;
        case kDispfb1: store_display(g_dispfb[0], value, "dispfb1"); return;
        case kDispfb2: store_display(g_dispfb[1], value, "dispfb2"); return;
        case kDisplay1: store_display(g_display[0], value, "display1"); return;
        case kDisplay2: store_display(g_display[1], value, "display2"); return;
        case kExtbuf: g_extbuf = value; return;
        case kExtdata: g_extdata = value; return;
        case kExtwrite: g_extwrite = value; return;
        case kBgcolor: g_bgcolor = value; return;
        case kCsr: write_csr(value); return;
        case kImr: write_imr(value); return;
        case kBusdir: g_busdir = value; return;
        case kSiglblid: g_siglblid = value; return;
        default: return;
    }
}

// Runs at both edges of the vblank, but only the start does anything. Field and flag change at
// once on the emulation thread, while frame accounting and the GPU flush travel through the ring,
// so they come after the drawing queued before them.
void vblank(bool start) {
    if (!start) return;
    g_odd_field ^= 1;
    g_csr |= kCsrVsync;
    if (!masked(kCsrVsync)) raise_gs_interrupt();
    if (queue::active()) {
        queue::post(queue::Type::Vblank, static_cast<u32>(frame_count()), 0, nullptr, 0);
        return;
    }
    trace::frame_start(frame_count());
    if (gpu::in_use()) gpu::flush();
}

// A copy of the registers that decide the picture. post_present sends it along, so later register
// writes cannot change a picture already posted.
DisplayRegs display_regs() { return DisplayRegs{g_pmode, g_smode2, {g_dispfb[0], g_dispfb[1]}, {g_display[0], g_display[1]}}; }

// ---- Start-up and resets -----------------------------------------------------------------------

void init() {
    static bool done = false;
    // reset and start-up may both arrive here; the tables and the renderer choice are made once
    // and last for the whole run.
    if (done) return;
    done = true;
    build_tables();
    // PS2_GS: unset or "gpu" gives the GPU renderer alone, "both" both renderers, anything else
    // the software rasteriser alone.
    const std::string choice = os::env("PS2_GS");
    gpu::Mode wanted = gpu::kSoftware;
    if (!os::has_env("PS2_GS") || choice == "gpu")
        wanted = gpu::kGpuOnly;
    else if (choice == "both")
        wanted = gpu::kBoth;
    // When the GPU cannot be set up, only the message follows: no other renderer needs starting,
    // since the tables are built already.
    if (wanted != gpu::kSoftware && !gpu::init(wanted))
        std::fputs("[gs] WebGPU unavailable, using the software renderer\n", stderr);
}

// Resets the privileged side at once and the rendering side through the ring when it runs, so that
// GS memory is cleared only after the packets queued before it.
void reset() {
    forget_downloads();
    g_csr = kCsrAfterReset;
    g_imr = kImrAfterReset;
    g_finish_pending = 0;
    g_finish_queued = 0;
    if (queue::active())
        queue::post(queue::Type::Reset, 0, 0, nullptr, 0);
    else
        full_reset();
}

// The same reset as served from the ring: the rasteriser is reset along with the registers and
// memory.
void render_reset() {
    full_reset();
    raster::reset();
}

// What a reset through CSR does to the register file: everything is cleared except the CLUT, which
// is saved around the memset. GS memory is not touched, in contrast to full_reset. Clearing the
// state also empties the vertex queue.
void soft_reset() {
    u32 clut[512];
    std::memcpy(clut, g_state.clut, sizeof clut);
    std::memset(&g_state, 0, sizeof g_state);
    std::memcpy(g_state.clut, clut, sizeof clut);
    ++g_setup_generation;
}

void start_thread() { queue::render().start(queue::kRingBytes); }

// ---- The window thread's service ---------------------------------------------------------------

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Where the window thread's time goes, per message kind, between two pictures (PS2_HITCH_LOG), and
// the PS2_HITCH_PICTURES table.
struct Accounting {
    // Indexed by message kind; render_pending puts kinds above 15 into the last entry, so the
    // index stays in range.
    double busy[16] = {};
    u32 messages[16] = {};
    u32 last_frame = 0;
    // Zero stands for "not taken yet". The first message after a picture fills it in, and
    // account_picture sets it back.
    double cpu_at_start = 0.0;
    std::FILE *table = nullptr;
    std::chrono::steady_clock::time_point last_picture = std::chrono::steady_clock::now();
};

Accounting &accounting() {
    static Accounting a = [] {
        Accounting out;
        const std::string path = os::env("PS2_HITCH_PICTURES");
        if (!path.empty()) {
            // A file that cannot be opened leaves the pointer null, which turns the table off
            // without stopping the report of busy pictures.
            out.table = os::open(path, "wb");
            if (out.table != nullptr)
                std::fputs("frame gap_ms gif_msgs gif_ms other_ms flush_ms acquire_ms submit_ms present_ms\n",
                           out.table);
        }
        return out;
    }();
    return a;
}

// After a picture: the table line and the report of a busy picture, then the counts start again.
void account_picture(Accounting &a, double threshold) {
    constexpr u32 kGif = static_cast<u32>(queue::Type::Gif);
    constexpr u32 kPresent = static_cast<u32>(queue::Type::Present);
    double total = 0.0;
    for (double ms : a.busy) total += ms;
    if (a.table != nullptr) {
        const hitch::PictureTimes &t = hitch::picture_times();
        // The column for other work is the total less the GIF and Present time. With 12 ms in all,
        // 7 for GIF and 3 for Present, it shows 2.
        std::fprintf(a.table, "%u %.2f %u %.2f %.2f %.2f %.2f %.2f %.2f\n", a.last_frame, ms_since(a.last_picture),
                     a.messages[kGif], a.busy[kGif], total - a.busy[kGif] - a.busy[kPresent], t.flush_ms,
                     t.acquire_ms, t.submit_ms, t.present_ms);
        a.last_picture = std::chrono::steady_clock::now();
    }
    // The threshold here applies to the sum of all messages since the last picture, so many short
    // ones can bring about a report though none of them was slow alone.
    if (total > threshold) {
        std::string line;
        char part[96];
        std::snprintf(part, sizeof part, "[hitch] window thread, picture after frame %u: %.1f ms busy (CPU %.1f ms):",
                      a.last_frame, total, hitch::thread_cpu_ms() - a.cpu_at_start);
        line += part;
        for (u32 kind = 0; kind < 16; ++kind) {
            if (a.messages[kind] == 0) continue;
            std::snprintf(part, sizeof part, " %s %u msgs %.1f ms;", queue::label(kind), a.messages[kind],
                          a.busy[kind]);
            line += part;
        }
        line += '\n';
        std::fputs(line.c_str(), stderr);
    }
    std::fill(std::begin(a.busy), std::end(a.busy), 0.0);
    std::fill(std::begin(a.messages), std::end(a.messages), 0u);
    a.cpu_at_start = 0.0;
}

// One message of the render ring on the GS thread; true when it was a picture.
bool serve(const queue::Header &h, const u8 *payload, const std::function<void(const DisplayRegs &)> &on_present) {
    // Every kind of work for the GS arrives here in the order it was posted, which is what makes a
    // reset, a read-back or a saved state see exactly the drawing that came before it. A kind that
    // is not listed is dropped.
    switch (static_cast<queue::Type>(h.type)) {
        case queue::Type::Gif: gif::render(static_cast<int>(h.arg_a), payload, h.arg_b); return false;
        case queue::Type::GifReset: gif::render_reset(); return false;
        case queue::Type::Reset: render_reset(); return false;
        case queue::Type::SoftReset: soft_reset(); return false;
        case queue::Type::Vblank:
            trace::frame_start(h.arg_a);
            if (gpu::in_use()) gpu::flush();
            return false;
        case queue::Type::Present: {
            DisplayRegs regs{};
            // Copies no more than the structure holds; a shorter message leaves the remaining
            // registers zero.
            std::memcpy(&regs, payload, std::min<std::size_t>(h.bytes, sizeof regs));
            g_present_frame = h.arg_a;
            if (on_present) on_present(regs);
            return true;
        }
        case queue::Type::Download: {
            u64 address = 0;
            // The payload is not the data but the host address to fill, and arg_a goes with it.
            // The memory behind that address must stay valid until this message has been served.
            std::memcpy(&address, payload, sizeof address);
            serve_download(reinterpret_cast<u8 *>(address), h.arg_a);
            return false;
        }
        case queue::Type::State: serve_state(payload); return false;
        case queue::Type::DownloadAsync: serve_download_async(payload, h.arg_a); return false;
        default: return false;
    }
}

// Counts the State messages served. state() notes the value before posting and waits for it to
// move.
std::atomic<u32> g_state_done{0};
// Written by the thread that serves the state before g_state_done moves, and read by the waiting
// thread only afterwards; the release and acquire on the counter keep that order.
std::string g_state_error;

}  // namespace

// Pictures shown and pictures posted. Both only grow, and their difference is how far the
// emulation thread is ahead.
std::atomic<u32> g_presented{0};
std::atomic<u32> g_posted_presents{0};

// Serves messages until a picture has been shown (1), the ring is empty (0) or the time is used up
// (2). The window thread calls it again and again; stopping after one picture lets it return to
// its own work between pictures.
int render_pending(const std::function<void(const DisplayRegs &)> &on_present, double budget_ms) {
    queue::role() = 2;
    const auto start = std::chrono::steady_clock::now();
    static const double threshold = hitch::threshold_ms();
    const bool accounting_on = threshold > 0.0;
    queue::Ring &ring = queue::render();
    if (ring.size == 0) return 0;
    queue::Header h;
    const u8 *payload = nullptr;
    for (u32 number = 1; ring.peek(h, payload); ++number) {
        // The clock is read only at every eighth message, so at least seven are served in each
        // call and the budget can be overrun by the messages in between. This message has not been
        // popped, so the next call finds it again.
        if (number % 8 == 0 && ms_since(start) > budget_ms) return 2;
        std::chrono::steady_clock::time_point began;
        double cpu_began = 0.0;
        if (accounting_on) {
            Accounting &a = accounting();
            began = std::chrono::steady_clock::now();
            cpu_began = hitch::thread_cpu_ms();
            // Taken once per picture, at its first message, so the report can compare CPU time
            // with elapsed time.
            if (a.cpu_at_start == 0.0) a.cpu_at_start = cpu_began;
        }
        const bool picture = serve(h, payload, on_present);
        if (accounting_on) {
            Accounting &a = accounting();
            const double ms = ms_since(began);
            const u32 kind = std::min<u32>(h.type, 15);
            a.busy[kind] += ms;
            ++a.messages[kind];
            if (h.type == static_cast<u32>(queue::Type::Vblank)) a.last_frame = h.arg_a;
            if (ms > threshold)
                std::fprintf(stderr,
                             "[hitch] window thread: one message of kind %u (arg %u, %u bytes) took %.1f ms (its CPU "
                             "time %.1f ms), around frame %u\n",
                             h.type, h.arg_a, h.bytes, ms, hitch::thread_cpu_ms() - cpu_began, a.last_frame);
            if (picture) account_picture(a, threshold);
        }
        // Popped only now because serve() reads the payload in place; releasing it earlier would
        // let the other side overwrite it.
        ring.pop(h);
        if (picture) {
            // The count moves after the message is fully done, and the notify wakes an emulation
            // thread waiting in post_present.
            g_presented.fetch_add(1, std::memory_order_release);
            queue::notify(g_presented);
            return 1;
        }
    }
    return 0;
}

// Posts the picture and then holds the emulation thread back while it is too far ahead. Without
// the rings there is nobody to wait for and it returns at once.
void post_present() {
    if (!queue::active()) return;
    const DisplayRegs regs = display_regs();
    queue::post(queue::Type::Present, static_cast<u32>(frame_count()), 0, &regs, sizeof regs);
    const u32 posted = g_posted_presents.fetch_add(1, std::memory_order_relaxed) + 1;
    for (;;) {
        const u32 shown = g_presented.load(std::memory_order_acquire);
        // Unsigned subtraction stays right when the counters wrap. With 10 posted and 7 shown the
        // difference is 3, so the thread waits; at 8 shown it goes on.
        if (posted - shown <= kPicturesAhead) return;
        queue::wait(g_presented, shown);
    }
}

// ---- The "gs" chunk ----------------------------------------------------------------------------

namespace {

// The privileged registers in the order the chunk holds them.
u64 *const kPrivilegedInState[] = {&g_pmode,     &g_smode1,    &g_smode2,   &g_srfsh,  &g_synch1,
                                   &g_synch2,    &g_syncv,     &g_dispfb[0], &g_dispfb[1], &g_display[0],
                                   &g_display[1], &g_extbuf,   &g_extdata,  &g_extwrite, &g_bgcolor,
                                   &g_csr,       &g_imr,       &g_busdir,   &g_siglblid};
// The array fixes the layout of saved states: adding, removing or moving an entry changes what
// load_body reads from existing files.
constexpr std::size_t kPrivilegedCount = std::size(kPrivilegedInState);

// GS memory in 32-bit words at scale 1. The GPU holds scale times scale as many, so scale 2 needs
// four times this number.
constexpr u32 kWordsPerScale = kMemoryBytes / 4;
constexpr u32 kClutWords = 512;
// Sections from before this version do not hold g_finish_pending; load_body takes it as 0 for
// them.
constexpr u32 kFinishPendingVersion = 9;

[[noreturn]] void refuse(const std::string &why) { throw std::runtime_error("the gs section " + why); }

// Reads n u32 words; in mode 0 they are read and dropped.
void read_words(state::Stream &s, u32 n, std::vector<u32> &out, bool keep) {
    out.clear();
    if (keep) {
        out.resize(n);
        if (n != 0) s.bytes(out.data(), 4ull * n);
        return;
    }
    // Dropped words go through a small buffer, but they must be read all the same so that the
    // stream stands at the next value.
    u32 scratch[1024];
    for (u32 left = n; left != 0;) {
        const u32 k = std::min<u32>(left, 1024);
        s.bytes(scratch, 4ull * k);
        left -= k;
    }
}

// Writes the section in the order in which load_body reads it; both must change together, with a
// version test for older files. FINISH writes still queued behind the event are not part of it.
void save_body(state::Stream &s) {
    // The GPU has to finish first, since its memory and CLUT are read back further down.
    if (gpu::in_use()) gpu::wait_idle();
    s.bytes(&g_state, sizeof g_state);
    for (u64 *r : kPrivilegedInState) s.value(*r);
    s.value(g_finish_pending);
    u64 primitives = g_primitives.load(std::memory_order_relaxed);
    s.value(primitives);
    s.value(g_odd_field);
    s.bytes(&g_transfer, sizeof g_transfer);
    s.bytes(g_carry, sizeof g_carry);
    s.value(g_carried);
    std::vector<u32> words;
    std::vector<u32> clut;
    u32 scale = 1;
    if (gpu::in_use()) {
        // A state must not hold stale memory: a failed read-back refuses the save.
        if (!gpu::download(memory(), 0, kMemoryBytes) || !gpu::read_state(words, scale, clut))
            throw std::runtime_error("the gs section cannot be saved: GS memory could not be read back from the GPU");
    }
    s.bytes(memory(), kMemoryBytes);
    // Without a GPU the scale stays 1 and both lists are empty, a form that load_body accepts in
    // every mode.
    s.value(scale);
    s.vec(words);
    s.vec(clut);
}

// Everything is read and checked before anything changes, so a refused section leaves the GS as
// it was.
void load_body(state::Stream &s) {
    // Static storage keeps these large buffers off the stack. They are shared between calls, so
    // loads must not overlap.
    static State st;
    s.bytes(&st, sizeof st);
    // The count is used as an index by queue_vertex, where a negative one from a damaged file
    // would write before the vertex array.
    if (st.count < 0 || st.count > 3) refuse("holds a vertex count outside 0 to 3");
    u64 privileged[kPrivilegedCount];
    for (u64 &r : privileged) s.value(r);
    u32 finish_pending = 0;
    if (s.version >= kFinishPendingVersion) s.value(finish_pending);
    u64 primitives = 0;
    u8 odd_field = 0;
    HostTransfer transfer{};
    u8 carry[4] = {};
    u64 carried = 0;
    s.value(primitives);
    s.value(odd_field);
    s.bytes(&transfer, sizeof transfer);
    s.bytes(carry, sizeof carry);
    s.value(carried);
    if (transfer.active > 1) refuse("holds a transfer flag that is neither 0 nor 1");
    // g_carry holds four bytes, and fewer than a whole 32-bit pixel can be left over.
    if (carried > 3) refuse("carries more than 3 bytes of a pixel");
    static std::vector<u8> image;
    image.resize(kMemoryBytes);
    s.bytes(image.data(), kMemoryBytes);
    u32 scale = 0;
    s.value(scale);
    if (scale < 1 || scale > 4) refuse("holds a GPU scale outside 1 to 4");
    u32 n = 0;
    s.value(n);
    // Zero is allowed and means that the file came from a run without a GPU.
    if (n != 0 && n != scale * scale * kWordsPerScale) refuse("holds a GPU memory size that does not fit its scale");
    // Checked before read_words makes room for n words, so a damaged count does not lead to a huge
    // allocation. The product is 64-bit and cannot wrap.
    if (4ull * n > s.available()) refuse("is shorter than the GPU memory it announces");
    std::vector<u32> words;
    read_words(s, n, words, gpu::in_use());
    u32 m = 0;
    s.value(m);
    if (m != 0 && m != kClutWords) refuse("holds a GPU CLUT that is not 512 words");
    std::vector<u32> clut;
    read_words(s, m, clut, gpu::in_use());

    // From here on nothing may be refused. The GPU is brought to rest before the state it works
    // from is replaced.
    if (gpu::in_use()) gpu::wait_idle();
    downloads_loaded();
    g_state = st;
    ++g_setup_generation;
    for (std::size_t i = 0; i < kPrivilegedCount; ++i) *kPrivilegedInState[i] = privileged[i];
    g_finish_pending = finish_pending;
    // The section does not hold this count, so a FINISH queued before the load must not carry over
    // into the loaded game.
    g_finish_queued = 0;
    g_primitives.store(primitives, std::memory_order_relaxed);
    g_odd_field = odd_field;
    g_transfer = transfer;
    std::memcpy(g_carry, carry, sizeof carry);
    g_carried = carried;
    std::memcpy(memory(), image.data(), kMemoryBytes);
    if (gpu::in_use()) {
        if (n == 0) {
            // A file without GPU memory: the GPU starts from the host copy.
            words.resize(kWordsPerScale);
            std::memcpy(words.data(), memory(), kMemoryBytes);
            clut.assign(g_state.clut, g_state.clut + kClutWords);
            // Host memory has no enlarged detail, so the copy is handed over at scale 1, whatever
            // scale the file named.
            scale = 1;
        }
        gpu::write_state(words, scale, clut);
    }
}

void state_body(state::Stream &s) {
    if (s.writing)
        save_body(s);
    else
        load_body(s);
}

}  // namespace

void serve_state(const void *payload) {
    u64 address = 0;
    std::memcpy(&address, payload, sizeof address);
    // An exception must not leave this function: the window thread is not the one that asked. The
    // text is kept and state() throws it again on the thread that is waiting.
    try {
        state_body(*reinterpret_cast<state::Stream *>(address));
    } catch (const std::exception &e) {
        g_state_error = e.what();
    }
    g_state_done.fetch_add(1, std::memory_order_release);
    queue::notify(g_state_done);
}

// Saves or loads the section on the thread that owns the GS. The address of the stream travels
// through the ring and the caller waits here, which keeps the stream alive and leaves the
// privileged registers alone while the other thread reads or writes them.
void state(state::Stream &s) {
    s.tag("gs");
    if (!queue::active()) {
        state_body(s);
        return;
    }
    g_state_error.clear();
    const u32 seen = g_state_done.load(std::memory_order_acquire);
    const u64 address = reinterpret_cast<u64>(&s);
    // The ring keeps order, so everything posted earlier has been carried out before the state is
    // taken or replaced.
    queue::post(queue::Type::State, 0, 0, &address, sizeof address);
    while (g_state_done.load(std::memory_order_acquire) == seen) queue::wait(g_state_done, seen);
    if (!g_state_error.empty()) throw std::runtime_error(g_state_error);
}

void flush_and_wait() {
    if (gpu::in_use()) gpu::wait_idle();
}

bool present() { return present(display_regs()); }

// False means that there is no surface or the GPU could not present. A display that is switched
// off counts as success, with nothing drawn.
bool present(const DisplayRegs &regs) {
    if (!gpu::has_surface()) return false;
    gpu::DisplaySource source;
    if (!displayed(regs, source)) return true;
    return gpu::present(source);
}

bool display(std::vector<u32> &pixels, u32 &width, u32 &height) { return display(display_regs(), pixels, width, height); }

// Gives the picture as pixels: from the GPU when it renders alone, otherwise from host memory. In
// the mode with both renderers PS2_GS_COMPARE fetches the GPU's picture as well and reports how
// far they differ.
bool display(const DisplayRegs &regs, std::vector<u32> &pixels, u32 &width, u32 &height) {
    gpu::DisplaySource source;
    if (!displayed(regs, source)) return false;
    width = source.width;
    height = source.height;
    if (gpu::g_current_mode == gpu::kGpuOnly) return gpu::display(source, pixels, width, height);
    static const std::string compare = os::env("PS2_GS_COMPARE");
    const bool comparing = gpu::g_current_mode == gpu::kBoth && !compare.empty();
    if (comparing) {
        u32 w = 0;
        u32 h = 0;
        // A failed read-back or another size empties the GPU's picture, and the size test below
        // then leaves the comparison out.
        if (!gpu::display(source, g_gpu_frame, w, h) || w != width || h != height) g_gpu_frame.clear();
    }
    read_picture(source, pixels);
    if (comparing && g_gpu_frame.size() == pixels.size()) {
        std::size_t differing = 0;
        int largest = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            int most = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                const int a = static_cast<int>((pixels[i] >> shift) & 0xFF);
                const int b = static_cast<int>((g_gpu_frame[i] >> shift) & 0xFF);
                most = std::max(most, a > b ? a - b : b - a);
            }
            // Each pixel counts with its worst colour channel; alpha is left out. Differences of 1
            // or 2 are tolerated as rounding but still show in the maximum.
            if (most > 2) ++differing;
            largest = std::max(largest, most);
        }
        std::fprintf(stderr, "[gs] gpu differs in %zu of %zu pixels (max %d)\n", differing, pixels.size(), largest);
        // Replaces the returned picture, so the GPU's result appears where the software one would.
        if (compare == "show") pixels = g_gpu_frame;
    }
    return true;
}

bool copy_frame(std::vector<u32> &pixels, u32 &width, u32 &height) {
    return copy_frame(display_regs(), pixels, width, height);
}

// Gives the displayed picture and smooths interlaced frame mode. The picture before is kept in
// statics shared by every caller, so the calls must come from one thread and in the order of the
// pictures. The settled flag chooses between the waiting and the asynchronous read-back and
// matters only when the GPU renders alone.
bool copy_frame(const DisplayRegs &regs, std::vector<u32> &pixels, u32 &width, u32 &height, bool settled) {
    if (gpu::g_current_mode == gpu::kGpuOnly) {
        gpu::DisplaySource source;
        if (!displayed(regs, source)) return false;
        width = source.width;
        height = source.height;
        const bool ok = settled ? gpu::display(source, pixels, width, height)
                                : gpu::display_async(source, pixels, width, height);
        if (!ok) return false;
    } else if (!display(regs, pixels, width, height)) {
        return false;
    }
    // Interlaced frame mode shows each picture blended with the one before, so that the two
    // fields do not flicker; a change of size starts afresh.
    static std::vector<u32> previous;
    static u32 previous_width = 0;
    static u32 previous_height = 0;
    static const bool no_deinterlace = !os::env("PS2_NO_DEINTERLACE").empty();
    const std::size_t count = static_cast<std::size_t>(width) * height;
    // Guards the loops below, which read count pixels whatever the read-back has delivered.
    if (pixels.size() < count) return false;
    if (width != previous_width || height != previous_height || previous.size() != count ||
        (regs.smode2 & 3) != 3 || no_deinterlace) {
        // The picture is returned unblended but remembered, so blending can begin with the next
        // one.
        previous.assign(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(count));
        previous_width = width;
        previous_height = height;
        return true;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const u32 a = pixels[i];
        const u32 b = previous[i];
        // The unblended picture is kept. Storing the blend instead would let every earlier picture
        // linger.
        previous[i] = a;
        // Averages the four bytes at once, rounding down: common bits plus half of the differing
        // ones. The mask removes bits that the shift moved into the byte below. For 0x10 and 0x13
        // this is 0x10 + (0x03 >> 1) = 0x11.
        pixels[i] = (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7Fu);
    }
    return true;
}

int attach_window(int kind, void *instance, u64 window_number, void *window, const char *name, u32 width,
                  u32 height) {
    // A surface is attached only when the GPU renders alone; in the other modes 0 is returned and
    // the window has to be filled from display() or copy_frame().
    if (gpu::g_current_mode != gpu::kGpuOnly) return 0;
    return gpu::attach_surface(gpu::SurfaceTarget{kind, instance, window_number, window, name, width, height});
}
void resize_window(u32 width, u32 height) {
    if (gpu::in_use()) gpu::resize_surface(width, height);
}
u32 present_frame() { return g_present_frame; }
double gpu_busy_ms() { return gpu::in_use() ? gpu::busy_ms() : 0.0; }

u64 primitives_drawn() { return g_primitives.load(std::memory_order_relaxed); }

// Read-backs of GS memory from the GPU that failed this run (GS thread).
u64 g_failed_downloads = 0;

// Brings a range of host GS memory up to date. A failure leaves the old copy in place and is
// reported once; stats() gives the number of later ones, so a lasting fault does not flood the
// log.
bool download_from_gpu(u32 offset, u32 len) {
    if (gpu::download(memory(), offset, len)) return true;
    if (g_failed_downloads++ == 0)
        std::fprintf(stderr, "[gs] a read-back of GS memory from the GPU failed; the game reads the last copy the host holds\n");
    return false;
}

// Writes a binary PGM or PPM straight from host GS memory. Colours are the low three bytes of each
// pixel as read, so 16-bit formats are not widened; grey takes the low byte alone.
bool write_picture(const std::string &path, u32 psm, u32 bp, u32 bw, u32 width, u32 height, bool grey) {
    std::FILE *f = os::open(path, "wb");
    if (f == nullptr) return false;
    std::fprintf(f, grey ? "P5\n%u %u\n255\n" : "P6\n%u %u\n255\n", width, height);
    const u32 channels = grey ? 1 : 3;
    std::vector<u8> row(static_cast<std::size_t>(width) * channels);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const u32 p = read_pixel(psm, bp, bw, x, y);
            for (u32 c = 0; c < channels; ++c) row[channels * x + c] = static_cast<u8>(p >> (8 * c));
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
    return true;
}

void dump_region(const char *spec) {
    // With the GPU rendering alone, the host copy may be behind, so all of it is fetched before
    // anything is read.
    if (gpu::g_current_mode == gpu::kGpuOnly) download_from_gpu(0, kMemoryBytes);
    unsigned base = 0;
    unsigned buffer_width = 0;
    unsigned psm = 0;
    unsigned width = 0;
    unsigned height = 0;
    char name[256] = {};
    // All six fields are required, the block address in hexadecimal and the numbers in decimal.
    // The name ends at the first blank and at 255 characters, which leaves room for the final
    // zero.
    if (std::sscanf(spec, "%x,%u,%u,%u,%u,%255s", &base, &buffer_width, &psm, &width, &height, name) < 6) return;
    if (!write_picture(name, psm, base, buffer_width, width, height, false))
        std::fprintf(stderr, "[gs] cannot write %s, so graphics memory is not dumped there\n", name);
}

void dump_raw(const char *path) {
    if (gpu::g_current_mode == gpu::kGpuOnly) download_from_gpu(0, kMemoryBytes);
    const u8 *m = memory();
    u64 hash = 0x14650FB0739D0383ull;
    for (u32 i = 0; i < kMemoryBytes; ++i) {
        // Each byte is mixed in before the multiplication, as in FNV-1a, so the result depends on
        // the order of the bytes too. Two runs can be compared by this line without comparing the
        // files.
        hash ^= m[i];
        hash *= 0x100000001B3ull;
    }
    std::fprintf(stderr, "[gs] graphics memory hash %016llx\n", static_cast<unsigned long long>(hash));
    std::FILE *f = os::open(path, "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "[gs] cannot write %s, so graphics memory is not dumped there\n", path);
        return;
    }
    const bool written = std::fwrite(m, 1, kMemoryBytes, f) == kMemoryBytes;
    // fclose can report a failed write of buffered data, so both results are checked. It is called
    // first in the condition so that the file is closed even after a short write.
    if (std::fclose(f) != 0 || !written) std::fprintf(stderr, "[gs] could not write all of %s\n", path);
}

// The report at the end of a run: trace, memory dumps, GPU figures, failed read-backs, then the
// counters. The dumps come before the failure count because they may add to it.
void stats() {
    trace::flush();
    if (const std::string spec = os::env("PS2_DUMP_VRAM"); !spec.empty()) dump_region(spec.c_str());
    if (const std::string path = os::env("PS2_DUMP_VRAM_RAW"); !path.empty()) dump_raw(path.c_str());
    if (gpu::in_use()) gpu::stats();
    // The first failure was printed when it happened, so only the ones after it are reported.
    if (g_failed_downloads > 1)
        std::fprintf(stderr, "[gs] read-backs of GS memory from the GPU that failed after the first: %llu\n",
                     static_cast<unsigned long long>(g_failed_downloads - 1));
    std::string line = "[gs] " + std::to_string(primitives_drawn()) + " primitives drawn, register writes:";
    for (u32 reg = 0; reg < kRegisters; ++reg) {
        if (g_writes[reg] == 0) continue;
        char item[32];
        std::snprintf(item, sizeof item, " %02X:%llu", reg, static_cast<unsigned long long>(g_writes[reg]));
        line += item;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

}  // namespace ps2::gs
