// The software rasteriser: draws the GS model's primitives into the host copy of GS memory, pixel
// by pixel through the GS pixel pipeline (scissor, scan mask, texturing with mipmaps and the CLUT,
// fog, the alpha, destination alpha and depth tests, blending and the masked write).
#pragma once

#include "gs.hpp"

namespace ps2::gs::raster {

// The pixel probe: while `on`, the pixel named by PS2_TRACE_PIXEL prints a "[gs-pixel]" line each
// time a primitive covers it. The GS trace sets it for every draw it traces.
struct Probe {
    bool on = false;
    u64 frame = 0;
    u64 number = 0;
};
extern Probe g_probe;

// Draws one kicked primitive of the type in PRIM bits 0-2 with `vertices` queued vertices (1 for a
// point, 2 for a line or sprite, 3 for a triangle of any kind), with the register file as it stands.
void draw(const State &state, const Vertex *vertex, int vertices);
// Called at a full GS reset; the rasteriser keeps nothing between primitives.
void reset();

}  // namespace ps2::gs::raster
