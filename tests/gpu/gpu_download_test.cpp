// GS memory on the device against the host's: the GS model in mode 1 sends the same seeded random
// uploads, local copies and CLUT loads to both, and what `download` reads back, the current CLUT
// slot and the decoded textures must equal what the host holds and the software rasteriser draws.
// Also the failed read-back and the runner's own dump of the demo's texture.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <unistd.h>

#include "gpu_env.hpp"
#include "runtime/run_kestrel.hpp"
#include "state.hpp"
#include "upload_fixture.hpp"

namespace batch_test {
namespace {

using Settings = std::vector<std::pair<const char *, const char *>>;

constexpr u32 kFormats[] = {kCt32, kCt24, kCt16, kCt16s, kT8, kT4, kT8h, kT4hl, kT4hh, kZ32, kZ24, kZ16, kZ16s};

// Starts the device at `scale` with the GS model drawing on both renderers (mode 1) over zeroed
// memory and CLUT on both sides.
#define START_BOTH(scale)                                         \
    std::string log;                                              \
    const Settings settings{{"PS2_SCALE", scale}};                \
    GPU_TEST_START(log, settings);                                \
    use_device();                                                 \
    g_mode = kBoth;                                               \
    g_current_mode = kBoth;                                       \
    std::memset(gs::memory(), 0, kMemoryBytes);                   \
    std::memset(gs::g_state.clut, 0, sizeof gs::g_state.clut)

u64 blit(u32 sbp, u32 sbw, u32 spsm, u32 dbp, u32 dbw, u32 dpsm) {
    return u64{sbp} | u64{sbw} << 16 | u64{spsm} << 24 | u64{dbp} << 32 | u64{dbw} << 48 | u64{dpsm} << 56;
}

// A host-to-local transfer through the GS model, its data in pieces of one to five quadwords or
// single HWREG doublewords.
void transfer(std::mt19937 &random, u32 dbp, u32 dbw, u32 psm, u32 x, u32 y, u32 w, u32 h, const std::vector<u8> &data) {
    gs::write(gs::kBitbltbuf, blit(0, 0, 0, dbp, dbw, psm));
    gs::write(gs::kTrxpos, u64{x} << 32 | u64{y} << 48);
    gs::write(gs::kTrxreg, u64{w} | u64{h} << 32);
    gs::write(gs::kTrxdir, 0);
    std::vector<u8> padded = data;
    padded.resize((padded.size() + 15) / 16 * 16, 0);
    for (size_t at = 0; at < padded.size();) {
        if (random() % 4 == 0) {
            u64 v;
            std::memcpy(&v, padded.data() + at, 8);
            gs::write_hwreg(v);
            at += 8;
            continue;
        }
        const u32 quadwords = std::min<u32>(1 + random() % 5, static_cast<u32>((padded.size() - at) / 16));
        if (quadwords == 0) {  // eight bytes left after a doubleword
            u64 v;
            std::memcpy(&v, padded.data() + at, 8);
            gs::write_hwreg(v);
            at += 8;
            continue;
        }
        gs::write_image(padded.data() + at, quadwords);
        at += 16u * quadwords;
    }
}

std::vector<u8> random_bytes(std::mt19937 &random, u64 n) {
    std::vector<u8> out(n);
    for (u8 &b : out) b = static_cast<u8>(random());
    return out;
}

// A coordinate anywhere, often near the 2048 wrap.
u32 coordinate(std::mt19937 &random) { return random() % 3 == 0 ? 2048 - 1 - random() % 24 : random() % 2048; }

// Seeded random uploads in every format, local copies with all four DIR values and CLUT loads of
// both storage modes, through the GS model.
void random_mix(std::mt19937 &random, int operations) {
    for (int i = 0; i < operations; ++i) {
        const u32 pick = random() % 10;
        // Buffers in the first 256 KiB, so that copies and CLUT loads mostly read what was uploaded.
        const u32 psm = kFormats[random() % std::size(kFormats)];
        const u32 bp = random() % 0x400, bw = 1 + random() % 10;
        if (pick < 6) {
            const u32 w = 1 + random() % 37, h = 1 + random() % 29;
            transfer(random, bp, bw, psm, coordinate(random), coordinate(random), w, h,
                     random_bytes(random, (u64{w} * h * gs::bits_per_pixel(psm) + 7) / 8));
        } else if (pick < 8) {
            const u32 w = 1 + random() % 33, h = 1 + random() % 21, dir = random() % 4;
            gs::write(gs::kBitbltbuf, blit(random() % 0x400, 1 + random() % 10, psm, bp, bw, psm));
            gs::write(gs::kTrxpos, u64{coordinate(random)} | u64{coordinate(random)} << 16 | u64{coordinate(random)} << 32 |
                                       u64{coordinate(random)} << 48 | u64{dir} << 59);
            gs::write(gs::kTrxreg, u64{w} | u64{h} << 32);
            gs::write(gs::kTrxdir, 2);
        } else {
            static constexpr u32 kClutFormats[] = {kCt32, kCt16, kCt16s};
            const u32 tpsm = random() % 2 ? kT8 : kT4, cpsm = kClutFormats[random() % 3];
            const u32 cbp = random() % 0x400, csm = random() % 2;
            const u32 cbw = 1 + random() % 4, cou = random() % 4, cov = random() % 64;
            // Mostly the colours are uploaded just before, as games do.
            if (random() % 4 != 0) {
                const u32 bytes = 256 * gs::bits_per_pixel(cpsm) / 8;
                if (csm == 0)
                    transfer(random, cbp, 1, cpsm, 0, 0, 16, 16, random_bytes(random, bytes));
                else
                    transfer(random, cbp, cbw, cpsm, cou * 16, cov, 256, 1, random_bytes(random, bytes));
            }
            gs::write(gs::kTexclut, u64{cbw} | u64{cou} << 6 | u64{cov} << 12);
            gs::write(gs::kTex0_1, u64{tpsm} << 20 | u64{cbp} << 37 | u64{cpsm} << 51 | u64{csm} << 55 |
                                       u64{random() % 32} << 56 | u64{1} << 61);
        }
    }
}

// GPU memory read with `download` against host memory: word for word (the first samples above
// scale 1); the current CLUT slot against the host's CLUT.
void expect_memory_matches_host() {
    flush();
    std::vector<u8> image(kMemoryBytes);
    ASSERT_TRUE(download(image.data(), 0, kMemoryBytes));
    const u32 *gpu = reinterpret_cast<const u32 *>(image.data());
    const u32 *host = reinterpret_cast<const u32 *>(gs::memory());
    u32 differing = 0, first = 0;
    for (u32 w = 0; w < kGsWords; ++w)
        if (gpu[w] != host[w] && differing++ == 0) first = w;
    EXPECT_EQ(differing, 0u) << "first at word 0x" << std::hex << first << ": GPU " << gpu[first] << " host " << host[first];
    EXPECT_GT(std::count_if(host, host + kGsWords, [](u32 w) { return w != 0; }), 5000) << "the mix wrote little";
    std::vector<u32> words, clut;
    u32 scale = 0;
    ASSERT_TRUE(read_state(words, scale, clut));
    EXPECT_EQ(scale, g_scale);
    ASSERT_EQ(words.size(), u64{g_scale} * g_scale << 20);
    ASSERT_EQ(clut.size(), 512u);
    for (u32 e = 0; e < 512; ++e) ASSERT_EQ(clut[e], gs::g_state.clut[e]) << "CLUT entry " << e;
    EXPECT_GT(std::count_if(clut.begin(), clut.end(), [](u32 e) { return e != 0; }), 16) << "the mix loaded little";
}

// A seeded random mix, then the comparison.
void mix_and_compare(u32 seed, int operations) {
    std::mt19937 random(seed);
    random_mix(random, operations);
    expect_memory_matches_host();
}

TEST_F(GpuDownload, MatchesHost) {
    START_BOTH("1");
    mix_and_compare(47, 150);

    // A read-back whose map fails: false, the host copy unchanged, the "[gs]" line once.
    std::vector<u8> before(gs::memory(), gs::memory() + kMemoryBytes);
    std::memset(gs::memory() + 0x2000, 0x77, 64);
    before.assign(gs::memory(), gs::memory() + kMemoryBytes);
    g_read_back = [](WGPUBuffer, u64, void *, u64) { return false; };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gs::download_from_gpu(0x2000, 64));
    EXPECT_FALSE(gs::download_from_gpu(0, kMemoryBytes));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[gs] a read-back of GS memory from the GPU failed; the game reads the last copy the host holds\n");
    EXPECT_EQ(gs::g_failed_downloads, 2u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), gs::memory()));
    testing::internal::CaptureStderr();
    gs::stats();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("\n[gs] read-backs of GS memory from the GPU that failed after the first: 1\n"), std::string::npos)
        << report;
    // The "gs" section of a save state refuses rather than store the stale copy.
    state::Writer refused, saved;
    EXPECT_THROW(gs::state(refused), std::runtime_error);
    g_read_back = read_back;
    EXPECT_NO_THROW(gs::state(saved));
}

