// Microprograms for the generator's tests: pairs written from an entry into a whole micro-memory
// image, with the key the vector units compute for them.
#pragma once

#include <utility>
#include <vector>

#include "ps2/vu_ops.hpp"
#include "runtime/vu_encode.hpp"
#include "vu_translator/generator.hpp"

namespace vu_programs {

using u32 = std::uint32_t;
using Pairs = std::vector<std::pair<u32, u32>>;

inline u32 mask_of(int unit) { return unit == 0 ? 0xFFFu : 0x3FFFu; }

inline std::uint64_t key_of(const ps2::tarnwick::Input &in) {
    const u32 mask = mask_of(in.unit);
    return ps2::vu::program_key(in.code.data(), ps2::vu::reachable(in.code.data(), mask, in.entry), in.entry);
}

// The pairs from entry on, in an image of the unit's size that is otherwise zero.
inline ps2::tarnwick::Input program(int unit, u32 entry, const Pairs &pairs) {
    ps2::tarnwick::Input in;
    in.unit = unit;
    in.entry = entry;
    in.code.assign(mask_of(unit) + 1, 0);
    u32 pc = entry;
    for (const auto &[lo, hi] : pairs) {
        vu_encode::put(in.code.data(), pc & mask_of(unit), lo, hi);
        pc += 8;
    }
    in.key = key_of(in);
    return in;
}

}  // namespace vu_programs
