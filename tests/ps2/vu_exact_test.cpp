// The exact vector-unit model (ps2/vu.hpp): the console's edge cases beside the fast model's
// answers, every lane operation against a scalar reference written here with plain arrays and
// loops over ps2::fp, and the MAC and status flags in all three writers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "ps2/float_reference.hpp"
#include "ps2/vu.hpp"
#include "ps2/vu_ops.hpp"

namespace {

using namespace ps2;
using namespace floatref;
using vuops::v4u;

// ---- the console's edge cases, both models ---------------------------------------------------

struct Outcome {
    u32 value;
    u32 mac;
    u32 status;
    // All three fields take part, so a row with the right value but a wrong MAC or status still
    // fails.
    bool operator==(const Outcome &) const = default;
};

// gtest finds this operator through the namespace of Outcome and prints both sides of a failed
// comparison with it. It leaves the stream in hex.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    return out << std::hex << "{value 0x" << o.value << ", mac 0x" << o.mac << ", status 0x" << o.status << "}";
}

// Everything is zero except vf0, which reads (0, 0, 0, 1.0). Lane index 3 is w, so a test that
// starts here sees clear MAC and status bits.
Vu0Regs fresh() {
    Vu0Regs v{};
    v.vf[0].w[3] = kOne;
    return v;
}

// One operation of the exact model on lane x of fresh registers: vf1.x op vf2.x into vf3.
Outcome exact_x(void (*op)(Vu0Regs &, unsigned, unsigned, unsigned, unsigned), u32 s, u32 t) {
    // The arguments after the registers are dest, fd, fs and ft. Dest 8 selects lane x alone, so
    // the zero y, z and w lanes cannot raise the zero flag.
    Vu0Regs v = fresh();
    v.vf[1].w[0] = s;
    v.vf[2].w[0] = t;
    op(v, 8, 3, 1, 2);
    return {v.vf[3].w[0], v.mac, v.status};
}

// The fast model's answer for the same lane, with its flags.
Outcome fast_x(v4u (*op)(v4u, v4u), u32 s, u32 t, bool with_flags = true) {
    // The splat puts the same operands in all four lanes, but dest 8 lets only lane x reach the
    // flags. With with_flags false, MAC and status stay zero, which suits max and mini because
    // they write no flags.
    Vu0Regs v = fresh();
    const v4u r = op(vuops::vsplat(s), vuops::vsplat(t));
    if (with_flags) vuops::flags(v, r, 8);
    return {r[0], v.mac, v.status};
}

// One edge case with a closure and an expected outcome per model. fast_want has to hold a value
// whenever fast is set, because the loop dereferences it without a further check.
struct EdgeRow {
    std::string what;
    std::function<Outcome()> exact;
    Outcome exact_want;
    std::function<Outcome()> fast;  // empty: every executor calls the exact function
    std::optional<Outcome> fast_want;
};

