// Live C++ generation: an image of guest memory that the live translator captured while the game
// ran (a code window of an overlay area, a slice of the main program, a run of loaded pages) and its
// entry points become the sources of one live library, with the words the runtime checks before it
// uses the library's code. Also the analysed main program that tells the live translator which of
// the program's calls lead into a window and which of its range is already code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recomp/aot_inputs.hpp"  // window_entries
#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"
#include "recomp/snr2.hpp"

namespace recomp {

// What to translate.
struct LiveRequest {
    std::uint32_t base = 0;              // guest address of the image's first byte
    std::vector<std::uint8_t> image;     // a whole number of words, at least 1024 bytes
    std::string name;                    // the module's name
    std::string prefix;                  // in front of every generated unit name
    std::vector<std::uint32_t> entries;  // where the analysis starts; may be empty
    std::uint64_t stamp = 0;             // what the library answers from ps2_ee_live_stamp
    bool focus = false;                  // only what the entries reach: no candidate scans
    bool head_checks = false;  // check the heads of the entries (soft-check guessed ones), not every code word
    std::vector<std::uint32_t> pointers;  // addresses that pointers in memory point at
    // The image's code range; begin not below end: the whole image.
    std::pair<std::uint32_t, std::uint32_t> code_range{0, 0};
    std::vector<std::uint32_t> stops;  // the analysis does not follow control into these
};

struct LiveResult {
    bool ok = false;
    std::string message;                    // why not; empty when ok
    std::uint64_t files = 0;                // unit files written (the folder's .cpp files but table.cpp)
    std::uint64_t instructions = 0;         // code words the analysis found
    std::set<std::uint32_t> code_entries;   // asked entries that are code (every code entry when none was asked)
    std::set<std::uint32_t> other_entries;  // asked entries that are not
    double analysis_s = 0;
    double generate_s = 0;
};

// The checks of one image.
struct HeadChecks {
    // (offset from the base, word there), ascending, no repeats: all must match memory before a
    // module instance is used.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> checks;
    // Per guessed entry with words of its own: its offset, the count N, then N (offset, word) pairs.
    std::vector<std::uint32_t> soft;
};

// Writes the library's unit files, units.hpp and table.cpp into `folder` (made when missing).
// Never throws: a failure comes back as the result's message.
LiveResult generate_live(const LiveRequest &request, const std::filesystem::path &folder);

// The game's main program, analysed once; only read afterwards, from any thread.
struct StaticProgram {
    Image image;
    Program program;

    // Analyses the image from its own entry and symbols and the given entries (those of
    // entries.txt), with the prologue and data-word scan and the relocated calls of its import
    // table left to the dispatcher.
    StaticProgram(Image image, const std::vector<std::uint32_t> &entries);
    // Loads the image from an ELF file first; throws std::runtime_error as Image::load does.
    StaticProgram(const std::string &path, const std::vector<std::uint32_t> &entries);

    // The program's J and JAL targets in [start, start + size), by call site, repeats kept.
    std::vector<std::uint32_t> calls_into(std::uint32_t start, std::uint32_t size) const;
    // The smallest range holding the image's code range and every code word; (0, 0) when neither.
    std::pair<std::uint32_t, std::uint32_t> code_range() const;
};

// The sites of the external jump26 links: calls whose targets a loader patches.
std::set<std::uint32_t> dynamic_sites(const std::map<std::uint32_t, Link> &links);
// Every code word of the module's image, as (offset, word).
std::vector<std::pair<std::uint32_t, std::uint32_t>> checks_for_window(const Snr2Module &module,
                                                                       const Program &program);
// The first words of each entry (through the delay slot of a return, at most 16), hard for the
// program's own entries and soft for the guessed ones.
HeadChecks entry_head_checks(const Snr2Module &module, const Program &program);

}  // namespace recomp
