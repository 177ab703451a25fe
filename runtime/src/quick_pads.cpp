// The pad hand-over's stand-in for recording and replay until they are built: the live state
// passes through unchanged.
#include "pads.hpp"

namespace ps2::quick {

void pads_hook(PadSample (&)[2], u32 &) {}

}  // namespace ps2::quick
