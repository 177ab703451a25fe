#include "vu_translator/corpus.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "runtime/vu_encode.hpp"
#include "vu_translator/rows.hpp"

namespace vu_corpus {

namespace {

using namespace vu_encode;
using Pairs = std::vector<std::pair<u32, u32>>;

constexpr u32 kGifRow = 900;
constexpr std::size_t kRandomPerUnit = 90;

u32 mask_of(int unit) { return unit == 0 ? 0xFFFu : 0x3FFFu; }

// A program's pairs from its entry, and one clock-using pair (WAITQ) at the end of micro memory,
// out of reach: the interpreters then keep the clock for every program, as compiled code does.
Case make(std::string name, int unit, u32 entry, const Pairs &pairs, u32 seed, Check check = Check::kAgree) {
    Case c;
    c.name = std::move(name);
    c.unit = unit;
    c.entry = entry;
    c.seed = seed;
    c.check = check;
    const u32 mask = mask_of(unit);
    c.code.assign(mask + 1, 0);
    u32 pc = entry;
    for (const auto &[lo, hi] : pairs) {
        put(c.code.data(), pc & mask, lo, hi);
        pc += 8;
    }
    put(c.code.data(), mask - 7, kWaitq, kUpperNop);
    c.key = ps2::vu::program_key(c.code.data(), ps2::vu::reachable(c.code.data(), mask, entry), entry);
    return c;
}

const std::pair<u32, u32> kNop{kLowerNop, kUpperNop};
const std::pair<u32, u32> kEnd{kLowerNop, end(kUpperNop)};

u32 float_bits(std::mt19937 &rng) {
    // Nonzero, normal, either sign, magnitudes from 1/64 to 64: products and sums stay normal
    // mostly, and now and then a larger exponent meets the clamp.
    const u32 exponent = 121 + rng() % 13;
    return (rng() & 0x80000000u) | exponent << 23 | (rng() & 0x7FFFFF);
}

// Random programs that always end: straight blocks with forward branches inside them, counted
// loops closed by IBNE on vi5 (decremented just before, so the branch sees the old count), divides,
// Q readers, flag readers, I-bit pairs, the random unit, the EFU, loads and stores through vi6
// and (VU1) an XGKICK through vi7. Writes go to vf1-vf8 and vi1-vi4 only: vf9-vf12 stay nonzero
// for MAX and MINI's second operand, vi5-vi7 keep their roles.
struct RandomProgram {
    std::mt19937 rng;
    int unit;
    bool flags;
    Pairs pairs;

    u32 pick(u32 n) { return static_cast<u32>(rng() % n); }
    bool chance(u32 percent) { return pick(100) < percent; }
    u32 wreg() { return 1 + pick(8); }
    u32 any() { return pick(13); }
    u32 nonzero() { return 9 + pick(4); }
    u32 vi() { return 1 + pick(4); }
    u32 dest() { return 1 + pick(15); }

    u32 upper_op() {
        if (chance(20)) return kUpperNop;
        if (chance(5)) return clip_op(any(), any());
        if (chance(60)) {
            u32 funct = pick(0x30);
            if (funct >= 0x10 && funct <= 0x17) return upper(funct, dest(), wreg(), any(), nonzero());  // MAXbc, MINIbc
            if (funct == 0x2B || funct == 0x2F) return upper(funct, dest(), wreg(), any(), nonzero());
            return upper(funct, dest(), wreg(), any(), any());
        }
        const u32 index = pick(0x2F);
        if (index == 0x1F) return clip_op(any(), any());
        if ((index >= 0x10 && index <= 0x17) || index == 0x1D) return upper_special(index, dest(), any(), wreg());
        if (index == 0x2B) return kUpperNop;
        return upper_special(index, dest(), any(), any());
    }

