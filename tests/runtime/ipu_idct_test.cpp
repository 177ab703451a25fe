// The decoder's inverse DCT against the accuracy test of IEEE 1180: random blocks in three ranges
// (and their negatives) go through a double-precision forward DCT, then through the decoder's
// inverse DCT and through a direct two-dimensional double-precision reference written here; the
// errors must stay within that standard's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "ipu_tables.hpp"
#include "ps2/cpu.hpp"

namespace {

using ps2::s16;
using ps2::s32;
using ps2::u32;

// The random numbers of IEEE 1180: a linear congruential generator scaled to [-low, high].
class Random {
public:
    int next(int low, int high) {
        state_ = state_ * 1103515245u + 12345u;
        const u32 i = state_ & 0x7FFFFFFE;
        const double x = static_cast<double>(i) / static_cast<double>(0x7FFFFFFF) * (low + high + 1);
        return static_cast<int>(x) - low;
    }

private:
    u32 state_ = 1;
};

// cos((2x + 1) u pi / 16) scaled by C(u) / 2, C(0) = sqrt(1/2), C(u) = 1 otherwise.
struct Cosines {
    double c[8][8];
    Cosines() {
        for (int x = 0; x < 8; ++x)
            for (int u = 0; u < 8; ++u)
                c[x][u] = (u == 0 ? std::sqrt(0.5) : 1.0) / 2 * std::cos((2 * x + 1) * u * std::numbers::pi / 16);
    }
};
const Cosines kCos;

// Forward DCT of the samples (row y, column x), rounded and clipped to -2048..2047.
std::array<s32, 64> forward(const std::array<int, 64> &f) {
    double rows[8][8];
    for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int x = 0; x < 8; ++x) s += kCos.c[x][u] * f[8 * y + x];
            rows[y][u] = s;
        }
    std::array<s32, 64> out;
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int y = 0; y < 8; ++y) s += kCos.c[y][v] * rows[y][u];
            out[8 * v + u] = std::clamp(static_cast<s32>(std::floor(s + 0.5)), -2048, 2047);
        }
    return out;
}

// The reference inverse DCT, directly in two dimensions, rounded and clipped to -256..255.
std::array<s16, 64> reference(const std::array<s32, 64> &F) {
    std::array<s16, 64> out;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) s += kCos.c[x][u] * kCos.c[y][v] * F[8 * v + u];
            out[8 * y + x] = static_cast<s16>(std::clamp(std::floor(s + 0.5), -256.0, 255.0));
        }
    return out;
}

struct Range {
    int low, high, sign;
};

TEST(IpuIdct, Accuracy) {
    constexpr int kBlocks = 10000;
    for (const Range r : {Range{256, 255, 1}, Range{5, 5, 1}, Range{300, 300, 1}, Range{256, 255, -1}, Range{5, 5, -1},
                          Range{300, 300, -1}}) {
        SCOPED_TRACE(testing::Message() << "range -" << r.low << ".." << r.high << " sign " << r.sign);
        Random random;
        double error[64] = {};
        double squared[64] = {};
        int peak = 0;
        for (int n = 0; n < kBlocks; ++n) {
            std::array<int, 64> f;
            for (int &v : f) v = r.sign * random.next(r.low, r.high);
            const std::array<s32, 64> F = forward(f);
            const std::array<s16, 64> want = reference(F);
            s16 got[64];
            ps2::ipu::idct(F.data(), got);
            for (int i = 0; i < 64; ++i) {
                const int e = got[i] - want[i];
                peak = std::max(peak, std::abs(e));
                error[i] += e;
                squared[i] += e * e;
            }
        }
        double all_error = 0;
        double all_squared = 0;
        for (int i = 0; i < 64; ++i) {
            EXPECT_LE(squared[i] / kBlocks, 0.06) << "mean square error at " << i;
            EXPECT_LE(std::abs(error[i]) / kBlocks, 0.015) << "mean error at " << i;
            all_error += error[i];
            all_squared += squared[i];
        }
        EXPECT_LE(peak, 1);
        EXPECT_LE(all_squared / (64.0 * kBlocks), 0.02);
        EXPECT_LE(std::abs(all_error) / (64.0 * kBlocks), 0.0015);
    }
}

TEST(IpuIdct, DcOnlyBlocksAreExact) {
    for (s32 dc = -2048; dc <= 2047; ++dc) {
        s32 in[64] = {dc};
        s16 out[64];
        ps2::ipu::idct(in, out);
        const double exact = std::clamp(std::floor(dc / 8.0 + 0.5), -256.0, 255.0);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], exact) << "DC " << dc << " sample " << i;
    }
}

TEST(IpuIdct, ZeroBlockGivesZeros) {
    const s32 in[64] = {};
    s16 out[64];
    std::fill(out, out + 64, s16{7});
    ps2::ipu::idct(in, out);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], 0) << i;
}

}  // namespace
