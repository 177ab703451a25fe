// The small text pieces that the lower and upper translation and the program generator share.
#include <fmt/format.h>

#include "vu_translator/instructions.hpp"

namespace ps2::tarnwick {

// The top bit of the four-bit dest selects lane 0, so dest 0xA (1010) sets lanes 0 and 2.
std::string lane_mask(std::uint32_t dest) {
    std::string text = "v4u{";
    for (int n = 0; n < 4; ++n) {
        if (n) text += ", ";
        text += (dest >> (3 - n)) & 1 ? "0xFFFFFFFFu" : "0u";
    }
    return text + "}";
}

std::string lanes_copy(std::uint32_t dest, const std::string &reg, const std::string &ptr) {
    dest &= 15;
    if (dest == 0) return {};
    if (dest == 15) return fmt::format("std::memcpy(&{}, {}, 16); ", reg, ptr);
    // A partial copy merges under the mask, so unselected lanes keep the register's old value.
    return fmt::format("vstore({0}, vsel(vload({0}), vload_ptr({1}), {2})); ", reg, ptr, lane_mask(dest));
}

std::string lanes_store(std::uint32_t dest, const std::string &ptr, const std::string &reg) {
    dest &= 15;
    if (dest == 15) return fmt::format("std::memcpy({}, &{}, 16); ", ptr, reg);
    std::string text;
    // Each selected lane gets its own 4-byte copy, leaving the memory between untouched: dest 0x5
    // writes offsets 4 and 12, and dest 0 yields no text.
    for (int n = 0; n < 4; ++n)
        if ((dest >> (3 - n)) & 1) text += fmt::format("std::memcpy({} + {}, &{}.w[{}], 4); ", ptr, 4 * n, reg, n);
    return text;
}

std::string label(std::uint32_t pc) { return fmt::format("L_{:04X}", pc); }

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    // The search resumes past the inserted text, so a replacement may contain what it replaces, as
    // when code is put before "r.tpc = ". An empty search string would never finish.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string shadow(int reg) { return reg == kAcc ? "nacc" : fmt::format("n{}", reg); }
std::string raw(int reg) { return reg == kAcc ? "r.acc" : fmt::format("r.vf[{}]", reg); }
// Register 0 reads as the constant 0, 0, 0, 1.0, so the result is a literal that cannot be
// assigned to.
std::string vf(int reg, int lane) {
    if (reg == 0) return lane == 3 ? "0x3F800000u" : "0u";
    return fmt::format("r.vf[{}].w[{}]", reg, lane);
}
std::string vreg(int reg) { return reg == 0 ? "v4u{0u, 0u, 0u, 0x3F800000u}" : fmt::format("vload(r.vf[{}])", reg); }

}  // namespace ps2::tarnwick
