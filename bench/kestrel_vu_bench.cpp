// The micro interpreters' benchmark (not a test): one VU1 transform loop (a 4 x 4 matrix, a divide
// by w, a fixed-point conversion, two stores per vertex) run over and over on the fast and on the
// reference interpreter; prints the pairs each runs per second.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ps2/vu.hpp"
#include "vu_encode.hpp"
#include "vu_micro.hpp"
#include "vu_transform_loop.hpp"

namespace {

using namespace vu_encode;
using ps2::Reg128;

constexpr u32 kVertices = 200;
constexpr u32 kEntry = 0x200;
const double kPairsPerRun = transform_loop_pairs(kVertices);

void put_quad(u32 index, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    std::memcpy(ps2::g_vu1_mem + index * 16, v, 16);
}

void load_program() {
    u32 pc = kEntry;
    for (const auto &[lo, hi] : transform_loop(1000)) {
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
