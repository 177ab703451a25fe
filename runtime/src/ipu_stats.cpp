// The IPU's stand-in report until the MPEG decoder is built: it has decoded nothing, so there is
// nothing to print.
#include "ipu_stats.hpp"

namespace ps2::ipu {

void stats() {}

}  // namespace ps2::ipu
