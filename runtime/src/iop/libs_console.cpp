// The IOP console and the printf engine. Every module's text reaches the log through `print`,
// which gathers it into lines and writes each finished line to stderr as "[iop-tty] ..."; printf,
// putchar and puts (stdio), Kprintf (sysmem) and the file services' writes to descriptors 1 and 2
// all come here. `format` is printf's engine over the handler convention's argument slots, and
// `format_list` is vsprintf's over a list of words in guest memory.
//
// Guest text never becomes a host format: a conversion is parsed into flags, a width and a
// precision (numbers, at most 511), and only those and one known conversion letter make the format
// handed to the host formatter. Strings and characters are padded here.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "iop/hw.hpp"
#include "iop/libs.hpp"
#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2::iop::kernel {

int g_tty_frame = -1;

namespace {

constexpr std::size_t kFormatLimit = 1024;
constexpr std::size_t kStringArgLimit = 256;
constexpr std::size_t kConversionLimit = 511;
constexpr int kNumberLimit = 511;
constexpr std::size_t kLineLimit = 4096;
constexpr std::size_t kPutsLimit = 4096;

// The unfinished console line; lives for the whole run.
std::string g_line;

// One conversion as collected: its text from the '%' (without l and h), and what it says.
struct Spec {
    std::string text;
    bool minus = false;
    bool plus = false;
    bool space = false;
    bool hash = false;
    bool zero = false;
    int width = -1;
    int precision = -1;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_flag(char c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0'; }

// Reads the flags and the two numbers out of the characters between the '%' and the conversion,
// in whatever order they came; each number stops growing at 511.
void parse(Spec &s) {
    bool dot = false;
    for (std::size_t i = 1; i < s.text.size(); ++i) {
        const char c = s.text[i];
        if (c == '.') {
            if (!dot) s.precision = 0;
            dot = true;
        } else if (c == '0' && !dot && s.width < 0) {
            s.zero = true;
        } else if (is_digit(c)) {
            int &n = dot ? s.precision : s.width;
            n = std::min((n < 0 ? 0 : n) * 10 + (c - '0'), kNumberLimit);
        } else if (c == '-') {
            s.minus = true;
        } else if (c == '+') {
            s.plus = true;
        } else if (c == ' ') {
            s.space = true;
        } else if (c == '#') {
            s.hash = true;
        }
    }
}

std::string padded(const Spec &s, std::string body) {
    if (s.width > 0 && body.size() < static_cast<std::size_t>(s.width)) {
        const std::string fill(static_cast<std::size_t>(s.width) - body.size(), ' ');
        body = s.minus ? body + fill : fill + body;
    }
    return body;
}

// A number through the host formatter, with a format made only of the parsed parts.
std::string number(const Spec &s, char conversion, u32 word) {
    const bool is_signed = conversion == 'd' || conversion == 'i';
    std::string f = "%";
    if (s.minus) f += '-';
    if (s.plus) f += '+';
    if (s.space) f += ' ';
    if (s.hash && !is_signed && conversion != 'u') f += '#';
    if (s.zero) f += '0';
    if (s.width >= 0) f += std::to_string(s.width);
    if (s.precision >= 0) f += '.' + std::to_string(s.precision);
    f += conversion;
    char out[kConversionLimit + 16];
    const int n = is_signed ? std::snprintf(out, sizeof out, f.c_str(), static_cast<int>(word))
                            : std::snprintf(out, sizeof out, f.c_str(), static_cast<unsigned>(word));
    if (n <= 0) return {};
    return std::string(out, std::min({static_cast<std::size_t>(n), sizeof out - 1, kConversionLimit}));
}

// The text of one known conversion of an argument word (c, d, i, u, x, X, o, s).
std::string convert(const Spec &s, char conversion, u32 word) {
    std::string text;
    if (conversion == 'c') {
        text = padded(s, std::string(1, static_cast<char>(word)));
    } else if (conversion == 's') {
        std::string str = guest_string(word, kStringArgLimit);
        if (s.precision >= 0 && str.size() > static_cast<std::size_t>(s.precision)) str.resize(s.precision);
        text = padded(s, std::move(str));
    } else {
        return number(s, conversion, word);
    }
    if (text.size() > kConversionLimit) text.resize(kConversionLimit);
    return text;
}

bool is_number(char c) {
    return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'c' || c == 's';
}

enum class Engine { Printf, Vsprintf };

// Both formatters: printf's collects the flags first and then the digits and dots, and prints "p";
// vsprintf's collects them in any order, and every conversion but "%" takes a word, known or not.
template <typename NextWord>
std::string render(const std::string &f, Engine engine, NextWord next_word) {
    std::string out;
    std::size_t i = 0;
    while (i < f.size()) {
        const char c = f[i++];
        if (c != '%') {
            out += c;
            continue;
        }
        const std::size_t start = i - 1;
        if (engine == Engine::Printf) {
            while (i < f.size() && is_flag(f[i])) ++i;
            while (i < f.size() && (is_digit(f[i]) || f[i] == '.')) ++i;
        } else {
            while (i < f.size() && (is_flag(f[i]) || is_digit(f[i]) || f[i] == '.')) ++i;
        }
        Spec s;
        s.text = f.substr(start, i - start);
        while (i < f.size() && (f[i] == 'l' || f[i] == 'h')) ++i;
        if (i >= f.size()) break;  // the format ends inside the conversion: nothing of it
        const char conversion = f[i++];
        if (conversion == '%') {
            out += '%';
            continue;
        }
        if (is_number(conversion)) {
            parse(s);
            out += convert(s, conversion, next_word());
        } else if (conversion == 'p' && engine == Engine::Printf) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", next_word());
            out += hex;
        } else {
            // Printed as it stands; vsprintf's still uses up its word.
            if (engine == Engine::Vsprintf) next_word();
            out += s.text;
            out += conversion;
        }
    }
    return out;
}

void end_line() {
    std::string out;
    if (g_tty_frame > 0) {
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "[iop-tty f%llu] ", static_cast<unsigned long long>(frames_run()));
        out = prefix;
    } else {
        out = "[iop-tty] ";
    }
    out += g_line;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    g_line.clear();
}

}  // namespace

