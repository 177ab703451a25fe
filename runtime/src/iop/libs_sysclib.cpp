// sysclib: the C library of the IOP modules. Strings are gathered from IOP RAM into host strings
// (addresses wrap at 2 MiB) and compared or searched on the host; results are written back into
// RAM. Blocks that lie inside RAM move with one host operation; a block that leaves RAM goes byte
// by byte through the memory map (scratchpad and registers included), cut to 2 MiB and reported
// when it is longer. The few functions that walk guest bytes without a limit (memchr, memcmp,
// strchr, strtok, _wmemset) go through the memory map throughout.
#include <cstdlib>
#include <cstring>
#include <string>

#include "iop/hw.hpp"
#include "iop/libs.hpp"
#include "watch.hpp"

namespace ps2::iop::kernel {

// Each routine takes its arguments from the guest's argument registers, and those with a result
// mostly hand it back through answer(). Block moves share copy(), text results share put_text()
// and number parsing shares to_number(). Source text is gathered into a host string before
// anything is written, so a destination that overlaps its source cannot disturb the text being
// copied. The one state kept between calls is g_strtok_next, the guest address where strtok
// resumes when its first argument is 0; a single value serves all callers, so starting a second
// scan replaces the first one's position.
u32 g_strtok_next = 0;

namespace {

constexpr u64 kRam = kRamBytes;
constexpr std::size_t kStringLimit = 4096;
constexpr std::size_t kStrlenLimit = 65536;
constexpr std::size_t kShortLimit = 256;  // strtok's delimiters, strtol's and strtoul's text

constexpr u32 kS0 = 16;
constexpr u32 kFp = 30;
constexpr u32 kSavedS = 8;

// Keeps the address bits above RAM, so a bounds test can tell an address outside RAM from one
// inside; in_ram wraps instead and gives an offset into g_ram. Both return 64 bits, so adding a
// 32-bit length cannot overflow.
u64 physical(u32 address) { return address & kPhysicalMask; }
u64 in_ram(u32 address) { return address & kRamMask; }

void cut(const char *what, u32 address, u64 &n) {
    if (n <= kRam) return;
    bad_span(what, address, n, "cut to 2 MiB");
    n = kRam;
}

// memcpy, memmove, bcopy and _wmemcopy.
void copy(u32 d, u32 s, u64 n) {
    // Both spans must end by the 2 MiB mark: 16 bytes at 0x1FFFF0 end exactly at 0x200000 and
    // pass, 17 take the slow path.
    if (physical(d) + n <= kRam && physical(s) + n <= kRam) {
        if (n != 0) std::memmove(g_ram + in_ram(d), g_ram + in_ram(s), n);
        return;
    }
    cut("sysclib memcpy", d, n);
    // The direction protects overlapping blocks: a lower destination is filled upwards and a
    // higher one downwards, so each source byte is read before it is overwritten.
    if (d < s) {
        for (u64 i = 0; i < n; ++i) write8(d + static_cast<u32>(i), static_cast<u8>(read8(s + static_cast<u32>(i))));
    } else {
        for (u64 i = n; i-- > 0;) write8(d + static_cast<u32>(i), static_cast<u8>(read8(s + static_cast<u32>(i))));
    }
}

// The write rule: the text and its zero into RAM, wrapping at the end (reported).
void put_text(const char *what, u32 d, const std::string &t) { put_ram(what, d, t.c_str(), t.size() + 1); }

// The host's comparisons promise only the sign of their result, so it is reduced to -1, 0 or 1 to
// give the guest a fixed answer.
s32 sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

u32 low_byte(u32 v) { return v & 0xFF; }

// The address of the first or last occurrence of a byte in a string read from RAM, 0 when absent.
u32 find_in(u32 base, const std::string &s, bool last, u32 ch) {
    if (ch == 0) return 0;
    const auto at = last ? s.rfind(static_cast<char>(ch)) : s.find(static_cast<char>(ch));
    return at == std::string::npos ? 0 : base + static_cast<u32>(at);
}

// Zero never counts as a member, which is what stops strtok's delimiter-skipping loop at the end
// of the text.
bool occurs(const std::string &set, u32 ch) { return ch != 0 && set.find(static_cast<char>(ch)) != std::string::npos; }

template <typename Convert>
void to_number(Cpu &c, Convert convert) {
    const u32 text = c.r[kA0];
    const u32 end_pointer = c.r[kA1];
    const std::string s = guest_string(text, kShortLimit);
    const s32 base = static_cast<s32>(c.r[kA2]);
    // Starts at the beginning of the text, so a base refused below reports no characters consumed
    // and a value of 0.
    char *end = const_cast<char *>(s.c_str());
    u64 value = 0;
    if (base == 0 || (base >= 2 && base <= 36)) value = static_cast<u64>(convert(s.c_str(), &end, base));
    // The host end pointer becomes a guest address by its distance from the start: "42x" at 0x1000
    // in base 10 stores 0x1002.
    if (end_pointer != 0) write32(end_pointer, text + static_cast<u32>(end - s.c_str()));
    // Conversion runs in 64 bits and the low word is kept, so "4294967295" answers 0xFFFFFFFF
    // through strtol as well, instead of being clamped to the 32-bit signed maximum.
    answer(c, static_cast<s32>(static_cast<u32>(value)));
}

u32 class_bits(u32 ch) {
    u32 bits = 0;
    if (ch >= 'A' && ch <= 'Z') bits |= 0x01;
    if (ch >= 'a' && ch <= 'z') bits |= 0x02;
    if (ch >= '0' && ch <= '9') bits |= 0x04 | 0x40;
    if (ch == ' ' || (ch >= '\t' && ch <= '\r')) bits |= 0x08;
    // Must come after the letter and digit tests, since it takes any visible character they left
    // unmarked. 'A' ends as 0x41, '7' as 0x44, a tab as 0x28 and '!' as 0x10; bytes from 0x80 up
    // get 0.
    if (ch > ' ' && ch < 0x7F && (bits & 0x07) == 0) bits |= 0x10;
    if (ch < ' ' || ch == 0x7F) bits |= 0x20;
    if ((ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f')) bits |= 0x40;
    return bits;
}

}  // namespace

namespace sysclib {

// Fills 48 bytes: ra, sp and fp at 0, 4 and 8, the eight s registers from 12 to 40, and gp at 44.
// longjmp reads the same offsets, so the two must change together.
void setjmp(Cpu &c) {
    const u32 b = c.r[kA0];
    write32(b, c.r[kRa]);
    write32(b + 4, c.r[kSp]);
    write32(b + 8, c.r[kFp]);
    for (u32 i = 0; i < kSavedS; ++i) write32(b + 12 + 4 * i, c.r[kS0 + i]);
    write32(b + 44, c.r[kGp]);
    answer(c, 0);
}

void longjmp(Cpu &c) {
    const u32 b = c.r[kA0];
    const u32 value = c.r[kA1];
    c.r[kRa] = read32(b);
    c.r[kSp] = read32(b + 4);
    c.r[kFp] = read32(b + 8);
    for (u32 i = 0; i < kSavedS; ++i) c.r[kS0 + i] = read32(b + 12 + 4 * i);
    c.r[kGp] = read32(b + 44);
    // Both program counters are set, so execution resumes at the saved return address and
    // continues with the word after it.
    c.pc = c.r[kRa];
    c.npc = c.r[kRa] + 4;
    // A value of 0 becomes 1, because 0 is what the direct return from setjmp answers.
    c.r[kV0] = value == 0 ? 1 : value;
}

void toupper(Cpu &c) {
    const u32 ch = low_byte(c.r[kA0]);
    answer(c, static_cast<s32>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch));
}

void tolower(Cpu &c) {
    const u32 ch = low_byte(c.r[kA0]);
    answer(c, static_cast<s32>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch));
}

void look_ctype_table(Cpu &c) { answer(c, static_cast<s32>(class_bits(low_byte(c.r[kA0])))); }

void memchr(Cpu &c) {
    const u32 a = c.r[kA0];
    const u32 ch = low_byte(c.r[kA1]);
    const u32 n = c.r[kA2];
    for (u32 i = 0; i < n; ++i)
        if (read8(a + i) == ch) return answer(c, static_cast<s32>(a + i));
    answer(c, 0);
}

void memcmp(Cpu &c) {
    const u32 a = c.r[kA0];
    const u32 b = c.r[kA1];
    const u32 n = c.r[kA2];
    for (u32 i = 0; i < n; ++i) {
        const u32 x = read8(a + i);
        const u32 y = read8(b + i);
        // Bytes are compared unsigned and their difference is the answer: 0x80 against 0x01 gives
        // 127.
        if (x != y) return answer(c, static_cast<s32>(x) - static_cast<s32>(y));
    }
    answer(c, 0);
}

void memcpy(Cpu &c) {
    watch_copy("memcpy", c.r[kA0], c.r[kA1], c.r[kA2], c.r[kRa]);
    copy(c.r[kA0], c.r[kA1], c.r[kA2]);
    answer(c, static_cast<s32>(c.r[kA0]));
}

void memmove(Cpu &c) {
    watch_copy("memmove", c.r[kA0], c.r[kA1], c.r[kA2], c.r[kRa]);
    copy(c.r[kA0], c.r[kA1], c.r[kA2]);
    answer(c, static_cast<s32>(c.r[kA0]));
}

void memset(Cpu &c) {
    const u32 d = c.r[kA0];
    const u8 value = static_cast<u8>(c.r[kA1]);
    u64 n = c.r[kA2];
    watch_copy("memset", d, value, c.r[kA2], c.r[kRa]);
    if (physical(d) + n <= kRam) {
        if (n != 0) std::memset(g_ram + in_ram(d), value, n);
    } else {
        cut("sysclib memset", d, n);
        for (u64 i = 0; i < n; ++i) write8(d + static_cast<u32>(i), value);
    }
    answer(c, static_cast<s32>(d));
}

void bcmp(Cpu &c) {
    const u32 a = c.r[kA0];
    const u32 b = c.r[kA1];
    const u64 n = c.r[kA2];
    if (in_ram(a) + n <= kRam && in_ram(b) + n <= kRam) {
        answer(c, n != 0 && std::memcmp(g_ram + in_ram(a), g_ram + in_ram(b), n) != 0 ? 1 : 0);
        return;
    }
    bad_span("sysclib bcmp", a, n, "compared round to the start");
    // After 2 MiB both wrapped indexes have covered all of RAM and the same pairs would repeat, so
    // going further could not change the answer.
    const u64 count = std::min(n, kRam);
    for (u64 i = 0; i < count; ++i)
        if (g_ram[(a + i) & kRamMask] != g_ram[(b + i) & kRamMask]) return answer(c, 1);
    answer(c, 0);
}

// The source comes first in the guest's argument order, hence the swap; v0 is left as it was.
void bcopy(Cpu &c) { copy(c.r[kA1], c.r[kA0], c.r[kA2]); }

void bzero(Cpu &c) { fill_ram("sysclib bzero", c.r[kA0], 0, c.r[kA1]); }

void sprintf(Cpu &c) {
    const std::string text = format(c, c.r[kA1], 2);
    put_text("sysclib sprintf", c.r[kA0], text);
    answer(c, static_cast<s32>(text.size()));
}

void strcat(Cpu &c) {
    const u32 d = c.r[kA0];
    const std::string head = guest_string(d, kStringLimit);
    // With "ab" at 0x1000, the appended text starts at 0x1002, over the old terminator.
    put_text("sysclib strcat", d + static_cast<u32>(head.size()), guest_string(c.r[kA1], kStringLimit));
    answer(c, static_cast<s32>(d));
}

void strchr(Cpu &c) {
    const u32 ch = low_byte(c.r[kA1]);
    for (u32 a = c.r[kA0];; ++a) {
        const u32 b = read8(a);
        // Tested before the terminator check, so a search for 0 finds the address of the
        // terminator.
        if (b == ch) return answer(c, static_cast<s32>(a));
        if (b == 0) return answer(c, 0);
    }
}

void strcmp(Cpu &c) {
    answer(c, sign(guest_string(c.r[kA0], kStringLimit).compare(guest_string(c.r[kA1], kStringLimit))));
}

void strcpy(Cpu &c) {
    put_text("sysclib strcpy", c.r[kA0], guest_string(c.r[kA1], kStringLimit));
    answer(c, static_cast<s32>(c.r[kA0]));
}

void index(Cpu &c) {
    const u32 s = c.r[kA0];
    answer(c, static_cast<s32>(find_in(s, guest_string(s, kStringLimit), false, low_byte(c.r[kA1]))));
}

void strlen(Cpu &c) { answer(c, static_cast<s32>(guest_string(c.r[kA0], kStrlenLimit).size())); }

void strncat(Cpu &c) {
    const u32 d = c.r[kA0];
    const std::string head = guest_string(d, kStringLimit);
    // The count limits only the text taken; put_text adds the zero, so a count of 3 can write 4
    // bytes.
    put_text("sysclib strncat", d + static_cast<u32>(head.size()), guest_string(c.r[kA1], c.r[kA2]));
    answer(c, static_cast<s32>(d));
}

void strncmp(Cpu &c) {
    const std::size_t n = c.r[kA2];
    // Text beyond 4096 bytes is not compared, even for a larger count; a count of 0 answers equal.
    const std::size_t limit = std::min(n, kStringLimit);
    const std::string a = guest_string(c.r[kA0], limit);
    const std::string b = guest_string(c.r[kA1], limit);
    answer(c, sign(std::strncmp(a.c_str(), b.c_str(), n)));
}

void strncpy(Cpu &c) {
    const u32 d = c.r[kA0];
    u64 n = c.r[kA2];
    cut("sysclib strncpy", d, n);
    const std::string s = guest_string(c.r[kA1], n);
    // Writes exactly n bytes, so put_text, which always adds a zero, would not do. "ab" with n = 5
    // is padded with three zeros; "abc" with n = 2 gets no terminator.
    for (u64 i = 0; i < n; ++i) write8(d + static_cast<u32>(i), i < s.size() ? static_cast<u8>(s[i]) : 0);
    answer(c, static_cast<s32>(d));
}

void strrchr(Cpu &c) {
    const u32 s = c.r[kA0];
    answer(c, static_cast<s32>(find_in(s, guest_string(s, kStringLimit), true, low_byte(c.r[kA1]))));
}

void strstr(Cpu &c) {
    const u32 s = c.r[kA0];
    // An empty search string matches at position 0, so the answer is then s itself.
    const auto at = guest_string(s, kStringLimit).find(guest_string(c.r[kA1], kStringLimit));
    answer(c, at == std::string::npos ? 0 : static_cast<s32>(s + static_cast<u32>(at)));
}

void strtok(Cpu &c) {
    u32 a = c.r[kA0] != 0 ? c.r[kA0] : g_strtok_next;
    if (a == 0) return answer(c, 0);
    const std::string delimiters = guest_string(c.r[kA1], kShortLimit);
    while (occurs(delimiters, read8(a))) ++a;
    if (read8(a) == 0) {
        g_strtok_next = 0;
        return answer(c, 0);
    }
    const u32 token = a;
    while (read8(a) != 0 && !occurs(delimiters, read8(a))) ++a;
    if (read8(a) != 0) {
        // Ends the token in guest memory, changing the caller's text. For "a,b" at 0x1000 split on
        // a comma, the zero goes to 0x1001, the next scan starts at 0x1002 and the answer is
        // 0x1000.
        write8(a, 0);
        g_strtok_next = a + 1;
    } else {
        // Rests on the terminator, so the next call with 0 finds no token, clears the position and
        // answers 0.
        g_strtok_next = a;
    }
    answer(c, static_cast<s32>(token));
}

void strtol(Cpu &c) { to_number(c, [](const char *s, char **end, int base) { return std::strtoll(s, end, base); }); }

void strtoul(Cpu &c) {
    to_number(c, [](const char *s, char **end, int base) { return std::strtoull(s, end, base); });
}

void wmemcopy(Cpu &c) {
    copy(c.r[kA0], c.r[kA1], c.r[kA2]);
    answer(c, static_cast<s32>(c.r[kA0]));
}

void wmemset(Cpu &c) {
    const u32 d = c.r[kA0];
    const u64 n = c.r[kA2];
    // The count is in bytes and each step writes a whole word, so a count of 6 writes 8 bytes. The
    // 64-bit offset lets the loop end for counts near 4 GiB, where a 32-bit one would wrap to 0.
    for (u64 offset = 0; offset < n; offset += 4) write32(d + static_cast<u32>(offset), c.r[kA1]);
    answer(c, static_cast<s32>(d));
}

void vsprintf(Cpu &c) {
    const std::string text = format_list(c.r[kA1], c.r[kA2]);
    put_text("sysclib vsprintf", c.r[kA0], text);
    // The length answered leaves out the terminating zero that put_text wrote.
    answer(c, static_cast<s32>(text.size()));
}

}  // namespace sysclib

}  // namespace ps2::iop::kernel