TEST(VuExact, ConsoleEdgeCasesInBothModels) {
    const u32 kDenormal = 0x00400000;
    // Half a unit in the last place of 1.0. Truncation drops it, and rounding to nearest sees a
    // tie that goes to the even 1.0, so both models give the same answer for different reasons.
    const u32 kTiny = 0x33800000;  // 2^-24
    const EdgeRow rows[] = {
        {"1.0 + 2^-24: truncated, and a tie to even",
         [&] { return exact_x(vu::add, kOne, kTiny); },
         {kOne, 0, 0},
         [&] { return fast_x(vuops::vadd, kOne, kTiny); },
         Outcome{kOne, 0, 0}},
        {"1.0 + 3 x 2^-25: truncated, and rounded up",
         [&] { return exact_x(vu::add, kOne, 0x33C00000); },
         {kOne, 0, 0},
         [&] { return fast_x(vuops::vadd, kOne, 0x33C00000); },
         Outcome{0x3F800001, 0, 0}},
        {"0x7F000000 x 4.0 overflows",
         [&] { return exact_x(vu::mul, 0x7F000000, kFour); },
         {0x7FFFFFFF, 0x8000, 0x208},
         [&] { return fast_x(vuops::vmul, 0x7F000000, kFour); },
         Outcome{0x7F7FFFFF, 0, 0}},
        {"denormal + denormal: both count as zero",
         [&] { return exact_x(vu::add, kDenormal, kDenormal); },
         {0, 0x8, 0x41},
         [&] { return fast_x(vuops::vadd, kDenormal, kDenormal); },
         Outcome{0, 0x8, 0x41}},
        {"max(+0, denormal): compared and returned unchanged",
         [&] { return exact_x(vu::max, 0, 0x00000005); },
         {0x00000005, 0, 0},
         [&] { return fast_x(vuops::vmax, 0, 0x00000005, false); },
         Outcome{0x00000005, 0, 0}},
        {"max(-0, +0) keeps the first operand",
         [&] { return exact_x(vu::max, kNegZero, 0); },
         {kNegZero, 0, 0},
         [&] { return fast_x(vuops::vmax, kNegZero, 0, false); },
         Outcome{kNegZero, 0, 0}},
        {"mini(+0, -0) keeps the first operand",
         [&] { return exact_x(vu::mini, 0, kNegZero); },
         {0, 0, 0},
         [&] { return fast_x(vuops::vmin, 0, kNegZero, false); },
         Outcome{0, 0, 0}},
        {"ftoi0(-2.5) truncates toward zero",
         [&] {
             Vu0Regs v = fresh();
             v.vf[1].w[0] = bits(-2.5f);
             vu::ftoi(v, 8, 3, 1, 0);
             return Outcome{v.vf[3].w[0], v.mac, v.status};
         },
         {0xFFFFFFFE, 0, 0},
         [&] {
             // This conversion works on a bare vector with no register file, so the two flag
             // fields are written as literal zeros to match the exact row.
             return Outcome{vuops::vftoi(vuops::vsplat(bits(-2.5f)), 0)[0], 0, 0};
         },
         Outcome{0xFFFFFFFE, 0, 0}},
        {"ftoi0(2^31) saturates",
         [&] {
             Vu0Regs v = fresh();
             // The float 2^31 is one more than the largest signed 32-bit integer, so the result is
             // pinned at 0x7FFFFFFF instead of wrapping to a negative number.
             v.vf[1].w[0] = 0x4F000000;
             vu::ftoi(v, 8, 3, 1, 0);
             return Outcome{v.vf[3].w[0], v.mac, v.status};
         },
         {0x7FFFFFFF, 0, 0},
         [&] {
             return Outcome{vuops::vftoi(vuops::vsplat(0x4F000000), 0)[0], 0, 0};
         },
         Outcome{0x7FFFFFFF, 0, 0}},
        {"ADD.x into vf0: vf0 stays, MAC and status are written",
         [&] {
             Vu0Regs v = fresh();
             const Reg128 vf0 = v.vf[0];
             // The sum is -3.0 (0xC0400000). Only the fast row can show it, since the exact one
             // reads back vf0.x, still 0. The sign gives MAC 0x80, and status 0x82 is the current
             // sign bit 0x02 plus its sticky copy 0x80.
             v.vf[1].w[0] = kMinusOne;
             v.vf[2].w[0] = kMinusTwo;
             vu::add(v, 8, 0, 1, 2);
             // Comparing all 16 bytes also covers the constant 1.0 in vf0.w, which the returned x
             // lane would not reveal.
             EXPECT_EQ(std::memcmp(&v.vf[0], &vf0, 16), 0);
             return Outcome{v.vf[0].w[0], v.mac, v.status};
         },
         {0, 0x80, 0x82},
         [&] { return fast_x(vuops::vadd, kMinusOne, kMinusTwo); },
         Outcome{0xC0400000, 0x80, 0x82}},
        {"DIV 1.0 / +0: bit 5 set, bit 4 cleared, sticky bits kept",
         [&] {
             Vu0Regs v = fresh();
             // Every one of the 12 bits is set except bit 5, so the division must turn bit 5 on
             // and bit 4 off to reach 0xFEF. Any other bit that moved would show.
             v.status = 0xFDF;
             vu::div(v, kOne, 0);
             return Outcome{v.q, v.mac, v.status};
         },
         {0x7FFFFFFF, 0, 0xFEF},
         {},
         {}},
        {"DIV -1.0 / +denormal: the divisor is zero after flushing",
         [&] {
             Vu0Regs v = fresh();
             // The tiny divisor flushes to +0, so the quotient takes its sign from -1.0 alone and
             // becomes the largest magnitude with the sign bit set, 0xFFFFFFFF.
             vu::div(v, kMinusOne, 0x00000001);
             return Outcome{v.q, v.mac, v.status};
         },
         {0xFFFFFFFF, 0, 0x20},
         {},
         {}},
        {"a later DIV by a non-zero value clears bit 5",
         [&] {
             Vu0Regs v = fresh();
             // Starts from the status that the division by zero above leaves. 1.0 / 2.0 clears bit
             // 5 (0x20), giving 0xFCF, and the sticky bits stay.
             v.status = 0xFEF;
             vu::div(v, kOne, kTwo);
             return Outcome{v.q, v.mac, v.status};
         },
         {kHalf, 0, 0xFCF},
         {},
         {}},
        {"RSQRT 1.0 / sqrt(-0): the status of a division by zero",
         [&] {
             Vu0Regs v = fresh();
             // Bit 4 is set beforehand to show that it gets cleared while bit 5 is set: 0x010
             // becomes 0x020. The sign of -0 does not reach the quotient, which is positive.
             v.status = 0x010;
             vu::rsqrt(v, kOne, kNegZero);
             return Outcome{v.q, v.mac, v.status};
         },
         {0x7FFFFFFF, 0, 0x020},
         {},
         {}},
        {"SQRT of -4.0 is 2.0 and changes no status bit",
         [&] {
             Vu0Regs v = fresh();
             // With every bit set, an operation that cleared even one of them would be noticed.
             v.status = 0xFFF;
             vu::sqrt(v, kMinusFour);
             return Outcome{v.q, v.mac, v.status};
         },
         {kTwo, 0, 0xFFF},
         {},
         {}},
        {"rand_next(0x400000)",
         [&] {
             // Bit 22 is the top bit of the 23-bit state. It leaves on the left shift and comes
             // back through the feedback as the new lowest bit, so the result is 1.
             return Outcome{vu::rand_next(0x400000), 0, 0};
         },
         {1, 0, 0},
         {},
         {}},
        {"rand_next keeps 23 bits",
         [&] {
             // Shifting 0x7FFFFF left gives 0xFFFFFE, and keeping 23 bits leaves 0x7FFFFE with a
             // zero as the new lowest bit.
             return Outcome{vu::rand_next(0x7FFFFF), 0, 0};
         },
         {0x7FFFFE, 0, 0},
         {},
         {}},
    };
    // The closures run here and not while the table is built, so the constants they capture by
    // reference must still be in scope. Both are locals of this test.
    for (const EdgeRow &row : rows) {
        EXPECT_EQ(row.exact(), row.exact_want) << "exact: " << row.what;
        if (row.fast) EXPECT_EQ(row.fast(), *row.fast_want) << "fast: " << row.what;
    }
}

