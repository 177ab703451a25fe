// The generated source tree: one generator run per translation writes the unit files; this file
// adds units.hpp (every unit function and entry table), table.cpp (the unit and module tables and
// either register_generated_code() or a live library's exports), and removes the unit files of
// earlier generations that this one no longer makes.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>

#include "os/os.hpp"
#include "recomp/codegen/codegen.hpp"
#include "recomp/codegen/generator.hpp"

namespace recomp {

namespace {

// Compares byte for byte in binary mode. A file that cannot be opened or read counts as different,
// so the caller goes on to write it and any real problem surfaces there as an exception.
bool same_text(const std::string &path, const std::string &text) {
    std::FILE *f = ps2::os::open(path, "rb");
    if (f == nullptr) return false;
    std::string held;
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        held.append(buffer, n);
        // A file longer than the text cannot match, so reading stops early; at most one buffer
        // beyond the text's size is ever held.
        if (held.size() > text.size()) break;
    }
    const bool readable = std::ferror(f) == 0;
    std::fclose(f);
    return readable && held == text;
}

// The tables of one translation, appended to the table text.
struct Tables {
    std::string text;         // table.cpp so far
    std::string module_rows;  // the kModules rows
    std::string soft_cases;   // the live library's soft switch
    // Doubles as the index of the next row in kModules, which the soft switch uses as its case
    // number.
    std::uint32_t modules = 0;
    std::uint32_t static_units = 0;
};

// Emits the unit array of one translation. A static translation stops there; a relocatable or
// windowed one also gets its check words, a kModules row and, in a live library, its soft list.
void add_tables(Tables &tables, const Translation &t, const std::vector<UnitRow> &rows, std::uint64_t stamp) {
    const bool module = t.relocatable || t.window;
    const std::string &p = t.prefix;
    const std::string array = module ? p + "units" : "kUnits";
    tables.text += "const ps2::UnitInfo " + array + "[] = {\n";
    for (const UnitRow &row : rows) {
        // Rows of a window are stored relative to its base: with t.base 0x00200000, a unit at
        // 0x00210000 is listed as 0x00010000. Other rows keep the base the generator reported.
        const std::uint32_t base = t.window ? row.base - t.base : row.base;
        tables.text += fmt::format("    {{{}, {}u, &{}, {}}},\n", hex(base), row.size, row.function, row.table);
    }
    tables.text += "};\n\n";
    if (!module) {
        // Set, not added to: kUnits is a fixed name, so a run can hold at most one static
        // translation.
        tables.static_units = static_cast<std::uint32_t>(rows.size());
        return;
    }
    tables.text += "const std::uint32_t " + p + "checks[] = {";
    for (const auto &[offset, word] : t.checks) tables.text += fmt::format("{}, {}, ", hex(offset), hex(word));
    tables.text += "};\n\n";
    tables.module_rows += fmt::format("    {{\"{}\", {}, {}, {}checks, {}u, {}units, {}u}},\n", t.module_name,
                                      hex(t.base), hex(t.size), p, t.checks.size(), p, rows.size());
    // A module with no soft values gets neither array nor case, so its index falls to the switch's
    // default and yields null with a count of 0.
    if (stamp != 0 && !t.soft.empty()) {
        tables.text += "const std::uint32_t " + p + "soft[] = {";
        for (std::uint32_t v : t.soft) tables.text += hex(v) + ", ";
        tables.text += "};\n\n";
        tables.soft_cases +=
            fmt::format("    case {}u: *count = {}u; return gen::{}soft;\n", tables.modules, t.soft.size(), p);
    }
    // Must follow the soft case above, which needs this module's own index: the first module is
    // case 0 and row 0.
    ++tables.modules;
}

// Closes namespace gen, which generate() opened, and adds the entry points outside it. A zero
// stamp selects static registration, which names kUnits unconditionally; any other stamp selects
// the live exports, which name kModules unconditionally.
std::string table_tail(const Tables &tables, std::uint64_t stamp) {
    std::string text;
    if (tables.modules != 0) text += "const ps2::ModuleInfo kModules[] = {\n" + tables.module_rows + "};\n\n";
    if (stamp == 0) {
        text += fmt::format("}}\n\nvoid register_generated_code() {{ ps2::register_units(gen::kUnits, {}u);",
                            tables.static_units);
        if (tables.modules != 0) text += fmt::format(" ps2::register_modules(gen::kModules, {}u);", tables.modules);
        text += " }\n";
        return text;
    }
    text += "}\n\n";
    text +=
        "#if defined(_WIN32)\n#define PS2_LIVE_EXPORT extern \"C\" __declspec(dllexport)\n#else\n#define "
        "PS2_LIVE_EXPORT extern \"C\" __attribute__((visibility(\"default\")))\n#endif\n\n";
    text += fmt::format("PS2_LIVE_EXPORT std::uint64_t ps2_ee_live_stamp() {{ return 0x{:016X}ull; }}\n\n", stamp);
    // The host's layout word packs sizeof(Cpu) in the low 32 bits and sizeof(EeLiveHost) in the
    // high 32: sizes 0x400 and 0x40 give 0x0000004000000400. On a mismatch the function returns
    // null with a count of 0 before any global is set.
    text +=
        "PS2_LIVE_EXPORT const ps2::ModuleInfo *ps2_ee_live_init(const ps2::EeLiveHost *host, std::uint32_t *count) "
        "{\n"
        "    *count = 0;\n"
        "    if (host->layout != (static_cast<std::uint64_t>(sizeof(ps2::Cpu)) | "
        "(static_cast<std::uint64_t>(sizeof(ps2::EeLiveHost)) << 32))) return nullptr;\n"
        "    ps2::g_ee_host = host;\n"
        "    ps2::g_live_ram = host->ram;\n"
        "    ps2::g_live_spr = host->spr;\n"
        "    ps2::g_watch_on = host->watch_on;\n"
        "    ps2::g_watch_base = host->watch_base;\n"
        "    ps2::g_watch_end = host->watch_end;\n";
    text += fmt::format("    *count = {}u;\n    return gen::kModules;\n}}\n\n", tables.modules);
    text +=
        "PS2_LIVE_EXPORT const std::uint32_t *ps2_ee_live_soft(std::uint32_t module, std::uint32_t *count) {\n"
        "    *count = 0;\n    switch (module) {\n";
    text += tables.soft_cases;
    text += "    default: break;\n    }\n    return nullptr;\n}\n";
    return text;
}

// Unit files of any generation and any prefix; a name with five or more hexadecimal digits is
// not one of ours. Never destroyed: a live translator's worker may still be generating while the
// process exits.
const std::regex &stale_pattern() {
    static const std::regex &pattern = *new std::regex("(m_.*_)?unit_[0-9A-F]{4}\\.cpp", std::regex::ECMAScript);
    return pattern;
}

}  // namespace

