// kestrel-core: the machine without the runner shell. It runs the guest program whose translated
// code units are linked into it, headless and on one thread, until the run halts:
//   kestrel-core ELF [--frames N] [--misses FILE] [--arg TEXT]... [--ntsc | --pal]
// The exit code is 0 after a run, 1 when the program cannot be loaded and 2 for a command line it
// cannot use.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "boot.hpp"
#include "options.hpp"
#include "system.hpp"

// Written by kestrel-aot into the table of the linked program's units.
void register_generated_code();

namespace {

constexpr const char *kUsage =
    "usage: kestrel-core ELF [--frames N] [--misses FILE] [--arg TEXT]... [--ntsc | --pal]\n"
    "  --frames N     stop after N vblanks (0: no limit)\n"
    "  --misses FILE  append each address without code to FILE\n"
    "  --arg TEXT     one more argument for the guest program (argv[1] on)\n"
    "  --ntsc, --pal  force the video timing (otherwise the program's choice, PAL until it sets one)\n";

int usage(const std::string &problem) {
    fmt::print(stderr, "[core] {}.\n{}", problem, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace ps2;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("no program given");
    std::vector<std::string> guest_args = {args[0]};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--ntsc" || a == "--pal") {
            g_options.pal = a == "--pal";
            g_options.video_forced = true;
            continue;
        }
        if (a != "--frames" && a != "--misses" && a != "--arg") return usage("unknown option: " + a);
        if (i + 1 >= args.size()) return usage(a + " needs a value");
        const std::string &value = args[++i];
        if (a == "--misses") g_options.misses = value;
        if (a == "--arg") guest_args.push_back(value);
        if (a == "--frames") {
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), g_options.frames);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size())
                return usage("--frames needs a whole number");
        }
    }
    g_options.elf_path = args[0];
    g_options.command_line = fmt::format("{}", fmt::join(args, " "));

    register_generated_code();
    u32 entry = 0;
    if (!load_elf(args[0], entry)) {
        fmt::print(stderr, "[core] {} cannot be loaded as an EE program; nothing was run.\n", args[0]);
        return 1;
    }
    boot(entry, guest_args);
    return run();
}
