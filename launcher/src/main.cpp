// Corvid, the launcher: reads its installation (games.txt and settings.ini beside its own
// executable), then runs the "--check" report or its window.
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "download.hpp"
#include "games.hpp"
#include "os/os.hpp"
#include "text.hpp"
#include "window.hpp"

int main(int argc, char **argv) {
    using namespace launcher;
    downloads_init();  // before any thread starts
    const std::vector<std::string> args(argv, argv + argc);
    const std::string dir = os::exe_dir();
    if (dir.empty()) {
        std::fprintf(stderr, "Corvid: cannot tell which folder the launcher is in, so it cannot find games.txt.\n");
        return 1;
    }
    startup(dir);
    if (args.size() >= 2 && same_text_ignoring_case(args[1], "--check")) return check_mode(args);
    return window_mode(args);
}
