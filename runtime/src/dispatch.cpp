// The registry of generated code and the dispatcher, the one way into it.
//
// Static units are built into the runner: a regular grid of equally sized windows over the main
// program, found by arithmetic. Modules come in tables, mostly from libraries built while the game
// runs; a module is usable only where its content is in memory, so the registry finds instances
// (a module at a base, verified against memory), caches them and drops them again when memory no
// longer matches. Everything here runs on the emulation thread.
#include "dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ee_live/ee_live.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"

namespace ps2 {

namespace {

// Module headers: the word at a relocatable module's base says where its size word is.
constexpr u32 kXff2 = 0x32666678;  // "xff2": size at +20
constexpr u32 kSnr2 = 0x32524E53;  // "SNR2": size at +44

// Static units, sorted by base; g_index has one slot per grid window from the lowest unit to the
// highest. The unit size is never 0, so the lookup's division is always defined.
std::vector<UnitInfo> g_units;
u32 g_origin = 0;
u32 g_unit_size = 1;
// Generated units have a power-of-two size: the slot is then a shift, not a division.
bool g_unit_pow2 = true;
u32 g_unit_shift = 0;
std::vector<const UnitInfo *> g_index;

// Per module: entry offset -> that entry's soft record (offset, pair count, pairs).
using SoftIndex = std::unordered_map<u32, const u32 *>;

// Modules in registration order, with their ranks, soft indexes and whether their units come in
// ascending order (then found by a binary search). Deques, because instances and reports point at
// the elements, which must never move.
std::deque<ModuleInfo> g_modules;
std::deque<int> g_ranks;
std::deque<SoftIndex> g_soft;
std::deque<bool> g_sorted;
int g_max_rank = 0;
// The largest module size: the header scan never looks further back than this.
u32 g_module_span = 0;

struct Instance {
    u32 base;
    const ModuleInfo *module;
    int rank;
    const SoftIndex *soft;  // null when empty or found by the header
    bool sorted;            // the module's units are in ascending order
};
// Instances found in memory, highest rank first; among equal ranks the older one first.
std::vector<Instance> g_instances;
// Chooses which check word the next spot check reads, so that a window the game overwrote is
// noticed within a few lookups without paying for all its checks every time.
u32 g_spot_cursor = 0;

// Addresses without code, and module offsets without an entry; each is written to the misses
// file once per run.
std::unordered_set<u32> g_misses;
std::unordered_set<std::string> g_module_misses;

bool window_full() {
    static const bool on = os::has_env("PS2_WINDOW_FULL");
    return on;
}

// A guest word, read as generated code reads it.
u32 word_at(u32 a) { return ld32(a); }

bool checks_hold(const ModuleInfo &m, u32 base) {
    for (u32 k = 0; k < m.check_count; ++k) {
        if (word_at(base + m.checks[2 * k]) != m.checks[2 * k + 1]) return false;
    }
    return true;
}

// Whether the module's content is in memory at base.
bool loaded_at(const ModuleInfo &m, u32 base) {
    if (m.fixed_base != 0) {
        if (base != m.fixed_base) return false;
    } else {
        const u32 size_word = word_at(base) == kXff2 ? base + 20 : base + 44;
        if (word_at(size_word) != m.size) return false;
    }
    return checks_hold(m, base);
}

// Reading stops at the first record that would run past the list; the first record of an entry
// counts.
SoftIndex build_soft(const SoftChecks &s) {
    SoftIndex index;
    if (s.words == nullptr) return index;
    u64 at = 0;
    while (at + 2 <= s.count) {
        const u64 pairs = s.words[at + 1];
        if (at + 2 + 2 * pairs > s.count) break;
        index.emplace(s.words[at], s.words + at);
        at += 2 + 2 * pairs;
    }
    return index;
}

bool units_sorted(const ModuleInfo &m) {
    for (u32 i = 1; i < m.count; ++i)
        if (m.units[i].base < m.units[i - 1].base) return false;
    return true;
}

const Instance &add_instance(u32 base, const ModuleInfo *module, int rank, const SoftIndex *soft, bool sorted) {
    const auto at =
        std::find_if(g_instances.begin(), g_instances.end(), [rank](const Instance &i) { return i.rank < rank; });
    return *g_instances.insert(
        at, Instance{base, module, rank, soft != nullptr && !soft->empty() ? soft : nullptr, sorted});
}

// The unit of a module that holds offset o, or null.
const UnitInfo *module_unit(const Instance &inst, u32 o) {
    const ModuleInfo &m = *inst.module;
    if (inst.sorted) {
        // The last unit that starts at or below o.
        const UnitInfo *end = m.units + m.count;
        const UnitInfo *u =
            std::upper_bound(m.units, end, o, [](u32 offset, const UnitInfo &x) { return offset < x.base; });
        if (u == m.units) return nullptr;
        --u;
        return o - u->base < u->size ? u : nullptr;
    }
    for (u32 i = 0; i < m.count; ++i)
        if (o - m.units[i].base < m.units[i].size) return &m.units[i];
    return nullptr;
}

// The entry id of the module instance at pc (0 for none) and the unit that holds pc.
u16 module_entry(const Instance &inst, u32 pc, const UnitInfo *&unit) {
    const u32 o = pc - inst.base;
    unit = module_unit(inst, o);
    if (unit == nullptr) return 0;
    const u16 id = unit->entries[(o - unit->base) / 4];
    if (id == 0 || inst.soft == nullptr) return id;
    const auto found = inst.soft->find(o);
    if (found == inst.soft->end()) return id;
    const u32 *record = found->second;
    for (u32 k = 0; k < record[1]; ++k) {
        if (word_at(inst.base + record[2 + 2 * k]) != record[3 + 2 * k]) return 0;
    }
    return id;
}

// Where a module instance is entered: its unit (null for none) and the entry id (0 for none).
struct ModuleEntry {
    const UnitInfo *unit = nullptr;
    u16 id = 0;
};

bool has_entry(const Instance &inst, u32 pc, ModuleEntry *found) {
    ModuleEntry e;
    e.id = module_entry(inst, pc, e.unit);
    if (found != nullptr) *found = e;
    return e.id != 0;
}

bool still_in_place(const Instance &inst) {
    const ModuleInfo &m = *inst.module;
    if (window_full() || m.fixed_base == 0) return loaded_at(m, inst.base);
    if (m.check_count == 0) return true;
    const u32 k = g_spot_cursor++ % m.check_count;
    return word_at(inst.base + m.checks[2 * k]) == m.checks[2 * k + 1];
}

bool is_cached(const ModuleInfo *m) {
    return std::any_of(g_instances.begin(), g_instances.end(), [m](const Instance &i) { return i.module == m; });
}

// The module instance that serves pc (with an entry there when want_entry), or null. The result
// stays valid until the cache changes. With want_entry, `found` (when given) receives the entry.
const Instance *instance_for(u32 pc, bool want_entry, ModuleEntry *found = nullptr) {
    bool covered_without_entry = false;
    for (std::size_t i = 0; i < g_instances.size();) {
        const Instance &inst = g_instances[i];
        if (pc - inst.base >= inst.module->size) {
            ++i;
            continue;
        }
        if (!still_in_place(inst)) {
            g_instances.erase(g_instances.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (!want_entry || has_entry(inst, pc, found)) return &inst;
        covered_without_entry = true;
        ++i;
    }
    if (pc >= kRamSize || g_modules.empty()) return nullptr;

    for (int rank = g_max_rank; rank >= 0; --rank) {
        for (std::size_t i = 0; i < g_modules.size(); ++i) {
            const ModuleInfo &m = g_modules[i];
            if (g_ranks[i] != rank || m.fixed_base == 0 || pc - m.fixed_base >= m.size) continue;
            if (is_cached(&m) || !loaded_at(m, m.fixed_base)) continue;
            const Instance &inst = add_instance(m.fixed_base, &m, rank, &g_soft[i], g_sorted[i]);
            if (!want_entry || has_entry(inst, pc, found)) return &inst;
            covered_without_entry = true;
        }
    }
    if (covered_without_entry) return nullptr;

    // Relocatable modules are found by their header, searched backwards in 16-byte steps. Another
    // module's "SNR2" header ends the search: pc lies inside that module, not in an older one.
    u32 n = pc & 0x1FFFFF0u;
    u32 d = pc - n;
    while (d < g_module_span) {
        const u32 word = word_at(n);
        if (word == kXff2 || word == kSnr2) {
            for (std::size_t i = 0; i < g_modules.size(); ++i) {
                const ModuleInfo &m = g_modules[i];
                if (m.size > d && loaded_at(m, n)) {
                    const Instance &inst = add_instance(n, &m, 0, nullptr, g_sorted[i]);
                    // Found by its header: the entry is looked up as for any instance.
                    if (found != nullptr) has_entry(inst, pc, found);
                    return &inst;
                }
            }
            if (word == kSnr2) return nullptr;
        }
        if (n == 0) break;
        n -= 16;
        d = pc - n;
    }
    return nullptr;
}

struct Target {
    UnitFn function;  // null when nothing can be entered
    u32 id;
};

inline Target static_target(u32 pc) {
    if (pc >= g_origin) {
        const u32 slot = g_unit_pow2 ? (pc - g_origin) >> g_unit_shift : (pc - g_origin) / g_unit_size;
        if (slot < g_index.size()) {
            if (const UnitInfo *u = g_index[slot]) {
                // A unit may be shorter than the grid (the last window of a program), so the offset
                // is checked against its own size before its entry table is read.
                const u32 offset = pc - u->base;
                if (offset < u->size) {
                    const u16 id = u->entries[offset / 4];
                    if (id != 0) return {u->function, id};
                }
            }
        }
    }
    return {nullptr, 0};
}

[[gnu::noinline]] Target module_target(Cpu &c, u32 pc) {
    ModuleEntry found;
    const Instance *inst = instance_for(pc, true, &found);
    if (inst == nullptr && ee::live::translate_missing(pc)) inst = instance_for(pc, true, &found);
    if (inst == nullptr) return {nullptr, 0};
    // A module found by its header answers without an entry; with no unit over pc there is nothing
    // to enter, and the address is a miss inside that module.
    if (found.unit == nullptr) return {nullptr, 0};
    c.base = inst->base;
    return {found.unit->function, found.id};
}

void append_miss(const std::string &line) {
    if (g_options.misses.empty()) return;
    std::FILE *f = os::open(g_options.misses, "ab");
    if (f == nullptr) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

[[gnu::noinline, gnu::cold]] void record_miss(Cpu &c, u32 pc) {
    const u32 ra = c.r[31].w[0];
    if (const Instance *inst = instance_for(pc, false)) {
        char text[96];
        std::snprintf(text, sizeof text, "%s:%x", inst->module->name, pc - inst->base);
        if (g_module_misses.insert(text).second) append_miss(text);
    } else if (g_misses.insert(pc).second) {
        append_miss(fmt::format("{:x}", pc));
    }
    std::fprintf(stderr, "[ee] no translated code at 0x%08X (ra 0x%08X)\n", pc, ra);
    for (u32 first = 1; first < 32; first += 4) {
        u32 v[4];
        for (u32 k = 0; k < 4; ++k) v[k] = first + k < 32 ? c.r[first + k].w[0] : 0;
        std::fprintf(stderr, "[ee]   r%-2u %08X %08X %08X %08X\n", first, v[0], v[1], v[2], v[3]);
    }
    char reason[64];
    std::snprintf(reason, sizeof reason, "missing code at 0x%08X (ra 0x%08X)", pc, ra);
    halt(reason);
    // pc is even here: adding 1 sets the unwind bit and keeps the address readable.
    c.pc = pc + 1;
}

}  // namespace

void register_units(const UnitInfo *units, u32 count) {
    g_units.assign(units, units + count);
    std::stable_sort(g_units.begin(), g_units.end(),
                     [](const UnitInfo &a, const UnitInfo &b) { return a.base < b.base; });
    g_index.clear();
    g_origin = 0;
    g_unit_size = 1;
    g_unit_pow2 = true;
    g_unit_shift = 0;
    if (g_units.empty()) return;
    g_origin = g_units.front().base;
    g_unit_size = std::max<u32>(g_units.front().size, 1);
    g_unit_pow2 = (g_unit_size & (g_unit_size - 1)) == 0;
    g_unit_shift = static_cast<u32>(std::countr_zero(g_unit_size));
    g_index.assign((g_units.back().base - g_origin) / g_unit_size + 1, nullptr);
    for (const UnitInfo &u : g_units) g_index[(u.base - g_origin) / g_unit_size] = &u;
}

void register_modules(const ModuleInfo *modules, u32 count) {
    g_instances.clear();
    g_modules.assign(modules, modules + count);
    g_ranks.assign(count, 0);
    g_soft.assign(count, SoftIndex{});
    g_sorted.clear();
    for (const ModuleInfo &m : g_modules) g_sorted.push_back(units_sorted(m));
    g_max_rank = 0;
    g_module_span = 0;
    for (const ModuleInfo &m : g_modules) g_module_span = std::max(g_module_span, m.size);
}

void add_modules(const ModuleInfo *modules, u32 count) { add_modules_ranked(modules, count, 0, nullptr); }

void add_modules_ranked(const ModuleInfo *modules, u32 count, int rank, const SoftChecks *soft) {
    for (u32 i = 0; i < count; ++i) {
        g_modules.push_back(modules[i]);
        g_ranks.push_back(rank);
        g_soft.push_back(soft != nullptr ? build_soft(soft[i]) : SoftIndex{});
        g_sorted.push_back(units_sorted(modules[i]));
        g_module_span = std::max(g_module_span, modules[i].size);
    }
    g_max_rank = std::max(g_max_rank, rank);
    // Better code must be found before anything cached, so the cache starts over.
    if (rank > 0) g_instances.clear();
}

bool has_code(u32 pc) { return static_target(pc).function != nullptr || instance_for(pc, true) != nullptr; }

bool window_covered(u32 a, u32 len) {
    for (const ModuleInfo &m : g_modules) {
        if (m.fixed_base == 0 || m.fixed_base > a) continue;
        const u32 offset = a - m.fixed_base;
        if (offset <= m.size && len <= m.size - offset && loaded_at(m, m.fixed_base)) return true;
    }
    return false;
}

bool window_module_in_place(u32 pc) { return instance_for(pc, false) != nullptr; }

std::string module_report(u32 pc) {
    std::size_t covering = 0;
    std::size_t displaced = 0;
    const ModuleInfo *first = nullptr;
    u32 first_differ = 0;
    u32 first_at = 0;
    for (const ModuleInfo &m : g_modules) {
        if (m.fixed_base == 0 || pc - m.fixed_base >= m.size) continue;
        ++covering;
        u32 differ = 0;
        u32 at = 0;
        for (u32 k = 0; k < m.check_count; ++k) {
            if (word_at(m.fixed_base + m.checks[2 * k]) == m.checks[2 * k + 1]) continue;
            if (differ++ == 0) at = m.fixed_base + m.checks[2 * k];
        }
        if (differ == 0) continue;
        ++displaced;
        if (first == nullptr) {
            first = &m;
            first_differ = differ;
            first_at = at;
        }
    }
    char head[96];
    std::snprintf(head, sizeof head, "%zu modules cover it, %zu of them are not in place", covering, displaced);
    std::string text = head;
    if (first != nullptr) {
        char tail[160];
        std::snprintf(tail, sizeof tail, "; first of them: %s, %u of %u checks differ, the first at 0x%08X",
                      first->name, first_differ, first->check_count, first_at);
        text += tail;
    }
    return text;
}

void dispatch(Cpu &c, u32, u32 depth) {
    const u32 pc = c.pc;
    // An unwinding run, the host-return address 0x1000 and the idle address 0x1010 run nothing:
    // the run loop and the kernel act on them between dispatches.
    if ((pc & kUnwind) != 0 || (pc & ~0x11u) == 0x1000u) return;
    Target t = static_target(pc);
    if (t.function == nullptr) t = module_target(c, pc);
    // Every entry is a guaranteed tail call with dispatch's own signature, so a run of jumps
    // between units and into module code never grows the host stack.
    if (t.function != nullptr) [[clang::musttail]]
        return t.function(c, t.id, depth);
    record_miss(c, pc);
}

void call(Cpu &c, u32 target, u32 depth) {
    c.pc = target;
    // Too deep: the caller sees pc differ from its return address and returns, and so on up to
    // the run loop, which dispatches target again from a shallow host stack.
    if (depth >= kMaxDepth) return;
    [[clang::musttail]] return dispatch(c, target, depth);
}

void bad_entry(Cpu &c, u32 unit_base) {
    std::fprintf(stderr, "[ee] bad entry into unit 0x%08X for pc 0x%08X\n", unit_base, c.pc);
    halt("bad entry");
    c.pc |= kUnwind;
}

void stop(Cpu &c, u32 pc, const char *what) {
    std::fprintf(stderr, "[ee] stopped at 0x%08X: %s\n", pc, what);
    halt(what);
    c.pc = pc | kUnwind;
}

void probe(Cpu &c, u32 pc) {
    std::fprintf(stderr, "[probe] 0x%08X a0 %08X a1 %08X a2 %08X a3 %08X ra %08X v0 %08X\n", pc, c.r[4].w[0],
                 c.r[5].w[0], c.r[6].w[0], c.r[7].w[0], c.r[31].w[0], c.r[2].w[0]);
}

void breakpoint(Cpu &c, u32 pc) { std::fprintf(stderr, "[ee] break at 0x%08X (ra 0x%08X)\n", pc, c.r[31].w[0]); }

void trap(Cpu &c, u32 pc) { std::fprintf(stderr, "[ee] trap at 0x%08X (ra 0x%08X)\n", pc, c.r[31].w[0]); }

}  // namespace ps2
