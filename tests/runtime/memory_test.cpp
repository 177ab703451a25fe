/*
 * Checks the guest loads and stores against a table of expected results for each kind of address:
 * RAM and its aliases, scratchpad, VU memory, registers, boot ROM and unmapped space. The fixture
 * fills the global memories with address-dependent bytes, so expected values are computed from the
 * same byte functions instead of being stored. Accesses that leave plain memory are observed
 * through the call log `g_calls`, which the doubles fill, and through captured stderr. Later tests
 * compare the unaligned operations with a byte-level model, then pin the text and the limits of
 * the diagnostics. State is global, so the table tests clear the log before each case.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core_doubles.hpp"
#include "hw.hpp"
#include "ps2/generated.hpp"
#include "system.hpp"

namespace {

using namespace ps2;
using doubles::g_calls;
using Calls = std::vector<std::string>;

// Distinct contents per memory, so that a read from the wrong one shows.
u8 ram_byte(u32 offset) { return static_cast<u8>(offset * 7 + (offset >> 8) + 1); }
// The result is cut to a byte, so the pattern repeats every 256 bytes; offset 0 gives 0x40, where
// `ram_byte` gives 1.
u8 spr_byte(u32 offset) { return static_cast<u8>(offset * 3 + 0x40); }
// `which` runs 0 to 3 for VU0 code, VU0 data, VU1 code and VU1 data, matching the calls in
// `SetUp`; offset 0 then gives 0x11, 0x22, 0x33 and 0x44.
u8 vu_byte(int which, u32 offset) { return static_cast<u8>(offset * 5 + 0x11 * (which + 1)); }

// Little-endian value of n bytes from a pattern; bytes past `size` read as zero.
template <class Fn>
u64 pattern(Fn byte, u32 offset, u32 n, u32 size) {
    u64 v = 0;
    for (u32 i = 0; i < n; ++i) {
        // Example: four bytes of `ram_byte` at 0x1FFFFFE with size 0x2000000 take F2 and F9 from
        // inside and nothing from beyond, so the result is 0x0000F9F2.
        if (offset + i < size) v |= static_cast<u64>(byte(offset + i)) << (8 * i);
    }
    return v;
}

// gtest runs `SetUp` before each test of this fixture, but the memories are globals: RAM outside
// the filled windows keeps what an earlier test stored there. A test that needs other contents has
// to store them itself.
class Memory : public ::testing::Test {
protected:
    // The last window, 0x1FFFF00 to 0x1FFFFFF, ends exactly at the end of RAM, which the
    // straddling cases depend on. The guard bytes behind it are not written here, since tests
    // expect them to be zero.
    void SetUp() override {
        // Only the edges and the few places the cases touch need contents.
        for (u32 o : {0u, 0x100000u, 0x1FFFF00u}) {
            for (u32 i = 0; i < 0x100; ++i) g_ram[o + i] = ram_byte(o + i);
        }
        for (u32 i = 0; i < kScratchpadSize; ++i) g_spr[i] = spr_byte(i);
        for (u32 i = 0; i < 4096; ++i) g_vu0_code[i] = vu_byte(0, i), g_vu0_mem[i] = vu_byte(1, i);
        for (u32 i = 0; i < 16384; ++i) g_vu1_code[i] = vu_byte(2, i), g_vu1_mem[i] = vu_byte(3, i);
        // The expected diagnostics spell out this pc as 0x00123450, so changing it means changing
        // those strings too.
        g_cpu.pc = 0x00123450;
        g_calls.clear();
    }
};

// Turns a table width in bits into the matching load. Any width other than 8, 16, 32 or 64 falls
// through to the 128-bit load, whose two halves are folded into one u64 so that every case can be
// compared as a single number.
u64 load_width(int width, u32 a) {
    switch (width) {
        case 8: return ld8(a);
        case 16: return ld16(a);
        case 32: return ld32(a);
        case 64: return ld64(a);
    }
    Reg128 r;
    ld128(a, r);
    // The factor 3 keeps the halves from being interchangeable: swapped halves give a different
    // number in general, which a plain XOR would not show.
    return r.d[0] ^ (r.d[1] * 3);  // both halves take part in the comparison
}

// Must stay the same formula as the end of `load_width`, because the quadword rows build their
// expected value with it.
u64 fold128(u64 lo, u64 hi) { return lo ^ (hi * 3); }

// Each row fixes four things at once: the value, the calls that reach the doubles, whether the
// slow path was counted, and the text on stderr. A load that returns the right value by the wrong
// route therefore still fails.
TEST_F(Memory, LoadsAreDecodedByAddress) {
    const auto ram = [](u32 o, u32 n) { return pattern(ram_byte, o, n, kRamSize); };
    const auto spr = [](u32 o, u32 n) { return pattern(spr_byte, o, n, kScratchpadSize); };
    const auto vu = [](int which, u32 o, u32 n, u32 size) {
        return pattern([which](u32 i) { return vu_byte(which, i); }, o, n, size);
    };
    // These give the word that the doubles answer with for an address, so register rows derive
    // bytes and halfwords by shifting it, and doublewords by joining two of them with the lower
    // address in the low half.
    const auto hw = doubles::hw_word;
    const auto ipu = doubles::ipu_word;
    struct Case {
        const char *what;
        int width;
        u32 address;
        u64 expected;
        Calls calls;
        // True when the load is expected to advance `hw::g_slow_seq` by one.
        bool slow;
    };
    // Narrow register reads are served by the aligned word and shifted: halfword 0x10003002 reads
    // word 0x10003000 and takes it shifted right by 16. The same holds for the unaligned IPU word
    // at 0x10002013, which is shifted by 24 and so has only one byte left. A 32-bit read of
    // INTC_STAT has its own route that does not count as slow, while a halfword read of it takes
    // the register route.
    const Case cases[] = {
        {"RAM, fast", 32, 0x00100004, ram(0x100004, 4), {}, false},
        {"kernel segment alias", 32, 0x80100004, ram(0x100004, 4), {}, true},
        {"uncached alias", 64, 0xA0100008, ram(0x100008, 8), {}, true},
        {"0x20000000 segment", 16, 0x20100002, ram(0x100002, 2), {}, true},
        {"RAM repeats every 32 MiB", 32, 0x22000000, ram(0, 4), {}, true},
        {"mirror below the registers", 8, 0x02000005, ram(5, 1), {}, true},
        {"scratchpad, fast", 32, 0x70000010, spr(0x10, 4), {}, false},
        {"scratchpad end", 8, 0x70003FFF, spr(0x3FFF, 1), {}, false},
        {"past the scratchpad", 32, 0x70004000, 0, {}, true},
        {"INTC_STAT", 32, 0x1000F000, doubles::kIntcStatValue, {"hw.read_intc_stat"}, false},
        {"INTC_STAT uncached", 32, 0xB000F000, doubles::kIntcStatValue, {"hw.read_intc_stat"}, false},
        {"INTC_STAT as halfword", 16, 0x1000F000, hw(0x1000F000) & 0xFFFF, {"hw.read32 1000F000"}, true},
        {"IPU word", 32, 0x10002010, ipu(0x10002010), {"ipu.read32 10002010"}, true},
        {"IPU word, unaligned", 32, 0x10002013, ipu(0x10002010) >> 24, {"ipu.read32 10002010"}, true},
        {"IPU byte goes to the registers", 8, 0x10002011, (hw(0x10002010) >> 8) & 0xFF, {"hw.read32 10002010"}, true},
        {"IPU doubleword",
         64,
         0x10002030,
         ipu(0x10002030) | u64(ipu(0x10002034)) << 32,
         {"ipu.read32 10002030", "ipu.read32 10002034"},
         true},
        {"IPU doubleword past 0x10002037",
         64,
         0x10002038,
         u64(hw(0x1000203C)) << 32 | hw(0x10002038),
         {"hw.read64 10002038"},
         true},
        {"register halfword", 16, 0x10003002, (hw(0x10003000) >> 16) & 0xFFFF, {"hw.read32 10003000"}, true},
        {"register through the kernel segment", 32, 0xB0003000, hw(0x10003000), {"hw.read32 10003000"}, true},
        {"GS register doubleword",
         64,
         0x12001000,
         u64(hw(0x12001004)) << 32 | hw(0x12001000),
         {"hw.read64 12001000"},
         true},
        {"register quadword",
         128,
         0x10003000,
         fold128(u64(hw(0x10003004)) << 32 | hw(0x10003000), u64(hw(0x1000300C)) << 32 | hw(0x10003008)),
         {"hw.read128 10003000"},
         true},
        {"VU0 code", 32, 0x11000010, vu(0, 0x10, 4, 4096), {}, true},
        {"VU0 data", 32, 0x11004FFC, vu(1, 0xFFC, 4, 4096), {}, true},
        {"VU1 code drains first", 32, 0x11008010, vu(2, 0x10, 4, 16384), {"drain"}, true},
        {"VU1 data drains first", 64, 0x1100FFF8, vu(3, 0x3FF8, 8, 16384), {"drain"}, true},
        {"VU page 1 is registers", 32, 0x11001000, hw(0x11001000), {"hw.read32 11001000"}, true},
        {"boot ROM", 8, 0x1FC00000, 0, {}, true},
        {"boot ROM, uncached", 32, 0xBFC00100, 0, {}, true},
        {"unmapped", 32, 0x13000000, 0, {}, true},
        {"unmapped high", 16, 0xC0000000, 0, {}, true},
        {"unmapped quadword", 128, 0x13000000, 0, {}, true},
        // Straddling the end of an area: the bytes inside are read, the rest read as zero.
        {"straddles RAM end, fast", 32, 0x01FFFFFE, ram(0x1FFFFFE, 4), {}, false},
        {"straddles RAM end, alias", 64, 0x81FFFFFC, ram(0x1FFFFFC, 8), {}, true},
        {"straddles RAM end, quadword", 128, 0x01FFFFF8, fold128(ram(0x1FFFFF8, 8), 0), {}, false},
        {"straddles the scratchpad end", 32, 0x70003FFE, spr(0x3FFE, 4), {}, false},
        {"straddles VU1 code end", 64, 0x1100BFFC, vu(2, 0x3FFC, 8, 16384), {"drain"}, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        g_calls.clear();
        // The counter runs on across cases, so only its difference is compared. It rises by one
        // per guest load, even for the IPU doubleword that makes two calls.
        const u64 seq = hw::g_slow_seq;
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_width(k.width, k.address), k.expected);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_calls, k.calls);
        EXPECT_EQ(hw::g_slow_seq - seq, k.slow ? 1u : 0u);
        // The expected message is chosen by the row's name: a name that starts with "unmapped", or
        // exactly "past the scratchpad". Renaming a row can therefore change what is checked. Boot
        // ROM rows read zero but must stay silent.
        const bool unmapped =
            std::strncmp(k.what, "unmapped", 8) == 0 || std::strcmp(k.what, "past the scratchpad") == 0;
        if (unmapped) {
            const char *word = k.width == 128 ? "read128" : "read";
            char line[96];
            // The message carries the address as the guest gave it, before any segment
            // translation.
            std::snprintf(line, sizeof line, "[mem] %s at unmapped 0x%08X (pc 0x00123450)\n", word, k.address);
            EXPECT_EQ(out, line);
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// A loop's access at a 64-bit sum reads and writes what the ordinary access does at the sum cut to
// 32 bits: RAM inline, and every other sum (a kernel-segment address sign-extended, upper bits set
// above a RAM address, the scratchpad, RAM's last bytes with the zero guard after them) the
// ordinary way.
TEST_F(Memory, WideAccessesActAtTheAddressCutTo32Bits) {
    // Passed to the wide accesses that take them; the check at the end expects that none of these
    // addresses uses up any of the budget.
    s32 budget = 7;
    s32 held = 0;
    for (const u64 a : {0x00100008ull, 0x01FFFFFEull, 0xFFFFFFFF80100010ull, 0x0000000100100000ull,
                        0xFFFFFFFF70000020ull, 0x0000000070000040ull, 0xFFFFFFFFFFFFFFFCull}) {
        SCOPED_TRACE(fmt::format("{:016X}", a));
        // For example 0xFFFFFFFF80100010 becomes 0x80100010, an alias of RAM at 0x100010, and
        // 0x0000000100100000 becomes 0x00100000.
        const u32 cut = static_cast<u32>(a);
        EXPECT_EQ(ld8_wide(a), ld8(cut));
        EXPECT_EQ(ld16_wide(a, budget, held), ld16(cut));
        EXPECT_EQ(ld32_wide(a), ld32(cut));
        EXPECT_EQ(ld64_wide(a, budget, held), ld64(cut));
        // The ordinary stores run first to record the expected result, then the old doubleword is
        // put back before the wide stores run. Without that restore, wide stores that did nothing
        // would pass. The byte store lands on the low byte of the word, so in RAM the low half
        // reads 0x5A5A5AC3.
        const u64 before = ld64(cut);
        st32(cut, 0x5A5A5A5Au);
        st8(cut, 0xC3);
        const u64 ordinary = ld64(cut);
        st64(cut, before);
        st32_wide(a, 0x5A5A5A5Au, budget, held);
        st8_wide(a, 0xC3);
        EXPECT_EQ(ld64(cut), ordinary);
        st64(cut, before);
    }
    // The address 0x01FFFFFE makes the word store run two bytes past the end of RAM, and those
    // bytes must not reach the guard.
    for (u32 i = 0; i < kGuardSize; ++i) EXPECT_EQ(g_ram[kRamSize + i], 0) << i;
    EXPECT_EQ(budget, 7);
}

// Where a store lands: an area and offset, or the calls it makes.
TEST_F(Memory, StoresAreDecodedByAddress) {
    struct Case {
        const char *what;
        int width;
        u32 address;
        u8 *area;  // null when the store leaves guest memory
        u32 offset;
        // Counted from the start of the store: a word at 0x01FFFFFD has three bytes left in RAM,
        // so 3.
        u32 kept;  // bytes that land (a straddling store drops the rest)
        Calls calls;
        std::string out;
    };
    // Row order matters for the RAM end cases, as they overwrite each other and the last of them
    // decides the value read after the loop. Unlike loads, register stores narrower than a word
    // pass on the address unrounded and the value zero-extended, and stores to the boot ROM print
    // a message.
    const Case cases[] = {
        {"RAM, fast", 32, 0x00100000, g_ram, 0x100000, 4, {}, ""},
        {"RAM through the kernel segment", 64, 0x80100008, g_ram, 0x100008, 8, {}, ""},
        {"RAM mirror", 16, 0x22000010, g_ram, 0x10, 2, {}, ""},
        {"scratchpad", 32, 0x70000020, g_spr, 0x20, 4, {}, ""},
        {"RAM end", 32, 0x01FFFFFE, g_ram, 0x1FFFFFE, 2, {}, ""},
        {"RAM end through an alias", 64, 0x81FFFFFC, g_ram, 0x1FFFFFC, 4, {}, ""},
        // One byte over the end for each width, and the last word that fits whole.
        {"RAM end by a byte, halfword", 16, 0x01FFFFFF, g_ram, 0x1FFFFFF, 1, {}, ""},
        {"RAM end by a byte, word", 32, 0x01FFFFFD, g_ram, 0x1FFFFFD, 3, {}, ""},
        {"RAM end by a byte, doubleword", 64, 0x01FFFFF9, g_ram, 0x1FFFFF9, 7, {}, ""},
        {"RAM end by a byte, quadword", 128, 0x01FFFFF1, g_ram, 0x1FFFFF1, 15, {}, ""},
        {"RAM end, last word", 32, 0x01FFFFFC, g_ram, 0x1FFFFFC, 4, {}, ""},
        {"RAM end, quadword", 128, 0x01FFFFF8, g_ram, 0x1FFFFF8, 8, {}, ""},
        {"scratchpad end", 32, 0x70003FFD, g_spr, 0x3FFD, 3, {}, ""},
        {"VU0 code", 32, 0x11000100, g_vu0_code, 0x100, 4, {"vu.code_changed 0"}, ""},
        {"VU0 code, quadword", 128, 0x11000FF0, g_vu0_code, 0xFF0, 16, {"vu.code_changed 0"}, ""},
        {"VU0 data", 32, 0x11004100, g_vu0_mem, 0x100, 4, {}, ""},
        {"VU1 code", 32, 0x11008100, g_vu1_code, 0x100, 4, {"drain", "vu.code_changed 1"}, ""},
        {"VU1 data", 128, 0x1100C100, g_vu1_mem, 0x100, 16, {"drain"}, ""},
        {"VU1 data end", 64, 0x1100FFFC, g_vu1_mem, 0x3FFC, 4, {"drain"}, ""},
        {"IPU word", 32, 0x10002000, nullptr, 0, 0, {"ipu.write32 10002000 44332211"}, ""},
        {"IPU doubleword",
         64,
         0x10002000,
         nullptr,
         0,
         0,
         {"ipu.write32 10002000 44332211", "ipu.write32 10002004 88776655"},
         ""},
        {"IPU quadword goes to the registers",
         128,
         0x10002000,
         nullptr,
         0,
         0,
         {"hw.write128 10002000 10FFEEDDCCBBAA998877665544332211"},
         ""},
        {"register byte, unrounded", 8, 0x10003001, nullptr, 0, 0, {"hw.write32 10003001 00000011"}, ""},
        {"register halfword", 16, 0xB0003002, nullptr, 0, 0, {"hw.write32 10003002 00002211"}, ""},
        {"register doubleword", 64, 0x12000020, nullptr, 0, 0, {"hw.write64 12000020 8877665544332211"}, ""},
        {"boot ROM", 8, 0x1FC00000, nullptr, 0, 0, {}, "[mem] write at unmapped 0x1FC00000 (pc 0x00123450)\n"},
        {"boot ROM, quadword",
         128,
         0xBFC00000,
         nullptr,
         0,
         0,
         {},
         "[mem] write128 at unmapped 0xBFC00000 (pc 0x00123450)\n"},
        {"unmapped", 32, 0x14000000, nullptr, 0, 0, {}, "[mem] write at unmapped 0x14000000 (pc 0x00123450)\n"},
    };
    Reg128 value;
    // Gives 0x11, 0x22 and so on up to 0xFF, then 0x110 cut to 0x10. Each byte differs, so a
    // shifted or swapped store shows; the low word is 0x44332211.
    for (u32 i = 0; i < 16; ++i) value.b[i] = static_cast<u8>(0x11 * (i + 1));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        g_calls.clear();
        // The bytes from the store's offset to 32 bytes on, or to the end of the area.
        const u32 area_size = k.area == g_ram                               ? kRamSize
                              : k.area == g_spr                             ? kScratchpadSize
                              : k.area == g_vu0_code || k.area == g_vu0_mem ? 4096u
                                                                            : 16384u;
        // Clipped so that neither the copy nor the comparison runs past the area: at offset
        // 0x1FFFFF1 only 15 bytes remain. It is zero when the store has no area, and the size
        // picked above is then unused.
        const u32 span = k.area ? std::min(32u, area_size - k.offset) : 0;
        u8 before[32];
        if (k.area) std::memcpy(before, k.area + k.offset, span);
        const u8 guard_ram_before = g_ram[kRamSize];
        testing::internal::CaptureStderr();
        switch (k.width) {
            case 8: st8(k.address, value.b[0]); break;
            case 16: st16(k.address, value.h[0]); break;
            case 32: st32(k.address, value.w[0]); break;
            case 64: st64(k.address, value.d[0]); break;
            default: st128(k.address, value); break;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.out);
        EXPECT_EQ(g_calls, k.calls);
        if (k.area) {
            EXPECT_EQ(std::memcmp(k.area + k.offset, value.b, k.kept), 0);
            const u32 width = static_cast<u32>(k.width) / 8;
            // When the store reaches the end of the area there is nothing behind it to compare,
            // and the unsigned difference would wrap: the word at 0x01FFFFFE has span 2 and width
            // 4.
            if (span > width)
                EXPECT_EQ(std::memcmp(k.area + k.offset + width, before + width, span - width), 0)
                    << "bytes after the store";
        }
        EXPECT_EQ(g_ram[kRamSize], guard_ram_before);
    }
    // No store ever wrote the guard bytes: past the end the guest still reads zeros.
    for (u32 i = 0; i < kGuardSize; ++i) {
        EXPECT_EQ(g_ram[kRamSize + i], 0) << i;
        EXPECT_EQ(g_spr[kScratchpadSize + i], 0) << i;
    }
    // That store began at 0x01FFFFF8, so bytes 7 and 8 of the value, 0x77 and 0x88, are the last
    // in RAM. The upper half of the word comes from the guard and is zero.
    EXPECT_EQ(ld32(0x01FFFFFE), 0x8877u);  // the last two bytes of the quadword case
}

// The two groups of aliases are cut differently: 0xBFFFFFFF keeps its low 29 bits and gives
// 0x1FFFFFFF, but 0x3FFFFFFF loses its whole top digit and gives 0x0FFFFFFF. The scratchpad
// address and the other addresses outside these groups come back unchanged.
TEST_F(Memory, PhysicalTranslatesSegments) {
    const std::pair<u32, u32> cases[] = {
        {0x80100000, 0x00100000}, {0x9FC00000, 0x1FC00000}, {0xA0000010, 0x00000010}, {0xBFFFFFFF, 0x1FFFFFFF},
        {0x20100000, 0x00100000}, {0x3FFFFFFF, 0x0FFFFFFF}, {0x1FFFFFFF, 0x1FFFFFFF}, {0x70000000, 0x70000000},
        {0xC0000000, 0xC0000000}, {0x40000000, 0x40000000}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x00000000, 0x00000000},
    };
    for (const auto &[a, p] : cases) EXPECT_EQ(physical(a), p) << std::hex << a;
}

// The unaligned operations against a byte-by-byte model of the R5900's little-endian LWL, LWR,
// LDL, LDR, SWL, SWR, SDL and SDR. The model works on a copy of 16 bytes of memory that starts at
// guest address `base`.
struct ByteModel {
    // Has to be a multiple of 8, so that aligning an address down never leads below the start of
    // `mem`.
    const u32 base;
    u8 mem[16];

    // Index in `mem` of byte i of the aligned n-byte unit that holds a; n must be a power of two.
    // With base 0x00100040, a = 0x00100045 and n = 4, the unit starts at index 4.
    u32 at(u32 a, u32 n, u32 i) const { return (a & ~(n - 1)) - base + i; }
    // The bytes from the aligned start up to a fill the top of the register (LWL, LDL).
    u64 left_load(u64 reg, u32 a, u32 n) const {
        // k is the position of a within its unit. With n = 4 and k = 1, memory bytes 0 and 1 go to
        // register bytes 2 and 3, and bytes 0 and 1 of the register are kept. For n = 4 the upper
        // word is also kept here; the test applies the sign extension.
        const u32 k = a & (n - 1);
        u8 r[8];
        std::memcpy(r, &reg, 8);
        for (u32 i = 0; i <= k; ++i) r[n - 1 - k + i] = mem[at(a, n, i)];
        std::memcpy(&reg, r, 8);
        return reg;
    }
    // The bytes from a up to the aligned end fill the bottom of the register (LWR, LDR).
    u64 right_load(u64 reg, u32 a, u32 n) const {
        // With n = 4 and k = 1, memory bytes 1 to 3 go to register bytes 0 to 2 and register byte
        // 3 is kept. With k = 0 the whole unit is replaced.
        const u32 k = a & (n - 1);
        u8 r[8];
        std::memcpy(r, &reg, 8);
        for (u32 i = k; i < n; ++i) r[i - k] = mem[at(a, n, i)];
        std::memcpy(&reg, r, 8);
        return reg;
    }
    // The reverse of `left_load`: with n = 4 and k = 1, register bytes 2 and 3 go to memory bytes
    // 0 and 1, and the rest of the unit stays.
    void left_store(u64 reg, u32 a, u32 n) {
        const u32 k = a & (n - 1);
        for (u32 i = 0; i <= k; ++i) mem[at(a, n, i)] = static_cast<u8>(reg >> (8 * (n - 1 - k + i)));
    }
    // The reverse of `right_load`: with n = 4 and k = 1, register bytes 0 to 2 go to memory bytes
    // 1 to 3, and memory byte 0 stays.
    void right_store(u64 reg, u32 a, u32 n) {
        const u32 k = a & (n - 1);
        for (u32 i = k; i < n; ++i) mem[at(a, n, i)] = static_cast<u8>(reg >> (8 * (i - k)));
    }
};

u64 sext32(u64 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(static_cast<u32>(v)))); }

TEST_F(Memory, UnalignedOperationsMatchByteModel) {
    // The fixed seed makes every run use the same data, so a failure can be repeated.
    std::mt19937_64 rng(7);
    constexpr u32 base = 0x00100040;
    for (int round = 0; round < 200; ++round) {
        // Eight consecutive addresses cover each offset within a doubleword, and each offset
        // within a word twice, once in either half.
        for (u32 a = base; a < base + 8; ++a) {
            ByteModel model{base, {}};
            for (u8 &b : model.mem) b = static_cast<u8>(rng());
            std::memcpy(g_ram + base, model.mem, 16);
            Reg128 rt;
            rt.d[0] = rng();
            rt.d[1] = rng();

            Reg128 r = rt;
            lwl(r, a);
            EXPECT_EQ(r.d[0], sext32(model.left_load(rt.d[0], a, 4)));
            r = rt;
            lwr(r, a);
            const u64 low = model.right_load(rt.d[0], a, 4);
            // An aligned LWR loads the whole word and sign-extends it; at any other offset the
            // upper 32 bits of the register stay as they were.
            EXPECT_EQ(r.d[0], (a & 3) == 0 ? sext32(low) : low);
            r = rt;
            ldl(r, a);
            EXPECT_EQ(r.d[0], model.left_load(rt.d[0], a, 8));
            r = rt;
            ldr(r, a);
            EXPECT_EQ(r.d[0], model.right_load(rt.d[0], a, 8));
            EXPECT_EQ(r.d[1], rt.d[1]);

            struct Store {
                void (*op)(const Reg128 &, u32);
                bool left;
                u32 n;
            };
            const Store stores[] = {{swl, true, 4}, {swr, false, 4}, {sdl, true, 8}, {sdr, false, 8}};
            for (const Store &s : stores) {
                ByteModel expect = model;
                // The previous operation has changed guest memory, so the starting bytes are put
                // back before each store. `model` itself is never modified; the expected result is
                // built in a copy.
                std::memcpy(g_ram + base, model.mem, 16);
                if (s.left)
                    expect.left_store(rt.d[0], a, s.n);
                else
                    expect.right_store(rt.d[0], a, s.n);
                s.op(rt, a);
                // All 16 bytes are compared, which also catches a store that touches a
                // neighbouring unit.
                EXPECT_EQ(std::memcmp(g_ram + base, expect.mem, 16), 0) << "address " << std::hex << a;
            }
        }
    }
}

// Uses the operations in the pairs in which programs use them: the right one at a and the left one
// at the last byte, a + 3 or a + 7. For a = 0x00100001, LDR brings the seven bytes up to
// 0x00100007 and LDL at 0x00100008 adds the eighth on top. The last address, 0x00100008, covers
// the aligned case.
TEST_F(Memory, UnalignedPairsMoveUnalignedValues) {
    for (u32 a = 0x00100001; a < 0x00100009; ++a) {
        Reg128 r{};
        lwr(r, a);
        lwl(r, a + 3);
        EXPECT_EQ(r.d[0], sext32(pattern(ram_byte, a, 4, kRamSize))) << std::hex << a;
        ldr(r, a);
        ldl(r, a + 7);
        EXPECT_EQ(r.d[0], pattern(ram_byte, a, 8, kRamSize)) << std::hex << a;

        Reg128 v{};
        v.d[0] = 0x0123456789ABCDEFull;
        // The stores go 0x40 and 0x80 bytes higher, so they leave the pattern intact that the
        // loads of the following rounds read.
        swr(v, a + 0x40);
        swl(v, a + 0x43);
        EXPECT_EQ(load<u32>(g_ram + a + 0x40), 0x89ABCDEFu);
        sdr(v, a + 0x80);
        sdl(v, a + 0x87);
        EXPECT_EQ(load<u64>(g_ram + a + 0x80), 0x0123456789ABCDEFull);
    }
}

TEST_F(Memory, LwrKeepsUpperBitsUnlessAligned) {
    store<u32>(g_ram + 0x100100, 0x80FEDCBAu);
    Reg128 r{};
    r.d[0] = 0x1122334455667788ull;
    lwr(r, 0x100100);
    EXPECT_EQ(r.d[0], 0xFFFFFFFF80FEDCBAull);
    // The register is set again because the aligned load replaced all of its low 64 bits. From
    // address 0x100101 come the bytes DC, FE and 80; the 0x55 above them and the upper word
    // remain, giving 0x112233445580FEDC.
    r.d[0] = 0x1122334455667788ull;
    lwr(r, 0x100101);
    EXPECT_EQ(r.d[0], 0x112233445580FEDCull);
}

TEST_F(Memory, UnalignedStoresReachTheSlowPathAsWholeWords) {
    Reg128 v{};
    v.d[0] = 0xAABBCCDD;
    swl(v, 0x10003001);  // read-modify-write of the register word
    // Offset 1 replaces the two low bytes of the word with the register's upper half, 0xAABB, and
    // the other two come from the word just read. Both calls use the aligned address 0x10003000.
    EXPECT_EQ(g_calls, (Calls{"hw.read32 10003000",
                              fmt::format("hw.write32 10003000 {:08X}",
                                          (0xAABBCCDDu >> 16) | (doubles::hw_word(0x10003000) & 0xFFFF0000u))}));
}

TEST_F(Memory, UnmappedAccessesTrapWithRegistersAndStack) {
    setenv("PS2_TRAP_UNMAPPED", "1", 1);
    doubles::g_frame = 42;
    // Each register holds 0x1000 plus its number, so a value printed under the wrong name in the
    // dump is noticed.
    for (int r = 1; r < 32; ++r) g_cpu.r[r].w[0] = 0x1000 + r;
    g_cpu.r[29].w[0] = 0x80200000;  // the stack pointer is taken modulo 32 MiB
    // Return addresses: one after a JAL, one after a JALR, one whose call site is no call.
    store<u32>(g_ram + 0x200000, 0x00180008);
    // The call sits 8 bytes before its return address, as the delay slot lies between them:
    // 0x00180008 on the stack points back to the instruction at 0x180000.
    store<u32>(g_ram + 0x180000, 0x0C000000 | (0x00190000 >> 2));  // jal
    store<u32>(g_ram + 0x200008, 0x00181008);
    store<u32>(g_ram + 0x181000, 0x0040F809);  // jalr ra, v0
    store<u32>(g_ram + 0x20000C, 0x00182008);  // the word at 0x182000 is 0: no call
    store<u32>(g_ram + 0x200010, 0x00900000);  // outside the code range
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) (void)ld32(0x13000000 + 4 * i);
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string regs =
        "at=00001001 v0=00001002 v1=00001003 a0=00001004 a1=00001005 a2=00001006 a3=00001007\n"
        "t0=00001008 t1=00001009 t2=0000100A t3=0000100B t4=0000100C t5=0000100D t6=0000100E t7=0000100F\n"
        "s0=00001010 s1=00001011 s2=00001012 s3=00001013 s4=00001014 s5=00001015 s6=00001016 s7=00001017\n"
        "t8=00001018 t9=00001019 k0=0000101A k1=0000101B gp=0000101C sp=80200000 fp=0000101E ra=0000101F\n";
    std::string expected;
    for (int i = 0; i < 4; ++i) {
        const u32 a = 0x13000000 + 4 * i;
        expected += fmt::format("[mem] read at unmapped 0x{:08X} (pc 0x00123450)\n", a);
        // The first three accesses add a register and stack dump to their message; the fourth
        // prints the message alone. Of the four stack words only those with a call at their call
        // site are listed, and the one made through JALR is marked.
        if (i < 3) {
            expected += fmt::format("[trap] read at 0x{:08X}, frame 42, pc 0x00123450\n", a);
            expected += regs;
            expected += "\n[trap] return addresses on the stack: [sp+0]=00180008 [sp+8]=00181008(jalr)\n";
        }
    }
    EXPECT_EQ(out, expected);
}

// A program that runs astray: a million accesses to nothing print twenty lines and a count.
TEST(Hostile, UnmappedAccessesAreShownTwentyTimesThenCounted) {
    // This test does not use the fixture, so it sets the pc that the expected message shows.
    g_cpu.pc = 0x00100000;
    testing::internal::CaptureStderr();
    for (u32 i = 0; i < 1'000'000; ++i) {
        // Loads and stores alternate and start with a load, so the twentieth access, i = 19, is a
        // store. That is why the line announcing that further ones are only counted says "write".
        if (i % 2)
            st32(0x13000000, i);
        else
            (void)ld32(0x13000000);
    }
    unmapped_report();
    const std::string out = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (char c : out) lines += c == '\n';
    // Twenty messages plus the closing line of `unmapped_report`, which gives 1000000 - 20 =
    // 999980 as not shown.
    EXPECT_EQ(lines, 21u) << out.substr(0, 2000);
    EXPECT_NE(out.find("[mem] write at unmapped 0x13000000 (pc 0x00100000); further ones are only counted\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("[mem] 1000000 accesses to unmapped addresses in this run, 999980 of them not shown\n"))
        << out;
}

TEST_F(Memory, TrapStackScanStopsAtTheEndOfRam) {
    setenv("PS2_TRAP_UNMAPPED", "1", 1);
    // Leaves just two words of stack before RAM ends: a valid return address and the last word,
    // which holds the fixture's pattern.
    g_cpu.r[29].w[0] = kRamSize - 8;
    store<u32>(g_ram + kRamSize - 8, 0x00180008);
    store<u32>(g_ram + 0x180000, 0x0C000000);
    testing::internal::CaptureStderr();
    st32(0x13000000, 1);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[trap] write at 0x13000000"), std::string::npos);
    // The newline directly after the first entry is part of the match, so a further entry, from
    // the last word or from beyond RAM, would fail.
    EXPECT_NE(out.find("stack: [sp+0]=00180008\n"), std::string::npos) << out;
}

TEST_F(Memory, Vu1AccessTraceShowsTheFirstForty) {
    setenv("PS2_TRACE_VU_ACCESS", "", 1);
    doubles::g_frame = 7;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 45; ++i) (void)ld32(0x1100C000 + 4 * i);
    (void)ld32(0x11004000);  // VU0 is not traced
    const std::string out = testing::internal::GetCapturedStderr();
    // Of the 45 traced loads the last five must print nothing.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "[vu1-ee] the EE touches VU1 memory at 0x1100C000 (pc 0x00123450, frame 7)\n");
}

}  // namespace
