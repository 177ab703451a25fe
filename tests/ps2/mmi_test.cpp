// The multimedia and multiply/divide functions against a scalar reference that works on plain byte
// arrays with explicit loops, plus the console's edge cases.
#include "ps2/mmi.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(PS2_LANES) || defined(PS2_UNARY)
#error "the lane macros of mmi.hpp must not leak into its users"
#endif

namespace {

using namespace ps2;
using Bytes = std::array<u8, 16>;

// ---- reference model on bytes -------------------------------------------------------------

Bytes bytes_of(const Reg128 &r) {
    // Copies the register's memory as it lies. Byte 0 is then the lowest byte of lane 0 only on a
    // little-endian host, and the whole byte model rests on that.
    Bytes b;
    std::memcpy(b.data(), &r, 16);
    return b;
}

// The inverse of bytes_of, also a plain memory copy, so a round trip through both keeps all 128
// bits.
Reg128 reg_of(const Bytes &b) {
    Reg128 r;
    std::memcpy(&r, b.data(), 16);
    return r;
}

// Lane i of `width` bytes, little-endian, zero- or sign-extended.
u64 lane(const Bytes &b, int width, int i) {
    u64 v = 0;
    // Walks from the highest byte down so that the lowest ends up at the bottom: bytes 0x34, 0x12
    // at positions 2 and 3 give lane 1 of width 2 as 0x1234.
    for (int k = width - 1; k >= 0; --k) v = (v << 8) | b[i * width + k];
    return v;
}

s64 slane(const Bytes &b, int width, int i) {
    const u64 v = lane(b, width, i);
    const int bits = 8 * width;
    // Fills the bits above the lane with its sign: byte 0x80 becomes 0xFFFFFFFFFFFFFF80, or -128.
    // The bits < 64 test comes first because shifting a 64-bit value by 64 is undefined.
    if (bits < 64 && ((v >> (bits - 1)) & 1) != 0) return static_cast<s64>(v | (~0ull << bits));
    return static_cast<s64>(v);
}

// Stores the low `width` bytes of v into lane i.
void put(Bytes &b, int width, int i, u64 v) {
    // Drops the bits of v above the lane without any check. The wrapping references rely on that:
    // storing -1 in a byte lane leaves 0xFF and does not touch its neighbours.
    for (int k = 0; k < width; ++k) {
        b[i * width + k] = static_cast<u8>(v);
        v >>= 8;
    }
}

// Works in 64 bits, wide enough that sums and differences of lanes up to 32 bits arrive here
// without having overflowed.
s64 clamp(s64 v, s64 lo, s64 hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Lowest signed value of a lane, -32768 for width 2. The callers here pass widths 1, 2 and 4.
s64 smin(int width) { return -(s64{1} << (8 * width - 1)); }
s64 smax(int width) { return (s64{1} << (8 * width - 1)) - 1; }
// For width 8 this is -1, all bits set, which would not serve as an upper bound for the signed
// clamp. The saturating cases use widths 1, 2 and 4, where the result is positive.
s64 umax(int width) { return width == 8 ? -1 : (s64{1} << (8 * width)) - 1; }

using LaneRef = std::function<s64(s64 a, s64 b, int i)>;

// Applies f to each lane pair (read signed or unsigned) and keeps the low bits of its result.
Bytes lanewise(const Bytes &s, const Bytes &t, int width, bool is_signed, const LaneRef &f) {
    Bytes r{};
    // Visits the lanes of the given width, 16 for bytes down to 2 for doublewords, and hands f the
    // index too, for operations whose halves differ.
    for (int i = 0; i < 16 / width; ++i) {
        // An unsigned lane of up to 4 bytes fits a signed 64-bit value, so f can use one type for
        // both readings and a difference may go negative.
        const s64 a = is_signed ? slane(s, width, i) : static_cast<s64>(lane(s, width, i));
        const s64 b = is_signed ? slane(t, width, i) : static_cast<s64>(lane(t, width, i));
        put(r, width, i, static_cast<u64>(f(a, b, i)));
    }
    return r;
}

// A permutation written as the list of source lanes, e.g. "t0 s0 t1 s1".
Bytes permute(const Bytes &s, const Bytes &t, int width, const std::string &sources) {
    Bytes r{};
    std::istringstream in(sources);
    std::string item;
    int i = 0;
    while (in >> item) {
        // A name that begins with s reads the first operand and anything else reads the second.
        // The number after the letter is the source lane, and destination lanes are filled in
        // order from 0.
        const Bytes &from = item[0] == 's' ? s : t;
        put(r, width, i++, lane(from, width, std::stoi(item.substr(1))));
    }
    // Catches a list with too few names, which would otherwise leave zero lanes in the expected
    // value and blame the operation.
    EXPECT_EQ(i, 16 / width) << sources;
    return r;
}

// ---- seeded inputs that visit the lane boundaries often ------------------------------------

class Inputs {
public:
    // A given seed replays the same sequence, so the round number in a failure message is enough
    // to find the operands again.
    explicit Inputs(u64 seed) : rng_(seed) {}

    // A quarter of the words come from the word table, a quarter from two table halves, and half
    // are random. Uniform values alone would seldom touch the limits where saturation and sign
    // extension change.
    u32 word() {
        static constexpr u32 kWords[] = {0,          1,          0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                         0x80000001, 0x0000FFFF, 0xFFFF0000, 0x40000000, 0xFFFFFFFE};
        // Holds byte limits as well as halfword limits: 0x7F80, for instance, puts the largest and
        // the smallest signed byte next to each other.
        static constexpr u16 kHalves[] = {0x0000, 0x0001, 0x007F, 0x0080, 0x00FF, 0x7FFF,
                                          0x8000, 0x8001, 0xFFFF, 0x7F80, 0x807F, 0xFF01};
        switch (rng_() % 4) {
            case 0: return kWords[rng_() % std::size(kWords)];
            case 1: return kHalves[rng_() % std::size(kHalves)] | (u32{kHalves[rng_() % std::size(kHalves)]} << 16);
            default: return static_cast<u32>(rng_());
        }
    }

    Bytes reg() {
        Bytes b;
        // Builds the register from words, so one register may mix limit values and random lanes.
        for (int i = 0; i < 4; ++i) put(b, 4, i, word());
        return b;
    }

    // A second operand that now and then shares lanes with the first, so equality is visited.
    Bytes partner(const Bytes &s) {
        Bytes t = reg();
        // In a third of the calls each byte is copied with even odds. Words then match wholly,
        // partly or not at all, which tells compares of different widths apart.
        if (rng_() % 3 == 0) {
            for (int i = 0; i < 16; ++i) {
                if (rng_() % 2 == 0) t[i] = s[i];
            }
        }
        return t;
    }

    u64 next() { return rng_(); }

private:
    std::mt19937_64 rng_;
};

// Rounds for each operation in the larger loops, not for a whole test.
constexpr int kRounds = 3000;

// ---- three-operand lane operations ------------------------------------------------------------

using Lane3Fn = void (*)(Reg128 &, const Reg128 &, const Reg128 &);
using Ref3 = std::function<Bytes(const Bytes &, const Bytes &)>;

// Ties an operation to its model. The model takes byte arrays and returns a new one, so it cannot
// be upset by registers that overlap.
struct Lane3Case {
    const char *name;
    Lane3Fn fn;
    Ref3 ref;
};

// Builds the wrapping sum or difference, with sign 1 or -1. Unsigned reading is enough, since the
// low bits come out the same either way: 0 - 1 in a byte gives 0xFF.
Ref3 wrap(int width, s64 sign) {
    return [=](const Bytes &s, const Bytes &t) {
        return lanewise(s, t, width, false, [=](s64 a, s64 b, int) { return a + sign * b; });
    };
}
// Reads the lanes signed, works in 64 bits and then clamps, so halfword 0x8000 minus 1 is first
// -32769 and then -32768.
Ref3 sat_signed(int width, s64 sign) {
    return [=](const Bytes &s, const Bytes &t) {
        return lanewise(s, t, width, true,
                        [=](s64 a, s64 b, int) { return clamp(a + sign * b, smin(width), smax(width)); });
    };
}
// The difference of two unsigned lanes may be negative in 64 bits, and clamping turns that into 0;
// a sum stops at all ones.
Ref3 sat_unsigned(int width, s64 sign) {
    return [=](const Bytes &s, const Bytes &t) {
        return lanewise(s, t, width, false, [=](s64 a, s64 b, int) { return clamp(a + sign * b, 0, umax(width)); });
    };
}
// For operations that need only a function of two lanes. The capture is by value, as in the other
// builders, because the returned model outlives these parameters.
Ref3 lanes(int width, bool is_signed, LaneRef f) {
    return [=](const Bytes &s, const Bytes &t) { return lanewise(s, t, width, is_signed, f); };
}
// The list is parsed again at each call, which is slow but keeps the table below readable as plain
// lane names.
Ref3 perm(int width, std::string sources) {
    return [=](const Bytes &s, const Bytes &t) { return permute(s, t, width, sources); };
}

// Variable word shifts: words 0 and 2 of t by words 0 and 2 of s, each result sign-extended to 64.
Ref3 var_shift(int kind) {
    return [=](const Bytes &s, const Bytes &t) {
        Bytes r{};
        for (int k = 0; k < 2; ++k) {
            const u64 v = lane(t, 4, 2 * k);
            // Only the low five bits of the amount count, so 33 shifts by 1.
            const int n = static_cast<int>(lane(s, 4, 2 * k) % 32);
            u64 w;
            if (kind == 0) {
                w = (v << n) & 0xFFFFFFFFu;
            } else if (kind == 1) {
                w = v >> n;
            } else {
                // Shifts the sign-extended word so that copies of the sign move in, then cuts back
                // to 32 bits so that all three kinds meet the same widening step.
                w = static_cast<u64>(slane(t, 4, 2 * k) >> n) & 0xFFFFFFFFu;
            }
            // The widening follows bit 31 of the result even after a logical shift: 0x80000000
            // shifted by 0 becomes 0xFFFFFFFF80000000.
            const u64 extended = (w & 0x80000000u) != 0 ? w | 0xFFFFFFFF00000000ull : w;
            put(r, 8, k, extended);
        }
        return r;
    };
}

// To add an operation, add a row here; the test below then runs it with distinct and with shared
// registers.
std::vector<Lane3Case> lane3_cases() {
    // True is -1 so that its low bits fill a lane of any width with ones.
    const LaneRef gt = [](s64 a, s64 b, int) -> s64 { return a > b ? -1 : 0; };
    const LaneRef eq = [](s64 a, s64 b, int) -> s64 { return a == b ? -1 : 0; };
    const LaneRef mx = [](s64 a, s64 b, int) { return a > b ? a : b; };
    const LaneRef mn = [](s64 a, s64 b, int) { return a < b ? a : b; };
    // The compare and maximum rows must read lanes signed, while equality and the bitwise rows
    // work either way. In the permutations t fills the lower places, except in pcpyud, where s
    // does. padsbh subtracts in lanes 0 to 3 and adds in lanes 4 to 7.
    return {
        {"paddw", mmi::paddw, wrap(4, 1)},
        {"psubw", mmi::psubw, wrap(4, -1)},
        {"paddh", mmi::paddh, wrap(2, 1)},
        {"psubh", mmi::psubh, wrap(2, -1)},
        {"paddb", mmi::paddb, wrap(1, 1)},
        {"psubb", mmi::psubb, wrap(1, -1)},
        {"paddsw", mmi::paddsw, sat_signed(4, 1)},
        {"psubsw", mmi::psubsw, sat_signed(4, -1)},
        {"paddsh", mmi::paddsh, sat_signed(2, 1)},
        {"psubsh", mmi::psubsh, sat_signed(2, -1)},
        {"paddsb", mmi::paddsb, sat_signed(1, 1)},
        {"psubsb", mmi::psubsb, sat_signed(1, -1)},
        {"padduw", mmi::padduw, sat_unsigned(4, 1)},
        {"psubuw", mmi::psubuw, sat_unsigned(4, -1)},
        {"padduh", mmi::padduh, sat_unsigned(2, 1)},
        {"psubuh", mmi::psubuh, sat_unsigned(2, -1)},
        {"paddub", mmi::paddub, sat_unsigned(1, 1)},
        {"psubub", mmi::psubub, sat_unsigned(1, -1)},
        {"pcgtw", mmi::pcgtw, lanes(4, true, gt)},
        {"pcgth", mmi::pcgth, lanes(2, true, gt)},
        {"pcgtb", mmi::pcgtb, lanes(1, true, gt)},
        {"pceqw", mmi::pceqw, lanes(4, false, eq)},
        {"pceqh", mmi::pceqh, lanes(2, false, eq)},
        {"pceqb", mmi::pceqb, lanes(1, false, eq)},
        {"pmaxw", mmi::pmaxw, lanes(4, true, mx)},
        {"pminw", mmi::pminw, lanes(4, true, mn)},
        {"pmaxh", mmi::pmaxh, lanes(2, true, mx)},
        {"pminh", mmi::pminh, lanes(2, true, mn)},
        {"padsbh", mmi::padsbh, lanes(2, false, [](s64 a, s64 b, int i) { return i < 4 ? a - b : a + b; })},
        {"pand", mmi::pand, lanes(1, false, [](s64 a, s64 b, int) { return a & b; })},
        {"por", mmi::por, lanes(1, false, [](s64 a, s64 b, int) { return a | b; })},
        {"pxor", mmi::pxor, lanes(1, false, [](s64 a, s64 b, int) { return a ^ b; })},
        {"pnor", mmi::pnor, lanes(1, false, [](s64 a, s64 b, int) { return ~(a | b); })},
        {"pextlw", mmi::pextlw, perm(4, "t0 s0 t1 s1")},
        {"pextuw", mmi::pextuw, perm(4, "t2 s2 t3 s3")},
        {"pextlh", mmi::pextlh, perm(2, "t0 s0 t1 s1 t2 s2 t3 s3")},
        {"pextuh", mmi::pextuh, perm(2, "t4 s4 t5 s5 t6 s6 t7 s7")},
        {"pextlb", mmi::pextlb, perm(1, "t0 s0 t1 s1 t2 s2 t3 s3 t4 s4 t5 s5 t6 s6 t7 s7")},
        {"pextub", mmi::pextub, perm(1, "t8 s8 t9 s9 t10 s10 t11 s11 t12 s12 t13 s13 t14 s14 t15 s15")},
        {"ppacw", mmi::ppacw, perm(4, "t0 t2 s0 s2")},
        {"ppach", mmi::ppach, perm(2, "t0 t2 t4 t6 s0 s2 s4 s6")},
        {"ppacb", mmi::ppacb, perm(1, "t0 t2 t4 t6 t8 t10 t12 t14 s0 s2 s4 s6 s8 s10 s12 s14")},
        {"pinth", mmi::pinth, perm(2, "t0 s4 t1 s5 t2 s6 t3 s7")},
        {"pinteh", mmi::pinteh, perm(2, "t0 s0 t2 s2 t4 s4 t6 s6")},
        {"pcpyld", mmi::pcpyld, perm(8, "t0 s0")},
        {"pcpyud", mmi::pcpyud, perm(8, "s1 t1")},
        {"psllvw", mmi::psllvw, var_shift(0)},
        {"psrlvw", mmi::psrlvw, var_shift(1)},
        {"psravw", mmi::psravw, var_shift(2)},
    };
}

TEST(MmiLanes, ThreeOperandOperationsMatchReferenceAndAllowAliasing) {
    for (const Lane3Case &c : lane3_cases()) {
        // Created anew with the same seed for each operation, so adding or moving a row does not
        // change the operands of the others.
        Inputs in(0x5EED0001);
        for (int round = 0; round < kRounds; ++round) {
            const Bytes s = in.reg();
            const Bytes t = in.partner(s);
            // Computed from the byte copies before any call, so an operation that overwrites its
            // sources cannot spoil the expected value.
            const Bytes want = c.ref(s, t);
            const Reg128 rs = reg_of(s);
            const Reg128 rt = reg_of(t);

            // The destination starts with arbitrary contents, so a lane that the operation forgets
            // to write shows up as a mismatch.
            Reg128 d = reg_of(in.reg());
            c.fn(d, rs, rt);
            ASSERT_EQ(bytes_of(d), want) << c.name << " round " << round;

            Reg128 as = rs;  // d is s
            // An operation that writes a lane of d before it has read all it needs from s fails
            // here, though it passes with separate registers.
            c.fn(as, as, rt);
            ASSERT_EQ(bytes_of(as), want) << c.name << " with d = s, round " << round;

            Reg128 at = rt;  // d is t
            c.fn(at, rs, at);
            ASSERT_EQ(bytes_of(at), want) << c.name << " with d = t, round " << round;

            Reg128 all = rs;  // d, s and t one register
            // With one register in all three places both sources are s, so the expected value is
            // computed anew from s and s.
            c.fn(all, all, all);
            ASSERT_EQ(bytes_of(all), c.ref(s, s)) << c.name << " with d = s = t, round " << round;
        }
    }
}

// ---- unary operations ---------------------------------------------------------------------

using Lane2Fn = void (*)(Reg128 &, const Reg128 &);
using Ref2 = std::function<Bytes(const Bytes &)>;

// The same pairing as Lane3Case for operations with a single source.
struct Lane2Case {
    const char *name;
    Lane2Fn fn;
    Ref2 ref;
};

// The source is passed in both places of permute, so the lists need only the t names.
Ref2 uperm(int width, std::string sources) {
    return [=](const Bytes &t) { return permute(t, t, width, sources); };
}

Ref2 absolute(int width) {
    return [=](const Bytes &t) {
        // The negation is done in 64 bits, where -(-2^31) is 2^31; the clamp then brings it down
        // to 2^31 - 1, as pabsw does.
        return lanewise(t, t, width, true, [=](s64 a, s64, int) { return clamp(a < 0 ? -a : a, 0, smax(width)); });
    };
}

// Source bit of each of the 16 colour bits once expanded: five bits per channel at the top of a
// byte, the alpha bit at the top of the word.
int expanded_bit(int bit) { return bit == 15 ? 31 : (bit / 5) * 8 + 3 + bit % 5; }

// Bits 16 to 31 of the input are ignored and the low three bits of each byte stay zero. Thus
// 0x7FFF expands to 0x00F8F8F8, and 0xFFFF to 0x80F8F8F8.
u32 expand5(u32 x) {
    u32 out = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if (((x >> bit) & 1) != 0) out |= 1u << expanded_bit(bit);
    }
    return out;
}

// Uses the same bit map in the other direction, so bits of the source that have no place in the
// map are dropped: a channel byte 0xFF gives 0x1F.
u32 pack5(u32 x) {
    u32 out = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if (((x >> expanded_bit(bit)) & 1) != 0) out |= 1u << bit;
    }
    return out;
}

