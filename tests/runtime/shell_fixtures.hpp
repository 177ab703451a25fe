// Small fixtures of the runner shell's tests.
#pragma once

#include <cstdint>
#include <string>

namespace shell_test {

// The smallest program the ELF checks accept: one loadable segment at `address`, its entry, holding
// a branch to itself and a nop. No translated code exists for it, so a run of it stops at once.
inline std::string tiny_elf(std::uint32_t address = 0x100000) {
    std::string e(52 + 32 + 8, '\0');
    auto put16 = [&e](std::size_t at, unsigned v) {
        e[at] = static_cast<char>(v);
        e[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::size_t at, unsigned v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    e.replace(0, 7,
              "\x7F"
              "ELF\x01\x01\x01");
    put16(16, 2);        // executable
    put16(18, 8);        // MIPS
    put32(20, 1);        // version
    put32(24, address);  // entry
    put32(28, 52);       // program headers
    put16(40, 52);       // header size
    put16(42, 32);       // program header size
    put16(44, 1);        // one of them
    put16(46, 40);       // section header size
    put32(52, 1);        // loadable
    put32(56, 84);       // file offset
    put32(60, address);  // address
    put32(64, address);
    put32(68, 8);           // file size
    put32(72, 8);           // memory size
    put32(76, 5);           // read and execute
    put32(80, 4);           // alignment
    put32(84, 0x1000FFFF);  // b . (a branch to itself)
    return e;
}

}  // namespace shell_test
