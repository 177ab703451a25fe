// Live translation of main-processor code: what the runner's entry starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ps2::ee::live {

// Starts live translation of the code the build lacks into `folder`, for the program in the ELF
// file or in these bytes (a disc's boot program) of the game in `game_dir`. Never fatal.
void start(const std::string &elf_path, const std::string &folder, const std::string &game_dir);
void start(const std::vector<std::uint8_t> &program, const std::string &folder, const std::string &game_dir);

}  // namespace ps2::ee::live
