// The GS program's shared helpers, run through small test entry points appended to its text, and
// compared with the host's own GS memory model.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/device.hpp"
#include "gpu_env.hpp"
#include "gs.hpp"

using namespace ps2::gs::gpu;
using ps2::u32;
using ps2::u64;

namespace {

// Runs the shader's shared helpers on the device through small compute kernels and checks the
// answers on the host. A test fills g_arena and g_param_records, gets a pipeline from its kernel's
// name and dispatches it once per chosen parameter record. Answers come back from the scratch
// buffer or, for pixel writes, from the scaled GS memory. The kernels and tests agree on word
// positions by plain numbers, such as format codes from data word 64 and bit cases from word 16,
// so an index changed on one side must change on the other.
const char *const kTestKernels = R"(
// ---- Test entry points ----
@compute @workgroup_size(64)
fn t_constants(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x != 0u) { return; }
    let c = array<u32, 20>(SETUP_WORDS, PRIM_WORDS, MIP_WORDS, FMT_WORDS, UPLOAD_WORDS, CLUT_LOAD_WORDS,
        DECODE_WORDS, TILE_RECORD_WORDS, PARAM_WORDS, CLUT_ENTRIES, CLUT_SLOTS, GS_WORDS, FIELD_WORDS,
        S_TF, S_FF, S_ZF, S_DIMX1, F_A_FROM_G, P_Z, P_EDGES);
    for (var i = 0u; i < 20u; i++) { scratch[i] = c[i]; }
    // Format records of (psm, 3, 4) for the codes listed from word 64 of data.
    for (var i = 0u; i < prm(0u); i++) {
        let f = make_fmt(data[64u + i], 3u, 4u);
        scratch[32u + i * 5u] = f.base;
        scratch[33u + i * 5u] = f.per_row;
        scratch[34u + i * 5u] = f.table;
        scratch[35u + i * 5u] = f.bits;
        scratch[36u + i * 5u] = f.mask;
    }
}

// One pixel per thread: (g mod width, g / width) gets a value made from its position.
@compute @workgroup_size(64)
fn t_write(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear(gid);
    if (g >= prm(3u) * prm(4u)) { return; }
    let x = g % prm(3u);
    let y = g / prm(3u);
    write_pixel_all(make_fmt(prm(0u), prm(1u), prm(2u)), x, y, x * 7u + y * 13u + prm(5u));
}

@compute @workgroup_size(64)
fn t_record(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x == 0u) { scratch[100u + prm(1u)] = prm(0u); }
}

// Case i: (offset, bit, count) at data word 16 + 3i, answers in scratch 200 + i (data) and 300 + i (cache).
@compute @workgroup_size(64)
fn t_bits(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= prm(0u)) { return; }
    let at = 16u + i * 3u;
    scratch[200u + i] = bits_at(data[at], data[at + 1u], data[at + 2u]);
    scratch[300u + i] = cache_bits_at(data[at], data[at + 1u], data[at + 2u]);
}
)";

// The module is compiled on the first call and kept for the whole process, so the tests share it
// and pay only for their own pipeline. A failed compile leaves it null: the caller gets null and
// has to stop, and the next call tries again.
WGPUComputePipeline kernel(const char *entry) {
    static WGPUShaderModule module = nullptr;
    static std::string text;
    if (module == nullptr) {
        text = std::string(kGsShader) + kTestKernels;
        module = make_module(text.c_str(), text.size());
    }
    return module == nullptr ? nullptr : build_pipeline(module, entry, false);
}

