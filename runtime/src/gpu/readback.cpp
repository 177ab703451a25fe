// Reading the GPU's GS memory back: downloads into the host image of GS memory (one value per word,
// the first sample above scale 1), the displayed picture, and the GPU part of a save state (all
// samples and the current CLUT slot), with its restore. Everything first closes the open batch and submits the frame's work,
// so that what is read includes everything drawn so far. GS thread only.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>
#include <string>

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

bool display(const DisplaySource &source, std::vector<u32> &pixels, u32 &width, u32 &height) {
    image_handover();
    emit_all();
    g_last_shown = source;
    g_last_shown_valid = true;
    // The picture is drawn at word 0 of the scratch buffer and read back through the read-back
    // buffer: both hold 2^20 console pixels.
    const DisplaySource shown = clip_to_area(source, kCopyPixels);
    push_display(shown, 0, display_params(shown, 0));
    submit(nullptr);
    const u32 w = g_scale * shown.width, h = g_scale * shown.height;
    std::vector<u32> picture(u64{w} * h);
    if (!picture.empty() && !g_read_back(g_scratch, 4 * picture.size(), picture.data(), 0)) return false;
    pixels = std::move(picture);
    width = w;
    height = h;
    return true;
}

bool read_state(std::vector<u32> &words, u32 &scale, std::vector<u32> &clut) {
    settle();
    std::vector<u32> memory(u64{g_scale} * g_scale << 20);
    std::vector<u32> slot(kClutEntries);
    if (!g_read_back(g_vram, 4 * memory.size(), memory.data(), 0) ||
        !g_read_back(g_clut, 4 * slot.size(), slot.data(), u64{g_clut_slot} * kClutEntries * 4))
        throw std::runtime_error("GS memory could not be read back from the GPU");
    scale = g_scale;
    words = std::move(memory);
    clut = std::move(slot);
    return true;
}

void write_state(const std::vector<u32> &words, u32 scale, const std::vector<u32> &clut) {
    if (scale < 1 || scale > 4 || words.size() != (u64{scale} * scale << 20))
        throw std::runtime_error("the GPU memory of the state does not fit its scale " + std::to_string(scale));
    wait_idle();
    const u32 samples = g_scale * g_scale;
    std::fill(std::begin(g_rendered), std::end(g_rendered), g_scale > 1 && scale == g_scale ? 1 : 0);
    if (scale == g_scale) {
        wgpu.QueueWriteBuffer(g_queue, g_vram, 0, words.data(), 4 * words.size());
    } else {
        // Another scale: every sample of a word takes the state's first sample of it.
        const u64 stride = u64{scale} * scale;
        std::vector<u32> image(u64{samples} << 20);
        for (u64 w = 0; w < kGsWords; ++w)
            std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(w * samples), samples, words[w * stride]);
        wgpu.QueueWriteBuffer(g_queue, g_vram, 0, image.data(), 4 * image.size());
    }
    if (clut.size() >= kClutEntries)
        wgpu.QueueWriteBuffer(g_queue, g_clut, u64{g_clut_slot} * kClutEntries * 4, clut.data(), 4 * kClutEntries);
    wait_idle();
}

}  // namespace ps2::gs::gpu
