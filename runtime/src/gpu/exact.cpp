// The exact sprite test: chains of small sprites that copy parts of one buffer into another in the
// same pages (glow, blur, piecewise copies) stay one batch when, word by word, no sprite reads a
// word an earlier sprite of the batch wrote. The batch's written words are kept in a bitmap built on
// the first question and followed primitive by primitive.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "gpu/batch.hpp"
#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2::gs::gpu {

// Decides whether a small textured sprite may join the current batch by comparing the words it
// would read with the words the batch already writes. exact_clear asks before the sprite is added,
// and exact_follow records its writes afterwards, so a sprite is compared with earlier ones only.
// g_exact carries the state between them: 0 means no bitmap yet, 1 a bitmap kept up to date, 2
// given up until exact_reset. Doubtful cases, such as too many texels or an unsupported frame
// format, are answered with false, which keeps the sprite out. The same tap calculation also
// serves sprite_read_range.
Exact g_exact;
bool g_batch_log = os::has_env("PS2_BATCH_LOG");
// Text without a leading number gives 0.
u64 g_batch_log_frame = std::strtoull(os::env("PS2_BATCH_LOG").c_str(), nullptr, 10);
// Both arrays use the index of kWhyName and count one frame: batch_log_frame_end prints and clears
// them.
u32 g_why_runs[10] = {}, g_why_prims[10] = {};
// When true, sprite_taps treats bilinear sprites as unfiltered, so its bounds no longer cover the
// neighbour texels such sprites read.
bool g_exact_drop_bilinear = false;

