// libFuzzer target over the machine-state sections of the EE core read through the state stream:
// the input is the clock, kernel, hardware-register and DMA sections back to back, as a state file
// holds them. A section that fails to load changes nothing and ends the input.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "clock.hpp"
#include "dmac.hpp"
#include "hw.hpp"
#include "kernel.hpp"
#include "state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ps2::state::Reader r(data, size);
    try {
        ps2::clock_state(r);
        ps2::kernel::state(r);
        ps2::hw::state(r);
        ps2::dmac::state(r);
    } catch (const std::runtime_error &) {
    }
    return 0;
}
