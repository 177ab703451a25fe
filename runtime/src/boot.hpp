// Loading the game's main program, an ELF32 image for the EE, into guest memory, and the reset of
// the whole machine that starts it. Both run once on the emulation thread before ps2::run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2 {

// Reads the file at the UTF-8 path whole and loads it as below. False without a message when the
// file cannot be opened; false with a message when it is larger than kMaxElfBytes.
bool load_elf(const std::string &path, u32 &entry);
// Checks the image's loadable segments and copies them into EE RAM or the scratchpad; segments
// whose memory size exceeds their file size get their tail zeroed. `entry` is stored as soon as
// the header is accepted. False when the image is refused (nothing is copied then).
bool load_elf(std::span<const u8> bytes, u32 &entry);

// Resets the machine (write watch, hardware, EE kernel, disc, IOP), writes the argument block,
// starts guest thread 1 at `entry` with the arguments (argv[0] first), applies the boot patches
// and arms the first vblank.
void boot(u32 entry, const std::vector<std::string> &args);

// No EE program comes near this size (EE RAM is 32 MiB); a larger file is not read into memory.
inline constexpr std::uint64_t kMaxElfBytes = 256ull << 20;
// The argument block: pointers from 0x800 on, then the strings. It must end below the guest
// system-call table at 0x1800, which the kernel has just cleared.
inline constexpr u32 kArgBlock = 0x800;
inline constexpr u32 kArgBlockEnd = 0x1800;

}  // namespace ps2
