// An offscreen RGBA8 target for the present passes: pictures written straight into the picture slots
// of the scratch buffer, drawn through `submit` with the target's view, and read back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/batch.hpp"
#include "gpu/device.hpp"
#include "gpu/present.hpp"
#include "gpu_env.hpp"

namespace present_test {

using namespace ps2::gs::gpu;
using ps2::u32;
using ps2::u64;
using ps2::u8;

inline u32 rgba(u32 r, u32 g, u32 b, u32 a = 255) { return r | g << 8 | b << 16 | a << 24; }
inline u32 channel(u32 pixel, int c) { return (pixel >> (8 * c)) & 0xFF; }

// Starts the device and makes the present programs for an RGBA8 target.
#define PRESENT_START(log, ...)                                                                    \
    do {                                                                                           \
        GPU_TEST_START(log, ##__VA_ARGS__);                                                        \
        g_surface_format = WGPUTextureFormat_RGBA8Unorm;                                           \
        ASSERT_TRUE(make_present_programs(WGPUTextureFormat_RGBA8Unorm));                          \
    } while (0)

// Slot A and slot B of the picture area.
inline u32 slot(int which) { return g_copy_words + (which == 0 ? 0 : g_field_words); }

inline void put_picture(int which, const std::vector<u32> &words) {
    wgpu.QueueWriteBuffer(g_queue, g_scratch, u64{4} * slot(which), words.data(), words.size() * 4);
}

// A window of width x height: the present passes drawn into it through `submit`, read back as RGBA
// words row by row.
struct Target {
    u32 width, height;
    WGPUTexture texture = nullptr;
    WGPUTextureView view = nullptr;
    Target(u32 w, u32 h) : width(w), height(h) {
        WGPUTextureDescriptor desc{};
        desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
        desc.dimension = WGPUTextureDimension_2D;
        desc.size = WGPUExtent3D{w, h, 1};
        desc.format = WGPUTextureFormat_RGBA8Unorm;
        desc.mipLevelCount = 1;
        desc.sampleCount = 1;
        texture = wgpu.DeviceCreateTexture(g_device, &desc);
        view = wgpu.TextureCreateView(texture, nullptr);
    }
    ~Target() {
        wgpu.TextureViewRelease(view);
        wgpu.TextureRelease(texture);
    }
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;

    // Draws with the given uniform (its out size filled in from the letterbox) and reads back.
    std::vector<u32> draw(BlitParams params) {
        g_surface_width = width;
        g_surface_height = height;
        const Letterbox box = letterbox(static_cast<float>(width), static_cast<float>(height), false);
        params.out_width = box.out_width;
        params.out_height = box.out_height;
        write_blit_params(params);
        return submit_and_read();
    }
    std::vector<u32> submit_and_read() {
        g_surface_width = width;
        g_surface_height = height;
        submit(view);
        return read();
    }
    std::vector<u32> read() const {
        const u32 pitch = (width * 4 + 255) / 256 * 256;
        const u64 bytes = u64{pitch} * height;
        WGPUBuffer buffer = make_buffer(bytes, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
        WGPUCommandEncoderDescriptor encoder_desc{};
        WGPUCommandEncoder encoder = wgpu.DeviceCreateCommandEncoder(g_device, &encoder_desc);
        copy_texture(encoder, texture, buffer, 0, pitch, width, height);
        finish_and_submit(encoder);
        EXPECT_TRUE(map_and_wait(buffer, bytes));
        std::vector<u32> pixels(std::size_t{width} * height);
        const auto *mapped = static_cast<const u8 *>(wgpu.BufferGetConstMappedRange(buffer, 0, static_cast<size_t>(bytes)));
        if (mapped != nullptr)
            for (u32 y = 0; y < height; ++y) std::memcpy(&pixels[std::size_t{y} * width], mapped + u64{y} * pitch, width * 4);
        wgpu.BufferUnmap(buffer);
        wgpu.BufferRelease(buffer);
        return pixels;
    }
};

// The uniform of a picture of width x height in slot A (slot B the previous one) with a look.
inline BlitParams params(u32 width, u32 height, u32 options, bool blend = false) {
    BlitParams p{};
    p.width = width;
    p.height = height;
    p.current = slot(0);
    p.previous = slot(1);
    p.blend = blend ? 1 : 0;
    p.options = options;
    return p;
}

}  // namespace present_test
