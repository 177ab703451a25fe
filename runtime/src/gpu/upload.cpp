// Host-to-local transfers, local copies and CLUT loads as GPU work: the IMAGE transfer's pixels are
// queued as upload records as soon as whole pixels arrive, their data reaches the GPU through the
// frame's arena or the upload cache, and the queue of pre-operations goes out as merged dispatches
// ahead of the batch's raster dispatch.
#include "gpu/upload.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpu.hpp"
#include "gpu/webgpu.hpp"
#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2::gs::gpu {

// Uploads and CLUT loads become records in g_pre, which run before the raster work of the open
// batch. image_begin sets up a transfer, image_data feeds it, and queue_upload turns whole pixels
// into records; queue_pre first ends or rewrites the open batch if the new operation would disturb
// it. emit_pre then groups the records into as few dispatches as their dependencies allow. Larger
// data that repeats is kept in a ring on the GPU, where entries used since the last submission
// must not be overwritten. local_copy bypasses the queue, so it flushes everything first.
Image g_image;
std::vector<PreOp> g_pre;
// Entries stand in the order they were written, oldest at the front, and g_cache_head is the word
// where the next one goes. Eviction relies on this order.
std::deque<CacheEntry> g_cache_ring;
u32 g_cache_head = 0;
// A multimap, since different contents can share a key; the offset tells the entries apart.
std::unordered_multimap<u64, u32> g_cache_index;
// How often each key missed the cache. Data enters the cache on its second miss, so one-off
// uploads do not push out useful entries.
std::unordered_map<u64, u32> g_cache_seen;
u32 g_clut_loads = 0;
bool g_renamed = false;
bool g_pre_reorder = os::env("PS2_PRE_REORDER") != "0";
// Without the variable the value is the largest 64-bit number, which no frame count reaches in
// practice.
u64 g_pre_log_frame = os::has_env("PS2_PRE_LOG") ? std::strtoull(os::env("PS2_PRE_LOG").c_str(), nullptr, 10) : ~u64{0};

