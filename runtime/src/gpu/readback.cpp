// Reading the GPU's GS memory back: downloads into the host image of GS memory (one value per word,
// the first sample above scale 1) and the GPU part of a save state (all samples and the current
// CLUT slot), with its restore. Everything first closes the open batch and submits the frame's work,
// so that what is read includes everything drawn so far. GS thread only.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "gpu/batch.hpp"
#include "gpu/upload.hpp"

namespace ps2::gs::gpu {

bool (*g_read_back)(WGPUBuffer source, u64 bytes, void *destination, u64 offset) = read_back;

namespace {

// Hands over the open transfer's waiting bytes, closes the batch and submits.
void settle() {
    image_handover();
    emit_all();
    submit(nullptr);
}

}  // namespace

bool download(u8 *memory, u32 offset, u32 len) {
    assert(offset % 4 == 0 && len % 4 == 0);
    if (u64{offset} + len > kMemoryBytes) return false;
    image_handover();
    emit_all();
    if (g_scale == 1) {
        submit(nullptr);
        return len == 0 || g_read_back(g_vram, len, memory + offset, offset);
    }
    // Above scale 1 the resolve kernel puts the first sample of each word into the scratch word of
    // the same number, which is read instead of the scaled memory.
    const u32 record = push_params();
    params_of(record)[0] = offset / 4;
    if (len >= 4) push_command(kResolveKind, (len / 4 + 63) / 64, record);
    submit(nullptr);
    return len == 0 || g_read_back(g_scratch, len, memory + offset, offset);
}

bool read_state(std::vector<u32> &words, u32 &scale, std::vector<u32> &clut) {
    settle();
    scale = g_scale;
    std::vector<u32> memory(u64{g_scale} * g_scale << 20);
    std::vector<u32> slot(kClutEntries);
    if (!g_read_back(g_vram, 4 * memory.size(), memory.data(), 0) ||
        !g_read_back(g_clut, 4 * slot.size(), slot.data(), u64{g_clut_slot} * kClutEntries * 4))
        return false;
    words = std::move(memory);
    clut = std::move(slot);
    return true;
}

void write_state(const std::vector<u32> &words, u32 scale, const std::vector<u32> &clut) {
    wait_idle();
    const u32 samples = g_scale * g_scale;
    std::fill(std::begin(g_rendered), std::end(g_rendered), g_scale > 1 && scale == g_scale ? 1 : 0);
    if (scale == g_scale && words.size() == u64{samples} << 20) {
        wgpu.QueueWriteBuffer(g_queue, g_vram, 0, words.data(), 4 * words.size());
    } else {
        // Another scale: every sample of a word takes the state's first sample of it.
        const u64 stride = u64{scale} * scale;
        std::vector<u32> image(u64{samples} << 20, 0);
        for (u64 w = 0; w < kGsWords && w * stride < words.size(); ++w)
            std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(w * samples), samples, words[w * stride]);
        wgpu.QueueWriteBuffer(g_queue, g_vram, 0, image.data(), 4 * image.size());
    }
    if (clut.size() >= kClutEntries)
        wgpu.QueueWriteBuffer(g_queue, g_clut, u64{g_clut_slot} * kClutEntries * 4, clut.data(), 4 * kClutEntries);
    wait_idle();
}

}  // namespace ps2::gs::gpu
