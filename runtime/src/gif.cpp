// The GIF. A packet is a run of GIF tags, each followed by its data: PACKED (one register per
// quadword, converted), REGLIST (two raw 64-bit register values per quadword) or IMAGE (pixels for
// a host-to-local transfer). Each path has its own parser, kept across calls, so a packet may
// arrive in pieces.
//
// Without rings every packet is parsed where it arrives. With them, the emulation thread scans
// each packet it sends (only the tags and the PACKED quadwords of tags with an A+D descriptor) so
// that SIGNAL, FINISH, LABEL and the transfer registers keep its timeline, and the window thread
// parses the packet later in the same order. Path 3 is held back while VIF1 masks it, whole
// packets at a time, on the thread that runs VIF1.
#include "gif.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gs.hpp"
#include "os/os.hpp"
#include "queue.hpp"
#include "state.hpp"

namespace ps2::gif {

namespace {

namespace queue = gs::queue;

constexpr int kPaths = 4;
constexpr u32 kPacked = 0;
constexpr u32 kReglist = 1;
constexpr u32 kImage = 2;

// Register descriptors that name no register: 0xB in both modes, 0xE (A+D) in REGLIST mode.
constexpr u32 kNoRegister = 0xB;
constexpr u32 kAd = 0xE;

// The GS registers that exist, as A+D addresses 0-63 and 64-127.
constexpr u64 kValidAd[2] = {0xA8F000041FF037FFull, 0x80000007001FFFFFull};

// GIF_STAT bits.
constexpr u32 kStatM3r = 1u << 0;
constexpr u32 kStatM3p = 1u << 1;
constexpr u32 kStatApath3 = 1u << 28;

// The runaway-kick marker in a path value.
constexpr int kRunaway = 0x100;

// Sizes of the "gif" section.
constexpr std::size_t kPathBytes = 40;
constexpr std::size_t kSectionBytes = 452;
constexpr u32 kMaxNloop = 0x7FFF;

struct Tag {
    u64 lo = 0;
    u64 hi = 0;
};

Tag tag_at(const u8 *p) {
    Tag t;
    std::memcpy(&t.lo, p, 8);
    std::memcpy(&t.hi, p + 8, 8);
    return t;
}

u32 nloop_of(const Tag &t) { return t.lo & 0x7FFF; }
bool eop_of(const Tag &t) { return (t.lo >> 15) & 1; }
bool pre_of(const Tag &t) { return (t.lo >> 46) & 1; }
u32 prim_of(const Tag &t) { return (t.lo >> 47) & 0x7FF; }
u32 flg_of(const Tag &t) { return (t.lo >> 58) & 3; }
u32 nreg_of(const Tag &t) {
    const u32 n = (t.lo >> 60) & 0xF;
    return n == 0 ? 16 : n;
}

// Data quadwords a tag announces.
u64 data_quadwords(const Tag &t) {
    const u64 descriptors = static_cast<u64>(nloop_of(t)) * nreg_of(t);
    switch (flg_of(t)) {
        case kPacked: return descriptors;
        case kReglist: return (descriptors + 1) / 2;
        default: return nloop_of(t);
    }
}

// A counted oddity with the details of its first occurrence.
struct Odd {
    u64 count = 0;
    u32 frame = 0;
    u32 value = 0;
    u32 address = 0;
    char kind = 0;  // 'a' A+D address, 'p' PACKED descriptor, 'r' REGLIST descriptor, 0 runaway kick
    Tag tag;
};

// The path 3 queue and its packet walker.
struct Held {
    bool masked = false;
    bool in_packet = false;
    bool release_pending = false;
    u64 left = 0;  // data quadwords still due under the current tag
    bool eop = false;
    std::vector<u8> bytes;
};

// The HUD squeeze: while the last VIF1 MARK has bit 15 set, the X coordinates (and scissors) of
// path 1 and 2 packets are narrowed to three quarters around an anchor. Lives for the process.
struct Hud {
    u32 mark = 0;
    s32 anchor = -1;  // -1 measure only, -2 side still to be chosen, else pixels from the left edge
    s32 offset_x = 0x7000;  // XYOFFSET_1's OFX as last seen, 12.4 fixed point
    Path paths[3] = {};
    s32 x_min = 0x40000000;
    s32 x_max = -0x40000000;
    u32 vertices = 0;
    std::vector<u8> copy;
    bool width_applied = false;
};

Path g_paths[kPaths];     // render side
Path g_scan[kPaths];      // emulation thread
Held g_held;              // the thread that runs VIF1
u32 g_stat = 0;           // emulation thread
u64 g_tags[kPaths][4];    // render side, per FLG value
Odd g_missing[kPaths];    // render side
Odd g_runaway[kPaths];    // render side
Tag g_last_tag[kPaths];   // render side
Hud g_hud;                // the thread that runs VIF1

bool trace_path3() {
    static const bool on = !os::env("PS2_TRACE_PATH3").empty();
    return on;
}

// Path 3 is held where VIF1 runs: the vector-unit thread while its ring is active.
bool owning_thread() { return !queue::vu_active() || queue::role() == 1; }

int index_of(int path) { return path & (kPaths - 1); }

u32 descriptor(const Path &p) { return (p.regs >> (4 * (p.reg % 16))) & 0xF; }

// One descriptor done: the next register, the next loop, or the end of the tag's data.
void advance(Path &p) {
    if (++p.reg < p.nreg) return;
    p.reg = 0;
    if (++p.loop >= p.nloop) p.open = false;
}

// The fields both parsers take from a tag.
void read_tag(Path &p, const Tag &t) {
    p.nloop = nloop_of(t);
    p.flg = flg_of(t);
    p.nreg = nreg_of(t);
    p.regs = t.hi;
    p.loop = 0;
    p.reg = 0;
    p.open = p.nloop != 0;
}

void note(Odd &record, int path, u32 value, char kind, u32 address) {
    if (record.count++ != 0) return;
    record.frame = gs::present_frame();
    record.value = value;
    record.kind = kind;
    record.address = address;
    record.tag = g_last_tag[path];
    const auto hi = static_cast<unsigned long long>(record.tag.hi);
    const auto lo = static_cast<unsigned long long>(record.tag.lo);
    if (kind == 0) {
        std::fprintf(stderr,
                     "[gif] path %d: an XGKICK packet did not end within VU1's data memory about frame %u (kicked at "
                     "0x%03X, last tag %016llX %016llX)\n",
                     path, record.frame, address, hi, lo);
        return;
    }
    const char *what = kind == 'a' ? "A+D address" : kind == 'p' ? "PACKED descriptor" : "REGLIST descriptor";
    std::fprintf(stderr,
                 "[gif] path %d writes a GS register that does not exist about frame %u (%s 0x%02X, packet tag "
                 "%016llX %016llX)\n",
                 path, record.frame, what, value, hi, lo);
}

bool valid_ad(u32 address) { return address < 128 && ((kValidAd[address / 64] >> (address % 64)) & 1); }

// ---- The scan -----------------------------------------------------------------------------------

// The render parser's walk without drawing: only A+D quadwords of PACKED tags are looked at, and
// everything else is skipped by arithmetic on the counters.
void scan(Path &p, const u8 *data, u32 quadwords) {
    u32 i = 0;
    while (i < quadwords) {
        const u8 *q = data + 16ull * i;
        if (!p.open) {
            const Tag t = tag_at(q);
            read_tag(p, t);
            p.has_ad = false;
            if (p.flg == kPacked) {
                for (u32 k = 0; k < p.nreg; ++k) p.has_ad |= ((p.regs >> (4 * k)) & 0xF) == kAd;
            }
            ++i;
            continue;
        }
        const u32 left = quadwords - i;
        if (p.flg == kPacked && p.has_ad) {
            if (descriptor(p) == kAd) {
                const Tag d = tag_at(q);
                const u32 address = d.hi & 0xFF;
                if (address >= gs::kSignal && address <= gs::kLabel)
                    gs::signal(address, d.lo);
                else if (address >= gs::kBitbltbuf && address <= gs::kTrxdir)
                    gs::note_transfer(address, d.lo);
            }
            advance(p);
            ++i;
            continue;
        }
        if (p.flg != kPacked && p.flg != kReglist) {
            const u32 k = std::min(p.nloop - p.loop, left);
            p.loop += k;
            if (p.loop >= p.nloop) p.open = false;
            i += k;
            continue;
        }
        const u64 total = static_cast<u64>(p.nloop) * p.nreg;
        u64 done = static_cast<u64>(p.loop) * p.nreg + p.reg;
        const u64 due = total - done;
        if (p.flg == kPacked) {
            const u64 k = std::min<u64>(due, left);
            done += k;
            i += static_cast<u32>(k);
        } else {
            const u64 k = std::min<u64>((due + 1) / 2, left);
            done += std::min<u64>(2 * k, due);
            i += static_cast<u32>(k);
        }
        p.loop = static_cast<u32>(done / p.nreg);
        p.reg = static_cast<u32>(done % p.nreg);
        if (done >= total) p.open = false;
    }
}

// ---- Sending --------------------------------------------------------------------------------------

// A packet (or a piece of one) goes to the tag parser: directly without rings, else scanned on the
// emulation thread and posted.
void send(int path, const u8 *data, u32 quadwords) {
    if (quadwords == 0) return;
    if (!queue::active()) {
        render(path, data, quadwords);
        return;
    }
    if (queue::role() != 1) scan(g_scan[index_of(path)], data, quadwords);
    queue::post(queue::Type::Gif, static_cast<u32>(path), quadwords, data, quadwords * 16);
}

// Walks path 3 quadwords packet by packet with the held walker, stopping between packets while
// path 3 is masked (and, with `one_packet`, at the end of the first packet). `ended` tells whether
// the walk stopped at the end of a packet. Returns the quadwords walked.
u32 walk(const u8 *data, u32 quadwords, bool one_packet, bool &ended) {
    Held &h = g_held;
    u32 i = 0;
    ended = false;
    while (i < quadwords && !(h.masked && !h.in_packet)) {
        if (h.left == 0) {
            const Tag t = tag_at(data + 16ull * i);
            h.eop = eop_of(t);
            h.left = data_quadwords(t);
            h.in_packet = true;
            ++i;
        } else {
            const u64 k = std::min<u64>(h.left, quadwords - i);
            h.left -= k;
            i += static_cast<u32>(k);
        }
        if (h.left == 0 && h.eop) {
            h.in_packet = false;
            ended = true;
            if (one_packet) break;
        } else {
            ended = false;
        }
    }
    return i;
}

void append_held(const u8 *data, u32 quadwords) {
    g_held.bytes.insert(g_held.bytes.end(), data, data + 16ull * quadwords);
}

// Sends held packets from the front of the queue, each as a piece of its own.
void release(bool one_packet) {
    Held &h = g_held;
    const u32 total = static_cast<u32>(h.bytes.size() / 16);
    u32 pos = 0;
    while (pos < total && !(h.masked && !h.in_packet)) {
        bool ended = false;
        const u32 k = walk(h.bytes.data() + 16ull * pos, total - pos, true, ended);
        send(3, h.bytes.data() + 16ull * pos, k);
        pos += k;
        if (one_packet && ended) break;
    }
    h.bytes.erase(h.bytes.begin(), h.bytes.begin() + 16ll * pos);
}

// Path 3 on the thread that runs VIF1: what a mask does not hold goes on, the rest waits.
void hold(const u8 *data, u32 quadwords) {
    Held &h = g_held;
    if (!h.bytes.empty() || (h.masked && !h.in_packet)) {
        append_held(data, quadwords);
        return;
    }
    bool ended = false;
    const u32 k = walk(data, quadwords, false, ended);
    send(3, data, k);
    append_held(data + 16ull * k, quadwords - k);
}

void clear_held() {
    const bool masked = g_held.masked;
    g_held = Held{};
    g_held.masked = masked;
}

// ---- The HUD squeeze -------------------------------------------------------------------------------

s32 hud_width() {
    static const s32 width = [] {
        const std::string v = os::env("PS2_HUD_WIDTH");
        const int n = v.empty() ? 0 : std::atoi(v.c_str());
        return n > 0 ? n : 512;
    }();
    return width;
}

bool hud_log() {
    static const bool on = !os::env("PS2_HUD_LOG").empty();
    return on;
}

bool hud_log_transfers() {
    static const bool on = os::env("PS2_HUD_LOG").rfind('2', 0) == 0;
    return on;
}

u32 hud_part() { return (g_hud.mark >> 8) & 0x1F; }

void hud_reset_range() {
    g_hud.x_min = 0x40000000;
    g_hud.x_max = -0x40000000;
}

// One vertex X (12.4 fixed point, bits 0-15 of `value`): measured, and narrowed once an anchor
// stands.
void hud_vertex(u64 &value) {
    const s32 x = static_cast<s32>(value & 0xFFFF);
    const s32 p = (x - g_hud.offset_x) >> 4;
    g_hud.x_min = std::min(g_hud.x_min, p);
    g_hud.x_max = std::max(g_hud.x_max, p);
    ++g_hud.vertices;
    if (g_hud.anchor < 0) return;
    const s32 a = g_hud.offset_x + g_hud.anchor * 16;
    const s32 squeezed = std::clamp(a + (((x - a) * 3) >> 2), 0, 0xFFFF);
    value = (value & ~u64{0xFFFF}) | static_cast<u64>(squeezed);
}

void hud_scissor(u64 &value) {
    const s32 x0 = static_cast<s32>(value & 0x7FF);
    const s32 x1 = static_cast<s32>((value >> 16) & 0x7FF);
    if (x0 == 0 && x1 >= 511) return;
    const s32 a = g_hud.anchor;
    const s32 n0 = std::clamp(a + (((x0 - a) * 3) >> 2), 0, 2047);
    const s32 t = a + (((x1 - a) * 3 + 3) >> 2);
    const s32 n1 = (t <= 0 ? 0 : std::min(t, 2048)) - 1;
    value = (value & ~u64{0x07FF07FF}) | static_cast<u64>(n0) | (static_cast<u64>(n1 & 0x7FF) << 16);
}

bool xyz_descriptor(u32 d) { return d == 4 || d == 5 || d == 12 || d == 13; }

// Walks a packet copy with the path's own parser and rewrites its vertices and scissors in place.
void hud_squeeze(int path, u8 *data, u32 quadwords) {
    Path &p = g_hud.paths[path % 3];
    for (u32 i = 0; i < quadwords; ++i) {
        u8 *q = data + 16ull * i;
        if (!p.open) {
            read_tag(p, tag_at(q));
            continue;
        }
        if (p.flg == kPacked) {
            const u32 d = descriptor(p);
            u64 lo;
            std::memcpy(&lo, q, 8);
            if (xyz_descriptor(d)) {
                hud_vertex(lo);
            } else if (d == kAd) {
                const u32 address = q[8];
                if (xyz_descriptor(address)) {
                    hud_vertex(lo);
                } else if ((address == 0x40 || address == 0x41) && g_hud.anchor >= 0) {
                    hud_scissor(lo);
                } else if (address == 0x18) {
                    g_hud.offset_x = static_cast<s32>(lo & 0xFFFF);
                }
            }
            std::memcpy(q, &lo, 8);
            advance(p);
        } else if (p.flg == kReglist) {
            for (int half = 0; half < 2 && p.open; ++half) {
                u64 v;
                std::memcpy(&v, q + 8 * half, 8);
                if (xyz_descriptor(descriptor(p))) hud_vertex(v);
                std::memcpy(q + 8 * half, &v, 8);
                advance(p);
            }
        } else {
            const u32 k = std::min(p.nloop - p.loop, quadwords - i);
            p.loop += k;
            if (p.loop >= p.nloop) p.open = false;
            i += k - 1;
        }
    }
}

// The transfer hook: squeezes a copy of a path 1 or 2 packet and returns the copy.
const u8 *hud_transfer(int path, const u8 *data, u32 quadwords) {
    g_hud.copy.assign(data, data + 16ull * quadwords);
    u8 *copy = g_hud.copy.data();
    const s32 seen_min = g_hud.x_min;
    const s32 seen_max = g_hud.x_max;
    const u32 seen_vertices = g_hud.vertices;
    if (g_hud.anchor == -2) {
        const Path parser = g_hud.paths[path % 3];
        g_hud.anchor = -1;
        hud_reset_range();
        hud_squeeze(path, copy, quadwords);
        if (g_hud.x_max < g_hud.x_min) {
            g_hud.anchor = -2;
        } else {
            const s32 width = hud_width();
            const s32 m = (g_hud.x_min + g_hud.x_max) / 2;
            g_hud.anchor = m < width / 3 ? 0 : m > (width * 2) / 3 ? width : width / 2;
            if (hud_log())
                std::fprintf(stderr, "[hud]   part %u: side picked from x %d..%d -> %d\n", hud_part(), g_hud.x_min,
                             g_hud.x_max, g_hud.anchor);
        }
        g_hud.paths[path % 3] = parser;
        std::memcpy(copy, data, 16ull * quadwords);
    }
    g_hud.x_min = seen_min;
    g_hud.x_max = seen_max;
    g_hud.vertices = seen_vertices;
    if (hud_log_transfers()) hud_reset_range();
    hud_squeeze(path, copy, quadwords);
    if (hud_log_transfers()) {
        if (g_hud.x_min <= g_hud.x_max)
            std::fprintf(stderr, "[hud]   part %u path %d: x %d..%d\n", hud_part(), path, g_hud.x_min, g_hud.x_max);
        g_hud.x_min = std::min(g_hud.x_min, seen_min);
        g_hud.x_max = std::max(g_hud.x_max, seen_max);
    }
    return copy;
}

// ---- The render parser ---------------------------------------------------------------------------

void render_reglist(Path &p, int path, const Tag &q) {
    for (const u64 value : {q.lo, q.hi}) {
        const u32 d = descriptor(p);
        if (d == kAd || d == kNoRegister) note(g_missing[path], path, d, 'r', 0);
        gs::write(d, value);
        advance(p);
        if (!p.open) return;  // an odd total leaves the high half unused
    }
}

void render_packed(Path &p, int path, const u8 *q) {
    const u32 d = descriptor(p);
    Reg128 data;
    std::memcpy(data.b, q, 16);
    if (d == kAd) {
        const u32 address = data.b[8];
        if (!valid_ad(address)) note(g_missing[path], path, address, 'a', 0);
    } else if (d == kNoRegister) {
        note(g_missing[path], path, d, 'p', 0);
    }
    gs::write_packed(d, data);
    advance(p);
}

// ---- The "gif" section --------------------------------------------------------------------------

void put_path(u8 *out, const Path &p) {
    std::memset(out, 0, kPathBytes);
    out[0] = p.open ? 1 : 0;
    std::memcpy(out + 4, &p.nloop, 4);
    std::memcpy(out + 8, &p.loop, 4);
    std::memcpy(out + 12, &p.nreg, 4);
    std::memcpy(out + 16, &p.reg, 4);
    std::memcpy(out + 20, &p.flg, 4);
    std::memcpy(out + 24, &p.regs, 8);
    out[32] = p.eop ? 1 : 0;
    out[33] = p.has_ad ? 1 : 0;
}

// A parser record from a file; one whose counters run past its tag is refused.
Path get_path(const u8 *in, const char *side, int index) {
    const auto refuse = [&](const char *why) {
        throw std::runtime_error(fmt::format("the gif section holds a damaged {} parser for path {}: {}", side, index, why));
    };
    if (in[0] > 1 || in[32] > 1 || in[33] > 1) refuse("a flag is neither 0 nor 1");
    Path p{};
    p.open = in[0] != 0;
    std::memcpy(&p.nloop, in + 4, 4);
    std::memcpy(&p.loop, in + 8, 4);
    std::memcpy(&p.nreg, in + 12, 4);
    std::memcpy(&p.reg, in + 16, 4);
    std::memcpy(&p.flg, in + 20, 4);
    std::memcpy(&p.regs, in + 24, 8);
    p.eop = in[32] != 0;
    p.has_ad = in[33] != 0;
    // A parser that never read a tag has no registers yet.
    const bool untouched = !p.open && p.nloop == 0 && p.loop == 0 && p.reg == 0 && p.nreg == 0;
    if (!untouched && (p.nreg < 1 || p.nreg > 16)) refuse("the register count is not 1 to 16");
    if (!untouched && p.reg >= p.nreg) refuse("the register index is past the register count");
    if (p.flg > 3) refuse("the data format is above 3");
    if (p.nloop > kMaxNloop) refuse("the loop count is above 32767");
    if (p.loop > p.nloop || (p.open && p.loop == p.nloop)) refuse("the loops done run past the loop count");
    return p;
}

}  // namespace

// ---- Entrances ----------------------------------------------------------------------------------

void transfer(int path, const u8 *data, u32 quadwords) {
    if (path & kRunaway) {
        end_runaway_kick(quadwords);
        return;
    }
    if ((path == 1 || path == 2) && quadwords != 0 && (g_hud.mark & 0x8000)) data = hud_transfer(path, data, quadwords);
    if (owning_thread()) {
        if (g_held.release_pending && !g_held.masked) {
            g_held.release_pending = false;
            release(false);
        }
        if (path == 3) {
            hold(data, quadwords);
            return;
        }
    }
    send(path, data, quadwords);
}

void render(int path, const u8 *data, u32 quadwords) {
    const int n = index_of(path);
    if (path & kRunaway) {
        note(g_runaway[n], n, 0, 0, quadwords);
        g_paths[n].open = false;
        return;
    }
    Path &p = g_paths[n];
    u32 i = 0;
    while (i < quadwords) {
        const u8 *q = data + 16ull * i;
        if (!p.open) {
            const Tag t = tag_at(q);
            read_tag(p, t);
            p.eop = eop_of(t);
            ++g_tags[n][p.flg];
            g_last_tag[n] = t;
            gs::reset_q();
            if (p.flg == kPacked && pre_of(t)) gs::write(gs::kPrim, prim_of(t));
            ++i;
            continue;
        }
        if (p.flg == kPacked) {
            render_packed(p, n, q);
            ++i;
        } else if (p.flg == kReglist) {
            render_reglist(p, n, tag_at(q));
            ++i;
        } else {
            const u32 k = std::min(p.nloop - p.loop, quadwords - i);
            gs::write_image(q, k);
            p.loop += k;
            if (p.loop >= p.nloop) p.open = false;
            i += k;
        }
    }
}

void render_reset() {
    for (Path &p : g_paths) p = Path{};
}

void scan_signals(int path, const u8 *data, u32 quadwords) { scan(g_scan[index_of(path)], data, quadwords); }

void set_path3_masked(bool masked) {
    if (queue::role() != 1) g_stat = masked ? g_stat | kStatM3p : g_stat & ~kStatM3p;
    if (trace_path3()) std::fprintf(stderr, "[gif] path3 %s\n", masked ? "masked" : "unmasked");
    if (queue::vu_active() && queue::role() != 1) return;
    Held &h = g_held;
    if (!masked && h.masked && !h.bytes.empty()) {
        h.masked = false;
        release(true);
        if (!h.bytes.empty()) h.release_pending = true;
    }
    h.masked = masked;
}

void vif1_idle() {
    if (queue::vu_active() && queue::role() != 1) {
        queue::vu().post(queue::Type::Path3Idle, 0, 0, nullptr, 0);
        return;
    }
    g_held.release_pending = false;
    if (g_held.masked) return;
    release(false);
}

void drop_held() { clear_held(); }

void end_runaway_kick(u32 address) {
    if (queue::active()) {
        if (queue::role() != 1) g_scan[1].open = false;
        queue::post(queue::Type::Gif, kRunaway + 1, address, nullptr, 0);
        return;
    }
    note(g_runaway[1], 1, 0, 0, address);
    g_paths[1].open = false;
}

void hud_mark(u32 mark) {
    if ((g_hud.mark & 0x8000) && hud_log())
        std::fprintf(stderr, "[hud] part %u side %u: x %d..%d, %u vertices\n", hud_part(), g_hud.mark & 3, g_hud.x_min,
                     g_hud.x_max, g_hud.vertices);
    g_hud.mark = mark;
    if ((mark & 0x8000) == 0) return;
    const s32 width = hud_width();
    if (!g_hud.width_applied) {
        g_hud.width_applied = true;
        g_hud.offset_x = 0x8000 - (width & ~1) * 8;
    }
    const s32 anchors[4] = {-2, 0, width / 2, width};
    g_hud.anchor = anchors[mark & 3];
    for (Path &p : g_hud.paths) p = Path{};
    hud_reset_range();
    g_hud.vertices = 0;
}

bool busy(int path) { return g_paths[index_of(path)].open; }

const Path &render_parser(int path) { return g_paths[index_of(path)]; }
const Path &scan_parser(int path) { return g_scan[index_of(path)]; }

// ---- Registers, reset, state and report --------------------------------------------------------

void reset() {
    g_stat = 0;
    if (owning_thread()) clear_held();
    if (queue::active()) {
        for (Path &p : g_scan) p = Path{};
        queue::post(queue::Type::GifReset, 0, 0, nullptr, 0);
    } else {
        for (Path &p : g_paths) p = Path{};
    }
}

u32 read(u32 address) {
    switch ((address >> 4) & 0xF) {
        case 2: return g_stat | ((g_stat & kStatM3p) ? kStatApath3 : 0);
        default: return 0;
    }
}

void write(u32 address, u32 value) {
    switch ((address >> 4) & 0xF) {
        case 0:
            if (value & 1) reset();
            return;
        case 1: g_stat = (g_stat & ~kStatM3r) | (value & kStatM3r); return;
        default: return;
    }
}

void state(state::Stream &s) {
    s.tag("gif");
    u8 section[kSectionBytes];
    static_assert(kSectionBytes == 8 * kPathBytes + 4 + sizeof g_tags);
    u8 *paths = section;
    u8 *stat = section + 4 * kPathBytes;
    u8 *tags = stat + 4;
    u8 *scans = tags + sizeof g_tags;
    if (s.writing) {
        for (int i = 0; i < kPaths; ++i) {
            put_path(paths + i * kPathBytes, g_paths[i]);
            put_path(scans + i * kPathBytes, g_scan[i]);
        }
        std::memcpy(stat, &g_stat, 4);
        std::memcpy(tags, g_tags, sizeof g_tags);
        s.bytes(section, sizeof section);
        return;
    }
    s.bytes(section, sizeof section);
    Path render_side[kPaths];
    Path scan_side[kPaths];
    for (int i = 0; i < kPaths; ++i) {
        render_side[i] = get_path(paths + i * kPathBytes, "render", i);
        scan_side[i] = get_path(scans + i * kPathBytes, "scan", i);
    }
    std::copy(render_side, render_side + kPaths, g_paths);
    std::copy(scan_side, scan_side + kPaths, g_scan);
    std::memcpy(&g_stat, stat, 4);
    std::memcpy(g_tags, tags, sizeof g_tags);
}

void stats() {
    for (int path = 1; path < kPaths; ++path) {
        const u64 *t = g_tags[path];
        std::fprintf(stderr, "[gif] path %d tags: packed %llu reglist %llu image %llu\n", path,
                     static_cast<unsigned long long>(t[kPacked]), static_cast<unsigned long long>(t[kReglist]),
                     static_cast<unsigned long long>(t[kImage] + t[3]));
    }
    for (int path = 1; path < kPaths; ++path) {
        if (g_missing[path].count != 0)
            std::fprintf(stderr,
                         "[gif] path %d: %llu writes to GS registers that do not exist (the first about frame %u): "
                         "the GIF read something that is not a packet\n",
                         path, static_cast<unsigned long long>(g_missing[path].count), g_missing[path].frame);
        if (g_runaway[path].count != 0)
            std::fprintf(stderr,
                         "[gif] path %d: %llu XGKICK packets did not end within VU1's data memory (the first about "
                         "frame %u); each was cut there\n",
                         path, static_cast<unsigned long long>(g_runaway[path].count), g_runaway[path].frame);
    }
}

}  // namespace ps2::gif
