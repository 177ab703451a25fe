// The C++ generator: turns analysed main-processor programs into one folder of source that is
// compiled against the runtime headers (ps2/generated.hpp and what it includes). One file per code
// unit (one aligned window of 1 << shift bytes that holds code), units.hpp declaring every unit
// function and entry table, and table.cpp listing the units and modules for the runtime.
//
// Two callers: the ahead-of-time build (kestrel-aot build, stamp 0: the table file defines
// register_generated_code()) and the live translator (a non-zero stamp: the table file defines the
// exports of a live library).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"
#include "recomp/snr2.hpp"

namespace recomp {

// An instruction the game rewrites between two versions: while the half-word at `address` holds
// `value`, the other version `word` runs in place of the one in the image.
struct Toggle {
    std::uint32_t address = 0;
    std::uint16_t value = 0;
    std::uint32_t word = 0;
};

// One program or module to generate.
struct Translation {
    const Image *image = nullptr;
    Program *program = nullptr;  // the generator adds the entries that other units reach
    // Sites a loader patches at run time (a main program's import table, a module's relocations);
    // null from the live translator.
    const std::map<std::uint32_t, Link> *links = nullptr;
    std::string prefix;        // in front of every generated name; empty for the main program
    bool relocatable = false;  // addresses are written as c.base plus an offset; a module
    std::string module_name;
    std::uint32_t size = 0;                                       // bytes of the module image
    std::vector<std::pair<std::uint32_t, std::uint32_t>> checks;  // (offset, word) pairs
    bool window = false;                                          // a precompiled code window at `base`; a module
    std::uint32_t base = 0;           // the module's fixed base, 0 for one found by its header
    std::vector<std::uint32_t> soft;  // soft records, written into live libraries only
};

struct CodegenOptions {
    std::string folder;  // UTF-8; created with its missing parents
    int shift = 14;      // log2 of the unit size in bytes
    std::set<std::uint32_t> probes;
    std::map<std::uint32_t, Toggle> toggles;
    std::uint64_t stamp = 0;  // 0: static build; else the live library's stamp
    bool live = false;        // the live translator: no summary line, no note line
};

// Files a caller writes into the folder beside the generated ones, from the names of this
// generation's unit files in table order; called before the summary line, and may throw.
using ExtraFiles = std::function<void(const std::vector<std::string> &unit_files)>;

// Writes the folder. Throws std::runtime_error when the inputs disagree or a file cannot be
// written, and lets the file-system errors of the folder pass; the summary line is printed only
// once every file has been written.
void generate(const std::vector<Translation> &translations, const CodegenOptions &options,
              const ExtraFiles &extra = {});

// Writes `text` to the file at `path` (UTF-8) unless the file already holds exactly these bytes,
// so that an unchanged file keeps its modification time. Throws std::runtime_error naming the
// file when it cannot be written.
void write_if_changed(const std::string &path, const std::string &text);

}  // namespace recomp
