// What both benchmark programs share: the seed of their input and the wall-clock measure.
#pragma once

#include <chrono>
#include <cstdint>

namespace bench {

inline constexpr std::uint32_t kSeed = 20240601;

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
