// The displayed picture on the GPU: the display pass that turns the displayed frame buffer (and the
// second read circuit over it) into plain RGBA words in the scratch buffer, the clip that keeps a
// picture inside the area it is drawn into, and presentation's decisions (letterbox, present mode,
// acquire failures). GS thread only.
#include "gpu/present.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "gpu/batch.hpp"

namespace ps2::gs::gpu {

// Prepares the displayed frame for the GPU's display kernel and decides how pictures reach the
// window. A frame goes through clip_to_area, then display_params, whose record number is given to
// push_display to queue the work; all three must get the same clipped source, or the dispatch size
// and the parameters disagree. The functions after that touch no GPU object: they work from their
// arguments, and note_acquire also keeps counters from one call to the next.
DisplaySource g_last_shown;
// g_last_shown means something only while this is true.
bool g_last_shown_valid = false;

// Keeps the width and cuts lines from the bottom until the picture fits in `pixels`. With room for
// 1048576 pixels, 1024 x 1100 becomes 1024 x 1024. A source wider than the whole area ends with
// height 0, which push_display skips.
DisplaySource clip_to_area(const DisplaySource &source, u64 pixels) {
    // The width test also protects the division below, and the 64-bit product cannot wrap.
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

// The word order is an agreement with the display kernel, so a change here needs the same change
// there. `out` is the word of the scratch buffer where the picture starts.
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
    // This overlay is the second read circuit, not the quick menu. Its words are filled in even
    // when it is off; p[9] tells the kernel whether to use them.
    const DisplayOverlay &o = source.overlay;
    p[9] = o.on ? 1 : 0;
    p[10] = o.base;
    p[11] = o.buffer_width;
    p[12] = o.psm;
    p[13] = o.dbx;
    p[14] = o.dby;
    // The cast keeps the bits of a negative offset: -1 arrives as 0xFFFFFFFF.
    p[15] = static_cast<u32>(o.dx);
    p[16] = static_cast<u32>(o.dy);
    p[17] = o.width;
    p[18] = o.height;
    return record;
}

void push_display(const DisplaySource &source, u32, u32 record) {
    // Counts groups of 8 pixels, rounded up so that a partial group at the edge is still drawn:
    // 642 pixels at scale 1 give 649 / 8 = 81 groups.
    const u32 x = (source.width * g_scale + 7) / 8, y = (source.height * g_scale + 7) / 8;
    if (x == 0 || y == 0) return;
    g_commands.push_back(Command{kDisplayKind, x, y, record, false});
}

// ---- Presentation's decisions --------------------------------------------------------------------

Letterbox letterbox(float surface_width, float surface_height, bool wide) {
    const float aspect = wide ? 16.0f / 9.0f : 4.0f / 3.0f;
    Letterbox box;
    // Takes the full height unless that would be too wide. At 4:3, 1920 x 1080 gives 1440 x 1080
    // with x = 240, while 800 x 1000 is limited by its width and gives 800 x 600 with y = 200.
    box.width = std::min(aspect * surface_height, surface_width);
    box.height = box.width / aspect;
    box.x = (surface_width - box.width) / 2;
    box.y = (surface_height - box.height) / 2;
    box.out_width = static_cast<u32>(box.width);
    box.out_height = static_cast<u32>(box.height);
    return box;
}

WGPUPresentMode choose_present_mode(const std::vector<WGPUPresentMode> &offered, const std::string &asked) {
    const auto has = [&](WGPUPresentMode m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
    // Fifo needs no test, as WebGPU requires every surface to support it.
    WGPUPresentMode mode = WGPUPresentMode_Fifo;
    if (has(WGPUPresentMode_Immediate)) mode = WGPUPresentMode_Immediate;
    // Tested after Immediate so that Mailbox wins when both are offered.
    if (has(WGPUPresentMode_Mailbox)) mode = WGPUPresentMode_Mailbox;
    if (asked.empty()) return mode;
    std::string lower = asked;
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const struct {
        const char *name;
        WGPUPresentMode mode;
    } names[] = {{"fifo", WGPUPresentMode_Fifo},
                 {"relaxed", WGPUPresentMode_FifoRelaxed},
                 {"mailbox", WGPUPresentMode_Mailbox},
                 {"immediate", WGPUPresentMode_Immediate}};
    for (const auto &n : names)
        if (lower == n.name && has(n.mode)) return n.mode;
    // Reached both by an unknown name and by a known one this surface lacks; the default chosen
    // above is used.
    std::fprintf(stderr,
                 "[gpu] PS2_PRESENT_MODE=%s is not fifo, relaxed, mailbox or immediate, or this surface does not offer "
                 "it: ignored\n",
                 lower.c_str());
    return mode;
}

void note_frame_latency(const char *asked) {
    static bool told = false;
    if (asked == nullptr || told) return;
    told = true;
    std::fprintf(stderr, "[gpu] PS2_FRAME_LATENCY has no effect with this WebGPU library: ignored\n");
}

const char *acquire_status_name(u32 status) {
    switch (status) {
        case WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal: return "SuccessOptimal";
        case WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal: return "SuccessSuboptimal";
        case WGPUSurfaceGetCurrentTextureStatus_Timeout: return "Timeout";
        case WGPUSurfaceGetCurrentTextureStatus_Outdated: return "Outdated";
        case WGPUSurfaceGetCurrentTextureStatus_Lost: return "Lost";
        case WGPUSurfaceGetCurrentTextureStatus_Error: return "Error";
        case WGPUSurfaceGetCurrentTextureStatus_Occluded: return "Occluded";
        default: return "unknown";
    }
}

const char *present_mode_name(WGPUPresentMode mode) {
    switch (mode) {
        case WGPUPresentMode_Fifo: return "Fifo";
        case WGPUPresentMode_FifoRelaxed: return "FifoRelaxed";
        case WGPUPresentMode_Immediate: return "Immediate";
        case WGPUPresentMode_Mailbox: return "Mailbox";
        default: return "?";
    }
}

u32 g_timeouts_in_a_row = 0;
u32 g_acquire_problems = 0;

bool note_acquire(u32 status, double ms) {
    const bool timeout = status == WGPUSurfaceGetCurrentTextureStatus_Timeout;
    // Any other status, even a failure, ends the run of timeouts.
    g_timeouts_in_a_row = timeout ? g_timeouts_in_a_row + 1 : 0;
    const bool success = status == WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal ||
                         status == WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal;
    bool reconfigure = false;
    if (success) {
        // A slow success is counted and reported below, but never asks for a new configuration.
        if (ms <= 500) return false;
    } else if (timeout && g_timeouts_in_a_row == 3) {
        // Starting over at 0 means three more timeouts are needed before the surface is configured
        // again.
        g_timeouts_in_a_row = 0;
        reconfigure = true;
    } else {
        // A first or second timeout and an occluded window are only reported; statuses such as
        // Outdated or Lost ask for a new configuration at once.
        reconfigure = !timeout && status != WGPUSurfaceGetCurrentTextureStatus_Occluded;
    }
    const u32 problem = g_acquire_problems + 1;
    // Limits the log to the first 20 problems and then every hundredth: 100, 200 and so on.
    if (problem <= 20 || problem % 100 == 0)
        std::fprintf(stderr, "[present] getting the next screen picture: status %s after %.0f ms (problem %u)%s%s\n",
                     acquire_status_name(status), ms, problem, success ? "" : ": this picture is dropped",
                     reconfigure ? ", the swap chain is made again" : "");
    g_acquire_problems = problem;
    return reconfigure;
}

}  // namespace ps2::gs::gpu
