// What the tests of uploads, local copies, CLUT loads, decodes and downloads share: the batching
// fixture with a recording cache writer, transfers started through the GPU functions, and the
// suites (one fixture class each, shared by the host and the device tests).
#pragma once

#include <utility>
#include <vector>

#include "batch_fixture.hpp"
#include "gpu/upload.hpp"

namespace batch_test {

// Cache words as the fake writer saw them: (offset, count) per write.
inline std::vector<std::pair<u32, u32>> g_cache_writes;
// The cache writer that reaches the device, kept before any test puts the recorder in.
inline void (*const kQueueCacheWriter)(u32, const u32 *, u32) = g_write_cache;

class UploadTest : public BatchTest {
protected:
    void SetUp() override {
        BatchTest::SetUp();
        build_tables();
        g_cache_copy.assign(kCacheWords, 0);
        g_cache_writes.clear();
        g_write_cache = [](u32 offset, const u32 *, u32 count) { g_cache_writes.emplace_back(offset, count); };
        g_rename = g_decode = true;
        g_pre_reorder = true;
    }
    // Starts a host-to-local transfer of a w x h rectangle at (x, y).
    void begin(u32 dbp, u32 dbw, u32 psm, u32 x, u32 y, u32 w, u32 h) {
        s.bitbltbuf = u64{dbp} << 32 | u64{dbw} << 48 | u64{psm} << 56;
        s.trxpos = u64{x} << 32 | u64{y} << 48;
        s.trxreg = u64{w} | u64{h} << 32;
        image_begin(s);
    }
    void send(const std::vector<u8> &bytes) { image_data(bytes.data(), static_cast<u32>(bytes.size())); }
    void upload(u32 dbp, u32 dbw, u32 psm, u32 x, u32 y, u32 w, u32 h, u8 fill = 0x5A) {
        begin(dbp, dbw, psm, x, y, w, h);
        const u32 bpp = g_image.bpp;
        send(std::vector<u8>((u64{w} * h * bpp + 7) / 8, fill));
    }
    std::vector<u32> kinds() const {
        std::vector<u32> out;
        for (const Command &c : g_commands) out.push_back(c.kind);
        return out;
    }
    // After the device has started: real submissions and cache writes, the batching made new.
    void use_device() {
        g_seam = kWebGpuSeam;
        g_write_cache = kQueueCacheWriter;
        reset_batching();
    }
    void textured_sprite(u32 tbp) {
        ctx().tex0 = tex0_reg(tbp, 1, kCt32, 4, 4);
        changed();
        sprite(0, 0, 16, 16, 0, 0, 16, 16);
    }
};

class GpuUpload : public UploadTest {};
class GpuCopy : public UploadTest {};
class GpuClut : public UploadTest {};
class GpuPreOps : public UploadTest {};
class GpuUploadCache : public UploadTest {};
class GpuDecode : public UploadTest {};
class GpuDownload : public UploadTest {};

}  // namespace batch_test
