// The micro interpreters' benchmark (not a test): one VU1 transform loop (a 4 x 4 matrix, a divide
// by w, a fixed-point conversion, two stores per vertex) run over and over on the fast and on the
// reference interpreter and as the compiled program the build made from the same image; prints the
// pairs each runs per second and the compiled program's speed over the fast interpreter's, after
// checking that the compiled program leaves what the fast interpreter leaves.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ps2/vu.hpp"
#include "vu_bench_image.hpp"
#include "vu_micro.hpp"

void register_generated_vu();

namespace {

using namespace vu_encode;

constexpr u32 kVertices = 200;
constexpr u32 kEntry = kVuBenchEntry;
const double kPairsPerRun = transform_loop_pairs(kVertices);
ps2::vu::ProgramFn g_compiled = nullptr;

void put_quad(u32 index, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    std::memcpy(ps2::g_vu1_mem + index * 16, v, 16);
}

void load_data() {
    for (u32 n = 0; n < kVertices; ++n) put_quad(n, float(n), float(n) * 0.5f, -float(n), 1);
    put_quad(1000, 2, 0, 0, 0);
    put_quad(1001, 0, 4, 0, 0);
    put_quad(1002, 0, 0, 0.5f, 0);
    put_quad(1003, 1, 2, 3, 1);
}

void load_program() {
    const std::vector<std::uint8_t> image = vu_bench_image();
    std::memcpy(ps2::g_vu1_code, image.data(), image.size());
    ps2::vu::code_changed(1);
    load_data();
}

void start_registers() {
    ps2::Vu0Regs &r = *ps2::vu::regs(1);
    r.vi[1] = 0;
    r.vi[2] = 400;
    r.vi[3] = kVertices;
}

void run_compiled(int, u32) { g_compiled(*ps2::vu::regs(1), ps2::g_vu1_mem); }

// The compiled program and the fast interpreter, from the same registers and data, leave the same.
bool agree() {
    ps2::Vu0Regs &r = *ps2::vu::regs(1);
    load_data();
    start_registers();
    const ps2::Vu0Regs start = r;
    ps2::vu::run_fast(1, kEntry);
    const ps2::Vu0Regs fast = r;
    const std::vector<std::uint8_t> fast_mem(ps2::g_vu1_mem, ps2::g_vu1_mem + sizeof ps2::g_vu1_mem);
    load_data();
    r = start;
    run_compiled(1, kEntry);
    return ps2::vu::same_vu0_regs(fast, r) && std::memcmp(fast_mem.data(), ps2::g_vu1_mem, fast_mem.size()) == 0;
}

double pairs_per_second(void (*run)(int, ps2::u32)) {
    using clock = std::chrono::steady_clock;
    u32 runs = 0;
    const auto start = clock::now();
    double seconds = 0;
    while (seconds < 0.5) {
        for (int k = 0; k < 20; ++k) {
            start_registers();
            run(1, kEntry);
            ++runs;
        }
        seconds = std::chrono::duration<double>(clock::now() - start).count();
    }
    return runs * kPairsPerRun / seconds;
}

}  // namespace

int main() {
    register_generated_vu();
    load_program();
    const double fast = pairs_per_second(ps2::vu::run_fast);
    const double reference = pairs_per_second(ps2::vu::run_reference);
    std::printf("fast: %.1f M pairs/s\n", fast / 1e6);
    std::printf("reference: %.1f M pairs/s\n", reference / 1e6);
    g_compiled = ps2::vu::lookup(kEntry);
    if (g_compiled == nullptr) {
        std::printf("compiled: the build holds no compiled form of the program\n");
        return 1;
    }
    const double compiled = pairs_per_second(run_compiled);
    std::printf("compiled: %.1f M pairs/s\n", compiled / 1e6);
    if (!agree()) {
        std::printf("the compiled program and the fast interpreter disagree\n");
        return 1;
    }
    std::printf("ratio: %.1f (compiled / fast interpreter, pairs per second)\n", compiled / fast);
    return 0;
}
