// The SPU2 tests' bench: the chip driven through its register, DMA and job functions with the real
// IOP job queue, a capturing sink, and a small ADPCM encoder that makes sample data.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "spu2.hpp"
#include "spu2_sink.hpp"

namespace spu2_test {

using namespace ps2;
namespace spu2 = ps2::iop::spu2;
namespace kernel = ps2::iop::kernel;

inline constexpr u32 kWindow = 0x1F900000;

// Core registers by offset (core 1 at +0x400), a voice's registers and its address registers.
inline void reg(u32 off, u32 value, int core = 0) { spu2::write(kWindow + core * 0x400 + off, value, 2); }
inline u32 get(u32 off, int core = 0) { return spu2::read(kWindow + core * 0x400 + off, 2); }
inline void voice(int v, u32 r, u32 value, int core = 0) { reg(v * 0x10 + r, value, core); }
// r: 0 SSA, 4 LSAX, 8 NAX.
inline void voice_address(int v, u32 r, u32 address, int core = 0) {
    reg(0x1C0 + v * 12 + r, address >> 16, core);
    reg(0x1C0 + v * 12 + r + 2, address & 0xFFFF, core);
}
inline u32 voice_address_of(int v, u32 r, int core = 0) {
    return get(0x1C0 + v * 12 + r, core) << 16 | get(0x1C0 + v * 12 + r + 2, core);
}
inline void master(u32 off, u32 value, int core = 0) { spu2::write(kWindow + 0x760 + core * 0x28 + off, value, 2); }
inline void key_on(u32 voices, int core = 0) { spu2::write(kWindow + core * 0x400 + 0x1A0, voices, 4); }
inline void key_off(u32 voices, int core = 0) { spu2::write(kWindow + core * 0x400 + 0x1A4, voices, 4); }

// Header flags of an ADPCM block.
inline constexpr u16 kLoopEnd = 0x100;
inline constexpr u16 kRepeat = 0x200;
inline constexpr u16 kLoopStart = 0x400;

// A block at a sound address from its header and 28 nibbles.
inline void block(u32 address, u16 header, const std::vector<u8> &nibbles) {
    u16 *ram = spu2::ram();
    ram[address] = header;
    for (u32 w = 0; w < 7; ++w) {
        u16 word = 0;
        for (u32 k = 0; k < 4; ++k) word |= static_cast<u16>((nibbles[w * 4 + k] & 0xF) << (4 * k));
        ram[address + 1 + w] = word;
    }
}
// A block whose every sample is the nibble n with shift and filter 0.
inline void flat_block(u32 address, u16 flags, u8 n) { block(address, flags, std::vector<u8>(28, n)); }

// Encodes PCM into ADPCM blocks at `address` (28 samples a block, trailing samples zero): each
// block takes the filter and shift with the least error. The first block gets `first_flags`, the
// last `last_flags`. Answers the number of blocks.
inline u32 encode(u32 address, const std::vector<s16> &pcm, u16 first_flags, u16 last_flags) {
    static const int kPairs[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
    const u32 blocks = static_cast<u32>((pcm.size() + 27) / 28);
    int h1 = 0;
    int h2 = 0;
    for (u32 b = 0; b < blocks; ++b) {
        double best = -1;
        std::vector<u8> best_nibbles(28);
        int best_header = 0, best_h1 = 0, best_h2 = 0;
        for (int filter = 0; filter < 5; ++filter) {
            for (int shift = 0; shift <= 12; ++shift) {
                int a = h1, c = h2;
                double err = 0;
                std::vector<u8> nibbles(28);
                for (u32 i = 0; i < 28; ++i) {
                    const u32 at = b * 28 + i;
                    const int x = at < pcm.size() ? pcm[at] : 0;
                    const int predicted = (a * kPairs[filter][0] + c * kPairs[filter][1] + 32) >> 6;
                    const int unit = 4096 >> shift;
                    const int n = std::clamp(static_cast<int>(std::lround(double(x - predicted) / unit)), -8, 7);
                    const int decoded =
                        std::clamp((static_cast<s16>(static_cast<u16>(n << 12)) >> shift) + predicted, -0x8000, 0x7FFF);
                    err += double(decoded - x) * double(decoded - x);
                    nibbles[i] = static_cast<u8>(n & 0xF);
                    c = a;
                    a = decoded;
                }
                if (best < 0 || err < best) {
                    best = err;
                    best_nibbles = nibbles;
                    best_header = filter << 4 | shift;
                    best_h1 = a;
                    best_h2 = c;
                }
            }
        }
        u16 flags = 0;
        if (b == 0) flags |= first_flags;
        if (b + 1 == blocks) flags |= last_flags;
        block(address + 8 * b, static_cast<u16>(best_header | flags), best_nibbles);
        h1 = best_h1;
        h2 = best_h2;
    }
    return blocks;
}

// The IOP time of the queued sound batch (0 when none is queued).
inline u64 batch_time() {
    for (const kernel::Event &e : kernel::g_events)
        if (e.job.kind == kernel::kJobSpu2Batch) return e.time;
    return 0;
}
// Runs the IOP's job queue up to and including IOP time t.
inline void run_to(u64 t) {
    if (t >= kernel::g_now) iop::run((t + 1 - kernel::g_now) * 8);
}
// Runs the next batch; answers its due time.
inline u64 run_batch() {
    const u64 t = batch_time();
    run_to(t);
    return t;
}
// The 32 words of a core's output ring r written by the batch due at t.
inline std::vector<s16> ring(int core, u32 r, u64 t) {
    const u32 base = static_cast<u32>(t / 0x300) & 0x1E0;
    const u32 a = ((r * 0x200) & 0x600) | ((r * 0x400) & 0x1000) | static_cast<u32>(core) << 11 | base;
    return std::vector<s16>(reinterpret_cast<s16 *>(spu2::ram()) + a, reinterpret_cast<s16 *>(spu2::ram()) + a + 32);
}

// A chip fresh from reset at IOP time 0 with an empty job queue, a sink that keeps every frame and
// all IOP RAM zero.
class Chip : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::g_now = 0;
        kernel::g_target = 0;
        kernel::g_ee_remainder = 0;
        kernel::g_events.clear();
        kernel::g_current = 0;
        std::memset(iop::g_ram, 0, iop::kRamBytes);
        spu2::set_sink({});
        out.clear();
        calls.clear();
        iop::hw::reset();
        spu2::set_sink([this](const s16 *frames, u32 count) {
            calls.push_back(count);
            out.insert(out.end(), frames, frames + 2 * count);
        });
    }
    void TearDown() override { spu2::set_sink({}); }

    // A voice playing the block at `address` with the fastest attack and full sustain, both
    // volumes and the master volume full, in the dry masks; keyed on at the next batch.
    void play(int v, u32 address, u32 pitch, int core = 0) {
        voice_address(v, 0, address, core);
        voice(v, 0x4, pitch, core);
        voice(v, 0x6, 0x000F, core);
        voice(v, 0x8, 0x1FC0, core);
        voice(v, 0x0, 0x3FFF, core);
        voice(v, 0x2, 0x3FFF, core);
        reg(0x188, get(0x188, core) | (1u << v), core);
        reg(0x190, get(0x190, core) | (1u << v), core);
        key_on(1u << v, core);
    }
    // Left samples of the sink's frames [from, to).
    std::vector<s16> left(std::size_t from, std::size_t to) const {
        std::vector<s16> l;
        for (std::size_t f = from; f < to; ++f) l.push_back(out[2 * f]);
        return l;
    }

    std::vector<s16> out;
    std::vector<u32> calls;
};

// Upward zero crossings per second of a 48,000 Hz signal.
inline double frequency(const std::vector<s16> &s) {
    int crossings = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * 48000.0 / static_cast<double>(last - first);
}

}  // namespace spu2_test
