// Where a missed address lies in guest memory: a run of loaded pages outside the program, or a
// slice of one of the program's code segments. Neither reaches past the end of RAM.
#pragma once

#include "ps2/memory.hpp"
#include "recomp/code_windows.hpp"

namespace ps2::ee::live {

// The loaded pages around `address` (at most 2 MiB below the end of its page and 4 MiB in all,
// from 1 MiB up), cut by the program's file segments. False for an address not a multiple of 4,
// outside [1 MiB, 32 MiB), inside a file segment, in an empty page, or when less than 1 KiB
// remains.
bool loaded_run(u32 address, u32 &start, u32 &size);
// The same with the file segments given.
bool loaded_run_in(const recomp::SegmentList &file_segments, u32 address, u32 &start, u32 &size);
// The slice of a code segment around `address`: at most 4 MiB, at least 32 KiB where RAM allows
// (then it may reach past the segment); size 0 when it would start at or past the end of RAM.
void segment_image(u32 segment_start, u32 segment_size, u32 address, u32 &start, u32 &size);

// The ELF's windows and segments cut to RAM: windows below its last page, segments
// that start inside it, each cut at its end.
std::vector<u32> windows_in_ram(const std::vector<u32> &windows);
recomp::SegmentList segments_in_ram(const recomp::SegmentList &segments);

}  // namespace ps2::ee::live
