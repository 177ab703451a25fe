// Recording stand-ins for the devices and services around guest memory and the dispatcher, so
// that the memory paths, the write watch, the registry and the dispatcher are tested on their own:
// every call that leaves them is written to a log the test can compare.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace doubles {

// "hw.read32 10003000", "ipu.write32 10002000 11111111", "vu.code_changed 1", "drain", ...
extern std::vector<std::string> g_calls;
// Frame count that the watch and trap lines show.
extern std::uint64_t g_frame;
// Answer of the live translator; called with the missing pc.
extern std::function<bool(std::uint32_t pc)> g_translate;

// What the hardware-register and IPU stand-ins return for a read of `address`.
std::uint32_t hw_word(std::uint32_t address);
std::uint32_t ipu_word(std::uint32_t address);
constexpr std::uint32_t kIntcStatValue = 0x0000ABCD;

}  // namespace doubles