TEST_F(GpuDownload, MatchesHostAtScale2) {
    START_BOTH("2");
    ASSERT_EQ(g_scale, 2u);
    mix_and_compare(4702, 100);

    // 16 bytes at 0x1000 are the first samples of words 0x400 to 0x403.
    std::vector<u32> samples(16);
    for (u32 i = 0; i < 16; ++i) samples[i] = 0xC0DE0000u + i;
    wgpu.QueueWriteBuffer(g_queue, g_vram, u64{0x400} * 4 * 4, samples.data(), 4 * samples.size());
    std::vector<u8> image(kMemoryBytes, 0);
    ASSERT_TRUE(download(image.data(), 0x1000, 16));
    const u32 *words = reinterpret_cast<const u32 *>(image.data() + 0x1000);
    EXPECT_EQ(std::vector<u32>(words, words + 4), (std::vector<u32>{0xC0DE0000u, 0xC0DE0004u, 0xC0DE0008u, 0xC0DE000Cu}));
    EXPECT_EQ(image[0xFFF], 0u);
    EXPECT_EQ(image[0x1010], 0u);
}

TEST_F(GpuDownload, MatchesHostAtScale3) {
    START_BOTH("3");
    ASSERT_EQ(g_scale, 3u);
    mix_and_compare(4703, 60);
}

