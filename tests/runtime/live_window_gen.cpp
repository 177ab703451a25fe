// Writes the C++ of a live library for one captured code window, as the live translator does:
//   live_window_gen WINDOW.bin ADDRESS STAMP FOLDER
// The window is analysed from its first word, every code word is checked, and the folder gets the
// unit files, units.hpp and table.cpp with the library's exports, plus units.cpp, which includes
// the unit files so that a build system can compile a fixed list of files.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recomp/captures.hpp"
#include "recomp/codegen/codegen.hpp"
#include "recomp/live.hpp"

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: live_window_gen WINDOW.bin ADDRESS STAMP FOLDER\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    recomp::LiveRequest request;
    request.image.assign(std::istreambuf_iterator<char>(in), {});
    request.base = static_cast<std::uint32_t>(std::stoul(argv[2], nullptr, 16));
    request.stamp = std::stoull(argv[3], nullptr, 16);
    request.name = recomp::window_name(request.base, request.image.data(), request.image.size());
    request.prefix = "m_" + request.name + "_t1_";
    request.entries = {request.base};
    const recomp::LiveResult result = recomp::generate_live(request, argv[4]);
    if (!result.ok) {
        std::fprintf(stderr, "live_window_gen: %s\n", result.message.c_str());
        return 1;
    }
    std::vector<std::string> units;
    for (const auto &entry : std::filesystem::directory_iterator(argv[4])) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with(request.prefix) && file.ends_with(".cpp")) units.push_back(file);
    }
    std::sort(units.begin(), units.end());
    std::string text = "// The library's unit files, compiled as one.\n";
    for (const std::string &u : units) text += "#include \"" + u + "\"\n";
    try {
        recomp::write_if_changed(std::string(argv[4]) + "/units.cpp", text);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "live_window_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
