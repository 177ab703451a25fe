// The frame digest is part of the recording format: its vectors, and the digest against a
// reference written as plain loops over the machine's bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "clock.hpp"
#include "ps2/cpu.hpp"
#include "ps2/memory.hpp"
#include "quick.hpp"
#include "vblank.hpp"

namespace {

using ps2::u64;
constexpr u64 K = 0x9E3779B97F4A7C15ull;

// The reference: words put together byte by byte, each step written out.
u64 ref_mix(u64 a, u64 b) {
    u64 x = (a ^ b) * K;
    return x ^ (x >> 29);
}

u64 ref_hash(const std::uint8_t *p, u64 n) {
    u64 lanes[4] = {1, 2, 3, 4};
    u64 blocks = n / 32;
    for (u64 b = 0; b < blocks; ++b) {
        for (int i = 0; i < 4; ++i) {
            u64 w = 0;
            for (int k = 7; k >= 0; --k) w = (w << 8) | p[b * 32 + i * 8 + k];
            lanes[i] = (lanes[i] ^ w) * K;
            lanes[i] = lanes[i] ^ (lanes[i] >> 31);
        }
    }
    u64 h = n;
    for (u64 i = blocks * 32; i < n; ++i) h = ref_mix(h, p[i]);
    for (int i = 0; i < 4; ++i) h = ref_mix(h, lanes[i]);
    return h;
}

// The tests that look at the machine fill it with random bytes first.
class FrameDigest : public ::testing::Test {
protected:
    static void fill_machine() {
        std::mt19937_64 random(1234);
        for (std::size_t i = 0; i < ps2::kRamSize; i += 8) {
            const u64 v = random();
            std::memcpy(ps2::g_ram + i, &v, 8);
        }
        for (std::size_t i = 0; i < ps2::kScratchpadSize; ++i) ps2::g_spr[i] = static_cast<std::uint8_t>(random());
        std::memset(&ps2::g_cpu, 0, sizeof ps2::g_cpu);
        auto *regs = reinterpret_cast<std::uint8_t *>(&ps2::g_cpu);
        for (std::size_t i = 0; i < offsetof(ps2::Cpu, sa); ++i) regs[i] = static_cast<std::uint8_t>(random());
        for (auto &f : ps2::g_cpu.f) f = static_cast<std::uint32_t>(random());
        ps2::g_cpu.sa = 0x55;
        ps2::g_cpu.pc = 0x00100001;  // the unwind bit is not part of the digest
        ps2::quick::g_slices = 64;
    }
    void TearDown() override { ps2::quick::g_slices = 64; }

    // The reference digest of the machine at this frame.
    static u64 reference(u64 frame, unsigned slices) {
        const u64 slice = (32ull << 20) / slices;
        u64 d = ref_hash(ps2::g_ram + (frame % slices) * slice, slice);
        const ps2::Cpu &c = ps2::g_cpu;
        d = ref_mix(d, ref_hash(ps2::g_spr, 16384));
        d = ref_mix(d, ref_hash(reinterpret_cast<const std::uint8_t *>(c.r), 512));
        d = ref_mix(d, ref_hash(reinterpret_cast<const std::uint8_t *>(&c.hi), 16));
        d = ref_mix(d, ref_hash(reinterpret_cast<const std::uint8_t *>(&c.lo), 16));
        d = ref_mix(d, ref_hash(reinterpret_cast<const std::uint8_t *>(c.f), 128));
        d = ref_mix(d, c.sa);
        d = ref_mix(d, c.pc & ~1u);
        d = ref_mix(d, ps2::now());
        d = ref_mix(d, frame);
        return d;
    }
};

TEST_F(FrameDigest, MixAndHashMatchTheFormatsVectors) {
    using ps2::quick::hash_bytes;
    using ps2::quick::mix;
    EXPECT_EQ(mix(0, 0), 0u);
    EXPECT_EQ(mix(1, 2), 0xDAA66D2AA8EC1D5Cull);
    EXPECT_EQ(hash_bytes(nullptr, 0), 0x84009A13B6293B9Aull);
    EXPECT_EQ(hash_bytes("abc", 3), 0x33715577CBF6CD43ull);
    EXPECT_EQ(ps2::quick::checkpoint_value(hash_bytes("abc", 3)), 0xF8879834u);
    std::uint8_t forty[40];
    for (int i = 0; i < 40; ++i) forty[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hash_bytes(forty, 40), 0x411007AE3E64ACD9ull);
}

TEST_F(FrameDigest, HashAgreesWithThePlainLoopsOnRandomDataAtEveryKindOfLength) {
    std::mt19937_64 random(61);
    std::vector<std::uint8_t> data(4096 + 7);
    for (auto &b : data) b = static_cast<std::uint8_t>(random());
    // Byte path only, exact blocks (no byte step), blocks plus a tail, and odd start addresses.
    for (u64 n : {1ull, 31ull, 32ull, 33ull, 63ull, 64ull, 96ull, 100ull, 4096ull}) {
        for (u64 offset : {0ull, 3ull}) {
            EXPECT_EQ(ps2::quick::hash_bytes(data.data() + offset, n), ref_hash(data.data() + offset, n))
                << n << " bytes at +" << offset;
        }
    }
    // A length that is a multiple of 32: h starts at n and meets only the lanes.
    std::uint8_t zeros[64] = {};
    u64 lane = 0;
    u64 h = 64;
    for (int i = 0; i < 4; ++i) {
        lane = static_cast<u64>(i + 1) * K;
        lane ^= lane >> 31;
        lane = lane * K;  // second block: (lane ^ 0) * K
        lane ^= lane >> 31;
        h = ref_mix(h, lane);
    }
    EXPECT_EQ(ps2::quick::hash_bytes(zeros, 64), h);
}

TEST_F(FrameDigest, TheMachinesDigestIsTheReferencesAndHashesOneSlicePerFrame) {
    fill_machine();
    const std::pair<unsigned, u64> cases[] = {{64, 64}, {64, 65}, {64, 1000}, {128, 1000}, {1, 1000}};
    for (auto [slices, frame] : cases) {
        ps2::quick::g_slices = slices;
        ps2::g_frames = frame;
        EXPECT_EQ(ps2::quick::frame_digest(), reference(frame, slices)) << frame << " with " << slices;
    }
    // Frames 64 and 128 hash bytes 0 to 0x7FFFF; a change above that reaches frame 65's slice only.
    ps2::quick::g_slices = 64;
    auto digest_at = [](u64 frame) {
        ps2::g_frames = frame;
        return ps2::quick::frame_digest();
    };
    const u64 f64 = digest_at(64), f65 = digest_at(65), f128 = digest_at(128);
    ps2::g_ram[0x80000] ^= 1;
    EXPECT_EQ(digest_at(64), f64);
    EXPECT_EQ(digest_at(128), f128);
    EXPECT_NE(digest_at(65), f65);
    ps2::g_ram[0x7FFFF] ^= 1;
    EXPECT_NE(digest_at(64), f64);
    // What is outside the digest does not change it; what is inside does.
    const u64 before = digest_at(70);
    ps2::g_cpu.facc ^= 1;
    ps2::g_cpu.cop0[12] ^= 1;
    ps2::g_cpu.pc ^= 1;
    EXPECT_EQ(digest_at(70), before);
    ps2::g_spr[16383] ^= 1;
    EXPECT_NE(digest_at(70), before);
}

}  // namespace
