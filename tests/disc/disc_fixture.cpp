// Writes the disc tests' build-time fixtures into the folder named on the command line:
//   BOOT.ELF    a small little-endian MIPS ELF32 program, the boot program of the packaged disc
//   tree/       a folder of files that xorriso turns into a disc image
//   seeds/      starting images for the fuzz target (each one from sector 16 on)
//   stamp       written last
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "disc/iso_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace disc_test;

bool write(const fs::path &path, const std::string &data) {
    fs::create_directories(path.parent_path());
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

void put32(std::string &s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

void put16(std::string &s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}

// An executable with one loadable segment at 0x00100000 whose code spins in place.
std::string boot_elf() {
    std::string elf(52 + 32, '\0');
    const char ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    elf.replace(0, sizeof ident, ident, sizeof ident);
    const std::uint32_t vaddr = 0x00100000;
    const std::uint32_t code_at = 0x80;
    put16(elf, 16, 2);                // ET_EXEC
    put16(elf, 18, 8);                // EM_MIPS
    put32(elf, 20, 1);                // EV_CURRENT
    put32(elf, 24, vaddr + code_at);  // entry
    put32(elf, 28, 52);               // program headers follow the header
    put16(elf, 40, 52);
    put16(elf, 42, 32);
    put16(elf, 44, 1);
    put16(elf, 46, 40);
    std::string code;
    for (std::uint32_t word : {0x1000FFFFu, 0x00000000u}) {  // b . ; nop
        std::string w(4, '\0');
        put32(w, 0, word);
        code += w;
    }
    elf.resize(code_at, '\0');
    elf += code;
    put32(elf, 52, 1);  // PT_LOAD
    put32(elf, 56, 0);
    put32(elf, 60, vaddr);
    put32(elf, 64, vaddr);
    put32(elf, 68, static_cast<std::uint32_t>(elf.size()));
    put32(elf, 72, static_cast<std::uint32_t>(elf.size()));
    put32(elf, 76, 5);  // read, execute
    put32(elf, 80, 0x1000);
    return elf;
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

bool write_tree(const fs::path &tree, const std::string &elf) {
    bool ok = write(tree / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_123.45;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n");
    ok = ok && write(tree / "SLUS_123.45", elf);
    ok = ok && write(tree / "README.TXT", "A disc for the tests of the disc image reader.\n");
    // Enough files that the folder's records fill several sectors.
    for (unsigned i = 0; i < 90; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03u.BIN", i);
        ok = ok && write(tree / "DATA" / name, pattern(i * 37 % 3000, i));
    }
    ok = ok && write(tree / "DATA" / "SOUND" / "BGM.BIN", pattern(5000, 200));
    ok = ok && write(tree / "MOVIE" / "INTRO.PSS", pattern(70000, 201));
    ok = ok && write(tree / "A" / "B" / "C" / "D" / "E" / "DEEP.TXT", "deep\n");
    return ok;
}

// The fuzz target reads its input as an image from sector 16 on.
std::string seed_of(const Image &image) {
    const std::size_t from = 16 * kSector;
    return image.bytes.size() > from ? std::string(image.bytes.begin() + from, image.bytes.end()) : std::string();
}

bool write_seeds(const fs::path &seeds, const std::string &elf) {
    Image plain;
    Node root = dir("", {file("SYSTEM.CNF;1", "BOOT2 = cdrom0:\\SLUS_123.45;1\r\n"), file("SLUS_123.45;1", elf),
                         file("README.;1", "r"), dir("DATA", {dir("SUB", {file("X.BIN;1", "x")})})});
    write_volume(plain, 0, root);

    Image dual;
    Node layer0 = dir("", {file("SYSTEM.CNF;1", "boot2=SLUS_123.45\n"), file("SLUS_123.45;1", elf)});
    Node layer1 = dir("", {dir("MOVIE", {file("INTRO.PSS;1", "m")})});
    const std::uint32_t volume = write_volume(dual, 0, layer0);
    write_volume(dual, volume + 2 - 16, layer1);

    Image loop;
    Node looped = dir("", {dir("A", {dir("B", {})})});
    write_volume(loop, 0, looped);
    const Node &b = looped.children[0].children[0];
    put_directory(
        loop, b.extent,
        {record(std::string(1, '\0'), b.extent, b.length, true), record("UP", looped.extent, looped.length, true)});

    Image huge;
    huge_directories(huge, 64 * 1024);

    return write(seeds / "plain.iso", seed_of(plain)) && write(seeds / "dual.iso", seed_of(dual)) &&
           write(seeds / "loop.iso", seed_of(loop)) && write(seeds / "huge_directories.iso", seed_of(huge));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: disc_fixture <folder>\n");
        return 2;
    }
    const fs::path out = argv[1];
    std::error_code ec;
    fs::remove_all(out / "tree", ec);
    fs::remove_all(out / "seeds", ec);
    const std::string elf = boot_elf();
    if (!write(out / "BOOT.ELF", elf) || !write_tree(out / "tree", elf) || !write_seeds(out / "seeds", elf) ||
        !write(out / "stamp", "")) {
        std::fprintf(stderr, "disc_fixture: cannot write the fixtures into %s\n", out.c_str());
        return 1;
    }
    return 0;
}
