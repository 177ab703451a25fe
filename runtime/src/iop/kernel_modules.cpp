// The IRX module loader: the game's IOP modules (little-endian MIPS ELF images with an "iopmod"
// program header) are checked, placed in IOP memory, relocated to their load address, linked to
// the built-in and guest libraries and started on a thread of their own. Every size and offset
// taken from an image is computed in 64 bits and checked against the file before it is used, so a
// damaged image is refused without reading or writing out of range.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"

namespace ps2::iop {

namespace kernel {

std::map<s32, Module> g_modules;
std::map<s32, std::string> g_module_paths;
s32 g_next_module = 1;

const std::map<s32, Module> &modules() { return g_modules; }

}  // namespace kernel

namespace {

using kernel::g_trace_modules;

constexpr u8 kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr u64 kElfHeaderBytes = 52;
constexpr u32 kIopmodType = 0x70000080;
constexpr u32 kLoadType = 1;
constexpr u32 kRelocationTable = 9;
constexpr u64 kProgramHeaderBytes = 24;  // p_type to p_memsz
constexpr u64 kSectionHeaderBytes = 24;  // up to sh_size
constexpr u64 kIopmodFieldsEnd = 24;     // entry, gp, text, data and bss from +4
constexpr u64 kIopmodName = 26;
constexpr u64 kIopmodNameMax = 56;
constexpr u32 kModuleSlack = 64;  // allocated past the module's size
constexpr u32 kStartStackBytes = 0x4000;
constexpr s32 kStartPriority = 8;
constexpr u32 kStartAttr = 0x2000000;

enum : u32 { kRel32 = 2, kRel26 = 4, kRelHi16 = 5, kRelLo16 = 6 };

// The image's bytes; every read is checked against its end.
struct Image {
    std::span<const u8> bytes;