// Applies a function of one 32-bit word to the four words separately, with no carry or exchange
// between them.
Ref2 per_word(u32 (*f)(u32)) {
    return [=](const Bytes &t) {
        Bytes r{};
        for (int i = 0; i < 4; ++i) put(r, 4, i, f(static_cast<u32>(lane(t, 4, i))));
        return r;
    };
}

// In the halfword lists the first four entries name lanes 0 to 3 and the last four name lanes 4 to
// 7, so these operations never move data across the middle of the register.
std::vector<Lane2Case> lane2_cases() {
    return {
        {"pabsw", mmi::pabsw, absolute(4)},
        {"pabsh", mmi::pabsh, absolute(2)},
        {"pcpyh", mmi::pcpyh, uperm(2, "t0 t0 t0 t0 t4 t4 t4 t4")},
        {"pexch", mmi::pexch, uperm(2, "t0 t2 t1 t3 t4 t6 t5 t7")},
        {"pexeh", mmi::pexeh, uperm(2, "t2 t1 t0 t3 t6 t5 t4 t7")},
        {"prevh", mmi::prevh, uperm(2, "t3 t2 t1 t0 t7 t6 t5 t4")},
        {"pexcw", mmi::pexcw, uperm(4, "t0 t2 t1 t3")},
        {"pexew", mmi::pexew, uperm(4, "t2 t1 t0 t3")},
        {"prot3w", mmi::prot3w, uperm(4, "t1 t2 t0 t3")},
        {"pext5", mmi::pext5, per_word(expand5)},
        {"ppac5", mmi::ppac5, per_word(pack5)},
    };
}

