// Reading the GPU's GS memory back: downloads into the host image of GS memory (one value per word,
// the first sample above scale 1), the displayed picture, and the GPU part of a save state (all
// samples and the current CLUT slot), with its restore. Everything first closes the open batch and submits the frame's work,
// so that what is read includes everything drawn so far. GS thread only.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "gpu/batch.hpp"
#include "gpu/upload.hpp"
#include "vblank.hpp"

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

// ---- Without waiting ---------------------------------------------------------------------------

PendingDownload g_pending;
PictureCopy g_copies[kPictureCopies];
u64 g_copy_order = 0;

namespace {

// Copies the mapped download out and returns it to idle.
void copy_out_download() {
    PendingDownload &p = g_pending;
    const void *mapped = wgpu.BufferGetConstMappedRange(p.buffer, 0, p.length);
    if (mapped != nullptr) std::memcpy(p.memory + p.offset, mapped, p.length);
    wgpu.BufferUnmap(p.buffer);
    p.active = false;
    p.mapped = false;
}

// A map-read buffer of at least `bytes` bytes in `buffer` (of `size` bytes): buffers only grow.
void ensure_read_buffer(WGPUBuffer &buffer, u64 &size, u64 bytes) {
    if (buffer != nullptr && size >= bytes) return;
    if (buffer != nullptr) wgpu.BufferRelease(buffer);
    buffer = make_buffer(bytes, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    size = bytes;
}

}  // namespace

bool download_async(u8 *memory, u32 offset, u32 len, u32 serial) {
    assert(offset % 4 == 0 && len % 4 == 0);
    if (len == 0 || u64{offset} + len > kMemoryBytes) return false;
    PendingDownload &p = g_pending;
    if (p.active) {
        if (!p.mapped) return false;
        copy_out_download();
    }
    ensure_read_buffer(p.buffer, p.size, len);
    image_handover();
    emit_all();
    const bool resolved = g_scale > 1;
    if (resolved) {
        const u32 record = push_params();
        params_of(record)[0] = offset / 4;
        push_command(kResolveKind, (len / 4 + 63) / 64, record);
    }
    submit(nullptr);
    copy_buffer(resolved ? g_scratch : g_vram, offset, p.buffer, len);
    p.memory = memory;
    p.offset = offset;
    p.length = len;
    p.serial = serial;
    p.active = true;
    p.mapped = false;
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void *, void *) {
        if (status == WGPUMapAsyncStatus_Success)
            g_pending.mapped = true;
        else
            g_pending.active = false;
    };
    wgpu.BufferMapAsync(p.buffer, WGPUMapMode_Read, 0, len, cb);
    return true;
}

bool finish_download(u32 serial) {
    PendingDownload &p = g_pending;
    if (!p.active || p.serial != serial) return false;
    const auto start = std::chrono::steady_clock::now();
    poll();
    while (p.active && !p.mapped) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        poll();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (note_slow_read(ms) && readback_log())
        std::fprintf(stderr, "[readback] async frame %llu serial %u bytes %u: wait %.3f ms\n",
                     static_cast<unsigned long long>(ps2::frame_count()), serial, p.length, ms);
    if (!p.active) return false;
    copy_out_download();
    return true;
}

void collect_download() {
    if (g_pending.active && g_pending.mapped) copy_out_download();
}

bool display_async(const DisplaySource &source, std::vector<u32> &pixels, u32 &width, u32 &height) {
    poll();
    // The newest finished picture, and every older finished one freed with it.
    PictureCopy *taken = nullptr;
    for (PictureCopy &c : g_copies)
        if (c.mapped && (taken == nullptr || c.order > taken->order)) taken = &c;
    bool result = false;
    if (taken != nullptr) {
        const u64 newest = taken->order;
        const u64 words = u64{taken->width} * taken->height;
        const void *mapped = wgpu.BufferGetConstMappedRange(taken->buffer, 0, 4 * words);
        if (mapped != nullptr) {
            pixels.resize(words);
            std::memcpy(pixels.data(), mapped, 4 * words);
            width = taken->width;
            height = taken->height;
            result = true;
        }
        for (PictureCopy &c : g_copies) {
            if (!c.mapped || c.order > newest) continue;
            wgpu.BufferUnmap(c.buffer);
            c.mapped = false;
            c.in_flight = false;
        }
    }
    PictureCopy *slot = nullptr;
    for (int i = kPictureCopies - 1; i >= 0 && slot == nullptr; --i)
        if (!g_copies[i].in_flight) slot = &g_copies[i];
    if (slot == nullptr) return result;
    // Drawn at the start of the scratch buffer, as display does: at most 2^20 console pixels.
    const DisplaySource shown = clip_to_area(source, kCopyPixels);
    const u32 w = g_scale * shown.width, h = g_scale * shown.height;
    const u64 bytes = u64{4} * w * h;
    if (bytes == 0) return result;
    ensure_read_buffer(slot->buffer, slot->size, bytes);
    image_handover();
    emit_all();
    push_display(shown, 0, display_params(shown, 0));
    submit(nullptr);
    copy_buffer(g_scratch, 0, slot->buffer, bytes);
    slot->in_flight = true;
    slot->mapped = false;
    slot->order = ++g_copy_order;
    slot->width = w;
    slot->height = h;
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void *u1, void *) {
        auto *c = static_cast<PictureCopy *>(u1);
        if (status == WGPUMapAsyncStatus_Success)
            c->mapped = true;
        else
            c->in_flight = false;
    };
    cb.userdata1 = slot;
    wgpu.BufferMapAsync(slot->buffer, WGPUMapMode_Read, 0, bytes, cb);
    return result;
}

bool display(const DisplaySource &source, std::vector<u32> &pixels, u32 &width, u32 &height) {
    image_handover();
    emit_all();
    g_last_shown = source;
    g_last_shown_valid = true;
    // The picture is drawn at word 0 of the scratch buffer and read back through the read-back
    // buffer: both hold 2^20 console pixels.
    const DisplaySource shown = clip_to_area(source, kCopyPixels);
    // A 32-bit picture copied into the shown 16-bit buffer is read from its own slot.
    const bool true_colour = true_color_shows(shown);
    if (!true_colour) push_display(shown, 0, display_params(shown, 0));
    submit(nullptr);
    const u32 w = g_scale * shown.width, h = g_scale * shown.height;
    const u64 from = true_colour ? u64{4} * true_color_slot_word() : 0;
    std::vector<u32> picture(u64{w} * h);
    if (!picture.empty() && !g_read_back(g_scratch, 4 * picture.size(), picture.data(), from)) return false;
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
