// libFuzzer target over the variable part of a state file: the event list and the device sections
// of the demo's state at frame 20, appended to that state's fixed start (header, EE registers and
// memories, the clock). The machine is booted once; a load that fails is put back by its own undo
// image, and one that succeeds is followed by the original state, so every input meets the same
// machine. A load must never crash, allocate without bound or leave the machine half-restored.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "boot.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "runtime/shell_fixtures.hpp"

namespace {

// Where the event count lies in a version-9 file: everything before it is the fixed start.
constexpr std::size_t kCountAt = 8 + 4 + 8 + 1456 + (32u << 20) + (16u << 10) + 4 * 8 + 1;

std::vector<std::uint8_t> g_state;
std::vector<std::uint8_t> g_image;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!ps2::quick::read_whole(KESTREL_FUZZ_STATE, g_state) || g_state.size() <= kCountAt) {
        std::fprintf(stderr, "the fuzz target's state %s is missing or short\n", KESTREL_FUZZ_STATE);
        std::abort();
    }
    const std::string elf = shell_test::tiny_elf();
    ps2::u32 entry = 0;
    ps2::load_elf(std::span(reinterpret_cast<const std::uint8_t *>(elf.data()), elf.size()), entry);
    ps2::boot(entry, {"tiny.elf"});
    if (!ps2::load_state(g_state.data(), g_state.size())) std::abort();
    g_image.assign(g_state.begin(), g_state.begin() + kCountAt);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    g_image.resize(kCountAt);
    g_image.insert(g_image.end(), data, data + size);
    if (ps2::load_state(g_image.data(), g_image.size())) {
        if (!ps2::load_state(g_state.data(), g_state.size())) std::abort();
    }
    return 0;
}
