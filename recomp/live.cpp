/*
 * Turns captured guest memory into C++ sources and answers queries about an analysed main program.
 * generate_live wraps the bytes as an Image, has analyse find the code, sorts the entries, builds
 * the word checks and hands a Translation to generate. The check builders share one test for a
 * code word and store offsets from the module base, not guest addresses. StaticProgram runs its
 * analysis once, in the constructor, and its queries read the result.
 */
#include "recomp/live.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "os/os.hpp"
#include "recomp/codegen/codegen.hpp"

namespace recomp {

namespace {

constexpr std::uint32_t kJrRa = 0x03E00008;
// A return's delay slot ends a head; so do this many words.
constexpr int kHeadWords = 16;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes 64 bits so that a base plus offset past 4 GiB arrives unwrapped and is refused, not cut
// down to a low address.
bool code_word(const Program &program, std::uint64_t address) {
    return address % 4 == 0 && address <= 0xFFFFFFFFu && program.is_code(static_cast<std::uint32_t>(address));
}

// Does no bounds check: offset + 4 must lie within the bytes, so callers compare with
// module_length first.
std::uint32_t module_word(const Snr2Module &module, std::uint32_t offset) {
    const std::uint8_t *b = module.bytes.data() + offset;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The bytes the module really has: its size, never past its byte image.
std::uint32_t module_length(const Snr2Module &module) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(module.size, module.bytes.size()));
}

// The offsets of a head: the code words from `entry`, at most kHeadWords, through the delay slot
// of the first return, none past the module's end.
std::vector<std::uint32_t> head(const Snr2Module &module, const Program &program, std::uint32_t entry) {
    // The entry must not lie below module.base, or the offsets would wrap; callers test inside()
    // first.
    std::vector<std::uint32_t> offsets;
    const std::uint64_t end = std::uint64_t{module.base} + module_length(module);
    for (int n = 0; n < kHeadWords; ++n) {
        const std::uint64_t a = std::uint64_t{entry} + 4 * static_cast<std::uint64_t>(n);
        if (a + 4 > end || !code_word(program, a)) break;
        offsets.push_back(static_cast<std::uint32_t>(a - module.base));
        // The word before the one just added is the return, so the new word is its delay slot.
        // With a return at offset 8 of a head that starts at 0, the offsets are 0, 4, 8 and 12. A
        // return in the 16th word ends the head without its delay slot.
        if (n > 0 && module_word(module, offsets[offsets.size() - 2]) == kJrRa) break;
    }
    return offsets;
}

bool inside(const Snr2Module &module, std::uint32_t address) {
    // The 64-bit sum lets a module end exactly at 4 GiB: base 0xFFFFF000 with 0x1000 bytes would
    // otherwise get the end 0 and contain nothing.
    return address >= module.base && std::uint64_t{address} < std::uint64_t{module.base} + module_length(module);
}

}  // namespace

std::set<std::uint32_t> dynamic_sites(const std::map<std::uint32_t, Link> &links) {
    std::set<std::uint32_t> sites;
    // Map keys ascend, so the end hint fits every insertion.
    for (const auto &[site, link] : links)
        if (link.kind == kJump26 && link.external) sites.insert(sites.end(), site);
    return sites;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> checks_for_window(const Snr2Module &module,
                                                                       const Program &program) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> checks;
    const std::uint32_t length = module_length(module);
    for (std::uint32_t offset = 0; offset + 4 <= length; offset += 4)
        if (code_word(program, std::uint64_t{module.base} + offset))
            checks.emplace_back(offset, module_word(module, offset));
    return checks;
}

HeadChecks entry_head_checks(const Snr2Module &module, const Program &program) {
    // Heads of nearby entries can overlap; the set drops the repeats and gives the checks their
    // ascending order.
    std::set<std::uint32_t> hard;
    for (std::uint32_t entry : program.entries) {
        if (!code_word(program, entry) || !inside(module, entry) || program.guessed.contains(entry)) continue;
        for (std::uint32_t offset : head(module, program, entry)) hard.insert(offset);
    }
    HeadChecks out;
    out.checks.reserve(hard.size());
    for (std::uint32_t offset : hard) out.checks.emplace_back(offset, module_word(module, offset));
    for (std::uint32_t entry : program.guessed) {
        if (!code_word(program, entry) || !inside(module, entry)) continue;
        std::vector<std::uint32_t> own;
        // Words that are already hard checks are left out here, but a word shared by two guessed
        // heads stays in both records.
        for (std::uint32_t offset : head(module, program, entry))
            if (!hard.contains(offset)) own.push_back(offset);
        if (own.empty()) continue;
        // A guessed entry at offset 0x40 with own words at 0x40 and 0x44 appends 0x40, 2, 0x40,
        // its word, 0x44, its word. Records vary in length, so the count is what leads to the next
        // one.
        out.soft.push_back(entry - module.base);
        out.soft.push_back(static_cast<std::uint32_t>(own.size()));
        for (std::uint32_t offset : own) {
            out.soft.push_back(offset);
            out.soft.push_back(module_word(module, offset));
        }
    }
    return out;
}