// ---- lane operations against a scalar reference -----------------------------------------------

// The register file as plain arrays, filled from and compared with a Vu0Regs byte for byte.
struct Model {
    u32 vf[32][4];
    u32 acc[4];
    u16 vi[16];
    u32 q, p, i, r, mac, status, clip;
};

// The copies take their sizes from the plain arrays, so vf in Vu0Regs must be 32 contiguous
// registers of 16 bytes, and vi 16 contiguous halfwords.
Model model_of(const Vu0Regs &v) {
    Model m{};
    std::memcpy(m.vf, v.vf, sizeof m.vf);
    std::memcpy(m.acc, &v.acc, sizeof m.acc);
    std::memcpy(m.vi, v.vi, sizeof m.vi);
    m.q = v.q;
    m.p = v.p;
    m.i = v.i;
    m.r = v.r;
    m.mac = v.mac;
    m.status = v.status;
    m.clip = v.clip;
    return m;
}

// Registers are compared as bits, not as floats: +0 and -0 count as different, and patterns that
// the host would read as NaN still equal themselves.
bool same(const Model &a, const Model &b) {
    return std::memcmp(a.vf, b.vf, sizeof a.vf) == 0 && std::memcmp(a.acc, b.acc, sizeof a.acc) == 0 &&
           std::memcmp(a.vi, b.vi, sizeof a.vi) == 0 && a.q == b.q && a.p == b.p && a.i == b.i && a.r == b.r &&
           a.mac == b.mac && a.status == b.status && a.clip == b.clip;
}

// The mask runs from x in the highest bit to w in the lowest: 8 is lane 0, 4 is lane 1, 2 is lane
// 2 and 1 is lane 3. So 0xE means x, y and z.
bool selected(unsigned dest, int lane) { return (dest & (8u >> lane)) != 0; }

// MAC and status as the console sets them from a result's dest lanes.
void ref_flags(Model &m, const u32 result[4], unsigned dest) {
    // MAC is rebuilt from zero on each call, so lanes outside dest end with clear bits whatever
    // they held before. Each flag has a group of four bits, with x in the highest bit of its
    // group.
    u32 mac = 0;
    for (int k = 0; k < 4; ++k) {
        if (!selected(dest, k)) continue;
        // Only the exponent is tested, so a denormal counts as zero too. A negative zero therefore
        // sets both the zero and the sign bit of its lane.
        if (biased(result[k]) == 0) mac |= 0x0008u >> k;
        if ((result[k] & kSign) != 0) mac |= 0x0080u >> k;
        // Overflow is recognised by the saturated pattern itself, with either sign. 0x7F7FFFFF,
        // the host's largest finite float, does not count.
        if ((result[k] & kAbs) == kAbs) mac |= 0x8000u >> k;
    }
    const bool zero = (mac & 0xF) != 0, sign = (mac & 0xF0) != 0, overflow = (mac & 0xF000) != 0;
    // Drops the four current flags and keeps the divide bits 4 and 5 and the sticky bits above
    // them.
    u32 status = m.status & 0xFF0u;
    status |= (zero ? 0x001u : 0u) | (sign ? 0x002u : 0u) | (overflow ? 0x008u : 0u);
    // Each sticky bit sits six places above its current flag. For example, an earlier status of
    // 0x041 followed by a negative non-zero result keeps 0x040, adds 0x002 and 0x080, and ends as
    // 0x0C2.
    status |= (zero ? 0x040u : 0u) | (sign ? 0x080u : 0u) | (overflow ? 0x200u : 0u);
    m.mac = mac;
    m.status = status;
}