namespace {

// One bit per GS word. word_of returns at most 0xFFFFF, so the bitmap needs 16384 entries for its
// indexes to stay in bounds.
constexpr u32 kWrittenEntries = kGsWords / 64;

float ffloat(u32 bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

u64 now_ns() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The GS word of pixel (x, y) of a format record.
u32 word_of(const u32 *fmt, u32 x, u32 y) {
    const u32 bits = fmt[3];
    const u32 ws = bits & 15, hs = (bits >> 4) & 15, nibble = (bits >> 10) & 1;
    // The position inside the page picks the swizzle entry: the low ws bits of x and hs bits of y,
    // starting at this format's offset in the shared table.
    const u32 n = g_swizzle[fmt[2] + ((y & ((1u << hs) - 1)) << ws) + (x & ((1u << ws) - 1))];
    // Pages are 8192 bytes, fmt[1] of them to a row. With the nibble bit set the table counts half
    // bytes, hence the extra shift; the mask below wraps addresses past the end of memory to its
    // start.
    const u32 a = fmt[0] + ((x >> ws) + (y >> hs) * fmt[1]) * 8192 + (n >> nibble);
    return (a >> 2) & 0xFFFFF;
}

bool is_written(u32 word) { return (g_exact.written[word >> 6] >> (word & 63)) & 1; }

void mark(u32 word) {
    u64 &entry = g_exact.written[word >> 6];
    // An entry is listed only when it leaves zero, so it appears once and forget_written can clear
    // just the used entries instead of the whole bitmap.
    if (entry == 0) g_exact.touched.push_back(word >> 6);
    entry |= u64{1} << (word & 63);
}

void forget_written() {
    for (u32 entry : g_exact.touched) g_exact.written[entry] = 0;
    g_exact.touched.clear();
    // Start above end is the empty range, so the first extend_reads replaces both ends through min
    // and max.
    g_exact.read_start = ~u64{0};
    g_exact.read_end = 0;
    g_exact.reads_known = true;
}

// Drops a bitmap that can no longer be complete. State 2 makes later questions fail at once
// instead of rebuilding it for each.
void abandon() {
    forget_written();
    g_exact.state = 2;
}

// Unpacks the pixel box as x0, y0, x1, y1, with x in the low half of each word; the far corner is
// inclusive.
void box_of(const u32 *prim, int *box) {
    box[0] = static_cast<int>(prim[kPBoxLo] & 0xFFFF);
    box[1] = static_cast<int>(prim[kPBoxLo] >> 16);
    box[2] = static_cast<int>(prim[kPBoxHi] & 0xFFFF);
    box[3] = static_cast<int>(prim[kPBoxHi] >> 16);
}

bool region_repeat(const u32 *setup) {
    const u32 wms = (setup[kSModes] >> 24) & 3, wmt = (setup[kSModes] >> 26) & 3;
    return wms == 3 || wmt == 3;
}

// Keeps one hull over the reads, so it may also span words that no sprite reads.
void extend_reads(const Range &r) {
    g_exact.read_start = std::min(g_exact.read_start, r.start);
    g_exact.read_end = std::max(g_exact.read_end, r.end);
}

// The wrapped texel values of one axis, each once; false when there is no tap set.
bool axis_taps(int lo, int hi, u32 wrap, u32 size_log, u32 min, u32 max, std::vector<u32> &out) {
    out.clear();
    // At most 32 values per axis, which bounds the work per question and keeps the linear search
    // for duplicates cheap.
    if (hi - lo > 31) return false;
    // std::clamp is undefined when its upper limit is below its lower one.
    if (wrap == 2 && max < min) return false;
    const int size = 1 << size_log;
    for (int c = lo; c <= hi; ++c) {
        u32 t;
        switch (wrap) {
        // Masking also wraps negative texels: with size 32, -1 gives 31 and 33 gives 1.
        case 0: t = static_cast<u32>(c) & static_cast<u32>(size - 1); break;
        case 1: t = c < 0 ? 0 : static_cast<u32>(std::min(c, size - 1)); break;
        case 2: t = static_cast<u32>(std::clamp(c, static_cast<int>(min), static_cast<int>(max))); break;
        // In this mode min is an AND mask and max an OR value: with min 7 and max 16, texel 9
        // becomes 17.
        default: t = (static_cast<u32>(c) & min) | max; break;
        }
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return true;
}

// Calls f(word) for each texture word of the sprite's tap set; false when there is none.
template <class F>
bool for_each_tap(const u32 *prim, const u32 *setup, int x0, int y0, int x1, int y1, F f) {
    int lo[2], hi[2];
    if (!sprite_taps(prim, setup, x0, y0, x1, y1, lo, hi)) return false;
    // Kept between calls to avoid allocating; f must therefore not call for_each_tap itself.
    static thread_local std::vector<u32> columns, rows;
    const u32 modes = setup[kSModes];
    if (!axis_taps(lo[0], hi[0], (modes >> 24) & 3, setup[kSTwh] & 0xFF, setup[kSClampU] & 0xFFFF, setup[kSClampU] >> 16,
                   columns))
        return false;
    if (!axis_taps(lo[1], hi[1], (modes >> 26) & 3, (setup[kSTwh] >> 8) & 0xFF, setup[kSClampV] & 0xFFFF,
                   setup[kSClampV] >> 16, rows))
        return false;
    if (columns.size() * rows.size() > 1024) return false;
    // Stopping early when f returns false still gives true: the result says that a tap set exists,
    // not that each word was visited.
    for (u32 v : rows)
        for (u32 u : columns)
            if (!f(word_of(setup + kSTf, u, v))) return true;
    return true;
}

bool ask(const u32 *prim, const u32 *setup, int x0, int y0, int x1, int y1, Range &out) {
    ++g_exact.asked;
    g_exact.last_valid = false;
    if (g_swizzle.empty()) {
        ++g_exact.impossible;
        return false;
    }
    // The first question of a batch replays the primitives already stored in it. The sprite being
    // asked about must not be among them, or its own writes would count as earlier ones.
    if (g_exact.state == 0) {
        if (g_exact.written.empty()) g_exact.written.assign(kWrittenEntries, 0);
        g_exact.state = 1;
        for (u32 i = 0; i < g_batch.primitives(); ++i) {
            const u32 *p = g_batch.prim(i);
            const u32 *s = g_batch.setups.data() + u64{p[kPSetup]} * kSetupWords;
            if (!exact_add(p, s)) {
                abandon();
                break;
            }
            if ((s[kSFlags] & kFTme) && region_repeat(s)) {
                int box[4];
                box_of(p, box);
                Range r;
                // Without a range for this sprite the hull is incomplete, which reads_known tells
                // its users.
                if (sprite_read_range(p, s, box[0], box[1], box[2], box[3], r)) extend_reads(r);
                else g_exact.reads_known = false;
            }
        }
    }
    if (g_exact.state == 2) {
        ++g_exact.impossible;
        return false;
    }
    u32 lowest = ~0u, highest = 0;
    bool hit = false;
    const bool taps = for_each_tap(prim, setup, x0, y0, x1, y1, [&](u32 word) {
        if (is_written(word)) {
            hit = true;
            return false;
        }
        lowest = std::min(lowest, word);
        highest = std::max(highest, word);
        return true;
    });
    if (!taps) {
        ++g_exact.impossible;
        return false;
    }
    if (hit) {
        ++g_exact.overlaps;
        return false;
    }
    // Byte range with an exclusive end: words 10 to 12 give 40 to 52.
    out = Range{u64{lowest} * 4, u64{highest} * 4 + 4};
    g_exact.last_range = out;
    g_exact.last_valid = true;
    ++g_exact.joined;
    return true;
}

void follow(const u32 *prim, const u32 *setup) {
    // In state 0 nothing needs recording, because the next question reads the primitives from the
    // batch itself.
    if (g_exact.state != 1) return;
    if (!exact_add(prim, setup)) {
        abandon();
    } else if ((setup[kSFlags] & kFTme) && region_repeat(setup)) {
        // The range found by the question is reused, so the sprite followed must be the one just
        // asked about.
        if (g_exact.last_valid) {
            extend_reads(g_exact.last_range);
        } else {
            int box[4];
            box_of(prim, box);
            Range r;
            if (sprite_read_range(prim, setup, box[0], box[1], box[2], box[3], r)) extend_reads(r);
            else g_exact.reads_known = false;
        }
    }
}

}  // namespace

// Marks the whole pixel box as written, whatever the sprite's tests might discard. False leaves
// the bitmap without this sprite's writes, so the caller has to abandon it.
bool exact_add(const u32 *prim, const u32 *setup) {
    if (prim[kPKind] != kSprite) return false;
    const u32 psm = setup[kSFpsm];
    if (psm != kCt32 && psm != kCt24 && psm != kCt16 && psm != kCt16s) return false;
    int box[4];
    box_of(prim, box);
    if (box[2] < box[0] || box[3] < box[1]) return false;
    // Up to 1024 pixels pass: a 32 by 32 box does, 41 by 25 does not.
    if (s64{box[2] - box[0] + 1} * (box[3] - box[1] + 1) >= 1025) return false;
    for (int y = box[1]; y <= box[3]; ++y)
        for (int x = box[0]; x <= box[2]; ++x) mark(word_of(setup + kSFf, static_cast<u32>(x), static_cast<u32>(y)));
    return true;
}

// Gives inclusive texel bounds per axis before wrapping. Coordinates are linear across a sprite,
// so the first and last sample positions give the extremes, and a margin covers rounding.
bool sprite_taps(const u32 *prim, const u32 *setup, int x0, int y0, int x1, int y1, int *lo, int *hi) {
    if (prim[kPKind] != kSprite || !(setup[kSFlags] & kFTme)) return false;
    const bool fst = (setup[kSFlags] & kFFst) != 0;
    const bool bilinear = (setup[kSFlags] & kFBilinear) && !g_exact_drop_bilinear;
    const double samples = g_scale;
    const int first[2] = {x0, y0}, last[2] = {x1, y1};
    for (int axis = 0; axis < 2; ++axis) {
        // Each vertex holds three values, s, t and q, so the second one starts 3 words later.
        const double s0 = ffloat(prim[kPStq + axis]), s1 = ffloat(prim[kPStq + 3 + axis]);
        const double position = ffloat(prim[4 + axis]), extent = ffloat(prim[6 + axis]);
        const u32 size_log = (setup[kSTwh] >> (8 * axis)) & 0xFF;
        // Fixed coordinates are in sixteenths of a texel; the others are scaled by the texture
        // size and divided by the second vertex's q.
        double scale = 1.0 / 16;
        if (!fst) {
            const double q = ffloat(prim[kPStq + 5]);
            scale = std::ldexp(1.0, static_cast<int>(size_log)) / (q == 0 ? 1.0 : q);
        }
        // The last sample lies inside the last pixel: at scale 2, pixel 10 ends at 10.5.
        const double p0 = first[axis], p1 = last[axis] + (samples - 1) / samples;
        auto at = [&](double p) { return extent == 0 ? s0 * scale : (s0 + (p - position) / extent * (s1 - s0)) * scale; };
        double c0 = at(p0), c1 = at(p1);
        if (c0 > c1) std::swap(c0, c1);
        // Written as a negated comparison so that NaN fails too; the limit also keeps the casts to
        // int in range.
        if (!(std::fabs(c0) < 1e6) || !(std::fabs(c1) < 1e6)) return false;
        int e = 0;
        // frexp returns exactly 0.5 for powers of two, by which division loses no bits.
        const bool power_of_two = extent == 0 || std::frexp(std::fabs(extent), &e) == 0.5;
        const bool exact = fst && std::fabs(extent) < 4096 && power_of_two && last[axis] - first[axis] <= 63 &&
                           std::fabs(s0) < 32768 && std::fabs(s1) < 32768 && (g_scale == 1 || g_scale == 2);
        // A 64th of a texel guards against a rounded coordinate landing across a texel border.
        const double m = exact ? 0.0 : 1.0 / 64;
        if (bilinear) {
            // Bilinear reads the texel at c - 0.5 and the next one. With no margin, 10.25 to 12.75
            // gives 9 to 13, against 10 to 12 unfiltered.
            lo[axis] = static_cast<int>(std::min(std::floor(c0 - m), std::floor(c0 - 0.5 - m)));
            hi[axis] = static_cast<int>(std::max(std::floor(c1 + m), std::floor(c1 - 0.5 + m) + 1));
        } else {
            lo[axis] = static_cast<int>(std::floor(c0 - m));
            hi[axis] = static_cast<int>(std::floor(c1 + m));
        }
    }
    return true;
}

bool sprite_read_range(const u32 *prim, const u32 *setup, int x0, int y0, int x1, int y1, Range &out) {
    if (g_swizzle.empty()) return false;
    u32 lowest = ~0u, highest = 0;
    const bool taps = for_each_tap(prim, setup, x0, y0, x1, y1, [&](u32 word) {
        lowest = std::min(lowest, word);
        highest = std::max(highest, word);
        return true;
    });
    // lowest above highest means that no word was visited.
    if (!taps || lowest > highest) return false;
    out = Range{u64{lowest} * 4, u64{highest} * 4 + 4};
    return true;
}

// True when no word the sprite may read is written by the batch, with out set to the hull of its
// reads; on false, out is untouched. The clock is read only while logging.
bool exact_clear(const u32 *prim, const u32 *setup, int x0, int y0, int x1, int y1, Range &out) {
    if (!g_batch_log) return ask(prim, setup, x0, y0, x1, y1, out);
    const u64 start = now_ns();
    const bool joined = ask(prim, setup, x0, y0, x1, y1, out);
    g_exact.ask_time += now_ns() - start;
    return joined;
}

// Once the bitmap exists, each primitive added to the batch must pass through here, or later
// questions miss its writes.
void exact_follow(const u32 *prim, const u32 *setup) {
    if (g_exact.state == 1) {
        if (!g_batch_log) {
            follow(prim, setup);
        } else {
            const u64 start = now_ns();
            follow(prim, setup);
            g_exact.follow_time += now_ns() - start;
        }
    }
    // Cleared in every state, so a range can't be taken for the next sprite's.
    g_exact.last_valid = false;
}

void batch_log_frame_end() {
    u32 runs = 0, shapes = 0;
    for (int i = 0; i < 10; ++i) {
        runs += g_why_runs[i];
        shapes += g_why_prims[i];
    }
    if (runs != 0) {
        std::string line = "[batch] frame " + std::to_string(frame_count()) + ": " + std::to_string(runs) + " runs, " +
                           std::to_string(shapes) + " shapes, ended by:";
        char piece[256];
        for (int i = 0; i < 10; ++i) {
            if (g_why_runs[i] == 0) continue;
            std::snprintf(piece, sizeof piece, " %s %u (%u shapes)", kWhyName[i], g_why_runs[i], g_why_prims[i]);
            line += piece;
        }
        // The times are summed in nanoseconds and printed in milliseconds.
        const double ask = static_cast<double>(g_exact.ask_time) / 1e6, follow = static_cast<double>(g_exact.follow_time) / 1e6;
        std::snprintf(piece, sizeof piece,
                      "; word test: %u asked, %u joined, %u real overlaps, %u not possible, processor time %.3f ms (asking %.3f, following %.3f)",
                      g_exact.asked, g_exact.joined, g_exact.overlaps, g_exact.impossible, ask + follow, ask, follow);
        line += piece;
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    // Cleared even when nothing was printed, so counts don't run into the next frame.
    std::fill(std::begin(g_why_runs), std::end(g_why_runs), 0);
    std::fill(std::begin(g_why_prims), std::end(g_why_prims), 0);
    g_exact.asked = g_exact.joined = g_exact.overlaps = g_exact.impossible = 0;
    g_exact.ask_time = g_exact.follow_time = 0;
}

// Must accompany each new batch: old marks would otherwise count against its sprites. The bitmap's
// storage is kept.
void exact_reset() {
    forget_written();
    g_exact.state = 0;
    g_exact.last_valid = false;
}

}  // namespace ps2::gs::gpu
