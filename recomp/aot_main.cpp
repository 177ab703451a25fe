// kestrel-aot: the ahead-of-time side of the recompiler.
//   kestrel-aot disasm ELF                 one line per word of the executable segments
//   kestrel-aot analyse ELF [options]      what code discovery finds in the program
//   kestrel-aot build --elf ELF --out DIR  the program's code units as C++ source, with any SNR2
//                                          modules and captured code windows as modules
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/os.hpp"
#include "recomp/aot_inputs.hpp"
#include "recomp/captures.hpp"
#include "recomp/codegen/codegen.hpp"
#include "recomp/decoder.hpp"
#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"
#include "recomp/snr2.hpp"

namespace {

constexpr const char *kUsage =
    "usage: kestrel-aot disasm ELF\n"
    "       kestrel-aot analyse ELF [--returns] [--no-prologues] "
    "[--list entries|functions|guessed|rejected|dynamic|code]\n"
    "       kestrel-aot build --elf ELF --out DIR [--shift BITS] [--shards COUNT] [--entries FILE]\n"
    "                         [--module SNR2]... [--window CAPTURE]... [--probe ADDRESS]...\n";

// Thrown for a command line we cannot use; main prints the usage with it.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The image of an ELF file; a parse failure names the file.
recomp::Image load(const std::string &path) {
    try {
        return recomp::Image::load(path);
    } catch (const std::runtime_error &e) {
        const std::string reason = e.what();
        if (reason.starts_with("cannot open")) throw;
        throw std::runtime_error(path + ": " + reason);
    }
}

int disasm(const std::vector<std::string> &args) {
    if (args.size() != 1) throw UsageError("disasm takes one ELF file");
    const recomp::Image image = load(args[0]);
    std::string out;
    for (const recomp::Segment &s : image.segments) {
        if (!s.executable) continue;
        for (std::uint64_t off = 0; off + 4 <= s.file_size; off += 4) {
            const auto address = static_cast<std::uint32_t>(s.vaddr + off);
            const auto word = static_cast<std::uint32_t>(image.word(address));
            out += recomp::disassemble(recomp::decode(word, address));
            out += '\n';
            if (out.size() >= 1 << 16) {
                std::fwrite(out.data(), 1, out.size(), stdout);
                out.clear();
            }
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int analyse(const std::vector<std::string> &args) {
    std::string path;
    std::string list;
    recomp::Search search;
    search.scan_prologues = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--returns") {
            search.scan_returns = true;
        } else if (a == "--no-prologues") {
            search.scan_prologues = false;
        } else if (a == "--list") {
            if (i + 1 >= args.size()) throw UsageError("--list needs a value");
            list = args[++i];
            static const std::set<std::string> kLists = {"entries",  "functions", "guessed",
                                                         "rejected", "dynamic",   "code"};
            if (!kLists.count(list)) throw UsageError("unknown list: " + list);
        } else if (a.starts_with("--")) {
            throw UsageError("unknown option: " + a);
        } else if (path.empty()) {
            path = a;
        } else {
            throw UsageError("analyse takes one ELF file");
        }
    }
    if (path.empty()) throw UsageError("analyse needs an ELF file");

    const recomp::Image image = load(path);
    // Calls through the program's import table are patched by the game's module loader; their
    // static targets mean nothing.
    std::set<std::uint32_t> dynamic;
    for (const auto &[site, link] : recomp::snr2_imports(image))
        if (link.kind == recomp::kJump26) dynamic.insert(site);
    const recomp::Program p = recomp::analyse(image, {}, dynamic, search);

    std::size_t code_words = 0;
    for (std::uint8_t c : p.code) code_words += c;
    if (list.empty()) {
        fmt::print(
            "code words: {}\nentries: {}\nfunctions: {}\nguessed functions: {}\nrejected candidates: {}\n"
            "dynamic calls: {}\n",
            code_words, p.entries.size(), p.functions.size(), p.guessed.size(), p.rejected.size(), p.dynamic.size());
    } else {
        const auto print = [](const std::set<std::uint32_t> &s) {
            for (std::uint32_t a : s) fmt::print("0x{:08X}\n", a);
        };
        if (list == "entries") print(p.entries);
        if (list == "functions") print(p.functions);
        if (list == "guessed") print(p.guessed);
        if (list == "rejected") print(p.rejected);
        if (list == "dynamic") print(p.dynamic);
        if (list == "code")
            for (std::size_t k = 0; k < p.code.size(); ++k)
                if (p.code[k]) fmt::print("0x{:08X}\n", p.base + 4 * k);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The whole text of a file that was just written; failing to read it back is an error too.
std::string read_file(const std::string &path) {
    std::FILE *f = ps2::os::open(path, "rb");
    if (f == nullptr) throw std::runtime_error("cannot read " + path);
    std::string text;
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw std::runtime_error("cannot read " + path);
    return text;
}

// A whole number from the command line, within [low, high].
int number(const std::string &option, const std::string &text, int low, int high) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < low || value > high)
        throw UsageError(fmt::format("{} needs a number from {} to {}", option, low, high));
    return value;
}

// A guest address on the command line: hexadecimal, with or without 0x.
std::uint32_t address(const std::string &option, const std::string &text) {
    const std::string digits = text.starts_with("0x") || text.starts_with("0X") ? text.substr(2) : text;
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(digits, &used, 16);
    } catch (const std::exception &) {
        used = 0;
    }
    if (digits.empty() || used != digits.size() || value > 0xFFFFFFFFull || digits[0] == '-' || digits[0] == '+')
        throw UsageError(option + " needs a hexadecimal guest address");
    return static_cast<std::uint32_t>(value);
}

// The shard of a unit file "<prefix>unit_XXXX.cpp": its window index, offset by a digest of the
// prefix so that modules spread over the shards too.
std::size_t shard_of(const std::string &unit, int shards) {
    const std::size_t at = unit.rfind("unit_");
    std::uint64_t prefix = 0xCBF29CE484222325ull;
    for (std::size_t i = 0; i < at && at != std::string::npos; ++i)
        prefix = (prefix ^ static_cast<unsigned char>(unit[i])) * 0x100000001B3ull;
    const std::uint64_t index =
        at == std::string::npos ? 0 : std::strtoull(unit.substr(at + 5, 4).c_str(), nullptr, 16);
    return static_cast<std::size_t>((prefix + index) % static_cast<std::uint64_t>(shards));
}

// Translates the main program and any modules: SNR2 files (--module) and code windows captured
// while the game ran (--window). entries.txt (--entries) adds code entry points: its program
// addresses to the main program, its image lines to the module of that name. Instructions at a
// --probe address print the registers when they run. With --shards N it also writes shard_0.cpp ..
// shard_<N-1>.cpp, which include the unit files between them: a build system can then compile a
// fixed list of files whatever units the analysis finds.
int build(const std::vector<std::string> &args) {
    std::string elf;
    std::string entries_file;
    std::vector<std::string> modules;
    std::vector<std::string> windows;
    recomp::CodegenOptions options;
    int shards = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        static const std::set<std::string> kOptions = {"--elf",     "--out",    "--shift",  "--shards",
                                                       "--entries", "--module", "--window", "--probe"};
        if (!kOptions.contains(a))
            throw UsageError(a.starts_with("--") ? "unknown option: " + a : "unexpected argument: " + a);
        if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
        const std::string &value = args[++i];
        if (a == "--elf") elf = value;
        if (a == "--out") options.folder = value;
        // A unit holds at least one word and its entry ids must fit 16 bits.
        if (a == "--shift") options.shift = number(a, value, 2, 16);
        if (a == "--shards") shards = number(a, value, 0, 1024);
        if (a == "--entries") entries_file = value;
        if (a == "--module") modules.push_back(value);
        if (a == "--window") windows.push_back(value);
        if (a == "--probe") options.probes.insert(address(a, value));
    }
    if (elf.empty()) throw UsageError("build needs --elf");
    if (options.folder.empty()) throw UsageError("build needs --out");
    recomp::Entries entries;
    if (!entries_file.empty()) {
        if (!std::filesystem::is_regular_file(ps2::os::path(entries_file)))
            throw std::runtime_error("cannot read the entries file " + entries_file);
        entries = recomp::read_entries(entries_file);
    }

