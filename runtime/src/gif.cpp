// The GIF's stand-in until it is built: nothing has passed through it, so there is nothing to
// report.
#include "gif.hpp"

namespace ps2::gif {

void stats() {}

}  // namespace ps2::gif
