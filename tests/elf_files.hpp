// Little-endian ELF32 files put together in tests, field by field: a header, loadable program
// headers right after it, then whatever bytes follow (usually code).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes &d, std::size_t at, std::uint16_t v) {
    if (d.size() < at + 2) d.resize(at + 2);
    d[at] = static_cast<std::uint8_t>(v);
    d[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put32(Bytes &d, std::size_t at, std::uint32_t v) {
    if (d.size() < at + 4) d.resize(at + 4);
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A loadable segment: file offset, address, file size, memory size, flags (5: read and execute).
struct Ph {
    std::uint32_t offset, vaddr, filesz, memsz, flags;
};

// A bare ELF32 header of a MIPS executable: no program or section headers, entry 0.
inline Bytes bare_elf() {
    Bytes d(52, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(d.data(), ident, sizeof ident);
    put16(d, 16, 2);
    put16(d, 18, 8);
    put16(d, 40, 52);
    put16(d, 42, 32);
    return d;
}

// The header with its entry at the first segment, the program headers, then `tail`.
inline Bytes elf(const std::vector<Ph> &headers, const Bytes &tail = {}) {
    Bytes d = bare_elf();
    put32(d, 24, headers.empty() ? 0 : headers[0].vaddr);
    put32(d, 28, 52);
    put16(d, 44, static_cast<std::uint16_t>(headers.size()));
    d.resize(52 + 32 * headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::size_t h = 52 + 32 * i;
        put32(d, h, 1);
        put32(d, h + 4, headers[i].offset);
        put32(d, h + 8, headers[i].vaddr);
        put32(d, h + 12, headers[i].vaddr);
        put32(d, h + 16, headers[i].filesz);
        put32(d, h + 20, headers[i].memsz);
        put32(d, h + 24, headers[i].flags);
    }
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
}

}  // namespace test_support
