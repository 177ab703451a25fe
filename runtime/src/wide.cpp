#include "wide.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ipu.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "vblank.hpp"

namespace ps2 {

namespace {

// The words are addresses of EE RAM: a word, or the 16-bit option word.
constexpr u32 kWordMask = 0x1FFFFFC;
constexpr u32 kHalfMask = 0x1FFFFFE;
// A picture decoded within this many frames means a video is playing, and videos are 4:3.
constexpr u64 kVideoFrames = 15;
// The game's float is the 4:3 value scaled by 4/3 for 16:9, and back by 3/4.
constexpr float kToWide = 1.3333334f;
constexpr float kToNarrow = 0.75f;

struct Test {
    bool equal = true;
    u32 address = 0;
    u32 expected = 0;
};

struct Rule {
    bool in_force = false;
    bool equal = true;
    u32 word = 0;
    u32 expected = 0;
    u32 option_word = 0;
    bool mirror = false;
    std::vector<Test> tests;
};

std::atomic<bool> g_wide_now{false};
float g_written = 0;
bool g_made_wide = false;

bool logging() {
    static const bool on = !os::env("PS2_WIDE_LOG").empty();
    return on;
}

unsigned long long frame() { return static_cast<unsigned long long>(frame_count()); }

// A whole text as a number in the given base (0: decimal, "0x" hexadecimal or leading-0 octal).
bool whole_number(const std::string &text, int base, unsigned long &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    out = std::strtoul(text.c_str(), &end, base);
    return end == text.c_str() + text.size();
}

// One test of PS2_WIDE_ONLY_IF: ADDR=VALUE or ADDR!=VALUE, the address in hexadecimal.
bool parse_test(std::string_view text, Test &t) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    t.equal = text[eq - 1] != '!';
    const std::string address(text.substr(0, t.equal ? eq : eq - 1));
    unsigned long a = 0;
    unsigned long v = 0;
    if (!whole_number(address, 16, a) || !whole_number(std::string(text.substr(eq + 1)), 0, v)) return false;
    t.address = static_cast<u32>(a) & kWordMask;
    t.expected = static_cast<u32>(v);
    return true;
}

// A hexadecimal guest address from a variable, masked into EE RAM; an unusable value is reported
// and ignored (false).
bool env_address(const char *name, u32 mask, u32 &out) {
    const std::string text = os::env(name);
    if (text.empty()) return false;
    unsigned long a = 0;
    if (!whole_number(text, 16, a)) {
        std::fprintf(stderr, "[wide] %s=%s is not a hexadecimal address: ignored\n", name, text.c_str());
        return false;
    }
    out = static_cast<u32>(a) & mask;
    return true;
}

Rule build_rule() {
    Rule rule;
    if (!g_options.widescreen) return rule;
    const std::string only_if = os::env("PS2_WIDE_ONLY_IF");
    if (only_if.empty()) return rule;
    std::vector<Test> tests;
    std::string_view rest(only_if);
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        Test t;
        if (!parse_test(item, t)) {
            // The picture then follows "--widescreen" alone.
            std::fprintf(stderr, "[wide] PS2_WIDE_ONLY_IF=%s: '%s' is not ADDR=VALUE or ADDR!=VALUE: ignored\n",
                         only_if.c_str(), std::string(item).c_str());
            return rule;
        }
        tests.push_back(t);
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    rule.equal = tests[0].equal;
    rule.word = tests[0].address;
    rule.expected = tests[0].expected;
    rule.tests.assign(tests.begin() + 1, tests.end());
    rule.mirror = env_address("PS2_WIDE_WORD", kHalfMask, rule.option_word);
    rule.in_force = true;
    std::fprintf(stderr, "[wide] 16:9 only while the word at %08X %s %u%s and no video plays%s\n", rule.word,
                 rule.equal ? "==" : "!=", rule.expected,
                 rule.tests.empty() ? "" : " (and the other conditions of PS2_WIDE_ONLY_IF)",
                 rule.mirror ? " (mirrored into the option word)" : "");
    return rule;
}

const Rule &rule() {
    static const Rule r = build_rule();
    return r;
}

u32 float_at() {
    static const u32 at = [] {
        u32 a = 0;
        return env_address("PS2_WIDE_FLOAT", kWordMask, a) ? a : 0u;
    }();
    return at;
}

// The rule's words are masked into RAM and bypass the write watch: they are the runner's own
// bookkeeping in the game's memory, not stores of the game.
u32 ram32(u32 a) { return load<u32>(g_ram + a); }
u16 ram16(u32 a) { return load<u16>(g_ram + a); }

bool holds(bool equal, u32 address, u32 expected) { return (ram32(address) == expected) == equal; }

// Keeps the game's aspect float in step with the decision. When the game itself rewrote the float,
// its option word says which ratio that value was made for.
void rescale_float(bool wide, u32 option_word) {
    const u32 at = float_at();
    if (at == 0) return;
    float f = load<float>(g_ram + at);
    if (f != g_written) {  // also true for a value that is not a number
        g_made_wide = ram16(option_word) == 1;
        g_written = f;
    }
    if (f == 0 || wide == g_made_wide) return;
    f *= wide ? kToWide : kToNarrow;
    store(g_ram + at, f);
    g_written = f;
    g_made_wide = wide;
    if (logging())
        std::fprintf(stderr, "[wide] frame %llu: %08X rescaled to %g for %s\n", frame(), at, static_cast<double>(f),
                     wide ? "16:9" : "4:3");
}

}  // namespace

bool widescreen_now() { return g_wide_now.load(std::memory_order_relaxed); }

void update_wide() {
    const Rule &r = rule();
    if (!r.in_force) {
        g_wide_now.store(g_options.widescreen, std::memory_order_relaxed);
        return;
    }
    bool wide = holds(r.equal, r.word, r.expected);
    for (const Test &t : r.tests) wide = wide && holds(t.equal, t.address, t.expected);
    const u64 decoded = ipu::last_decode_frame();
    const bool video = decoded != 0 && frame_count() < decoded + kVideoFrames;
    if (video) wide = false;
    if (r.mirror) {
        rescale_float(wide, r.option_word);
        store<u16>(g_ram + r.option_word, wide ? 1 : 0);
    }
    if (wide != widescreen_now()) {
        if (logging())
            std::fprintf(stderr, "[wide] frame %llu: %s (word %08X, video %d)\n", frame(), wide ? "16:9" : "4:3",
                         ram32(r.word), video ? 1 : 0);
        g_wide_now.store(wide, std::memory_order_relaxed);
    }
}

}  // namespace ps2