namespace {

// Offset and count are in 32-bit words, hence the factor of 4 for the byte-based queue call.
void write_cache_to_queue(u32 offset, const u32 *words, u32 count) {
    wgpu.QueueWriteBuffer(g_queue, g_cache, u64{4} * offset, words, u64{4} * count);
}

u32 image_ids = 0;

constexpr u64 kGolden = 0x9E3779B97F4A7C15ull;

// Block width and height (shifts) of the formats that get block lists.
bool block_shifts(u32 psm, u32 &ws, u32 &hs) {
    switch (psm) {
    case kCt32: case kCt24: case kZ32: case kZ24: ws = 3, hs = 3; return true;
    case kCt16: case kCt16s: case kZ16: case kZ16s: ws = 4, hs = 3; return true;
    case kT8: ws = 4, hs = 4; return true;
    case kT4: ws = 5, hs = 4; return true;
    // Other formats get no block list, and their operations are compared by memory range instead.
    default: return false;
    }
}

// Walks both lists in step, which works only because op_blocks leaves them sorted.
bool share_block(const PreOp &a, const PreOp &b) {
    auto i = a.blocks.begin();
    auto j = b.blocks.begin();
    while (i != a.blocks.end() && j != b.blocks.end()) {
        if (*i == *j) return true;
        if (*i < *j) ++i; else ++j;
    }
    return false;
}

bool touch(const PreOp &a, const PreOp &b) {
    // Block lists are exact, while ranges also cover the gaps between a rectangle's rows. The
    // exact test needs a list on both sides.
    if (!a.blocks.empty() && !b.blocks.empty()) return share_block(a, b);
    return overlaps(a.range, b.range);
}

// An upload and a CLUT load that reads what it may write.
bool upload_meets_load(const PreOp &u, const PreOp &c) { return u.wraps || touch(u, c); }

// Two uploads that cannot run in one dispatch.
bool uploads_conflict(const PreOp &a, const PreOp &b) {
    // Pieces of one transfer carry successive pixels, so they may share a dispatch. Id 0 stands
    // for no transfer and never matches.
    if (a.id != 0 && a.id == b.id) return false;
    if (a.wraps || b.wraps) return true;
    if (!a.blocks.empty() && !b.blocks.empty()) return share_block(a, b);
    if (!overlaps(a.range, b.range)) return false;
    // With a different base, width or format the coordinates are not comparable, so overlapping
    // ranges alone count as a conflict.
    if (a.record[0] != b.record[0] || a.record[1] != b.record[1] || a.record[2] != b.record[2]) return true;
    // The bounds are inclusive: columns 0 to 15 and 16 to 31 do not conflict, 0 to 16 and 16 to 31
    // do.
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

// Calls f(x0, y0, x1, y1) for the parts of a rectangle that lie inside the 2048 x 2048 plane once
// the coordinates past 2047 continue at 0.
template <class F> void plane_parts(u32 x0, u32 y0, u32 x1, u32 y1, F f) {
    // For x0 = 2000 and x1 = 2099 the parts are 2000 to 2047 and 0 to 51. Wrapping in both
    // directions gives four calls.
    const u32 xs[2][2] = {{x0, std::min(x1, 2047u)}, {0, x1 > 2047 ? x1 - 2048 : 0}};
    const u32 ys[2][2] = {{y0, std::min(y1, 2047u)}, {0, y1 > 2047 ? y1 - 2048 : 0}};
    for (int j = 0; j < (y1 > 2047 ? 2 : 1); ++j)
        for (int i = 0; i < (x1 > 2047 ? 2 : 1); ++i) f(xs[i][0], ys[j][0], xs[i][1], ys[j][1]);
}

void flag_pages(const Range &r, u8 value) {
    Range parts[2];
    const int n = range_parts(r, parts);
    for (int k = 0; k < n; ++k)
        for (u64 a = parts[k].start; a < parts[k].end; a += kPageBytes) g_rendered[(a / kPageBytes) % 512] = value;
}

u32 data_path(const u8 *bytes, u64 n) {
    // Rounds up to whole words, so 5 bytes take 2.
    const u32 at = arena_alloc((n + 3) / 4);
    std::memcpy(g_arena.data() + at, bytes, n);
    return at;
}

// Runs after each queued piece but acts only when the last pixel is in. It then clears the drawn
// mark of the pages the rectangle fully covers, since no drawn samples remain there.
void finish_image_if_done() {
    Image &im = g_image;
    if (im.done < im.total) return;
    im.active = false;
    // Bytes after the last pixel are padding and are dropped.
    im.pending.clear();
    switch (im.dpsm) {
    case kCt32: case kCt16: case kCt16s: case kT8: case kT4: case kZ32: case kZ16: case kZ16s: break;
    // Formats such as kCt24 write only part of each 32-bit word, so older drawn content survives
    // and the marks must stay.
    default: return;
    }
    u32 ws, hs;
    page_shifts(im.dpsm, ws, hs);
    const u32 pw = 1u << ws, ph = 1u << hs;
    const u32 per_row = std::max<u32>(1, im.dbw * 64 / pw);
    // Start rounds up and end rounds down, leaving partly covered pages marked. With 32-row pages,
    // dsay 16 and rrh 64, only row 1 qualifies: it starts at (16 + 31) / 32 = 1 and stops at 80 /
    // 32 = 2.
    for (u32 row = (im.dsay + ph - 1) / ph; row + 1 <= (im.dsay + im.rrh) / ph; ++row)
        for (u32 col = (im.dsax + pw - 1) / pw; col + 1 <= (im.dsax + im.rrw) / pw; ++col)
            g_rendered[(im.dbp / 32 + row * per_row + col) % 512] = 0;
}

// Points the open batch's textures at decoded copies, converted now, so that an upload can run
// before the batch's raster. Refuses (changing nothing) when some texture cannot be copied safely:
// a region wrap reaching past the texture, no room left in the decoded buffer, a texture the batch
// draws into, or, above scale 1, pages holding drawn samples.
bool rename_batch() {
    Batch &b = g_batch;
    const u32 count = static_cast<u32>(b.setups.size() / kSetupWords);
    // Planning claims decoded space as it goes; restoring this value is all a refusal has to undo.
    const u32 used_before = g_decoded_used;
    std::vector<Decode> plan;
    std::vector<u32> destination(count, 0xFFFFFFFF);
    for (u32 i = 0; i < count; ++i) {
        const u32 *setup = b.setups.data() + u64{i} * kSetupWords;
        if (!(setup[kSFlags] & kFTme) || setup[kSDec] != 0xFFFFFFFF) continue;
        // Setups naming the same texture share one decoded copy.
        for (const Decode &d : plan)
            if (same_texture(setup, b.setups.data() + u64{d.setup} * kSetupWords)) {
                destination[i] = d.destination;
                break;
            }
        if (destination[i] != 0xFFFFFFFF) continue;
        const u32 tw = setup[kSTwh] & 0xFF, th = (setup[kSTwh] >> 8) & 0xFF;
        const Range span = region(setup[kSTbp], setup[kSTbw], setup[kSTpsm], 0, 0, (1 << tw) - 1, (1 << th) - 1);
        if (!decodable(setup) || overlaps(span, b.frame_range) || (b.depth_written && overlaps(span, b.depth_range))) {
            g_decoded_used = used_before;
            return false;
        }
        // tw and th are base-2 logarithms: 8 and 8 give 65536 texels.
        const u32 texels = 1u << (tw + th);
        destination[i] = g_decoded_used;
        plan.push_back(Decode{i, g_decoded_used, texels});
        g_decoded_used += texels;
    }

    // Uploads queued earlier must land before the textures are decoded. The upload that caused
    // this call is not in the queue yet, so the copies hold the texels from before it.
    emit_pre();
    const u32 setups = arena_alloc(b.setups.size() + 1);
    // The decode pass gets its own copy of the setups, taken before the loop below redirects them
    // to the decoded texels.
    std::memcpy(g_arena.data() + setups, b.setups.data(), b.setups.size() * 4);
    push_decodes(plan, setups);
    for (u32 i = 0; i < count; ++i)
        if (destination[i] != 0xFFFFFFFF) b.setups[u64{i} * kSetupWords + kSDec] = destination[i];
    // Earlier decodes describe memory that the coming upload will change, so they must not be
    // reused. The batch's textures now come from copies, so its recorded reads no longer stand in
    // the way of uploads.
    g_decodes.clear();
    g_batch_reads.clear();
    b.setup_serial = 0;
    g_renamed = true;
    return true;
}

}  // namespace

void (*g_write_cache)(u32 offset, const u32 *words, u32 count) = write_cache_to_queue;

u64 content_key(const u8 *bytes, u64 n) {
    u64 h = n * kGolden;
    // Samples instead of reading everything: 256 KB gives a stride of 4096 bytes, or 64 samples.
    // Equal keys therefore do not prove equal data, and queue_upload compares the bytes.
    const u64 stride = std::max<u64>(8, (n / 64) & ~u64{7});
    auto mix = [&](u64 o) {
        u64 w;
        std::memcpy(&w, bytes + o, 8);
        h = (h ^ (w + kGolden + (h << 6) + (h >> 2))) * 0xBF58476D1CE4E5B9ull;
    };
    for (u64 o = 0; o + 8 <= n; o += stride) mix(o);
    // Includes the tail that the stride may skip. It needs at least 8 bytes, which the caller's
    // size threshold guarantees.
    mix(n - 8);
    return h;
}

// Returns false, with `out` untouched, if the data is too large or the space it needs is held by
// an entry used in the current submission. The entry has one extra zero word after its data.
bool cache_insert(u64 hash, const u8 *bytes, u64 n, u32 &out) {
    const u64 words = (n + 3) / 4, need = words + 1;
    if (need > 0x100000) return false;
    auto evict_front = [] {
        const CacheEntry &e = g_cache_ring.front();
        // Queue writes take effect before the commands submitted after them, so overwriting this
        // entry would change data that already recorded uploads have yet to read.
        if (e.last_use == g_serial) return false;
        auto [first, last] = g_cache_index.equal_range(e.hash);
        for (auto it = first; it != last; ++it)
            if (it->second == e.offset) {
                g_cache_index.erase(it);
                break;
            }
        g_cache_ring.pop_front();
        return true;
    };
    // Entries are contiguous, so one that does not fit at the end starts again at 0. The entries
    // between the head and the end are the oldest and must go first, or the ring would lose its
    // order.
    if (g_cache_head + need > kCacheWords) {
        while (!g_cache_ring.empty() && g_cache_ring.front().offset >= g_cache_head)
            if (!evict_front()) return false;
        g_cache_head = 0;
    }
    while (!g_cache_ring.empty() && g_cache_ring.front().offset >= g_cache_head &&
           g_cache_ring.front().offset < g_cache_head + need)
        if (!evict_front()) return false;
    out = g_cache_head;
    u32 *at = g_cache_copy.data() + out;
    // Clearing the last data word first zeroes the bytes the copy does not reach, such as 3 of
    // them for 5 bytes of data.
    at[words - 1] = 0;
    at[words] = 0;
    std::memcpy(at, bytes, n);
    g_write_cache(out, at, static_cast<u32>(need));
    g_cache_ring.push_back(CacheEntry{hash, out, static_cast<u32>(need), n, g_serial});
    g_cache_index.emplace(hash, out);
    g_cache_head += static_cast<u32>(need);
    return true;
}

// Returns the bits consumed, counted from the start of `bytes` and including the skipped offset b,
// or 0 if no whole pixel is available. The caller drops r / 8 bytes and keeps r % 8 as the next
// offset.
u32 queue_upload(const u8 *bytes, u64 n, u32 b) {
    Image &im = g_image;
    if (u64{b} >= 8 * n) return 0;
    // Takes whole pixels only and never more than the transfer still needs. At 24 bits, 10 bytes
    // give 80 / 24 = 3 pixels, so e is 72 and the tenth byte waits for more data.
    const u64 m = std::min<u64>((8 * n - b) / im.bpp, im.total - im.done);
    if (m == 0) return 0;
    const u64 e = m * im.bpp + b;
    const u64 length = (e + 7) / 8;

    u32 source = 0;
    bool cached = false;
    // 2041 bits round up to 256 bytes; anything shorter goes straight to the arena.
    if (e >= 2041) {
        const u64 h = content_key(bytes, length);
        auto [first, last] = g_cache_index.equal_range(h);
        for (auto it = first; it != last && !cached; ++it) {
            for (CacheEntry &entry : g_cache_ring) {
                if (entry.offset != it->second || entry.hash != h) continue;
                if (entry.bytes == length && std::memcmp(g_cache_copy.data() + entry.offset, bytes, length) == 0) {
                    // Renewing the use keeps the entry from being evicted before this submission
                    // has read it.
                    entry.last_use = g_serial;
                    source = entry.offset;
                    cached = true;
                }
                break;
            }
        }
        if (!cached) {
            const u32 seen = ++g_cache_seen[h];
            if (seen > 1) {
                cached = cache_insert(h, bytes, length, source);
                // The ring is blocked by entries of the current submission. Sending that work off
                // frees them for eviction, so the insertion gets one more try; if it fails again,
                // the arena takes the data.
                if (!cached && !g_cache_ring.empty() && g_cache_ring.front().last_use == g_serial) {
                    emit_all();
                    submit(nullptr);
                    cached = cache_insert(h, bytes, length, source);
                }
            }
            // Bounds the table. Clearing loses only the counts, so data must be met twice again
            // before it is cached.
            if (g_cache_seen.size() > 65536) g_cache_seen.clear();
        }
    }
    if (!cached) source = data_path(bytes, length);

    PreOp op;
    op.kind = 0;
    // The top bit of the last word marks the source offset as a cache position instead of an arena
    // one. Word 11 of the record is filled in by emit_pre.
    const u32 words[] = {im.dbp, im.dbw, im.dpsm, im.dsax, im.dsay, im.rrw, im.done, static_cast<u32>(m), source, b,
                         im.bpp | (cached ? 0x80000000u : 0u)};
    std::copy(std::begin(words), std::end(words), op.record);
    op.x0 = static_cast<s32>(im.dsax);
    op.x1 = static_cast<s32>(im.dsax + im.rrw - 1);
    // Rows follow from the pixel counts: with rrw 100, done 250 and m 100, the piece touches rows
    // 2 to 3. The columns always span the full width, even for partial rows.
    op.y0 = static_cast<s32>(im.dsay + im.done / im.rrw);
    op.y1 = static_cast<s32>(im.dsay + (im.done + m - 1) / im.rrw);
    op.range = region(im.dbp, im.dbw, im.dpsm, op.x0, op.y0, op.x1, op.y1);
    op.wraps = op.x1 > 2047 || op.y1 > 2047;
    op.id = im.id;
    op_blocks(op, im.dpsm, im.dbp, im.dbw, op.x0, op.y0, op.x1, op.y1);
    queue_pre(std::move(op));
    // Advanced only after the record has taken the old value as its first pixel.
    im.done += static_cast<u32>(m);
    return static_cast<u32>(e);
}

// Queues the whole pixels collected so far and keeps any remainder. Work that reads memory calls
// this first, or it would miss pixels already received.
void image_handover() {
    Image &im = g_image;
    if (!im.active || im.pending.empty()) return;
    const u32 r = queue_upload(im.pending.data(), im.pending.size(), im.bit_offset);
    if (r == 0) return;
    // After 12 consumed bits one byte goes and offset 4 remains, so a half-used byte stays at the
    // front.
    im.pending.erase(im.pending.begin(), im.pending.begin() + r / 8);
    im.bit_offset = r % 8;
    finish_image_if_done();
}

void image_begin(const State &state) {
    // Has to come before g_image is replaced, or the previous transfer's waiting pixels would be
    // lost.
    image_handover();
    g_image = Image{};
    Image &im = g_image;
    const u64 bitbltbuf = state.bitbltbuf, trxpos = state.trxpos, trxreg = state.trxreg;
    im.dbp = (bitbltbuf >> 32) & 0x3FFF;
    im.dbw = (bitbltbuf >> 48) & 0x3F;
    im.dpsm = (bitbltbuf >> 56) & 0x3F;
    im.dsax = (trxpos >> 32) & 0x7FF;
    im.dsay = (trxpos >> 48) & 0x7FF;
    im.rrw = trxreg & 0xFFF;
    im.rrh = (trxreg >> 32) & 0xFFF;
    im.total = im.rrw * im.rrh;
    im.bpp = bits_per_pixel(im.dpsm);
    // Skips 0 when the counter wraps, because uploads_conflict reads it as no transfer.
    if (++image_ids == 0) image_ids = 1;
    im.id = image_ids;
    // An empty rectangle leaves the transfer inactive, so image_data ignores whatever follows.
    im.active = im.total != 0;
}

void image_data(const u8 *data, u32 bytes) {
    Image &im = g_image;
    if (!im.active || bytes == 0) return;
    // Data is queued at once only when nothing is left over from before, which preserves the pixel
    // order.
    if (im.pending.empty() && im.bit_offset == 0) {
        const u32 r = queue_upload(data, bytes, 0);
        if (r / 8 < bytes && im.done < im.total) im.pending.assign(data + r / 8, data + bytes);
        im.bit_offset = r % 8;
        finish_image_if_done();
    } else {
        // Later data collects here until image_handover, so many small pieces become one upload.
        im.pending.insert(im.pending.end(), data, data + bytes);
    }
}

void local_copy(const State &state) {
    g_why = kWhyCopy;
    // The copy's commands go straight into the command list, so pending pixels, queued operations
    // and the open batch must be emitted ahead of them.
    image_handover();
    emit_all();
    g_why = kWhyOther;
    const u64 bitbltbuf = state.bitbltbuf, trxpos = state.trxpos, trxreg = state.trxreg;
    const u32 rrw = trxreg & 0xFFF, rrh = (trxreg >> 32) & 0xFFF;
    if (rrw == 0 || rrh == 0) return;
    const u32 sbp = bitbltbuf & 0x3FFF, sbw = (bitbltbuf >> 16) & 0x3F, spsm = (bitbltbuf >> 24) & 0x3F;
    const u32 dbp = (bitbltbuf >> 32) & 0x3FFF, dbw = (bitbltbuf >> 48) & 0x3F, dpsm = (bitbltbuf >> 56) & 0x3F;
    const u32 ssax = trxpos & 0x7FF, ssay = (trxpos >> 16) & 0x7FF;
    const u32 dsax = (trxpos >> 32) & 0x7FF, dsay = (trxpos >> 48) & 0x7FF, dir = (trxpos >> 59) & 3;
    plane_parts(dsax, dsay, dsax + rrw - 1, dsay + rrh - 1, [&](u32 x0, u32 y0, u32 x1, u32 y1) {
        flag_pages(region(dbp, dbw, dpsm, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1),
                          static_cast<int>(y1)),
                   1);
    });
    // The copy passes through the scratch area, which holds 2^20 pixels (times the samples of a
    // pixel). A larger rectangle (up to 4095 x 4095) goes in bands of whole rows, in the order the
    // rows are copied: with the vertical mirror bit the band at the bottom of the source goes to
    // the top of the destination.
    const u32 band = std::max<u32>(1, kCopyPixels / rrw);
    for (u32 row = 0; row < rrh; row += band) {
        const u32 rows = std::min(band, rrh - row);
        // With rrh 1000, bands of 512 and the mirror bit set, the first band reads from row 488
        // and the second, of 488 rows, from row 0.
        const u32 from = (dir & 2) != 0 ? rrh - row - rows : row;
        const u32 read = push_params();
        const u32 read_words[] = {sbp, sbw, spsm, ssax, (ssay + from) & 0x7FF, rrw, rows};
        std::copy(std::begin(read_words), std::end(read_words), params_of(read));
        const u32 write = push_params();
        const u32 write_words[] = {dbp, dbw, dpsm, dsax, (dsay + row) & 0x7FF, rrw, rows, dir};
        std::copy(std::begin(write_words), std::end(write_words), params_of(write));
        // One group handles 64 samples, rounded up: 100 x 10 pixels at scale 2 are 4000 samples,
        // or 63 groups.
        const u32 n = static_cast<u32>((u64{rrw} * rows * g_scale * g_scale + 63) / 64);
        // Each band's read must be followed by its own write, since the next band reuses the
        // scratch area.
        push_command(kCopyReadKind, n, read);
        push_command(kCopyWriteKind, n, write);
    }
}