// Every texture format decoded on the device equals the software rasteriser's conversion: a decal
// sprite draws each texel of a 32 x 32 texture 1:1 into a 32-bit frame on the host, with random
// TEXA values and a random CLUT (32 or 16 bits, both storage modes' start slots).
TEST_F(GpuDecode, MatchesTheSoftwareConversion) {
    START_BOTH("1");
    std::mt19937 random(4711);
    constexpr u32 kFrameBlock = 0x800, kTextureBlock = 0x1000, kClutBlock = 0x2000;
    gs::write(gs::kPrmodecont, 1);
    gs::write(gs::kFrame1, u64{kFrameBlock / 32} | u64{1} << 16 | u64{kCt32} << 24);
    gs::write(gs::kZbuf1, u64{1} << 32);
    gs::write(gs::kScissor1, u64{63} << 16 | u64{63} << 48);
    gs::write(gs::kXyoffset1, 0);
    gs::write(gs::kTest1, 0);
    gs::write(gs::kTex1_1, 0);
    gs::write(gs::kClamp1, 0);
    for (const u32 psm : kFormats) {
        SCOPED_TRACE(psm);
        for (int round = 0; round < 2; ++round) {
            const u32 ta0 = random() & 0xFF, ta1 = random() & 0xFF, aem = round;
            gs::write(gs::kTexa, u64{ta0} | u64{aem} << 15 | u64{ta1} << 32);
            std::vector<u8> texels = random_bytes(random, 32 * 32 * gs::bits_per_pixel(psm) / 8);
            // Some zero texels, for AEM.
            for (u32 i = 0; i < texels.size(); i += 7) texels[i] = 0;
            transfer(random, kTextureBlock, 2, psm, 0, 0, 32, 32, texels);
            const u32 cpsm = round == 0 ? kCt32 : kCt16;
            transfer(random, kClutBlock, 1, cpsm, 0, 0, 16, 16, random_bytes(random, 16 * 16 * gs::bits_per_pixel(cpsm) / 8));
            const u32 csa = random() % 32;
            gs::write(gs::kTex0_1, u64{kTextureBlock} | u64{2} << 14 | u64{psm} << 20 | u64{5} << 26 | u64{5} << 30 |
                                       u64{1} << 34 | u64{1} << 35 | u64{kClutBlock} << 37 | u64{cpsm} << 51 |
                                       u64{csa} << 56 | u64{1} << 61);
            gs::write(gs::kPrim, 6 | 1 << 4 | 1 << 8);
            gs::write(gs::kUv, 0);
            gs::write(gs::kXyz2, 0);
            gs::write(gs::kUv, u64{32 * 16} | u64{32 * 16} << 16);
            gs::write(gs::kXyz2, u64{32 * 16} | u64{32 * 16} << 16);
            ASSERT_GE(g_batch.setups.size(), u64{kSetupWords});
            const std::vector<u32> setup(g_batch.setups.end() - kSetupWords, g_batch.setups.end());
            flush();

            const u32 at = arena_alloc(kSetupWords + 1);
            std::copy(setup.begin(), setup.end(), g_arena.begin() + at);
            const u32 record = arena_alloc(kDecodeWords);
            const u32 words[] = {at, 0, 1024, 0};
            std::copy(std::begin(words), std::end(words), g_arena.begin() + record);
            const u32 p = push_params();
            params_of(p)[0] = record;
            params_of(p)[1] = 1;
            params_of(p)[2] = 1024;
            push_command(kDecodeKind, 1024 / 64, p);
            submit(nullptr);
            std::vector<u32> decoded(1024);
            ASSERT_TRUE(read_back(g_decoded, 4096, decoded.data(), 0));
            for (u32 y = 0; y < 32; ++y)
                for (u32 x = 0; x < 32; ++x)
                    ASSERT_EQ(decoded[y * 32 + x], gs::read_pixel(kCt32, kFrameBlock, 1, x, y))
                        << "texel " << x << "," << y << " round " << round;
        }
    }
}

