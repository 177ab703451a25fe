// The recompiler's view of a main-processor program: its loadable segments with their bytes, the
// entry point, the function symbols and the range of ".text". Built from a little-endian ELF32
// executable, or from raw bytes at a chosen base (a captured code window, a relocatable module).
// Immutable once built; any number of threads may read it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace recomp {

struct Segment {
    std::uint32_t vaddr;
    std::vector<std::uint8_t> bytes;  // the file bytes, then zeros up to the memory size
    bool executable;                  // PF_X
    std::uint32_t file_size;          // how many of `bytes` came from the file
};

struct Image {
    std::uint32_t entry = 0;
    std::vector<Segment> segments;                   // in program-header order
    std::map<std::uint32_t, std::string> functions;  // function symbols by address
    std::pair<std::uint32_t, std::uint32_t> text{0, 0};

    // Reads and parses an ELF32 file; throws std::runtime_error ("cannot open <path>", or a
    // parse failure as below).
    static Image load(const std::string &path);
    // Parses an ELF32 file held in memory; throws std::runtime_error with a short reason.
    static Image load(std::span<const std::uint8_t> data);
    // One executable segment of `bytes` at `base`, no symbols, entry 0.
    static Image raw(std::uint32_t base, std::vector<std::uint8_t> bytes, std::pair<std::uint32_t, std::uint32_t> text);

    // Bit 32 set and the little-endian word in bits 0-31 when all four bytes from `address` lie in
    // one segment (the first such in order); 0 otherwise. The address need not be aligned.
    std::uint64_t word(std::uint32_t address) const;
    // True inside the file bytes of an executable segment; a zero-filled tail is not executable.
    bool executable(std::uint32_t address) const;
};

}  // namespace recomp
