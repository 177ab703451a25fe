// Writes the demo's microprograms with the micro-code encoder, at build time:
//
//   demo-vu-code-gen OUT_DIR
//
// writes OUT_DIR/vu_code.c (the guest's arrays declared in demo/vu_programs.h) and, per program, the
// micro-memory image the demo leaves on its unit when the program runs: vu1_draw.bin and
// vu1_fill.bin (16,384 bytes each; both VU1 programs are resident together, so the two images are
// the same bytes), vu0_call.bin (4,096 bytes); their entries are in demo/vu_programs.h and, one
// line per image as "file,entry" in hexadecimal, in OUT_DIR/images.txt.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vu_code.hpp"

namespace {

using namespace demo_vu;

bool write_file(const std::string &path, const void *data, std::size_t size) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "demo-vu-code-gen: cannot write %s\n", path.c_str());
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

void emit_array(std::string &out, const char *name, const Program &p) {
    char line[96];
    out += "const uint32_t ";
    out += name;
    out += "_code[] = {\n";
    for (const Pair &pair : p) {
        std::snprintf(line, sizeof line, "    0x%08XU, 0x%08XU,\n", pair.lo, pair.hi);
        out += line;
    }
    std::snprintf(line, sizeof line, "};\nconst uint32_t %s_pairs = %zuU;\n\n", name, p.size());
    out += line;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo-vu-code-gen OUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Program draw = draw_program(), fill = fill_program(), vu0 = vu0_program();

    std::string source =
        "/* Written by demo-vu-code-gen (demo/vu_code_gen.cpp) at build time. */\n"
        "#include \"vu_programs.h\"\n\n";
    emit_array(source, "demo_vu1_draw", draw);
    emit_array(source, "demo_vu1_fill", fill);
    emit_array(source, "demo_vu0_call", vu0);

    // One line per image, as the VU translator's tool takes it: file,entry (hexadecimal).
    char images[160];
    std::snprintf(images, sizeof images, "vu1_draw.bin,%04X\nvu1_fill.bin,%04X\nvu0_call.bin,%04X\n",
                  DEMO_VU1_DRAW_ENTRY, DEMO_VU1_FILL_ENTRY, DEMO_VU0_CALL_ENTRY);
    std::vector<std::uint8_t> vu1(16384), vu0_image(4096);
    place(vu1.data(), DEMO_VU1_DRAW_ENTRY, draw);
    place(vu1.data(), DEMO_VU1_FILL_ENTRY, fill);
    place(vu0_image.data(), DEMO_VU0_CALL_ENTRY, vu0);

    const bool ok = write_file(dir + "/vu_code.c", source.data(), source.size()) &&
                    write_file(dir + "/vu1_draw.bin", vu1.data(), vu1.size()) &&
                    write_file(dir + "/vu1_fill.bin", vu1.data(), vu1.size()) &&
                    write_file(dir + "/vu0_call.bin", vu0_image.data(), vu0_image.size()) &&
                    write_file(dir + "/images.txt", images, std::strlen(images));
    return ok ? 0 : 1;
}
