// kestrel-iop-bench: the IOP interpreter's speed. bench.c built for the R3000 runs on the
// interpreter and, built for the host, natively, on the same input; both must give the same
// digest. Prints the interpreter's rate in guest instructions per second (one instruction is one
// IOP cycle; the console's IOP runs 36.9 million a second).
//   kestrel-iop-bench BENCH.bin [ROUNDS]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_timing.hpp"
#include "iop/cpu.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"

namespace {

using bench::kSeed;
using bench::seconds_since;
constexpr ps2::u32 kBase = 0x00100000;
constexpr ps2::u32 kStackTop = 0x001F0000;

bool g_returned = false;

}  // namespace

int main(int argc, char **argv) {
    using namespace ps2;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: kestrel-iop-bench BENCH.bin [ROUNDS]\n");
        return 2;
    }
    const std::uint32_t rounds = argc == 3 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 20;

    std::FILE *f = std::fopen(argv[1], "rb");
    std::vector<u8> image(iop::kRamBytes);
    const std::size_t size = f ? std::fread(image.data(), 1, image.size(), f) : 0;
    if (f) std::fclose(f);
    if (size == 0 || size > iop::kRamBytes - kBase - 0x40000) {
        fmt::print(stderr, "[bench] {} is not an IOP benchmark binary that fits below the stack.\n", argv[1]);
        return 1;
    }

    auto start = std::chrono::steady_clock::now();
    const std::uint32_t host_digest = bench_run(kSeed, rounds);
    const double host = seconds_since(start);

    iop::hw::reset();
    std::memset(iop::g_ram, 0, iop::kRamBytes);
    std::memcpy(iop::g_ram + kBase, image.data(), size);
    iop::Cpu &c = iop::g_cpu;
    c = {};
    c.r[iop::kA0] = kSeed;
    c.r[iop::kA1] = rounds;
    c.r[iop::kSp] = kStackTop;
    c.r[iop::kRa] = iop::kernel::hle_stub([](iop::Cpu &) {
        g_returned = true;
        iop::kernel::reschedule();
    });
    c.pc = kBase;
    c.npc = kBase + 4;
    u64 instructions = 0;
    start = std::chrono::steady_clock::now();
    while (!g_returned) {
        constexpr s64 kSlice = s64{1} << 24;
        s64 budget = kSlice;
        iop::execute(c, budget);
        instructions += static_cast<u64>(kSlice - std::max<s64>(budget, 0));
        if (iop::kernel::g_switch && !g_returned) {
            fmt::print("the IOP run stopped at 0x{:08X}; no figure\n", c.pc);
            return 1;
        }
    }
    const double guest = seconds_since(start);
    const std::uint32_t guest_digest = c.r[iop::kV0];

    fmt::print("IOP benchmark: rounds {}, seed {}\n", rounds, kSeed);
    fmt::print("host: {:8.3f} s  digest {:08X}\n", host, host_digest);
    fmt::print("IOP:  {:8.3f} s  digest {:08X}  ({} instructions on the interpreter)\n", guest, guest_digest,
               instructions);
    if (guest_digest != host_digest) {
        fmt::print("the IOP run gave another digest; no figure\n");
        return 1;
    }
    fmt::print("IOP interpreter: {:.0f} million instructions per second\n", instructions / guest / 1e6);
    return 0;
}
