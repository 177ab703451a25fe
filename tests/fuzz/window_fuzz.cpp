// libFuzzer target over what a run leaves for the next ahead-of-time build: entries.txt and a
// captured code window. The input's first two bytes (little-endian) say how many of the bytes after
// them are entries.txt; the rest is the window, captured at 0x00100000.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "recomp/aot_inputs.hpp"
#include "recomp/captures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t text = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
    const recomp::Entries entries = recomp::read_entries(fuzz::as_file(data + 2, text, "entries.txt"));
    const std::string window = fuzz::as_file(data + 2 + text, size - 2 - text, "frame_0000000001_00100000.bin");
    // A main program with a call into the window and one past it.
    recomp::Image main = recomp::Image::raw(0x00200000, {0x40, 0x00, 0x04, 0x0C, 0, 0, 0, 0, 0x08, 0x00, 0xE0, 0x03,
                                                         0, 0, 0, 0},
                                            {0x00200000, 0x00200010});
    main.entry = 0x00200000;
    const recomp::Program program = recomp::analyse(main, {}, {}, recomp::Search{});
    try {
        recomp::AotModule module = recomp::load_window(window, entries, main, program);
        recomp::translation_of(module);
    } catch (const std::runtime_error &) {
    }
    return 0;
}
