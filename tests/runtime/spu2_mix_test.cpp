// The SPU2's output batch: ADPCM decoding, voice playback and loops, envelopes and volume sweeps,
// master volumes, the reverb worked out by hand, and the WAV dumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/spu2_fixture.hpp"
#include "state.hpp"

namespace {

using namespace spu2_test;

using Spu2 = Chip;
using Adpcm = Chip;
using SpuEnvelope = Chip;
using SpuReverb = Chip;
using SpuWav = Chip;

// The 56 decoded samples of a core 0 voice (its block, then the block ahead), from its saved record.
std::vector<s16> decoded(int v) {
    state::Writer w;
    spu2::state(w);
    const u8 *record = w.buffer().data() + 8 + 4 + 0x200000 + 188 * v;
    std::vector<s16> samples(56);
    std::memcpy(samples.data(), record + 0x40, 56 * 2);
    return samples;
}

// The envelope of voice 1 per frame, over `count` batches: it plays a sample of -0x8000 at pitch 0,
// so its output ring holds -ENVX exactly. `at_batch(b)` runs before batch b.
template <class Before>
std::vector<s32> envelope(u16 adsr1, u16 adsr2, int count, Before at_batch) {
    flat_block(0x3000, 0, 8);
    voice_address(1, 0, 0x3000);
    voice(1, 0x6, adsr1);
    voice(1, 0x8, adsr2);
    key_on(2);
    std::vector<s32> env;
    for (int b = 0; b < count; ++b) {
        at_batch(b);
        const u64 t = run_batch();
        for (s16 v : ring(0, 2, t)) env.push_back(-v);
    }
    return env;
}

TEST_F(Adpcm, FiltersAndShifts) {
    // The history going into the block under test: 12288, then -8192 (filter 0, shift 0).
    std::vector<u8> first(28, 0);
    first[26] = 3;
    first[27] = 0xE;
    std::vector<u8> nibbles(28);
    for (u32 i = 0; i < 28; ++i) nibbles[i] = static_cast<u8>(i & 0xF);
    static const int kPairs[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
    for (int filter = 0; filter < 16; ++filter) {
        for (int shift = 0; shift < 16; ++shift) {
            block(0x3000, 0, first);
            block(0x3008, static_cast<u16>(filter << 4 | shift), nibbles);
            voice_address(0, 0, 0x3000);
            key_on(1);
            run_batch();
            const std::vector<s16> got = decoded(0);
            ASSERT_EQ(got[26], 12288);
            ASSERT_EQ(got[27], -8192);
            const int *pair = kPairs[std::min(filter, 4)];
            int h1 = -8192, h2 = 12288;
            for (u32 i = 0; i < 28; ++i) {
                const int n = static_cast<s16>(static_cast<u16>(nibbles[i] << 12)) >> shift;
                const int s = std::clamp(n + ((h1 * pair[0] + h2 * pair[1] + 32) >> 6), -0x8000, 0x7FFF);
                ASSERT_EQ(got[28 + i], s) << "filter " << filter << " shift " << shift << " sample " << i;
                h2 = h1;
                h1 = s;
            }
            if (filter == 1 && shift == 0) EXPECT_EQ(got[28], -7680);  // (-8192 x 60 + 32) >> 6
            if (filter == 0 && shift == 12) EXPECT_EQ(got[29], 1);     // 0x1000 >> 12
            if (filter == 9 && shift == 0) EXPECT_EQ(got[28], (-8192 * 122 + 12288 * -60 + 32) >> 6);
        }
    }
}

TEST_F(Adpcm, ClampsAtBothEnds) {
    struct Row {
        u8 history;  // nibble of the first block (filter 0)
        u8 nibble;   // of the second (filter 1)
        s16 first, second;
    };
    const Row rows[] = {{7, 7, 28672, 0x7FFF}, {8, 8, -32768, -0x8000}};
    for (const Row &r : rows) {
        flat_block(0x3000, 0, r.history);
        flat_block(0x3008, 0x10, r.nibble);
        voice_address(0, 0, 0x3000);
        key_on(1);
        run_batch();
        const std::vector<s16> got = decoded(0);
        EXPECT_EQ(got[0], r.first);
        EXPECT_EQ(got[28], r.second);
        EXPECT_EQ(got[55], r.second);
    }
}

TEST_F(Spu2, LoopEndsAndLoopStarts) {
    // Loop end without repeat: the end flag and silence in the frame that leaves the block; the
    // voice is off from then on.
    flat_block(0x13000, kLoopEnd, 8);
    play(1, 0x13000, 0x1000);
    u64 t = run_batch();
    std::vector<s16> v1 = ring(0, 2, t);
    EXPECT_NE(v1[26], 0);
    EXPECT_EQ(std::vector<s16>(v1.begin() + 27, v1.end()), std::vector<s16>(5, 0));
    EXPECT_EQ(get(0x340) & 2, 2u);
    t = run_batch();
    EXPECT_EQ(ring(0, 2, t), std::vector<s16>(32, 0));

    // With repeat it loops to LSAX and plays on.
    SetUp();
    flat_block(0x13000, kLoopStart | kLoopEnd | kRepeat, 8);
    play(1, 0x13000, 0x1000);
    for (int b = 0; b < 3; ++b) t = run_batch();
    EXPECT_NE(ring(0, 2, t)[31], 0);
    EXPECT_EQ(get(0x340) & 2, 2u);
    const u32 nax = voice_address_of(1, 8);
    EXPECT_TRUE(nax > 0x13000 && nax <= 0x13008) << std::hex << nax;

    // A loop start in a later block moves LSAX only while the game has not written it since the
    // key on.
    for (bool written : {false, true}) {
        SetUp();
        flat_block(0x3000, 0, 1);
        flat_block(0x3008, 0, 1);
        flat_block(0x3010, kLoopStart, 1);
        flat_block(0x3018, kLoopEnd | kRepeat, 1);
        play(0, 0x3000, 0);
        run_batch();
        if (written) voice_address(0, 4, 0x5000);
        voice(0, 0x4, 0x1000);
        run_batch();
        run_batch();
        EXPECT_EQ(voice_address_of(0, 4), written ? 0x5000u : 0x3010u) << written;
    }
}

TEST_F(Spu2, Pitch) {
    for (u32 b = 0; b < 64; ++b) flat_block(0x3000 + 8 * b, 0, static_cast<u8>(b));
    struct Row {
        u32 pitch;
        u32 nax;  // after one batch
    };
    // 0x1000: one sample a frame, 32 samples = one block and 4 samples (one word) of the next.
    // 0x3FFF and above: 32 x 0x3FFF = 4 blocks and 0xFFE0 / 0x1000 = 15 samples (3 words).
    const Row rows[] = {
        {0x1000, 0x3008 + 1 + 1}, {0x3FFF, 0x3020 + 3 + 1}, {0x4000, 0x3020 + 3 + 1}, {0xFFFF, 0x3020 + 3 + 1}};
    std::vector<std::vector<s16>> outs;
    for (const Row &r : rows) {
        SetUp();
        play(0, 0x3000, r.pitch);
        run_batch();
        EXPECT_EQ(voice_address_of(0, 8), r.nax) << std::hex << r.pitch;
        outs.push_back(out);
    }
    EXPECT_EQ(outs[2], outs[1]);
    EXPECT_EQ(outs[3], outs[1]);
}

TEST_F(Spu2, SinePlaysAtItsFrequency) {
    // 1 kHz at 48,000 samples a second: 7 periods in 12 blocks, looped.
    std::vector<s16> pcm(336);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<s16>(std::lround(20000 * std::sin(2 * M_PI * i / 48.0)));
    encode(0x3000, pcm, kLoopStart, kLoopEnd | kRepeat);
    play(0, 0x3000, 0x1000);
    for (int b = 0; b < 40; ++b) run_batch();
    const std::vector<s16> l = left(64, out.size() / 2);
    EXPECT_NEAR(frequency(l), 1000.0, 10.0);
    EXPECT_GT(*std::max_element(l.begin(), l.end()), 8000);  // at the sustain level of 0x3FFF
}

TEST_F(Spu2, MasterVolumes) {
    // Core 0's input at 0x4000 through BVOLL 0x7FFF (16383), then the master volume.
    struct Row {
        u16 mvoll;
        s16 expected;
    };
    const Row rows[] = {{0x8000, 16382}, {0xBFFF, 16382}, {0x3FFF, 16382}, {0x1000, 4095}, {0x4000, -16383}, {0, 0}};
    for (const Row &r : rows) {
        SetUp();
        for (u32 i = 0; i < 32; i += 2) iop::g_ram[0x1000 + i + 1] = 0x40;  // left only
        reg(0x1B0, 1);
        spu2::dma(0, 0x1000, 16, true, -1);
        master(0x00, r.mvoll);
        run_batch();
        EXPECT_EQ(out[0], r.expected) << std::hex << r.mvoll;
        EXPECT_EQ(out[1], 0);
    }
}

TEST_F(SpuEnvelope, PhaseChanges) {
    struct Row {
        const char *what;
        u16 adsr1, adsr2;
        int key_off_batch;
        int attack_end, decay_end, release_end;  // frames
    };
    const Row rows[] = {
        {"fastest linear attack", 0x0007, 0x1FC0, 1, 2, 3, 32},
        {"slow linear attack (7 every 2 frames)", 0x300F, 0x1FC0, 300, 9361, 9362, 9600},
        {"exponential attack: 4 times slower above 0x6000", 0x800F, 0x1FC0, 1, 5, 6, 32},
        {"decay to sustain level 14 (30720)", 0x004E, 0x1FC0, 1, 2, 5, 33},
        {"exponential release (halving)", 0x0007, 0x1FE0, 1, 2, 3, 45},
        {"slow linear release keeps the step counter", 0x0007, 0x1FCC, 1, 2, 3, 4126},
    };
    for (const Row &r : rows) {
        SetUp();
        const int batches = r.release_end / 32 + 2;
        const std::vector<s32> env = envelope(r.adsr1, r.adsr2, batches, [&](int b) {
            if (b == r.key_off_batch) key_off(2);
        });
        const s32 level = ((r.adsr1 & 0xF) + 1) * 0x800;
        int attack = -1, decay = -1, release = -1;
        for (int f = 0; f < static_cast<int>(env.size()); ++f) {
            if (attack < 0 && env[f] == 0x7FFF) attack = f;
            if (attack >= 0 && f > attack && decay < 0 && env[f] <= level) decay = f;
            if (release < 0 && f >= 32 * r.key_off_batch && env[f] == 0) release = f;
        }
        EXPECT_EQ(attack, r.attack_end) << r.what;
        EXPECT_EQ(decay, r.decay_end) << r.what;
        EXPECT_EQ(release, r.release_end) << r.what;
        if (release > 0) EXPECT_GT(env[release - 1], 0) << r.what;
        EXPECT_EQ(get(0x1A), 0u) << r.what;
    }
    // Decay: env - ceil(env / 32) per frame from 0x7FFF.
    SetUp();
    const std::vector<s32> env = envelope(0x004E, 0x1FC0, 1, [](int) {});
    EXPECT_EQ(std::vector<s32>(env.begin(), env.begin() + 6),
              (std::vector<s32>{14336, 28672, 32767, 31743, 30751, 29790}));
}

TEST_F(SpuEnvelope, VolumeSweeps) {
    struct Row {
        const char *what;
        u16 start;  // a plain volume first: the current volume is twice it
        u16 sweep;
        int batches;
        u32 volx;
    };
    const Row rows[] = {
        {"linear increase, 7 every 32 frames", 0, 0x8040, 3, 21},
        {"bit 12 changes nothing", 0, 0x9040, 3, 21},
        {"base 3 steps by 4", 0, 0x8043, 3, 12},
        {"linear decrease", 0x0400, 0xA040, 1, 2040},
        {"exponential decrease", 0x0400, 0xE040, 1, 2047},
        {"exponential increase below 0x6000", 0, 0xC040, 3, 21},
        {"exponential increase above 0x6000 waits 4 times longer", 0x3100, 0xC040, 3, 0x6200},
        {"... and then steps", 0x3100, 0xC040, 4, 0x6207},
        {"clamped at 0x7FFF", 0x3FFF, 0x8000, 1, 0x7FFF},
        {"clamped at 0", 0x0400, 0xA000, 1, 0},
    };
    for (int side = 0; side < 2; ++side) {
        for (const Row &r : rows) {
            SetUp();
            flat_block(0x3000, 0, 8);
            voice_address(0, 0, 0x3000);
            voice(0, 0x6, 0x000F);
            voice(0, 0x8, 0x1FC0);
            voice(0, 2 * side, r.start);
            EXPECT_EQ(get(0xC + 2 * side), static_cast<u32>(r.start) << 1) << r.what;
            voice(0, 2 * side, r.sweep);
            key_on(1);
            for (int b = 0; b < r.batches; ++b) run_batch();
            EXPECT_EQ(get(0xC + 2 * side), r.volx) << r.what << (side ? " (right)" : " (left)");
        }
    }
}

// Reverb registers: an address pair (high, low) and a coefficient of the master block.
void address(u32 off, u32 value) {
    reg(off, value >> 16);
    reg(off + 2, value & 0xFFFF);
}
void coefficient(u32 off, u16 value) { master(off - 0x3E0 + 0x10, value); }

// Core 0's wet left input: ADMA frames 0 and 1 of 4096 (4095 after BVOLL), the reverb on, its
// return and the master volume full.
void reverb_input() {
    iop::g_ram[0x1001] = 0x10;
    iop::g_ram[0x1003] = 0x10;
    reg(0x1B0, 1);
    spu2::dma(0, 0x1000, 2, true, -1);
    reg(0x198, 0x20);
    reg(0x19A, 0x80);
    master(0x04, 0x8000);
    master(0x00, 0x8000);
}

TEST_F(SpuReverb, OneStepWorkedByHand) {
    reverb_input();
    address(0x2E0, 0xF0000);     // ESA
    reg(0x33C, 0xF);             // EEA: 0x10000 words
    address(0x2E4, 0x80);        // dAPF1
    address(0x2E8, 0x80);        // dAPF2
    address(0x2EC, 0x100);       // IIR_DEST_A0
    address(0x2F4, 0x100);       // ACC_SRC_A0: reads what IIR_DEST_A0 just stored
    address(0x30C, 0x300);       // IIR_DEST_B0
    address(0x304, 0x400);       // IIR_SRC_A0
    address(0x32C, 0x500);       // MIX_DEST_A0
    address(0x334, 0x580);       // MIX_DEST_B0: its tap 0x580 - dAPF2 is MIX_DEST_A0
    coefficient(0x3E4, 0x4000);  // IIR_ALPHA
    coefficient(0x3E6, 0x7FFF);  // ACC_COEF_A
    coefficient(0x3F0, 0x4000);  // FB_ALPHA
    coefficient(0x3F2, 0x2000);  // FB_X
    coefficient(0x3F4, 0x4000);  // IN_COEF_L
    const u64 t = run_batch();
    ASSERT_EQ(t / 0x600, 16u);  // p of the first half-rate step
    const u16 *area = spu2::ram() + 0xF0000;
    // Step 0: Lin = 4095 x 0.5 = 2047; IIR: 2047 x 0.5 = 1023; ACC: 1023 x 0x7FFF = 1022;
    // MIX_DEST_A0 = 1022, then 1022 x 0.5 + 0 = 511; MIX_DEST_B0 = 511 - 1022 x 0.25 = 256;
    // Lout = 256 x 0.25 + 1022 = 1086.
    EXPECT_EQ(static_cast<s16>(area[0x100 + 16]), 1023);
    EXPECT_EQ(static_cast<s16>(area[0x300 + 16]), 1023);
    EXPECT_EQ(static_cast<s16>(area[0x500 + 16]), 1022);
    EXPECT_EQ(static_cast<s16>(area[0x580 + 16]), 256);
    // Step 1 (p = 17, no input): IIR 1023 - 512 = 511; ACC 510; MIX_DEST_A0 510, L 255;
    // MIX_DEST_B0 255 - 127 = 128; Lout = 32 + 510 = 542.
    EXPECT_EQ(static_cast<s16>(area[0x100 + 17]), 511);
    EXPECT_EQ(static_cast<s16>(area[0x580 + 17]), 128);
    // Reverb output: frame 0 (0 + 1086) / 2 = 543, frame 1 1086, frame 2 (1086 + 542) / 2 = 814;
    // out = dry + reverb x 0x7FFF, then the master 0x7FFF.
    EXPECT_EQ(out[0], 4636);  // 4095 + 542 = 4637
    EXPECT_EQ(out[2], 5179);  // 4095 + 1085 = 5180
    EXPECT_EQ(out[4], 812);   // 813
    EXPECT_EQ(out[1], 0);
    // The wet rings hold the wet sums.
    EXPECT_EQ(ring(0, 6, t)[0], 4095);
    EXPECT_EQ(ring(0, 6, t)[2], 0);
}

TEST_F(SpuReverb, AddressesWithHighWordsUseTheWholeValue) {
    reverb_input();
    coefficient(0x3F4, 0);    // no input into the reverb
    address(0x2E0, 0xF0003);  // a work area of 0xFFFD words: not a divisor of 2^32
    reg(0x33C, 0xF);
    const u64 size = 0xFFFD;
    const u64 acc = 0xFFFF0010, mix_a = 0xFFFFFF00, apf1 = 0x10, mix_b = 0x100, apf2 = 0xFFFF0020;
    address(0x2F4, static_cast<u32>(acc));
    address(0x32C, static_cast<u32>(mix_a));
    address(0x2E4, static_cast<u32>(apf1));
    address(0x334, static_cast<u32>(mix_b));
    address(0x2E8, static_cast<u32>(apf2));
    coefficient(0x3E6, 0x7FFF);  // ACC_COEF_A
    coefficient(0x3F2, 0x2000);  // FB_X; FB_ALPHA 0
    const u64 p = 16;
    u16 *area = spu2::ram() + 0xF0003;
    // The taps as the formulas give them, in 64 bits.
    const u64 acc_tap = (acc + p) % size;
    const u64 t_tap = (mix_a + size - apf1 % size + p) % size;
    const u64 u_tap = (mix_b + size - apf2 % size + p) % size;
    ASSERT_NE(static_cast<u32>(mix_a + size - apf1 % size + p) % size, t_tap) << "32 bits would wrap";
    area[acc_tap] = 0x2000;
    area[t_tap] = 0x0800;
    area[u_tap] = 0x1000;
    run_batch();
    // L = 0x2000 x 0x7FFF = 8191 into MIX_DEST_A0; L = t = 2048; MIX_DEST_B0 = 2048 - 4096 x 0.25;
    // Lout = 1024 x 0.25 + 4096 = 4352.
    EXPECT_EQ(static_cast<s16>(area[(mix_a + p) % size]), 8191);
    EXPECT_EQ(static_cast<s16>(area[(mix_b + p) % size]), 1024);
    EXPECT_EQ(out[2], 8445);  // (4095 + 4351) x 0x7FFF
}

TEST_F(SpuReverb, OffForASmallAreaOrBySetting) {
    auto run = [&](bool reverb, u32 esa, u32 eea) {
        SetUp();
        flat_block(0x3000, kLoopStart | kLoopEnd | kRepeat, 3);
        play(0, 0x3000, 0x1000);
        reg(0x18C, 1);  // voice 0 wet left too
        reg(0x198, 0x200);
        reg(0x19A, reverb ? 0x80 : 0);
        address(0x2E0, esa);
        reg(0x33C, eea);
        address(0x2EC, 0x10);
        address(0x2F4, 0x10);
        for (u32 off : {0x3E4u, 0x3E6u, 0x3F4u}) coefficient(off, 0x7000);
        master(0x04, 0x8000);
        const u64 t = run_batch();
        run_batch();
        return std::make_pair(out, ring(0, 6, t));
    };
    const auto dry = run(false, 0xF0000, 0xF);
    const auto wet = run(true, 0xF0000, 0xF);
    EXPECT_NE(wet.first, dry.first) << "the reverb adds to the sound";
    EXPECT_NE(wet.second, std::vector<s16>(32, 0));
    // ESA and EEA 63 words apart: no reverb output, the dry sound unchanged, the wet ring written.
    const auto small = run(true, 0xFFFC1, 0xF);
    EXPECT_EQ(small.first, dry.first);
    EXPECT_EQ(small.second, wet.second);
    // PS2_SPU2_REVERB=0: the wet masks are ignored and the wet rings stay zero.
    setenv("PS2_SPU2_REVERB", "0", 1);
    const auto off = run(true, 0xF0000, 0xF);
    unsetenv("PS2_SPU2_REVERB");
    EXPECT_EQ(off.first, dry.first);
    EXPECT_EQ(off.second, std::vector<s16>(32, 0));
}

std::vector<u8> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}
u32 u32_at(const std::vector<u8> &b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | u32(b[at + 3]) << 24;
}

std::string temp_path(const char *name) {
    return (std::filesystem::temp_directory_path() / ("kestrel-spu2-" + std::to_string(getpid()) + "-" + name))
        .string();
}

TEST_F(SpuWav, ChipDumpHoldsTheSinksFrames) {
    const std::string path = temp_path("chip.wav");
    setenv("PS2_DUMP_AUDIO", path.c_str(), 1);
    testing::internal::CaptureStderr();
    spu2::reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu2] writing the sound chip's output to " + path + "\n");
    flat_block(0x3000, kLoopStart | kLoopEnd | kRepeat, 3);
    play(0, 0x3000, 0x0955);
    for (int b = 0; b < 10; ++b) run_batch();
    testing::internal::CaptureStderr();
    spu2::dump_audio(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[spu2] wrote 320 samples (0.01 s) to " + path + "; the chip ran 0.01 s of emulated time\n");
    const std::vector<u8> b = file_bytes(path);
    ASSERT_EQ(b.size(), 44u + 320 * 4);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), 36u + 1280);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 24), 48000u);
    EXPECT_EQ(u32_at(b, 40), 1280u);
    std::vector<s16> frames(640);
    std::memcpy(frames.data(), b.data() + 44, 1280);
    EXPECT_EQ(frames, out);
    EXPECT_NE(out, std::vector<s16>(640, 0));
    std::filesystem::remove(path);
}

