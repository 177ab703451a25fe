// The micro interpreters are not built yet: a program without compiled code is skipped, and the
// run is told so once.
#include <atomic>
#include <cstdio>

#include "vu_micro.hpp"

namespace ps2::vu {

namespace {
void skipped(int unit, u32 pc) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr,
                     "[vu%d] microprograms without compiled code do not run in this build; the program at 0x%04X and "
                     "every later one like it is skipped\n",
                     unit == 0 ? 0 : 1, pc & kCodeMask[unit == 0 ? 0 : 1]);
}
}  // namespace

void run_fast(int unit, u32 pc) { skipped(unit, pc); }
void run_reference(int unit, u32 pc) { skipped(unit, pc); }

}  // namespace ps2::vu