void load_clut(u64 tex0, u64 texclut) {
    image_handover();
    // Each load moves on to another palette slot, so the number of loads that can pile up before a
    // submission is limited.
    if (g_clut_loads >= 2046) {
        emit_all();
        submit(nullptr);
    }
    PreOp op;
    op.kind = 1;
    const u32 cbp = (tex0 >> 37) & 0x3FFF, cpsm = (tex0 >> 51) & 0xF, csm = (tex0 >> 55) & 1, csa = (tex0 >> 56) & 0x1F;
    const u32 psm = (tex0 >> 20) & 0x3F;
    const u32 cbw = texclut & 0x3F, cou = (texclut >> 6) & 0x3F, cov = (texclut >> 12) & 0x3FF;
    // The load writes to a new slot and names the old one as well, so work recorded with the old
    // palette is not disturbed.
    const u32 to = (g_clut_slot + 1) % kClutSlots;
    const u32 words[] = {g_clut_slot, to, cbp, cpsm, csm, csa, (psm & 0x37) == 0x13 ? 1u : 0u, cbw, cou, cov};
    std::copy(std::begin(words), std::end(words), op.record);
    const u64 start = u64{cbp} * 256;
    u32 bw = 1;
    if (csm == 1) {
        const u32 k = (cpsm == kCt16 || cpsm == kCt16s) ? 6 : 5;
        // A generous range, in whole pages. For a 16-bit palette with cou 2, cov 70 and cbw 10, it
        // is (32 + 240) >> 6 = 4 pages across plus 10 for one page row down, plus one: 15 pages
        // from the base.
        op.range = wrapped(start, start + ((((u64{cou} * 16) + 240) >> 6) + (u64{cov} >> k) * std::max(1u, cbw)) *
                                              kPageBytes + kPageBytes);
        op.x0 = static_cast<s32>(cou * 16);
        // Assumes 256 entries even for a 16-entry palette, which can only make the overlap tests
        // stricter.
        op.x1 = op.x0 + 255;
        op.y0 = op.y1 = static_cast<s32>(cov);
        bw = cbw;
    } else {
        op.range = wrapped(start, start + kPageBytes);
        op.x0 = op.y0 = 0;
        op.x1 = op.y1 = 15;
    }
    op_blocks(op, cpsm, cbp, bw, op.x0, op.y0, op.x1, op.y1);
    queue_pre(std::move(op));
    ++g_clut_loads;
    g_clut_slot = to;
}

