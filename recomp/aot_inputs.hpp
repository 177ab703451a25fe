// The modules of an ahead-of-time build besides the main program: relocatable SNR2 module files,
// and code windows captured from guest memory while the game ran (the vblank's memory captures,
// "frame_<frame>_<address>.bin", and the live translator's overlay images, "<address>_<crc>.bin").
// Each is analysed here and handed to the generator as one module.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "recomp/captures.hpp"
#include "recomp/codegen/codegen.hpp"
#include "recomp/decoder.hpp"
#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"
#include "recomp/snr2.hpp"

namespace recomp {

struct AotModule {
    std::string name;  // the module's name: the SNR2 name, or the window's image name
    Image image;
    Program program;
    std::map<std::uint32_t, Link> links;  // an SNR2 module's relocations; none for a window
    bool window = false;
    std::uint32_t base = 0;  // a window's address; 0 for a relocatable module
    std::uint32_t size = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> checks;
    std::size_t code_words = 0;
};

// At most this many words of a relocatable module are compared with memory before its code is
// used; the registry compares them all at every lookup.
inline constexpr std::size_t kModuleChecks = 64;

// Reads and analyses an SNR2 module file. Its entry points and relocated jump targets are code, and
// so are the offsets that entries.txt lists under its name; its external calls are left to the
// dispatcher (the game's loader patches them). Throws std::runtime_error naming the file.
AotModule load_snr2_module(const std::string &path, const Entries &entries);
// Reads and analyses a captured window; its address comes from the file name. The main program's
// jumps and calls into the window and the offsets that entries.txt lists under its image name are
// code. Throws std::runtime_error naming the file.
AotModule load_window(const std::string &path, const Entries &entries, const Image &main, const Program &main_program);
// The targets of the program's J and JAL instructions that lie in [start, start + size), in the
// order of their call sites, repeats kept.
std::vector<std::uint32_t> window_entries(const Image &image, const Program &program, std::uint32_t start,
                                          std::uint32_t size);
// The window address in a capture's file name, or false when the name has neither form.
bool window_address(const std::string &file_name, std::uint32_t &address);

// The module as the generator takes it; points into `module`, which must outlive the call.
Translation translation_of(AotModule &module);

}  // namespace recomp
