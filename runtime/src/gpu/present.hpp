// Presentation's decisions that need no device: the letterbox, the present mode, the frame latency
// setting, and what a failed or slow acquire of the next screen picture means. GS thread only.
#pragma once

#include <string>
#include <vector>

#include "gpu.hpp"
#include "gpu/webgpu.hpp"

namespace ps2::gs::gpu {

// The picture's place in a surface of width x height: 4:3, or 16:9 when `wide`, as large as fits,
// centred. `out_width` and `out_height` are the size truncated to whole pixels.
struct Letterbox {
    float x = 0, y = 0, width = 0, height = 0;
    u32 out_width = 0, out_height = 0;
};
Letterbox letterbox(float surface_width, float surface_height, bool wide);

// Mailbox when offered, else Immediate when offered, else Fifo; `asked` (PS2_PRESENT_MODE: "fifo",
// "relaxed", "mailbox" or "immediate", any case) picks an offered mode, and anything else that is
// not empty is reported and ignored.
WGPUPresentMode choose_present_mode(const std::vector<WGPUPresentMode> &offered, const std::string &asked);
// The library has no frame latency setting: a PS2_FRAME_LATENCY that is set is reported once.
void note_frame_latency(const char *asked);

// Names of acquire statuses ("unknown" for others) and present modes ("?").
const char *acquire_status_name(u32 status);
const char *present_mode_name(WGPUPresentMode mode);

// Counts and reports an acquire that failed or took more than 500 ms; true when the surface must
// be configured again.
bool note_acquire(u32 status, double ms);
// The acquire counters (timeouts in a row, problems reported), for the tests.
extern u32 g_timeouts_in_a_row;
extern u32 g_acquire_problems;

// ---- The surface and the present programs (surface.cpp, looks.cpp) -----------------------------

// The present programs' texts (blit.wgsl: the looks and EASU; rcas.wgsl; rect.wgsl: the overlay),
// zero-terminated.
extern const char kBlitShader[];
extern const char kRcasShader[];
extern const char kRectShader[];

// PS2_FSR begins with "1": pictures are upscaled with FSR 1 (EASU + RCAS) instead of a look.
extern bool g_fsr;

extern WGPUSurface g_surface;
extern WGPUTextureFormat g_surface_format;
// The size the present passes draw into: the surface's, or an offscreen target's in the tests.
extern u32 g_surface_width, g_surface_height;
extern WGPUPresentMode g_present_mode;
// What the surface offered.
extern std::vector<WGPUTextureFormat> g_surface_formats;
extern std::vector<WGPUPresentMode> g_surface_modes;

// The picture program and its resources (made with the surface); with FSR also its two passes and,
// made on first use, the EASU texture of the letterbox size.
extern WGPURenderPipeline g_blit;
extern WGPUBuffer g_blit_params;  // the 32-byte Blit uniform
extern WGPUBindGroup g_blit_group;
extern WGPUBindGroupLayout g_fsr_layout;
extern WGPURenderPipeline g_fsr_easu, g_fsr_rcas;
extern WGPURenderPipeline g_fsr_rcas_dump;  // PS2_FSR_DUMP only: RCAS into RGBA8Unorm
extern WGPUTexture g_fsr_texture;
extern WGPUTextureView g_fsr_view;
extern WGPUBindGroup g_fsr_group;
extern u32 g_fsr_width, g_fsr_height;

// The quick menu's picture over the window.
struct Overlay {
    WGPURenderPipeline pipeline = nullptr;
    WGPUBindGroupLayout layout = nullptr;
    WGPUPipelineLayout pipeline_layout = nullptr;
    WGPUBindGroup group = nullptr;
    WGPUBuffer pixels = nullptr;
    u64 size = 0;
    WGPUBuffer uniform = nullptr;
    u32 x = 0, y = 0, width = 0, height = 0;
    bool shown = false;
};
extern Overlay g_overlay;

// The eight words of the Blit uniform.
struct BlitParams {
    u32 width, height, current, previous, blend, out_width, out_height, options;
};

// Builds the present programs for a target of `format` (the surface's; RGBA8Unorm in the tests),
// FSR's when g_fsr is set; false when the picture program cannot be made. Prints the FSR line.
bool make_present_programs(WGPUTextureFormat format);
// Encodes the present passes onto `view` (the picture, letterboxed, then the overlay).
void encode_present(WGPUCommandEncoder encoder, WGPUTextureView view);
// Writes the Blit uniform (when there is a device); the last one written is kept.
void write_blit_params(const BlitParams &params);
extern BlitParams g_blit_last;
// The picture slots: the count of presented pictures picks slot A or B.
extern u64 g_field;
extern bool g_have_previous;
extern u32 g_last_width, g_last_height;
// Steps of `present` before the acquire: the source clipped to a slot and remembered, the display
// pass into this picture's slot, the Blit uniform (slots by g_field, blend, letterbox, look) written,
// the picture counted.
void prepare_picture(const DisplaySource &source);
// Encodes a copy of a whole RGBA8 texture into `buffer` at `offset`, `pitch` bytes a row.
void copy_texture(WGPUCommandEncoder encoder, WGPUTexture texture, WGPUBuffer buffer, u64 offset, u32 pitch, u32 width,
                  u32 height);
// Writes the FSR pictures once, on the PS2_FSR_DUMP picture.
void fsr_dump();
// Configures the surface with the current format, size and present mode.
void configure_surface();
// The PS2_PRESENT_FAKE setting: every `period`-th acquire reports `status` (0: stalls 12 s first).
struct FakeStatus {
    u32 status = 0;
    u32 period = 0;
    u32 count = 0;
};
FakeStatus parse_fake_status(const char *text);
// Counts an acquire: true to acquire for real (after the stall of a faked status 0), false with
// `status` set to the faked one.
bool fake_turn(FakeStatus &fake, u32 &status);
// The sleep of a faked stall (12 s; tests shorten it).
extern u32 g_fake_stall_ms;

}  // namespace ps2::gs::gpu
