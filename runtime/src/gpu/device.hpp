// The GPU renderer's device and the long-lived objects made at start-up, shared by the renderer's
// files (and its tests). All of it is used on the GS thread only.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "gpu.hpp"
#include "gpu/records.hpp"
#include "gpu/webgpu.hpp"

namespace ps2::gs::gpu {

extern WGPUInstance g_instance;
extern WGPUAdapter g_adapter;
extern WGPUDevice g_device;
extern WGPUQueue g_queue;
extern bool g_timestamps;

extern u32 g_scale;        // 1 to 4
inline constexpr u32 kCopyPixels = 1u << 20;  // the pixels one pass of a local copy holds
extern u32 g_copy_words;   // g_scale² x kCopyPixels
extern u32 g_field_words;  // g_scale² << 19
extern u32 g_tile;         // 4, 8 or 16
extern s32 g_tiles_per_row;
extern std::vector<u32> g_tile_count, g_tile_fill, g_touched;
extern std::vector<u32> g_swizzle;
extern std::vector<u32> g_cache_copy;
extern bool g_decode, g_rename;

extern WGPUBuffer g_vram, g_tables, g_clut, g_scratch, g_cache, g_decoded, g_readback;
extern WGPUBuffer g_query_resolve, g_query_read;
extern WGPUQuerySet g_queries;
extern WGPUBuffer g_data, g_params;
extern u64 g_data_size, g_params_size;
extern WGPUBindGroup g_group;
extern WGPUBindGroupLayout g_layout;
extern WGPUPipelineLayout g_pipeline_layout;
extern WGPUComputePipeline g_pipelines[kPipelineKinds];
// The raster pipeline built with HAS_MIP true: null until its background build arrives, and for
// good when that failed.
extern WGPUComputePipeline g_raster_mip;
extern bool g_raster_mip_ready;

extern Mode g_mode;

// The frame's host data arena (words) and its 256-byte parameter records (64 words each); filled
// by the batching and submission, uploaded before each submission.
extern std::vector<u32> g_arena;
extern std::vector<u32> g_param_records;

// PS2_GPU_PROFILE and PS2_GPU_BENCH.
extern std::FILE *g_profile_out;
extern u64 g_profile_from, g_profile_to;
struct Bench {
    bool on = false;
    u64 vblank = 0;
    u64 repetitions = 20;
};
extern Bench g_bench;

// ---- Settings read at start-up (pure, for the tests) --------------------------------------------

// PS2_SCALE: 0 or no number gives 1, 1 to 3 stay, 4 and above or a negative number give 4.
u32 parse_scale(const std::string &text);
// PS2_TILE: 4, 8 or 16, anything else 8.
u32 parse_tile(const std::string &text);
// PS2_GPU_BENCH: "vblank[,repetitions]".
Bench parse_bench(const std::string &text);
// PS2_GPU_PROFILE: "first,last,file"; false with fewer fields.
bool parse_profile(const std::string &text, u64 &from, u64 &to, std::string &file);
// PS2_GPU_BACKEND: whether Vulkan was asked for; prints what is ignored.
bool backend_asked(const std::string &text);
// The largest scale up to `wanted` whose buffers fit in one binding of `max_binding` bytes.
u32 fitting_scale(u32 wanted, u64 max_binding);

// ---- Device helpers ---------------------------------------------------------------------------

// Runs the library's pending work and callbacks (on this thread).
void poll();
// Polls, yielding briefly between polls, until `done` is true.
void wait_for(const bool &done);
// A buffer of `size` bytes without label, not mapped.
WGPUBuffer make_buffer(u64 size, WGPUBufferUsage usage);
// Finishes the encoder's commands, submits them and releases the encoder.
void finish_and_submit(WGPUCommandEncoder encoder);
// Copies `bytes` from `source` at `offset` to the start of `destination` in a submission of its own.
void copy_buffer(WGPUBuffer source, u64 offset, WGPUBuffer destination, u64 bytes);
// Maps `bytes` of `buffer` for reading and waits for it; false (after the "[gpu] map failed" line)
// when the map failed.
bool map_and_wait(WGPUBuffer buffer, u64 bytes);
// Copies `bytes` from `source` at `offset` into `destination` through the read-back buffer and waits
// for it; false (destination unchanged) when the map failed.
bool read_back(WGPUBuffer source, u64 bytes, void *destination, u64 offset);
// PS2_READBACK_LOG (set at all: on), read once.
bool readback_log();
// Counts a GPU read that waited `ms`, when that is 10 ms or more; the synchronous and asynchronous
// reads share the count. True when this read is to be printed: a slow one among the first 20 or
// every 100th.
bool note_slow_read(double ms);
// The slow reads counted so far.
u32 slow_reads();
// The read-back that downloads and state reads use (read_back; tests put a failing one in).
extern bool (*g_read_back)(WGPUBuffer source, u64 bytes, void *destination, u64 offset);
// The one asynchronous download of GS memory: idle, active (map asked for) or mapped; back to idle
// when it is copied out.
struct PendingDownload {
    WGPUBuffer buffer = nullptr;
    u64 size = 0;
    u8 *memory = nullptr;
    u32 offset = 0;
    u32 length = 0;
    u32 serial = 0;
    bool active = false;
    bool mapped = false;
};
extern PendingDownload g_pending;
// The picture read-backs of display_async: each slot free, in flight or mapped.
struct PictureCopy {
    WGPUBuffer buffer = nullptr;
    u64 size = 0;
    u64 order = 0;
    u32 width = 0;
    u32 height = 0;
    bool in_flight = false;
    bool mapped = false;
};
inline constexpr int kPictureCopies = 3;
extern PictureCopy g_copies[kPictureCopies];
extern u64 g_copy_order;  // picture read-backs started
// Releases the surface and the present programs (the device is being closed).
void forget_present();
// Closes the device with everything made on it (nothing without one).
void close_device();
// Copies a mapped asynchronous download into its destination, if there is one, without waiting.
void collect_download();
// A bind group over the renderer's buffers with these parameter and data buffers.
WGPUBindGroup make_bind_group(WGPUBuffer params, WGPUBuffer data);
// Grows the data and parameter buffers to what the host lists need and remakes the bind group.
void ensure_capacity();
// The mipmapped raster pipeline, waiting for its background build on first use; the plain raster
// pipeline when that build failed.
WGPUComputePipeline raster_mip_pipeline();
// A compute pipeline of `entry` from `module` with the override constants; null (after printing the
// error) when it does not build.
WGPUComputePipeline build_pipeline(WGPUShaderModule module, const char *entry, bool has_mip);
// Pops an error scope and waits for its answer; true when no error was caught (a caught one is
// printed as the device's errors are).
bool pop_scope();
// A shader module from WGSL text; null (after printing the error) when it does not compile.
WGPUShaderModule make_module(const char *text, size_t length);

}  // namespace ps2::gs::gpu
