// The registry of compiled microprograms, keyed by content, and its lookup caches: one row per
// instruction pair of each unit, valid until micro memory changes. A VU1 row also remembers up to
// eight program versions once seen there, so code that returns to an earlier version is found by
// comparing its bytes, without walking and hashing. VU1 programs without compiled code are
// reported to the live build and their micro memory is recorded for a later build.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "options.hpp"
#include "os/os.hpp"
#include "vu_live/vu_live.hpp"
#include "vu_micro.hpp"

namespace ps2::vu {

Entry g_entries[2048];

namespace {

namespace fs = std::filesystem;

std::unordered_map<u64, ProgramFn> g_programs;
std::unordered_map<u64, ProgramFn> g_vu0_programs;
std::unordered_set<u64> g_vu0_rejected;

struct Vu0Entry {
    u32 generation = 0;
    u64 key = 0;
    ProgramFn function = nullptr;
};
Vu0Entry g_vu0_entries[512];

const std::string &record_folder(int unit) {
    static const std::string vu1 = os::env("PS2_VU_RECORD");
    static const std::string vu0 = os::env("PS2_VU0_RECORD");
    return unit == 0 ? vu0 : vu1;
}

std::string image_name(u64 key, u32 entry) {
    char name[40];
    std::snprintf(name, sizeof name, "%016llX_%04X.bin", static_cast<unsigned long long>(key), entry);
    return name;
}

// Writes the micro memory under its name into the folder unless the file is there already; a
// file that cannot be written is skipped.
void record_file(const std::string &folder, const std::string &name, const u8 *code, std::size_t size) {
    const fs::path path = os::path(folder) / name;
    std::error_code ec;
    if (fs::exists(path, ec)) return;
    fs::create_directories(os::path(folder), ec);
    std::FILE *f = os::open(os::utf8(path), "wb");
    if (f == nullptr) return;
    std::fwrite(code, 1, size, f);
    std::fclose(f);
}

void record_vu1(u64 key, u32 entry) {
    const std::string &folder = record_folder(1);
    if (!g_options.vu_program_sink && folder.empty()) return;
    const std::string name = image_name(key, entry);
    if (g_options.vu_program_sink) {
        static std::set<std::string> given;
        if (given.insert(name).second) g_options.vu_program_sink(name, g_vu1_code, sizeof g_vu1_code);
        return;
    }
    record_file(folder, name, g_vu1_code, sizeof g_vu1_code);
}

Candidate make_candidate(const std::vector<u32> &pcs, u64 key, ProgramFn function) {
    Candidate c;
    c.key = key;
    c.function = function;
    for (const u32 pc : pcs) {
        if (!c.runs.empty() && c.runs.back().first + c.runs.back().second == pc)
            c.runs.back().second += 8;
        else
            c.runs.push_back({pc, 8});
        c.bytes.insert(c.bytes.end(), g_vu1_code + pc, g_vu1_code + pc + 8);
    }
    return c;
}

bool matches(const Candidate &c) {
    std::size_t at = 0;
    for (const auto &[start, length] : c.runs) {
        if (std::memcmp(g_vu1_code + start, c.bytes.data() + at, length) != 0) return false;
        at += length;
    }
    return true;
}

}  // namespace

void register_programs(const Program *table, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (table[i].function == nullptr) continue;
        (table[i].unit == 0 ? g_vu0_programs : g_programs)[table[i].key] = table[i].function;
    }
    for (Vu0Entry &e : g_vu0_entries) e.generation = 0;
    if (count != 0) std::fprintf(stderr, "[vu1] Statically registered %u compiled vector programs\n", count);
}

void install_live() {
    for (const auto &[key, function] : live::take()) g_programs.emplace(key, function);
    for (Entry &e : g_entries) {
        e.generation = 0;
        e.candidates.clear();
        e.counter = 0;
    }
}

ProgramFn lookup(u32 pc) {
    Entry &row = g_entries[(pc >> 3) & 0x7FF];
    if (row.generation == g_generation[1]) return row.function;
    row.generation = g_generation[1];
    for (const Candidate &c : row.candidates) {
        if (matches(c)) {
            row.key = c.key;
            row.function = c.function;
            return row.function;
        }
    }
    const u32 entry = pc & kCodeMask[1];
    const std::vector<u32> pcs = reachable(g_vu1_code, kCodeMask[1], entry);
    row.key = program_key(g_vu1_code, pcs, entry);
    const auto found = g_programs.find(row.key);
    row.function = found == g_programs.end() ? nullptr : found->second;
    Candidate c = make_candidate(pcs, row.key, row.function);
    if (row.candidates.size() >= kMaxCandidates) {
        row.candidates[row.counter & (kMaxCandidates - 1)] = std::move(c);
        ++row.counter;
    } else {
        row.candidates.push_back(std::move(c));
    }
    if (row.function == nullptr) {
        live::unknown(row.key, entry, g_vu1_code);
        record_vu1(row.key, entry);
    }
    return row.function;
}

ProgramFn lookup_vu0(u32 pc) {
    const u32 entry = pc & kCodeMask[0];
    Vu0Entry &row = g_vu0_entries[entry >> 3];
    if (row.generation == g_generation[0]) return row.function;
    row.generation = g_generation[0];
    row.key = program_key(g_vu0_code, reachable(g_vu0_code, kCodeMask[0], entry), entry);
    const auto found = g_vu0_programs.find(row.key);
    row.function = found == g_vu0_programs.end() || g_vu0_rejected.count(row.key) ? nullptr : found->second;
    if (row.function == nullptr && !record_folder(0).empty())
        record_file(record_folder(0), image_name(row.key, entry), g_vu0_code, sizeof g_vu0_code);
    return row.function;
}

u64 entry_key_vu0(u32 pc) { return g_vu0_entries[(pc & kCodeMask[0]) >> 3].key; }

void reject_vu0(u64 key) {
    g_vu0_rejected.insert(key);
    for (Vu0Entry &e : g_vu0_entries) e.generation = 0;
}

}  // namespace ps2::vu
