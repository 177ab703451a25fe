// Guest fixture programs built by kestrel_guest_program, and the symbol lists that
// mipsel-linux-gnu-nm wrote beside them. KESTREL_GUEST_DIR comes from the build (recomp.cmake).
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace guest {

inline std::string elf_path(const std::string &name) { return std::string(KESTREL_GUEST_DIR "/") + name + ".elf"; }

struct Symbol {
    std::uint32_t address;
    std::uint32_t size;  // 0 when nm gave none
    char type;           // nm's letter: T/t code, D/d data, B/b bss, R/r read-only...
    std::string name;
};

// Reads NAME.nm ("address [size] type name" lines).
inline std::vector<Symbol> symbols(const std::string &name) {
    std::ifstream in(std::string(KESTREL_GUEST_DIR "/") + name + ".nm");
    if (!in) throw std::runtime_error("no symbol list for " + name);
    std::vector<Symbol> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string s; fields >> s;) f.push_back(s);
        if (f.size() == 3) out.push_back({std::uint32_t(std::stoul(f[0], nullptr, 16)), 0, f[1][0], f[2]});
        if (f.size() == 4)
            out.push_back({std::uint32_t(std::stoul(f[0], nullptr, 16)), std::uint32_t(std::stoul(f[1], nullptr, 16)),
                           f[2][0], f[3]});
    }
    return out;
}

inline const Symbol &symbol(const std::vector<Symbol> &list, const std::string &name) {
    for (const Symbol &s : list)
        if (s.name == name) return s;
    throw std::runtime_error("no symbol " + name);
}

}  // namespace guest
