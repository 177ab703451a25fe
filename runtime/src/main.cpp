// kestrel, the runner: one game's program, translated ahead of time and built in, run against the
// runtime. Everything the entry decides lives in the shell's library sources.
#include <string>
#include <vector>

#include "shell.hpp"

// From the translated units of the game's program linked into this runner.
void register_generated_code();
// From the table of compiled vector-unit programs linked into it (empty when there is none).
void register_generated_vu();

int main(int argc, char **argv) {
    // Linux hands the arguments over as UTF-8 bytes already.
    const std::vector<std::string> args(argv, argv + argc);
    return ps2::shell::run_entry(args, {register_generated_code, register_generated_vu});
}
