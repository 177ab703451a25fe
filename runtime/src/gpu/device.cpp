// GPU renderer start-up: the WebGPU device on Vulkan, the scaled GS memory and its companion
// buffers, the bind group layout and the nine compute pipelines of the GS program.
#include "gpu/device.hpp"

#include "gpu/batch.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "gs.hpp"
#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2::gs::gpu {

// Builds the GPU state that the whole renderer shares and tears it down again. init closes any
// earlier device, opens a new one through open_backend, sizes the buffers from the settings and
// the adapter's limits, compiles the pipelines and calls ensure_capacity for the first bind group.
// Requests to the library are asynchronous: a callback sets a flag, and wait_for polls until it is
// set. These globals own their handles, with null meaning absent. close_device releases them in
// dependency order and resets them, so init can run again.
WGPUInstance g_instance = nullptr;
WGPUAdapter g_adapter = nullptr;
WGPUDevice g_device = nullptr;
WGPUQueue g_queue = nullptr;
bool g_timestamps = false;

u32 g_scale = 1;
// With these starting values the scratch buffer made in init takes 4 * (3 * 524288 + 1048576)
// bytes = 10 MiB, the same figure fitting_scale counts for scale 1.
u32 g_copy_words = 1u << 20;
u32 g_field_words = 1u << 19;
u32 g_tile = 8;
s32 g_tiles_per_row = 2048 / 8;
std::vector<u32> g_tile_count(16392), g_tile_fill(16392), g_touched(16400);
std::vector<u32> g_swizzle;
std::vector<u32> g_cache_copy;  // sized when a device starts
bool g_decode = true, g_rename = true;

WGPUBuffer g_vram = nullptr, g_tables = nullptr, g_clut = nullptr, g_scratch = nullptr, g_cache = nullptr,
           g_decoded = nullptr, g_readback = nullptr;
WGPUBuffer g_query_resolve = nullptr, g_query_read = nullptr;
WGPUQuerySet g_queries = nullptr;
WGPUBuffer g_data = nullptr, g_params = nullptr;
u64 g_data_size = 0, g_params_size = 0;
WGPUBindGroup g_group = nullptr;
WGPUBindGroupLayout g_layout = nullptr;
WGPUPipelineLayout g_pipeline_layout = nullptr;
WGPUComputePipeline g_pipelines[kPipelineKinds] = {};
WGPUComputePipeline g_raster_mip = nullptr;
// True means nobody has to wait for a background build, not that g_raster_mip exists. After a
// failed build, or with a shader that has no mipmap switch, this is true while the pipeline stays
// null.
bool g_raster_mip_ready = true;
Mode g_mode = kSoftware;

std::vector<u32> g_arena;
std::vector<u32> g_param_records;

std::FILE *g_profile_out = nullptr;
u64 g_profile_from = 0, g_profile_to = 0;
Bench g_bench;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Gives the precision for "%.*s". A view may carry the library's "zero-terminated" marker instead
// of a length, so that case is measured with strlen; a null view gives 0, which keeps printf from
// reading it.
int view_length(WGPUStringView v) {
    if (v.data == nullptr) return 0;
    return static_cast<int>(v.length == kWgpuStrlen ? std::strlen(v.data) : v.length);
}

// The background build of the mipmapped raster pipeline.
bool g_raster_mip_done = false;
std::mutex g_raster_mip_lock;
Clock::time_point g_raster_mip_start;
// Users of the shader module: start-up and the background build; the last one releases it.
std::atomic<int> g_module_users{0};
WGPUShaderModule g_module = nullptr;

// fetch_sub returns the count before the subtraction, so 1 marks the last user. With a background
// build the count goes 2, 1, 0, and the module is released by whichever of init and the build's
// callback finishes second.
void drop_module() {
    if (g_module_users.fetch_sub(1) == 1 && g_module != nullptr) {
        wgpu.ShaderModuleRelease(g_module);
        g_module = nullptr;
    }
}

// Serves both as the device's callback for errors that no scope caught and as the printer for
// pop_scope, which passes null for the device and user data.
void on_error(const WGPUDevice *, WGPUErrorType type, WGPUStringView message, void *, void *) {
    std::fprintf(stderr, "[gpu] error %d: %.*s\n", static_cast<int>(type), view_length(message), message.data);
}

const char *backend_name(WGPUBackendType type) {
    switch (type) {
    case WGPUBackendType_Vulkan: return "Vulkan";
    case WGPUBackendType_D3D12: return "Direct3D 12";
    case WGPUBackendType_Metal: return "Metal";
    default: return "other";
    }
}

// Releases what an unsuccessful open made.
void release_open(WGPUAdapter adapter) {
    // The adapter comes as a parameter because g_adapter is set only once a device has been
    // obtained. Objects go before the instance they came from.
    if (g_device != nullptr) wgpu.DeviceRelease(g_device);
    if (adapter != nullptr) wgpu.AdapterRelease(adapter);
    if (g_instance != nullptr) wgpu.InstanceRelease(g_instance);
    // A null g_device makes the next close_device return at once, so nothing released here is
    // released twice.
    g_device = nullptr;
    g_instance = nullptr;
}

// The limits the device is opened with: the adapter's, read once per open.
LimitsRoom g_limits;

