// Stand-in until the vector-unit thread is built: with no such thread there is never anything
// to wait for.
#include "vu_thread.hpp"

namespace ps2 {

void drain_vu_thread() {}

}  // namespace ps2
