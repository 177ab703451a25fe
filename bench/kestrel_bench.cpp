// kestrel-bench: the first CPU benchmark. The same integer C program (bench.c) runs compiled for
// the host and, translated ahead of time from its guest build, on the runner core; both get the
// same seed and round count, must give the same digest, and the two times and their ratio are
// printed.
//   kestrel-bench BENCH.elf [ROUNDS]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench.h"
#include "bench_timing.hpp"
#include "boot.hpp"
#include "clock.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "system.hpp"

void register_generated_code();

namespace {

using bench::kSeed;
using bench::seconds_since;

}  // namespace

int main(int argc, char **argv) {
    using namespace ps2;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: kestrel-bench BENCH.elf [ROUNDS]\n");
        return 2;
    }
    const std::uint32_t rounds = argc == 3 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 200;

    auto start = std::chrono::steady_clock::now();
    const std::uint32_t host_digest = bench_run(kSeed, rounds);
    const double host = seconds_since(start);

    // The program draws nothing. Left to the default, the machine would start the GPU renderer
    // (its device and shaders, a good part of a second) inside the timed run and on the same core.
    if (!os::has_env("PS2_GS")) os::set_env("PS2_GS", "soft");
    register_generated_code();
    u32 entry = 0;
    if (!load_elf(argv[1], entry)) {
        fmt::print(stderr, "[bench] {} cannot be loaded as an EE program.\n", argv[1]);
        return 1;
    }
    boot(entry, {argv[1], std::to_string(kSeed), std::to_string(rounds)});
    start = std::chrono::steady_clock::now();
    run();
    const double guest = seconds_since(start);
    const std::uint32_t guest_digest = load<u32>(g_ram + BENCH_RESULT_ADDRESS);
    const bool finished = load<u32>(g_ram + BENCH_RESULT_ADDRESS + 4) == BENCH_DONE;

    fmt::print("rounds {}, seed {}\n", rounds, kSeed);
    fmt::print("host:  {:8.3f} s  digest {:08X}\n", host, host_digest);
    fmt::print("guest: {:8.3f} s  digest {:08X}  (translated, on the runner core; {} EE cycles)\n", guest, guest_digest,
               now());
    if (!finished || guest_digest != host_digest) {
        fmt::print("the guest run {}; no ratio\n", finished ? "gave another digest" : "did not finish");
        return 1;
    }
    fmt::print("ratio: {:.2f} (guest time / host time)\n", guest / host);
    return 0;
}
