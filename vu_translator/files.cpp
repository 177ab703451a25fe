// The generator's outer layer: which programs are taken, the extra entry points found inside them,
// their order, and the files: numbered sources of the functions and a table that registers them
// (ahead of time) or hands them to the runner through a live library's two exports.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "ps2/vu_ops.hpp"
#include "vu_translator/generator.hpp"

namespace ps2::tarnwick {

namespace {

namespace fs = std::filesystem;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The masks are sizes minus one: 4096 bytes for VU0, 16384 for VU1. Every unit other than 0 gets
// VU1's mask, so generate_files checks the unit number before it calls this.
u32 mask_of(int unit) { return unit == 0 ? 0xFFFu : 0x3FFFu; }

// The key is computed from the pairs reachable from the entry and from the entry itself, not from
// the whole image. generate_files uses it both to verify a caller's key and to make the keys of
// extra entries.
u64 key_of(const std::vector<std::uint8_t> &code, u32 mask, u32 entry) {
    return vu::program_key(code.data(), vu::reachable(code.data(), mask, entry), entry);
}

// The candidates of one VU1 program: return addresses of BAL and JALR, and code addresses that
// IADDIU loads from vi00 (likely JR targets), ascending.
std::set<u32> extra_candidates(const Input &p) {
    std::set<u32> out;
    // Only pairs the program can reach are decoded, so data or other programs in the same image
    // yield no candidates.
    for (const u32 pc : vu::reachable(p.code.data(), 0x3FFF, p.entry)) {
        u32 lo, hi;
        vu::read_pair(p.code.data(), 0x3FFF, pc, lo, hi);
        if (hi & vu::kUpperI) continue;
        const u32 major = lo >> 25;
        // The return address lies past the branch and its delay slot, two pairs of 8 bytes. It
        // wraps at the end of memory: from 0x3FF8 it is 0x4008, masked to 0x0008.
        if (major == 0x21 || major == 0x25) out.insert((pc + 16) & 0x3FFF);
        // Bits 11-14 are the source register, which must be vi00 for the immediate to be the whole
        // value. The largest result is 0x7FF * 8 = 0x3FF8, so no mask is needed. The immediate's
        // four upper bits would add multiples of 0x4000 bytes, the memory size, and cannot change
        // the address.
        if (major == 0x08 && ((lo >> 11) & 15) == 0) out.insert((lo & 0x7FF) * 8);
    }
    return out;
}

// The generator's own file names: "vu1_" with three or more digits and ".cpp", and the table.
bool own_file(const std::string &name) {
    if (name == "vu1_table.cpp") return true;
    if (!name.starts_with("vu1_") || !name.ends_with(".cpp")) return false;
    // The prefix and the suffix take 4 characters each and cannot overlap, so the size is at least
    // 8 here and the subtraction cannot wrap.
    const std::string digits = name.substr(4, name.size() - 8);
    return digits.size() >= 3 &&
           std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Clears an earlier run's output, since a longer run leaves higher-numbered sources that the new
// one would not overwrite. Errors are not reported: a folder that cannot be opened ends the loop
// at once, and a file that cannot be removed stays.
void remove_old_files(const fs::path &folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (own_file(it->path().filename().string()) && it->is_regular_file(kind)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// Writes the whole text in binary mode; false when the file cannot be opened or fully written.
bool write_file(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so an error that appears only then is still seen by the fail()
    // test below.
    out.close();
    return !out.fail();
}

// Builds the table source: declarations of the functions defined in the numbered files, the array
// that pairs keys with them, and then the ending that the stamp selects.
std::string table_text(const std::vector<std::pair<std::string, const Input *>> &done, u64 stamp) {
    std::string text = "#include \"ps2/vu_ops.hpp\"\n\nnamespace gen {\n";
    for (const auto &[name, p] : done) text += fmt::format("void {}(ps2::Vu0Regs &r, std::uint8_t *mem);\n", name);
    text += "\nconst ps2::vu::Program kVuPrograms[] = {\n";
    for (const auto &[name, p] : done) text += fmt::format("    {{0x{:016X}ull, {}, {}}},\n", p->key, name, p->unit);
    // C++ has no empty arrays, so a placeholder row stands in. The count printed below is still 0.
    if (done.empty()) text += "    {0, nullptr},\n";
    text += "};\n\n}\n\n";
    if (stamp == 0) {
        text += fmt::format("void register_generated_vu() {{ ps2::vu::register_programs(gen::kVuPrograms, {}u); }}\n",
                            done.size());
        return text;
    }
    // In a live library the vu functions that generated code calls are defined here and forward to
    // g_host. ps2_vu_live_init copies the host table into it, so it must run before any program
    // does. Doubled braces are how fmt prints a single one.
    text += fmt::format(
        "#if defined(_WIN32)\n#define PS2_LIVE_EXPORT extern \"C\" __declspec(dllexport)\n#else\n"
        "#define PS2_LIVE_EXPORT extern \"C\" __attribute__((visibility(\"default\")))\n#endif\n\n"
        "namespace {{\nps2::vu::LiveHost g_host;\n}}\n\n"
        "namespace ps2::vu {{\n"
        "void interpret(int unit, std::uint32_t pc) {{ g_host.interpret(unit, pc); }}\n"
        "void kick(int unit, std::uint32_t address) {{ g_host.kick(unit, address); }}\n"
        "std::uint32_t top() {{ return g_host.top(); }}\n"
        "std::uint32_t itop() {{ return g_host.itop(); }}\n"
        "bool stopped() {{ return g_host.stopped(); }}\n"
        "}}\n\n"
        "PS2_LIVE_EXPORT std::uint64_t ps2_vu_live_stamp() {{ return 0x{:016X}ull; }}\n\n"
        "PS2_LIVE_EXPORT const ps2::vu::Program *ps2_vu_live_init(const ps2::vu::LiveHost *host, std::uint32_t *count) "
        "{{\n"
        "    g_host = *host;\n    *count = {}u;\n    return gen::kVuPrograms;\n}}\n",
        stamp, done.size());
    return text;
}

}  // namespace

GenerateResult generate_files(std::vector<Input> inputs, const fs::path &folder, u64 stamp, u64 per_file,
                              bool extra_entries) {
    GenerateResult result;
    // A value of 0 would keep the file loop below from ever advancing.
    per_file = std::max<u64>(per_file, 1);
    std::vector<Input> programs;
    // Identity is the unit together with the key, so equal keys on VU0 and VU1 remain two
    // programs.
    std::set<std::pair<int, u64>> known;
    for (Input &in : inputs) {
        const u32 mask = in.unit == 0 || in.unit == 1 ? mask_of(in.unit) : 0;
        if ((in.unit != 0 && in.unit != 1) || in.entry > mask || in.entry % 8 != 0 || (in.unit == 0 && stamp != 0) ||
            in.code.size() != static_cast<std::size_t>(mask) + 1) {
            std::fprintf(stderr,
                         "vu%d %016llX at %04X: invalid input or unsupported VU0 live-library request, skipped\n",
                         in.unit, static_cast<unsigned long long>(in.key), in.entry);
            continue;
        }
        if (key_of(in.code, mask, in.entry) != in.key) {
            std::fprintf(stderr, "%016llX_%04X: key mismatch, skipped\n", static_cast<unsigned long long>(in.key),
                         in.entry);
            continue;
        }
        // Skipped without a message, and like the rejections above not counted in `failed`.
        if (vu::branch_in_delay_slot(in.code.data(), mask, in.entry)) continue;
        if (!known.insert({in.unit, in.key}).second) continue;
        programs.push_back(std::move(in));
    }
    if (extra_entries) {
        // The count is fixed before anything is appended, so added programs are not searched in
        // turn. Indexing stays valid when push_back reallocates the vector.
        const std::size_t accepted = programs.size();
        for (std::size_t k = 0; k < accepted; ++k) {
            if (programs[k].unit != 1) continue;
            for (const u32 entry : extra_candidates(programs[k])) {
                // Taken anew for each entry, because the push_back below may move the programs and
                // leave an older reference dangling.
                const std::vector<std::uint8_t> &code = programs[k].code;
                if (vu::branch_in_delay_slot(code.data(), 0x3FFF, entry)) continue;
                const u64 key = key_of(code, 0x3FFF, entry);
                if (!known.insert({1, key}).second) continue;
                programs.push_back(Input{key, entry, code, 1});
                ++result.added;
            }
        }
    }
    // Stable: a VU0 and a VU1 program of one key keep their input order, so the same inputs always
    // give the same files.
    std::stable_sort(programs.begin(), programs.end(), [](const Input &a, const Input &b) { return a.key < b.key; });

    std::error_code ignored;
    fs::create_directories(folder, ignored);
    remove_old_files(folder);

    // Holds pointers into `programs`, which must not be changed or reordered from here on. `done`
    // and `texts` grow together, so one index means the same program in both.
    std::vector<std::pair<std::string, const Input *>> done;
    std::vector<std::string> texts;
    for (const Input &p : programs) {
        std::string name;
        std::string text = generate(p, name);
        if (name.empty()) {
            std::fprintf(stderr, "vu%d %016llX at %04X: unsupported control flow or pipeline plan; using interpreter\n",
                         p.unit, static_cast<unsigned long long>(p.key), p.entry);
            ++result.failed;
            continue;
        }
        done.emplace_back(std::move(name), &p);
        texts.push_back(std::move(text));
    }

    // A file that is missing or cut short fails the whole call: the table declares every function.
    const auto fail = [&](const fs::path &path) {
        std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
        GenerateResult failed;
        failed.added = result.added;
        // Every program counts as failed, including those whose text was ready, and `keys` stays
        // empty.
        failed.failed = programs.size();
        failed.write_failed = true;
        return failed;
    };
    // With 5 texts and per_file 2 the files are 000 with texts 0 and 1, 001 with 2 and 3, and 002
    // with 4. No texts means no numbered file, but the table is still written.
    for (std::size_t first = 0, k = 0; first < texts.size(); first += per_file, ++k) {
        std::string text =
            "#include \"ps2/vu_ops.hpp\"\n#include <cstdio>\n\nnamespace gen {\n\nusing namespace ps2;\n"
            "using namespace ps2::vuops;\n\n";
        for (std::size_t i = first; i < texts.size() && i < first + per_file; ++i) text += texts[i];
        text += "}\n";
        const fs::path path = folder / fmt::format("vu1_{:03}.cpp", k);
        if (!write_file(path, text)) return fail(path);
    }
    const fs::path table = folder / "vu1_table.cpp";
    if (!write_file(table, table_text(done, stamp))) return fail(table);
    result.written = done.size();
    for (const auto &[name, p] : done) result.keys.push_back(p->key);
    return result;
}

}  // namespace ps2::tarnwick