// The demo's texture as the runner dumps it from GS memory: the same file whether the software
// renderer drew it into host memory or the GPU holds it (and is read back first).
TEST_F(GpuDownload, DemoTexture) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("kestrel-demo-texture-" + std::to_string(getpid()));
    fs::create_directories(folder);
    // The demo uploads an 8 x 8 texture of 4-bit texels at block 800 (0x320), buffer width 1.
    auto dump = [&](const char *renderer, const char *name) {
        const fs::path file = folder / name;
        const runner_test::Result r = runner_test::kestrel(
            {runner_test::kDemoElf}, {std::string("PS2_GS=") + renderer, "PS2_DUMP_VRAM=320,1,20,8,8," + file.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        std::ifstream in(file, std::ios::binary);
        return std::make_pair(std::string(std::istreambuf_iterator<char>(in), {}), r.err);
    };
    const auto [soft, soft_err] = dump("soft", "soft.ppm");
    const auto [gpu, gpu_err] = dump("gpu", "gpu.ppm");
    fs::remove_all(folder);
    if (gpu_err.find("no adapter") != std::string::npos && !gpu_test::in_ci()) GTEST_SKIP() << gpu_err;
    ASSERT_EQ(soft.substr(0, 11), "P6\n8 8\n255\n") << soft_err;
    EXPECT_TRUE(std::regex_search(gpu_err, std::regex(R"(\[gpu\] \d+ submits, dispatches: upload [1-9])")))
        << "the texture did not go through the GPU's uploads:\n" << gpu_err;
    EXPECT_EQ(gpu, soft) << gpu_err;
    EXPECT_EQ(gpu_err.find("[gs] a read-back"), std::string::npos) << gpu_err;
}

// Slow reads, synchronous and asynchronous alike, share one count: a read of 10 ms or more counts,
// and the first 20 of them and every 100th are the ones printed.
TEST(GpuSlowReads, TheFirstTwentyThenEveryHundredthArePrinted) {
    using ps2::gs::gpu::note_slow_read;
    using ps2::gs::gpu::slow_reads;
    const u32 before = slow_reads();
    EXPECT_FALSE(note_slow_read(9.99));
    EXPECT_EQ(slow_reads(), before);
    std::vector<u32> printed;
    for (u32 n = before + 1; n <= before + 300; ++n)
        if (note_slow_read(n % 2 ? 10.0 : 250.0)) printed.push_back(n);
    EXPECT_EQ(slow_reads(), before + 300);
    std::vector<u32> expected;
    for (u32 n = before + 1; n <= before + 300; ++n)
        if (n <= 20 || n % 100 == 0) expected.push_back(n);
    EXPECT_EQ(printed, expected);
}

}  // namespace
}  // namespace batch_test
