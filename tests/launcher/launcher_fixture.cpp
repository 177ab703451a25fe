// launcher_fixture DIR: writes the launcher tests' installation into DIR (see fixture.hpp). Put a
// copy of build/bin/Corvid beside its games.txt to try the launcher on it.
#include <cstdio>
#include <string>

#include "launcher/fixture.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: launcher_fixture DIR\n");
        return 2;
    }
    std::string error;
    if (!launcher_test::write_installation(argv[1], error)) {
        std::fprintf(stderr, "launcher_fixture: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
