// kestrel-aot: the ahead-of-time side of the recompiler.
//   kestrel-aot disasm ELF                 one line per word of the executable segments
//   kestrel-aot analyse ELF [options]      what code discovery finds in the program
//   kestrel-aot build --elf ELF --out DIR  the program's code units as C++ source, with any SNR2
//                                          modules and captured code windows as modules
//   kestrel-aot vu --out DIR [options]     recorded VU microprograms as C++ functions and a table
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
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
#include "ps2/vu_ops.hpp"
#include "recomp/aot_inputs.hpp"
#include "recomp/captures.hpp"
#include "recomp/codegen/codegen.hpp"
#include "recomp/decoder.hpp"
#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"
#include "recomp/snr2.hpp"
#include "vu_translator/generator.hpp"

namespace {

constexpr const char *kUsage =
    "usage: kestrel-aot disasm ELF\n"
    "       kestrel-aot analyse ELF [--returns] [--no-prologues] "
    "[--list entries|functions|guessed|rejected|dynamic|code]\n"
    "       kestrel-aot build --elf ELF --out DIR [--shift BITS] [--shards COUNT] [--entries FILE]\n"
    "                         [--module SNR2]... [--window CAPTURE]... [--probe ADDRESS]...\n"
    "       kestrel-aot vu --out DIR [--per-file N] [--extra-entries] [--recorded FOLDER]...\n"
    "                      [--image FILE,ENTRY]...\n";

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

// The whole text of a file that was just written (or its first LIMIT bytes); failing to read it
// back is an error too.
std::string read_file(const std::string &path, std::size_t limit = SIZE_MAX) {
    std::FILE *f = ps2::os::open(path, "rb");
    if (f == nullptr) throw std::runtime_error("cannot read " + path);
    std::string text;
    char buffer[1 << 16];
    std::size_t n;
    while (text.size() < limit && (n = std::fread(buffer, 1, std::min(sizeof buffer, limit - text.size()), f)) > 0)
        text.append(buffer, n);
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

// One micro-memory image as the generator's input: 16384 bytes are VU1's, 4096 VU0's. Anything
// else, or a file that cannot be read, is refused with a message (false). No more than one byte
// past the larger size is read, so a huge file (or a device that never ends) costs nothing.
bool add_image(std::vector<ps2::tarnwick::Input> &inputs, const std::filesystem::path &file, std::uint32_t entry,
               const std::uint64_t *key) {
    const std::string name = ps2::os::utf8(file);
    std::string bytes;
    try {
        bytes = read_file(name, 16384 + 1);
    } catch (const std::runtime_error &) {
        fmt::print(stderr, "[aot] cannot read {}; refused.\n", name);
        return false;
    }
    if (bytes.size() > 16384) {
        fmt::print(stderr, "[aot] {}: more than 16384 bytes is no VU micro memory (16384 or 4096); refused.\n", name);
        return false;
    }
    if (bytes.size() != 16384 && bytes.size() != 4096) {
        fmt::print(stderr, "[aot] {}: {} bytes is no VU micro memory (16384 or 4096); refused.\n", name, bytes.size());
        return false;
    }
    ps2::tarnwick::Input in;
    in.unit = bytes.size() == 16384 ? 1 : 0;
    in.entry = entry;
    in.code.assign(bytes.begin(), bytes.end());
    const std::uint32_t mask = in.unit == 1 ? 0x3FFF : 0xFFF;
    in.key = key != nullptr ? *key : ps2::vu::program_key(in.code.data(), ps2::vu::reachable(in.code.data(), mask, entry), entry);
    inputs.push_back(std::move(in));
    return true;
}

// Turns VU microprograms into C++: the images of a recorded folder ("%016llX_%04X.bin", key and
// entry from the name) and single images with their entry (the key is computed). The generator
// deletes its earlier files in DIR and writes the functions and the table of the ahead-of-time form.
int vu(const std::vector<std::string> &args) {
    std::string out;
    int per_file = 8;
    bool extra_entries = false;
    std::vector<std::string> recorded;
    std::vector<std::pair<std::string, std::uint32_t>> images;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--extra-entries") {
            extra_entries = true;
            continue;
        }
        static const std::set<std::string> kOptions = {"--out", "--per-file", "--recorded", "--image"};
        if (!kOptions.contains(a))
            throw UsageError(a.starts_with("--") ? "unknown option: " + a : "unexpected argument: " + a);
        if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
        const std::string &value = args[++i];
        if (a == "--out") out = value;
        if (a == "--per-file") per_file = number(a, value, 1, 1 << 20);
        if (a == "--recorded") recorded.push_back(value);
        if (a == "--image") {
            const std::size_t comma = value.rfind(',');
            if (comma == std::string::npos) throw UsageError("--image needs FILE,ENTRY");
            const std::uint32_t entry = address(a, value.substr(comma + 1));
            images.emplace_back(value.substr(0, comma), entry);
        }
    }
    if (out.empty()) throw UsageError("vu needs --out");

    std::vector<ps2::tarnwick::Input> inputs;
    std::uint64_t refused = 0;
    for (const std::string &folder : recorded) {
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for (std::filesystem::directory_iterator it(ps2::os::path(folder), ec), end; !ec && it != end; it.increment(ec))
            files.push_back(it->path());
        if (ec) throw std::runtime_error("cannot read the folder " + folder);
        std::sort(files.begin(), files.end());
        for (const std::filesystem::path &file : files) {
            // Only the vector units' own names: 16 and 4 hexadecimal digits around "_".
            const std::string name = ps2::os::utf8(file.filename());
            if (name.size() != 25 || name[16] != '_' || !name.ends_with(".bin") ||
                name.find_first_not_of("0123456789ABCDEFabcdef") != 16 ||
                name.substr(17, 4).find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
                continue;
            const std::uint64_t key = std::stoull(name.substr(0, 16), nullptr, 16);
            const auto entry = static_cast<std::uint32_t>(std::stoul(name.substr(17, 4), nullptr, 16));
            if (!add_image(inputs, file, entry, &key)) ++refused;
        }
    }
    for (const auto &[file, entry] : images)
        if (!add_image(inputs, ps2::os::path(file), entry, nullptr)) ++refused;

    const ps2::tarnwick::GenerateResult result = ps2::tarnwick::generate_files(
        std::move(inputs), ps2::os::path(out), 0, static_cast<std::uint64_t>(per_file), extra_entries);
    if (result.write_failed) throw std::runtime_error("the vector programs could not be written to " + out);
    fmt::print("{} vector programs written to {} ({} added, {} refused)\n", result.written, out, result.added,
               refused + result.failed);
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
        if (command == "vu") return vu(args);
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
