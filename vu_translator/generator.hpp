// The VU program generator: whole microprograms as C++ functions (`generate`), and sets of them as
// numbered source files with a table (`generate_files`), in the ahead-of-time form (registered by
// `register_generated_vu`) or the live-library form (two exports and a host table).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ps2::tarnwick {

// Hashed first into a live library's stamp: libraries of another generator are not loaded.
inline constexpr const char *kGeneratorVersion = "tarnwick 5";

// One program handed to the generator.
struct Input {
    std::uint64_t key = 0;           // the content key as the vector units compute it
    std::uint32_t entry = 0;         // byte address of the first pair
    std::vector<std::uint8_t> code;  // the unit's whole micro memory (4096 or 16384 bytes)
    int unit = 1;                    // 0 VU0, 1 VU1
};

struct GenerateResult {
    std::uint64_t written = 0;        // programs that became functions in the files
    std::uint64_t added = 0;          // programs the extra-entry search added
    std::uint64_t failed = 0;         // accepted programs without a function
    std::vector<std::uint64_t> keys;  // the written programs' keys, in table order
    bool write_failed = false;        // a file could not be written: nothing counts as written
};

// The function of one accepted program: its text, its name in `name` ("vu1_" and the key as 16
// upper-case hexadecimal digits). A program that cannot be planned, or a VU0 program that would
// need the interpreter, a register jump or XGKICK, gives an empty name and text.
std::string generate(const Input &program, std::string &name);

// Checks, deduplicates, sorts and translates the programs into "vu1_NNN.cpp" files of `per_file`
// functions each and "vu1_table.cpp", after removing the generator's earlier files from the folder.
// stamp 0: the ahead-of-time form; otherwise a live library's stamp. Messages go to standard error.
GenerateResult generate_files(std::vector<Input> inputs, const std::filesystem::path &folder, std::uint64_t stamp,
                              std::uint64_t per_file, bool extra_entries);

}  // namespace ps2::tarnwick
