// ppm_to_png IN.ppm OUT.png: turns one of the runner's P6 picture dumps into an 8-bit RGB PNG.
// scripts/golden uses it to make the demo's golden picture.
#include <cstdio>
#include <string>

#include "pictures.hpp"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ppm_to_png IN.ppm OUT.png\n");
        return 2;
    }
    pictures::Picture picture;
    std::string error;
    if (!pictures::read_ppm(argv[1], picture, error) || !pictures::write_png(argv[2], picture, error)) {
        std::fprintf(stderr, "ppm_to_png: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
