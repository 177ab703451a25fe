// What the translator keeps for the next build: window images in the game folder's overlays
// folder, and entry addresses as lines of its entries.txt.
#pragma once

#include <cstddef>
#include <filesystem>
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

// ---- pieces of remember, also used by the tests ----

// One saved image in the overlays folder; `written` is the time it was last used.
struct SavedOverlay {
    std::filesystem::path path;
    std::string name;  // the file's stem: "%08X_%08X"
    u32 window = 0;
    u64 size = 0;
    std::filesystem::file_time_type written;
};

// Images the overlays folder may hold in all, from PS2_EE_LIVE_OVERLAYS's text: 1 to 31 as given,
// 32 for anything else.
std::size_t overlay_total_limit(const std::string &setting);
// The saved images in the folder: regular files named like an image with ".bin"; others are not
// listed.
std::vector<SavedOverlay> saved_overlays_in(const std::filesystem::path &folder);
// Writes the image's bytes to the file; false when it could not.
bool save_overlay(const std::filesystem::path &file, const std::vector<u8> &image);
// Keeps the folder within its limits once the image named `fresh` was written (it always stays):
// deletes the files of the images used least recently beyond them, says so once per run, and
// answers how many files were deleted.
std::size_t trim_overlays(std::vector<SavedOverlay> list, const std::string &fresh);

}  // namespace ps2::ee::live