// Each operation runs twice per round, into a register filled with other data and in place on its
// own source.
TEST(MmiLanes, UnaryOperationsMatchReferenceAndAllowAliasing) {
    for (const Lane2Case &c : lane2_cases()) {
        Inputs in(0x5EED0002);
        for (int round = 0; round < kRounds; ++round) {
            const Bytes t = in.reg();
            const Bytes want = c.ref(t);
            Reg128 d = reg_of(in.reg());
            c.fn(d, reg_of(t));
            ASSERT_EQ(bytes_of(d), want) << c.name << " round " << round;
            Reg128 same = reg_of(t);
            // In-place use is the hard case for the exchanges: a lane that has been overwritten
            // may still be needed elsewhere.
            c.fn(same, same);
            ASSERT_EQ(bytes_of(same), want) << c.name << " with d = t, round " << round;
        }
    }
}

TEST(MmiLanes, ColourPackingRoundTrips) {
    // Expanding and packing again returns the low halfword of every word.
    Inputs in(0x5EED0003);
    for (int round = 0; round < 200; ++round) {
        const Reg128 t = reg_of(in.reg());
        Reg128 d;
        mmi::pext5(d, t);
        // Runs in place on the expanded value. The result should be the low halfword with zeros
        // above it, since the expansion carried no more than 16 bits of each word.
        mmi::ppac5(d, d);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(d.w[i], t.w[i] & 0xFFFFu);
    }
}

// ---- shifts by an amount ------------------------------------------------------------------

TEST(MmiLanes, ShiftsByAmountMatchReferenceForEveryAmount) {
    // Local to this test because these functions take the amount as a number and not as a
    // register.
    struct Shift {
        const char *name;
        void (*fn)(Reg128 &, const Reg128 &, u32);
        // Lane size in bytes; it fixes both how the operand is split and how many bits of the
        // amount count.
        int width;
        int kind;  // 0 left, 1 logical right, 2 arithmetic right
    };
    const Shift shifts[] = {
        {"psllh", mmi::psllh, 2, 0}, {"psrlh", mmi::psrlh, 2, 1}, {"psrah", mmi::psrah, 2, 2},
        {"psllw", mmi::psllw, 4, 0}, {"psrlw", mmi::psrlw, 4, 1}, {"psraw", mmi::psraw, 4, 2},
    };
    Inputs in(0x5EED0004);
    for (const Shift &sh : shifts) {
        for (int round = 0; round < 100; ++round) {
            const Bytes t = in.reg();
            // Goes up to 31 for halfwords too, so amounts above the lane size are tested: 17 has
            // to act as 1.
            for (u32 sa = 0; sa < 32; ++sa) {
                const int n = static_cast<int>(sa % (8 * sh.width));  // only the bits that fit the lane count
                // Signed reading only for kind 2, so that one right shift in the model serves both
                // the logical and the arithmetic form.
                const Bytes want = lanewise(t, t, sh.width, sh.kind == 2, [&](s64 a, s64, int) -> s64 {
                    // The shifted value may reach above the lane; put cuts it off when the lane is
                    // stored.
                    if (sh.kind == 0) return a << n;
                    return a >> n;  // a logical lane was read unsigned, an arithmetic one signed
                });
                Reg128 d = reg_of(in.reg());
                sh.fn(d, reg_of(t), sa);
                ASSERT_EQ(bytes_of(d), want) << sh.name << " by " << sa;
                Reg128 same = reg_of(t);
                sh.fn(same, same, sa);
                ASSERT_EQ(bytes_of(same), want) << sh.name << " with d = t, by " << sa;
            }
        }
    }
}

