#include "recomp/elf.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "os/os.hpp"

namespace recomp {
namespace {

// Main memory of the console: no loadable segment can be larger, so a bigger memory size is a
// damaged header, not a reason to allocate gigabytes.
constexpr std::uint64_t kMainMemory = 0x2000000;
constexpr std::uint64_t kAddressSpace = 0x100000000ull;
// What the loaded segments may add up to (main memory and the scratchpad), and how far apart the
// executable ones may lie: more is a damaged file, not a bigger program.
constexpr std::uint64_t kConsoleMemory = kMainMemory + 0x4000;
// An ELF32 program header is 32 bytes; an entry size of 0 would repeat one header as often as the
// count says.
constexpr std::uint64_t kProgramHeaderSize = 32;

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPfX = 1;
constexpr std::uint32_t kShtProgbits = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint8_t kSttFunc = 2;

// Little-endian field reads; every offset is a 64-bit sum, so nothing wraps past the data's end.
struct Reader {
    std::span<const std::uint8_t> data;

    bool fits(std::uint64_t offset, std::uint64_t size) const {
        return offset <= data.size() && size <= data.size() - offset;
    }
    void need(std::uint64_t offset, std::uint64_t size) const {
        if (!fits(offset, size)) throw std::runtime_error("truncated ELF file");
    }
    std::uint32_t u32(std::uint64_t offset) const {
        need(offset, 4);
        const std::uint8_t *p = data.data() + offset;
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    std::uint16_t u16(std::uint64_t offset) const {
        need(offset, 2);
        const std::uint8_t *p = data.data() + offset;
        return static_cast<std::uint16_t>(p[0] | p[1] << 8);
    }
    // A NUL-terminated name; one that runs into the end of the data is cut there.
    std::string name(std::uint64_t offset) const {
        if (offset >= data.size()) return {};
        const auto *begin = reinterpret_cast<const char *>(data.data() + offset);
        const std::size_t room = data.size() - offset;
        return std::string(begin, strnlen(begin, room));
    }
};

void read_segments(const Reader &r, Image &image) {
    const std::uint32_t phoff = r.u32(28);
    const std::uint16_t phentsize = r.u16(42);
    const std::uint16_t phnum = r.u16(44);
    if (phnum != 0 && phentsize < kProgramHeaderSize)
        throw std::runtime_error("program headers of " + std::to_string(phentsize) +
                                 " bytes, smaller than the 32 of ELF32");
    std::uint64_t loaded = 0;
    std::uint64_t code_low = kAddressSpace;
    std::uint64_t code_high = 0;
    for (std::uint32_t i = 0; i < phnum; ++i) {
        const std::uint64_t h = std::uint64_t{phoff} + std::uint64_t{i} * phentsize;
        if (r.u32(h) != kPtLoad) continue;
        const std::uint32_t offset = r.u32(h + 4);
        const std::uint32_t vaddr = r.u32(h + 8);
        const std::uint32_t filesz = r.u32(h + 16);
        const std::uint32_t memsz = r.u32(h + 20);
        const std::uint32_t flags = r.u32(h + 24);
        if (!r.fits(offset, filesz)) throw std::runtime_error("segment outside the file");
        const bool executable = (flags & kPfX) != 0;
        // An executable segment without file bytes is an area the game fills at run time (an
        // overlay area); its addresses are not part of the image.
        if (filesz == 0 && executable) continue;
        // A file size above the memory size widens the segment, as the console's loader copies
        // the file bytes whole.
        const std::uint64_t size = std::max<std::uint64_t>(filesz, memsz);
        if (size > kMainMemory) throw std::runtime_error("segment larger than the console's memory");
        if (vaddr + size > kAddressSpace) throw std::runtime_error("segment passes the end of the address space");
        loaded += size;
        if (loaded > kConsoleMemory)
            throw std::runtime_error("the loadable segments add up to more than the console's memory");
        if (executable) {
            code_low = std::min<std::uint64_t>(code_low, vaddr);
            code_high = std::max<std::uint64_t>(code_high, vaddr + size);
            if (code_high - code_low > kConsoleMemory)
                throw std::runtime_error("the executable segments lie further apart than the console's memory");
        }
        Segment s{vaddr, std::vector<std::uint8_t>(size), executable, filesz};
        if (filesz != 0) std::memcpy(s.bytes.data(), r.data.data() + offset, filesz);
        image.segments.push_back(std::move(s));
    }
}

void read_sections(const Reader &r, Image &image) {
    const std::uint32_t shoff = r.u32(32);
    const std::uint16_t shentsize = r.u16(46);
    const std::uint16_t shnum = r.u16(48);
    const std::uint16_t shstrndx = r.u16(50);
    if (shoff == 0 || shnum == 0) return;
    const auto header = [&](std::uint32_t index) { return std::uint64_t{shoff} + std::uint64_t{index} * shentsize; };
    for (std::uint32_t i = 0; i < shnum; ++i) {
        const std::uint64_t h = header(i);
        const std::uint32_t type = r.u32(h + 4);
        if (type == kShtProgbits && shstrndx < shnum) {
            const std::uint64_t name = std::uint64_t{r.u32(h)} + r.u32(header(shstrndx) + 16);
            static constexpr std::uint8_t kText[6] = {'.', 't', 'e', 'x', 't', 0};
            if (r.fits(name, 6) && std::memcmp(r.data.data() + name, kText, 6) == 0) {
                const std::uint32_t addr = r.u32(h + 12);
                image.text = {addr, addr + r.u32(h + 20)};
            }
        } else if (type == kShtSymtab) {
            const std::uint32_t link = r.u32(h + 24);
            const std::uint64_t strings = r.u32(header(link) + 16);
            const std::uint64_t first = r.u32(h + 16);
            const std::uint64_t end = first + r.u32(h + 20);
            for (std::uint64_t s = first; s + 16 <= end; s += 16) {
                r.need(s, 16);
                const std::uint32_t value = r.u32(s + 4);
                const std::uint8_t info = r.data[s + 12];
                if ((info & 15) != kSttFunc || value == 0) continue;
                image.functions[value] = r.name(strings + r.u32(s));
            }
        }
    }
}

}  // namespace

Image Image::load(const std::string &path) {
    std::FILE *f = ps2::os::open(path, "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + got);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw std::runtime_error("cannot open " + path);  // opened, but not a readable file (a folder)
    return load(std::span<const std::uint8_t>(data));
}

Image Image::load(std::span<const std::uint8_t> data) {
    if (data.size() < 52 || data[0] != 0x7F || data[1] != 'E' || data[2] != 'L' || data[3] != 'F' || data[4] != 1 ||
        data[5] != 1)
        throw std::runtime_error("not a little endian ELF32 file");
    const Reader r{data};
    Image image;
    image.entry = r.u32(24);
    read_segments(r, image);
    read_sections(r, image);
    return image;
}

Image Image::raw(std::uint32_t base, std::vector<std::uint8_t> bytes, std::pair<std::uint32_t, std::uint32_t> text) {
    Image image;
    const auto size = static_cast<std::uint32_t>(bytes.size());
    image.segments.push_back(Segment{base, std::move(bytes), true, size});
    image.text = text;
    return image;
}

std::uint64_t Image::word(std::uint32_t address) const {
    for (const Segment &s : segments) {
        if (address < s.vaddr) continue;
        const std::uint64_t offset = address - s.vaddr;
        if (offset + 4 > s.bytes.size()) continue;
        const std::uint8_t *p = s.bytes.data() + offset;
        return (std::uint64_t{1} << 32) | p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    return 0;
}

bool Image::executable(std::uint32_t address) const {
    for (const Segment &s : segments)
        if (s.executable && address >= s.vaddr && address - s.vaddr < s.file_size) return true;
    return false;
}

}  // namespace recomp