// Opens instance, adapter and device on the Vulkan API.
bool open_backend(const char *name, bool accept_software) {
    WGPUInstanceDescriptor instance_desc{};
    g_instance = wgpu.CreateInstance(&instance_desc);
    if (g_instance == nullptr) {
        std::fprintf(stderr, "[gpu] %s: no instance\n", name);
        return false;
    }

    // The reply lives on this stack frame and the callback writes to it through userdata1, so the
    // function must not return before wait_for has seen done. A failed request still sets done and
    // leaves adapter null.
    struct AdapterReply {
        bool done = false;
        WGPUAdapter adapter = nullptr;
    } adapter_reply;
    WGPURequestAdapterOptions options{};
    options.featureLevel = WGPUFeatureLevel_Core;
    options.powerPreference = os::has_env("PS2_GPU_LOW_POWER") ? WGPUPowerPreference_LowPower
                                                                : WGPUPowerPreference_HighPerformance;
    options.forceFallbackAdapter = os::has_env("PS2_GPU_FALLBACK") ? 1 : 0;
    options.backendType = WGPUBackendType_Vulkan;
    WGPURequestAdapterCallbackInfo adapter_cb{};
    // In this mode the callback runs from event processing, which poll drives. Without the polling
    // in wait_for the reply would not arrive.
    adapter_cb.mode = WGPUCallbackMode_AllowProcessEvents;
    adapter_cb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void *u1, void *) {
        auto *reply = static_cast<AdapterReply *>(u1);
        if (status == WGPURequestAdapterStatus_Success) reply->adapter = adapter;
        reply->done = true;
    };
    adapter_cb.userdata1 = &adapter_reply;
    wgpu.InstanceRequestAdapter(g_instance, &options, adapter_cb);
    wait_for(adapter_reply.done);
    WGPUAdapter adapter = adapter_reply.adapter;
    if (adapter == nullptr) {
        std::fprintf(stderr, "[gpu] no adapter for %s\n", name);
        release_open(nullptr);
        return false;
    }

    WGPUAdapterInfo info{};
    if (wgpu.AdapterGetInfo(adapter, &info) == WGPUStatus_Success) {
        if (info.adapterType == WGPUAdapterType_CPU && !accept_software) {
            std::fprintf(stderr, "[gpu] %s has only a software adapter (%.*s): looking for a real graphics chip on another API first\n",
                         name, view_length(info.device), info.device.data);
            // The strings in info belong to the library, so they are freed only after the message
            // that prints them.
            wgpu.AdapterInfoFreeMembers(info);
            release_open(adapter);
            return false;
        }
        std::fprintf(stderr, "[gpu] %.*s (%.*s) on %s\n", view_length(info.device), info.device.data,
                     view_length(info.description), info.description.data, backend_name(info.backendType));
        wgpu.AdapterInfoFreeMembers(info);
    }

    // Cleared first so that a failed query cannot leave the figures of an adapter opened earlier.
    // A maximum of 0 then means "unknown", both for requiredLimits below and for the scale choice
    // in init.
    g_limits = LimitsRoom{};
    LimitsRoom required{};
    if (wgpu.AdapterGetLimits(adapter, &g_limits.limits) == WGPUStatus_Success) {
        // Every other limit is left undefined (the defaults): all ones.
        std::memset(&required, 0xFF, sizeof required);
        // The fill with ones also covered this pointer, which would otherwise send the library to
        // a bogus address.
        required.limits.nextInChain = nullptr;
        // These two limits are raised because WebGPU grants only its defaults unless asked. The
        // default storage binding of 128 MiB is less than the 160 MiB that fitting_scale counts
        // for scale 4.
        required.limits.maxStorageBufferBindingSize = g_limits.limits.maxStorageBufferBindingSize;
        required.limits.maxBufferSize = g_limits.limits.maxBufferSize;
    }
    const WGPUFeatureName timestamp = WGPUFeatureName_TimestampQuery;
    // A device request that names a feature the adapter lacks fails, so the feature is asked for
    // only when it is present.
    g_timestamps = wgpu.AdapterHasFeature(adapter, timestamp) != 0;

    struct DeviceReply {
        bool done = false;
        WGPUDevice device = nullptr;
    } device_reply;
    WGPUDeviceDescriptor device_desc{};
    device_desc.requiredFeatureCount = g_timestamps ? 1 : 0;
    device_desc.requiredFeatures = g_timestamps ? &timestamp : nullptr;
    // A zero maximum means the limits could not be read. The device is then requested with the
    // defaults instead of the unfilled structure.
    device_desc.requiredLimits = g_limits.limits.maxBufferSize != 0 ? &required.limits : nullptr;
    device_desc.uncapturedErrorCallbackInfo.callback = on_error;
    // Dawn rounds timestamps off unless told not to; busy times are measured from them.
    static const char *const kUnquantised[] = {"timestamp_quantization"};
    WGPUDawnTogglesDescriptor toggles{};
    toggles.chain.sType = WGPUSType_DawnTogglesDescriptor;
    toggles.disabledToggleCount = 1;
    toggles.disabledToggles = kUnquantised;
    // The toggle matters only for timestamp queries, so the chain is left off when there are none.
    if (g_timestamps) device_desc.nextInChain = &toggles.chain;
    WGPURequestDeviceCallbackInfo device_cb{};
    device_cb.mode = WGPUCallbackMode_AllowProcessEvents;
    device_cb.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void *u1, void *) {
        auto *reply = static_cast<DeviceReply *>(u1);
        if (status == WGPURequestDeviceStatus_Success)
            reply->device = device;
        else
            std::fprintf(stderr, "[gpu] device: %.*s\n", view_length(message), message.data);
        reply->done = true;
    };
    device_cb.userdata1 = &device_reply;
    wgpu.AdapterRequestDevice(adapter, &device_desc, device_cb);
    wait_for(device_reply.done);
    g_device = device_reply.device;
    if (g_device == nullptr) {
        std::fprintf(stderr, "[gpu] no device on %s\n", name);
        release_open(adapter);
        return false;
    }
    // Ownership passes to the global here, and close_device releases the adapter from now on. The
    // failure paths above hand the local one to release_open instead.
    g_adapter = adapter;
    // The library may leave a feature out of the device although it was asked for.
    g_timestamps = g_timestamps && wgpu.DeviceHasFeature(g_device, timestamp) != 0;
    return true;
}

