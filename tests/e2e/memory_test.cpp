// Loads and stores run through translated code (guest/memory.S) and compared with reference
// accesses written here byte by byte from the instruction set's definitions: every width and
// extension, signed offsets, the partial word and doubleword forms at every alignment, quadword
// alignment, register 0, and the coprocessor forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "e2e/harness.hpp"
#include "ps2/generated.hpp"

namespace {

using ps2::s64;
using ps2::u32;
using ps2::u64;
using ps2::u8;

constexpr u32 kArea = 0x00200000;  // guest RAM the tests fill and read back
constexpr u32 kSize = 256;
constexpr u64 kOld = 0x0123456789ABCDEFull;
constexpr u64 kUpper = 0xA5A5A5A5C3C3C3C3ull;

u64 sx(u64 v, int bits) { return static_cast<u64>(static_cast<s64>(v << (64 - bits)) >> (64 - bits)); }

class E2eMemory : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
        for (u32 i = 0; i < kSize; ++i) bytes[i] = static_cast<u8>(i * 37 + 0x81);
        put();
    }
    void put() { std::memcpy(ps2::g_ram + kArea, bytes, kSize); }
    // Little-endian value of n bytes at area offset a.
    u64 get(u32 a, int n) const {
        u64 v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | bytes[a + i];
        return v;
    }
    void call(const std::string &name, u32 a0, u64 a1 = 0) {
        c.r[4].d[0] = static_cast<u64>(static_cast<s64>(static_cast<ps2::s32>(a0)));
        c.r[5].d[0] = a1;
        const e2e::Outcome out = e2e::call(name);
        ASSERT_TRUE(out.returned) << name << ": " << out.halt;
    }
    ps2::Cpu &c = e2e::cpu();
    u8 bytes[kSize];
};

TEST_F(E2eMemory, LoadsOfEveryWidthAtEveryOffsetAndAlignment) {
    struct Load {
        const char *op;
        int bytes;
        bool sign;
    };
    const Load loads[] = {{"lb", 1, true}, {"lbu", 1, false}, {"lh", 2, true}, {"lhu", 2, false},
                          {"lw", 4, true}, {"lwu", 4, false}, {"ld", 8, false}};
    const std::pair<const char *, int> offsets[] = {{"0", 0}, {"5", 5}, {"m3", -3}};
    for (const Load &l : loads) {
        for (const auto &[tag, offset] : offsets) {
            // Unaligned addresses too: the runtime carries them out byte-exact.
            for (u32 base : {16u, 17u, 19u, 22u}) {
                const std::string name = std::string(l.op) + "_" + tag;
                SCOPED_TRACE(name + " at " + std::to_string(base));
                c.r[2].d[0] = kOld;
                c.r[2].d[1] = kUpper;
                call(name, kArea + base);
                const u64 raw = get(base + offset, l.bytes);
                EXPECT_EQ(c.r[2].d[0], l.sign ? sx(raw, 8 * l.bytes) : raw);
                EXPECT_EQ(c.r[2].d[1], kUpper);  // only the low doubleword changes
            }
        }
    }
    // lq ignores the low four bits of the address and fills all 128 bits.
    for (const auto &[tag, offset] : offsets) {
        call(std::string("lq_") + tag, kArea + 40);
        const u32 at = (40 + offset) & ~15u;
        EXPECT_EQ(c.r[2].d[0], get(at, 8)) << tag;
        EXPECT_EQ(c.r[2].d[1], get(at + 8, 8)) << tag;
    }
    // The address wraps at 32 bits: 0xFFFF8030 + 0x7FF0 is 0x20.
    e2e::set_word(0x20, 0x87654321);
    call("lw_wrap", 0xFFFF8030u);
    EXPECT_EQ(c.r[2].d[0], 0xFFFFFFFF87654321ull);
}

// The partial loads from the definition: LWL fills the register's high bytes from the addressed
// byte down to the start of its word, LWR its low bytes from the addressed byte up to the end;
// the doubleword forms alike. A word result that reaches bit 31 is sign-extended.
TEST_F(E2eMemory, PartialLoadsMergeIntoTheRegister) {
    for (u32 a = 32; a < 48; ++a) {
        SCOPED_TRACE(a);
        const u32 k = a & 3, word = a & ~3u;
        u64 want = kOld;
        for (u32 i = 0; i <= k; ++i) reinterpret_cast<u8 *>(&want)[3 - k + i] = bytes[word + i];
        want = sx(want, 32);
        c.r[2].d[0] = kOld;
        call("lwl_0", kArea + a);
        EXPECT_EQ(c.r[2].d[0], want) << "lwl";

        want = kOld;
        for (u32 i = k; i < 4; ++i) reinterpret_cast<u8 *>(&want)[i - k] = bytes[word + i];
        if (k == 0) want = sx(want, 32);
        c.r[2].d[0] = kOld;
        call("lwr_0", kArea + a);
        EXPECT_EQ(c.r[2].d[0], want) << "lwr";

        const u32 k8 = a & 7, dword = a & ~7u;
        want = kOld;
        for (u32 i = 0; i <= k8; ++i) reinterpret_cast<u8 *>(&want)[7 - k8 + i] = bytes[dword + i];
        c.r[2].d[0] = kOld;
        call("ldl_0", kArea + a);
        EXPECT_EQ(c.r[2].d[0], want) << "ldl";

        want = kOld;
        for (u32 i = k8; i < 8; ++i) reinterpret_cast<u8 *>(&want)[i - k8] = bytes[dword + i];
        c.r[2].d[0] = kOld;
        call("ldr_0", kArea + a);
        EXPECT_EQ(c.r[2].d[0], want) << "ldr";

        // The pairs read an unaligned word and doubleword whole.
        call("lw_unaligned", kArea + a);
        EXPECT_EQ(c.r[2].d[0], sx(get(a, 4), 32));
        call("ld_unaligned", kArea + a);
        EXPECT_EQ(c.r[2].d[0], get(a, 8));
    }
}

