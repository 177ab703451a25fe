// libFuzzer target over the reader of entries.txt: the input is the file's text. What it reads,
// written back one entry per line as the runner writes them, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "recomp/captures.hpp"

namespace {

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

recomp::Entries read(const std::string &text) {
    std::istringstream in(text);
    return recomp::read_entries(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const recomp::Entries first = read(std::string(reinterpret_cast<const char *>(data), size));
    std::string lines;
    for (const std::uint32_t a : first.addresses) lines += hex(a) + "\n";
    for (const auto &[name, offsets] : first.offsets) {
        for (const std::uint32_t o : offsets) lines += name + ":" + hex(o) + "\n";
    }
    const recomp::Entries again = read(lines);
    if (again.addresses != first.addresses || again.offsets != first.offsets) std::abort();
    return 0;
}
