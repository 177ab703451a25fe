// What the translator keeps for the next build: window images in the game folder's overlays
// folder, and entry addresses as lines of its entries.txt.
#pragma once

#include <string>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2::ee::live {

// Saves the image of window `window` named `name` into overlays/ (unless a saved image already
// stands for it; program images are never saved) and appends the entries to entries.txt, as
// offsets in the image, or as program addresses when `program`. Both only when the game folder
// already holds them; never fails.
void remember(const std::string &name, u32 window, const std::vector<u8> &image, const std::vector<u32> &entries,
              bool program);

}  // namespace ps2::ee::live
