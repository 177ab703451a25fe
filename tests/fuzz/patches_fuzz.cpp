// libFuzzer target over patch files: read, then applied at boot and at a frame.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "options.hpp"
#include "patches.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ps2::g_options.patches.clear();
    if (!ps2::load_patches(fuzz::as_file(data, size, "patches.txt"))) return 0;
    ps2::apply_patches(true);
    ps2::apply_patches(false);
    return 0;
}