TEST_F(SpuWav, HeaderRewrittenEverySecondAndTheFrameCap) {
    const std::string path = temp_path("second.wav");
    setenv("PS2_DUMP_AUDIO", path.c_str(), 1);
    spu2::reset();
    get(0);
    run_to(1499 * 0x6000);
    EXPECT_EQ(u32_at(file_bytes(path), 40), 0u) << "not rewritten before 48,000 frames";
    run_batch();
    EXPECT_EQ(u32_at(file_bytes(path), 40), 192000u);
    EXPECT_EQ(u32_at(file_bytes(path), 4), 192036u);
    spu2::dump_audio(nullptr);

    // With a cap of 40 frames, whole batches go in while fewer frames than that are in the file.
    spu2::set_wav_frame_limit(40);
    kernel::g_events.clear();
    spu2::reset();
    get(0);
    for (int b = 0; b < 5; ++b) run_batch();
    spu2::dump_audio(nullptr);
    EXPECT_EQ(u32_at(file_bytes(path), 40), 64u * 4);
    EXPECT_EQ(file_bytes(path).size(), 44u + 64 * 4);
    std::filesystem::remove(path);
}

TEST_F(SpuWav, OutputDumpOnlyWithoutASoundDevice) {
    const std::string path = temp_path("out.wav");
    setenv("PS2_AUDIO_DUMP", path.c_str(), 1);
    // A sink is installed: the sound device takes the sound, no dump.
    testing::internal::CaptureStderr();
    spu2::reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The same file as the chip's dump: only that one.
    spu2::set_sink({});
    setenv("PS2_DUMP_AUDIO", path.c_str(), 1);
    testing::internal::CaptureStderr();
    spu2::reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu2] writing the sound chip's output to " + path + "\n");
    spu2::dump_audio(nullptr);
    unsetenv("PS2_DUMP_AUDIO");
    testing::internal::CaptureStderr();
    spu2::reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu2] writing the sound to " + path + " (no sound device)\n");
    get(0);
    for (int b = 0; b < 3; ++b) run_batch();
    testing::internal::CaptureStderr();
    spu2::dump_audio(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[spu2] wrote 96 samples (0.00 s) to " + path + "; the chip ran 0.00 s of emulated time\n");
    EXPECT_EQ(file_bytes(path).size(), 44u + 96 * 4);
    std::filesystem::remove(path);

    // A file that cannot be made is reported once, and the chip runs on.
    const std::string bad = "/nonexistent-kestrel-dir/out.wav";
    setenv("PS2_AUDIO_DUMP", bad.c_str(), 1);
    kernel::g_events.clear();
    testing::internal::CaptureStderr();
    spu2::reset();
    get(0);
    for (int b = 0; b < 3; ++b) run_batch();
    spu2::dump_audio(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu2] cannot write " + bad + "\n");
}

}  // namespace