struct Args {
    unsigned dest, fd, fs, ft;
    u32 t;  // the broadcast value
};

enum class Target { Vf, Acc };

// One operation described twice: run calls the code under test, and lane computes a single lane
// from the plain registers. reference() supplies what the rows share, namely masking, the vf0 rule
// and the flags.
struct LaneRow {
    std::string name;
    std::function<void(Vu0Regs &, const Args &)> run;
    Target target;
    bool flags;
    // The outer product rows fix this at 0xE. They take no mask argument, so the dest in Args must
    // not affect their expected result.
    int dest;  // a fixed lane mask, or -1 for the one in Args
    std::function<u32(const Model &, const Args &, int)> lane;
};

// What an operation does, in the reference: each selected lane of the target from `lane`,
// computed from the registers before the operation; vf0 never changes; flags from the result.
void reference(Model &m, const LaneRow &row, const Args &a) {
    const unsigned dest = row.dest >= 0 ? static_cast<unsigned>(row.dest) : a.dest;
    u32 out[4];
    // Starting from the target's old contents is what keeps the unselected lanes unchanged.
    std::memcpy(out, row.target == Target::Acc ? m.acc : m.vf[a.fd], 16);
    for (int k = 0; k < 4; ++k) {
        // Results gather in out while m stays untouched, so a target that is also a source is
        // still read with its old values. Written in place, mr32 with fd = fs would take w from an
        // x already overwritten.
        if (selected(dest, k)) out[k] = row.lane(m, a, k);
    }
    if (row.target == Target::Acc) {
        std::memcpy(m.acc, out, 16);
    } else if (a.fd != 0) {
        // Writes to vf0 are dropped here, but the flags below are still computed from the result
        // that would have been stored.
        std::memcpy(m.vf[a.fd], out, 16);
    }
    if (row.flags) ref_flags(m, out, dest);
}