// ---- plzcw and qfsrv -----------------------------------------------------------------------

u32 ref_sign_bits(u32 x) {
    // Counts the bits below bit 31 that equal it, and does not count bit 31 itself. So 0 gives 31,
    // 1 gives 30 and 0x80000000 gives 0.
    const u32 top = x >> 31;
    u32 n = 0;
    for (int bit = 30; bit >= 0 && ((x >> bit) & 1) == top; --bit) ++n;
    return n;
}

TEST(MmiLanes, PlzcwMatchesReferenceAndKeepsUpperWords) {
    Inputs in(0x5EED0005);
    for (int round = 0; round < kRounds; ++round) {
        const Bytes s = in.reg();
        const Bytes old = in.reg();
        // Starts from the old destination because just words 0 and 1 are written; the upper half
        // must come through unchanged.
        Bytes want = old;
        put(want, 4, 0, ref_sign_bits(static_cast<u32>(lane(s, 4, 0))));
        put(want, 4, 1, ref_sign_bits(static_cast<u32>(lane(s, 4, 1))));
        Reg128 d = reg_of(old);
        mmi::plzcw(d, reg_of(s));
        ASSERT_EQ(bytes_of(d), want);

        // When source and destination are one register, the words that stay are those of s, so the
        // expected value begins from s instead.
        Bytes want_same = s;
        put(want_same, 4, 0, ref_sign_bits(static_cast<u32>(lane(s, 4, 0))));
        put(want_same, 4, 1, ref_sign_bits(static_cast<u32>(lane(s, 4, 1))));
        Reg128 same = reg_of(s);
        mmi::plzcw(same, same);
        ASSERT_EQ(bytes_of(same), want_same);
    }
}

TEST(MmiLanes, QfsrvMatchesReferenceForEveryAmount) {
    Inputs in(0x5EED0006);
    for (int round = 0; round < 200; ++round) {
        const Bytes s = in.reg();
        const Bytes t = in.reg();
        // The two operands laid end to end with t in the lower half. The result is a window of 16
        // bytes that starts at the shift amount.
        u8 both[32];
        for (int i = 0; i < 16; ++i) {
            both[i] = t[i];
            both[16 + i] = s[i];
        }
        // Runs over four times the useful range, which shows that bits 4 and 5 of the amount have
        // no effect.
        for (u32 sa = 0; sa < 64; ++sa) {
            Bytes want;
            // The highest index is 15 + 15 = 30, inside the 32 bytes. For an amount of 3 the
            // window holds bytes 3 to 15 of t, then bytes 0 to 2 of s.
            for (int i = 0; i < 16; ++i) want[i] = both[sa % 16 + i];
            Reg128 d = reg_of(in.reg());
            mmi::qfsrv(d, reg_of(s), reg_of(t), sa);
            ASSERT_EQ(bytes_of(d), want) << sa;
            Reg128 as = reg_of(s);
            mmi::qfsrv(as, as, reg_of(t), sa);
            ASSERT_EQ(bytes_of(as), want) << "d = s, " << sa;
            Reg128 at = reg_of(t);
            mmi::qfsrv(at, reg_of(s), at, sa);
            ASSERT_EQ(bytes_of(at), want) << "d = t, " << sa;
        }
    }
}

// ---- HI and LO ----------------------------------------------------------------------------

// HI and LO as two byte arrays, with the reference operations on them.
struct HiLo {
    Bytes hi;
    Bytes lo;
    // Lets one ASSERT_EQ compare both registers in full, so a change in a half that should have
    // been left alone is caught too.
    bool operator==(const HiLo &) const = default;
};

HiLo hilo_of(const Cpu &c) { return {bytes_of(c.hi), bytes_of(c.lo)}; }

// Replaces only HI and LO. The rest of the record keeps whatever earlier calls left in it.
void load(Cpu &c, const HiLo &m) {
    c.hi = reg_of(m.hi);
    c.lo = reg_of(m.lo);
}

// A 32-bit value into doubleword `pipe`, sign-extended.
void put_half(Bytes &reg, int pipe, u32 v) {
    // Each pipe owns one doubleword: pipe 0 has words 0 and 1, pipe 1 has words 2 and 3. The value
    // goes in the even word and copies of its sign in the odd one.
    put(reg, 4, 2 * pipe, v);
    put(reg, 4, 2 * pipe + 1, (v & 0x80000000u) != 0 ? 0xFFFFFFFFu : 0u);
}

// Splits a 64-bit result: the low half goes to LO and the high half to HI, each sign-extended on
// its own, so LO's upper word repeats bit 31 and not the true high half.
void ref_set(HiLo &m, int pipe, u64 v) {
    put_half(m.lo, pipe, static_cast<u32>(v));
    put_half(m.hi, pipe, static_cast<u32>(v >> 32));
}

// Joins the even words alone. The odd words are sign copies or leftovers and must not enter the
// sum.
u64 ref_acc(const HiLo &m, int pipe) { return (lane(m.hi, 4, 2 * pipe) << 32) | lane(m.lo, 4, 2 * pipe); }

s64 sext(u32 v) { return static_cast<s32>(v); }

// Division by zero has a fixed outcome: the quotient is -1 for a dividend of 0 or more and 1 for a
// negative one, and the remainder is the dividend. Both operands are widened before dividing.
void ref_div(HiLo &m, int pipe, u32 s, u32 t) {
    const s64 n = sext(s);
    const s64 d = sext(t);
    // In 64 bits -2^31 / -1 is just 2^31, whose low word is the console's -2^31.
    const s64 q = d == 0 ? (n < 0 ? 1 : -1) : n / d;
    const s64 r = d == 0 ? n : n % d;
    put_half(m.lo, pipe, static_cast<u32>(q));
    put_half(m.hi, pipe, static_cast<u32>(r));
}

// With a zero divisor the quotient is all ones and the remainder is the dividend. put_half still
// sign-extends both, though the division itself is unsigned.
void ref_divu(HiLo &m, int pipe, u32 s, u32 t) {
    put_half(m.lo, pipe, t == 0 ? 0xFFFFFFFFu : s / t);
    put_half(m.hi, pipe, t == 0 ? s : s % t);
}

TEST(MmiPipes, MultiplyAndDivideMatchReferenceOnTheirPipeOnly) {
    struct Op {
        const char *name;
        // Takes the pipe number and plain 32-bit operands; the results go into HI and LO of the
        // Cpu.
        void (*fn)(Cpu &, int, u32, u32);
        std::function<void(HiLo &, int, u32, u32)> ref;
    };
    // The accumulating models add as unsigned 64-bit numbers so that a sum past the range wraps,
    // which would be undefined in signed arithmetic.
    const Op ops[] = {
        {"mult", mmi::mult, [](HiLo &m, int p, u32 s, u32 t) { ref_set(m, p, static_cast<u64>(sext(s) * sext(t))); }},
        {"multu", mmi::multu, [](HiLo &m, int p, u32 s, u32 t) { ref_set(m, p, u64{s} * u64{t}); }},
        {"madd", mmi::madd,
         [](HiLo &m, int p, u32 s, u32 t) { ref_set(m, p, ref_acc(m, p) + static_cast<u64>(sext(s) * sext(t))); }},
        {"maddu", mmi::maddu, [](HiLo &m, int p, u32 s, u32 t) { ref_set(m, p, ref_acc(m, p) + u64{s} * u64{t}); }},
        {"div", mmi::div, ref_div},
        {"divu", mmi::divu, ref_divu},
    };
    Inputs in(0x5EED0007);
    static Cpu c;  // a large record: kept out of the stack
    for (const Op &op : ops) {
        for (int round = 0; round < kRounds; ++round) {
            const HiLo before{in.reg(), in.reg()};
            const u32 s = in.word();
            const u32 t = in.word();
            // Alternates between the pipes, so each operation runs 1500 times on either one.
            const int pipe = round & 1;
            HiLo want = before;
            op.ref(want, pipe, s, t);
            // HI and LO are loaded with random data in both pipes, which gives the accumulating
            // operations a start value and makes a write to the wrong pipe visible.
            load(c, before);
            op.fn(c, pipe, s, t);
            ASSERT_EQ(hilo_of(c), want) << op.name << " pipe " << pipe << " of " << s << ", " << t;
        }
    }
}

