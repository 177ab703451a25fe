// The present programs: the picture program with its looks and the deinterlace blend, FSR's two
// passes (EASU into a texture of the letterbox size, RCAS onto the window), the overlay's rect
// program, the passes that draw them, and the FSR dump. GS thread only.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/batch.hpp"
#include "gpu/device.hpp"
#include "gpu/present.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "wide.hpp"

namespace ps2::gs::gpu {

// Builds the WebGPU pipelines, bind groups and textures that put a finished picture on the window,
// and encodes the passes that use them. make_present_programs has to run first: encode_present
// does nothing without g_blit and g_blit_group, and set_overlay hides the overlay without g_blit.
// With FSR on, encode_present draws into an intermediate texture it keeps at the letterbox size,
// then sharpens that onto the window; fsr_dump later reads the same texture. The handles are plain
// globals that nothing releases by itself, so forget_present drops them all before another device
// is used.
bool g_fsr = [] {
    const char *value = std::getenv("PS2_FSR");
    return value != nullptr && value[0] == '1';
}();

WGPURenderPipeline g_blit = nullptr;
WGPUBuffer g_blit_params = nullptr;
WGPUBindGroup g_blit_group = nullptr;
WGPUBindGroupLayout g_fsr_layout = nullptr;
WGPURenderPipeline g_fsr_easu = nullptr, g_fsr_rcas = nullptr, g_fsr_rcas_dump = nullptr;
WGPUTexture g_fsr_texture = nullptr;
WGPUTextureView g_fsr_view = nullptr;
WGPUBindGroup g_fsr_group = nullptr;
// The size g_fsr_texture was made with. 0 stands for no texture and never equals a wanted size,
// which is at least 1.
u32 g_fsr_width = 0, g_fsr_height = 0;
Overlay g_overlay;

namespace {

// Shared by the picture and EASU pipelines, which is why g_blit_group can be bound for either of
// them.
WGPUBindGroupLayout g_blit_layout = nullptr;

// A bind group layout of binding 0 (a read-only storage buffer, or a 2D float texture) and
// binding 1 (a uniform buffer), both seen by the fragment stage.
WGPUBindGroupLayout two_binding_layout(bool texture) {
    WGPUBindGroupLayoutEntry entries[2] = {};
    entries[0].binding = 0;
    entries[0].visibility = WGPUShaderStage_Fragment;
    // The entry starts zeroed and WebGPU takes a zeroed binding kind as not used, so exactly one
    // kind is filled in.
    if (texture) {
        entries[0].texture.sampleType = WGPUTextureSampleType_Float;
        entries[0].texture.viewDimension = WGPUTextureViewDimension_2D;
    } else {
        entries[0].buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
    }
    entries[1].binding = 1;
    entries[1].visibility = WGPUShaderStage_Fragment;
    entries[1].buffer.type = WGPUBufferBindingType_Uniform;
    WGPUBindGroupLayoutDescriptor desc{};
    desc.entryCount = 2;
    desc.entries = entries;
    return wgpu.DeviceCreateBindGroupLayout(g_device, &desc);
}

// A render pipeline drawing one triangle from `module` (entries "vs" and `fragment`) into one
// target of `format`; null (after the error is printed) when it cannot be made.
WGPURenderPipeline render_pipeline(WGPUShaderModule module, WGPUBindGroupLayout layout, const char *fragment,
                                   WGPUTextureFormat format, const WGPUBlendState *blend) {
    // A shader or layout that could not be made becomes a null pipeline here, so callers need to
    // test only the result.
    if (module == nullptr || layout == nullptr) return nullptr;
    WGPUPipelineLayoutDescriptor layout_desc{};
    layout_desc.bindGroupLayoutCount = 1;
    layout_desc.bindGroupLayouts = &layout;
    WGPUPipelineLayout pipeline_layout = wgpu.DeviceCreatePipelineLayout(g_device, &layout_desc);
    WGPUColorTargetState target{};
    target.format = format;
    target.blend = blend;
    target.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment_state{};
    fragment_state.module = module;
    fragment_state.entryPoint = sv(fragment);
    fragment_state.targetCount = 1;
    fragment_state.targets = &target;
    WGPURenderPipelineDescriptor desc{};
    desc.layout = pipeline_layout;
    desc.vertex.module = module;
    desc.vertex.entryPoint = sv("vs");
    desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    desc.primitive.frontFace = WGPUFrontFace_CCW;
    // With no culling, the winding of the triangle that the vertex shader makes does not matter.
    desc.primitive.cullMode = WGPUCullMode_None;
    desc.multisample.count = 1;
    desc.multisample.mask = 0xFFFFFFFF;
    desc.fragment = &fragment_state;
    // WebGPU can hand back a non-null handle to an invalid pipeline, so the result of the error
    // scope decides, not the pointer.
    wgpu.DevicePushErrorScope(g_device, WGPUErrorFilter_Validation);
    WGPURenderPipeline pipeline = wgpu.DeviceCreateRenderPipeline(g_device, &desc);
    const bool ok = pop_scope();
    // The pipeline holds its own reference to the layout, so this one is released whether or not
    // the creation worked.
    wgpu.PipelineLayoutRelease(pipeline_layout);
    if (ok) return pipeline;
    if (pipeline != nullptr) wgpu.RenderPipelineRelease(pipeline);
    return nullptr;
}

// The caller passes null for either `buffer` or `view`, to match the kind two_binding_layout was
// asked for. A group stays tied to the exact objects it was made with, so replacing a buffer or
// texture means making a new group.
WGPUBindGroup two_binding_group(WGPUBindGroupLayout layout, WGPUBuffer buffer, WGPUTextureView view,
                                WGPUBuffer uniform, u64 uniform_size) {
    WGPUBindGroupEntry entries[2] = {};
    entries[0].binding = 0;
    entries[0].buffer = buffer;
    entries[0].size = buffer != nullptr ? kWgpuWholeSize : 0;
    entries[0].textureView = view;
    entries[1].binding = 1;
    entries[1].buffer = uniform;
    entries[1].size = uniform_size;
    WGPUBindGroupDescriptor desc{};
    desc.layout = layout;
    desc.entryCount = 2;
    desc.entries = entries;
    return wgpu.DeviceCreateBindGroup(g_device, &desc);
}

WGPUTexture rgba_texture(u32 width, u32 height, WGPUTextureUsage usage) {
    WGPUTextureDescriptor desc{};
    desc.usage = usage;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = WGPUExtent3D{width, height, 1};
    desc.format = WGPUTextureFormat_RGBA8Unorm;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    return wgpu.DeviceCreateTexture(g_device, &desc);
}

// Clearing to opaque black is what colours the bars: the picture's viewport keeps its draw inside
// the letterbox, and the rest keeps the clear value.
WGPURenderPassEncoder begin_pass(WGPUCommandEncoder encoder, WGPUTextureView view) {
    WGPURenderPassColorAttachment color{};
    color.view = view;
    // A 2D view must leave the depth slice undefined; the zero from the initialiser would count as
    // a slice number and fail validation.
    color.depthSlice = kWgpuDepthSliceUndefined;
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = WGPUColor{0, 0, 0, 1};
    WGPURenderPassDescriptor desc{};
    desc.colorAttachmentCount = 1;
    desc.colorAttachments = &color;
    return wgpu.CommandEncoderBeginRenderPass(encoder, &desc);
}

void end_pass(WGPURenderPassEncoder pass) {
    wgpu.RenderPassEncoderEnd(pass);
    wgpu.RenderPassEncoderRelease(pass);
}

// No vertex buffer is bound, so the vertex shader has to supply the three positions itself. Where
// the triangle lands on the target is set by the viewport alone.
void draw(WGPURenderPassEncoder pass, WGPURenderPipeline pipeline, WGPUBindGroup group) {
    wgpu.RenderPassEncoderSetPipeline(pass, pipeline);
    wgpu.RenderPassEncoderSetBindGroup(pass, 0, group, 0, nullptr);
    wgpu.RenderPassEncoderDraw(pass, 3, 1, 0, 0);
}

// Drops only what depends on the letterbox size; the FSR pipelines and layout stay valid when
// encode_present makes the texture again.
void release_fsr_texture() {
    if (g_fsr_group != nullptr) wgpu.BindGroupRelease(g_fsr_group);
    if (g_fsr_view != nullptr) wgpu.TextureViewRelease(g_fsr_view);
    if (g_fsr_texture != nullptr) wgpu.TextureRelease(g_fsr_texture);
    g_fsr_group = nullptr;
    g_fsr_view = nullptr;
    g_fsr_texture = nullptr;
    g_fsr_width = g_fsr_height = 0;
}

}  // namespace

void forget_present() {
    // Everything here belongs to the device that is being replaced or closed.
    release_fsr_texture();
    Overlay &o = g_overlay;
    if (o.group != nullptr) wgpu.BindGroupRelease(o.group);
    if (o.pixels != nullptr) wgpu.BufferRelease(o.pixels);
    if (o.uniform != nullptr) wgpu.BufferRelease(o.uniform);
    if (o.pipeline != nullptr) wgpu.RenderPipelineRelease(o.pipeline);
    if (o.layout != nullptr) wgpu.BindGroupLayoutRelease(o.layout);
    // This also clears `size`. A stale size would make set_overlay believe its pixel buffer is
    // large enough and write into a null one.
    o = Overlay{};
    for (WGPURenderPipeline *p : {&g_blit, &g_fsr_easu, &g_fsr_rcas, &g_fsr_rcas_dump}) {
        if (*p != nullptr) wgpu.RenderPipelineRelease(*p);
        *p = nullptr;
    }
    if (g_blit_group != nullptr) wgpu.BindGroupRelease(g_blit_group);
    if (g_blit_params != nullptr) wgpu.BufferRelease(g_blit_params);
    for (WGPUBindGroupLayout *l : {&g_blit_layout, &g_fsr_layout}) {
        if (*l != nullptr) wgpu.BindGroupLayoutRelease(*l);
        *l = nullptr;
    }
    g_blit_group = nullptr;
    g_blit_params = nullptr;
    if (g_surface != nullptr) wgpu.SurfaceRelease(g_surface);
    g_surface = nullptr;
    g_surface_width = g_surface_height = 0;
    g_field = 0;
    g_have_previous = false;
    g_last_width = g_last_height = 0;
}

// Can be called again for another format: g_blit and the window's RCAS pipeline are tied to
// `format` and are rebuilt each time, while the layouts, the uniform, the group and the pipelines
// that draw into RGBA8Unorm are kept.
bool make_present_programs(WGPUTextureFormat format) {
    WGPUShaderModule blit_module = make_module(kBlitShader, kWgpuStrlen);
    if (g_blit_layout == nullptr) g_blit_layout = two_binding_layout(false);
    if (g_blit != nullptr) wgpu.RenderPipelineRelease(g_blit);
    g_blit = render_pipeline(blit_module, g_blit_layout, "fs", format, nullptr);
    if (g_fsr) {
        // EASU draws into the texture from rgba_texture, not onto the window, so a new window
        // format does not affect it.
        if (g_fsr_easu == nullptr)
            g_fsr_easu = render_pipeline(blit_module, g_blit_layout, "fs_easu", WGPUTextureFormat_RGBA8Unorm, nullptr);
        WGPUShaderModule rcas_module = make_module(kRcasShader, kWgpuStrlen);
        if (g_fsr_layout == nullptr) g_fsr_layout = two_binding_layout(true);
        if (g_fsr_rcas != nullptr) wgpu.RenderPipelineRelease(g_fsr_rcas);
        g_fsr_rcas = render_pipeline(rcas_module, g_fsr_layout, "fs", format, nullptr);
        // A pipeline is fixed to its target's format, so RCAS into the dump's RGBA8Unorm texture
        // needs a pipeline of its own.
        if (g_fsr_rcas_dump == nullptr && os::has_env("PS2_FSR_DUMP"))
            g_fsr_rcas_dump = render_pipeline(rcas_module, g_fsr_layout, "fs", WGPUTextureFormat_RGBA8Unorm, nullptr);
        if (rcas_module != nullptr) wgpu.ShaderModuleRelease(rcas_module);
        std::fprintf(stderr, "[gpu] FSR 1 (EASU + RCAS) %s\n",
                     g_fsr_easu != nullptr && g_fsr_rcas != nullptr ? "on" : "could not be set up: the picture look is used");
    }
    if (blit_module != nullptr) wgpu.ShaderModuleRelease(blit_module);
    // 32 bytes are the eight 4-byte words of BlitParams.
    if (g_blit_params == nullptr) g_blit_params = make_buffer(32, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    // The group binds g_scratch as it is at this moment, so the scratch buffer must exist before
    // the first call.
    if (g_blit_group == nullptr) g_blit_group = two_binding_group(g_blit_layout, g_scratch, nullptr, g_blit_params, 32);
    // A failed FSR pipeline does not fail the call, because encode_present then draws with g_blit.
    return g_blit != nullptr;
}

BlitParams g_blit_last{};

// The copy is kept even when there is no device to write to. A queue write takes effect ahead of
// work submitted after it, so this has to come before the submit of the passes that read the
// uniform.
void write_blit_params(const BlitParams &params) {
    g_blit_last = params;
    if (g_queue != nullptr && g_blit_params != nullptr) wgpu.QueueWriteBuffer(g_queue, g_blit_params, 0, &params, sizeof params);
}

void encode_present(WGPUCommandEncoder encoder, WGPUTextureView view) {
    if (g_blit == nullptr || g_blit_group == nullptr) return;
    const float W = static_cast<float>(g_surface_width), H = static_cast<float>(g_surface_height);
    const Letterbox box = letterbox(W, H, widescreen_now());
    WGPURenderPipeline picture = g_blit;
    WGPUBindGroup group = g_blit_group;
    if (g_fsr && g_fsr_easu != nullptr && g_fsr_rcas != nullptr) {
        // The truncated size can be 0, which is not a valid texture size: a 1 x 1 window at 4:3
        // gives a box 0.75 high, so out_height is 0 and v becomes 1.
        const u32 u = std::max<u32>(1, box.out_width), v = std::max<u32>(1, box.out_height);
        if (g_fsr_texture == nullptr || g_fsr_width != u || g_fsr_height != v) {
            release_fsr_texture();
            g_fsr_texture = rgba_texture(u, v, WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding |
                                                   WGPUTextureUsage_RenderAttachment);
            g_fsr_view = wgpu.TextureCreateView(g_fsr_texture, nullptr);
            // RCAS reads the same uniform as the picture program, so one write_blit_params serves
            // both passes.
            g_fsr_group = two_binding_group(g_fsr_layout, nullptr, g_fsr_view, g_blit_params, 32);
            g_fsr_width = u;
            g_fsr_height = v;
        }
        // EASU needs a pass that ends before the window's pass begins, since a texture cannot be
        // drawn into and sampled within one pass. No viewport is set, so it fills the whole
        // texture.
        WGPURenderPassEncoder easu = begin_pass(encoder, g_fsr_view);
        draw(easu, g_fsr_easu, g_blit_group);
        end_pass(easu);
        picture = g_fsr_rcas;
        group = g_fsr_group;
    }
    WGPURenderPassEncoder pass = begin_pass(encoder, view);
    // The pass is opened even for a box under one pixel, so the window is still cleared and the
    // overlay can still be drawn.
    if (box.width >= 1 && box.height >= 1) {
        wgpu.RenderPassEncoderSetViewport(pass, box.x, box.y, box.width, box.height, 0, 1);
        draw(pass, picture, group);
    }
    const Overlay &o = g_overlay;
    if (g_surface_width != 0 && g_surface_height != 0 && o.shown && o.group != nullptr) {
        // The overlay is cut to the window here rather than in set_overlay, so a stored overlay
        // still fits after the window shrinks. On a 1280 wide window, x = 1000 with width 400
        // gives a viewport 280 wide, and x = 1500 becomes 1279 with width 1. The zero test above
        // keeps the subtraction of 1 from wrapping.
        const u32 x = std::min(o.x, g_surface_width - 1), y = std::min(o.y, g_surface_height - 1);
        wgpu.RenderPassEncoderSetViewport(pass, static_cast<float>(x), static_cast<float>(y),
                                          static_cast<float>(std::min(g_surface_width - x, o.width)),
                                          static_cast<float>(std::min(g_surface_height - y, o.height)), 0, 1);
        draw(pass, o.pipeline, o.group);
    }
    end_pass(pass);
}

// Replaces the overlay's picture, or hides it when there is nothing to show; hiding keeps the
// pipeline and buffers for the next picture. `pixels` must hold width * height words without
// padding between rows.
void set_overlay(const u32 *pixels, u32 width, u32 height, u32 x, u32 y) {
    Overlay &o = g_overlay;
    // The picture program exists only with a surface (or a test's offscreen target).
    if (pixels == nullptr || width == 0 || height == 0 || g_blit == nullptr) {
        o.shown = false;
        return;
    }
    if (o.pipeline == nullptr) {
        WGPUShaderModule module = make_module(kRectShader, kWgpuStrlen);
        if (o.layout == nullptr) o.layout = two_binding_layout(false);
        // Colour is mixed by the source's alpha: 0.2 at alpha 0.5 over white gives 0.1 + 0.5 =
        // 0.6. Alpha uses factor One instead, so over an opaque window it stays 0.5 + 0.5 = 1.
        static const WGPUBlendState over = {
            {WGPUBlendOperation_Add, WGPUBlendFactor_SrcAlpha, WGPUBlendFactor_OneMinusSrcAlpha},
            {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha}};
        // The overlay is drawn in the window's own pass, so its pipeline must have that target's
        // format.
        o.pipeline = render_pipeline(module, o.layout, "fs", g_surface_format, &over);
        if (module != nullptr) wgpu.ShaderModuleRelease(module);
        // `shown` is still false on this path, as it is set only once a pipeline exists. The next
        // call tries again.
        if (o.pipeline == nullptr) {
            std::fputs("[gpu] cannot make the overlay's pipeline: the quick menu is not shown\n", stderr);
            return;
        }
        o.uniform = make_buffer(16, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    }
    // Widening before the multiplication keeps a large picture's byte count from wrapping at 32
    // bits.
    const u64 bytes = u64{width} * height * 4;
    // The buffer only grows, and starts at 1 MiB or more so that small pictures of changing size
    // reuse it. A 512 x 448 picture needs 917504 bytes and gets 1048576; 640 x 480 needs 1228800
    // and gets just that. The group refers to the old buffer, so both are replaced together.
    if (o.size < bytes) {
        if (o.group != nullptr) wgpu.BindGroupRelease(o.group);
        if (o.pixels != nullptr) wgpu.BufferRelease(o.pixels);
        o.size = std::max<u64>(bytes, u64{1} << 20);
        o.pixels = make_buffer(o.size, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
        o.group = two_binding_group(o.layout, o.pixels, nullptr, o.uniform, 16);
    }
    wgpu.QueueWriteBuffer(g_queue, o.pixels, 0, pixels, static_cast<size_t>(bytes));
    const u32 rect[4] = {x, y, width, height};
    wgpu.QueueWriteBuffer(g_queue, o.uniform, 0, rect, sizeof rect);
    o.x = x;
    o.y = y;
    o.width = width;
    o.height = height;
    o.shown = o.group != nullptr;
}

namespace {

// Writes a binary PPM from RGBA rows, dropping alpha because the format has only three channels. A
// file that cannot be opened is skipped without a message.
void write_ppm(const std::string &name, const u8 *rows, u32 width, u32 height, u32 row_pitch) {
    std::FILE *file = os::open(name, "wb");
    if (file == nullptr) return;
    std::fprintf(file, "P6\n%u %u\n255\n", width, height);
    std::string line(std::size_t{width} * 3, '\0');
    for (u32 y = 0; y < height; ++y) {
        // Rows are `row_pitch` bytes apart, which can be more than width * 4; the padding is never
        // read.
        const u8 *row = rows + std::size_t{y} * row_pitch;
        for (u32 x = 0; x < width; ++x) {
            line[3 * x] = static_cast<char>(row[4 * x]);
            line[3 * x + 1] = static_cast<char>(row[4 * x + 1]);
            line[3 * x + 2] = static_cast<char>(row[4 * x + 2]);
        }
        std::fwrite(line.data(), 1, line.size(), file);
    }
    std::fclose(file);
    std::fprintf(stderr, "[gpu] FSR dump: %s (%ux%u)\n", name.c_str(), width, height);
}

}  // namespace

// This only records the copy: the buffer has the data once the encoder's work is submitted and
// done. WebGPU wants `pitch` to be a multiple of 256.
void copy_texture(WGPUCommandEncoder encoder, WGPUTexture texture, WGPUBuffer buffer, u64 offset, u32 pitch, u32 width,
                  u32 height) {
    WGPUTexelCopyTextureInfo from{};
    from.texture = texture;
    from.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo to{};
    to.buffer = buffer;
    to.layout.offset = offset;
    to.layout.bytesPerRow = pitch;
    to.layout.rowsPerImage = height;
    const WGPUExtent3D extent{width, height, 1};
    wgpu.CommandEncoderCopyTextureToBuffer(encoder, &from, &to, &extent);
}

void fsr_dump() {
    static const std::string setting = os::env("PS2_FSR_DUMP");
    static u64 calls = 0;
    const std::size_t comma = setting.find(',');
    // Calls made before the FSR texture exists return here and are not counted.
    if (comma == std::string::npos || g_fsr_rcas_dump == nullptr || g_fsr_texture == nullptr) return;
    ++calls;
    // `calls` is at least 1 here, so a number that does not parse, which strtoull turns into 0,
    // never matches.
    if (calls != std::strtoull(setting.substr(0, comma).c_str(), nullptr, 10)) return;
    const std::string prefix = setting.substr(comma + 1);
    const u32 u = g_fsr_width, v = g_fsr_height;
    // Rounds a row up to the 256 bytes a texture copy needs: 1440 pixels are 5760 bytes and become
    // 23 * 256 = 5888.
    const u32 pitch = (u * 4 + 255) / 256 * 256;
    WGPUTexture texture = rgba_texture(u, v, WGPUTextureUsage_CopySrc | WGPUTextureUsage_RenderAttachment);
    WGPUTextureView view = wgpu.TextureCreateView(texture, nullptr);
    // One buffer holds both pictures, EASU at offset 0 and RCAS right after it at pitch * v.
    const u64 bytes = u64{2} * pitch * v;
    WGPUBuffer buffer = make_buffer(bytes, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    WGPUCommandEncoderDescriptor encoder_desc{};
    WGPUCommandEncoder encoder = wgpu.DeviceCreateCommandEncoder(g_device, &encoder_desc);
    WGPURenderPassEncoder pass = begin_pass(encoder, view);
    // RCAS is run again into a texture that allows copying out, so the dump does not depend on
    // what the window's texture permits.
    draw(pass, g_fsr_rcas_dump, g_fsr_group);
    end_pass(pass);
    copy_texture(encoder, g_fsr_texture, buffer, 0, pitch, u, v);
    copy_texture(encoder, texture, buffer, u64{pitch} * v, pitch, u, v);
    finish_and_submit(encoder);
    // Blocks until the GPU has finished the copies. If mapping fails no file is written, but the
    // objects below are still released.
    if (map_and_wait(buffer, bytes)) {
        const auto *mapped = static_cast<const u8 *>(wgpu.BufferGetConstMappedRange(buffer, 0, static_cast<size_t>(bytes)));
        if (mapped != nullptr) {
            write_ppm(prefix + "_easu.ppm", mapped, u, v, pitch);
            write_ppm(prefix + "_rcas.ppm", mapped + std::size_t{pitch} * v, u, v, pitch);
        }
        wgpu.BufferUnmap(buffer);
    }
    wgpu.BufferRelease(buffer);
    wgpu.TextureViewRelease(view);
    wgpu.TextureRelease(texture);
}

}  // namespace ps2::gs::gpu
