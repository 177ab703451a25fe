// The runner's command line: an optional ELF path, then options. Each option is recognised by an
// exact, case-sensitive comparison of the whole argument: no "--name=value" form, no abbreviations.
// The entry reads the line twice: a pre-pass over the few options that decide the log folder and
// the window, then the full pass that fills g_options and the entry's own start-up values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ps2::shell {

// What the entry keeps for the run beside g_options; the emulation body reads it.
struct StartUp {
    bool no_elf = false;                   // no ELF named: the boot program comes from the disc
    std::vector<std::uint8_t> boot_bytes;  // the disc's boot program (empty for an ELF run)
    std::string boot_name;                 // the ELF argument, or the boot program as SYSTEM.CNF names it
    std::vector<std::string> guest_args;   // the guest's argv: [0] the ELF or boot name, then each "--arg"
    std::string load_state;                // "--load-state": a file or "newest"
    bool window = false;                   // "--window" or "--fullscreen"
    bool fullscreen = false;               // "--fullscreen"
    bool no_record = false;                // "--no-record"
    bool game_dir_given = false;           // "--game-dir" was given ...
    std::string game_dir_text;             // ... with this text
};

// What the pre-pass saw.
struct PrePass {
    std::string disc;
    std::string memcard;
    std::string game_dir;
    std::string quick_dir;
    bool window = false;
};

// Index of the first option in args (args[0] is the program): 1 when args[1] begins with "-" (no
// ELF), else 2 (args[1] is the ELF path).
std::size_t first_option(const std::vector<std::string> &args);

// Looks only at "--disc", "--memcard", "--game-dir", "--quick-dir" (each with the next argument as
// its value), "--window" and "--fullscreen"; everything else is skipped one argument at a time.
// Never fails.
PrePass pre_pass(const std::vector<std::string> &args, std::size_t start);

// The full pass from `start`: fills g_options and `values`. False at the first argument it refuses
// (an unknown option, a stray word, a value option in the last place, or a value it cannot use);
// nothing after that argument is looked at, and the caller prints the usage text and exits with 2.
bool parse_options(const std::vector<std::string> &args, std::size_t start, StartUp &values);

// The usage text, whole, each line ending in a newline.
const char *usage_text();
// Writes the usage text to standard error.
void print_usage();

}  // namespace ps2::shell
