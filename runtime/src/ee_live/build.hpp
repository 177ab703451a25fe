// Building one library of main-processor code while the game runs: a tag and a work folder, the
// runtime headers in the include folder, the compile job over the generated C++, and the move of
// the library into the live folder under its stamp and tag, listed in the folder's manifest.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "ee_live/compiler.hpp"
#include "ps2/cpu.hpp"
#include "recomp/live.hpp"

namespace ps2::ee::live {

// The outcome of one build.
struct Built {
    bool ok = false;                  // the library exists under its final name
    std::filesystem::path library;    // its final path
    std::filesystem::path work;       // the build's work folder
    ps2::live::Timing timing;         // translate_s here, the rest from the driver
    recomp::LiveResult result;        // the generator's
    u64 source_count = 0;             // files compiled (unit files and table.cpp)
    std::string error;                // why not; empty on success and when the driver said why
};

// Turns one request into a library in the live folder (it does not load it). `description` names
// the request in messages; background builds run with fewer processes below normal priority;
// `urgent` and `cancel` are handed to the driver; quick builds use the quick flags; an upgrade
// waits while other translations are pending. On failure the work folder stays for a look.
Built build_library(recomp::LiveRequest request, const std::string &description, bool background,
                    std::atomic<bool> *urgent, std::atomic<bool> *cancel, bool quick, bool upgrade);

// Claims a build's tag: the clock's milliseconds as 11 lower-case hexadecimal digits, then "b"
// for a background build and "q" for a quick one. A time whose work folder or library exists
// already (the clock can step back) moves on by 1 ms until both are new. The work folder is listed
// in the manifest, then made. False when it cannot be listed or made.
bool claim_work(bool background, bool quick, std::string &tag, std::filesystem::path &work);
// The library's final name in the live folder for a tag.
std::filesystem::path library_path(const std::string &tag);
// Writes the runtime headers into the include folder once per run; under setup_lock. False while
// they cannot be written (a later build tries again).
bool ensure_headers();
// The order sources go to the compiler: larger files first (a file whose size cannot be read
// counts as the largest), equal sizes by path.
bool source_order(const std::filesystem::path &a, const std::filesystem::path &b);
// The ".cpp" files of a folder in source order.
std::vector<std::filesystem::path> sources_in(const std::filesystem::path &folder);
// The compile-and-link job of a build's sources.
ps2::live::Job compile_job(std::vector<std::filesystem::path> sources, const std::filesystem::path &work, bool background,
                           bool quick, bool upgrade, std::atomic<bool> *urgent, std::atomic<bool> *cancel);
// Moves the linked library to its final name and lists it with the digest of its bytes. Empty on
// success, else why not (a library that cannot be listed is removed again).
std::string move_into_folder(const std::filesystem::path &linked, const std::filesystem::path &library);
// Removes a work folder and its manifest line.
void forget_work(const std::filesystem::path &work);

// The build's clock: milliseconds since 1970 on the system clock; tests replace it.
extern u64 (*g_build_clock_ms)();

}  // namespace ps2::ee::live
