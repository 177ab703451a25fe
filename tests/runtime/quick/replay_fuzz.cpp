// libFuzzer target over the recording reader: each input is written as the --replay file and read
// by replay_begin into a fresh replay record. It must never crash, hang or read past a line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "options.hpp"
#include "ps2/memory.hpp"
#include "quick.hpp"
#include "replay.hpp"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_path = (std::filesystem::temp_directory_path() / ("kestrel-replay-fuzz-" + std::to_string(getpid()))).string();
    ps2::g_options.replay_file = g_path;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::FILE *f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    ps2::quick::g_rep = ps2::quick::Replay{};
    ps2::quick::g_slices = ps2::quick::kDigestSlices;
    ps2::g_options.rtc = 0;
    if (ps2::replay_begin()) {
        const auto &rep = ps2::quick::g_rep;
        if (!rep.active || rep.pads.empty() || rep.end < rep.pads.rbegin()->first) __builtin_trap();
        if (ps2::kRamSize % ps2::quick::g_slices != 0) __builtin_trap();
    }
    return 0;
}
