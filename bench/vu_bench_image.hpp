// The VU benchmark's micro memory: the transform loop at 0x200 of an otherwise empty VU1 micro
// memory. kestrel-vu-bench runs it on the interpreters and, compiled ahead of time from this same
// image (kestrel-vu-bench-image writes it for the build step), as a compiled program.
#pragma once

#include <cstdint>
#include <vector>

#include "vu_transform_loop.hpp"

inline constexpr vu_encode::u32 kVuBenchEntry = 0x200;

inline std::vector<std::uint8_t> vu_bench_image() {
    std::vector<std::uint8_t> code(16384);
    vu_encode::u32 pc = kVuBenchEntry;
    for (const auto &[lo, hi] : vu_encode::transform_loop(1000)) {
        vu_encode::put(code.data(), pc, lo, hi);
        pc += 8;
    }
    return code;
}