std::vector<LaneRow> lane_rows() {
    using M = const Model &;
    using A = const Args &;
    // The rows outlive this function, so their lambdas copy these two helpers with [=]. Capturing
    // them by reference would leave the returned rows pointing at dead locals.
    auto s = [](M m, A a, int k) { return m.vf[a.fs][k]; };
    auto t = [](M m, A a, int k) { return m.vf[a.ft][k]; };
    const int kAny = -1;
    // The names ending in bc use the one value a.t in every lane, where their partners read the
    // matching lane of ft. The rows that accumulate read m.acc, which reference() has not yet
    // changed at that point.
    std::vector<LaneRow> rows = {
        {"add", [](Vu0Regs &v, A a) { vu::add(v, a.dest, a.fd, a.fs, a.ft); }, Target::Vf, true, kAny,
         [=](M m, A a, int k) { return fp::add(s(m, a, k), t(m, a, k)); }},
        {"addbc", [](Vu0Regs &v, A a) { vu::addbc(v, a.dest, a.fd, a.fs, a.t); }, Target::Vf, true, kAny,
         [=](M m, A a, int k) { return fp::add(s(m, a, k), a.t); }},
        {"sub", [](Vu0Regs &v, A a) { vu::sub(v, a.dest, a.fd, a.fs, a.ft); }, Target::Vf, true, kAny,
         [=](M m, A a, int k) { return fp::sub(s(m, a, k), t(m, a, k)); }},
        {"subbc", [](Vu0Regs &v, A a) { vu::subbc(v, a.dest, a.fd, a.fs, a.t); }, Target::Vf, true, kAny,
         [=](M m, A a, int k) { return fp::sub(s(m, a, k), a.t); }},
        {"mul", [](Vu0Regs &v, A a) { vu::mul(v, a.dest, a.fd, a.fs, a.ft); }, Target::Vf, true, kAny,
         [=](M m, A a, int k) { return fp::mul(s(m, a, k), t(m, a, k)); }},
        {"mulbc", [](Vu0Regs &v, A a) { vu::mulbc(v, a.dest, a.fd, a.fs, a.t); }, Target::Vf, true, kAny,
         [=](M m, A a, int k) { return fp::mul(s(m, a, k), a.t); }},
        {"madd", [](Vu0Regs &v, A a) { vu::madd(v, a.dest, a.fd, a.fs, a.ft); }, Target::Vf, true, kAny,
         [=](M m, A a, int k) { return fp::add(m.acc[k], fp::mul(s(m, a, k), t(m, a, k))); }},
        {"maddbc", [](Vu0Regs &v, A a) { vu::maddbc(v, a.dest, a.fd, a.fs, a.t); }, Target::Vf, true, kAny,
         [=](M m, A a, int k) { return fp::add(m.acc[k], fp::mul(s(m, a, k), a.t)); }},
        {"msub", [](Vu0Regs &v, A a) { vu::msub(v, a.dest, a.fd, a.fs, a.ft); }, Target::Vf, true, kAny,
         [=](M m, A a, int k) { return fp::sub(m.acc[k], fp::mul(s(m, a, k), t(m, a, k))); }},
        {"msubbc", [](Vu0Regs &v, A a) { vu::msubbc(v, a.dest, a.fd, a.fs, a.t); }, Target::Vf, true, kAny,
         [=](M m, A a, int k) { return fp::sub(m.acc[k], fp::mul(s(m, a, k), a.t)); }},
        {"adda", [](Vu0Regs &v, A a) { vu::adda(v, a.dest, a.fs, a.ft); }, Target::Acc, true, kAny,
         [=](M m, A a, int k) { return fp::add(s(m, a, k), t(m, a, k)); }},
        {"addabc", [](Vu0Regs &v, A a) { vu::addabc(v, a.dest, a.fs, a.t); }, Target::Acc, true, kAny,
         [=](M m, A a, int k) { return fp::add(s(m, a, k), a.t); }},
        {"suba", [](Vu0Regs &v, A a) { vu::suba(v, a.dest, a.fs, a.ft); }, Target::Acc, true, kAny,
         [=](M m, A a, int k) { return fp::sub(s(m, a, k), t(m, a, k)); }},
        {"subabc", [](Vu0Regs &v, A a) { vu::subabc(v, a.dest, a.fs, a.t); }, Target::Acc, true, kAny,
         [=](M m, A a, int k) { return fp::sub(s(m, a, k), a.t); }},
        {"mula", [](Vu0Regs &v, A a) { vu::mula(v, a.dest, a.fs, a.ft); }, Target::Acc, true, kAny,
         [=](M m, A a, int k) { return fp::mul(s(m, a, k), t(m, a, k)); }},
        {"mulabc", [](Vu0Regs &v, A a) { vu::mulabc(v, a.dest, a.fs, a.t); }, Target::Acc, true, kAny,
         [=](M m, A a, int k) { return fp::mul(s(m, a, k), a.t); }},
        {"madda", [](Vu0Regs &v, A a) { vu::madda(v, a.dest, a.fs, a.ft); }, Target::Acc, true, kAny,
         [=](M m, A a, int k) { return fp::add(m.acc[k], fp::mul(s(m, a, k), t(m, a, k))); }},
        {"maddabc", [](Vu0Regs &v, A a) { vu::maddabc(v, a.dest, a.fs, a.t); }, Target::Acc, true, kAny,
         [=](M m, A a, int k) { return fp::add(m.acc[k], fp::mul(s(m, a, k), a.t)); }},
        {"msuba", [](Vu0Regs &v, A a) { vu::msuba(v, a.dest, a.fs, a.ft); }, Target::Acc, true, kAny,
         [=](M m, A a, int k) { return fp::sub(m.acc[k], fp::mul(s(m, a, k), t(m, a, k))); }},
        {"msubabc", [](Vu0Regs &v, A a) { vu::msubabc(v, a.dest, a.fs, a.t); }, Target::Acc, true, kAny,
         [=](M m, A a, int k) { return fp::sub(m.acc[k], fp::mul(s(m, a, k), a.t)); }},
        // The outer product: x from fs.y ft.z, y from fs.z ft.x, z from fs.x ft.y.
        {"opmula", [](Vu0Regs &v, A a) { vu::opmula(v, a.fs, a.ft); }, Target::Acc, true, 0xE,
         [](M m, A a, int k) {
             // The tables have three entries, so k must not reach 3. The fixed mask 0xE ensures
             // that by leaving out w.
             const int sl[3] = {1, 2, 0}, tl[3] = {2, 0, 1};
             return fp::mul(m.vf[a.fs][sl[k]], m.vf[a.ft][tl[k]]);
         }},
        {"opmsub", [](Vu0Regs &v, A a) { vu::opmsub(v, a.fd, a.fs, a.ft); }, Target::Vf, true, 0xE,
         [](M m, A a, int k) {
             // Uses the same lane pairs as opmula, so opmula(a, b) followed by opmsub(b, a) yields
             // the cross product. In x this is a.y b.z - b.y a.z.
             const int sl[3] = {1, 2, 0}, tl[3] = {2, 0, 1};
             return fp::sub(m.acc[k], fp::mul(m.vf[a.fs][sl[k]], m.vf[a.ft][tl[k]]));
         }},
        {"max", [](Vu0Regs &v, A a) { vu::max(v, a.dest, a.fd, a.fs, a.ft); }, Target::Vf, false, kAny,
         [=](M m, A a, int k) { return fp::vu_max(s(m, a, k), t(m, a, k)); }},
        {"maxbc", [](Vu0Regs &v, A a) { vu::maxbc(v, a.dest, a.fd, a.fs, a.t); }, Target::Vf, false, kAny,
         [=](M m, A a, int k) { return fp::vu_max(s(m, a, k), a.t); }},
        {"mini", [](Vu0Regs &v, A a) { vu::mini(v, a.dest, a.fd, a.fs, a.ft); }, Target::Vf, false, kAny,
         [=](M m, A a, int k) { return fp::vu_min(s(m, a, k), t(m, a, k)); }},
        {"minibc", [](Vu0Regs &v, A a) { vu::minibc(v, a.dest, a.fd, a.fs, a.t); }, Target::Vf, false, kAny,
         [=](M m, A a, int k) { return fp::vu_min(s(m, a, k), a.t); }},
        // The one-source forms write ft (here the fd of Args) from fs.
        {"abs", [](Vu0Regs &v, A a) { vu::abs(v, a.dest, a.fd, a.fs); }, Target::Vf, false, kAny,
         [=](M m, A a, int k) { return s(m, a, k) & kAbs; }},
        {"move", [](Vu0Regs &v, A a) { vu::move(v, a.dest, a.fd, a.fs); }, Target::Vf, false, kAny,
         [=](M m, A a, int k) { return s(m, a, k); }},
        {"mr32", [](Vu0Regs &v, A a) { vu::mr32(v, a.dest, a.fd, a.fs); }, Target::Vf, false, kAny,
         [](M m, A a, int k) { return m.vf[a.fs][(k + 1) % 4]; }},
        {"mfir", [](Vu0Regs &v, A a) { vu::mfir(v, a.dest, a.fd, a.fs & 15); }, Target::Vf, false, kAny,
         [](M m, A a, int) {
             // There are 16 integer registers while fs runs up to 31, hence the mask, which the
             // tested call applies too. The halfword is sign-extended: 0x8001 becomes 0xFFFF8001,
             // and 0x7FFF stays 0x00007FFF.
             const u16 vi = m.vi[a.fs & 15];
             return (vi & 0x8000u) != 0 ? 0xFFFF0000u | vi : u32{vi};
         }},
    };
    // The number is how many fraction bits the fixed-point value has. The lambdas copy it, since
    // the loop variable is gone by the time they run.
    for (const int fraction : {0, 4, 12, 15}) {
        const std::string f = std::to_string(fraction);
        rows.push_back({"ftoi" + f, [fraction](Vu0Regs &v, A a) { vu::ftoi(v, a.dest, a.fd, a.fs, fraction); },
                        Target::Vf, false, kAny, [=](M m, A a, int k) { return fp::to_fixed(s(m, a, k), fraction); }});
        // The source lane holds integer bits, not a float, so it is reinterpreted as signed before
        // the conversion.
        rows.push_back({"itof" + f, [fraction](Vu0Regs &v, A a) { vu::itof(v, a.dest, a.fd, a.fs, fraction); },
                        Target::Vf, false, kAny,
                        [=](M m, A a, int k) { return fp::from_fixed(static_cast<s32>(s(m, a, k)), fraction); }});
    }
    return rows;
}