// The program text: PS2_GS_SHADER's file when it can be read in full and is not empty.
std::string shader_file_text(bool &from_file) {
    // Stays false on every early return, which is how init tells "use the built-in shader" from a
    // text that was loaded.
    from_file = false;
    const std::string path = os::env("PS2_GS_SHADER");
    if (path.empty()) return {};
    std::FILE *file = os::open(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "[gpu] PS2_GS_SHADER: cannot read %s, using the built-in shader\n", path.c_str());
        return {};
    }
    std::string text;
    char piece[65536];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) text.append(piece, n);
    // The error flag must be read before fclose, after which the stream may not be used. A read
    // error also ends the loop above, so without this check a truncated program would be compiled.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || text.empty()) {
        std::fprintf(stderr, "[gpu] PS2_GS_SHADER: %s %s, using the built-in shader\n",
                     failed ? "cannot finish reading" : "empty file", path.c_str());
        return {};
    }
    std::fprintf(stderr, "[gpu] shader from %s (%zu bytes)\n", path.c_str(), text.size());
    from_file = true;
    return text;
}

// How many of the override constants SCALE, TILE, EXPLICIT_FMA, HAS_MIP, TEX_SS the text declares
// in a row from the first (SCALE is always passed).
int g_constants = 5;

// Fills all five entries whatever the shader declares; pipeline_desc passes on only the first
// g_constants of them, since naming an override that the module lacks makes pipeline creation
// fail. The order of the keys must therefore match the declared list in init. TEX_SS is 1 only
// when PS2_TEX_SS is exactly "1".
void make_constants(bool has_mip, WGPUConstantEntry (&out)[5]) {
    static const char *const keys[5] = {"SCALE", "TILE", "EXPLICIT_FMA", "HAS_MIP", "TEX_SS"};
    const double values[5] = {static_cast<double>(g_scale), static_cast<double>(g_tile), 0.0, has_mip ? 1.0 : 0.0,
                              os::env("PS2_TEX_SS") == "1" ? 1.0 : 0.0};
    for (int i = 0; i < 5; ++i) out[i] = WGPUConstantEntry{nullptr, sv(keys[i]), values[i]};
}

// The descriptor only points at the constants and the entry name, so the caller's array must still
// exist when the pipeline is created.
WGPUComputePipelineDescriptor pipeline_desc(WGPUShaderModule module, const char *entry, const WGPUConstantEntry *constants) {
    WGPUComputePipelineDescriptor desc{};
    desc.layout = g_pipeline_layout;
    desc.compute.module = module;
    desc.compute.entryPoint = sv(entry);
    desc.compute.constantCount = static_cast<size_t>(g_constants);
    desc.compute.constants = constants;
    return desc;
}

}  // namespace

// Closes the innermost error scope and waits for its verdict, so each call must pair with one
// DevicePushErrorScope. An error caught by a scope does not reach the device's own callback, which
// is why it is printed from here through on_error.
bool pop_scope() {
    struct Reply {
        bool done = false;
        bool ok = false;
    } reply;
    WGPUPopErrorScopeCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void *u1, void *) {
        auto *r = static_cast<Reply *>(u1);
        // The status says whether the pop itself worked and the type whether the scope caught
        // anything; both must be good.
        r->ok = status == WGPUPopErrorScopeStatus_Success && type == WGPUErrorType_NoError;
        if (status == WGPUPopErrorScopeStatus_Success && type != WGPUErrorType_NoError) on_error(nullptr, type, message, nullptr, nullptr);
        r->done = true;
    };
    cb.userdata1 = &reply;
    wgpu.DevicePopErrorScope(g_device, cb);
    wait_for(reply.done);
    return reply.ok;
}

