// The micro interpreters' benchmark (not a test): one VU1 transform loop (a 4 x 4 matrix, a divide
// by w, a fixed-point conversion, two stores per vertex) run over and over on the fast and on the
// reference interpreter; prints the pairs each runs per second.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ps2/vu.hpp"
#include "vu_encode.hpp"
#include "vu_micro.hpp"

namespace {

using namespace vu_encode;
using ps2::Reg128;

constexpr u32 kVertices = 200;
constexpr u32 kEntry = 0x200;
// Four set-up pairs, 13 per vertex, the E-bit pair and its delay slot.
constexpr double kPairsPerRun = 4 + 13.0 * kVertices + 2;

void put_quad(u32 index, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    std::memcpy(ps2::g_vu1_mem + index * 16, v, 16);
}

void load_program() {
    const std::pair<u32, u32> pairs[] = {
        {lq(kXyzw, 10, 0, 1000), kUpperNop},
        {lq(kXyzw, 11, 0, 1001), kUpperNop},
        {lq(kXyzw, 12, 0, 1002), kUpperNop},
        {lq(kXyzw, 13, 0, 1003), kUpperNop},
        {lqi(kXyzw, 1, 1), kUpperNop},  // loop:
        {kLowerNop, mulabc(kXyzw, 10, 1, 0)},
        {kLowerNop, maddabc(kXyzw, 11, 1, 1)},
        {kLowerNop, maddabc(kXyzw, 12, 1, 2)},
        {kLowerNop, maddbc(kXyzw, 2, 13, 1, 3)},
        {div(0, 3, 2, 3), kUpperNop},
        {kWaitq, kUpperNop},
        {iaddi(3, 3, 0x1F), mulq(kXyzw, 3, 2)},
        {kLowerNop, ftoi(1, kXyzw, 4, 3)},
        {kLowerNop, max_op(kXyzw, 5, 3, 2)},
        {sqi(kXyzw, 4, 2), kUpperNop},
        {ibne(3, 0, -12), kUpperNop},
        {sqi(kXyzw, 5, 2), kUpperNop},
        {kLowerNop, end(kUpperNop)},
        {kLowerNop, kUpperNop},
    };
    u32 pc = kEntry;
    for (const auto &[lo, hi] : pairs) {
        put(ps2::g_vu1_code, pc, lo, hi);
        pc += 8;
    }
    ps2::vu::code_changed(1);
    for (u32 n = 0; n < kVertices; ++n) put_quad(n, float(n), float(n) * 0.5f, -float(n), 1);
    put_quad(1000, 2, 0, 0, 0);
    put_quad(1001, 0, 4, 0, 0);
    put_quad(1002, 0, 0, 0.5f, 0);
    put_quad(1003, 1, 2, 3, 1);
}

double pairs_per_second(void (*run)(int, ps2::u32)) {
    using clock = std::chrono::steady_clock;
    ps2::Vu0Regs &r = *ps2::vu::regs(1);
    u32 runs = 0;
    const auto start = clock::now();
    double seconds = 0;
    while (seconds < 0.5) {
        for (int k = 0; k < 20; ++k) {
            r.vi[1] = 0;
            r.vi[2] = 400;
            r.vi[3] = kVertices;
            run(1, kEntry);
            ++runs;
        }
        seconds = std::chrono::duration<double>(clock::now() - start).count();
    }
    return runs * kPairsPerRun / seconds;
}

}  // namespace

int main() {
    load_program();
    const double fast = pairs_per_second(ps2::vu::run_fast);
    const double reference = pairs_per_second(ps2::vu::run_reference);
    std::printf("fast: %.1f M pairs/s\n", fast / 1e6);
    std::printf("reference: %.1f M pairs/s\n", reference / 1e6);
    return 0;
}
