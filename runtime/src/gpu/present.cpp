// The displayed picture on the GPU: the display pass that turns the displayed frame buffer (and the
// second read circuit over it) into plain RGBA words in the scratch buffer, and the clip that keeps
// a picture inside the area it is drawn into. GS thread only.
#include <cstdio>

#include "gpu/batch.hpp"

namespace ps2::gs::gpu {

DisplaySource g_last_shown;
bool g_last_shown_valid = false;

DisplaySource clip_to_area(const DisplaySource &source, u64 pixels) {
    if (source.width == 0 || u64{source.width} * source.height <= pixels) return source;
    DisplaySource clipped = source;
    clipped.height = static_cast<u32>(pixels / source.width);
    static bool told = false;
    if (!told) {
        told = true;
        std::fprintf(stderr,
                     "[gpu] a displayed picture of %u x %u pixels is larger than the renderer's picture area: only its "
                     "top %u lines are shown\n",
                     source.width, source.height, clipped.height);
    }
    return clipped;
}

u32 display_params(const DisplaySource &source, u32 out) {
    const u32 record = push_params();
    u32 *p = params_of(record);
    p[0] = source.base;
    p[1] = source.buffer_width;
    p[2] = source.psm;
    p[3] = source.dbx;
    p[4] = source.dby;
    p[5] = source.width;
    p[6] = source.height;
    p[7] = source.field_mode ? 1 : 0;
    p[8] = out;
    const DisplayOverlay &o = source.overlay;
    p[9] = o.on ? 1 : 0;
    p[10] = o.base;
    p[11] = o.buffer_width;
    p[12] = o.psm;
    p[13] = o.dbx;
    p[14] = o.dby;
    p[15] = static_cast<u32>(o.dx);
    p[16] = static_cast<u32>(o.dy);
    p[17] = o.width;
    p[18] = o.height;
    return record;
}

void push_display(const DisplaySource &source, u32, u32 record) {
    const u32 x = (source.width * g_scale + 7) / 8, y = (source.height * g_scale + 7) / 8;
    if (x == 0 || y == 0) return;
    g_commands.push_back(Command{kDisplayKind, x, y, record, false});
}

}  // namespace ps2::gs::gpu
