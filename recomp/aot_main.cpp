// kestrel-aot: the ahead-of-time side of the recompiler.
//   kestrel-aot disasm ELF                 one line per word of the executable segments
//   kestrel-aot analyse ELF [options]      what code discovery finds in the program
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "recomp/decoder.hpp"
#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"
#include "recomp/snr2.hpp"

namespace {

constexpr const char *kUsage =
    "usage: kestrel-aot disasm ELF\n"
    "       kestrel-aot analyse ELF [--returns] [--no-prologues] "
    "[--list entries|functions|guessed|rejected|dynamic|code]\n";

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
            static const std::set<std::string> kLists = {"entries", "functions", "guessed",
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
        fmt::print("code words: {}\nentries: {}\nfunctions: {}\nguessed functions: {}\nrejected candidates: {}\n"
                   "dynamic calls: {}\n",
                   code_words, p.entries.size(), p.functions.size(), p.guessed.size(), p.rejected.size(),
                   p.dynamic.size());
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

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "disasm") return disasm(args);
        if (command == "analyse") return analyse(args);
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