// Lists the blocks a rectangle touches. The list stays empty for formats without block shifts,
// invalid rectangles or more than 64 blocks, and an empty list makes the callers fall back to
// ranges.
void op_blocks(PreOp &op, u32 psm, u32 bp, u32 bw, s32 x0, s32 y0, s32 x1, s32 y1) {
    u32 ws, hs;
    if (!block_shifts(psm, ws, hs) || x1 < x0 || y1 < y0 || x0 < 0 || y0 < 0) return;
    const u64 count = u64((x1 >> ws) - (x0 >> ws) + 1) * u64((y1 >> hs) - (y0 >> hs) + 1);
    if (count > 64) return;
    // Starts at the block boundary at or before the rectangle, so partly covered blocks count.
    // With 16-wide blocks, columns 8 to 20 touch two. The mask wraps coordinates at 2048.
    for (s32 y = (y0 >> hs) << hs; y <= y1; y += 1 << hs)
        for (s32 x = (x0 >> ws) << ws; x <= x1; x += 1 << ws)
            op.blocks.push_back(static_cast<u16>(pixel_block(psm, bp, bw, static_cast<u32>(x) & 0x7F8,
                                                             static_cast<u32>(y) & 0x7F8)));
    // share_block depends on the sorted order; wrapped coordinates can also name a block twice.
    std::sort(op.blocks.begin(), op.blocks.end());
    op.blocks.erase(std::unique(op.blocks.begin(), op.blocks.end()), op.blocks.end());
}