// Uploads the arena and the parameter records, then runs one dispatch per record index given.
void run(WGPUComputePipeline pipeline, u32 groups_x, u32 groups_y, const std::vector<u32> &records) {
    // Buffer writes made on the queue here take effect before the submission below, so the
    // dispatches see this arena and these records. An empty arena is skipped, which leaves the
    // data buffer as it was.
    ensure_capacity();
    if (!g_arena.empty()) wgpu.QueueWriteBuffer(g_queue, g_data, 0, g_arena.data(), g_arena.size() * 4);
    wgpu.QueueWriteBuffer(g_queue, g_params, 0, g_param_records.data(), g_param_records.size() * 4);
    WGPUCommandEncoderDescriptor encoder_desc{};
    WGPUCommandEncoder encoder = wgpu.DeviceCreateCommandEncoder(g_device, &encoder_desc);
    WGPUComputePassDescriptor pass_desc{};
    WGPUComputePassEncoder pass = wgpu.CommandEncoderBeginComputePass(encoder, &pass_desc);
    wgpu.ComputePassEncoderSetPipeline(pass, pipeline);
    for (const u32 record : records) {
        // The record is chosen by the bind group's dynamic offset, not by a new bind group.
        // kParamBytes has to match the kParamWords spacing that set_params uses, or a dispatch
        // would read the wrong record.
        const u32 offset = record * kParamBytes;
        wgpu.ComputePassEncoderSetBindGroup(pass, 0, g_group, 1, &offset);
        wgpu.ComputePassEncoderDispatchWorkgroups(pass, groups_x, groups_y, 1);
    }
    wgpu.ComputePassEncoderEnd(pass);
    wgpu.ComputePassEncoderRelease(pass);
    WGPUCommandBufferDescriptor buffer_desc{};
    WGPUCommandBuffer commands = wgpu.CommandEncoderFinish(encoder, &buffer_desc);
    wgpu.QueueSubmit(g_queue, 1, &commands);
    // Releasing only drops this handle; the submitted work still runs to its end.
    wgpu.CommandBufferRelease(commands);
    wgpu.CommandEncoderRelease(encoder);
}

// Takes positions in words and turns them into bytes for read_back. A failed read marks the test
// as failed but still returns count words, so callers can index the result.
std::vector<u32> scratch_words(u32 first, u32 count) {
    std::vector<u32> out(count, 0);
    EXPECT_TRUE(read_back(g_scratch, u64{count} * 4, out.data(), u64{first} * 4));
    return out;
}

// Replaces all earlier records. Each one starts at a multiple of kParamWords and its unnamed words
// are zero. A record must not list more than kParamWords words, since the surplus would land in
// the next record or past the end.
void set_params(std::initializer_list<std::initializer_list<u32>> records) {
    g_param_records.assign(records.size() * kParamWords, 0);
    size_t r = 0;
    for (const auto &record : records) {
        size_t i = 0;
        for (const u32 word : record) g_param_records[r * kParamWords + i++] = word;
        ++r;
    }
}

