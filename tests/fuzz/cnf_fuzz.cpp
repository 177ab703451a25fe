// libFuzzer target over SYSTEM.CNF: the input is the file's text on a disc image that also holds a
// small boot program, and the runner reads the boot program it names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disc.hpp"
#include "disc/iso_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace disc_test;
    std::string elf(60, '\0');
    const char ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    elf.replace(0, sizeof ident, ident, sizeof ident);
    Image image;
    Node root = dir("", {file("SYSTEM.CNF;1", std::string(reinterpret_cast<const char *>(data), size)),
                         file("SLUS_123.45;1", elf), dir("DATA", {file("GAME.ELF;1", elf)})});
    write_volume(image, 0, root);
    ps2::disc::open("cnf.iso", image.bytes.size(), memory_reader(image.bytes));
    std::string path, error;
    std::vector<std::uint8_t> boot;
    ps2::disc::read_boot_elf(path, boot, error);
    return 0;
}
