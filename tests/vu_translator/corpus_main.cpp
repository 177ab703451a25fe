// The differential corpus's build steps:
//   vu_corpus images DIR   writes every corpus program as a recorded image ("KEY_ENTRY.bin") into
//                          DIR/vu0 or DIR/vu1 (a VU0 and a VU1 program can share a name)
//   vu_corpus edit DIR     makes the generated functions note their clock (FlagPipe::t) in
//                          gen::g_final_t before each exit, so the test can compare cycle counts
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vu_translator/corpus.hpp"
#include "vu_translator/instructions.hpp"

namespace fs = std::filesystem;

namespace {

int images(const fs::path &dir) {
    for (const char *unit : {"vu0", "vu1"}) {
        fs::create_directories(dir / unit);
        for (const auto &e : fs::directory_iterator(dir / unit))
            if (e.path().extension() == ".bin") fs::remove(e.path());
    }
    for (const vu_corpus::Case &c : vu_corpus::corpus()) {
        std::ofstream out(dir / (c.unit == 0 ? "vu0" : "vu1") / vu_corpus::image_name(c), std::ios::binary);
        out.write(reinterpret_cast<const char *>(c.code.data()), static_cast<std::streamsize>(c.code.size()));
        if (!out) return 1;
    }
    return 0;
}

int edit(const fs::path &dir) {
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("vu1_") || name == "vu1_table.cpp" || e.path().extension() != ".cpp") continue;
        std::ostringstream text;
        text << std::ifstream(e.path(), std::ios::binary).rdbuf();
        std::string s = text.str();
        ps2::tarnwick::replace_all(s, "return;", "{ g_final_t = fl.t; return; }");
        const std::string open = "namespace gen {\n\n";
        s.insert(s.find(open) + open.size(), "extern std::uint32_t g_final_t;\n\n");
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << s;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string command = argc == 3 ? argv[1] : "";
    if (command == "images") return images(argv[2]);
    if (command == "edit") return edit(argv[2]);
    std::fprintf(stderr, "usage: vu_corpus images|edit DIR\n");
    return 2;
}
