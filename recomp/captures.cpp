/*
 * Turns the text of entries.txt back into numbers and builds the names that captured images go by.
 * Reading goes token by token: each token is a comment, an image offset or a program address, and
 * the two number kinds share one hex parser that answers with nothing when a token must be
 * dropped. Naming is separate and shares only a CRC table.
 */
#include "recomp/captures.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>

#include "os/os.hpp"

namespace recomp {

namespace {

// Base 16 from the start of the text, with an optional "0x"; none when there is no digit or the
// value needs more than 32 bits.
std::optional<std::uint32_t> hex_number(const std::string &text) {
    // The prefix counts only if something follows it: "0x" alone parses as 0 and stops at the x,
    // while "0xg" has no digits and gives none.
    std::size_t at = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; at < text.size(); ++at, ++digits) {
        const char ch = text[at];
        int v;
        if (ch >= '0' && ch <= '9') {
            v = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            v = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            v = ch - 'A' + 10;
        } else {
            break;
        }
        value = value * 16 + static_cast<std::uint64_t>(v);
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is:
        // "100000000" fails at its ninth digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

const std::array<std::uint32_t, 256> &crc_table() {
    // Built on the first call and shared by later ones.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // Bits leave at the low end, which matches the right shift in window_name; the two
            // must stay in step.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

Entries read_entries(const std::string &path) {
    std::ifstream in(ps2::os::path(path));
    return read_entries(in);
}

Entries read_entries(std::istream &in) {
    Entries entries;
    std::string token;
    while (in >> token) {
        if (token[0] == '#') {
            std::string rest;
            std::getline(in, rest);
            continue;
        }
        const std::size_t colon = token.find(':');
        if (colon != std::string::npos) {
            if (const auto offset = hex_number(token.substr(colon + 1)))
                entries.offsets[token.substr(0, colon)].push_back(*offset);
        } else if (const auto address = hex_number(token)) {
            entries.addresses.push_back(*address);
        }
    }
    return entries;
}

std::string window_name(std::uint32_t address, const std::uint8_t *bytes, std::uint64_t count) {
    std::uint32_t crc = 0;
    // With no bytes the pointer is never read, and the CRC stays 0, the same as the two inversions
    // would give.
    if (count != 0) {
        const auto &table = crc_table();
        crc = 0xFFFFFFFFu;
        for (std::uint64_t i = 0; i < count; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
        crc ^= 0xFFFFFFFFu;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%08X_%08X", address, crc);
    return name;
}

}  // namespace recomp
