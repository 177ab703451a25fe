// Loading libraries of main-processor code built while the game runs: the stamp check, the host
// table they receive and the registration of their modules.
#pragma once

#include <filesystem>
#include <string>

#include "ps2/ee_live_abi.hpp"

namespace ps2::ee::live {

// The runner's table for live libraries, filled on the first call (the write watch as it is
// then) and never changed afterwards.
const EeLiveHost &host();
// Whether the table was filled already.
bool host_filled();

// Loads a library and registers its modules at `rank` (0 quick, 1 normal). True when it was
// accepted: `modules` grows by its module count and the translator's library count by one. A
// refused library stays loaded. Prints nothing.
bool load_library(const std::filesystem::path &file, u64 &modules, int rank);

enum class Listed { loaded, changed, refused };
// Loads a library of the manifest only when its bytes have `digest`, checking and loading the same
// open file. changed: the bytes differ (or cannot be read) and nothing was loaded; refused: it
// does not load.
Listed load_listed(const std::filesystem::path &file, const std::string &digest, u64 &modules, int rank);

}  // namespace ps2::ee::live
