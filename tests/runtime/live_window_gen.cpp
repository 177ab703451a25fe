// Writes the C++ of a live library for one captured code window, as the live translator does:
//   live_window_gen WINDOW.bin ADDRESS STAMP FOLDER
// The window is analysed from its first word, every code word is checked, and the folder gets the
// unit files, units.hpp and table.cpp with the library's exports, plus units.cpp, which includes
// the unit files so that a build system can compile a fixed list of files.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recomp/captures.hpp"
#include "recomp/codegen/codegen.hpp"
#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: live_window_gen WINDOW.bin ADDRESS STAMP FOLDER\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const auto base = static_cast<std::uint32_t>(std::stoul(argv[2], nullptr, 16));
    const std::uint64_t stamp = std::stoull(argv[3], nullptr, 16);
    const std::string name = recomp::window_name(base, bytes.data(), bytes.size());
    const auto size = static_cast<std::uint32_t>(bytes.size());
    try {
        const recomp::Image image = recomp::Image::raw(base, bytes, {base, base + size});
        recomp::Search search;
        search.scan_prologues = true;
        search.scan_returns = true;
        recomp::Program program = recomp::analyse(image, {base}, {}, search);
        recomp::Translation t;
        t.image = &image;
        t.program = &program;
        t.prefix = "m_" + name + "_t1_";
        t.module_name = name;
        t.size = size;
        t.window = true;
        t.base = base;
        for (std::uint32_t offset = 0; offset + 4 <= size; offset += 4) {
            const std::uint32_t a = base + offset;
            if (a >= program.base && a < program.end && program.code[(a - program.base) / 4])
                t.checks.emplace_back(offset, static_cast<std::uint32_t>(image.word(a)));
        }
        recomp::CodegenOptions options;
        options.folder = argv[4];
        options.stamp = stamp;
        options.live = true;
        recomp::generate({t}, options, [&](const std::vector<std::string> &units) {
            std::string text = "// The library's unit files, compiled as one.\n";
            for (const std::string &u : units) text += "#include \"" + u + "\"\n";
            recomp::write_if_changed(options.folder + "/units.cpp", text);
        });
    } catch (const std::exception &e) {
        std::fprintf(stderr, "live_window_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
