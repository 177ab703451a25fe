// Where quick saves, problem reports and logs live: folders inside the quick folder, the names of
// quick saves, and the small file operations the quick-save, report and recording code share.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ps2 {

// The UTF-8 path of the named folder inside the quick folder (not created here).
std::string quick_folder(const char *name);
// The newest quick save's path; empty when there is none.
std::string quick_newest_state();

namespace quick {

// The quick folder: "--quick-dir", else the memory card's folder, else the game folder, else the
// ELF's folder, else the current folder, made absolute and lexically normal.
std::filesystem::path base_dir();
std::filesystem::path states_dir();
std::filesystem::path reports_dir();
// Local time as "%Y-%m-%d_%H-%M-%S", and the frame counter as "f%06llu".
std::string stamp();
std::string frame_text();
// Tests: stamp() shows this time in place of the clock's; 0: the clock again.
void fix_stamp_time_for_test(std::time_t time);
// The path with the text appended to its file name (".state" + ".ps2" gives ".state.ps2").
std::filesystem::path with_suffix(const std::filesystem::path &path, const char *suffix);
// "%.1f MB" of the byte count.
std::string megabytes(std::uint64_t bytes);
// Crash-safe write of the bytes; false with the reason when it fails (an old file stays).
bool write_whole(const std::filesystem::path &path, const void *data, std::size_t size, std::string &error);
// The whole file; false when it cannot be read (the vector is then left as it was).
bool read_whole(const std::filesystem::path &path, std::vector<std::uint8_t> &out);
// Whether a file name is that of a quick save: longer than 12 bytes, "quick_" ... ".state".
bool is_quick_name(const std::string &name);
// The quick saves of the states folder, oldest first (by write time, then by path).
std::vector<std::filesystem::path> quick_states();
// Keeps the newest 20 quick saves with their companions and removes leftover temporary files.
void prune();
// A name that, with ".state" appended, is free in the folder and not among `reserved` (files about
// to be written): base, base_2 ... base_99; none when all of them are taken.
std::optional<std::string> unique_name(const std::filesystem::path &folder, const std::string &base,
                                       const std::set<std::filesystem::path> &reserved = {});
// The quick test of a state image: size, magic, version and end tag.
bool looks_like_state(const std::vector<std::uint8_t> &bytes);

}  // namespace quick
}  // namespace ps2