// Pixels written by one thread each on the GPU against the same writes on the host's GS memory,
// both starting from the same pattern; every sample of every word must equal the host's word.
void compare_writes(u32 scale) {
    // The cases run in this order with no reset between them, so both sides collect the same
    // history and are compared once at the end. In the last case block 16352 starts 2048 words
    // below the 4 MiB limit, exactly one 64 x 32 page, so the pixel at x = 64 wraps round to word
    // 0.
    const struct {
        const char *name;
        u32 psm, bp, bw, width, height;
    } cases[] = {
        {"24-bit keeps the top byte", ps2::gs::kCt24, 2048, 1, 64, 32},
        {"24-bit depth", ps2::gs::kZ24, 64, 1, 64, 32},
        {"16-bit halves", ps2::gs::kCt16s, 128, 1, 64, 64},
        {"8-bit bytes", ps2::gs::kT8, 256, 2, 128, 64},
        {"4-bit nibbles", ps2::gs::kT4, 512, 2, 128, 128},
        {"8-bit high byte", ps2::gs::kT8h, 1024, 1, 64, 32},
        {"4-bit high nibble", ps2::gs::kT4hh, 1024, 1, 64, 32},
        {"4-bit low high nibble", ps2::gs::kT4hl, 1024, 1, 64, 32},
        {"past 4 MiB wraps", ps2::gs::kCt32, 16352, 2, 128, 1},
    };
    ps2::gs::build_tables();
    ps2::u8 *host = ps2::gs::memory();
    std::vector<u32> start(kGsWords);
    // The product shifted right by 8 fills only the low 24 bits, so each word starts with top byte
    // 0xAA and a varied remainder. The last loop relies on that byte.
    for (u32 i = 0; i < kGsWords; ++i) start[i] = 0xAA000000u | (i * 0x9E3779B1u >> 8);
    std::memcpy(host, start.data(), start.size() * 4);
    std::vector<u32> samples(u64{kGsWords} * scale * scale);
    // Samples of one word lie side by side: at scale 2, samples 4 to 7 all start as word 1.
    for (u32 i = 0; i < samples.size(); ++i) samples[i] = start[i / (scale * scale)];
    wgpu.QueueWriteBuffer(g_queue, g_vram, 0, samples.data(), samples.size() * 4);

    const WGPUComputePipeline write = kernel("t_write");
    ASSERT_NE(write, nullptr);
    for (const auto &c : cases) {
        const u32 seed = c.psm * 31;
        for (u32 y = 0; y < c.height; ++y)
            for (u32 x = 0; x < c.width; ++x) ps2::gs::write_pixel(c.psm, c.bp, c.bw, x, y, x * 7 + y * 13 + seed);
        set_params({{c.psm, c.bp, c.bw, c.width, c.height, seed}});
        // One thread per pixel, 64 to a group, rounded up: 128 x 128 pixels need 256 groups.
        run(write, (c.width * c.height + 63) / 64, 1, {0});
    }
    std::vector<u32> back(samples.size());
    ASSERT_TRUE(read_back(g_vram, back.size() * 4, back.data(), 0));
    std::vector<u32> want(kGsWords);
    std::memcpy(want.data(), host, want.size() * 4);
    // Without these two checks, writes that did nothing on either side would still compare equal.
    EXPECT_NE(want, start) << "the host writes changed nothing";
    EXPECT_NE(want[0], start[0]) << "the wrapping row reaches word 0";
    u32 wrong = 0;
    // Stops after eight mismatches so that a broken helper does not flood the log.
    for (u32 i = 0; i < back.size() && wrong < 8; ++i) {
        if (back[i] != want[i / (scale * scale)]) {
            ++wrong;
            ADD_FAILURE() << std::hex << "word 0x" << i / (scale * scale) << " sample " << i % (scale * scale) << ": 0x"
                          << back[i] << ", the host has 0x" << want[i / (scale * scale)];
        }
    }
    // A 24-bit write leaves every top byte as it was (the page at block 2048).
    for (u32 i = 2048 * 64; i < 2048 * 64 + 64 * 32; ++i) {
        if ((want[i] >> 24) != 0xAA) {
            ADD_FAILURE() << "top byte of word " << i;
            break;
        }
    }
}

}  // namespace

TEST(GpuHelpers, ConstantsEqualTheHeader) {
    std::string log;
    GPU_TEST_START(log);
    const WGPUComputePipeline pipeline = kernel("t_constants");
    ASSERT_NE(pipeline, nullptr);
    const std::vector<u32> codes = {0x00, 0x01, 0x02, 0x0A, 0x13, 0x14, 0x1B, 0x24, 0x2C, 0x30, 0x31, 0x32, 0x3A, 0x3F};
    // The first 64 words are only padding, because the kernel reads its codes from word 64.
    g_arena.assign(64 + codes.size(), 0);
    std::copy(codes.begin(), codes.end(), g_arena.begin() + 64);
    set_params({{static_cast<u32>(codes.size())}});
    run(pipeline, 1, 1, {0});
    // Constants fill words 0 to 19 and the format records start at 32, five words each, so the
    // third code's record is words 42 to 46.
    const std::vector<u32> got = scratch_words(0, 32 + 5 * static_cast<u32>(codes.size()));
    // Must keep the order of the array in t_constants, as values are matched by position alone.
    const std::vector<u32> header = {kSetupWords, kPrimWords, kMipWords, kFmtWords, kUploadWords, kClutLoadWords,
                                     kDecodeWords, kTileRecordWords, kParamWords, kClutEntries, kClutSlots, kGsWords,
                                     kFieldWords, kSTf, kSFf, kSZf, kSDimx1, kFAFromG, kPZ, kPEdges};
    EXPECT_EQ(std::vector<u32>(got.begin(), got.begin() + 20), header);
    for (size_t i = 0; i < codes.size(); ++i) {
        u32 want[5];
        fmt_words(codes[i], 3, 4, want);
        EXPECT_EQ(std::vector<u32>(got.begin() + 32 + 5 * i, got.begin() + 37 + 5 * i), std::vector<u32>(want, want + 5))
            << std::hex << "psm 0x" << codes[i];
    }
}

