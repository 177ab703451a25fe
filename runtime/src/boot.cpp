#include "boot.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "clock.hpp"
#include "disc.hpp"
#include "hw.hpp"
#include "iop.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "patches.hpp"
#include "ps2/memory.hpp"
#include "vblank.hpp"
#include "watch.hpp"

namespace ps2 {

namespace {

constexpr u32 kElfMagic = 0x464C457F;  // 0x7F 'E' 'L' 'F'
constexpr std::size_t kElfHeaderBytes = 52;
// Of a program header only type, offset, address, file size and memory size are read: 24 bytes.
constexpr u64 kProgramHeaderRead = 24;
// An ELF32 program header is 32 bytes; smaller entries overlap, and an entry size of 0 repeats one
// header as often as the count says.
constexpr u64 kProgramHeaderSize = 32;
// What the loaded segments may add up to: main memory and the scratchpad. More is a damaged file
// (the same bytes listed again and again), not a bigger program.
constexpr u64 kLoadableBytes = u64{kRamSize} + kScratchpadSize;
constexpr u32 kLoadable = 1;
constexpr u32 kScratchpadMask = 0xFFFFC000u;

u32 read_u32(std::span<const u8> b, u64 at) {
    u32 v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

u16 read_u16(std::span<const u8> b, u64 at) {
    u16 v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

struct Segment {
    u32 type;
    u32 offset;
    u32 vaddr;
    u32 file_size;
    u32 mem_size;
};

// One pass over the program headers. All sums are taken in 64 bits, so sizes near 4 GiB cannot
// wrap into a range that looks small. `copy` selects the second pass: copy file data; the first
// pass only checks and zero-fills.
bool walk_segments(std::span<const u8> image, bool copy) {
    const u64 size = image.size();
    const u64 ph_offset = read_u32(image, 28);
    const u64 ph_size = read_u16(image, 42);
    const u32 count = read_u16(image, 44);
    if (count != 0 && ph_size < kProgramHeaderSize) {
        std::fprintf(stderr, "[elf] damaged ELF: program headers of %llu bytes, smaller than the %llu of ELF32\n",
                     static_cast<unsigned long long>(ph_size), static_cast<unsigned long long>(kProgramHeaderSize));
        return false;
    }
    u64 loaded = 0;
    for (u32 i = 0; i < count; ++i) {
        const u64 at = ph_offset + static_cast<u64>(i) * ph_size;
        if (at > size || size - at < kProgramHeaderRead) {
            std::fprintf(stderr, "[elf] damaged ELF: program header %u lies past the end of the file\n", i);
            return false;
        }
        const Segment s{read_u32(image, at), read_u32(image, at + 4), read_u32(image, at + 8), read_u32(image, at + 16),
                        read_u32(image, at + 20)};
        if (s.type != kLoadable) continue;
        const u64 extent = std::max(s.file_size, s.mem_size);
        const bool data_fits = static_cast<u64>(s.offset) + s.file_size <= size;
        // Counted where a segment is loaded: an ignored empty one takes no memory.
        const auto too_much = [&] {
            loaded += extent;
            if (loaded <= kLoadableBytes) return false;
            std::fprintf(stderr,
                         "[elf] damaged ELF: the segments loaded up to segment %u add up to more than the console's "
                         "memory\n",
                         i);
            return true;
        };
        if ((s.vaddr & kScratchpadMask) == kScratchpadBase) {
            const u32 o = s.vaddr & (kScratchpadSize - 1);
            if (o + extent > kScratchpadSize || !data_fits) {
                std::fprintf(stderr, "[elf] damaged ELF: segment %u does not fit in the file or in the scratchpad\n",
                             i);
                return false;
            }
            if (too_much()) return false;
            if (copy) {
                std::memcpy(g_spr + o, image.data() + s.offset, s.file_size);
            } else if (s.mem_size > s.file_size) {
                std::memset(g_spr + o + s.file_size, 0, s.mem_size - s.file_size);
            }
            continue;
        }
        const u32 address = physical(s.vaddr);
        if (address >= kRamSize && s.file_size == 0) {
            if (!copy) {
                std::fprintf(stderr, "[elf] segment %u (empty, %u bytes at 0x%08X) lies outside main memory: ignored\n",
                             i, s.mem_size, address);
            }
            continue;
        }
        if (address + extent > kRamSize || !data_fits) {
            std::fprintf(stderr, "[elf] damaged ELF: segment %u does not fit in the file or in memory\n", i);
            return false;
        }
        if (too_much()) return false;
        if (copy) {
            std::memcpy(g_ram + address, image.data() + s.offset, s.file_size);
            watch_span(address, s.file_size, "boot:load_exec");
        } else if (s.mem_size > s.file_size) {
            std::memset(g_ram + address + s.file_size, 0, s.mem_size - s.file_size);
        }
    }
    return true;
}

// The console starts a program from the disc by its device path; a host path (no device, or a
// drive letter) becomes the disc path of its file name.
std::string guest_program_path(const std::string &arg) {
    const std::size_t colon = arg.find(':');
    if (colon != std::string::npos && colon != 1) return arg;
    const std::size_t slash = arg.find_last_of("\\/");
    std::string name = slash == std::string::npos ? arg : arg.substr(slash + 1);
    for (char &ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "cdrom0:\\" + name + ";1";
}

// Pointers at 0x800 + 4 i, a 0 pointer after the last, then the strings packed from there on.
// Arguments that would reach the system-call table are left out, whole, with a message. Returns
// the number of arguments written.
u32 write_arguments(const std::vector<std::string> &args) {
    std::size_t argc = 0;
    u64 strings = 0;
    while (argc < args.size()) {
        const u64 need = kArgBlock + 4ull * (argc + 2) + strings + args[argc].size() + 1;
        if (need > kArgBlockEnd) break;
        strings += args[argc].size() + 1;
        ++argc;
    }
    if (argc < args.size()) {
        std::fprintf(stderr,
                     "[ee] the program's arguments do not fit in the %u bytes of the argument block; "
                     "only the first %zu of %zu are passed\n",
                     kArgBlockEnd - kArgBlock, argc, args.size());
    }
    u32 text = kArgBlock + 4 * static_cast<u32>(argc + 1);
    for (std::size_t i = 0; i < argc; ++i) {
        store<u32>(g_ram + kArgBlock + 4 * i, text);
        std::memcpy(g_ram + text, args[i].c_str(), args[i].size() + 1);
        text += static_cast<u32>(args[i].size() + 1);
    }
    store<u32>(g_ram + kArgBlock + 4 * argc, 0);
    return static_cast<u32>(argc);
}

}  // namespace

bool load_elf(const std::string &path, u32 &entry) {
    std::error_code ec;
    if (std::filesystem::is_directory(os::path(path), ec)) {
        std::fprintf(stderr, "[elf] %s is a directory, not an ELF file\n", path.c_str());
        return false;
    }
    std::FILE *f = os::open(path, "rb");
    if (f == nullptr) return false;
    std::vector<u8> bytes;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    ok = size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok && static_cast<u64>(size) > kMaxElfBytes) {
        std::fprintf(stderr, "[elf] %s is %llu MiB, more than an EE program can be (%llu MiB); it is not loaded\n",
                     path.c_str(), static_cast<unsigned long long>(size) >> 20,
                     static_cast<unsigned long long>(kMaxElfBytes >> 20));
        std::fclose(f);
        return false;
    }
    if (ok) {
        bytes.resize(static_cast<std::size_t>(size));
        ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    if (!ok) return false;
    return load_elf(std::span<const u8>(bytes), entry);
}

bool load_elf(std::span<const u8> bytes, u32 &entry) {
    if (bytes.size() < kElfHeaderBytes || read_u32(bytes, 0) != kElfMagic) return false;
    entry = read_u32(bytes, 24);
    // Every tail is zeroed before any data is copied, so file data of one segment wins over the
    // zero-filled tail of another where they overlap.
    if (!walk_segments(bytes, false)) return false;
    return walk_segments(bytes, true);
}

void boot(u32 entry, const std::vector<std::string> &args) {
    init_watch();
    hw::reset();
    kernel::reset();
    if (!g_options.disc.empty() && !(g_options.elf_from_disc && disc::is_open())) {
        if (!disc::open(g_options.disc))
            std::fprintf(stderr, "[ee] cannot open disc image %s\n", g_options.disc.c_str());
    }
    iop::set_trace(g_options.trace_iop, g_options.trace_iop_hle);
    iop::reset();
    std::vector<std::string> guest_args = args;
    if (!guest_args.empty()) guest_args[0] = guest_program_path(guest_args[0]);
    const u32 argc = write_arguments(guest_args);
    kernel::start_main_thread(entry, 0, argc, kArgBlock);
    apply_patches(true);
    // The first vblank comes one field after cycle 0.
    schedule(kEventVblank, field_cycles(), [] { vblank(); });
}

}  // namespace ps2