// The parallel operations: reference on HiLo and byte registers, checked with d distinct from the
// sources and with d equal to each source.
struct ParallelCase {
    // A std::string because some names are put together at run time, as for the pmulth modes.
    std::string name;
    std::function<void(Cpu &, Reg128 &, const Reg128 &, const Reg128 &)> fn;
    // Changes the HiLo it is given into the expected one and returns the value expected in d.
    std::function<Bytes(HiLo &, const Bytes &, const Bytes &)> ref;  // the d it expects
    // False for the divisions, which have no destination register; their model returns an empty
    // array that is not compared.
    bool writes_d;
};

s64 sh(const Bytes &b, int i) { return slane(b, 2, i); }

std::vector<ParallelCase> parallel_cases() {
    std::vector<ParallelCase> v;
    // Pipe k multiplies word 2k of both sources. d receives the unbroken 64-bit product, while LO
    // and HI hold its halves, each sign-extended.
    v.push_back({"pmultw", mmi::pmultw,
                 [](HiLo &m, const Bytes &s, const Bytes &t) {
                     Bytes d{};
                     for (int k = 0; k < 2; ++k) {
                         const s64 p = slane(s, 4, 2 * k) * slane(t, 4, 2 * k);
                         ref_set(m, k, static_cast<u64>(p));
                         put(d, 8, k, static_cast<u64>(p));
                     }
                     return d;
                 },
                 true});
    v.push_back({"pmultuw", mmi::pmultuw,
                 [](HiLo &m, const Bytes &s, const Bytes &t) {
                     Bytes d{};
                     for (int k = 0; k < 2; ++k) {
                         // The largest product, (2^32 - 1) squared, still fits 64 unsigned bits.
                         const u64 p = lane(s, 4, 2 * k) * lane(t, 4, 2 * k);
                         ref_set(m, k, p);
                         put(d, 8, k, p);
                     }
                     return d;
                 },
                 true});
    // The flag is captured by value, so each of the two table entries keeps its own setting after
    // the loop has ended.
    for (bool subtract : {false, true}) {
        v.push_back({subtract ? "pmaddw subtract" : "pmaddw",
                     [=](Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { mmi::pmaddw(c, d, s, t, subtract); },
                     [=](HiLo &m, const Bytes &s, const Bytes &t) {
                         Bytes d{};
                         u64 acc[2];
                         for (int k = 0; k < 2; ++k) {
                             const u64 p = static_cast<u64>(slane(s, 4, 2 * k) * slane(t, 4, 2 * k));
                             // Subtracts the product from the accumulator, not the other way
                             // round, modulo 2^64.
                             acc[k] = subtract ? ref_acc(m, k) - p : ref_acc(m, k) + p;
                         }
                         for (int k = 0; k < 2; ++k) {
                             ref_set(m, k, acc[k]);
                             put(d, 8, k, acc[k]);
                         }
                         return d;
                     },
                     true});
    }
    v.push_back({"pmadduw", mmi::pmadduw,
                 [](HiLo &m, const Bytes &s, const Bytes &t) {
                     Bytes d{};
                     u64 acc[2];
                     // Both sums are formed before anything is written back, so neither can see
                     // the other's result.
                     for (int k = 0; k < 2; ++k) acc[k] = ref_acc(m, k) + lane(s, 4, 2 * k) * lane(t, 4, 2 * k);
                     for (int k = 0; k < 2; ++k) {
                         ref_set(m, k, acc[k]);
                         put(d, 8, k, acc[k]);
                     }
                     return d;
                 },
                 true});
    // The wrapper takes d to fit the common signature and ignores it, because pdivw writes only HI
    // and LO.
    v.push_back({"pdivw", [](Cpu &c, Reg128 &, const Reg128 &s, const Reg128 &t) { mmi::pdivw(c, s, t); },
                 [](HiLo &m, const Bytes &s, const Bytes &t) {
                     for (int k = 0; k < 2; ++k) {
                         ref_div(m, k, static_cast<u32>(lane(s, 4, 2 * k)), static_cast<u32>(lane(t, 4, 2 * k)));
                     }
                     return Bytes{};
                 },
                 false});
    v.push_back({"pdivuw", [](Cpu &c, Reg128 &, const Reg128 &s, const Reg128 &t) { mmi::pdivuw(c, s, t); },
                 [](HiLo &m, const Bytes &s, const Bytes &t) {
                     for (int k = 0; k < 2; ++k) {
                         ref_divu(m, k, static_cast<u32>(lane(s, 4, 2 * k)), static_cast<u32>(lane(t, 4, 2 * k)));
                     }
                     return Bytes{};
                 },
                 false});
    v.push_back({"pdivbw", [](Cpu &c, Reg128 &, const Reg128 &s, const Reg128 &t) { mmi::pdivbw(c, s, t); },
                 [](HiLo &m, const Bytes &s, const Bytes &t) {
                     // One divisor for all four words: halfword 0 of t, read as signed. The rest
                     // of t has no influence.
                     const s64 d = sh(t, 0);
                     for (int i = 0; i < 4; ++i) {
                         const s64 n = slane(s, 4, i);
                         const s64 q = d == 0 ? (n < 0 ? 1 : -1) : n / d;
                         // The remainder is smaller in magnitude than a 16-bit divisor, so it fits
                         // 16 bits and the cast keeps its value. With a zero divisor the full
                         // 32-bit dividend stays instead.
                         const s64 r = d == 0 ? n : static_cast<s16>(n % d);
                         put(m.lo, 4, i, static_cast<u64>(q));
                         put(m.hi, 4, i, static_cast<u64>(r));
                     }
                     return Bytes{};
                 },
                 false});
    // Mode 0 stores the products, 1 adds them to the old words and 2 subtracts them from the old
    // words.
    for (u32 mode : {0u, 1u, 2u}) {
        v.push_back({"pmulth mode " + std::to_string(mode),
                     [=](Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { mmi::pmulth(c, d, s, t, mode); },
                     [=](HiLo &m, const Bytes &s, const Bytes &t) {
                         for (int i = 0; i < 8; ++i) {
                             // Lanes 2, 3, 6, 7 go to HI; within each, lanes 0-1 and 4-5 to words 0-1 and 2-3.
                             Bytes &reg = (i & 2) != 0 ? m.hi : m.lo;
                             // Lane 5 has bit 1 clear, so it goes to LO, word 1 + 2 = 3; lane 6
                             // has it set and goes to HI, word 0 + 2 = 2.
                             const int word = (i & 1) + ((i & 4) != 0 ? 2 : 0);
                             const u64 p = static_cast<u64>(sh(s, i) * sh(t, i));
                             const u64 old = lane(reg, 4, word);
                             // Works on 32-bit words without saturation: put keeps the low half,
                             // so a sum past the range wraps and no carry reaches the next word.
                             put(reg, 4, word, mode == 0 ? p : (mode == 1 ? old + p : old - p));
                         }
                         Bytes d{};
                         // d collects the even words of LO and HI in turn, which are the results
                         // of lanes 0, 2, 4 and 6. Those of the odd lanes can be read only from HI
                         // and LO.
                         put(d, 4, 0, lane(m.lo, 4, 0));
                         put(d, 4, 1, lane(m.hi, 4, 0));
                         put(d, 4, 2, lane(m.lo, 4, 2));
                         put(d, 4, 3, lane(m.hi, 4, 2));
                         return d;
                     },
                     true});
    }
    for (bool subtract : {false, true}) {
        v.push_back({subtract ? "phmadh subtract" : "phmadh",
                     [=](Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { mmi::phmadh(c, d, s, t, subtract); },
                     [=](HiLo &m, const Bytes &s, const Bytes &t) {
                         // Each pair of neighbouring lanes gives one sum. Pairs 0 and 2 go to LO
                         // and pairs 1 and 3 to HI, and pair / 2 picks the doubleword.
                         for (int pair = 0; pair < 4; ++pair) {
                             const u64 first = static_cast<u64>(sh(s, 2 * pair) * sh(t, 2 * pair));
                             const u64 second = static_cast<u64>(sh(s, 2 * pair + 1) * sh(t, 2 * pair + 1));
                             Bytes &reg = pair % 2 == 0 ? m.lo : m.hi;
                             const int dw = pair / 2;
                             // When subtracting, the even lane's product is taken from the odd
                             // lane's: products 10 and 21 give 11.
                             put(reg, 4, 2 * dw, subtract ? second - first : second + first);
                             // The word above the sum keeps the second product, with its bits
                             // inverted when subtracting. It is no sign extension, so the
                             // doubleword must not be read as one number.
                             put(reg, 4, 2 * dw + 1, subtract ? ~second : second);
                         }
                         Bytes d{};
                         put(d, 4, 0, lane(m.lo, 4, 0));
                         put(d, 4, 1, lane(m.hi, 4, 0));
                         put(d, 4, 2, lane(m.lo, 4, 2));
                         put(d, 4, 3, lane(m.hi, 4, 2));
                         return d;
                     },
                     true});
    }
    return v;
}

TEST(MmiPipes, ParallelMultiplyAndDivideMatchReferenceAndAllowAliasing) {
    static Cpu c;
    for (const ParallelCase &pc : parallel_cases()) {
        Inputs in(0x5EED0008);
        for (int round = 0; round < kRounds; ++round) {
            const HiLo before{in.reg(), in.reg()};
            const Bytes s = in.reg();
            const Bytes t = in.partner(s);
            HiLo want = before;
            // The model changes want in place, which is why it was copied from before first;
            // before is still needed to reload the Cpu.
            const Bytes want_d = pc.ref(want, s, t);

            // 0 uses a separate destination, 1 writes over s and 2 writes over t. All three must
            // leave the same HI, LO and result.
            for (int alias = 0; alias < 3; ++alias) {
                const Bytes d_before = in.reg();
                Reg128 rd = reg_of(d_before);
                Reg128 rs = reg_of(s);
                Reg128 rt = reg_of(t);
                // Needed on each pass, since the previous call has changed HI and LO and the
                // accumulating forms would go on from there.
                load(c, before);
                if (alias == 0) pc.fn(c, rd, rs, rt);
                if (alias == 1) pc.fn(c, rs, rs, rt);
                if (alias == 2) pc.fn(c, rt, rs, rt);
                // Picks the register that served as destination in this pass.
                const Reg128 &out = alias == 0 ? rd : (alias == 1 ? rs : rt);
                ASSERT_EQ(hilo_of(c), want) << pc.name << " alias " << alias << " round " << round;
                if (pc.writes_d) {
                    ASSERT_EQ(bytes_of(out), want_d) << pc.name << " alias " << alias << " round " << round;
                } else {
                    ASSERT_EQ(bytes_of(rd), d_before) << pc.name;
                }
            }
        }
    }
}

s64 ref_sat(s64 v, int width) { return clamp(v, smin(width), smax(width)); }

// Modes 0 and 1 gather even or odd words, 2 saturates 64 bits to 32, 3 packs halfwords and the
// default saturates words to halfwords. HI and LO are only read.
Bytes ref_pmfhl(const HiLo &m, u32 mode) {
    Bytes d{};
    auto w = [](const Bytes &r, int i) { return lane(r, 4, i); };
    switch (mode) {
        case 0:
            for (int k = 0; k < 2; ++k) {
                put(d, 4, 2 * k, w(m.lo, 2 * k));
                put(d, 4, 2 * k + 1, w(m.hi, 2 * k));
            }
            break;
        case 1:
            for (int k = 0; k < 2; ++k) {
                // Takes the odd words, which the multiply functions fill with sign copies but
                // pmulth and phmadh fill with results of their own.
                put(d, 4, 2 * k, w(m.lo, 2 * k + 1));
                put(d, 4, 2 * k + 1, w(m.hi, 2 * k + 1));
            }
            break;
        case 2:
            for (int k = 0; k < 2; ++k) {
                // Joins HI and LO into one signed 64-bit number first, as saturating them
                // separately would lose the link between the halves. The limited value is then
                // stored across the full doubleword, sign included.
                const s64 v = static_cast<s64>((w(m.hi, 2 * k) << 32) | w(m.lo, 2 * k));
                put(d, 8, k, static_cast<u64>(ref_sat(v, 4)));
            }
            break;
        case 3:
            // Halfwords 0 and 2 of each doubleword, LO's before HI's.
            for (int k = 0; k < 2; ++k) {
                put(d, 2, 4 * k + 0, lane(m.lo, 2, 4 * k));
                put(d, 2, 4 * k + 1, lane(m.lo, 2, 4 * k + 2));
                put(d, 2, 4 * k + 2, lane(m.hi, 2, 4 * k));
                put(d, 2, 4 * k + 3, lane(m.hi, 2, 4 * k + 2));
            }
            break;
        default:
            for (int k = 0; k < 2; ++k) {
                // The two words of LO come first, then those of HI, within each doubleword. Each
                // is limited to 16 bits, so 40000 would become 32767.
                put(d, 2, 4 * k + 0, static_cast<u64>(ref_sat(slane(m.lo, 4, 2 * k), 2)));
                put(d, 2, 4 * k + 1, static_cast<u64>(ref_sat(slane(m.lo, 4, 2 * k + 1), 2)));
                put(d, 2, 4 * k + 2, static_cast<u64>(ref_sat(slane(m.hi, 4, 2 * k), 2)));
                put(d, 2, 4 * k + 3, static_cast<u64>(ref_sat(slane(m.hi, 4, 2 * k + 1), 2)));
            }
            break;
    }
    return d;
}

TEST(MmiPipes, PmfhlAndPmthlMatchReference) {
    static Cpu c;
    Inputs in(0x5EED0009);
    for (int round = 0; round < kRounds; ++round) {
        const HiLo m{in.reg(), in.reg()};
        // Goes past the last distinct mode: 5, 6 and 7 have to give the same result as 4.
        for (u32 mode = 0; mode < 8; ++mode) {
            load(c, m);
            Reg128 d = reg_of(in.reg());
            mmi::pmfhl(c, d, mode);
            ASSERT_EQ(bytes_of(d), ref_pmfhl(m, mode)) << "mode " << mode;
            // Reading must not disturb the source registers, whatever the mode.
            ASSERT_EQ(hilo_of(c), m);
        }
        const Bytes s = in.reg();
        // The odd words of HI and LO keep their old contents, so the expected value starts from m
        // and replaces just the even ones.
        HiLo want = m;
        put(want.lo, 4, 0, lane(s, 4, 0));
        put(want.hi, 4, 0, lane(s, 4, 1));
        put(want.lo, 4, 2, lane(s, 4, 2));
        put(want.hi, 4, 2, lane(s, 4, 3));
        load(c, m);
        mmi::pmthl(c, reg_of(s));
        ASSERT_EQ(hilo_of(c), want);
    }
}

// ---- the console's edge cases -------------------------------------------------------------

Reg128 words(u32 w0, u32 w1 = 0, u32 w2 = 0, u32 w3 = 0) {
    // Word 0 is the lowest. Words left out are zero, so the tests below can give just the lanes
    // they care about.
    Reg128 r;
    r.w[0] = w0;
    r.w[1] = w1;
    r.w[2] = w2;
    r.w[3] = w3;
    return r;
}

// Each call steps just over a limit in lane 0, in most cases by one, and must stay on it rather
// than wrap.
TEST(MmiEdge, SaturationStopsAtTheLaneLimits) {
    Reg128 d;
    mmi::paddsw(d, words(0x7FFFFFFF), words(1));
    EXPECT_EQ(d.w[0], 0x7FFFFFFFu);
    // 0x8000 is the lowest signed halfword, -32768; one less would wrap to 32767.
    mmi::psubsh(d, words(0x8000), words(1));
    EXPECT_EQ(d.h[0], 0x8000u);
    mmi::psubuw(d, words(1), words(2));
    EXPECT_EQ(d.w[0], 0u);
    mmi::paddub(d, words(0xFF), words(1));
    EXPECT_EQ(d.b[0], 0xFFu);
    // The negative limit has no positive twin in 32 bits, so its absolute value stops one short.
    mmi::pabsw(d, words(0x80000000));
    EXPECT_EQ(d.w[0], 0x7FFFFFFFu);
    mmi::pabsh(d, words(0x8000));
    EXPECT_EQ(d.h[0], 0x7FFFu);
    // The two scalar helpers are checked on their own, with one value above the range and one
    // below it.
    EXPECT_EQ(mmi::sat32(s64{1} << 40), 0x7FFFFFFF);
    EXPECT_EQ(mmi::sat16(-40000), -32768);
}

TEST(MmiEdge, LeadingSignBits) {
    // Both signs are covered: all zeros and all ones give 31. In 0xFFFF0000 the 15 bits under the
    // top one match it.
    const std::pair<u32, u32> rows[] = {{0, 31},         {0xFFFFFFFF, 31}, {1, 30},
                                        {0x80000000, 0}, {0x7FFFFFFF, 0},  {0xFFFF0000, 15}};
    for (auto [x, n] : rows) EXPECT_EQ(mmi::leading_sign_bits(x), n) << std::hex << x;
}

TEST(MmiEdge, QfsrvAmounts) {
    // The bytes of s have equal digits and those of t count from 00 to 0F, so the origin of each
    // byte in the result can be read off directly.
    const Reg128 s = words(0x33221100, 0x77665544, 0xBBAA9988, 0xFFEEDDCC);
    const Reg128 t = words(0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C);
    Reg128 d;
    mmi::qfsrv(d, s, t, 0);
    EXPECT_EQ(bytes_of(d), bytes_of(t));
    mmi::qfsrv(d, s, t, 16);  // only the low four bits count
    EXPECT_EQ(bytes_of(d), bytes_of(t));
    // 19 acts as 3, so byte 0 of the result is byte 3 of t, and the last word spans the seam
    // between the operands.
    mmi::qfsrv(d, s, t, 19);
    EXPECT_EQ(d.w[0], 0x06050403u);  // bytes 3 to 6 of t
    EXPECT_EQ(d.w[3], 0x2211000Fu);  // the last byte of t, then the first three of s
}

TEST(MmiEdge, VariableShiftSignExtendsTheWord) {
    Reg128 d;
    // The 0xDEADBEEF words sit in places the operation must ignore. 0x40000000 shifted by 1 sets
    // bit 31, so the doubleword becomes -2^31.
    mmi::psllvw(d, words(1, 0, 33), words(0x40000000, 0xDEADBEEF, 0x40000000, 0xDEADBEEF));
    EXPECT_EQ(d.sd[0], -2147483648LL);
    EXPECT_EQ(d.sd[1], -2147483648LL);  // 33 shifts by 1
    // Covers both signs: 0x80000000 by 4 brings in ones, and 0x7FFFFFFF by 31 leaves nothing.
    mmi::psravw(d, words(4, 0, 31), words(0x80000000, 0, 0x7FFFFFFF, 0));
    EXPECT_EQ(d.sd[0], static_cast<s32>(0xF8000000));
    EXPECT_EQ(d.sd[1], 0);
}

TEST(MmiEdge, DivisionSpecialCases) {
    static Cpu c;
    // The record is static to keep it off the stack, so it is cleared explicitly before the fixed
    // values are checked.
    c = Cpu{};
    // A positive dividend over zero gives -1; the next call shows that a negative one gives 1, and
    // it uses pipe 1 so that both doublewords are seen.
    mmi::div(c, 0, 5, 0);
    EXPECT_EQ(c.lo.sd[0], -1);
    EXPECT_EQ(c.hi.sd[0], 5);
    mmi::div(c, 1, static_cast<u32>(-5), 0);
    EXPECT_EQ(c.lo.sd[1], 1);
    EXPECT_EQ(c.hi.sd[1], -5);
    // Zero counts as non-negative here, so 0 / 0 also gives -1.
    mmi::div(c, 0, 0, 0);
    EXPECT_EQ(c.lo.sd[0], -1);
    EXPECT_EQ(c.hi.sd[0], 0);
    // -2^31 / -1 does not fit 32 bits, so the quotient keeps its low word, -2^31, with no
    // remainder. A plain 32-bit division on the host may trap on these operands.
    mmi::div(c, 0, 0x80000000u, 0xFFFFFFFFu);
    EXPECT_EQ(c.lo.sd[0], -2147483648LL);
    EXPECT_EQ(c.hi.sd[0], 0);
    mmi::div(c, 0, static_cast<u32>(-7), 2);  // truncated toward zero, remainder takes the dividend's sign
    EXPECT_EQ(c.lo.sd[0], -3);
    EXPECT_EQ(c.hi.sd[0], -1);
    // The dividend ends up in HI sign-extended, although divu treats it as unsigned.
    mmi::divu(c, 0, 0x80000005u, 0);
    EXPECT_EQ(c.lo.d[0], ~0ull);
    EXPECT_EQ(c.hi.sd[0], static_cast<s32>(0x80000005u));
    mmi::divu(c, 1, 0xFFFFFFFFu, 2);
    EXPECT_EQ(c.lo.sd[1], 0x7FFFFFFF);
    EXPECT_EQ(c.hi.sd[1], 1);
}

TEST(MmiEdge, PdivbwUsesTheLowHalfwordAndSixteenBitRemainders) {
    static Cpu c;
    c = Cpu{};
    // Divisor t.h0 = 0xFFF9 is -7: the upper bits of t play no part.
    mmi::pdivbw(c, words(static_cast<u32>(-100000), 100000, 0x80000000u, 13), words(0x1234FFF9, 0xFFFFFFFF));
    // -100000 / -7 is 14285 with remainder -5, since 14285 * 7 = 99995 and the remainder follows
    // the dividend.
    EXPECT_EQ(c.lo.sw[0], 14285);
    EXPECT_EQ(c.hi.sw[0], -5);  // the remainder sign-extended from 16 bits
    EXPECT_EQ(c.lo.sw[1], -14285);
    EXPECT_EQ(c.hi.sw[1], 5);
    // The dividend is -2^31: 306783378 * 7 = 2147483646, which leaves -2.
    EXPECT_EQ(c.lo.sw[2], 306783378);
    EXPECT_EQ(c.hi.sw[2], -2);
    EXPECT_EQ(c.lo.sw[3], -1);
    EXPECT_EQ(c.hi.sw[3], 6);

    // Divisor halfword 0xFFFF is -1, so the first word repeats the overflowing division and the
    // second is simply negated.
    mmi::pdivbw(c, words(0x80000000u, 0x12345678, static_cast<u32>(-3), 0), words(0xFFFF));
    EXPECT_EQ(c.lo.sw[0], static_cast<s32>(0x80000000u));  // -2^31 / -1 wraps
    EXPECT_EQ(c.hi.sw[0], 0);
    EXPECT_EQ(c.lo.sw[1], -0x12345678);

    // The divisor word is not zero but its low halfword is, which must count as a division by
    // zero.
    mmi::pdivbw(c, words(0x12345678, static_cast<u32>(-3), 0, 7), words(0xABCD0000));
    EXPECT_EQ(c.lo.sw[0], -1);  // zero divisor: the whole dividend stays in HI
    EXPECT_EQ(c.hi.sw[0], 0x12345678);
    EXPECT_EQ(c.lo.sw[1], 1);
    EXPECT_EQ(c.hi.sw[1], -3);
    EXPECT_EQ(c.lo.sw[2], -1);
}

TEST(MmiEdge, PmfhlSaturatesAndPlzcwPmthlKeepWords) {
    static Cpu c;
    c = Cpu{};
    // In pipe 0, HI 1 and LO 0 make 2^32, one case above the 32-bit range; pipe 1 holds one just
    // below it.
    c.hi = words(1, 0, 0xFFFFFFFF, 0);
    c.lo = words(0, 0, 0x7FFFFFFF, 0);
    Reg128 d;
    mmi::pmfhl(c, d, 2);
    EXPECT_EQ(d.sd[0], 2147483647);     // 2^32 saturated
    EXPECT_EQ(d.sd[1], -2147483648LL);  // 0xFFFFFFFF7FFFFFFF is -2^31 - 1

    // Marks words 2 and 3 so that a write to them would show. In 5 the 28 bits from 30 down to 3
    // match the sign; in 0xFFFFFFF0 the 27 from 30 down to 4 do.
    Reg128 keep = words(0, 0, 0xAAAAAAAA, 0xBBBBBBBB);
    mmi::plzcw(keep, words(5, 0xFFFFFFF0));
    EXPECT_EQ(keep.w[0], 28u);
    EXPECT_EQ(keep.w[1], 27u);
    EXPECT_EQ(keep.w[2], 0xAAAAAAAAu);
    EXPECT_EQ(keep.w[3], 0xBBBBBBBBu);

    c.hi = words(1, 2, 3, 4);
    c.lo = words(5, 6, 7, 8);
    // Words 0 and 2 of the source go to LO and words 1 and 3 to HI. The old 6, 8, 2 and 4 in the
    // odd places remain.
    mmi::pmthl(c, words(10, 11, 12, 13));
    EXPECT_EQ(bytes_of(c.lo), bytes_of(words(10, 6, 12, 8)));
    EXPECT_EQ(bytes_of(c.hi), bytes_of(words(11, 2, 13, 4)));
}

TEST(MmiEdge, HorizontalMultiplyAddKeepsTheConsolesHighWords) {
    static Cpu c;
    c = Cpu{};
    Reg128 s;
    Reg128 t;
    // The values differ from lane to lane, so a product sent to the wrong register or word changes
    // an expected number.
    const s16 sv[8] = {2, 3, -4, 5, 100, -200, 300, 400};
    const s16 tv[8] = {5, 7, 6, 8, 10, 20, -30, 40};
    for (int i = 0; i < 8; ++i) {
        s.sh[i] = sv[i];
        t.sh[i] = tv[i];
    }
    // Products: 10, 21, -24, 40, 1000, -4000, -9000, 16000.
    Reg128 d;
    mmi::phmadh(c, d, s, t, false);
    // LO gets 10 + 21 = 31 and 1000 - 4000 = -3000, each with the second product of its pair in
    // the word above.
    EXPECT_EQ(bytes_of(c.lo), bytes_of(words(31, 21, static_cast<u32>(-3000), static_cast<u32>(-4000))));
    EXPECT_EQ(bytes_of(c.hi), bytes_of(words(16, 40, 7000, 16000)));
    EXPECT_EQ(bytes_of(d), bytes_of(words(31, 16, static_cast<u32>(-3000), 7000)));

    mmi::phmadh(c, d, s, t, true);  // the difference p[k+1] - p[k], and the high word inverted
    // The differences are 21 - 10 = 11 and -4000 - 1000 = -5000. The earlier contents of LO do not
    // enter, since phmadh stores and does not accumulate.
    EXPECT_EQ(bytes_of(c.lo), bytes_of(words(11, ~21u, static_cast<u32>(-5000), ~static_cast<u32>(-4000))));
    EXPECT_EQ(bytes_of(c.hi), bytes_of(words(64, ~40u, 25000, ~16000u)));
    EXPECT_EQ(bytes_of(d), bytes_of(words(11, 64, static_cast<u32>(-5000), 25000)));

    // The largest products wrap in 32 bits without trouble: 2 * (-32768 * -32768) = 2^31.
    for (int i = 0; i < 8; ++i) s.sh[i] = t.sh[i] = -32768;
    mmi::phmadh(c, d, s, t, false);
    // Each product is 2^30, so the sum just exceeds the signed range and reads as -2^31 rather
    // than being saturated.
    EXPECT_EQ(d.w[0], 0x80000000u);
}

TEST(MmiEdge, PmulthModes) {
    static Cpu c;
    c = Cpu{};
    Reg128 s;
    Reg128 t;
    // Lane i gives the product 10 * (i + 1), so the number itself tells which lane it came from.
    for (int i = 0; i < 8; ++i) {
        s.sh[i] = static_cast<s16>(i + 1);
        t.sh[i] = 10;
    }
    Reg128 d;
    // Mode 0 stores without reading the old contents and gives the later modes their start values.
    mmi::pmulth(c, d, s, t, 0);
    EXPECT_EQ(bytes_of(c.lo), bytes_of(words(10, 20, 50, 60)));
    EXPECT_EQ(bytes_of(c.hi), bytes_of(words(30, 40, 70, 80)));
    EXPECT_EQ(bytes_of(d), bytes_of(words(10, 30, 50, 70)));
    // Adds the same products again, so the four results in d double.
    mmi::pmulth(c, d, s, t, 1);
    EXPECT_EQ(bytes_of(d), bytes_of(words(20, 60, 100, 140)));
    // Two subtractions undo the store and the addition, which brings all eight words back to zero.
    mmi::pmulth(c, d, s, t, 2);
    mmi::pmulth(c, d, s, t, 2);
    EXPECT_EQ(bytes_of(c.lo), bytes_of(words(0, 0, 0, 0)));
    EXPECT_EQ(bytes_of(c.hi), bytes_of(words(0, 0, 0, 0)));
}

TEST(MmiEdge, PipeAccumulatorUsesLowWordsAndSignExtends) {
    static Cpu c;
    c = Cpu{};
    // The accumulator of pipe 1 is HI word 2 : LO word 2; words 3 take no part.
    c.hi = words(0, 0, 0x00000001, 0x12345678);
    c.lo = words(0, 0, 0xFFFFFFFF, 0x9ABCDEF0);
    mmi::maddu(c, 1, 1, 1);  // 0x1FFFFFFFF + 1 = 0x200000000
    // The carry out of LO must reach HI. 0x12345678 and 0x9ABCDEF0 in the odd words are replaced
    // by sign copies, here zeros.
    EXPECT_EQ(c.lo.d[1], 0u);
    EXPECT_EQ(c.hi.d[1], 2u);
    mmi::mult(c, 0, 0xFFFFFFFF, 0x80000000);  // -1 * -2^31 = 2^31
    // LO looks negative although the product is positive, because each half is extended from its
    // own bit 31. The full value has to be read back through hilo, which uses the even words.
    EXPECT_EQ(c.lo.d[0], 0xFFFFFFFF80000000ull);
    EXPECT_EQ(c.hi.d[0], 0u);
    EXPECT_EQ(mmi::hilo(c, 0), 0x80000000ull);
    // The high half 0x80000000 becomes a negative doubleword in HI, while the low half 1 stays
    // positive in LO.
    mmi::set_hilo(c, 1, 0x8000000000000001ull);
    EXPECT_EQ(c.lo.d[1], 1u);
    EXPECT_EQ(c.hi.d[1], 0xFFFFFFFF80000000ull);
    EXPECT_EQ(mmi::sext32(0x80000000u), 0xFFFFFFFF80000000ull);
}

}  // namespace
