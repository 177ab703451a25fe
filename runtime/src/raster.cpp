// The software rasteriser's stand-in until it is built: primitives are counted by the GS model but
// nothing is drawn.
#include "raster.hpp"

namespace ps2::gs::raster {

void draw(const State &, const Vertex *, int) {}
void reset() {}

}  // namespace ps2::gs::raster