    bool has(u64 offset, u64 length) const { return offset <= bytes.size() && length <= bytes.size() - offset; }
    u16 u16_at(u64 offset) const {
        u16 v;
        std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
    u32 u32_at(u64 offset) const {
        u32 v;
        std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
};

void refuse_damaged(const std::string &path, const char *why) {
    std::fprintf(stderr, "[iop] %s is damaged: %s (module refused)\n", path.c_str(), why);
}

void refuse_no_segment(const std::string &path, u16 type) {
    std::fprintf(stderr, "[iop] %s has no iopmod/load segment (type 0x%X)\n", path.c_str(), type);
}

// The word a relocation patches: inside the module, or nowhere (its write is lost).
struct Target {
    std::optional<u32> at;
    u32 get() const { return at ? read32(*at) : 0; }
    void set(u32 value) const {
        if (at) write32(*at, value);
    }
};

// Applies the relocation tables to the module at base. False (nothing applied) when a section
// header or a table lies past the end of the file.
bool relocate(const Image &image, u32 base, u32 size) {
    const u64 shoff = image.u32_at(32);
    const u64 shentsize = image.u16_at(46);
    const u64 shnum = image.u16_at(48);
    struct Table {
        u64 offset;
        u64 count;
    };
    std::vector<Table> tables;
    for (u64 i = 0; i < shnum; ++i) {
        const u64 header = shoff + i * shentsize;
        if (!image.has(header, kSectionHeaderBytes)) return false;
        if (image.u32_at(header + 4) != kRelocationTable) continue;
        const u64 offset = image.u32_at(header + 16);
        const u64 length = image.u32_at(header + 20) & ~u64{7};
        if (!image.has(offset, length)) return false;
        tables.push_back({offset, length / 8});
    }
    for (const Table &table : tables) {
        // HI16 entries wait for the next LO16 of their table, which completes every one of them:
        // a run of HI16 entries that share one LO16 is patched whole, in IRX images (e_type 0xFF81)
        // and others alike. One left at the table's end keeps its word.
        std::vector<Target> held;
        for (u64 k = 0; k < table.count; ++k) {
            const u64 entry = table.offset + 8 * k;
            const u64 r_offset = image.u32_at(entry);
            const u32 type = image.u32_at(entry + 4) & 0xFF;
            Target target;
            if (r_offset + 4 <= size) target.at = base + static_cast<u32>(r_offset);
            const u32 word = target.get();
            switch (type) {
                case kRel32: target.set(word + base); break;
                case kRel26: target.set((word & 0xFC000000) | ((word + base / 4) & 0x03FFFFFF)); break;
                case kRelHi16: held.push_back(target); break;
                case kRelLo16: {
                    const u32 lo = static_cast<u32>(static_cast<s32>(static_cast<s16>(word & 0xFFFF)));
                    for (const Target &hi : held) {
                        const u32 hi_word = hi.get();
                        const u32 v = base + (hi_word << 16) + lo;
                        hi.set((hi_word & 0xFFFF0000) | (((v + 0x8000) >> 16) & 0xFFFF));
                    }
                    held.clear();
                    target.set((word & 0xFFFF0000) | ((word + base) & 0xFFFF));
                    break;
                }
                default:
                    if (g_trace_modules) std::fprintf(stderr, "[iop] relocation type %u ignored\n", type);
                    break;
            }
        }
    }
    return true;
}

// The iopmod record's name, read only inside the file; nullopt when it starts past the end.
std::optional<std::string> record_name(const Image &image, u64 record) {
    const u64 start = record + kIopmodName;
    if (!image.has(start, 1)) return std::nullopt;
    std::string name;
    for (u64 i = start; i < image.bytes.size() && name.size() < kIopmodNameMax && image.bytes[i] != 0; ++i)
        name.push_back(static_cast<char>(image.bytes[i]));
    return name;
}

// The module's start thread has returned: report, give back the argument block, and free the
// module when it asks not to stay resident.
void complete_start(s32 id, s32 tid, u32 block, const ModuleDone &done) {
    const kernel::Thread *t = kernel::thread(tid);
    const s32 result = t != nullptr ? static_cast<s32>(t->regs.r[kV0]) : 0;
    if (done) done(id, result);
    kernel::free(block);
    if (g_trace_modules) std::fprintf(stderr, "[iop] module %d started, result %d\n", id, result);
    const auto it = kernel::g_modules.find(id);
    if ((result & 3) == 1 && it != kernel::g_modules.end()) kernel::free(it->second.base);
}

}  // namespace

std::string module_name_of(const std::string &path) {
    const std::size_t cut = path.find_last_of("/\\:");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    name = name.substr(0, name.find(';'));
    name = name.substr(0, name.find('.'));
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

s32 link_module(std::span<const u8> bytes, const std::string &path) {
    const Image image{bytes};
    const char *file = path.c_str();
    if (!image.has(0, kElfHeaderBytes) || std::memcmp(bytes.data(), kElfMagic, sizeof kElfMagic) != 0) {
        std::fprintf(stderr, "[iop] %s is not an ELF module\n", file);
        return -1;
    }
    const u16 type = image.u16_at(16);
    const u64 phoff = image.u32_at(28);
    const u64 phentsize = image.u16_at(42);
    const u64 phnum = image.u16_at(44);
    if (phnum == 0) {
        refuse_no_segment(path, type);
        return -1;
    }
    std::optional<u64> record;
    std::optional<u64> load;
    for (u64 i = 0; i < phnum; ++i) {
        const u64 header = phoff + i * phentsize;
        if (!image.has(header, kProgramHeaderBytes)) {
            refuse_damaged(path, "a program header lies past the end of the file");
            return -1;
        }
        const u32 p_type = image.u32_at(header);
        if (p_type == kIopmodType) record = image.u32_at(header + 4);  // the last one counts
        if (p_type == kLoadType && !load && image.u32_at(header + 16) != 0) load = header;
    }
    if (!record || !load) {
        refuse_no_segment(path, type);
        return -1;
    }
    if (!image.has(*record + 4, kIopmodFieldsEnd - 4)) {
        refuse_damaged(path, "its iopmod record lies past the end of the file");
        return -1;
    }
    const u64 p_offset = image.u32_at(*load + 4);
    const u64 p_filesz = image.u32_at(*load + 16);
    const u64 p_memsz = image.u32_at(*load + 20);
    if (!image.has(p_offset, p_filesz)) {
        refuse_damaged(path, "its contents lie past the end of the file");
        return -1;
    }
    const u64 entry_offset = image.u32_at(*record + 4);
    const u64 gp_offset = image.u32_at(*record + 8);
    const u64 sections = u64{image.u32_at(*record + 12)} + image.u32_at(*record + 16) + image.u32_at(*record + 20);
    const u64 size = std::max(p_memsz, sections);
    if (size >= kRamBytes) {
        refuse_damaged(path, "it is larger than the IOP's memory");
        return -1;
    }
    if (size < p_filesz) {
        refuse_damaged(path, "its contents are larger than its memory");
        return -1;
    }
    const u32 base = kernel::alloc(static_cast<u32>(size) + kModuleSlack, 0, 0);
    if (base == 0) return -1;
    // The block lies inside the arena, so the image's bytes go straight into RAM.
    std::memset(g_ram + base, 0, size);
    std::memcpy(g_ram + base, bytes.data() + p_offset, p_filesz);
    if (!relocate(image, base, static_cast<u32>(size))) {
        kernel::free(base);
        refuse_damaged(path, "a section header or relocation table lies past the end of the file");
        return -1;
    }
    kernel::link_imports(base, static_cast<u32>(size));

    const std::optional<std::string> own = path == "buffer" ? record_name(image, *record) : std::nullopt;
    const std::string name = own ? *own : module_name_of(path);
    const s32 id = kernel::g_next_module++;
    const u32 entry = base + static_cast<u32>(entry_offset);
    const u32 gp = base + static_cast<u32>(gp_offset);
    kernel::g_modules[id] = {id, name, base, static_cast<u32>(size), entry, gp};
    kernel::g_module_paths[id] = path;
    if (g_trace_modules)
        std::fprintf(stderr, "[iop] module %d %s at 0x%08X size 0x%X entry 0x%08X\n", id, name.c_str(), base,
                     static_cast<u32>(size), entry);
    return id;
}

bool start_module(s32 id, const std::string &args, ModuleDone done) {
    const auto it = kernel::g_modules.find(id);
    if (it == kernel::g_modules.end() || it->second.entry == 0) return false;
    const kernel::Module &module = it->second;

    std::vector<std::string> argv;
    const auto path = kernel::g_module_paths.find(id);
    argv.push_back(path != kernel::g_module_paths.end() ? path->second : module.name);
    for (std::size_t at = 0; at < args.size();) {
        const std::size_t zero = args.find('\0', at);
        const std::size_t end = zero == std::string::npos ? args.size() : zero;
        argv.push_back(args.substr(at, end - at));
        at = end + 1;
    }
    const u64 argc = argv.size();
    u64 bytes = 4 * (argc + 1);
    for (const std::string &a : argv) bytes += a.size() + 1;
    // Nothing is placed at address 0: a module that cannot have its block or its thread does not
    // start, and gives back what it took.
    const u32 block = kernel::alloc(static_cast<u32>(std::min<u64>(bytes, 0xFFFFFFFF)), 0, 0);
    if (block == 0) return false;
    u32 text = block + static_cast<u32>(4 * (argc + 1));
    for (u64 i = 0; i < argc; ++i) {
        write32(block + static_cast<u32>(4 * i), text);
        std::memcpy(g_ram + text, argv[i].c_str(), argv[i].size() + 1);
        text += static_cast<u32>(argv[i].size() + 1);
    }
    write32(block + static_cast<u32>(4 * argc), 0);

    const s32 tid = kernel::create_thread(module.entry, kStartStackBytes, kStartPriority, module.gp, kStartAttr, 0);
    if (tid == 0) {
        kernel::free(block);
        return false;
    }
    kernel::Thread *t = kernel::thread(tid);
    t->on_exit = [id, tid, block, done = std::move(done)] { complete_start(id, tid, block, done); };
    kernel::start_thread(tid, static_cast<u32>(argc), block);
    return true;
}

namespace {

// The rom0: modules whose libraries or servers the runtime provides as host code. A load of one
// of these by path needs no bytes: it gets a module record and starts at once. The pad, card and
// sound modules are not here: their devices are modelled at register level and need the module's
// own code.
constexpr const char *kServedModules[] = {
    "SYSMEM", "LOADCORE", "INTRMAN", "THREADMAN", "SYSCLIB", "STDIO",   "MODLOAD", "VBLANK",  "TIMRMAN",
    "DMACMAN", "HEAPLIB", "IOMAN",   "CDVDMAN",   "SIFMAN",  "SIFCMD",  "LOADFILE", "FILEIO", "CDVDFSV",
};

bool served_by_host(const std::string &path) {
    if (path.size() < 5) return false;
    std::string device = path.substr(0, 5);
    for (char &c : device) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (device != "rom0:") return false;
    const std::string name = module_name_of(path);
    return std::find(std::begin(kServedModules), std::end(kServedModules), name) != std::end(kServedModules);
}

}  // namespace

s32 load_module_buffer(std::span<const u8> image, const std::string &path, const std::string &args, ModuleDone done) {
    if (image.empty() && served_by_host(path)) {
        const s32 id = kernel::g_next_module++;
        kernel::g_modules[id] = {id, module_name_of(path), 0, 0, 0, 0};
        kernel::g_module_paths[id] = path;
        if (g_trace_modules) std::fprintf(stderr, "[iop] module %d %s served by the runtime\n", id, module_name_of(path).c_str());
        if (done) done(id, 0);
        return id;
    }
    const s32 id = link_module(image, path);
    if (id < 0) return id;
    if (start_module(id, args, std::move(done))) return id;
    // Linked but it cannot start (no entry, or no memory for its arguments or its thread): it stays
    // listed, as a module linked from memory does, and the caller hears that it cannot start.
    return kernel::kErrNoModule;
}

}  // namespace ps2::iop
