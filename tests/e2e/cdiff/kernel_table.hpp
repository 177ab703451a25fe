// The kernels of kernels.c with the arguments every differential test calls them with; the host
// build of each gives the expected answer.
#pragma once

#include <cstdint>
#include <vector>

#include "e2e/cdiff/kernels.h"
#include "ps2/generated.hpp"

namespace cdiff {

struct Kernel {
    const char *name;
    std::uint32_t (*host)(std::uint32_t);
    std::vector<std::uint32_t> args;
};

inline const Kernel kKernels[] = {
    {"k_crc32", k_crc32, {0, 1, 0xDEADBEEF}},
    {"k_sort", k_sort, {0, 42, 0x80000000}},
    {"k_states", k_states, {3, 77, 0xFFFFFFFF}},
    {"k_arith64", k_arith64, {0, 9, 0x12345678}},
    {"k_divide", k_divide, {1, 0xCAFEF00D}},
    {"k_pointers", k_pointers, {5, 0x0BADF00D}},
    {"k_packed", k_packed, {0, 1234567}},
    {"k_bits", k_bits, {0, 0xFFFFFFFF, 31337}},
    // Deeper than the host nesting limit of translated guest calls: such a run unwinds and resumes.
    {"k_recursion", k_recursion, {0, 1, 150, ps2::kMaxDepth + 1, 500}},
};

}  // namespace cdiff
