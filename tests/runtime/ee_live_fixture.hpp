// Small pieces the EE live translator's tests share: files, and a program the translator starts for.
#pragma once

#include <cstdint>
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

}  // namespace ee_live_test
