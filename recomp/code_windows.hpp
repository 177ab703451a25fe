// Where code the build cannot contain lies in a program: the overlay windows its ELF reserves
// without file bytes, its segments, and how far a window's loaded pages reach in memory. These
// report what the ELF says; the live translator keeps only what lies inside RAM.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace recomp {

// (start address, size in bytes) of ELF program headers, in header order.
using SegmentList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

inline constexpr std::uint32_t kWindowPage = 0x4000;
inline constexpr std::uint32_t kMaxWindow = 0x40000;

// Start addresses of the executable PT_LOAD segments without file bytes, each aligned down to a
// 16 KiB page and moved up a page at a time past windows already listed.
std::vector<std::uint32_t> code_windows(std::span<const std::uint8_t> elf);
// (p_vaddr, p_memsz) of the PT_LOAD segments with file bytes.
SegmentList file_segments(std::span<const std::uint8_t> elf);
// The same, of executable segments only.
SegmentList code_segments(std::span<const std::uint8_t> elf);
// A window's length: its leading loaded pages (a page with a non-zero doubleword), 16 KiB to
// 256 KiB; 16 KiB when less than a page of memory remains at `offset`.
std::uint32_t window_extent(const std::uint8_t *memory, std::uint64_t memory_size, std::uint64_t offset);
// True when one of the page's 2048 aligned doublewords is not zero.
bool page_loaded(const std::uint8_t *page);

}  // namespace recomp