// An unchanged file is never opened for writing, so it keeps its modification time and a
// timestamp-based build need not recompile it.
void write_if_changed(const std::string &path, const std::string &text) {
    if (same_text(path, text)) return;
    std::FILE *f = ps2::os::open(path, "wb");
    if (f == nullptr) throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose, which may overwrite errno. The message uses this value when fwrite fell
    // short, and the current errno when only the close failed.
    const int saved = errno;
    if (std::fclose(f) != 0 || !written) {
        // A file left half written no longer matches its text, so the next run writes it again.
        throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(written ? errno : saved)));
    }
}

void generate(const std::vector<Translation> &translations, const CodegenOptions &options, const ExtraFiles &extra) {
    const std::filesystem::path folder = ps2::os::path(options.folder);
    std::filesystem::create_directories(folder);

    std::string header = "#pragma once\n\n";
    if (options.stamp != 0) header += "#define PS2_LIVE_EE 1\n";
    header += "#include \"ps2/generated.hpp\"\n\nnamespace gen {\n";
    Tables tables;
    // Defined ahead of the include so that the header sees both macros. units.hpp defines
    // PS2_LIVE_EE again with the same value, which the preprocessor accepts.
    if (options.stamp != 0)
        tables.text += "#define PS2_LIVE_EE 1\n#define PS2_LIVE_EE_DEFINE 1\n#include \"ps2/ee_live_abi.hpp\"\n";
    tables.text += "#include \"units.hpp\"\n\nnamespace gen {\n\n";

    std::set<std::string> keep;
    std::vector<std::string> written;
    std::size_t total = 0;
    for (const Translation &t : translations) {
        std::vector<UnitRow> rows;
        {
            // The inner scope destroys each generator before the next translation starts; only its
            // rows outlive it.
            Generator generator(t, options);
            rows = generator.run();
        }
        for (const UnitRow &row : rows) {
            keep.insert(row.function + ".cpp");
            written.push_back(row.function + ".cpp");
            header += "void " + row.function + "(ps2::Cpu &c, std::uint32_t entry, std::uint32_t depth);\n";
            header += "extern const std::uint16_t " + row.table + "[];\n";
        }
        add_tables(tables, t, rows, options.stamp);
        total += rows.size();
    }
    header += "}\n";
    tables.text += table_tail(tables, options.stamp);

    write_if_changed(ps2::os::utf8(folder / "units.hpp"), header);
    write_if_changed(ps2::os::utf8(folder / "table.cpp"), tables.text);

    // Runs after every translation has filled keep; any earlier, it would delete units still to be
    // reported. An exception before this point leaves the old files in place.
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(folder)) {
        const std::string file = ps2::os::utf8(entry.path().filename());
        // The whole name must match, so units.hpp and table.cpp are never candidates. If an
        // earlier run made unit_001F.cpp and this one stops at unit_001E.cpp, the former goes.
        if (std::regex_match(file, stale_pattern()) && !keep.count(file)) std::filesystem::remove(entry.path());
    }

    // Receives the unit file names in translation order, without units.hpp or table.cpp. Coming
    // after the cleanup, files it creates are not removed in this run.
    if (extra) extra(written);
    if (!options.live) std::printf("%zu units written to %s\n", total, options.folder.c_str());
}

}  // namespace recomp
