// The translator's exact-text tables: each row an instruction word and the whole result expected
// for it. The tests compare the translator's result with the rows; the build step wraps the text of
// every row into a function and the compile test builds that file as live code is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vu_translator/instructions.hpp"

namespace vu_rows {

using u32 = std::uint32_t;
using ps2::tarnwick::Lower;
using ps2::tarnwick::Upper;

inline constexpr u32 kVu1Mask = 0x3FFF, kVu0Mask = 0xFFF;

struct LowerRow {
    const char *name;
    u32 lo;
    u32 pc;
    bool vu0;
    Lower want;
};

struct UpperRow {
    const char *name;
    u32 hi;
    bool emit_flags;
    bool vu0;
    Upper want;
};

// One row per lower instruction and its edge cases.
std::vector<LowerRow> lower_rows();
// The upper forms: VU1's four-lane arithmetic on shadows, VU1's four-lane values read from the
// registers, the per-lane form (VU0, and the outer product on VU1), and CLIP and the encodings
// without an operation.
std::vector<UpperRow> vector_arithmetic_rows();
std::vector<UpperRow> vector_value_rows();
std::vector<UpperRow> per_lane_rows();
std::vector<UpperRow> special_upper_rows();
std::vector<UpperRow> all_upper_rows();

// Every field, one per line, for comparisons whose failure shows the difference.
std::string describe(const Lower &l);
std::string describe(const Upper &u);

// The file that holds every row's text in a function of its own, with what the program generator
// provides around it (r, mem, fl, pend, pendj, jpc, the shadows a row says it reads).
std::string wrapped_file();

}  // namespace vu_rows
