// Recording fake interpreters for the dispatch tests: each run is recorded and the test's script
// runs in its place.
#include "vu_doubles.hpp"
#include "vu_micro.hpp"

namespace ps2::vu {
void run_fast(int unit, u32 pc) { doubles::interpreter("fast", unit, pc); }
void run_reference(int unit, u32 pc) { doubles::interpreter("reference", unit, pc); }
}  // namespace ps2::vu