namespace {

// Returns while the compilation is still running. The caller must already have counted the build
// as a user of g_module, because the callback ends by calling drop_module.
void start_raster_mip() {
    g_raster_mip_start = Clock::now();
    WGPUConstantEntry constants[5];
    make_constants(true, constants);
    const WGPUComputePipelineDescriptor desc = pipeline_desc(g_module, kEntryPoints[kRasterKind], constants);
    WGPUCreateComputePipelineAsyncCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPUCreatePipelineAsyncStatus status, WGPUComputePipeline pipeline, WGPUStringView message, void *, void *) {
        const bool ok = status == WGPUCreatePipelineAsyncStatus_Success && pipeline != nullptr;
        if (!ok && view_length(message) > 0)
            std::fprintf(stderr, "[gpu] mipmap draw program: %.*s\n", view_length(message), message.data);
        // A pipeline delivered along with a failure status is not kept, so it is released here.
        if (!ok && pipeline != nullptr) wgpu.ComputePipelineRelease(pipeline);
        g_raster_mip = ok ? pipeline : nullptr;
        std::fprintf(stderr, "[gpu] mipmap draw program %s in %.0f ms\n", ok ? "compiled" : "FAILED (levels are ignored)",
                     ms_since(g_raster_mip_start));
        // Set after g_raster_mip has been stored: a waiter goes on to use the pipeline as soon as
        // it sees this flag.
        g_raster_mip_done = true;
        drop_module();
    };
    wgpu.DeviceCreateComputePipelineAsync(g_device, &desc, cb);
}

}  // namespace

// ---- Settings ---------------------------------------------------------------------------------

u32 parse_scale(const std::string &text) {
    const int v = std::atoi(text.c_str());
    // atoi gives 0 for empty or non-numeric text, which means scale 1. Results stay within 1 to 4:
    // "0" gives 1, "3" gives 3, "9" gives 4, and a negative number gives 4 as well.
    if (v <= 0) return v < 0 ? 4 : 1;
    return v >= 4 ? 4 : static_cast<u32>(v);
}

u32 parse_tile(const std::string &text) {
    const int v = std::atoi(text.c_str());
    // Only 4, 8 and 16 are accepted. Anything else, such as "12" or empty text, falls back to 8.
    return v == 4 || v == 8 || v == 16 ? static_cast<u32>(v) : 8;
}

// Takes "vblank" or "vblank,repetitions". A vblank below 2 or unreadable text leaves the bench as
// constructed. Repetitions are held within 1 to 500: "300,0" gives 1, "300,9999" gives 500, and
// "300" alone keeps the default of Bench.
Bench parse_bench(const std::string &text) {
    Bench bench;
    unsigned long long vblank = 0, reps = 0;
    const int fields = std::sscanf(text.c_str(), "%llu,%llu", &vblank, &reps);
    if (fields >= 1 && vblank >= 2) {
        bench.on = true;
        bench.vblank = vblank;
        if (fields == 2) bench.repetitions = reps == 0 ? 1 : std::min<u64>(reps, 500);
    }
    return bench;
}

bool parse_profile(const std::string &text, u64 &from, u64 &to, std::string &file) {
    unsigned long long a = 0, b = 0;
    // The 511 in the format leaves room for the terminator. %s stops at white space, so a file
    // name with a blank in it is cut there.
    char name[512] = {};
    // All three fields are needed. On failure the outputs are left untouched, so init's zeros
    // survive.
    if (std::sscanf(text.c_str(), "%llu,%llu,%511s", &a, &b, name) != 3) return false;
    from = a;
    to = b;
    file = name;
    return true;
}

bool backend_asked(const std::string &text) {
    // The result only picks the wording of init's message, as Vulkan is opened either way. The
    // comparison ignores case, while the messages show the text as it was typed.
    const std::string value = lower(text);
    if (value == "vulkan") return true;
    if (value == "dx12" || value == "d3d12")
        std::fprintf(stderr, "[gpu] PS2_GPU_BACKEND=%s: Direct3D 12 does not exist on this system: ignored\n", text.c_str());
    else if (!value.empty())
        std::fprintf(stderr, "[gpu] PS2_GPU_BACKEND=%s is not vulkan, dx12 or d3d12: ignored\n", text.c_str());
    return false;
}

u32 fitting_scale(u32 wanted, u64 max_binding) {
    // Counts 10 MiB times the square of the scale. With a limit of 128 MiB and a wish for 4, 160
    // MiB is too much and 90 MiB fits, so the answer is 3. The search stops at 1 even if 10 MiB
    // exceeds the limit.
    u32 scale = wanted;
    while (scale > 1 && u64{10} * (u64{1} << 20) * scale * scale > max_binding) --scale;
    return scale;
}

// ---- Device helpers ---------------------------------------------------------------------------

void poll() {
    // Both handles are checked because wait_for already runs while the adapter is being requested,
    // before there is a device.
    if (g_device != nullptr) wgpu.DeviceTick(g_device);
    if (g_instance != nullptr) wgpu.InstanceProcessEvents(g_instance);
}

// The flag is taken by reference because a callback run inside poll changes it during the loop.
// The request that will set it must be issued before the call. The first poll comes before any
// sleep, so a reply that is ready costs no delay.
void wait_for(const bool &done) {
    poll();
    while (!done) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        poll();
    }
}

// The caller owns the result. No error scope is opened here, so unlike make_module this does not
// turn a validation error into a null return.
WGPUBuffer make_buffer(u64 size, WGPUBufferUsage usage) {
    WGPUBufferDescriptor desc{};
    desc.usage = usage;
    desc.size = size;
    return wgpu.DeviceCreateBuffer(g_device, &desc);
}

