// The upload, copy and CLUT-load kernels on the device (lavapipe), fed through the pre-operation
// queue: what they leave in the scaled GS memory and in the CLUT slots.
#include <numeric>

#include "gpu_env.hpp"
#include "upload_fixture.hpp"

namespace batch_test {
namespace {

using Settings = std::vector<std::pair<const char *, const char *>>;

// All samples of `count` GS words from `first` on (word-major).
std::vector<u32> samples_of(u32 first, u32 count) {
    const u32 n = g_scale * g_scale;
    std::vector<u32> out(u64{count} * n);
    EXPECT_TRUE(read_back(g_vram, 4 * out.size(), out.data(), u64{4} * first * n));
    return out;
}

void put_samples(u32 first, const std::vector<u32> &values) {
    wgpu.QueueWriteBuffer(g_queue, g_vram, u64{4} * first * g_scale * g_scale, values.data(), 4 * values.size());
}

// An 8-bit upload at scale 3 writes its byte into all nine samples and leaves the other three bytes
// of every word alone.
TEST_F(GpuUpload, EightBitPixelsReachEverySampleOnDevice) {
    std::string log;
    const Settings settings{{"PS2_SCALE", "3"}};
    GPU_TEST_START(log, settings);
    use_device();
    ASSERT_EQ(g_scale, 3u);
    // Block 0 of an 8-bit buffer 128 pixels wide holds its 16 x 16 pixels at (0, 0): words 0-63.
    std::vector<u32> before(64 * 9);
    for (u32 i = 0; i < before.size(); ++i) before[i] = 0x9E3779B9u * (i + 1);
    put_samples(0, before);
    // 5 x 3 pixels at (3, 2): words where some bytes change and others stay.
    std::vector<u8> pixels(5 * 3);
    std::iota(pixels.begin(), pixels.end(), u8{0xC1});
    begin(0, 2, kT8, 3, 2, 5, 3);
    send(pixels);
    flush();
    const std::vector<u32> after = samples_of(0, 64);

    // Each sample as the host model leaves it when the same pixels are written over it alone.
    int changed_words = 0;
    for (u32 k = 0; k < 9; ++k) {
        for (u32 w = 0; w < 64; ++w) std::memcpy(gs::memory() + 4 * w, &before[9 * w + k], 4);
        for (u32 i = 0; i < pixels.size(); ++i) gs::write_pixel(kT8, 0, 2, 3 + i % 5, 2 + i / 5, pixels[i]);
        for (u32 w = 0; w < 64; ++w) {
            u32 expected;
            std::memcpy(&expected, gs::memory() + 4 * w, 4);
            ASSERT_EQ(after[9 * w + k], expected) << "word " << w << " sample " << k;
            changed_words += k == 0 && expected != before[9 * w];
        }
    }
    EXPECT_GT(changed_words, 4);
}

// A depth buffer written back with the values a download read keeps its finer samples; one
// changed value rewrites all samples of its pixel and nothing else.
TEST_F(GpuUpload, ADepthBufferWrittenBackKeepsItsSamplesOnDevice) {
    std::string log;
    const Settings settings{{"PS2_SCALE", "2"}};
    GPU_TEST_START(log, settings);
    use_device();
    ASSERT_EQ(g_scale, 2u);
    // The 8 x 8 depth pixels at (0, 0) of a buffer at block 0 fill one block: 64 words from `first`.
    const u32 first = gs::pixel_block(kZ32, 0, 1, 0, 0) * 64;
    std::vector<u32> before(64 * 4);
    for (u32 i = 0; i < before.size(); ++i) before[i] = 0x01000000u * (i % 4 + 1) + 0x10u * (i / 4) + 7;
    put_samples(first, before);
    std::vector<u8> image(kMemoryBytes, 0xEE);
    ASSERT_TRUE(download(image.data(), 4 * first, 256));
    for (u32 w = 0; w < 64; ++w) ASSERT_EQ(reinterpret_cast<const u32 *>(image.data())[first + w], before[4 * w]);

    // The pixels in raster order as the download gave them, with (3, 5) changed.
    std::memcpy(gs::memory(), image.data(), kMemoryBytes);
    std::vector<u8> pixels(8 * 8 * 4);
    for (u32 i = 0; i < 64; ++i) {
        const u32 v = i == 5 * 8 + 3 ? 0xABCDEF01u : gs::read_pixel(kZ32, 0, 1, i % 8, i / 8);
        std::memcpy(pixels.data() + 4 * i, &v, 4);
    }
    gs::write_pixel(kZ32, 0, 1, 3, 5, 0xABCDEF01u);
    begin(0, 1, kZ32, 0, 0, 8, 8);
    send(pixels);
    flush();
    const std::vector<u32> after = samples_of(first, 64);
    int rewritten = 0;
    for (u32 w = 0; w < 64; ++w) {
        u32 host;
        std::memcpy(&host, gs::memory() + 4 * (first + w), 4);
        const bool changed = host != before[4 * w];
        rewritten += changed;
        for (u32 k = 0; k < 4; ++k)
            ASSERT_EQ(after[4 * w + k], changed ? 0xABCDEF01u : before[4 * w + k]) << "word " << w << " sample " << k;
    }
    EXPECT_EQ(rewritten, 1);
}

// Local copies sample by sample at scale 2: DIR = 1 mirrors A, B, C, D into D, C, B, A, and
// overlapping rectangles copy what the source held before.
TEST_F(GpuCopy, MirroredAndOverlappingCopiesOnDevice) {
    std::string log;
    const Settings settings{{"PS2_SCALE", "2"}};
    GPU_TEST_START(log, settings);
    use_device();
    // One 64 x 32 page of 32-bit pixels at block 0, every sample its own value.
    std::vector<u32> before(2048 * 4);
    for (u32 i = 0; i < before.size(); ++i) before[i] = 0x10000u + i;
    put_samples(0, before);
    auto word = [](u32 x, u32 y) { return gs::address32(0, 1, x, y) / 4; };
    auto copy = [&](u32 sx, u32 sy, u32 dx, u32 dy, u32 w, u32 h, u32 dir) {
        s.bitbltbuf = u64{0} | u64{1} << 16 | u64{kCt32} << 24 | u64{0} << 32 | u64{1} << 48 | u64{kCt32} << 56;
        s.trxpos = u64{sx} | u64{sy} << 16 | u64{dx} << 32 | u64{dy} << 48 | u64{dir} << 59;
        s.trxreg = u64{w} | u64{h} << 32;
        local_copy(s);
    };
    copy(0, 0, 10, 0, 4, 1, 1);
    copy(20, 4, 22, 5, 8, 8, 0);
    flush();
    const std::vector<u32> after = samples_of(0, 2048);
    for (u32 x = 0; x < 4; ++x)
        for (u32 k = 0; k < 4; ++k)
            EXPECT_EQ(after[4 * word(10 + x, 0) + k], before[4 * word(3 - x, 0) + k]) << x << " " << k;
    for (u32 y = 0; y < 8; ++y)
        for (u32 x = 0; x < 8; ++x)
            for (u32 k = 0; k < 4; ++k)
                ASSERT_EQ(after[4 * word(22 + x, 5 + y) + k], before[4 * word(20 + x, 4 + y) + k]) << x << "," << y;
    EXPECT_EQ(after[4 * word(20, 4)], before[4 * word(20, 4)]);  // outside the destination
}

// Two CLUT loads in one record list: the second starts from the first's slot and keeps what it
// does not load; a 256-entry load exchanges bits 3 and 4 of the index.
TEST_F(GpuClut, ChainedLoadsOnDevice) {
    std::string log;
    GPU_TEST_START(log);
    use_device();
    auto pixel_a = [](u32 x, u32 y) { return 0xA0000000u | y << 8 | x; };
    auto pixel_b = [](u32 x, u32 y) { return 0xB0000000u | y << 8 | x; };
    auto put = [&](u32 bp, u32 w, u32 h, auto pixel) {
        std::vector<u8> bytes(4 * w * h);
        for (u32 i = 0; i < w * h; ++i) {
            const u32 v = pixel(i % w, i / w);
            std::memcpy(bytes.data() + 4 * i, &v, 4);
        }
        begin(bp, 1, kCt32, 0, 0, w, h);
        send(bytes);
    };
    put(0x100, 16, 16, pixel_a);
    put(0x200, 8, 2, pixel_b);
    auto tex0 = [](u32 psm, u32 cbp, u32 csa) {
        return u64{psm} << 20 | u64{cbp} << 37 | u64{kCt32} << 51 | u64{csa} << 56 | u64{1} << 61;
    };
    load_clut(tex0(kT8, 0x100, 0), 0);
    load_clut(tex0(kT4, 0x200, 2), 0);
    ASSERT_EQ(g_clut_slot, 2u);
    flush();
    std::vector<u32> first(512), second(512);
    ASSERT_TRUE(read_back(g_clut, 2048, first.data(), 1 * 2048));
    ASSERT_TRUE(read_back(g_clut, 2048, second.data(), 2 * 2048));
    EXPECT_EQ(first[16], pixel_a(8, 0));
    EXPECT_EQ(first[8], pixel_a(0, 1));
    for (u32 t = 0; t < 256; ++t) {
        const u32 j = (t & 0xE7) | (t & 8) << 1 | (t >> 1 & 8);
        ASSERT_EQ(first[t], pixel_a(j & 15, j >> 4)) << t;
        ASSERT_EQ(second[t], t >= 32 && t < 48 ? pixel_b((t - 32) & 7, (t - 32) >> 3) : first[t]) << t;
    }
    for (u32 t = 256; t < 512; ++t) ASSERT_EQ(second[t], 0u) << t;
}

}  // namespace
}  // namespace batch_test