// Registers full of seeded patterns: zeros, denormals and exponent 255 among them, the sticky
// bits and the divide bits of status set at random.
Vu0Regs random_regs(Floats &in) {
    Vu0Regs v{};
    // Starts at 1 because vf0 is constant: its x, y and z stay zero from the initialiser, and w is
    // set after the loop.
    for (int r = 1; r < 32; ++r) {
        for (int k = 0; k < 4; ++k) v.vf[r].w[k] = in.next() % 8 == 0 ? static_cast<u32>(in.integer()) : in.any();
    }
    v.vf[0].w[3] = kOne;
    for (int k = 0; k < 4; ++k) v.acc.w[k] = in.any();
    for (u16 &vi : v.vi) vi = static_cast<u16>(in.next());
    // The loop above fills all the integer registers, so vi0 has to be put back to zero after it.
    v.vi[0] = 0;
    v.q = in.any();
    v.p = in.any();
    v.i = in.any();
    v.r = static_cast<u32>(in.next()) & 0x7FFFFF;
    v.mac = static_cast<u32>(in.next()) & 0xFFFF;
    v.status = static_cast<u32>(in.next()) & 0xFFF;
    // The clip register holds 24 bits, the judgements of four CLIP calls at six bits each.
    v.clip = static_cast<u32>(in.next()) & 0xFFFFFF;
    return v;
}