// The operation will run before the open batch, which is only right if the batch neither writes
// nor reads what it touches. Otherwise the batch is emitted first and the operation belongs to the
// next one.
void queue_pre(PreOp op) {
    g_why = kWhyUpload + op.kind;
    Batch &b = g_batch;
    if (b.prim_words != 0) {
        batch_ranges();
        bool end = false;
        // A wrapping upload may write outside its range, so the overlap tests cannot clear it and
        // the batch ends.
        if ((op.kind == 0 && op.wraps) || overlaps(op.range, b.frame_range)) {
            end = true;
        } else if (b.depth_tested && overlaps(op.range, b.depth_range)) {
            end = true;
        } else if (op.kind == 0) {
            // Only uploads write memory, so texture reads matter for them and not for CLUT loads.
            // If the batch can switch to decoded copies of its textures, it may stay open.
            const bool read = std::any_of(g_batch_reads.begin(), g_batch_reads.end(),
                                          [&](const Range &r) { return overlaps(op.range, r); });
            if (read) end = !(g_rename && g_decode && !b.has_mip && rename_batch());
        }
        if (end) emit_all();
    }
    g_why = kWhyOther;
    g_pre.push_back(std::move(op));
}

// One line for the log: " U256@2A00/0" is an upload of 256 pixels to block 0x2A00 in format 0, and
// " C2A00/16" a palette load of 16 entries.
std::string pre_line() {
    std::string line = "[pre]";
    char text[64];
    for (const PreOp &op : g_pre) {
        if (op.kind == 1)
            std::snprintf(text, sizeof text, " C%X/%u", op.record[2], op.record[6] ? 256u : 16u);
        else
            std::snprintf(text, sizeof text, " U%u@%X/%X", op.record[7], op.record[0], op.record[2]);
        line += text;
    }
    return line;
}

