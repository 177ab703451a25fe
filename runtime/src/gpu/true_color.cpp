// True colour: a game that draws in a 32-bit buffer and copies it with one sprite into the 16-bit
// buffer it displays gets its 32-bit picture shown instead, converted at the moment of the copy
// into a picture slot of its own, for as long as nothing else is drawn into the 16-bit buffer.
#include <cstdio>

#include "gpu/batch.hpp"
#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2::gs::gpu {

TrueColor g_true;
bool g_true_color = os::env("PS2_TRUE_COLOR") == "1";

bool true_color_on() { return g_true_color; }

void true_color_copy(u32 target, u32 tbp, u32 tbw, u32 tpsm) {
    if (!g_true_color || !g_last_shown_valid || g_last_shown.base != target || g_last_shown.overlay.on) return;
    if (g_true.active && g_true.target == target && g_true.frame == frame_count()) return;
    image_handover();
    emit_all();
    // The slot holds 2^19 console pixels, as each field area of presentation does.
    const DisplaySource shown = clip_to_area(g_last_shown, u64{1} << 19);
    const u32 record = push_params();
    u32 *p = params_of(record);
    p[0] = tbp;
    p[1] = tbw;
    p[2] = tpsm;
    p[3] = shown.dbx;
    p[4] = shown.dby;
    p[5] = shown.width;
    p[6] = shown.height;
    p[7] = shown.field_mode ? 1 : 0;
    p[8] = true_color_slot_word();
    const u32 x = (shown.width * g_scale + 7) / 8, y = (shown.height * g_scale + 7) / 8;
    if (x != 0 && y != 0) g_commands.push_back(Command{kDisplayKind, x, y, record, false});
    g_true.active = true;
    g_true.target = target;
    g_true.buffer_width = shown.buffer_width;
    g_true.dbx = shown.dbx;
    g_true.dby = shown.dby;
    g_true.width = shown.width;
    g_true.height = shown.height;
    g_true.field_mode = shown.field_mode;
    g_true.frame = frame_count();
    static bool told = false;
    if (!told) {
        told = true;
        std::fprintf(stderr,
                     "[gpu] true colour: the 32-bit picture at block 0x%X is shown instead of the 16-bit buffer it is copied to (0x%X)\n",
                     tbp, target);
    }
}

void true_color_forget(u32 base) {
    if (g_true.active && g_true.target == base) g_true.active = false;
}

bool true_color_shows(const DisplaySource &source) {
    const TrueColor &t = g_true;
    return g_true_color && t.active && source.base == t.target && source.buffer_width == t.buffer_width &&
           source.dbx == t.dbx && source.dby == t.dby && source.width == t.width && source.height == t.height &&
           source.field_mode == t.field_mode && !source.overlay.on;
}

}  // namespace ps2::gs::gpu
