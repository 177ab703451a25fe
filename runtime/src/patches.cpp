#include "patches.hpp"

#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "vblank.hpp"

namespace ps2 {

namespace {

constexpr u8 kCondition = 3;

// One PS2_POKE entry: a write at one frame.
struct Poke {
    unsigned long long frame = 0;
    unsigned address = 0;
    unsigned size = 0;
    unsigned long long value = 0;
};

// PS2_POKE: entries "frame:address:size:value" separated by ';'; an entry that does not scan is
// ignored.
const std::vector<Poke> &pokes() {
    static const std::vector<Poke> list = [] {
        std::vector<Poke> out;
        const std::string text = os::env("PS2_POKE");
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(';', start);
            if (end == std::string::npos) end = text.size();
            const std::string item = text.substr(start, end - start);
            Poke p;
            if (std::sscanf(item.c_str(), "%llu:%x:%u:%llx", &p.frame, &p.address, &p.size, &p.value) == 4)
                out.push_back(p);
            start = end + 1;
        }
        return out;
    }();
    return list;
}

// A patch writes like a store of the game: the write watch sees it, RAM and the scratchpad are
// written directly, and every other address (mirrors, hardware registers) takes the slow path,
// which also keeps a store that starts in the last bytes of RAM from running past its end.
void write(u32 address, u32 size, u64 value) {
    switch (size) {
        case 1: st8(address, static_cast<u8>(value)); break;
        case 2: st16(address, static_cast<u16>(value)); break;
        case 4: st32(address, static_cast<u32>(value)); break;
        default: st64(address, value); break;
    }
}

// One field of a patch file, the whole white-space-separated token, read as scanf reads it: an
// optional sign (a '-' negates modulo 2^64), and for hexadecimal an optional "0x" prefix.
bool parse_field(std::string_view token, int base, u64 &out) {
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        token.remove_prefix(1);
    }
    if (base == 16 && token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
        token.remove_prefix(2);
    if (token.empty()) return false;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), out, base);
    if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return false;
    if (negative) out = 0 - out;
    return true;
}

struct Token {
    std::string_view text;
    unsigned line;
};

std::vector<Token> tokens(std::string_view text) {
    std::vector<Token> out;
    unsigned line = 1;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') ++line;
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        out.push_back({text.substr(i, j - i), line});
        i = j;
    }
    return out;
}

// A token as an error line shows it: at most kShownToken bytes, control and non-ASCII bytes as
// \xNN, so a binary file given as a patch file cannot send control bytes to the terminal.
constexpr std::size_t kShownToken = 40;

std::string shown(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size() && i < kShownToken; ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (c < 0x20 || c >= 0x7F || c == '\\')
            out += fmt::format("\\x{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    if (token.size() > kShownToken) out += fmt::format("... ({} bytes)", token.size());
    return out;
}

}  // namespace

bool load_patches(const std::string &path) {
    std::FILE *f = os::open(path, "r");
    if (!f) {
        fmt::print(stderr, "[patch] cannot open the patch file {}; it is not used.\n", path);
        return false;
    }
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        fmt::print(stderr, "[patch] cannot read the patch file {}; it is not used.\n", path);
        return false;
    }

    static constexpr struct {
        int base;
        const char *what;
    } kFields[4] = {
        {10, "a decimal kind"}, {16, "a hexadecimal address"}, {10, "a decimal size"}, {16, "a hexadecimal value"}};
    const std::vector<Token> list = tokens(text);
    std::vector<Patch> read;
    for (size_t i = 0; i < list.size(); i += 4) {
        u64 field[4];
        for (size_t k = 0; k < 4; ++k) {
            if (i + k == list.size()) {
                fmt::print(stderr,
                           "[patch] {} line {}: the last entry has {} of the four fields kind, address, size and "
                           "value; the patch file is not used.\n",
                           path, list.back().line, k);
                return false;
            }
            const Token &t = list[i + k];
            if (!parse_field(t.text, kFields[k].base, field[k])) {
                fmt::print(stderr, "[patch] {} line {}: '{}' is not {}; the patch file is not used.\n", path, t.line,
                           shown(t.text), kFields[k].what);
                return false;
            }
        }
        // Kind and size keep 8 bits; the address is read as an unsigned long and kept as 32 bits.
        Patch p;
        p.kind = static_cast<u8>(field[0]);
        p.address = static_cast<u32>(field[1]);
        p.size = static_cast<u8>(field[2]);
        p.value = field[3];
        read.push_back(p);
    }
    g_options.patches.insert(g_options.patches.end(), read.begin(), read.end());
    return true;
}

void apply_patches(bool at_boot) {
    if (!at_boot) {
        const u64 now = frame_count();
        for (const Poke &p : pokes()) {
            if (p.frame != now) continue;
            // A poke writes 8, 16 or 32 bits, never 64.
            write(p.address, p.size == 1 || p.size == 2 ? p.size : 4, p.value);
            std::fprintf(stderr, "[poke] frame %llu: %08X = %llX\n", p.frame, p.address, p.value);
        }
    }
    const std::vector<Patch> &list = g_options.patches;
    for (size_t i = 0; i < list.size(); ++i) {
        const Patch &p = list[i];
        if (p.kind == kCondition) {
            // Guards the block of entries that follows; a skipped block's own conditions are not read.
            if (ld16(p.address) != static_cast<u16>(p.value)) i += p.size;
            continue;
        }
        if ((p.kind == 1 && at_boot) || (p.kind == 0 && !at_boot)) continue;
        write(p.address, p.size, p.value);
    }
}

}  // namespace ps2
