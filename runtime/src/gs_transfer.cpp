// GS transfers: host to local memory (IMAGE data and HWREG writes), local memory to host (the game
// reads the GS back through the GIF FIFO), local to local, and the CLUT loads that follow TEX0 and
// TEX2 writes. All of it keeps the host copy of GS memory in step and, in a GPU mode, hands the same
// work to the GPU renderer.
//
// Downloads start on the emulation thread. In a threaded run they cross the render ring to the GS
// thread and back; a small cache on the emulation thread answers a repeated download (same
// registers, same offset, same size) at once with the data of the previous identical one, and the
// GS thread refreshes it afterwards. Since that answer depends on how far the GS thread has got,
// the cache is off while input is recorded or replayed, and PS2_DOWNLOAD_CACHE=0 switches it off.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "gpu.hpp"
#include "gs.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "queue.hpp"

namespace ps2::gs {

HostTransfer g_transfer;
u8 g_carry[4];
u64 g_carried = 0;
// Answers of "download" messages: the GS thread counts each one it has filled.
std::atomic<u32> g_downloads{0};

namespace {

// The transfer registers as the GIF scan saw them (emulation thread), with the bytes read since
// the last TRXDIR.
struct Shadow {
    u64 bitbltbuf;
    u64 trxpos;
    u64 trxreg;
    u32 offset;
    u32 unused;
};
Shadow g_shadow;

struct CachedDownload {
    DownloadKey key;
    std::vector<u8> data;
    u64 last_use;
};
constexpr std::size_t kCachedDownloads = 16;
std::mutex g_cache_mutex;
std::vector<CachedDownload> g_download_cache;
u64 g_cache_clock = 0;
// Whether the cache answers: decided at the first download after each reset (emulation thread);
// -1 until then.
int g_cache_on = -1;

// GPU read-backs in mode 2 (GS thread): ranges read back synchronously before, newest last.
constexpr std::size_t kSeenRanges = 8;
std::vector<std::pair<u32, u32>> g_seen_ranges;
u32 g_transfer_serial = 0;
bool g_transfer_stale = false;
u32 g_stale_first = 0;
u32 g_stale_bytes = 0;

// The CBP last loaded for each of CLD's two compare slots.
u32 g_cbp0 = 0;
u32 g_cbp1 = 0;

constexpr u32 kCoordinateMask = 2047;

u32 bits(u64 value, int shift, int count) { return static_cast<u32>(value >> shift) & ((1u << count) - 1); }

// The fields of BITBLTBUF, TRXPOS and TRXREG.
struct Blit {
    u32 sbp, sbw, spsm, dbp, dbw, dpsm;
    u32 ssax, ssay, dsax, dsay;
    bool mirror_x, mirror_y;
    u32 rrw, rrh;
};

Blit blit(u64 bitbltbuf, u64 trxpos, u64 trxreg) {
    Blit b{};
    b.sbp = bits(bitbltbuf, 0, 14);
    b.sbw = bits(bitbltbuf, 16, 6);
    b.spsm = bits(bitbltbuf, 24, 6);
    b.dbp = bits(bitbltbuf, 32, 14);
    b.dbw = bits(bitbltbuf, 48, 6);
    b.dpsm = bits(bitbltbuf, 56, 6);
    b.ssax = bits(trxpos, 0, 11);
    b.ssay = bits(trxpos, 16, 11);
    b.dsax = bits(trxpos, 32, 11);
    b.dsay = bits(trxpos, 48, 11);
    b.mirror_x = (trxpos >> 59) & 1;
    b.mirror_y = (trxpos >> 60) & 1;
    b.rrw = bits(trxreg, 0, 12);
    b.rrh = bits(trxreg, 32, 12);
    return b;
}

Blit current() { return blit(g_state.bitbltbuf, g_state.trxpos, g_state.trxreg); }

bool z_format(u32 psm) { return psm == kZ32 || psm == kZ24 || psm == kZ16 || psm == kZ16s; }

void end_host_transfer() {
    g_transfer = HostTransfer{};
    std::memset(g_carry, 0, sizeof g_carry);
    g_carried = 0;
}

// One step through the transfer rectangle, row by row; the transfer ends after its last row.
void advance(const Blit &b) {
    if (++g_transfer.x < b.rrw) return;
    g_transfer.x = 0;
    if (++g_transfer.y >= b.rrh) g_transfer.active = 0;
}

void put_pixel(const Blit &b, u32 value) {
    write_pixel(b.dpsm, b.dbp, b.dbw, (b.dsax + g_transfer.x) & kCoordinateMask,
                (b.dsay + g_transfer.y) & kCoordinateMask, value);
    advance(b);
}

u32 get_pixel(const Blit &b) {
    const u32 v = read_pixel(b.spsm, b.sbp, b.sbw, (b.ssax + g_transfer.x) & kCoordinateMask,
                             (b.ssay + g_transfer.y) & kCoordinateMask);
    advance(b);
    return v;
}

// Host copy of a local-to-local transfer: the whole source rectangle is read before anything is
// written, so an overlapping copy reads the old pixels. TRXPOS bit 59 mirrors it horizontally and
// bit 60 vertically.
void local_copy() {
    const Blit b = current();
    if (b.rrw == 0 || b.rrh == 0) return;
    static std::vector<u32> pixels;
    pixels.resize(static_cast<std::size_t>(b.rrw) * b.rrh);
    for (u32 y = 0; y < b.rrh; ++y)
        for (u32 x = 0; x < b.rrw; ++x)
            pixels[static_cast<std::size_t>(y) * b.rrw + x] =
                read_pixel(b.spsm, b.sbp, b.sbw, (b.ssax + x) & kCoordinateMask, (b.ssay + y) & kCoordinateMask);
    for (u32 y = 0; y < b.rrh; ++y) {
        const u32 sy = b.mirror_y ? b.rrh - 1 - y : y;
        for (u32 x = 0; x < b.rrw; ++x) {
            const u32 sx = b.mirror_x ? b.rrw - 1 - x : x;
            write_pixel(b.dpsm, b.dbp, b.dbw, (b.dsax + x) & kCoordinateMask, (b.dsay + y) & kCoordinateMask,
                        pixels[static_cast<std::size_t>(sy) * b.rrw + sx]);
        }
    }
}

// GS memory pages of a format: pw x ph pixels.
u32 page_width(u32 psm) { return psm == kT8 || psm == kT4 ? 128 : 64; }
u32 page_height(u32 psm) {
    if (psm == kT4) return 128;
    if (psm == kT8 || bits_per_pixel(psm) == 16) return 64;
    return 32;
}

// Mode 2, at the start of a download: the GPU's memory is read back into the host copy, the range
// the transfer reads if it can be told, else all of it. A range read back before is read back
// without waiting and finished by the "download" message.
void download_source() {
    ++g_transfer_serial;
    g_transfer_stale = false;
    const Blit b = current();
    if (b.rrw != 0 && b.rrh != 0 && b.ssax + b.rrw <= 2048 && b.ssay + b.rrh <= 2048) {
        const u32 pw = page_width(b.spsm);
        const u32 ph = page_height(b.spsm);
        const u32 per_row = std::max<u32>(b.sbw * 64 / pw, 1);
        const auto page = [&](u32 x, u32 y) { return (y / ph) * per_row + x / pw; };
        const u64 first = static_cast<u64>(b.sbp) * 256 + static_cast<u64>(page(b.ssax, b.ssay)) * kPageBytes;
        const u64 last = static_cast<u64>(b.sbp) * 256 +
                         static_cast<u64>(page(b.ssax + b.rrw - 1, b.ssay + b.rrh - 1) + 1) * kPageBytes;
        if (last <= kMemoryBytes && last > first) {
            const std::pair<u32, u32> range{static_cast<u32>(first), static_cast<u32>(last - first)};
            if (queue::active() &&
                std::find(g_seen_ranges.begin(), g_seen_ranges.end(), range) != g_seen_ranges.end()) {
                gpu::download_async(memory(), range.first, range.second, g_transfer_serial);
                g_transfer_stale = true;
                g_stale_first = range.first;
                g_stale_bytes = range.second;
                return;
            }
            download_from_gpu(range.first, range.second);
            g_seen_ranges.push_back(range);
            if (g_seen_ranges.size() > kSeenRanges) g_seen_ranges.erase(g_seen_ranges.begin());
            return;
        }
    }
    download_from_gpu(0, kMemoryBytes);
}

// A read-back started without waiting is finished before the host copy is read.
void finish_stale_download() {
    if (!g_transfer_stale) return;
    g_transfer_stale = false;
    if (!gpu::finish_download(g_transfer_serial)) download_from_gpu(g_stale_first, g_stale_bytes);
}

// Emulation thread: whether the cache answers downloads. It is decided once per reset, at the
// first download: a run that records or replays input must read what the GS really holds.
bool cache_on() {
    if (g_cache_on < 0) {
        const bool recording =
            g_options.record || !g_options.record_file.empty() || !g_options.replay_file.empty();
        g_cache_on = os::env("PS2_DOWNLOAD_CACHE") != "0" && !recording ? 1 : 0;
    }
    return g_cache_on == 1;
}

// Under the cache mutex: the copy of a cached download of exactly `bytes` bytes, or false.
bool cached(const DownloadKey &key, u8 *out, u32 bytes) {
    const std::lock_guard lock(g_cache_mutex);
    for (CachedDownload &c : g_download_cache) {
        if (!(c.key == key)) continue;
        if (c.data.size() != bytes) return false;
        if (bytes != 0) std::memcpy(out, c.data.data(), bytes);
        c.last_use = ++g_cache_clock;
        return true;
    }
    return false;
}

void drop_cache() {
    const std::lock_guard lock(g_cache_mutex);
    g_download_cache.clear();
}

}  // namespace

// ---- Transfers ---------------------------------------------------------------------------------

void start_transfer(u64 trxdir) {
    trace::transfer(g_state, trxdir);
    if (trace_display())
        std::fprintf(stderr, "[gs] trx dir %llu buf 0x%016llX pos 0x%016llX reg 0x%016llX\n",
                     static_cast<unsigned long long>(trxdir & 3), static_cast<unsigned long long>(g_state.bitbltbuf),
                     static_cast<unsigned long long>(g_state.trxpos), static_cast<unsigned long long>(g_state.trxreg));
    g_state.trxdir = trxdir;
    end_host_transfer();
    const u32 dbp = bits(g_state.bitbltbuf, 32, 14);
    switch (trxdir & 3) {
        case 0:
            if (gpu::in_use()) {
                gpu::true_color_forget(dbp);
                gpu::image_begin(g_state);
            }
            g_transfer.active = 1;
            return;
        case 1:
            if (gpu::g_current_mode == gpu::kGpuOnly) download_source();
            g_transfer.active = 1;
            return;
        case 2:
            if (gpu::in_use()) {
                gpu::true_color_forget(dbp);
                gpu::local_copy(g_state);
                if (gpu::g_current_mode == gpu::kBoth) local_copy();
            } else {
                local_copy();
            }
            return;
        default: return;
    }
}

void feed_image(const u8 *data, u32 bytes) {
    const bool to_local = (g_state.trxdir & 3) == 0;
    if (gpu::in_use() && to_local) gpu::image_data(data, bytes);
    if (gpu::g_current_mode == gpu::kGpuOnly || !g_transfer.active || !to_local) return;
    const Blit b = current();
    // An empty rectangle takes its data and writes nothing.
    if (b.rrw == 0 || b.rrh == 0) return;
    const u32 bpp = bits_per_pixel(b.dpsm);
    if (bpp == 24) {
        for (u32 i = 0; i < bytes && g_transfer.active; ++i) {
            g_carry[g_carried++] = data[i];
            if (g_carried < 3) continue;
            put_pixel(b, g_carry[0] | g_carry[1] << 8 | g_carry[2] << 16);
            std::memset(g_carry, 0, sizeof g_carry);
            g_carried = 0;
        }
    } else if (bpp == 4) {
        for (u32 n = 0; n < 2 * bytes && g_transfer.active; ++n) put_pixel(b, (data[n / 2] >> (4 * (n & 1))) & 0xF);
    } else {
        const u32 step = bpp / 8;
        for (u32 at = 0; at + step <= bytes && g_transfer.active; at += step) {
            u32 v = 0;
            std::memcpy(&v, data + at, step);
            put_pixel(b, v);
        }
    }
}

void write_image(const u8 *data, u32 quadwords) { feed_image(data, quadwords * 16); }

void write_hwreg(u64 value) {
    u8 bytes[8];
    std::memcpy(bytes, &value, 8);
    feed_image(bytes, 8);
}

void render_read_image(u8 *out, u32 quadwords) {
    // A download of nothing (the drain's) has no buffer.
    if (quadwords == 0) return;
    const u32 bytes = quadwords * 16;
    std::memset(out, 0, bytes);
    if ((g_state.trxdir & 3) != 1) return;
    const Blit b = current();
    const u32 bpp = bits_per_pixel(b.spsm);
    const bool reading = g_transfer.active && b.rrw != 0 && b.rrh != 0;
    u32 at = 0;
    if (bpp == 24) {
        // A pixel may straddle two reads: what did not fit waits in the carry.
        for (; at < bytes && g_carried != 0; ++at) {
            out[at] = g_carry[0];
            std::memmove(g_carry, g_carry + 1, 3);
            g_carry[3] = 0;
            --g_carried;
        }
        while (reading && at < bytes && g_transfer.active) {
            const u32 v = get_pixel(b);
            for (u32 k = 0; k < 3; ++k) {
                const u8 byte = static_cast<u8>(v >> (8 * k));
                if (at < bytes)
                    out[at++] = byte;
                else
                    g_carry[g_carried++] = byte;
            }
        }
    } else if (bpp == 4) {
        for (u32 n = 0; reading && n < 2 * bytes && g_transfer.active; ++n)
            out[n / 2] |= static_cast<u8>((get_pixel(b) & 0xF) << (4 * (n & 1)));
    } else if (reading) {
        const u32 step = bpp / 8;
        for (; at + step <= bytes && g_transfer.active; at += step) {
            const u32 v = get_pixel(b);
            std::memcpy(out + at, &v, step);
        }
    }
}

// ---- CLUT --------------------------------------------------------------------------------------

void load_clut(u64 tex0) {
    const u32 cbp = bits(tex0, 37, 14);
    bool load = false;
    switch (bits(tex0, 61, 3)) {
        case 1: load = true; break;
        case 2:
            load = true;
            g_cbp0 = cbp;
            break;
        case 3:
            load = true;
            g_cbp1 = cbp;
            break;
        case 4:
            load = cbp != g_cbp0;
            g_cbp0 = cbp;
            break;
        case 5:
            load = cbp != g_cbp1;
            g_cbp1 = cbp;
            break;
        default: return;
    }
    trace::clut(tex0, g_cbp0, g_cbp1, load);
    if (!load) return;
    if (gpu::in_use()) {
        gpu::load_clut(tex0, g_state.texclut);
        if (gpu::g_current_mode == gpu::kGpuOnly) return;
    }
    const u32 cpsm = bits(tex0, 51, 4);
    const u32 psm = bits(tex0, 20, 6);
    const u32 csa = bits(tex0, 56, 5);
    const u32 entries = psm == kT8 || psm == kT8h ? 256 : 16;
    u32 *clut = g_state.clut;
    if ((tex0 >> 55) & 1) {
        // CSM 1: one row of the buffer TEXCLUT names.
        const u64 texclut = g_state.texclut;
        const u32 cbw = bits(texclut, 0, 6);
        const u32 cou = bits(texclut, 6, 6);
        const u32 cov = bits(texclut, 12, 10);
        for (u32 i = 0; i < entries; ++i) clut[(csa * 16 + i) % 512] = read_pixel(cpsm, cbp, cbw, cou * 16 + i, cov);
    } else if (entries == 16) {
        // CSM 0, 16 entries: two rows of eight.
        for (u32 i = 0; i < 16; ++i) clut[(csa % 16) * 16 + i] = read_pixel(cpsm, cbp, 1, i % 8, i / 8);
    } else {
        // CSM 0, 256 entries: blocks of 8 x 2, pairs of them side by side.
        for (u32 i = 0; i < 256; ++i)
            clut[i] = read_pixel(cpsm, cbp, 1, ((i / 16) % 2) * 8 + i % 8, (i / 32) * 2 + (i / 8) % 2);
    }
}

// ---- Downloads ---------------------------------------------------------------------------------

void note_transfer(u32 reg, u64 value) {
    switch (reg) {
        case kBitbltbuf: g_shadow.bitbltbuf = value; return;
        case kTrxpos: g_shadow.trxpos = value; return;
        case kTrxreg: g_shadow.trxreg = value; return;
        default: g_shadow.offset = 0; return;
    }
}

void read_image(u8 *out, u32 quadwords) {
    if (!queue::active()) {
        render_read_image(out, quadwords);
        return;
    }
    const u32 bytes = quadwords * 16;
    const DownloadKey key{g_shadow.bitbltbuf, g_shadow.trxpos, g_shadow.trxreg, g_shadow.offset, quadwords};
    g_shadow.offset += bytes;
    const bool use_cache = cache_on();
    if (use_cache && !z_format(bits(key.bitbltbuf, 24, 6)) && cached(key, out, bytes)) {
        // Answered; the GS thread still reads the data, so its transfer advances, and refreshes the
        // entry for the next time.
        queue::post(queue::Type::DownloadAsync, quadwords, 0, &key, sizeof key);
        return;
    }
    const u32 seen = g_downloads.load(std::memory_order_acquire);
    const u64 address = reinterpret_cast<u64>(out);
    queue::post(queue::Type::Download, quadwords, 0, &address, sizeof address);
    while (g_downloads.load(std::memory_order_acquire) == seen) queue::wait(g_downloads, seen);
    if (use_cache) remember(key, out, bytes);
}

void serve_download(u8 *out, u32 quadwords) {
    finish_stale_download();
    render_read_image(out, quadwords);
    g_downloads.fetch_add(1, std::memory_order_release);
    queue::notify(g_downloads);
}

void serve_download_async(const void *payload, u32 quadwords) {
    DownloadKey key;
    std::memcpy(&key, payload, sizeof key);
    finish_stale_download();
    std::vector<u8> fresh(static_cast<std::size_t>(quadwords) * 16);
    render_read_image(fresh.data(), quadwords);
    if (key.bitbltbuf == g_state.bitbltbuf && key.trxpos == g_state.trxpos && key.trxreg == g_state.trxreg) {
        remember(key, fresh.data(), static_cast<u32>(fresh.size()));
        return;
    }
    // The registers have moved on: what the key stands for is unknown now.
    const std::lock_guard lock(g_cache_mutex);
    std::erase_if(g_download_cache, [&](const CachedDownload &c) { return c.key == key; });
}

void drain_render() {
    if (!queue::active()) return;
    const u32 seen = g_downloads.load(std::memory_order_acquire);
    const u64 address = 0;
    queue::post(queue::Type::Download, 0, 0, &address, sizeof address);
    while (g_downloads.load(std::memory_order_acquire) == seen) queue::wait(g_downloads, seen);
}

void remember(const DownloadKey &key, const u8 *data, u32 bytes) {
    const std::lock_guard lock(g_cache_mutex);
    auto it = std::find_if(g_download_cache.begin(), g_download_cache.end(),
                           [&](const CachedDownload &c) { return c.key == key; });
    if (it == g_download_cache.end()) {
        if (g_download_cache.size() >= kCachedDownloads) {
            g_download_cache.erase(std::min_element(
                g_download_cache.begin(), g_download_cache.end(),
                [](const CachedDownload &a, const CachedDownload &b) { return a.last_use < b.last_use; }));
        }
        g_download_cache.push_back(CachedDownload{key, {}, 0});
        it = g_download_cache.end() - 1;
    }
    it->data.assign(data, data + bytes);
    it->last_use = ++g_cache_clock;
}

std::vector<DownloadKey> cached_downloads() {
    const std::lock_guard lock(g_cache_mutex);
    std::vector<DownloadKey> keys;
    for (const CachedDownload &c : g_download_cache) keys.push_back(c.key);
    return keys;
}

void forget_downloads() {
    g_shadow = Shadow{};
    g_cache_on = -1;
    drop_cache();
}

void end_transfers() {
    g_seen_ranges.clear();
    g_transfer_stale = false;
    end_host_transfer();
}

void downloads_loaded() {
    drop_cache();
    g_seen_ranges.clear();
    g_transfer_stale = false;
}

}  // namespace ps2::gs
