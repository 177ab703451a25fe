// libFuzzer target over kestrel-aot's ELF reader and code discovery with every scan: the input is
// a program file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    recomp::Image image;
    try {
        image = recomp::Image::load(std::span<const std::uint8_t>(data, size));
    } catch (const std::runtime_error &) {
        return 0;
    }
    recomp::Search search;
    search.scan_prologues = true;
    search.scan_returns = true;
    search.hints = {image.entry, image.text.first};
    recomp::analyse(image, {image.entry + 8}, {}, search);
    return 0;
}
