// Where quick saves, problem reports and logs live: folders inside the quick folder.
#pragma once

#include <string>

namespace ps2 {

// The UTF-8 path of the named folder inside the quick folder (not created here). The quick folder
// is "--quick-dir", else the memory card's folder, else the game folder, else the ELF's folder,
// else the current folder, made absolute and lexically normal.
std::string quick_folder(const char *name);
// The newest quick save's path; empty when there is none.
std::string quick_newest_state();

}  // namespace ps2
