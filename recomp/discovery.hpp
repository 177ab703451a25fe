// Code discovery: which words of an image are instructions, and at which addresses generated code
// must be enterable from the dispatcher. Walks the program from its known starting points, then
// searches for code that no walk reached (functions called only through pointers, jump tables,
// code after a return), testing each candidate with a trial walk before accepting it.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "recomp/elf.hpp"

namespace recomp {

// The switches of the candidate search.
struct Search {
    bool scan_prologues = false;       // the prologue scan and the data-word scan
    bool scan_returns = false;         // the after-return scan
    std::vector<std::uint32_t> hints;  // addresses suspected to be code
    // Addresses that generated code reaches only through the dispatcher: a jump or call there
    // records an entry but is not explored.
    std::set<std::uint32_t> leave;
};

struct Program {
    std::uint32_t base = 0;             // lowest 4-aligned start of an executable segment
    std::uint32_t end = 0;              // highest end of an executable segment, rounded down to 4
    std::vector<std::uint8_t> code;     // per word from base to end: 1 when it is an instruction
    std::set<std::uint32_t> functions;  // seeds and call targets
    std::set<std::uint32_t> entries;    // where generated code must be enterable
    std::set<std::uint32_t> rejected;   // candidates whose trial walk failed
    std::set<std::uint32_t> dynamic;    // jumps and calls whose targets the game patches at run time
    std::set<std::uint32_t> guessed;    // accepted candidates that are not function starts

    bool is_code(std::uint32_t address) const {
        return address >= base && address < end && code[(address - base) / 4] != 0;
    }
};

// Never throws; keeps no state between calls. An image without executable bytes, or whose
// executable segments lie further apart than the console's memory, yields a program without code.
Program analyse(const Image &image, const std::vector<std::uint32_t> &extra_entries,
                const std::set<std::uint32_t> &dynamic, const Search &search);

}  // namespace recomp