TEST(VuExact, EveryLaneOperationMatchesTheReferenceForEveryMaskAndAliasing) {
    Floats in(0x7E57);
    const std::vector<LaneRow> rows = lane_rows();
    for (const LaneRow &row : rows) {
        for (int round = 0; round < 24; ++round) {
            const Vu0Regs start = random_regs(in);
            // The range is 1 to 31, so vf0 enters only through the two shapes that name it. The
            // three numbers may still coincide by chance.
            const unsigned a = 1 + static_cast<unsigned>(in.next() % 31);
            const unsigned b = 1 + static_cast<unsigned>(in.next() % 31);
            const unsigned c = 1 + static_cast<unsigned>(in.next() % 31);
            // fd apart from the sources, fd = fs, fd = ft, all three one register, vf0 as target
            // and vf0 as a source.
            const Args shapes[] = {{0, a, b, c, 0}, {0, a, a, c, 0}, {0, a, b, a, 0},
                                   {0, a, a, a, 0}, {0, 0, b, c, 0}, {0, a, 0, c, 0}};
            for (Args args : shapes) {
                // Every third round broadcasts a real lane of ft, so the value can come from a
                // register that is also the target. It is drawn once per shape and stays the same
                // for all 16 masks.
                args.t = round % 3 == 0 ? start.vf[args.ft].w[in.next() % 4] : in.any();
                // Mask 0 is included: no lane is written, yet an operation with flags must still
                // clear MAC and the four current status bits.
                for (unsigned dest = 0; dest < 16; ++dest) {
                    args.dest = dest;
                    Vu0Regs v = start;
                    row.run(v, args);
                    // Built from start and not from v, so each mask is judged on its own and no
                    // error carries over from the previous one.
                    Model want = model_of(start);
                    reference(want, row, args);
                    ASSERT_TRUE(same(model_of(v), want))
                        << row.name << " dest " << dest << " fd " << args.fd << " fs " << args.fs << " ft " << args.ft
                        << std::hex << " got mac 0x" << v.mac << " status 0x" << v.status << " want mac 0x" << want.mac
                        << " status 0x" << want.status;
                }
            }
        }
    }
}

// CLIP against |ft.w|: flushed sign-and-magnitude comparisons, six new bits under the older ones.
TEST(VuExact, ClipShiftsInSixJudgementsPerCall) {
    Floats in(0xC119);
    for (int round = 0; round < 5000; ++round) {
        Vu0Regs v = random_regs(in);
        const unsigned fs = static_cast<unsigned>(in.next() % 32);
        // Every fifth round judges a register against its own w lane.
        const unsigned ft = round % 5 == 0 ? fs : static_cast<unsigned>(in.next() % 32);
        // Lanes equal to |w| or -|w|, or the other zero, turn up often.
        const u32 w = v.vf[ft].w[3];
        // Skips vf0 so that it keeps its constant value. Only x, y and z are replaced, so w stays
        // valid as the limit even when fs and ft are the same register.
        for (int k = 0; k < 3 && fs != 0; ++k) {
            const u64 pick = in.next() % 6;
            // Equal magnitude with a random sign is the boundary case: both comparisons below are
            // strict, so such a lane must set neither bit.
            if (pick == 0) v.vf[fs].w[k] = (w & kAbs) | static_cast<u32>(in.next() & 1) << 31;
            if (pick == 1) v.vf[fs].w[k] = static_cast<u32>(in.next()) & 0x807FFFFFu;  // a zero or denormal
        }
        const Model before = model_of(v);
        const double limit = std::fabs(real(flushed(before.vf[ft][3])));
        u32 judged = 0;
        for (int k = 0; k < 3; ++k) {
            const double x = real(flushed(before.vf[fs][k]));
            // Lane k owns bits 2k (above the limit) and 2k + 1 (below its negative). With w = -2
            // the limit is 2, so x = 3 sets 0x01, y = -3 sets 0x08 and z = 2 sets nothing, making
            // 0x09.
            if (x > limit) judged |= 1u << (2 * k);
            if (x < -limit) judged |= 2u << (2 * k);
        }
        vu::clip(v, fs, ft);
        // The new bits enter at the bottom and the oldest six fall off the top. A previous 0x3F
        // with a judgement of 0x09 gives 0xFC9.
        ASSERT_EQ(v.clip, ((before.clip << 6) | judged) & 0xFFFFFF) << std::hex << round;
        Model want = before;
        // The clip value has just been checked, so it is copied over. The comparison that follows
        // then shows that nothing else in the registers changed.
        want.clip = v.clip;
        ASSERT_TRUE(same(model_of(v), want));
    }
}