// Consumes the encoder: it is released here and must not be used or released by the caller
// afterwards.
void finish_and_submit(WGPUCommandEncoder encoder) {
    WGPUCommandBufferDescriptor buffer_desc{};
    WGPUCommandBuffer commands = wgpu.CommandEncoderFinish(encoder, &buffer_desc);
    wgpu.QueueSubmit(g_queue, 1, &commands);
    wgpu.CommandBufferRelease(commands);
    wgpu.CommandEncoderRelease(encoder);
}

// The offset applies to the source only; the data lands at the start of the destination. WebGPU
// wants both the offset and the byte count to be multiples of 4.
void copy_buffer(WGPUBuffer source, u64 offset, WGPUBuffer destination, u64 bytes) {
    WGPUCommandEncoderDescriptor encoder_desc{};
    WGPUCommandEncoder encoder = wgpu.DeviceCreateCommandEncoder(g_device, &encoder_desc);
    wgpu.CommandEncoderCopyBufferToBuffer(encoder, source, offset, destination, 0, bytes);
    finish_and_submit(encoder);
}

// Maps the buffer from its start for reading. The mapping completes only after submitted work that
// uses the buffer has finished, so this is also the wait for a preceding copy. On success the
// buffer stays mapped, and the caller must unmap it before the GPU may use it again.
bool map_and_wait(WGPUBuffer buffer, u64 bytes) {
    struct Reply {
        bool done = false;
        bool ok = false;
    } reply;
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void *u1, void *) {
        auto *r = static_cast<Reply *>(u1);
        if (status != WGPUMapAsyncStatus_Success) std::fprintf(stderr, "[gpu] map failed %d\n", static_cast<int>(status));
        r->ok = status == WGPUMapAsyncStatus_Success;
        r->done = true;
    };
    cb.userdata1 = &reply;
    wgpu.BufferMapAsync(buffer, WGPUMapMode_Read, 0, static_cast<size_t>(bytes), cb);
    wait_for(reply.done);
    return reply.ok;
}

namespace {
u32 g_slow_reads = 0;
}  // namespace

bool readback_log() {
    // The environment is looked at on the first call only; a later change has no effect.
    static const bool on = std::getenv("PS2_READBACK_LOG") != nullptr;
    return on;
}

// Counts reads of 10 ms or more and tells whether this one should be printed: the first 20, then
// each hundredth. The 20th is printed, the 21st is not, the 100th is.
bool note_slow_read(double ms) {
    if (ms < 10) return false;
    ++g_slow_reads;
    return g_slow_reads <= 20 || g_slow_reads % 100 == 0;
}

u32 slow_reads() { return g_slow_reads; }

// Blocks until the GPU has caught up, then copies the range at offset in source to the start of
// destination. It goes through the shared g_readback, so bytes may not exceed that buffer's 4 *
// g_copy_words. False means that destination was not written.
bool read_back(WGPUBuffer source, u64 bytes, void *destination, u64 offset) {
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    const Clock::time_point start = Clock::now();
    copy_buffer(source, offset, g_readback, bytes);
    const Clock::time_point submitted = Clock::now();
    if (!map_and_wait(g_readback, bytes)) return false;
    const Clock::time_point mapped_at = Clock::now();
    const void *mapped = wgpu.BufferGetConstMappedRange(g_readback, 0, static_cast<size_t>(bytes));
    if (mapped != nullptr) std::memcpy(destination, mapped, static_cast<size_t>(bytes));
    // Done even when no range was returned, since a buffer that is still mapped cannot be the
    // target of the next copy.
    wgpu.BufferUnmap(g_readback);
    if (readback_log()) {
        const double encode = ms(start, submitted);
        const double wait = ms(submitted, mapped_at);
        if (note_slow_read(encode + wait))
            std::fprintf(stderr, "[readback] sync frame %llu bytes %llu: encode/submit %.3f ms, map-wait %.3f ms, copy %.3f ms\n",
                         static_cast<unsigned long long>(ps2::frame_count()), static_cast<unsigned long long>(bytes),
                         encode, wait, ms(mapped_at, Clock::now()));
    }
    return mapped != nullptr;
}