    const recomp::Image image = load(elf);
    // Jumps and calls through the program's import table are patched by the game's module loader:
    // discovery does not follow them and the generated code reads their targets from memory.
    const std::map<std::uint32_t, recomp::Link> imports = recomp::snr2_imports(image);
    std::set<std::uint32_t> dynamic;
    for (const auto &[site, link] : imports)
        if (link.kind == recomp::kJump26) dynamic.insert(site);
    recomp::Search search;
    search.scan_prologues = true;
    recomp::Program program = recomp::analyse(image, entries.addresses, dynamic, search);

    recomp::Translation main_program;
    main_program.image = &image;
    main_program.program = &program;
    main_program.links = &imports;
    std::vector<recomp::Translation> translations = {main_program};

    // Modules keep their images and analyses here while the generator points into them.
    std::deque<recomp::AotModule> loaded;
    std::set<std::string> names;
    const auto add = [&](recomp::AotModule module, const std::string &file) {
        if (module.code_words == 0) {
            fmt::print(stderr, "[aot] {}: no code found; the module is left out.\n", file);
            return;
        }
        if (!names.insert(module.name).second) throw std::runtime_error("two modules are named " + module.name);
        translations.push_back(recomp::translation_of(loaded.emplace_back(std::move(module))));
    };
    for (const std::string &file : modules) add(recomp::load_snr2_module(file, entries), file);
    for (const std::string &file : windows) add(recomp::load_window(file, entries, image, program), file);
    const std::filesystem::path folder = ps2::os::path(options.folder);
    const auto write_shards = [&](const std::vector<std::string> &units) {
        if (shards == 0) return;
        // A unit keeps its shard when other units come or go: the shard follows from the unit's
        // window index and its module's name prefix, not from its place in the list. With at
        // least as many shards as units, most shards hold one unit, so a change recompiles little.
        std::vector<std::vector<std::string>> shares(static_cast<std::size_t>(shards));
        for (const std::string &unit : units) shares[shard_of(unit, shards)].push_back(unit);
        for (int s = 0; s < shards; ++s) {
            std::string text = "// A share of the generated units, compiled as one file; written by kestrel-aot.\n";
            // The digest of the included texts changes the shard whenever one of its units
            // changes: a build tool that knows only the shards then still sees every change.
            std::uint64_t digest = 0xCBF29CE484222325ull;
            for (const std::string &unit : shares[static_cast<std::size_t>(s)]) {
                text += "#include \"" + unit + "\"\n";
                for (unsigned char byte : read_file(ps2::os::utf8(folder / unit)))
                    digest = (digest ^ byte) * 0x100000001B3ull;
            }
            text += fmt::format("// units digest {:016X}\n", digest);
            recomp::write_if_changed(ps2::os::utf8(folder / fmt::format("shard_{}.cpp", s)), text);
        }
    };
    recomp::generate(translations, options, write_shards);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "disasm") return disasm(args);
        if (command == "analyse") return analyse(args);
        if (command == "build") return build(args);
        if (command == "--help" || command == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        throw UsageError(command.empty() ? "no command given" : "unknown command: " + command);
    } catch (const UsageError &e) {
        fmt::print(stderr, "[aot] {}.\n{}", e.what(), kUsage);
        return 2;
    } catch (const std::exception &e) {
        fmt::print(stderr, "[aot] {}.\n", e.what());
        return 1;
    }
}