TEST_F(E2eMemory, StoresOfEveryWidthAndThePartialForms) {
    constexpr u64 kValue = 0xF1E2D3C4B5A69788ull;
    struct Store {
        const char *op;
        int bytes;
    };
    const Store stores[] = {{"sb", 1}, {"sh", 2}, {"sw", 4}, {"sd", 8}};
    const std::pair<const char *, int> offsets[] = {{"0", 0}, {"5", 5}, {"m3", -3}};
    for (const Store &s : stores) {
        for (const auto &[tag, offset] : offsets) {
            for (u32 base : {64u, 65u, 70u}) {
                const std::string name = std::string(s.op) + "_" + tag;
                SCOPED_TRACE(name + " at " + std::to_string(base));
                put();
                call(name, kArea + base, kValue);
                u8 want[kSize];
                std::memcpy(want, bytes, kSize);
                std::memcpy(want + base + offset, &kValue, s.bytes);
                EXPECT_EQ(std::memcmp(ps2::g_ram + kArea, want, kSize), 0);
            }
        }
    }
    // sq stores all 128 bits at the address with its low four bits cleared.
    put();
    c.r[5].d[1] = kUpper;
    call("sq_5", kArea + 96, kValue);
    EXPECT_EQ(ps2::ld64(kArea + 96), kValue);
    EXPECT_EQ(ps2::ld64(kArea + 104), kUpper);
    EXPECT_EQ(ps2::ld32(kArea + 112), static_cast<u32>(get(112, 4)));

    for (u32 a = 128; a < 144; ++a) {
        SCOPED_TRACE(a);
        const u8 *v = reinterpret_cast<const u8 *>(&kValue);
        const auto check = [&](const char *name, u32 from, u32 to, u32 first_byte) {
            put();
            call(name, kArea + a, kValue);
            u8 want[kSize];
            std::memcpy(want, bytes, kSize);
            for (u32 i = from; i <= to; ++i) want[i] = v[first_byte + i - from];
            EXPECT_EQ(std::memcmp(ps2::g_ram + kArea, want, kSize), 0) << name;
        };
        // SWL writes the register's high bytes from the word's start up to the addressed byte,
        // SWR its low bytes from the addressed byte to the word's end; the doubleword forms alike.
        const u32 k = a & 3, word = a & ~3u, k8 = a & 7, dword = a & ~7u;
        check("swl_0", word, a, 3 - k);
        check("swr_0", a, word + 3, 0);
        check("sdl_0", dword, a, 7 - k8);
        check("sdr_0", a, dword + 7, 0);
        check("sw_unaligned", a, a + 3, 0);
        check("sd_unaligned", a, a + 7, 0);
    }
}

TEST_F(E2eMemory, RegisterZeroLoadsNothingAndStoresZero) {
    call("zero_access", kArea + 160);
    EXPECT_EQ(c.r[0].d[0], 0u);
    EXPECT_EQ(c.r[0].d[1], 0u);
    u8 want[kSize];
    std::memcpy(want, bytes, kSize);
    std::memset(want + 160 + 16, 0, 1);
    std::memset(want + 160 + 18, 0, 2);
    std::memset(want + 160 + 20, 0, 4);
    std::memset(want + 160 + 24, 0, 8);
    std::memset(want + 160 + 32, 0, 16);
    EXPECT_EQ(std::memcmp(ps2::g_ram + kArea, want, kSize), 0);
}

TEST_F(E2eMemory, CoprocessorLoadsAndStores) {
    const ps2::Reg128 vf0 = c.vu0.vf[0];
    call("cop_access", kArea + 176);
    EXPECT_EQ(c.f[3], static_cast<u32>(get(180, 4)));
    EXPECT_EQ(ps2::ld32(kArea + 176 + 68), static_cast<u32>(get(180, 4)));
    EXPECT_EQ(c.vu0.vf[5].d[0], get(192, 8));
    EXPECT_EQ(c.vu0.vf[5].d[1], get(200, 8));
    EXPECT_EQ(ps2::ld64(kArea + 256), get(192, 8));
    EXPECT_EQ(ps2::ld64(kArea + 264), get(200, 8));
    // vf0 is a constant register: the load into it goes nowhere.
    EXPECT_EQ(std::memcmp(&c.vu0.vf[0], &vf0, sizeof vf0), 0);
}

}  // namespace
