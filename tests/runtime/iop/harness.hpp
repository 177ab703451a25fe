// Runs R3000 code on the IOP interpreter without threads: a test clears the IOP, loads a binary
// built by kestrel_iop_program into RAM and calls a function at a symbol's address with ra at a
// built-in return stub. Symbols come from the binary's nm list (recomp/guest_files.hpp).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "iop/cpu.hpp"
#include "recomp/guest_files.hpp"

namespace iop_test {

using ps2::s64;
using ps2::u32;
using ps2::u64;

inline constexpr u32 kLoadBase = 0x00100000;
inline constexpr u32 kStackTop = 0x001F0000;

// Zeroes IOP RAM and the register file, empties the kernel's tables and memory, resets the
// hardware and makes the return stub (trap id 0, at 0x1000).
void clear();
// Copies build/guest/iop/NAME.bin to kLoadBase and answers its symbols.
std::vector<guest::Symbol> load(const std::string &name);
u32 address_of(const std::vector<guest::Symbol> &symbols, const std::string &name);

// The address that ends a call when the code returns to it.
u32 return_stub();

struct Outcome {
    bool returned = false;  // reached the return stub
    bool stopped = false;   // a switch was requested without a return: a fault
    u64 instructions = 0;
};
// Enters `entry` with a0-a3 from `args` (the other registers as the test left them in g_cpu),
// sp at kStackTop and ra at the return stub, and runs until the code returns, faults or has run
// `limit` instructions.
Outcome call(u32 entry, std::initializer_list<u32> args = {}, u64 limit = 200'000'000);

}  // namespace iop_test