// Makes the data and parameter buffers large enough for what g_arena and g_param_records hold now.
// A replaced buffer starts without the old contents, so uploads have to follow this call. They are
// not done here.
void ensure_capacity() {
    bool remade = false;
    // At least 16 bytes, so that an empty arena still yields a buffer that can be bound.
    const u64 data_need = std::max<u64>(16, u64{4} * g_arena.size());
    if (g_data_size < data_need) {
        if (g_data != nullptr) wgpu.BufferRelease(g_data);
        const u64 step = u64{4} << 20;
        // Rounds up to whole 4 MiB steps and at least doubles, to keep replacements rare. A need
        // of 9 MiB with 8 MiB held gives max(12, 16) = 16 MiB; the first call with an empty arena
        // gives 4 MiB.
        g_data_size = std::max((data_need + step - 1) / step * step, g_data_size * 2);
        g_data = make_buffer(g_data_size, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
        remade = true;
    }
    // The division and multiplication round down to whole records of kParamBytes. An empty list is
    // raised to one record below, because the uniform binding needs that much.
    u64 params_need = u64{4} * g_param_records.size() / kParamBytes * kParamBytes;
    if (params_need == 0) params_need = kParamBytes;
    if (g_params_size < params_need) {
        if (g_params != nullptr) wgpu.BufferRelease(g_params);
        g_params_size = std::max<u64>({g_params_size * 2, params_need, 65536});
        g_params = make_buffer(g_params_size, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
        remade = true;
    }
    // A bind group refers to particular buffers, so it has to be made anew whenever either one was
    // replaced. It is also made on the first call after a start-up, when g_group is null.
    if (!remade && g_group != nullptr) return;
    if (g_group != nullptr) wgpu.BindGroupRelease(g_group);
    g_group = make_bind_group(g_params, g_data);
}

WGPUBindGroup make_bind_group(WGPUBuffer params, WGPUBuffer data) {
    // The position in this list is the binding number. It must agree with the types array in init
    // and with the bindings in the shader.
    const WGPUBuffer buffers[8] = {g_vram, g_tables, params, data, g_clut, g_scratch, g_cache, g_decoded};
    WGPUBindGroupEntry entries[8] = {};
    for (u32 i = 0; i < 8; ++i) {
        entries[i].binding = i;
        entries[i].buffer = buffers[i];
        entries[i].offset = 0;
        // The parameter binding covers a single record, and a dynamic offset chooses which one at
        // dispatch. Bound at whole size, it would leave no room for any offset but 0.
        entries[i].size = i == 2 ? kParamBytes : kWgpuWholeSize;
    }
    WGPUBindGroupDescriptor desc{};
    desc.layout = g_layout;
    desc.entryCount = 8;
    desc.entries = entries;
    return wgpu.DeviceCreateBindGroup(g_device, &desc);
}

WGPUShaderModule make_module(const char *text, size_t length) {
    WGPUShaderSourceWGSL source{};
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    source.code = WGPUStringView{text, length};
    WGPUShaderModuleDescriptor desc{};
    desc.nextInChain = &source.chain;
    // The scope turns a validation error in the program text into a null return, after pop_scope
    // has printed it.
    wgpu.DevicePushErrorScope(g_device, WGPUErrorFilter_Validation);
    WGPUShaderModule module = wgpu.DeviceCreateShaderModule(g_device, &desc);
    if (pop_scope()) return module;
    // Creation can hand back an object even when validation failed, so it has to be released.
    if (module != nullptr) wgpu.ShaderModuleRelease(module);
    return nullptr;
}

// The blocking counterpart of start_raster_mip: it returns a pipeline that the caller owns, or
// null after the error has been printed.
WGPUComputePipeline build_pipeline(WGPUShaderModule module, const char *entry, bool has_mip) {
    WGPUConstantEntry constants[5];
    make_constants(has_mip, constants);
    const WGPUComputePipelineDescriptor desc = pipeline_desc(module, entry, constants);
    wgpu.DevicePushErrorScope(g_device, WGPUErrorFilter_Validation);
    WGPUComputePipeline pipeline = wgpu.DeviceCreateComputePipeline(g_device, &desc);
    if (pop_scope()) return pipeline;
    if (pipeline != nullptr) wgpu.ComputePipelineRelease(pipeline);
    return nullptr;
}

WGPUComputePipeline raster_mip_pipeline() {
    if (!g_raster_mip_ready) {
        std::lock_guard<std::mutex> hold(g_raster_mip_lock);
        if (!g_raster_mip_ready) {
            const Clock::time_point start = Clock::now();
            // The waiting itself drives the build's callback, through poll. This happens at most
            // for the first batch that needs the pipeline, and not at all once ready is set.
            wait_for(g_raster_mip_done);
            g_raster_mip_ready = true;
            std::fprintf(stderr, "[gpu] waited %.0f ms for the mipmap draw program\n", ms_since(start));
        }
    }
    // Without a mipmap pipeline the plain raster one, built with HAS_MIP at 0, stands in, so
    // drawing goes on with the levels ignored.
    return g_raster_mip != nullptr ? g_raster_mip : g_pipelines[kRasterKind];
}

// ---- Start-up ---------------------------------------------------------------------------------

void close_device() {
    // Makes the call harmless before the first start-up and after a failed open, since
    // release_open leaves g_device null.
    if (g_device == nullptr) return;
    // A background build is finished first, on the device it was made on.
    if (!g_raster_mip_ready && !g_raster_mip_done) wait_for(g_raster_mip_done);
    // Keeps a later raster_mip_pipeline from waiting for a build whose device is gone.
    g_raster_mip_ready = true;
    forget_present();
    if (g_pending.buffer != nullptr) wgpu.BufferRelease(g_pending.buffer);
    g_pending = PendingDownload{};
    for (PictureCopy &c : g_copies) {
        if (c.buffer != nullptr) wgpu.BufferRelease(c.buffer);
        c = PictureCopy{};
    }
    g_copy_order = 0;
    for (WGPUComputePipeline &p : g_pipelines) {
        if (p != nullptr) wgpu.ComputePipelineRelease(p);
        p = nullptr;
    }
    if (g_raster_mip != nullptr) wgpu.ComputePipelineRelease(g_raster_mip);
    g_raster_mip = nullptr;
    if (g_group != nullptr) wgpu.BindGroupRelease(g_group);
    g_group = nullptr;
    if (g_pipeline_layout != nullptr) wgpu.PipelineLayoutRelease(g_pipeline_layout);
    g_pipeline_layout = nullptr;
    if (g_layout != nullptr) wgpu.BindGroupLayoutRelease(g_layout);
    g_layout = nullptr;
    // Every buffer global of this file has to be listed here; one left out would keep its handle
    // after the device is closed.
    for (WGPUBuffer *b : {&g_vram, &g_tables, &g_clut, &g_scratch, &g_cache, &g_decoded, &g_readback, &g_query_resolve,
                          &g_query_read, &g_data, &g_params}) {
        if (*b != nullptr) wgpu.BufferRelease(*b);
        *b = nullptr;
    }
    // The sizes must go back to 0 together with the buffers. Otherwise ensure_capacity would find
    // enough room after the next start-up and bind null buffers.
    g_data_size = g_params_size = 0;
    if (g_queries != nullptr) wgpu.QuerySetRelease(g_queries);
    g_queries = nullptr;
    if (g_queue != nullptr) wgpu.QueueRelease(g_queue);
    g_queue = nullptr;
    wgpu.DeviceRelease(g_device);
    g_device = nullptr;
    if (g_adapter != nullptr) wgpu.AdapterRelease(g_adapter);
    g_adapter = nullptr;
    // The Vulkan loader unloads the drivers with the last instance; what they keep for the whole
    // process in their own data would then look lost to a leak check. They stay loaded instead.
    os::keep_libraries_loaded("libvulkan_");
    if (g_instance != nullptr) wgpu.InstanceRelease(g_instance);
    g_instance = nullptr;
}

// Also puts both mode variables back to software, which close_device leaves alone because init
// calls it in the middle of a restart.
void close() {
    close_device();
    g_mode = kSoftware;
    g_current_mode = kSoftware;
}

bool init(Mode mode) {
    // This and a failed library load return before close_device, so a device that is already open
    // stays as it is.
    if (mode == kSoftware) return false;
    if (!load_webgpu()) return false;
    // A device of an earlier start-up is closed with everything made on it.
    close_device();

    const bool asked = backend_asked(os::env("PS2_GPU_BACKEND"));
    // Vulkan is the one API here, so its software adapter (lavapipe) is taken at once.
    if (!open_backend("Vulkan", true)) return false;
    if (asked)
        std::fputs("[gpu] graphics API: Vulkan (asked for by PS2_GPU_BACKEND)\n", stderr);
    else
        std::fputs("[gpu] graphics API: Vulkan (the default on Linux; PS2_GPU_BACKEND=vulkan picks)\n", stderr);
    g_queue = wgpu.DeviceGetQueue(g_device);

    std::string profile_file;
    u64 from = 0, to = 0;
    if (parse_profile(os::env("PS2_GPU_PROFILE"), from, to, profile_file)) {
        g_profile_from = from;
        g_profile_to = to;
        g_profile_out = os::open(profile_file, "w");
    }
    g_bench = parse_bench(os::env("PS2_GPU_BENCH"));
    const u32 wanted = parse_scale(os::env("PS2_SCALE"));
    // A buffer bound whole must satisfy both limits, so the smaller one counts. If it is 0, the
    // limits could not be read and the wanted scale is used unchecked.
    const u64 max_binding = std::min<u64>(g_limits.limits.maxStorageBufferBindingSize, g_limits.limits.maxBufferSize);
    g_scale = max_binding != 0 ? fitting_scale(wanted, max_binding) : wanted;
    if (g_scale != wanted)
        std::fprintf(stderr, "[gpu] this graphics chip holds at most %llu MiB in one buffer: scale %u is used instead of %u\n",
                     static_cast<unsigned long long>(max_binding >> 20), g_scale, wanted);
    // Comes before the buffers below, whose sizes are taken from g_scale, g_field_words and
    // g_copy_words.
    set_tiling(g_scale, parse_tile(os::env("PS2_TILE")));

    const WGPUBufferUsage copy_both = WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst;
    // 4 MiB times the square of the scale, since both directions are scaled: 64 MiB at scale 4.
    g_vram = make_buffer(u64{0x400000} * g_scale * g_scale, WGPUBufferUsage_Storage | copy_both);
    build_tables();
    swizzle_tables(g_swizzle);
    if (!os::env("PS2_EXACT_SELFTEST").empty()) exact_selftest();
    // g_swizzle must be filled before this, because its length sets the buffer size; 4 converts
    // words to bytes.
    g_tables = make_buffer(u64{4} * g_swizzle.size(), WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
    wgpu.QueueWriteBuffer(g_queue, g_tables, 0, g_swizzle.data(), 4 * g_swizzle.size());
    g_clut = make_buffer(0x400000, WGPUBufferUsage_Storage | copy_both);
    g_scratch = make_buffer(u64{4} * (3 * u64{g_field_words} + g_copy_words), WGPUBufferUsage_Storage | copy_both);
    g_cache = make_buffer(0x1000000, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
    g_decoded = make_buffer(0x1000000, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);  // read back by tests
    // On unless the variable is set to something atoi reads as 0, which includes text that is not
    // a number. PS2_RENAME follows the same rule.
    g_decode = !os::has_env("PS2_DECODE") || std::atoi(os::env("PS2_DECODE").c_str()) != 0;
    g_rename = !os::has_env("PS2_RENAME") || std::atoi(os::env("PS2_RENAME").c_str()) != 0;
    // 0x400000 words are 16 MiB, the size of g_cache. Both start as zeros, since WebGPU clears new
    // buffers.
    g_cache_copy.assign(0x400000, 0);
    // WebGPU lets a buffer mapped for reading have no other use than copy destination, so results
    // are copied here instead of being written by a shader.
    g_readback = make_buffer(u64{4} * g_copy_words, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    // Read-backs without waiting and the present programs are made on first use, on this device.
    if (g_timestamps) {
        WGPUQuerySetDescriptor query_desc{};
        query_desc.type = WGPUQueryType_Timestamp;
        // Two timestamps of 8 bytes each, hence the 16-byte buffers. Queries are resolved into one
        // and copied to the other, because a resolve buffer cannot be mapped for reading.
        query_desc.count = 2;
        g_queries = wgpu.DeviceCreateQuerySet(g_device, &query_desc);
        g_query_resolve = make_buffer(16, WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
        g_query_read = make_buffer(16, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    }

    WGPUBindGroupLayoutEntry entries[8] = {};
    const WGPUBufferBindingType types[8] = {WGPUBufferBindingType_Storage,         WGPUBufferBindingType_ReadOnlyStorage,
                                            WGPUBufferBindingType_Uniform,         WGPUBufferBindingType_ReadOnlyStorage,
                                            WGPUBufferBindingType_Storage,         WGPUBufferBindingType_Storage,
                                            WGPUBufferBindingType_ReadOnlyStorage, WGPUBufferBindingType_Storage};
    for (u32 i = 0; i < 8; ++i) {
        entries[i].binding = i;
        entries[i].visibility = WGPUShaderStage_Compute;
        entries[i].buffer.type = types[i];
        // Binding 2 takes its offset at dispatch, so one bind group serves all the parameter
        // records in the buffer.
        entries[i].buffer.hasDynamicOffset = i == 2 ? 1 : 0;
        entries[i].buffer.minBindingSize = i == 2 ? kParamBytes : 0;
    }
    WGPUBindGroupLayoutDescriptor layout_desc{};
    layout_desc.entryCount = 8;
    layout_desc.entries = entries;
    g_layout = wgpu.DeviceCreateBindGroupLayout(g_device, &layout_desc);
    WGPUPipelineLayoutDescriptor pipeline_layout_desc{};
    pipeline_layout_desc.bindGroupLayoutCount = 1;
    pipeline_layout_desc.bindGroupLayouts = &g_layout;
    g_pipeline_layout = wgpu.DeviceCreatePipelineLayout(g_device, &pipeline_layout_desc);

    bool from_file = false;
    const std::string file_text = shader_file_text(from_file);
    const Clock::time_point start = Clock::now();
    const char *text = from_file ? file_text.c_str() : kGsShader;
    // The built-in text is passed with the "zero-terminated" marker; a file's text has its known
    // length. In the latter case text points into file_text, which must stay alive until the
    // module is made.
    const size_t length = from_file ? file_text.size() : kWgpuStrlen;
    g_constants = 5;
    bool has_mip = true;
    if (from_file) {
        // A plain search of the text: the spelling must match exactly, with one blank, and a
        // mention inside a comment counts too.
        const bool declared[4] = {file_text.find("override TILE") != std::string::npos,
                                  file_text.find("override EXPLICIT_FMA") != std::string::npos,
                                  file_text.find("override HAS_MIP") != std::string::npos,
                                  file_text.find("override TEX_SS") != std::string::npos};
        // Counts the unbroken run after SCALE. A text with TILE and TEX_SS but no EXPLICIT_FMA
        // gives 2, so TEX_SS is not passed and keeps the shader's own default.
        g_constants = 1;
        while (g_constants < 5 && declared[g_constants - 1]) ++g_constants;
        // Without this switch a second raster pipeline would be no different from the first, so
        // the background build is skipped.
        has_mip = declared[2];
    }

    g_raster_mip = nullptr;
    g_raster_mip_ready = true;
    g_raster_mip_done = false;
    g_module = make_module(text, length);
    if (g_module == nullptr) return false;
    // Start-up counts as the first user, which keeps the module alive through the loop below.
    g_module_users = 1;

    for (int kind = 0; kind < kPipelineKinds; ++kind) {
        g_pipelines[kind] = build_pipeline(g_module, kEntryPoints[kind], false);
        if (g_pipelines[kind] == nullptr) return false;
    }
    std::fprintf(stderr, "[gpu] %d shaders compiled in %.0f ms\n", kPipelineKinds, ms_since(start));
    // The mipmapped raster program is built in the background; batches that need it wait for it.
    if (has_mip) {
        // Raised before the build starts, so that start-up's own drop_module below cannot release
        // the module while the build still needs it.
        g_module_users = 2;
        g_raster_mip_ready = false;
        start_raster_mip();
    }
    drop_module();
    // Needs g_layout and the fixed buffers to exist, because it makes the first bind group from
    // them.
    ensure_capacity();
    // Set last, so this start-up selects its mode only once every step that can return false has
    // passed.
    g_mode = mode;
    g_current_mode = mode;
    return true;
}

}  // namespace ps2::gs::gpu
