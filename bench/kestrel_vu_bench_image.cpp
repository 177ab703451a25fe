// Writes the VU benchmark's micro memory image to the file named on the command line.
#include <cstdio>
#include <fstream>

#include "vu_bench_image.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrel-vu-bench-image FILE\n");
        return 2;
    }
    const std::vector<std::uint8_t> code = vu_bench_image();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(code.data()), static_cast<std::streamsize>(code.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "kestrel-vu-bench-image: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