std::string guest_string(u32 address, std::size_t limit) {
    std::string s;
    // Past 2 MiB a string without a zero would only repeat itself.
    const std::size_t count = std::min<std::size_t>(limit, kRamBytes);
    for (std::size_t i = 0; i < count; ++i) {
        const char c = static_cast<char>(g_ram[(address + i) & kRamMask]);
        if (c == 0) break;
        s += c;
    }
    return s;
}

std::string format(const Cpu &cpu, u32 format_address, int first) {
    int next = first;
    return render(guest_string(format_address, kFormatLimit), Engine::Printf, [&] { return arg(cpu, next++); });
}

std::string format_list(u32 format_address, u32 list) {
    u32 at = list;
    return render(guest_string(format_address, kFormatLimit), Engine::Vsprintf, [&] {
        const u32 word = read32(at);
        at += 4;
        return word;
    });
}

void print(std::string_view text) {
    if (g_tty_frame < 0) g_tty_frame = os::has_env("PS2_TTY_FRAME") ? 1 : 0;
    for (const char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            end_line();
            continue;
        }
        // A line that never ends is printed in pieces of 4,096 characters rather than held for
        // ever; one of exactly that length still ends at its own newline.
        if (g_line.size() >= kLineLimit) end_line();
        g_line += c;
    }
}

void console_end() {
    if (!g_line.empty()) end_line();
}

namespace stdio {

void printf(Cpu &c) {
    const std::string text = format(c, c.r[kA0], 1);
    print(text);
    answer(c, static_cast<s32>(text.size()));
}

void putchar(Cpu &c) {
    const char ch = static_cast<char>(c.r[kA0]);
    print(std::string_view(&ch, 1));
    answer(c, static_cast<s32>(c.r[kA0]));
}

void puts(Cpu &c) {
    print(guest_string(c.r[kA0], kPutsLimit) + '\n');
    answer(c, 0);
}

}  // namespace stdio

}  // namespace ps2::iop::kernel