    u32 lower_op() {
        switch (pick(unit == 1 ? 30 : 29)) {
            case 0: return lq(dest(), wreg(), vi(), pick(16));
            case 1: return sq(dest(), wreg(), vi(), pick(16));
            case 2: return chance(50) ? lqi(dest(), wreg(), 6) : lqd(dest(), wreg(), 6);
            case 3: return chance(50) ? sqi(dest(), any(), 6) : sqd(dest(), any(), 6);
            case 4: return chance(50) ? ilw(dest(), vi(), vi(), pick(16)) : ilwr(dest(), vi(), 6);
            case 5: return chance(50) ? isw(dest(), vi(), vi(), pick(16)) : iswr(dest(), vi(), 6);
            case 6: return chance(50) ? iadd(vi(), vi(), vi()) : isub(vi(), vi(), vi());
            case 7: return chance(50) ? iand(vi(), vi(), vi()) : ior(vi(), vi(), vi());
            case 8: return chance(50) ? iaddi(vi(), vi(), pick(32)) : iaddiu(vi(), vi(), pick(0x8000));
            case 9: return isubiu(vi(), vi(), pick(64));
            case 10: return chance(50) ? move(dest(), wreg(), any()) : mr32(dest(), wreg(), any());
            case 11: return chance(50) ? mtir(vi(), any(), pick(4)) : mfir(dest(), wreg(), vi());
            case 12: return mfp(dest(), wreg());
            case 13: return pick(3) == 0 ? rsqrt(any(), pick(4), any(), pick(4)) : div(any(), pick(4), any(), pick(4));
            case 14: return sqrt(any(), pick(4));
            case 15: return kWaitq;
            case 16: {
                static constexpr u32 kEfu[] = {0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76,
                                               0x78, 0x79, 0x7A, 0x7C, 0x7D, 0x7E};
                return efu_op(kEfu[pick(13)], any(), pick(4));
            }
            case 17: return chance(50) ? kWaitp : rnext(dest(), wreg());
            case 18:
                return chance(50) ? rget(dest(), wreg()) : chance(50) ? rinit(any(), pick(4)) : rxor(any(), pick(4));
            case 19: return chance(50) ? xtop(vi()) : xitop(vi());
            case 20:
            case 21:
            case 22:
                if (!flags) return kLowerNop;
                switch (pick(7)) {
                    case 0: return fmand(vi(), vi());
                    case 1: return fmeq(vi(), vi());
                    case 2: return fmor(vi(), vi());
                    case 3: return fsand(vi(), pick(4096));
                    case 4: return fsor(vi(), pick(4096));
                    case 5: return fseq(vi(), pick(4096));
                    default: return fsset(pick(4096));
                }
            case 23:
                switch (pick(5)) {
                    case 0: return fcand(pick(0x1000000));
                    case 1: return fceq(pick(0x1000000));
                    case 2: return fcor(pick(0x1000000));
                    case 3: return fcget(vi());
                    default: return fcset(pick(0x1000000));
                }
            case 29: return xgkick(7);
            default: return kLowerNop;
        }
    }

    // n pairs; a conditional branch now and then skips forward within them.
    void straight(u32 n) {
        const std::size_t first = pairs.size();
        for (u32 k = 0; k < n; ++k) {
            const bool after_branch =
                pairs.size() > first && !(pairs.back().second & (1u << 31)) && ps2::vu::is_branch(pairs.back().first);
            if (!after_branch && k + 3 < n && chance(12)) {
                static constexpr u32 kConditional[] = {0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F};
                const int offset = 1 + static_cast<int>(pick(std::min<u32>(3, n - k - 2)));
                pairs.push_back({major(kConditional[pick(6)], vi(), vi(), static_cast<u32>(offset)), upper_op()});
            } else if (chance(8)) {
                pairs.push_back({float_bits(rng), imm(upper_op())});
            } else {
                pairs.push_back({lower_op(), upper_op()});
            }
        }
    }

