// Host-to-local transfers, local copies and CLUT loads on the GPU. Uploads and CLUT loads are
// queued as pre-operations that run as their own dispatches ahead of the raster dispatch of the
// batch open when they were queued (or of the next one); local copies end the batch and are encoded
// at once. Repeated upload content is kept in a content-addressed ring cache so it is sent once.
// Everything here belongs to the GS thread.
#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/batch.hpp"

namespace ps2::gs::gpu {

// The open host-to-local transfer.
struct Image {
    bool active = false;
    u32 dbp = 0, dbw = 0, dpsm = 0;
    u32 dsax = 0, dsay = 0;
    u32 rrw = 0, rrh = 0;
    u32 total = 0;
    u32 done = 0;
    u32 bpp = 32;
    u32 bit_offset = 0;
    u32 id = 0;
    std::vector<u8> pending;
};
extern Image g_image;

// A queued pre-operation.
struct PreOp {
    u8 kind = 0;  // 0 upload, 1 CLUT load
    u32 record[kUploadWords] = {};
    Range range;  // bytes written (upload) or read (CLUT load), as a page span
    s32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    u32 id = 0;
    // The rectangle passes column or row 2047 and continues at 0, outside `range`.
    bool wraps = false;
    std::vector<u16> blocks;  // empty when more than 64
};
extern std::vector<PreOp> g_pre;

struct CacheEntry {
    u64 hash = 0;
    u32 offset = 0;
    u32 words = 0;
    u64 bytes = 0;
    u64 last_use = 0;
};
extern std::deque<CacheEntry> g_cache_ring;
extern u32 g_cache_head;
extern std::unordered_multimap<u64, u32> g_cache_index;  // hash -> offset
extern std::unordered_map<u64, u32> g_cache_seen;
inline constexpr u32 kCacheWords = 0x400000;

extern u32 g_clut_loads;
extern bool g_renamed;
// Uploads move ahead of independent CLUT loads (PS2_PRE_REORDER not "0").
extern bool g_pre_reorder;
// PS2_PRE_LOG: the frame whose pre-operations are listed; ~0 for none.
extern u64 g_pre_log_frame;

// How cache words reach the GPU (the default writes the queue; tests record).
extern void (*g_write_cache)(u32 offset, const u32 *words, u32 count);

// The content key of upload data.
u64 content_key(const u8 *bytes, u64 n);
// Queues the whole pixels of bytes starting at bit b; the bit after the last pixel queued, 0 when none.
u32 queue_upload(const u8 *bytes, u64 n, u32 b);
bool cache_insert(u64 hash, const u8 *bytes, u64 n, u32 &out);
void op_blocks(PreOp &op, u32 psm, u32 bp, u32 bw, s32 x0, s32 y0, s32 x1, s32 y1);
void queue_pre(PreOp op);
// The "[pre]" line of the queued operations.
std::string pre_line();

// Makes the transfer, queue, cache and CLUT state new (tests).
void reset_uploads();

}  // namespace ps2::gs::gpu