TEST(GpuHelpers, PixelWritesMatchTheHostAtScale1) {
    std::string log;
    GPU_TEST_START(log);
    compare_writes(1);
}

TEST(GpuHelpers, PixelWritesMatchTheHostAtScale2) {
    std::string log;
    GPU_TEST_START(log, {{"PS2_SCALE", "2"}});
    // The argument has to equal the PS2_SCALE set above, since it sizes the upload and maps each
    // sample to its word.
    compare_writes(2);
}

TEST(GpuHelpers, RecordIStartsAtByte256TimesI) {
    std::string log;
    GPU_TEST_START(log);
    const WGPUComputePipeline pipeline = kernel("t_record");
    ASSERT_NE(pipeline, nullptr);
    set_params({{1000, 0}, {1001, 1}, {1002, 2}, {1003, 3}, {1004, 4}});
    // The shuffled order shows that the offset picks the record, not the dispatch's position: each
    // record carries its own value and its own slot, so the results still come out sorted.
    run(pipeline, 1, 1, {4, 2, 0, 3, 1});
    EXPECT_EQ(scratch_words(100, 5), (std::vector<u32>{1000, 1001, 1002, 1003, 1004}));
}

TEST(GpuHelpers, BitsJoinTwoWords) {
    std::string log;
    GPU_TEST_START(log);
    const WGPUComputePipeline pipeline = kernel("t_bits");
    ASSERT_NE(pipeline, nullptr);
    // Bits count from the low end of word 0 upwards. For offset 0, bit 28, count 8, the top nibble
    // 8 of word 0 becomes the low half and the low nibble 7 of word 1 the high half, giving 0x78.
    // Offset 1 with bit 60 starts at bit 28 of word 2, so a bit position may pass 31.
    const u32 stream[4] = {0x89ABCDEF, 0x01234567, 0xFEDCBA98, 0x76543210};
    // offset, bit, count -> value
    const struct {
        u32 offset, bit, count, want;
    } cases[] = {
        {0, 0, 32, 0x89ABCDEF},  {0, 4, 8, 0xDE},          {0, 28, 8, 0x78},  // straddles words 0 and 1
        {0, 16, 32, 0x456789AB}, {1, 60, 8, 0x0F}, {0, 32, 4, 0x7},
        {2, 31, 1, 0x1},         {0, 3, 1, 0x1},
    };
    // One group of 64 threads handles one case each, so the table can hold at most 64 cases
    // without more groups.
    const u32 n = sizeof cases / sizeof cases[0];
    g_arena.assign(16 + 3 * n, 0);
    std::copy(stream, stream + 4, g_arena.begin());
    for (u32 i = 0; i < n; ++i) {
        g_arena[16 + 3 * i] = cases[i].offset;
        g_arena[17 + 3 * i] = cases[i].bit;
        g_arena[18 + 3 * i] = cases[i].count;
    }
    // The cache buffer gets only the stream, written here because run uploads just the arena and
    // the records. The case list is read from the data buffer for both helpers.
    wgpu.QueueWriteBuffer(g_queue, g_cache, 0, stream, sizeof stream);
    set_params({{n}});
    run(pipeline, 1, 1, {0});
    const std::vector<u32> from_data = scratch_words(200, n), from_cache = scratch_words(300, n);
    for (u32 i = 0; i < n; ++i) {
        EXPECT_EQ(from_data[i], cases[i].want) << "case " << i;
        EXPECT_EQ(from_cache[i], cases[i].want) << "case " << i;
    }
}