    void loop() {
        pairs.push_back({iaddiu(5, 0, pick(4)), upper_op()});
        const std::size_t head = pairs.size();
        straight(2 + pick(6));
        pairs.push_back({iaddi(5, 5, 0x1F), upper_op()});
        const int offset = static_cast<int>(head) - static_cast<int>(pairs.size()) - 1;
        pairs.push_back({ibne(5, 0, offset), upper_op()});
        pairs.push_back({lower_op(), upper_op()});  // the delay slot
    }
};

Case random_case(int unit, u32 index) {
    RandomProgram g{std::mt19937(0x5EED0000u + static_cast<u32>(unit) * 1000 + index), unit, false, {}};
    g.flags = g.chance(50);
    g.pairs.push_back({iaddiu(6, 0, 16 + g.pick(32)), g.upper_op()});
    g.pairs.push_back({kLowerNop, g.upper_op()});  // becomes FSOR when a MAC reader needs a status reader
    g.pairs.push_back({iaddiu(7, 0, kGifRow), g.upper_op()});
    for (u32 s = 0, sections = 2 + g.pick(3); s < sections; ++s) {
        if (g.chance(40))
            g.loop();
        else
            g.straight(3 + g.pick(8));
    }
    g.pairs.push_back({g.lower_op(), end(g.upper_op())});
    g.pairs.push_back({g.lower_op(), g.upper_op()});
    bool mac = false, status = false;
    for (const auto &[lo, hi] : g.pairs) {
        if (hi & (1u << 31)) continue;
        const u32 major = lo >> 25;
        mac = mac || major == 0x18 || major == 0x1A || major == 0x1B;
        status = status || (major >= 0x14 && major <= 0x17);
    }
    // A program that reads MAC also reads status once, so the compiled one keeps every flag update
    // the interpreter makes.
    if (mac && !status) g.pairs[1].first = fsor(1, 0);
    const u32 entry = g.pick(4) * 0x80;
    return make(fmt::format("random vu{} {}", unit, index), unit, entry, g.pairs, 1000 + index, Check::kAgree);
}

// Each row of the translator's tables as one pair before an E-bit pair (branches have their own
// rows below).
void table_rows(std::vector<Case> &out) {
    u32 seed = 1;
    for (const vu_rows::LowerRow &row : vu_rows::lower_rows()) {
        if (ps2::vu::is_branch(row.lo)) continue;
        out.push_back(
            make(std::string("lower ") + row.name, row.vu0 ? 0 : 1, 0x40, {{row.lo, kUpperNop}, kEnd, kNop}, seed++));
    }
    for (const vu_rows::UpperRow &row : vu_rows::all_upper_rows())
        out.push_back(
            make(std::string("upper ") + row.name, row.vu0 ? 0 : 1, 0x40, {{kLowerNop, row.hi}, kEnd, kNop}, seed++));
}

void control_rows(std::vector<Case> &out) {
    for (const int unit : {0, 1}) {
        const auto row = [&](const std::string &name, u32 entry, const Pairs &pairs, u32 seed = 7) {
            out.push_back(make(fmt::format("vu{} {}", unit, name), unit, entry, pairs, seed));
        };
        // Straight code with results read one to four pairs after their writers.
        row("straight", 0,
            {{kLowerNop, add(kXyzw, 1, 2, 3)},
             {kLowerNop, mul(kXyzw, 4, 1, 2)},
             {kLowerNop, sub(kX, 5, 1, 4)},
             kNop,
             {kLowerNop, madd(kXyzw, 6, 5, 1)},
             kEnd,
             kNop});
        // A loop entered with a result pending and left with its own: tracked stall states.
        row("loop with tracked stalls", 0,
            {{iaddiu(5, 0, 3), kUpperNop},
             {kLowerNop, add(kX, 1, 2, 3)},
             {kLowerNop, add(kX, 4, 1, 9)},  // the head: reads vf1.x
             {kLowerNop, mul(kX, 1, 4, 10)},
             {iaddi(5, 5, 0x1F), kUpperNop},
             {ibne(5, 0, -4), kUpperNop},
             {kLowerNop, kUpperNop},
             kEnd,
             kNop});
        // Branches taken and not taken (vi1 is 3 or 5 by seed), E bits on a branch pair, in a
        // delay slot and on the pair before a branch.
        for (const u32 seed : {3u, 4u}) {
            row(fmt::format("E bit on a branch pair, seed {}", seed), 0,
                {{ibne(1, 2, 2), end(add(kX, 1, 2, 3))}, {kLowerNop, mul(kY, 4, 1, 2)}, kNop, kEnd, kNop}, seed);
            row(fmt::format("E bit in a delay slot, seed {}", seed), 0,
                {{ibeq(1, 2, 2), kUpperNop},
                 {kLowerNop, end(mul(kY, 4, 1, 2))},
                 {kLowerNop, add(kW, 5, 1, 1)},
                 {kLowerNop, sub(kZ, 6, 1, 1)},
                 kEnd,
                 kNop},
                seed);
            row(fmt::format("E bit before a branch, seed {}", seed), 0,
                {kNop, {kLowerNop, end(kUpperNop)}, {ibltz(1, 1), add(kX, 1, 2, 3)}, kNop, kEnd, kNop}, seed);
            row(fmt::format("unconditional branch and link, seed {}", seed), 0,
                {{bal(3, 3), kUpperNop},  // -> 0x20, returns to 0x10
                 {iaddi(1, 1, 1), kUpperNop},
                 {kLowerNop, end(kUpperNop)},
                 kNop,
                 {b(-4), add(kX, 1, 2, 3)},  // -> 0x08
                 {iadd(2, 3, 1), kUpperNop}},
                seed);
        }
        // Divides: Q read before the quotient is due (old), after WAITQ (new), and at a loop head
        // that the divide reaches late on one path and early on the other (dynamic).
        row("Q old", 0, {{div(2, 0, 3, 1), kUpperNop}, {kLowerNop, mulq(kXyzw, 1, 2)}, kEnd, kNop});
        row("Q new", 0,
            {{rsqrt(2, 0, 3, 1), kUpperNop}, {kWaitq, kUpperNop}, {kLowerNop, addq(kXyzw, 1, 2)}, kEnd, kNop});
        row("Q by path", 0,
            {{iaddiu(5, 0, 2), kUpperNop},
             {sqrt(3, 1), kUpperNop},
             {kLowerNop, mulq(kXyzw, 1, 2)},  // the head
             {kLowerNop, kUpperNop},
             {div(4, 2, 3, 0), kUpperNop},
             {iaddi(5, 5, 0x1F), kUpperNop},
             {ibne(5, 0, -5), kUpperNop},
             {kLowerNop, kUpperNop},
             kEnd,
             kNop});
        // Flag readers one to five pairs after the instruction that sets the flags.
        for (int d = 1; d <= 5; ++d) {
            Pairs pairs = {{kLowerNop, sub(kXyzw, 1, 2, 2)}};
            for (int k = 1; k < d; ++k) pairs.push_back(kNop);
            pairs.push_back({fmand(1, 2), kUpperNop});
            pairs.push_back({fsand(3, 0xFFF), kUpperNop});
            pairs.push_back({fcand(0xFFFFFF), clip_op(1, 2)});
            pairs.push_back({fcget(4), kUpperNop});
            pairs.push_back(kEnd);
            pairs.push_back(kNop);
            row(fmt::format("flag reader {} pairs after", d), 0, pairs);
        }
        row("FSSET then FSAND", 0,
            {{fsset(0xFC0), add(kXyzw, 1, 2, 3)}, {fsand(1, 0xFFF), kUpperNop}, {fmor(2, 3), kUpperNop}, kEnd, kNop});
        // Integer results feeding branches: ILW (exempt from the delay), IADDI (static, the branch's
        // old value), the same at a loop head (dynamic).
        row("ILW feeds a branch", 0,
            {{ilw(kX, 1, 0, 20), kUpperNop},
             {ibeq(1, 2, 1), kUpperNop},
             {kLowerNop, add(kX, 1, 2, 3)},
             {kLowerNop, add(kY, 4, 2, 3)},
             kEnd,
             kNop});
        row("IADDI feeds a branch", 0,
            {{iaddi(1, 1, 1), kUpperNop},
             {ibne(1, 2, 1), kUpperNop},
             {kLowerNop, add(kX, 1, 2, 3)},
             {kLowerNop, add(kY, 4, 2, 3)},
             kEnd,
             kNop});
        row("branch at a loop head", 0,
            {{iaddiu(5, 0, 2), kUpperNop},
             {ibeq(5, 0, 4), kUpperNop},  // the head, a branch target; -> 0x30
             {iadd(2, 2, 1), kUpperNop},
             {iaddi(5, 5, 0x1F), kUpperNop},
             {b(-4), kUpperNop},
             {isub(3, 3, 5), kUpperNop},
             {kLowerNop, kUpperNop},
             kEnd,
             kNop});
        row("branch at the entry", 8,
            {{ibeq(5, 0, 6), kUpperNop},  // the entry -> 0x40, reached again from the B below
             {iadd(2, 2, 1), kUpperNop},
             {b(1), kUpperNop},
             {kLowerNop, kUpperNop},
             {kLowerNop, kUpperNop},
             {b(-6), kUpperNop},
             {iaddi(5, 5, 0x1F), kUpperNop},  // the delay slot: the entry sees vi5 before it
             kEnd,
             kNop});
        // The EFU, the random unit, TOP and ITOP, I-bit pairs.
        row("EFU and random unit", 0,
            {{efu_op(0x72, 1, 0), kUpperNop},
             {mfp(kXyzw, 2), kUpperNop},
             {efu_op(0x7C, 3, 1), kUpperNop},
             {rinit(4, 2), kUpperNop},
             {rnext(kX | kY, 5), kUpperNop},
             {rxor(6, 3), kUpperNop},
             {rget(kZ | kW, 7), kUpperNop},
             {mfp(kX, 8), kUpperNop},
             kEnd,
             kNop});
        row("TOP and ITOP", 0, {{xtop(1), kUpperNop}, {xitop(2), kUpperNop}, {iadd(3, 1, 2), kUpperNop}, kEnd, kNop});
        row("I-bit pairs", 0,
            {{0x40400000u, imm(muli(kXyzw, 1, 2))},
             {0xBF000000u, imm(addi(kX | kZ, 3, 1))},
             {kLowerNop, maddi(kXyzw, 4, 1)},
             kEnd,
             kNop});
        if (unit == 1) {
            row("XGKICK", 0,
                {{iaddiu(7, 0, kGifRow), kUpperNop},
                 {xgkick(7), kUpperNop},
                 {kLowerNop, add(kX, 1, 2, 3)},
                 {xgkick(7), kUpperNop},
                 kEnd,
                 kNop});
        }
    }
}

// Differences made on purpose between compiled VU1 code and the fast interpreter.
void difference_rows(std::vector<Case> &out) {
    // vf13 = (-0, +0, ...), vf14 = (+0, -0, ...) by the seed.
    out.push_back(make("MAX and MINI of opposite zeros", 1, 0,
                       {{kLowerNop, max_op(kX | kY, 1, 13, 14)}, {kLowerNop, mini_op(kX | kY, 2, 14, 13)}, kEnd, kNop},
                       77, Check::kMaxZeros));
    out.push_back(make("empty dest mask with a flag reader", 1, 0,
                       {{kLowerNop, add(0, 1, 2, 3)}, {fsand(1, 0xFFF), kUpperNop}, kEnd, kNop}, 78,
                       Check::kEmptyDest));
    out.push_back(make("MAC read, status not", 1, 0,
                       {{kLowerNop, sub(kXyzw, 1, 2, 2)},
                        kNop,
                        kNop,
                        kNop,
                        kNop,
                        {kLowerNop, mul(kXyzw, 3, 2, 4)},
                        kNop,
                        kNop,
                        kNop,
                        {fmand(1, 2), kUpperNop},
                        kEnd,
                        kNop},
                       79, Check::kUnreadFlags));
    Case none = make("no flag reader in the program", 1, 0, {{kLowerNop, sub(kXyzw, 1, 2, 2)}, kEnd, kNop}, 80,
                     Check::kNoReaders);
    put(none.code.data(), 0x3FF0, fsand(1, 0xFFF), kUpperNop);  // out of reach
    out.push_back(std::move(none));
}

void endless_rows(std::vector<Case> &out) {
    for (const int unit : {0, 1})
        out.push_back(make(fmt::format("vu{} endless", unit), unit, 0x100,
                           {{iaddi(2, 2, 1), kUpperNop}, {b(-2), kUpperNop}, {kLowerNop, add(kX, 1, 1, 2)}}, 81,
                           Check::kEndless));
}

}  // namespace

std::vector<Case> corpus() {
    std::vector<Case> all;
    table_rows(all);
    control_rows(all);
    difference_rows(all);
    endless_rows(all);
    for (const int unit : {0, 1})
        for (u32 k = 0; k < kRandomPerUnit; ++k) all.push_back(random_case(unit, k));
    std::vector<Case> out;
    std::set<std::pair<int, std::uint64_t>> seen;
    for (Case &c : all)
        if (seen.insert({c.unit, c.key}).second) out.push_back(std::move(c));
    return out;
}

void seed(ps2::Vu0Regs &r, std::uint8_t *mem, u32 quadwords, u32 seed) {
    std::mt19937 rng(seed);
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    for (int n = 1; n < 32; ++n)
        for (int l = 0; l < 4; ++l) r.vf[n].w[l] = float_bits(rng);
    r.vf[0].w[3] = 0x3F800000;
    for (int l = 0; l < 4; ++l) r.acc.w[l] = float_bits(rng);
    for (int n = 1; n < 16; ++n) r.vi[n] = static_cast<std::uint16_t>(rng() % 8);
    r.vi[1] = static_cast<std::uint16_t>(3 + 2 * (seed & 1));  // branches on vi1 go both ways by seed
    r.vi[2] = 3;
    r.q = float_bits(rng);
    r.p = float_bits(rng);
    r.i = float_bits(rng);
    r.r = rng() & 0x7FFFFF;
    r.mac = rng() & 0xFFFF;
    r.status = rng() & 0xFFF;
    r.clip = rng() & 0xFFFFFF;
    // Opposite zeros for the MAX and MINI row.
    r.vf[13].w[0] = 0x80000000u;
    r.vf[13].w[1] = 0;
    r.vf[14].w[0] = 0;
    r.vf[14].w[1] = 0x80000000u;
    for (u32 q = 0; q < quadwords; ++q)
        for (int l = 0; l < 4; ++l) {
            const u32 v = q < 64 || l == 3 ? float_bits(rng) : rng() % 64;
            std::memcpy(mem + q * 16 + 4 * l, &v, 4);
        }
    if (quadwords > kGifRow + 1) {
        // One GIF tag (NLOOP 1, EOP, PACKED, one register: A+D) and its data.
        const u32 tag[4] = {0x8001, 0x10000000, 0xE, 0}, data[4] = {0x12345678, 0x9ABC, 0x4C, 0};
        std::memcpy(mem + kGifRow * 16, tag, 16);
        std::memcpy(mem + (kGifRow + 1) * 16, data, 16);
    }
}

std::string image_name(const Case &c) { return fmt::format("{:016X}_{:04X}.bin", c.key, c.entry); }

}  // namespace vu_corpus
