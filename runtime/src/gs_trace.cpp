// The GS trace: a developer's view of what the GS draws, frame by frame. PS2_TRACE_DRAWS names the
// frames; within them every drawing kick is numbered, alike draws in a row are printed as one
// "[gs-draw]" line with their box and register settings, vertices are printed on request, draws can
// be vetoed by number (to find the one that makes an artefact), and a texture with its CLUT, or
// VU1's state, can be dumped at a given draw. It runs on the thread that runs the GS.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gs.hpp"
#include "os/os.hpp"
#include "ps2/vu.hpp"
#include "ps2/vu_trace.hpp"
#include "raster.hpp"

namespace ps2::gs {

// Any non-empty value switches this on, even "0". The variable is read once, at the first call,
// and later changes to the environment have no effect.
bool trace_display() {
    static const bool on = !os::env("PS2_TRACE_DISPLAY").empty();
    return on;
}

namespace trace {

// Set by frame_start; draw, transfer and clut pass it to traced to decide whether they log
// anything.
u64 g_frame = 0;

namespace {

// Draws counted in the traced part of this frame.
u64 g_number = 0;

// The pending group of alike draws; g_count 0 means there is none.
std::string g_state;
// Vertices of the group's first draw only; draws that join later leave this text alone and just
// widen the box.
std::string g_vertices;
// The group covers draws g_first to g_first + g_count - 1 without gaps.
u64 g_first = 0;
u64 g_count = 0;
// The frame in which the group was opened, so the printed line names that frame whenever it comes
// out.
u64 g_line_frame = 0;
// Bounding box of the group in whole pixels, relative to XYOFFSET. Both corners are vertex
// positions, and the scissor is not applied.
s32 g_x0 = 0;
s32 g_y0 = 0;
s32 g_x1 = 0;
s32 g_y1 = 0;

using ull = unsigned long long;

// "a" or "a,b" in decimal; `set` is false when the variable is unset.
struct Numbers {
    bool set = false;
    u64 first = 0;
    // True as soon as there is a comma, even with nothing after it: "5," gives a second number of
    // 0, not the default.
    bool has_second = false;
    u64 second = 0;
    // The raw text behind the first comma, for variables whose second part is a file prefix and
    // not a number.
    std::string after_comma;
};

// strtoull stops at the first character that is not a digit, so "40,out/vu" gives first 40,
// after_comma "out/vu" and second 0. Text that does not start with a number counts as 0 but still
// sets `set`.
Numbers numbers(const char *name) {
    Numbers n;
    const std::string text = os::env(name);
    if (text.empty()) return n;
    n.set = true;
    n.first = std::strtoull(text.c_str(), nullptr, 10);
    const auto comma = text.find(',');
    if (comma != std::string::npos) {
        n.has_second = true;
        n.after_comma = text.substr(comma + 1);
        n.second = std::strtoull(n.after_comma.c_str(), nullptr, 10);
    }
    return n;
}

// The defaults here take effect when a variable is set without a second number. All draw ranges
// include both ends.
struct Settings {
    bool frames_set = false;
    u64 from = 0;
    // A number of frames, not the last frame: "100,3" traces frames 100, 101 and 102, and "100"
    // alone traces one.
    u64 count = 1;
    bool range_set = false;  // PS2_DRAW_RANGE: only these draws are drawn
    u64 range_a = 0;
    u64 range_b = ~0ull;
    bool skip_set = false;  // PS2_DRAW_SKIP: these draws are not drawn
    u64 skip_a = 0;
    u64 skip_b = 0;
    bool verts_set = false;  // PS2_TRACE_VERTS: these draws print their vertices
    u64 verts_a = 0;
    u64 verts_b = ~0ull;
    bool vu1_set = false;  // PS2_DUMP_VU1AT "n,prefix"
    u64 vu1_at = 0;
    std::string vu1_prefix;
    bool tex_set = false;  // PS2_DUMP_TEXAT "n,prefix"
    u64 tex_at = 0;
    // The whole value including the number, because dump_texture looks for the comma itself.
    std::string tex_spec;
    bool pixel = false;  // PS2_TRACE_PIXEL
};

// The environment is parsed once, on first use, and the result is shared by all callers.
const Settings &settings() {
    static const Settings s = [] {
        Settings out;
        const Numbers frames = numbers("PS2_TRACE_DRAWS");
        out.frames_set = frames.set;
        out.from = frames.first;
        if (frames.has_second) out.count = frames.second;
        const Numbers range = numbers("PS2_DRAW_RANGE");
        out.range_set = range.set;
        out.range_a = range.first;
        if (range.has_second) out.range_b = range.second;
        const Numbers skip = numbers("PS2_DRAW_SKIP");
        out.skip_set = skip.set;
        out.skip_a = skip.first;
        // A single number skips just that draw, whereas for PS2_DRAW_RANGE and PS2_TRACE_VERTS a
        // single number means from there to the end of the frame.
        out.skip_b = skip.has_second ? skip.second : skip.first;
        const Numbers verts = numbers("PS2_TRACE_VERTS");
        out.verts_set = verts.set;
        out.verts_a = verts.first;
        if (verts.has_second) out.verts_b = verts.second;
        const Numbers vu1 = numbers("PS2_DUMP_VU1AT");
        // Without a comma there is no prefix to write to, so the dump stays off.
        out.vu1_set = vu1.set && vu1.has_second;
        out.vu1_at = vu1.first;
        out.vu1_prefix = vu1.after_comma;
        out.tex_set = !os::env("PS2_DUMP_TEXAT").empty();
        out.tex_at = std::strtoull(os::env("PS2_DUMP_TEXAT").c_str(), nullptr, 10);
        out.tex_spec = os::env("PS2_DUMP_TEXAT");
        out.pixel = !os::env("PS2_TRACE_PIXEL").empty();
        return out;
    }();
    return s;
}

// Takes `count` bits from `shift` upwards: bits(0x1234, 4, 8) is 0x23. `count` must stay below 64,
// since shifting a u64 by 64 is undefined.
u64 bits(u64 value, int shift, int count) { return (value >> shift) & ((u64{1} << count) - 1); }

// Bit 0 of PRMODECONT chooses where the attributes come from. When it is clear they are PRMODE's,
// but the primitive type still comes from PRIM: prmode 0x50 with prim 0x0C gives 0x54.
u64 attributes_of(const State &s) { return (s.prmodecont & 1) ? s.prim : (s.prmode & ~u64{7}) | (s.prim & 7); }

// Expects the result of attributes_of, not raw PRIM, because PRMODE may be what selects the
// context.
const Context &context_of(const State &s, u64 attributes) { return s.ctx[(attributes & kAttrCtxt) ? 1 : 0]; }

// Resetting the count is what closes the group, so a second call prints nothing. The other fields
// keep old values until draw opens the next group.
void print_group() {
    if (g_count == 0) return;
    std::fprintf(stderr, "[gs-draw] f%llu #%llu-%llu n%llu box %d,%d-%d,%d | %s| %s\n", static_cast<ull>(g_line_frame),
                 static_cast<ull>(g_first), static_cast<ull>(g_first + g_count - 1), static_cast<ull>(g_count), g_x0,
                 g_y0, g_x1, g_y1, g_vertices.c_str(), g_state.c_str());
    g_count = 0;
}

// Positions are fixed point with 4 fraction bits. XYOFFSET is subtracted as a signed number, so a
// vertex left of it shows as negative: x 32800 with offset 32768 prints as 2. The colour is
// printed from the lowest byte up, which is R, G, B, A.
std::string vertex_text(const State &s, int n, s32 ofx, s32 ofy) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        const Vertex &v = s.vertex[i];
        char item[256];
        std::snprintf(item, sizeof item, "v%d %.4g,%.4g z %X rgba %02X%02X%02X%02X stq %.4g,%.4g,%.4g uv %.4g,%.4g ", i,
                      (static_cast<s32>(v.x) - ofx) / 16.0, (static_cast<s32>(v.y) - ofy) / 16.0, v.z, v.rgba & 0xFF,
                      (v.rgba >> 8) & 0xFF, (v.rgba >> 16) & 0xFF, v.rgba >> 24, v.s, v.t, v.q, v.u / 16.0,
                      v.v / 16.0);
        text += item;
    }
    return text;
}

// Unlike the group line, this prints every draw in the range, including those merged into a group,
// with more digits and z in decimal. The line comes out before the group line that covers the same
// draw.
void print_vertices(const State &s, int n, u64 number, s32 ofx, s32 ofy) {
    std::string line = "[gs-vert] f" + std::to_string(g_frame) + " #" + std::to_string(number);
    for (int i = 0; i < n; ++i) {
        const Vertex &v = s.vertex[i];
        char item[160];
        std::snprintf(item, sizeof item, " | %.3f %.3f %u %.5f %.5f %.5f", (static_cast<s32>(v.x) - ofx) / 16.0,
                      (static_cast<s32>(v.y) - ofy) / 16.0, v.z, v.s, v.t, v.q);
        line += item;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

}  // namespace

// Gives nullptr both for an unset and for an empty variable, so callers need only one test. The
// pointer leads into the environment itself and is not to be freed.
const char *spec() {
    static const char *text = [] {
        const char *v = std::getenv("PS2_TRACE_DRAWS");
        return v != nullptr && *v != 0 ? v : nullptr;
    }();
    return text;
}

bool traced(u64 frame) {
    const Settings &s = settings();
    // Testing `from` first keeps the unsigned subtraction from wrapping. Comparing the difference,
    // not from + count, also works for a huge count.
    return s.frames_set && frame >= s.from && frame - s.from < s.count;
}

void frame_start(u64 frame) {
    // The pending group must go out before the numbering restarts, or draws of two frames could
    // end up in one line.
    if (spec() != nullptr) print_group();
    g_frame = frame;
    g_number = 0;
    // draw returns early in an untraced frame without touching the probe, so a probe left on by a
    // traced frame has to be cleared here.
    raster::g_probe.on = false;
}

// Returns false when the draw is to be left out. Outside the traced frames it is true at once, so
// PS2_DRAW_RANGE and PS2_DRAW_SKIP act only inside them.
bool draw(const State &state, int vertices) {
    if (!traced(g_frame)) return true;
    const Settings &set = settings();
    // Every draw takes a number, vetoed or not, so the numbers stay the same while vetoes are
    // tried out. The first is 0.
    const u64 number = g_number++;
    // Numbers restart with each frame, so with several traced frames this dump and the texture
    // dump are made again in each, under the same prefix.
    if (set.vu1_set && number == set.vu1_at) vu::trace_dump(set.vu1_prefix.c_str());
    const u64 attributes = attributes_of(state);
    if (set.tex_set && number == set.tex_at) dump_texture(state, attributes, set.tex_spec.c_str());
    raster::g_probe.on = set.pixel;
    raster::g_probe.frame = g_frame;
    raster::g_probe.number = number;

    const Context &c = context_of(state, attributes);
    const s32 ofx = static_cast<s32>(bits(c.xyoffset, 0, 16));
    const s32 ofy = static_cast<s32>(bits(c.xyoffset, 32, 16));
    // At least one vertex is needed to start the box, and no more than three are read from the
    // state.
    const int n = std::clamp(vertices, 1, 3);
    s32 x0 = 0;
    s32 y0 = 0;
    s32 x1 = 0;
    s32 y1 = 0;
    for (int i = 0; i < n; ++i) {
        // The shift rounds down, also below zero: -8 sixteenths becomes pixel -1, where a division
        // would give 0.
        const s32 x = (static_cast<s32>(state.vertex[i].x) - ofx) >> 4;
        const s32 y = (static_cast<s32>(state.vertex[i].y) - ofy) >> 4;
        x0 = i == 0 ? x : std::min(x0, x);
        y0 = i == 0 ? y : std::min(y0, y);
        x1 = i == 0 ? x : std::max(x1, x);
        y1 = i == 0 ? y : std::max(y1, y);
    }
    if (set.verts_set && number >= set.verts_a && number <= set.verts_b) print_vertices(state, n, number, ofx, ofy);

    char pc[32];
    // The VU1 address becomes part of the compared text, so draws with equal registers but
    // different addresses are not merged. It is only a label, so a relaxed load is enough.
    std::snprintf(pc, sizeof pc, "| vu1pc %X ", vu::g_trace_vu1_pc.load(std::memory_order_relaxed));
    std::string text = registers(state, attributes) + pc;
    // Draws are alike when their whole register text matches. The number test keeps the printed
    // range free of gaps.
    if (g_count != 0 && text == g_state && number == g_first + g_count) {
        ++g_count;
        g_x0 = std::min(g_x0, x0);
        g_y0 = std::min(g_y0, y0);
        g_x1 = std::max(g_x1, x1);
        g_y1 = std::max(g_y1, y1);
    } else {
        // The old group has to be printed before its globals are overwritten below.
        print_group();
        g_state = std::move(text);
        g_vertices = vertex_text(state, n, ofx, ofy);
        g_first = number;
        g_count = 1;
        g_line_frame = g_frame;
        g_x0 = x0;
        g_y0 = y0;
        g_x1 = x1;
        g_y1 = y1;
    }

    // The vetoes come after the logging, so a draw left out still appears in the trace. With range
    // 10,20 and skip 15, draws 10 to 14 and 16 to 20 are drawn.
    if (set.range_set && (number < set.range_a || number > set.range_b)) return false;
    if (set.skip_set && number >= set.skip_a && number <= set.skip_b) return false;
    return true;
}

// The direction is a parameter because start_transfer calls this before it stores the new TRXDIR
// in the state.
void transfer(const State &state, u64 trxdir) {
    if (!traced(g_frame)) return;
    // Printing the group first keeps the log in order and stops draws on either side of a transfer
    // from sharing a line.
    print_group();
    const u64 buf = state.bitbltbuf;
    const u64 pos = state.trxpos;
    const u64 reg = state.trxreg;
    // The "after" number is the count of draws so far, which is also the number the next draw
    // gets: after draws 0 to 4 it is 5.
    std::fprintf(stderr,
                 "[gs-xfer] f%llu after #%llu dir %llu | src bp %llX bw %llu psm %02llX at %llu,%llu | dst bp %llX bw "
                 "%llu psm %02llX at %llu,%llu | %llux%llu\n",
                 static_cast<ull>(g_frame), static_cast<ull>(g_number), static_cast<ull>(trxdir & 3),
                 static_cast<ull>(bits(buf, 0, 14)), static_cast<ull>(bits(buf, 16, 6)),
                 static_cast<ull>(bits(buf, 24, 6)), static_cast<ull>(bits(pos, 0, 11)),
                 static_cast<ull>(bits(pos, 16, 11)), static_cast<ull>(bits(buf, 32, 14)),
                 static_cast<ull>(bits(buf, 48, 6)), static_cast<ull>(bits(buf, 56, 6)),
                 static_cast<ull>(bits(pos, 32, 11)), static_cast<ull>(bits(pos, 48, 11)),
                 static_cast<ull>(bits(reg, 0, 12)), static_cast<ull>(bits(reg, 32, 12)));
}

// This text is both what is printed and what draw compares, so a field added here also splits
// groups, and a field missing here can change within one unnoticed.
std::string registers(const State &s, u64 a) {
    const Context &c = context_of(s, a);
    const auto flag = [a](int bit, const char *name) { return (a >> bit) & 1 ? name : ""; };
    char text[1024];
    // FBP and ZBP count pages and are multiplied by 32 to give blocks, the unit of tbp and cbp, so
    // a frame buffer used as a texture shows the same number: fbp 0x46 prints as 8C0. The Z format
    // gets 0x30 added to its 4 stored bits, and TW 8 prints as 256. k is the raw 12-bit field, so
    // -1.0 shows as 4080. The casts make each argument match its %ll conversion; arguments and
    // format must change together.
    std::snprintf(
        text, sizeof text,
        "prim %llu%s%s%s%s%s%s ctx%llu | FRAME fbp %llX fbw %llu psm %02llX fbmsk %08llX | ZBUF zbp %llX psm %02llX "
        "zmsk %llu | TEST ate %llu atst %llu aref %02llX afail %llu date %llu datm %llu zte %llu ztst %llu | ALPHA "
        "a%llu b%llu c%llu d%llu fix %02llX pabe %llu fba %llu colclamp %llu | TEX0 tbp %llX tbw %llu psm %02llX "
        "%llux%llu tcc %llu tfx %llu cbp %llX cpsm %02llX csm %llu csa %llu | TEX1 lcm %llu mxl %llu mmag %llu mmin "
        "%llu l %llu k %llu | CLAMP wms %llu wmt %llu u %llu-%llu v %llu-%llu | TEXA ta0 %02llX aem %llu ta1 %02llX | "
        "dthe %llu dimx %016llX | scissor %llu,%llu-%llu,%llu scanmsk %llu ",
        static_cast<ull>(s.prim & 7), flag(3, " IIP"), flag(4, " TME"), flag(5, " FGE"), flag(6, " ABE"),
        flag(7, " AA1"), flag(8, " FST"), static_cast<ull>(bits(a, 9, 1)),
        // FRAME, ZBUF
        static_cast<ull>(bits(c.frame, 0, 9) * 32), static_cast<ull>(bits(c.frame, 16, 6)),
        static_cast<ull>(bits(c.frame, 24, 6)), static_cast<ull>(bits(c.frame, 32, 32)),
        static_cast<ull>(bits(c.zbuf, 0, 9) * 32), static_cast<ull>(0x30 | bits(c.zbuf, 24, 4)),
        static_cast<ull>(bits(c.zbuf, 32, 1)),
        // TEST
        static_cast<ull>(bits(c.test, 0, 1)), static_cast<ull>(bits(c.test, 1, 3)),
        static_cast<ull>(bits(c.test, 4, 8)), static_cast<ull>(bits(c.test, 12, 2)),
        static_cast<ull>(bits(c.test, 14, 1)), static_cast<ull>(bits(c.test, 15, 1)),
        static_cast<ull>(bits(c.test, 16, 1)), static_cast<ull>(bits(c.test, 17, 2)),
        // ALPHA and friends
        static_cast<ull>(bits(c.alpha, 0, 2)), static_cast<ull>(bits(c.alpha, 2, 2)),
        static_cast<ull>(bits(c.alpha, 4, 2)), static_cast<ull>(bits(c.alpha, 6, 2)),
        static_cast<ull>(bits(c.alpha, 32, 8)), static_cast<ull>(bits(s.pabe, 0, 1)),
        static_cast<ull>(bits(c.fba, 0, 1)), static_cast<ull>(bits(s.colclamp, 0, 1)),
        // TEX0
        static_cast<ull>(bits(c.tex0, 0, 14)), static_cast<ull>(bits(c.tex0, 14, 6)),
        static_cast<ull>(bits(c.tex0, 20, 6)), static_cast<ull>(u64{1} << bits(c.tex0, 26, 4)),
        static_cast<ull>(u64{1} << bits(c.tex0, 30, 4)), static_cast<ull>(bits(c.tex0, 34, 1)),
        static_cast<ull>(bits(c.tex0, 35, 2)), static_cast<ull>(bits(c.tex0, 37, 14)),
        static_cast<ull>(bits(c.tex0, 51, 4)), static_cast<ull>(bits(c.tex0, 55, 1)),
        static_cast<ull>(bits(c.tex0, 56, 5)),
        // TEX1
        static_cast<ull>(bits(c.tex1, 0, 1)), static_cast<ull>(bits(c.tex1, 2, 3)),
        static_cast<ull>(bits(c.tex1, 5, 1)), static_cast<ull>(bits(c.tex1, 6, 3)),
        static_cast<ull>(bits(c.tex1, 19, 2)), static_cast<ull>(bits(c.tex1, 32, 12)),
        // CLAMP
        static_cast<ull>(bits(c.clamp, 0, 2)), static_cast<ull>(bits(c.clamp, 2, 2)),
        static_cast<ull>(bits(c.clamp, 4, 10)), static_cast<ull>(bits(c.clamp, 14, 10)),
        static_cast<ull>(bits(c.clamp, 24, 10)), static_cast<ull>(bits(c.clamp, 34, 10)),
        // TEXA
        static_cast<ull>(bits(s.texa, 0, 8)), static_cast<ull>(bits(s.texa, 15, 1)),
        static_cast<ull>(bits(s.texa, 32, 8)),
        // DTHE, DIMX, SCISSOR, SCANMSK
        static_cast<ull>(bits(s.dthe, 0, 1)), static_cast<ull>(s.dimx), static_cast<ull>(bits(c.scissor, 0, 11)),
        static_cast<ull>(bits(c.scissor, 32, 11)), static_cast<ull>(bits(c.scissor, 16, 11)),
        static_cast<ull>(bits(c.scissor, 48, 11)), static_cast<ull>(bits(s.scanmsk, 0, 2)));
    return text;
}

// `spec` is the full "n,prefix" text; without a comma nothing is written. "40,out/t" leads to
// out/t_clut.txt and a picture named out/t_tex.pgm or out/t_tex.ppm.
void dump_texture(const State &s, u64 attributes, const char *spec) {
    const char *comma = std::strchr(spec, ',');
    if (comma == nullptr) return;
    const std::string prefix = comma + 1;
    const u64 tex0 = context_of(s, attributes).tex0;
    const u32 tbp = static_cast<u32>(bits(tex0, 0, 14));
    const u32 tbw = static_cast<u32>(bits(tex0, 14, 6));
    const u32 psm = static_cast<u32>(bits(tex0, 20, 6));
    // TW and TH are 4 bits each; like the rasteriser, the dump takes at most 1024 x 1024 texels, so
    // that one traced draw cannot write gigabytes.
    const u32 width = 1u << std::min<u64>(bits(tex0, 26, 4), 10);
    const u32 height = 1u << std::min<u64>(bits(tex0, 30, 4), 10);
    // For these two formats the picture is a .pgm, and the CLUT file is needed to turn its indices
    // into colours.
    const bool indexed = psm == kT8 || psm == kT4;
    write_picture(prefix + (indexed ? "_tex.pgm" : "_tex.ppm"), psm, tbp, tbw, width, height, indexed);
    // The CLUT is written for every format, indexed or not. If the file cannot be opened, it is
    // left out without a message.
    if (std::FILE *f = os::open(prefix + "_clut.txt", "wb")) {
        for (u32 i = 0; i < 256; ++i) std::fprintf(f, "%02X %08X\n", i, s.clut[i]);
        std::fclose(f);
    }
}

// load_clut calls this after updating its compare slots, so cbp0 and cbp1 are the new values. CLD
// values that neither load nor compare return before the call and leave no line.
void clut(u64 tex0, u32 cbp0, u32 cbp1, bool loaded) {
    if (!traced(g_frame)) return;
    print_group();
    std::fprintf(stderr,
                 "[gs-clut] f%llu after #%llu tex0 %016llX cld %u cbp %X csa %llu csm %llu cpsm %llX psm %llX | cbp0 %X "
                 "cbp1 %X | %s\n",
                 static_cast<ull>(g_frame), static_cast<ull>(g_number), static_cast<ull>(tex0),
                 static_cast<unsigned>(bits(tex0, 61, 3)), static_cast<unsigned>(bits(tex0, 37, 14)),
                 static_cast<ull>(bits(tex0, 56, 5)), static_cast<ull>(bits(tex0, 55, 1)),
                 static_cast<ull>(bits(tex0, 51, 4)), static_cast<ull>(bits(tex0, 20, 6)), cbp0, cbp1,
                 loaded ? "loaded" : "skipped");
}

// A group is otherwise printed only when a different draw, a transfer, a CLUT line or a new frame
// follows, so the last one needs this call to appear.
void flush() { print_group(); }

}  // namespace trace

}  // namespace ps2::gs