// DIV, SQRT and RSQRT: Q from ps2::fp, and only status bits 4 and 5 move (SQRT: none).
TEST(VuExact, DividerWritesQAndOnlyItsStatusBits) {
    Floats in(0xD1F);
    for (int round = 0; round < 5000; ++round) {
        const Vu0Regs start = random_regs(in);
        Vu0Regs v = start;
        const u32 s = in.any();
        // Every fourth round clears the exponent, which makes the divisor a zero or a denormal of
        // either sign, so the division by zero path is met often.
        const u32 t = round % 4 == 0 ? (static_cast<u32>(in.next()) & 0x807FFFFFu) : in.any();
        const Model before = model_of(v);
        const bool zero_divisor = is_zero(t);
        // Both divide bits are cleared first and only bit 5 can come back, so a bit 4 left from
        // earlier does not survive a division.
        const u32 div_status = (before.status & ~0x30u) | (zero_divisor ? 0x20u : 0u);

        vu::div(v, s, t);
        Model want = before;
        want.q = fp::div(s, t).value;
        want.status = div_status;
        ASSERT_TRUE(same(model_of(v), want)) << std::hex << s << " / " << t;

        v = start;
        vu::rsqrt(v, s, t);
        // Only Q is replaced. The status expected for DIV is kept, because RSQRT applies the same
        // zero divisor rule to t.
        want.q = fp::rsqrt(s, t).value;
        ASSERT_TRUE(same(model_of(v), want)) << std::hex << s << " / sqrt " << t;

        v = start;
        vu::sqrt(v, t);
        // Goes back to the registers before any division, since SQRT must leave even bits 4 and 5
        // as they were.
        want = before;
        want.q = fp::sqrt(t);
        ASSERT_TRUE(same(model_of(v), want)) << std::hex << "sqrt " << t;
    }
}

// ---- the flag writers ---------------------------------------------------------------------------

// macro_flags, the fast model's lane-by-lane writer and its mask-extraction writer agree with the
// reference on random results, every dest and any earlier status.
TEST(VuFlags, AllWritersEqualTheReference) {
    Floats in(0xF1A6);
    // The cases where the flags are decided: both zeros, denormals, both saturated values, and
    // 0x7F7FFFFF, which lies just below exponent 255 and must not be flagged as overflow.
    const u32 kPatterns[] = {0, kNegZero, 0x00000001, 0x807FFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x7F7FFFFF, kOne, kMinusOne};
    for (int round = 0; round < 5000; ++round) {
        Reg128 result;
        for (int k = 0; k < 4; ++k) {
            result.w[k] = in.next() % 3 == 0 ? kPatterns[in.next() % std::size(kPatterns)] : in.any();
        }
        const u32 status = static_cast<u32>(in.next()) & 0xFFF;
        for (unsigned dest = 0; dest < 16; ++dest) {
            Vu0Regs base{};
            base.status = status;
            // A non-zero MAC shows that each writer replaces the whole register. With dest 0 the
            // expected value is 0, so any leftover bit would fail.
            base.mac = 0xDEAD;
            Model want = model_of(base);
            ref_flags(want, result.w, dest);

            Vu0Regs exact = base, lanes = base, masks = base;
            vu::macro_flags(exact, result, dest);
            // The argument type picks the writer: a Reg128 goes to the lane-by-lane overload, and
            // the loaded vector on the next line goes to the one that extracts masks.
            vuops::flags(lanes, result, dest);
            vuops::flags(masks, vuops::vload(result), dest);
            for (const Vu0Regs *v : {&exact, &lanes, &masks}) {
                ASSERT_EQ(v->mac, want.mac) << std::hex << result.w[0] << " " << result.w[1] << " " << result.w[2]
                                            << " " << result.w[3] << " dest " << dest;
                ASSERT_EQ(v->status, want.status) << std::hex << status << " dest " << dest;
            }
        }
    }
}

}  // namespace
