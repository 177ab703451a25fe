// launcher_golden FOLDER: paints the golden settings pages of the fixture installation with
// build/bin/Corvid and writes them into FOLDER as PNG files (render_<tab>_<device>_<row>.png).
// The pictures in tests/launcher/golden were made with it and looked at before they were kept:
//     build/tests/launcher_golden tests/launcher/golden
// No test runs it: LauncherRender compares against the kept pictures.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "launcher/fixture.hpp"
#include "launcher/picture.hpp"

int main(int argc, char **argv) {
    using namespace launcher_test;
    if (argc != 2) {
        std::fprintf(stderr, "usage: launcher_golden FOLDER\n");
        return 2;
    }
    std::string scratch = (std::filesystem::temp_directory_path() / "corvid-golden-XXXXXX").string();
    if (::mkdtemp(scratch.data()) == nullptr) return 1;
    std::string error;
    int code = 0;
    if (!write_installation(scratch, error)) {
        std::fprintf(stderr, "launcher_golden: %s\n", error.c_str());
        code = 1;
    }
    for (const RenderCase &c : kGoldenRenders) {
        if (code != 0) break;
        const std::string bmp = scratch + "/page.bmp";
        Rgb picture;
        std::FILE *f = nullptr;
        std::string data;
        if (render(scratch, c, bmp) == 0 && (f = std::fopen(bmp.c_str(), "rb")) != nullptr) {
            char chunk[65536];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
            std::fclose(f);
        }
        const std::string out = std::string(argv[1]) + "/" + golden_name(c);
        if (!read_bmp(data, picture, error) || !write_png(out, picture)) {
            std::fprintf(stderr, "launcher_golden: %s: %s\n", golden_name(c).c_str(), error.c_str());
            code = 1;
        } else {
            std::printf("%s\n", out.c_str());
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return code;
}
