/*
 * Reads the program header table of an ELF32 image and sorts its loadable segments into those with
 * file bytes and those that only reserve memory; the latter become page-aligned window starts, one
 * distinct page for each. The list functions share one bounds-checked header reader. Measuring a
 * window works on memory instead, counting pages from an offset until one is all zero.
 */
#include "recomp/code_windows.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace recomp {

namespace {

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPfX = 1;

// Copies because the offset may be unaligned; the caller checks the bounds, and the bytes are
// taken in host order.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

struct Header {
    std::uint32_t type, vaddr, filesz, memsz, flags;
};

// The program headers that lie wholly inside the file, up to the first that does not.
std::vector<Header> headers(std::span<const std::uint8_t> elf) {
    std::vector<Header> out;
    // 52 bytes is a whole ELF32 header, so the three fixed reads below stay inside the file.
    if (elf.size() < 52) return out;
    const std::uint64_t phoff = u32_at(elf, 28);
    const std::uint64_t entsize = u16_at(elf, 42);
    const std::uint32_t count = u16_at(elf, 44);
    if (entsize < 32) return out;  // entries shorter than an ELF32 program header: not a table
    for (std::uint32_t i = 0; i < count; ++i) {
        // Computed in 64 bits, so a large table offset cannot wrap round and pass the bounds
        // check.
        const std::uint64_t at = phoff + i * entsize;
        if (at + 32 > elf.size()) break;
        out.push_back({u32_at(elf, at), u32_at(elf, at + 8), u32_at(elf, at + 16), u32_at(elf, at + 20),
                       u32_at(elf, at + 24)});
    }
    return out;
}

SegmentList segments(std::span<const std::uint8_t> elf, bool executable_only) {
    SegmentList out;
    for (const Header &h : headers(elf)) {
        if (h.type != kPtLoad || h.filesz == 0 || (executable_only && (h.flags & kPfX) == 0)) continue;
        out.emplace_back(h.vaddr, h.memsz);
    }
    return out;
}

}  // namespace

std::vector<std::uint32_t> code_windows(std::span<const std::uint8_t> elf) {
    std::vector<std::uint32_t> out;
    // A taken page points at a later page to try; the chains are shortened as they are walked, so
    // many overlays in one page cost about one step each.
    std::unordered_map<std::uint32_t, std::uint32_t> next;
    for (const Header &h : headers(elf)) {
        if (h.type != kPtLoad || h.filesz != 0 || (h.flags & kPfX) == 0) continue;
        const std::uint32_t first = h.vaddr & ~(kWindowPage - 1);
        std::uint32_t at = first;
        // Segments at 0x101000 and 0x102000 both start at page 0x100000: the first takes it, the
        // second follows the link to 0x104000.
        for (auto it = next.find(at); it != next.end(); it = next.find(at)) at = it->second;
        for (std::uint32_t p = first; p != at;) {
            std::uint32_t &link = next[p];
            // The old link must be read before it is overwritten, or the walk would lose the rest
            // of the chain.
            p = link;
            link = at;
        }
        next[at] = at + kWindowPage;
        out.push_back(at);
    }
    return out;
}

SegmentList file_segments(std::span<const std::uint8_t> elf) { return segments(elf, false); }

SegmentList code_segments(std::span<const std::uint8_t> elf) { return segments(elf, true); }

bool page_loaded(const std::uint8_t *page) {
    // The caller must provide a full page of readable bytes.
    for (std::uint32_t at = 0; at < kWindowPage; at += 8) {
        std::uint64_t v;
        std::memcpy(&v, page + at, 8);
        if (v != 0) return true;
    }
    return false;
}

std::uint32_t window_extent(const std::uint8_t *memory, std::uint64_t memory_size, std::uint64_t offset) {
    // The offset is compared first, since the subtraction would wrap if it lay past the end.
    if (offset > memory_size || memory_size - offset < kWindowPage) return kWindowPage;
    std::uint32_t pages = 0;
    // At most 16 pages are counted, and a gap ends the run: loaded, loaded, empty, loaded gives 2
    // pages, 0x8000 bytes.
    for (std::uint64_t at = offset; pages < kMaxWindow / kWindowPage && at + kWindowPage <= memory_size; at += kWindowPage) {
        if (!page_loaded(memory + at)) break;
        ++pages;
    }
    return std::max(pages, 1u) * kWindowPage;
}

}  // namespace recomp
