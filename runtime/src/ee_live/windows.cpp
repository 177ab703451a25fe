/*
 * Picks ranges of guest RAM around an address, doing the sums in 64 bits so that a 32-bit start
 * plus a size cannot wrap. loaded_run_in grows a run over loaded pages and then trims it against
 * the file segments, while segment_image works from one segment's bounds alone. The last two
 * functions cut whole lists to RAM.
 */
#include "ee_live/windows.hpp"

#include <algorithm>

#include "ee_live/setup.hpp"

namespace ps2::ee::live {

namespace {

constexpr u64 kPage = recomp::kWindowPage;
constexpr u64 kLow = 0x100000;
constexpr u64 kBelow = 0x200000;
constexpr u64 kRun = 0x400000;
constexpr u64 kSlice = 0x400000;
constexpr u64 kSmallSlice = 0x8000;

bool loaded(u64 page) { return recomp::page_loaded(g_ram + page); }

}  // namespace

bool loaded_run_in(const recomp::SegmentList &file_segments, u32 address, u32 &start, u32 &size) {
    if ((address & 3) != 0 || address < kLow || address >= kRamSize) return false;
    const u64 p = address & ~(kPage - 1);
    if (!loaded(p)) return false;
    u64 s = p;
    while (s - kPage >= kLow && p + kPage - (s - kPage) <= kBelow && loaded(s - kPage)) s -= kPage;
    // The cap counts from s, so room not used below the address is free for growth above it.
    u64 e = p + kPage;
    while (e < kRamSize && e - s < kRun && loaded(e)) e += kPage;
    for (const auto &[seg_start, seg_size] : file_segments) {
        // Unsigned subtraction wraps for an address below the segment, so one comparison tests
        // both ends.
        if (address - seg_start < seg_size) return false;
        const u64 seg_end = u64{seg_start} + seg_size;
        if (seg_start < e && seg_end > s) {
            if (address < seg_start) {
                e = seg_start;
            } else {
                // Rounding up keeps the start a multiple of 4 and cannot pass the address, itself
                // such a multiple: an end of 0x100001 gives 0x100004.
                s = std::max(s, (seg_end + 3) & ~u64{3});
            }
        }
    }
    if (e < s || e - s < 0x400) return false;
    start = static_cast<u32>(s);
    size = static_cast<u32>(e - s);
    return true;
}

bool loaded_run(u32 address, u32 &start, u32 &size) {
    static const recomp::SegmentList none;
    return loaded_run_in(g != nullptr ? g->file_segments : none, address, start, size);
}

void segment_image(u32 segment_start, u32 segment_size, u32 address, u32 &start, u32 &size) {
    const u64 s = segment_start & ~3u;
    const u64 end = s + (segment_size & ~3u);
    const u64 a = address & ~3u;
    u64 slice = s;
    if (end - s > kSlice) {
        slice = a <= kBelow ? s : a - kBelow;
        // Near the segment's end the slice slides back to stay full: with s 0x100000, end 0x900000
        // and address 0x800000, 0x600000 becomes 0x500000.
        slice = std::min(slice, end - kSlice);
        slice = std::max(slice, s);
    }
    start = static_cast<u32>(slice);
    if (slice >= kRamSize) {
        size = 0;
        return;
    }
    const u64 available = std::min(end - slice, kRamSize - slice);
    u64 length = std::min(available, kSlice);
    if (available < kSmallSlice) length = std::min(kSmallSlice, kRamSize - slice);
    size = static_cast<u32>(length);
}

std::vector<u32> windows_in_ram(const std::vector<u32> &windows) {
    std::vector<u32> out;
    for (const u32 w : windows) {
        // A window grows from its first page on; one in the last page of RAM could only grow
        // past it.
        if (u64{w} + kPage < kRamSize) out.push_back(w);
    }
    return out;
}

recomp::SegmentList segments_in_ram(const recomp::SegmentList &segments) {
    recomp::SegmentList out;
    for (const auto &[base, length] : segments) {
        if (base >= kRamSize) continue;
        // The skip above keeps this subtraction from wrapping.
        out.emplace_back(base, static_cast<u32>(std::min<u64>(length, kRamSize - base)));
    }
    return out;
}

}  // namespace ps2::ee::live