void emit_pre() {
    if (g_pre.empty()) return;
    if (g_pre_log_frame == frame_count()) std::fprintf(stderr, "%s\n", pre_line().c_str());

    // With two operations there is nothing to gain, since equal kinds are already adjacent.
    if (g_pre_reorder && g_pre.size() > 2) {
        std::vector<PreOp> out, uploads, loads;
        out.reserve(g_pre.size());
        auto move_all = [&](std::vector<PreOp> &from) {
            for (PreOp &op : from) out.push_back(std::move(op));
            from.clear();
        };
        // Gathers uploads ahead of loads, so U C U C becomes U U C C and needs two groups instead
        // of four. An upload that may write what a waiting load reads first flushes both lists,
        // which keeps it behind that load. Loads stay in order, as each one starts from the slot
        // the previous one filled.
        for (PreOp &op : g_pre) {
            if (op.kind == 1) {
                loads.push_back(std::move(op));
                continue;
            }
            if (std::any_of(loads.begin(), loads.end(), [&](const PreOp &c) { return upload_meets_load(op, c); })) {
                move_all(uploads);
                move_all(loads);
            }
            uploads.push_back(std::move(op));
        }
        move_all(uploads);
        move_all(loads);
        g_pre = std::move(out);
    }

    size_t i = 0;
    while (i < g_pre.size()) {
        size_t j = i + 1;
        if (g_pre[i].kind == 1) {
            while (j < g_pre.size() && g_pre[j].kind == 1) ++j;
            // Consecutive loads are packed side by side in the arena and handled by a single
            // command.
            const u32 at = arena_alloc(u64{kClutLoadWords} * (j - i));
            for (size_t k = i; k < j; ++k)
                std::copy_n(g_pre[k].record, kClutLoadWords, g_arena.data() + at + (k - i) * kClutLoadWords);
            const u32 p = push_params();
            params_of(p)[0] = at;
            params_of(p)[1] = static_cast<u32>(j - i);
            push_command(kLoadClutKind, 1, p);
        } else {
            // An upload joins the run only if it conflicts with none of its members, because the
            // invocations of one dispatch have no order among themselves.
            while (j < g_pre.size() && g_pre[j].kind == 0 &&
                   std::none_of(g_pre.begin() + static_cast<std::ptrdiff_t>(i), g_pre.begin() + static_cast<std::ptrdiff_t>(j),
                                [&](const PreOp &a) { return uploads_conflict(a, g_pre[j]); }))
                ++j;
            const u32 at = arena_alloc(u64{kUploadWords} * (j - i));
            u64 total = 0;
            for (size_t k = i; k < j; ++k) {
                u32 *record = g_arena.data() + at + (k - i) * kUploadWords;
                std::copy_n(g_pre[k].record, kUploadWords, record);
                // The index of the record's first pixel within the dispatch. Uploads of 100 and 60
                // pixels get 0 and 100; their total of 160 takes 3 groups at scale 1.
                record[11] = static_cast<u32>(total);
                total += g_pre[k].record[7];
            }
            const u32 p = push_params();
            params_of(p)[0] = at;
            params_of(p)[1] = static_cast<u32>(j - i);
            params_of(p)[2] = static_cast<u32>(total);
            const u64 n = (u64{g_scale} * g_scale * total + 63) / 64;
            if (n != 0) push_command(kUploadKind, static_cast<u32>(n), p);
        }
        i = j;
    }
    g_pre.clear();
}

// Discards queued operations and the unfinished transfer without emitting them. The ring, its head
// and its index are cleared together because they describe the same entries.
void reset_uploads() {
    g_image = Image{};
    g_pre.clear();
    g_cache_ring.clear();
    g_cache_head = 0;
    g_cache_index.clear();
    g_cache_seen.clear();
    g_clut_loads = 0;
    g_renamed = false;
}

}  // namespace ps2::gs::gpu
