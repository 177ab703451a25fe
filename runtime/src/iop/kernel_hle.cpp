// Built-in functions and import linking. The IOP system libraries are host functions reached
// through trap words; a module's import stubs become either jumps into a library that another
// game module registered, or traps into built-in functions (a reporting stand-in for those that do
// not exist).
#include <cstdio>
#include <cstring>

#include "iop/hw.hpp"
#include "iop/kernel.hpp"

namespace ps2::iop {

namespace kernel {

// Turns a module's import stubs into something runnable: a jump into a library another module
// registered, or a trap word carrying an index into g_hle. Registration fills the function list
// and its name-and-number index, linking scans a module's memory and patches each stub, and
// call_hle runs the function a trap's id selects. A guest library is used only if it was
// registered before the importing module is linked, because later passes leave traps as traps.
std::deque<HleEntry> g_hle;
std::map<std::pair<std::string, u32>, u32> g_hle_ids;
std::map<std::string, u32> g_hle_versions;
std::map<std::string, u32> g_libraries;
std::vector<std::pair<u32, u32>> g_hle_stubs;
std::set<std::pair<std::string, u32>> g_missing_reported;

namespace {

constexpr u32 kTableHeader = 20;  // magic, a word, version and flags, 8-byte name
constexpr u32 kNameOffset = 12;
constexpr u32 kNameBytes = 8;
constexpr u32 kJumpIndexMask = 0x03FFFFFF;  // the word index of a J instruction

u32 ram_word(u64 addr) { return hw::ram_read_wrapped(static_cast<u32>(addr) & kRamMask, 4); }
void set_ram_word(u64 addr, u32 value) { hw::ram_write_wrapped(static_cast<u32>(addr) & kRamMask, value, 4); }

// The ninth byte stays zero, so a name that fills all eight bytes still ends; a shorter one stops
// at its first zero byte.
std::string table_name(u64 table) {
    char name[kNameBytes + 1] = {};
    for (u32 i = 0; i < kNameBytes; ++i) name[i] = static_cast<char>(g_ram[(table + kNameOffset + i) & kRamMask]);
    return name;
}

// Rewrites the stubs of the import table at `table`, up to the module's end.
void link_table(u64 table, u64 end) {
    const std::string name = table_name(table);
    const auto library = g_libraries.find(name);
    // Sums are 64-bit so that an end near 4 GiB cannot wrap. The list has no count: the first pair
    // that is not an untouched stub ends it.
    for (u64 pair = table + kTableHeader; pair + 8 <= end; pair += 8) {
        const u32 first = ram_word(pair);
        const u32 second = ram_word(pair + 4);
        if (first != kStubReturn || (second & 0xFFFF0000) != kStubNumber) break;
        const u32 n = second & 0xFFFF;
        if (library != g_libraries.end()) {
            // Export n is the nth word after the header: number 3 is read from table + 20 + 12 =
            // table + 32.
            const u32 target = ram_word(static_cast<u64>(library->second) + kTableHeader + 4ull * n);
            // J holds a word index, so a target of 0x00030010 is stored as 0xC004.
            set_ram_word(pair, kJumpWord | ((target >> 2) & kJumpIndexMask));
            // The second word is the jump's delay slot, so it must become a no-op; the zero also
            // lets refresh_traps recognise a jump stub.
            set_ram_word(pair + 4, 0);
            continue;
        }
        if (g_trace_modules && !g_hle_versions.contains(name))
            std::fprintf(stderr, "[iop] import from unknown library %s #%u\n", name.c_str(), n);
        // Only the first word changes. The export number stays in the second, where refresh_traps
        // reads it back.
        set_ram_word(pair, kTrapWord | hle_id_for(name, n));
    }
}

}  // namespace

void register_hle_library(const std::string &name, u32 version) { g_hle_versions[name] = version; }

void register_library(const std::string &name, u32 export_table) {
    g_libraries[name] = export_table;
    if (g_trace_modules) std::fprintf(stderr, "[iop] library %s at 0x%08X\n", name.c_str(), export_table);
}

void trace_hle(const char *library, const char *export_name, const Cpu &cpu) {
    if (!g_trace_hle) return;
    std::fprintf(stderr, "[iop-hle] %s:%s(%08X, %08X, %08X, %08X) ra 0x%08X thread %d\n", library, export_name,
                 cpu.r[kA0], cpu.r[kA1], cpu.r[kA2], cpu.r[kA3], cpu.r[kRa], g_current);
}

void link_imports(u32 base, u32 size) {
    const u64 end = static_cast<u64>(base) + size;
    for (u64 at = base; at + kTableHeader <= end; at += 4)
        if (ram_word(at) == kImportMagic) link_table(at, end);
}

// Looks every trap's id up again by library name and export number, and writes it back into the
// stub. Modules served by the host have size 0, so the scan skips them.
void refresh_traps() {
    constexpr u32 kJumpOpcode = 2;
    for (const auto &[id, module] : g_modules) {
        const u64 end = static_cast<u64>(module.base) + module.size;
        for (u64 at = module.base; at + kTableHeader <= end; at += 4) {
            if (ram_word(at) != kImportMagic) continue;
            const std::string name = table_name(at);
            for (u64 pair = at + kTableHeader; pair + 8 <= end; pair += 8) {
                const u32 first = ram_word(pair);
                const u32 second = ram_word(pair + 4);
                if (first >> 26 == kJumpOpcode && second == 0) continue;  // linked to a guest library
                if (first < kTrapWord || (second & 0xFFFF0000) != kStubNumber) break;
                set_ram_word(pair, kTrapWord | hle_id_for(name, second & 0xFFFF));
            }
        }
    }
    // These stubs have no import table to look up, so the id recorded at their creation is written
    // again.
    for (const auto &[address, id] : g_hle_stubs) set_ram_word(address, kTrapWord | id);
}

u32 hle_id_for(const std::string &library, u32 export_number) {
    const auto it = g_hle_ids.find({library, export_number});
    if (it != g_hle_ids.end()) return it->second;
    return register_hle(library, export_number, [library, export_number](Cpu &cpu) {
        // The insert succeeds once per library and number, so repeated calls report once but still
        // return 0.
        if (g_missing_reported.insert({library, export_number}).second)
            std::fprintf(stderr, "[iop] missing %s #%u called from 0x%08X\n", library.c_str(), export_number,
                         cpu.r[kRa]);
        cpu.r[kV0] = 0;
    });
}

}  // namespace kernel

u32 register_hle(const std::string &library, u32 export_number, HleFn fn) {
    const auto key = std::make_pair(library, export_number);
    const auto it = kernel::g_hle_ids.find(key);
    if (it != kernel::g_hle_ids.end()) {
        kernel::g_hle[it->second].fn = std::move(fn);
        return it->second;
    }
    const u32 id = static_cast<u32>(kernel::g_hle.size());
    // The id is the entry's index, so entries must not be removed or reordered. Appending to a
    // deque leaves existing elements in place, so a running function may register others.
    kernel::g_hle.push_back({library, export_number, std::move(fn)});
    kernel::g_hle_ids.emplace(key, id);
    return id;
}

void call_hle(Cpu &cpu, u32 id) {
    if (id >= kernel::g_hle.size()) {
        kernel::fault("bad HLE id");
        return;
    }
    kernel::g_hle[id].fn(cpu);
}

}  // namespace ps2::iop