LiveResult generate_live(const LiveRequest &request, const std::filesystem::path &folder) {
    LiveResult result;
    const std::size_t length = request.image.size();
    if (length < 1024 || length % 4 != 0) {
        result.message = "the window image is too small or not a whole number of words";
        return result;
    }
    try {
        const std::uint32_t base = request.base;
        const auto size = static_cast<std::uint32_t>(length);
        const std::pair<std::uint32_t, std::uint32_t> range =
            request.code_range.first < request.code_range.second
                ? request.code_range
                : std::pair<std::uint32_t, std::uint32_t>{base, base + size};
        const Image image = Image::raw(base, request.image, range);

        Search search;
        search.scan_prologues = !request.focus;
        search.scan_returns = !request.focus;
        search.hints = request.pointers;
        search.leave.insert(request.stops.begin(), request.stops.end());
        const auto analysis_start = std::chrono::steady_clock::now();
        Program program = analyse(image, request.entries, {}, search);
        result.analysis_s = seconds_since(analysis_start);

        if (request.entries.empty()) {
            for (std::uint32_t entry : program.entries)
                if (code_word(program, entry)) result.code_entries.insert(entry);
        } else {
            // An asked entry is code only if the analysis kept it as an entry and its word is
            // code, so an unaligned address lands in other_entries. Repeats collapse in the sets.
            for (std::uint32_t entry : request.entries) {
                const bool code = program.entries.contains(entry) && code_word(program, entry);
                (code ? result.code_entries : result.other_entries).insert(entry);
            }
        }
        // Returns before generate, so no sources are written; analysis_s and other_entries are
        // already filled.
        if (result.code_entries.empty()) {
            result.message = "none of the entry points is code in the captured image";
            return result;
        }

        Snr2Module module;
        module.name = request.name;
        module.bytes = request.image;
        module.size = size;
        module.base = base;
        Translation t;
        // The Translation points at these locals, so image and program must stay alive and in
        // place until generate returns.
        t.image = &image;
        t.program = &program;
        t.prefix = request.prefix;
        t.module_name = request.name;
        t.size = size;
        // A window's code lies at its fixed base: unit bases are written relative to it, and the
        // module is in place only where its checked words are.
        t.window = true;
        t.base = base;
        if (request.head_checks) {
            HeadChecks heads = entry_head_checks(module, program);
            t.checks = std::move(heads.checks);
            t.soft = std::move(heads.soft);
        } else {
            t.checks = checks_for_window(module, program);
        }
        for (std::uint8_t c : program.code) result.instructions += c != 0;

        CodegenOptions options;
        options.folder = ps2::os::utf8(folder);
        options.shift = 14;
        options.stamp = request.stamp;
        options.live = true;
        const auto generate_start = std::chrono::steady_clock::now();
        generate({t}, options);
        result.generate_s = seconds_since(generate_start);

        // Counted by listing the folder afterwards, so a .cpp file that was already there counts
        // too.
        for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(folder)) {
            const std::filesystem::path &p = entry.path();
            if (p.extension() == ".cpp" && p.filename() != "table.cpp") ++result.files;
        }
        result.ok = true;
    } catch (const std::exception &e) {
        result.message = e.what();
    } catch (...) {
        result.message = "the generator failed without saying why";
    }
    return result;
}

// The member image is initialised first and takes the argument's contents, so the body must use
// image, not the moved-from taken. Without an import table the set of dynamic sites is empty.
StaticProgram::StaticProgram(Image taken, const std::vector<std::uint32_t> &entries) : image(std::move(taken)) {
    Search search;
    search.scan_prologues = true;
    program = analyse(image, entries, dynamic_sites(snr2_imports(image)), search);
}

StaticProgram::StaticProgram(const std::string &path, const std::vector<std::uint32_t> &entries)
    : StaticProgram(Image::load(path), entries) {}

std::vector<std::uint32_t> StaticProgram::calls_into(std::uint32_t start, std::uint32_t size) const {
    return window_entries(image, program, start, size);
}

std::pair<std::uint32_t, std::uint32_t> StaticProgram::code_range() const {
    // Starts inverted, so with no code words and an empty text range lo stays above hi and the
    // result is (0, 0). Code words at 0x100000 and 0x100008 with text from 0x100004 to 0x100020
    // give (0x100000, 0x100020).
    std::uint64_t lo = ~std::uint64_t{0};
    std::uint64_t hi = 0;
    for (std::size_t k = 0; k < program.code.size(); ++k) {
        if (!program.code[k]) continue;
        const std::uint64_t a = program.base + 4 * std::uint64_t{k};
        lo = std::min(lo, a);
        hi = std::max(hi, a + 4);
    }
    if (image.text.first < image.text.second) {
        lo = std::min<std::uint64_t>(lo, image.text.first);
        hi = std::max<std::uint64_t>(hi, image.text.second);
    }
    // An end of exactly 4 GiB does not fit the 32-bit pair and also gives (0, 0).
    if (lo < hi && hi <= 0xFFFFFFFFu) return {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
    return {0, 0};
}

}  // namespace recomp
