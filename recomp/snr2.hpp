// Relocatable code modules ("SNR2"): blobs that a game's own loader places at an address of its
// choosing and patches, plus the import table of the same format that a main program carries for
// the modules' calls back into it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recomp/elf.hpp"

namespace recomp {

// What a relocation patches.
enum LinkKind : std::uint8_t {
    kWord32 = 0,  // a whole word holds an address
    kJump26 = 1,  // the 26-bit index of a J or JAL
    kHi16 = 2,    // the upper immediate of a LUI
    kLo16 = 3,    // a 16-bit low immediate
};

// One relocated instruction or word.
struct Link {
    std::uint8_t kind;    // a LinkKind
    bool external;        // refers to a symbol outside the module (an import)
    std::uint32_t value;  // internal hi16: the module offset that the LUI and its low immediate form; else 0
};

struct Snr2Module {
    std::string name;                 // letters, digits and "_" only
    std::vector<std::uint8_t> bytes;  // exactly `size` bytes
    std::uint32_t size = 0;
    std::uint32_t base = 0;                              // guest address of a captured window; 0 from the reader
    std::pair<std::uint32_t, std::uint32_t> text{0, 0};  // module offsets that hold code
    std::map<std::uint32_t, Link> links;                 // by module offset
    std::vector<std::uint32_t> code_pointers;            // module offsets known to be code, in the order found
};

// Parses a module file; empty when the file is refused (too short, wrong magic, a table or the
// stream outside the image).
std::optional<Snr2Module> read_snr2_module(std::vector<std::uint8_t> file);
// The module as an image for code discovery: one executable segment at address 0.
Image snr2_image(const Snr2Module &module);
// The import table embedded in a main program, by guest address of the patched site; empty when
// the program has none.
std::map<std::uint32_t, Link> snr2_imports(const Image &image);

}  // namespace recomp
