// The build step of the compile test: writes the text of every table row, each in a function of its
// own, into the file named on the command line.
#include <cstdio>
#include <fstream>

#include "vu_translator/rows.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vu_trans_wrap_rows <output .cpp>\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << vu_rows::wrapped_file();
    out.close();
    if (!out) {
        std::fprintf(stderr, "vu_trans_wrap_rows: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
