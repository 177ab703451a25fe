// Writes the starting inputs of the fuzz targets into the folder named first on the command line,
// one folder per target; the guest programs named after it become seeds of the ELF readers.
// Besides ordinary inputs, each folder holds the hostile ones that once made a reader allocate
// gigabytes or spin for minutes.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clock.hpp"
#include "dmac.hpp"
#include "elf_files.hpp"
#include "hw.hpp"
#include "kernel.hpp"
#include "state.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// Makes the parent folders first, so a seed function can name a file in a folder that does not
// exist yet. An existing file is replaced, and the answer is the stream's state after the write.
bool write(const fs::path &path, const Bytes &data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// Little-endian write into a text buffer. A buffer that ends before `at + 2` grows with zero
// bytes, so fields can be put in any order and an empty buffer works too.
void put16(Bytes &d, std::size_t at, std::uint16_t v) {
    if (d.size() < at + 2) d.resize(at + 2);
    d[at] = static_cast<char>(v);
    d[at + 1] = static_cast<char>(v >> 8);
}
void put32(Bytes &d, std::size_t at, std::uint32_t v) {
    if (d.size() < at + 4) d.resize(at + 4);
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>(v >> (8 * i));
}

// An ELF32 header, its program headers, then `tail`, as text.
Bytes elf(const std::vector<test_support::Ph> &headers, const Bytes &tail = {}) {
    // The builder works on unsigned bytes while the seeds here are strings, so the tail is
    // converted going in and the whole file coming out; embedded zeros survive because both copies
    // go by iterator.
    const test_support::Bytes b = test_support::elf(headers, test_support::Bytes(tail.begin(), tail.end()));
    return Bytes(b.begin(), b.end());
}

// Lays instruction words out as guest memory holds them: 0x27BDFFF0 becomes the bytes F0 FF BD 27.
// `one` starts empty for each word, and put32 grows it to four bytes.
Bytes words(std::initializer_list<std::uint32_t> list) {
    Bytes b;
    for (std::uint32_t w : list) {
        Bytes one;
        put32(one, 0, w);
        b += one;
    }
    return b;
}

// The code is meant for address 0x00100000: the jump 0x0C040008 goes to 0x40008 * 4 = 0x00100020,
// the second prologue, and the branch at 0x0010000C goes back three words from its delay slot to
// 0x00100004. Moving the segment or inserting a word breaks both targets.
bool elf_seeds(const fs::path &dir, const std::vector<std::string> &programs) {
    // A function with a loop and a call, then a prologue after its return.
    const Bytes code = words({0x27BDFFF0, 0x0C040008, 0x00000000, 0x1480FFFD, 0x24840001, 0x03E00008, 0x00000000,
                              0x00000000, 0x27BDFFE0, 0x03E00008, 0x00000000});
    // One header asks for 32 MiB of memory with no file bytes behind it. With the entry size at 42
    // set to 0 and the count at 44 set to 0xFFFF, a reader stepping by that size meets the same
    // header 65535 times, about 2 TiB in total.
    Bytes repeated = elf({{0, 0x00100000, 0, 0x2000000, 5}});
    put16(repeated, 42, 0);
    put16(repeated, 44, 0xFFFF);
    // First byte after two program headers, 116. Both segments of the two-header files below read
    // their eight bytes from there; in far.elf they lie almost 4 GiB apart, which is costly for a
    // reader that allocates the whole span.
    const std::uint32_t at = 52 + 2 * 32;
    bool ok = write(dir / "code.elf", elf({{52 + 32, 0x00100000, static_cast<std::uint32_t>(code.size()), 0x100, 5}},
                                          code)) &&
              write(dir / "bare.elf", elf({})) && write(dir / "repeated.elf", repeated) &&
              write(dir / "far.elf", elf({{at, 0, 8, 8, 5}, {at, 0xFFFF0000u, 8, 8, 5}}, Bytes(8, '\0'))) &&
              write(dir / "scratchpad.elf", elf({{at, 0x00100000, 8, 8, 5}, {at, 0x70000000, 8, 0x4000, 6}},
                                                words({0x03E00008, 0})));
    for (const std::string &p : programs) {
        std::ifstream in(p, std::ios::binary);
        const Bytes data((std::istreambuf_iterator<char>(in)), {});
        // A program that cannot be opened reads as empty, so a wrong path fails the run instead of
        // leaving an empty seed. After one failure the remaining programs are not written.
        ok = ok && !data.empty() && write(dir / fs::path(p).filename(), data);
    }
    return ok;
}

bool snr2_seeds(const fs::path &dir) {
    // A module: code, a compact relocation stream (hi16, lo16, jump, word), one relocation record.
    Bytes m(256, '\0');
    std::memcpy(m.data(), "SNR2", 4);
    put32(m, 4, 200);   // relocation table
    put32(m, 8, 1);
    put32(m, 24, 64);   // entry
    put32(m, 44, 256);  // image size
    put32(m, 52, 180);  // stream
    const Bytes code = words({0x3C040000, 0x24840010, 0x0C000010, 0x00000000, 0x03E00008, 0x00000000});
    m.replace(64, code.size(), code);
    // By the places listed, the low two bits give the kind and the rest the distance in words from
    // the previous item: 0x41 is kind 1 at 16 * 4 = 64, and 0x0A is kind 2 two words after 68.
    const char stream[] = {0x41, 0x04, 0x0A, 0x0B, 0x00};  // hi16 at 64, lo16 at 68, jump at 76, word at 84
    m.replace(180, sizeof stream, stream, sizeof stream);
    // 72 is the third code word, 64 + 2 * 4: the jump 0x0C000010, whose field 0x10 is the word
    // address of the module's own entry at 64.
    put32(m, 200, 72);
    put32(m, 204, 4);  // R_MIPS_26, symbol 0
    // Thousands of hi16 items with one lo16 at the end.
    Bytes many(64 + 20000 + 32, '\0');
    std::memcpy(many.data(), "SNR2", 4);
    put32(many, 44, static_cast<std::uint32_t>(many.size()));
    put32(many, 52, 64);
    // 0x05 is a hi16 one word further on, so 20000 of them are left waiting for the single lo16
    // written after them.
    std::memset(many.data() + 64, 0x05, 20000);
    many[64 + 20000] = 0x04;
    return write(dir / "module.snr2", m) && write(dir / "hi16.snr2", many);
}

bool window_seeds(const fs::path &dir) {
    // Puts the length of the entries text in front as two little-endian bytes, the split the
    // window target reads; the text must therefore stay below 65536 bytes.
    const auto input = [](const Bytes &entries, const Bytes &window) {
        Bytes d;
        put16(d, 0, static_cast<std::uint16_t>(entries.size()));
        return d + entries + window;
    };
    const Bytes code = words({0x27BDFFF0, 0x1080FFFF, 0x00000000, 0x03E00008, 0x00000000, 0x24020001, 0x03E00008,
                              0x00000000});
    // Offset 0x14 is the sixth word, where a second function starts after the first one's return
    // and delay slot. The long name in names.bin matches the file name the target gives its
    // window, so that entry can apply to it.
    return write(dir / "window.bin", input("100000\n0x100014 # a comment\nfoo:10\n", code)) &&
           write(dir / "names.bin", input("frame_0000000001_00100000:14 00100000:8 zz 123456789\n", code)) &&
           write(dir / "empty.bin", input("", ""));
}

bool entries_seeds(const fs::path &dir) {
    // The second file mixes broken tokens with edge cases of length: 100000000 has nine hex digits
    // and exceeds 32 bits, while 000000000001 is longer yet its value is 1.
    return write(dir / "lines.txt",
                 "# a comment 100\n1f0a10\n0x100000\n01F00000_1A2B3C4D:40\n01F00000_1A2B3C4D:0x1c\n") &&
           write(dir / "odd.txt", "w: :1 0xg 100000000 000000000001 10#x # 20\r\nw:1:2\t7g");
}

bool patch_seeds(const fs::path &dir) {
    return write(dir / "kinds.txt", "0 100000 4 1\n1 100004 2 ffff\n2 100008 1 7f\n2 10000c 8 123456789abcdef\n") &&
           write(dir / "condition.txt", "3 100000 2 2\n0 100004 4 7\n0 100008 4 8\n0 10000c 4 9\n") &&
           write(dir / "binary.txt", Bytes("\x1B[2J\x07\x00\xFF 1 2", 12));
}

bool option_seeds(const fs::path &dir) {
    // The target splits at newlines, so an option and its value take separate lines, and a final
    // line without a newline still counts as an argument.
    return write(dir / "elf.txt", "game.elf\n--frames\n10\n--ntsc\n--arg\n-x=1\n--press\n30:cross+start:4\n--axis\n"
                                  "40:lx=-1.0,ly=0.5\n--misses\nmisses.txt") &&
           write(dir / "disc.txt", "--disc\ngame.iso\n--window\n--memcard\ncard.ps2\n--patches\np.txt\n--frame-at\n1,2,3") &&
           write(dir / "bad.txt", "--frames\n-1\n--press\n:::\n--axis\nx");
}

bool cnf_seeds(const fs::path &dir) {
    // The first two texts name files that exist on the target's disc image. The literal in bom.cnf
    // is split after \xBF because the b of boot2 would otherwise be read as another hex digit.
    return write(dir / "plain.cnf", "BOOT2 = cdrom0:\\SLUS_123.45;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n") &&
           write(dir / "bom.cnf", "\xEF\xBB\xBF" "boot2=cdrom0:\\DATA\\GAME.ELF;1\n") &&
           write(dir / "short.cnf", "BOOT2=SLUS_123.45\n") && write(dir / "other.cnf", "BOOT2 = host0:x.elf\n");
}

bool state_seeds(const fs::path &dir) {
    // Starts from a reset machine, then adds a main thread and a scheduled event so that the
    // sections are saved with some contents.
    ps2::hw::reset();
    ps2::kernel::reset();
    ps2::kernel::start_main_thread(0x00100000, 0x00200000, 0, 0);
    ps2::schedule(ps2::kEventVblank, 1000, [] {});
    ps2::state::Writer w;
    // The sections carry no separate framing here, so this order must match the one in which the
    // state target reads them: clock, kernel, hardware registers, DMA.
    ps2::clock_state(w);
    ps2::kernel::state(w);
    ps2::hw::state(w);
    ps2::dmac::state(w);
    const auto &b = w.buffer();
    return write(dir / "machine.state", Bytes(b.begin(), b.end()));
}

bool pad_script_seeds(const fs::path &dir) {
    // Frame 3 comes after frame 4 on purpose, as the target checks that parsed steps come out in
    // frame order. The bad file has port 4, one past the last, and a line of 300 digits that
    // overflows a number.
    return write(dir / "steps.txt", "# plug, press, hold a stick, unplug\n0 plug 0\n2 button 0 a 3\n2 axis 0 leftx -20000 5\n"
                                   "4 axis 0 triggerleft 32767 2\n3 plug 2\n5 button 2 start 1\n9 unplug 0\n") &&
           write(dir / "bad.txt", "1 plug 4\nx 2 plug 0\n7 button 0 nosuch 1\n8 axis 1 lefty\r\n" + Bytes(300, '9') + "\n");
}

// A card packet stream: set the page, write, read back, erase, then the terminator and the id.
bool card_seeds(const fs::path &dir) {
    const auto packet = [](std::size_t reply, const Bytes &request) {
        // The request length and reply length take one byte each, so both must stay below 256. The
        // first packet below becomes 08 09 and then its eight bytes.
        return Bytes(1, static_cast<char>(request.size())) + static_cast<char>(reply) + request;
    };
    const Bytes stream = packet(9, Bytes("\x81\x22\x05\x00\x00\x00\x00\x00", 8)) +
                         packet(20, Bytes("\x81\x42\x08" "abcdefgh" "\x00\x00", 13)) +
                         packet(9, Bytes("\x81\x23\x05\x00\x00\x00\x00\x00", 8)) +
                         packet(20, Bytes("\x81\x43\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 15)) +
                         packet(9, Bytes("\x81\x21\xFF\xFF\x00\x00\x00\x00", 8)) + packet(5, Bytes("\x81\x82\x00", 3)) +
                         packet(5, Bytes("\x81\x27\x5A", 3)) + packet(14, Bytes("\x81\x26", 2)) + packet(5, Bytes("\x81\x28", 2));
    const auto input = [&](char choices, const Bytes &file) {
        Bytes d(1, choices);
        put16(d, 1, static_cast<std::uint16_t>(stream.size()));
        return d + stream + file;
    };
    // The choices are bits: 5 stretches the file to a card's size and writes it back, 4 writes
    // back from an empty file, and 2 adds a fresh sibling beside a 4096-byte file that must stay
    // unchanged.
    return write(dir / "formatted.bin", input(5, "Sony PS2 Memory Card Format 1.2.0.0")) &&
           write(dir / "new.bin", input(4, "")) && write(dir / "raw.bin", input(2, Bytes(4096, '\xFF')));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder> [guest program...]\n");
        return 2;
    }
    const fs::path out = argv[1];
    std::error_code ec;
    // Deletes the whole named folder, whatever it holds, so seeds of an earlier run do not linger.
    // With the error code, a folder that is not there yet raises no exception.
    fs::remove_all(out, ec);
    const std::vector<std::string> programs(argv + 2, argv + argc);
    // The chain stops at the first failure and the stamp comes last, so the stamp exists only
    // after the seed functions have all succeeded.
    const bool ok = elf_seeds(out / "elf", programs) && snr2_seeds(out / "snr2") && window_seeds(out / "window") &&
                    entries_seeds(out / "entries") &&
                    patch_seeds(out / "patches") && option_seeds(out / "options") && cnf_seeds(out / "cnf") &&
                    state_seeds(out / "state") && pad_script_seeds(out / "pad_script") &&
                    card_seeds(out / "card") && write(out / "stamp", "");
    if (!ok) {
        std::fprintf(stderr, "fuzz_seeds: cannot write the seeds into %s\n", out.c_str());
        return 1;
    }
    return 0;
}
