// Little-endian numbers in the files the launcher writes and reads (BMP pictures, icon files).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

inline void put16(std::string &out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

inline void put32(std::string &out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The caller checks that the bytes are there.
inline unsigned get16(std::string_view b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

inline std::uint32_t get32(std::string_view b, std::size_t at) {
    return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}

}  // namespace launcher
