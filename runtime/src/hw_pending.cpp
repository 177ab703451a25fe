// The EE hardware model's stand-in for the run loop and the kernel: no interrupt cause is raised,
// no hardware event is pending and no waiting loop is skipped.
#include "hw_pending.hpp"

namespace ps2::hw {

u32 intc_pending() { return 0; }
u32 dmac_pending() { return 0; }
std::function<void()> event_action(s32, u64) {
    return [] {};
}
u64 spin_skipped_cycles() { return 0; }

}  // namespace ps2::hw
