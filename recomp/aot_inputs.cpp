/*
 * Turns SNR2 module files and captured code windows into AotModule records: an image, the code
 * that analysis finds in it, and (offset, word) pairs to compare with guest memory. Both loaders
 * read the whole file, gather known entry points and run analyse. A module is laid out from
 * address 0 without candidate scans; a window sits at the address in its file name and is scanned
 * for prologues and returns. The main program must be analysed before any window, since its jumps
 * supply the window's entry points. translation_of comes last and points into the finished record.
 */
#include "recomp/aot_inputs.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "os/os.hpp"
#include "recomp/live.hpp"

namespace recomp {

namespace {

// Reads in 64 KiB pieces and tests the size after each one, so an oversized file is refused early;
// exactly 32 MiB still passes.
std::vector<std::uint8_t> read_whole(const std::string &path) {
    std::FILE *f = ps2::os::open(path, "rb");
    if (f == nullptr) throw std::runtime_error("cannot open " + path);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
        // Guest memory is 32 MiB; nothing larger can be a module or a window of it.
        if (bytes.size() > (32u << 20)) {
            std::fclose(f);
            throw std::runtime_error(path + " is larger than the console's memory");
        }
    }
    // The error flag belongs to the stream, so it is taken before fclose; fread returns 0 both at
    // the end of the file and on an error.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw std::runtime_error("cannot read " + path);
    return bytes;
}

// Takes exactly eight upper-case digits, which just fill 32 bits. On failure value may already
// hold 0 or the digits read so far.
bool hex8(const std::string &text, std::uint32_t &value) {
    if (text.size() != 8) return false;
    value = 0;
    for (char ch : text) {
        const int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (v < 0) return false;
        value = value << 4 | static_cast<std::uint32_t>(v);
    }
    return true;
}

// Adds the per-word flags, so it relies on each being 0 or 1. A total of 0 makes the build leave
// the module out.
std::size_t count_code(const Program &p) {
    std::size_t n = 0;
    for (std::uint8_t c : p.code) n += c;
    return n;
}

// The range test comes before the index: with base 0x00100000, address 0x00100008 reads flag 2,
// and an unaligned or outside address is simply not code.
bool is_code(const Program &p, std::uint32_t a) {
    if (a < p.base || a >= p.end || (a & 3) != 0) return false;
    return p.code[(a - p.base) / 4] != 0;
}

}  // namespace

bool window_address(const std::string &file_name, std::uint32_t &address) {
    std::string stem = file_name;
    if (stem.size() > 4 && stem.ends_with(".bin")) stem.resize(stem.size() - 4);
    // "frame_%010llu_%08X": the address is the last field.
    if (stem.starts_with("frame_") && stem.size() == 6 + 10 + 1 + 8 && stem[16] == '_')
        return hex8(stem.substr(17), address);
    // "%08X_%08X": the address, then the CRC-32 of the bytes.
    std::uint32_t crc;
    // The CRC field is parsed only to confirm the name's form; its value is dropped.
    if (stem.size() == 17 && stem[8] == '_') return hex8(stem.substr(0, 8), address) && hex8(stem.substr(9), crc);
    return false;
}

AotModule load_snr2_module(const std::string &path, const Entries &entries) {
    std::optional<Snr2Module> read = read_snr2_module(read_whole(path));
    if (!read) throw std::runtime_error(path + " is not an SNR2 module");
    Snr2Module &m = *read;
    AotModule out;
    out.name = m.name;
    out.size = m.size;
    // Copied, not moved: m.links is read again below for the dynamic sites and the choice of check
    // words.
    out.links = m.links;
    out.image = snr2_image(m);
    std::vector<std::uint32_t> starts = m.code_pointers;
    if (const auto listed = entries.offsets.find(m.name); listed != entries.offsets.end())
        starts.insert(starts.end(), listed->second.begin(), listed->second.end());
    const std::set<std::uint32_t> dynamic = dynamic_sites(m.links);
    // No candidate scans: in an image at address 0 every small number in the header and the data
    // looks like a pointer to code. Code reached only through pointers comes from entries.txt.
    out.program = analyse(out.image, starts, dynamic, Search{});
    out.code_words = count_code(out.program);
    // The game's loader patches every relocated word, so only the others can tell whether this
    // module's code is the one in memory; a sample spread over the code keeps the lookup cheap.
    std::vector<std::uint32_t> stable;
    for (std::uint32_t a = m.text.first; a < m.text.second; a += 4)
        if (is_code(out.program, a) && !m.links.contains(a)) stable.push_back(a);
    const std::size_t n = std::min(stable.size(), kModuleChecks);
    for (std::size_t i = 0; i < n; ++i) {
        // Spreads n picks evenly: with 200 stable words and n = 64, i = 1 takes index 3 and i = 63
        // takes index 196. With 64 or fewer, every word is taken; with none, the loop and its
        // division never run.
        const std::uint32_t offset = stable[i * stable.size() / n];
        out.checks.emplace_back(offset, static_cast<std::uint32_t>(out.image.word(offset)));
    }
    return out;
}

