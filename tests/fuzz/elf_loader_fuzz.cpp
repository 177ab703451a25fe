// libFuzzer target over the runner's ELF loader: the input is a program file, loaded into guest
// memory as the runner boots one.
#include <cstddef>
#include <cstdint>
#include <span>

#include "boot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ps2::u32 entry = 0;
    ps2::load_elf(std::span<const std::uint8_t>(data, size), entry);
    return 0;
}
