// Small pieces the EE live translator's tests share: files, a program the translator starts for,
// and the settings that must not reach a test from the shell that runs it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ee_live_test {

inline std::string read(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void write(const std::filesystem::path &p, const std::string &text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Bytes that stand for a program: only their stamp matters here; `last` makes another program.
inline std::vector<std::uint8_t> program(std::uint8_t last = 0) {
    std::vector<std::uint8_t> e(84, 0);
    e[0] = 0x7F;
    e[1] = 'E';
    e[2] = 'L';
    e[3] = 'F';
    e[83] = last;
    return e;
}

// Unsets the live translator's settings (and the ones it falls back on) so that each test starts
// from the defaults and sets only what it means to.
inline void clear_live_settings() {
    for (const char *name : {"PS2_EE_LIVE_OPT", "PS2_EE_LIVE_QUICK", "PS2_EE_LIVE_KEEP", "PS2_EE_LIVE_JOBS",
                             "PS2_EE_LIVE_BG", "PS2_EE_LIVE_VERBOSE", "PS2_WATCH", "CXX"})
        unsetenv(name);
}

}  // namespace ee_live_test