std::vector<std::uint32_t> window_entries(const Image &image, const Program &program, std::uint32_t start,
                                          std::uint32_t size) {
    std::vector<std::uint32_t> targets;
    for (std::uint32_t a = program.base; a < program.end; a += 4) {
        if (!is_code(program, a)) continue;
        const Insn insn = decode(static_cast<std::uint32_t>(image.word(a)), a);
        if (insn.op != Op::J && insn.op != Op::Jal) continue;
        // The 26-bit field counts words within the 256 MiB region of the delay slot: 0x0C040000 at
        // 0x00200000 gives 0x00100000.
        const std::uint32_t target = ((a + 4) & 0xF0000000u) | ((insn.word & 0x03FFFFFFu) << 2);
        // One unsigned comparison covers both ends, as a target below start wraps to a huge
        // difference.
        if (target - start < size) targets.push_back(target);
    }
    return targets;
}

AotModule load_window(const std::string &path, const Entries &entries, const Image &main, const Program &main_program) {
    const std::string file_name = ps2::os::utf8(ps2::os::path(path).filename());
    std::uint32_t base = 0;
    if (!window_address(file_name, base)) {
        throw std::runtime_error(fmt::format(
            "{}: the window's address is not in its name (frame_<frame>_<address>.bin or <address>_<crc>.bin)", path));
    }
    std::vector<std::uint8_t> bytes = read_whole(path);
    // A window may end exactly at the top of memory: 0x1000 bytes at 0x01FFF000 pass.
    if (bytes.empty() || bytes.size() % 4 != 0 || (base & 3) != 0 || base + bytes.size() > (32ull << 20)) {
        throw std::runtime_error(path + " is not a whole number of words of the console's memory");
    }
    AotModule out;
    // Must precede the move of bytes into the image below. The entries lookup uses this computed
    // name, not the file's.
    out.name = window_name(base, bytes.data(), bytes.size());
    out.window = true;
    out.base = base;
    out.size = static_cast<std::uint32_t>(bytes.size());
    std::vector<std::uint32_t> starts = window_entries(main, main_program, base, out.size);
    // Listed offsets count from the window's start, while analysis works in guest addresses, hence
    // the added base.
    if (const auto listed = entries.offsets.find(out.name); listed != entries.offsets.end())
        for (std::uint32_t offset : listed->second) starts.push_back(base + offset);
    out.image = Image::raw(base, std::move(bytes), {base, base + out.size});
    Search search;
    search.scan_prologues = true;
    search.scan_returns = true;
    out.program = analyse(out.image, starts, {}, search);
    out.code_words = count_code(out.program);
    // A window's code is used only where all of it is unchanged.
    for (std::uint32_t offset = 0; offset + 4 <= out.size; offset += 4)
        if (is_code(out.program, base + offset))
            out.checks.emplace_back(offset, static_cast<std::uint32_t>(out.image.word(base + offset)));
    return out;
}

// Call this once the module is in its final place, since moving it afterwards would leave the
// pointers behind; build stores it in a deque first, whose emplace_back leaves earlier elements
// where they are.
Translation translation_of(AotModule &module) {
    Translation t;
    t.image = &module.image;
    t.program = &module.program;
    t.links = module.window ? nullptr : &module.links;
    t.prefix = "m_" + module.name + "_";
    t.relocatable = !module.window;
    t.module_name = module.name;
    t.size = module.size;
    t.checks = module.checks;
    t.window = module.window;
    t.base = module.base;
    return t;
}

}  // namespace recomp
