// The software rasteriser: draws the GS model's primitives into the host copy of GS memory.
#pragma once

#include "gs.hpp"

namespace ps2::gs::raster {

// Draws one kicked primitive of `vertices` queued vertices with the register file as it stands.
void draw(const State &state, const Vertex *vertex, int vertices);
// Forgets what the rasteriser keeps between primitives (GS thread, at a full reset).
void reset();

}  // namespace ps2::gs::raster
