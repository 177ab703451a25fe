// The sampling profiler of the emulation thread (PS2_PROFILE): about once a millisecond a sampler
// thread interrupts the thread that armed it and notes where it was; the report names the
// runner's functions from its own symbol table, the libraries outside it, and the runner's
// functions that called into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ps2 {

// Starts sampling the calling thread at once (frame 0), or from the per-frame hook when that frame
// is reached; the hook that was set before still runs every frame.
void start_profile(std::uint64_t frame);
// Stops sampling and writes the report to the file.
void write_profile(const char *path);

namespace profile {

// The samples kept at most; later ones are dropped.
inline constexpr std::size_t kSamples = 1000000;

// A function symbol: its address as the file gives it (before the program is placed in memory).
struct Symbol {
    std::uint64_t address = 0;
    std::string name;
};
// The function symbols of code sections in an ELF64 file's symbol table, sorted by address;
// empty when the file cannot be read or is not such a file.
std::vector<Symbol> load_symbols(const std::string &file);
// The name the report gives a code address of this process.
std::string describe(std::uint64_t address);
// Whether sampling was started in this process.
bool armed();
// Test aid: the sample buffer's size, taken when sampling starts.
void set_capacity(std::size_t samples);

}  // namespace profile

}  // namespace ps2
