// Random microprograms and a walk over every path through them, for the property tests of the
// stall plan and the Q-read analysis. The walk follows the pairs as the interpreters run them
// (delay slots, E bits, both ways of each conditional branch) and keeps the clock with
// issue_cycle and the ready tables; it trusts nothing of the planner's own reasoning.
#pragma once

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ps2/vu_ops.hpp"
#include "runtime/vu_encode.hpp"

namespace vu_timing {

using ps2::u8;
using u32 = std::uint32_t;

inline constexpr u32 kMask = 0xFFF;  // VU0's micro memory

struct Program {
    std::vector<u8> code = std::vector<u8>(kMask + 1);
    u32 entry = 0;
    void put(u32 pair, u32 lo, u32 hi) { vu_encode::put(code.data(), (pair * 8) & kMask, lo, hi); }
};

// A program of 12 to 40 pairs at address 0 that ends in an E bit: straight code, branches both
// ways (loops entered from outside with results pending), E bits and branches in delay slots,
// divides with WAITQ at any distance, ILW feeding branches, I-bit pairs. With
// `fallthrough_divides`, a divide stays only where it and its two preceding pairs are reached
// from the pair before them alone (no branch target, not the entry).
inline Program random_program(std::mt19937 &rng, bool fallthrough_divides) {
    using namespace vu_encode;
    const auto pick = [&rng](u32 n) { return static_cast<u32>(rng() % n); };
    const auto chance = [&](u32 percent) { return pick(100) < percent; };
    const auto reg = [&] { return pick(5); };     // vf0-vf4: results meet their readers often
    const auto vi = [&] { return 1 + pick(3); };  // vi1-vi3
    const auto dest = [&] { return 1 + pick(15); };
    Program p;
    const u32 n = 12 + pick(29);
    p.entry = pick(n / 2) * 8;
    std::set<u32> targets;
    std::vector<std::pair<u32, u32>> pairs(n + 1);
    for (u32 k = 0; k < n; ++k) {
        u32 hi = kUpperNop;
        switch (pick(10)) {
            case 0:
            case 1:
            case 2: break;
            case 3:
            case 4: {
                static constexpr u32 kVector[] = {0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2F, 0x2E};
                hi = upper(kVector[pick(8)], dest(), reg(), reg(), reg());
                break;
            }
            case 5:
                hi = upper(pick(0x1C), dest(), reg(), reg(), reg());  // bc forms
                break;
            case 6: {
                static constexpr u32 kQ[] = {0x1C, 0x20, 0x21, 0x24, 0x25};
                hi = chance(70) ? upper(kQ[pick(5)], dest(), reg(), reg(), 0)
                                : upper_special(kQ[pick(5)], dest(), reg(), 0);
                break;
            }
            case 7:
                hi = upper(0x1C, dest(), reg(), reg(), 0);  // MULq
                break;
            default: {
                static constexpr u32 kSpecial[] = {0x00, 0x10, 0x17, 0x18, 0x1D, 0x1F, 0x22, 0x28, 0x2E};
                hi = upper_special(kSpecial[pick(9)], dest(), reg(), reg());
                break;
            }
        }
        u32 lo = kLowerNop;
        if (chance(7)) {
            hi = imm(hi);
            lo = static_cast<u32>(rng());
        } else {
            const u32 target = pick(n + 1);
            const int offset = static_cast<int>(target) - static_cast<int>(k) - 1;
            switch (pick(24)) {
                case 0:
                case 1:
                case 2:
                case 3: break;
                case 4: lo = lq(dest(), reg(), vi(), pick(8)); break;
                case 5: lo = sq(dest(), reg(), vi(), pick(8)); break;
                case 6: lo = chance(50) ? ilw(dest(), vi(), vi(), pick(8)) : ilwr(dest(), vi(), vi()); break;
                case 7: lo = chance(50) ? iaddiu(vi(), vi(), pick(8)) : iaddi(vi(), vi(), pick(32)); break;
                case 8: lo = chance(50) ? move(dest(), reg(), reg()) : mr32(dest(), reg(), reg()); break;
                case 9:
                    lo = lower_special(0x3C + pick(2), dest(), reg(), vi());  // MTIR, MFIR
                    break;
                case 10:
                    lo = lower_special(0x70 + pick(15), pick(4), 0, reg());  // the EFU
                    break;
                case 11:
                case 12:
                    lo = pick(3) == 0 ? rsqrt(reg(), pick(4), reg(), pick(4))
                         : chance(50) ? div(reg(), pick(4), reg(), pick(4))
                                      : sqrt(reg(), pick(4));
                    break;
                case 13:
                case 14: lo = kWaitq; break;
                case 15:
                    lo = chance(50) ? fmand(vi(), vi()) : chance(50) ? fsand(vi(), pick(4096)) : fsset(pick(4096));
                    break;
                case 16:
                    lo = b(offset);
                    targets.insert(target);
                    break;
                case 17:
                    lo = chance(80) ? bal(vi(), offset) : jalr(vi(), vi());
                    if (!ps2::vu::is_jump_register(lo)) targets.insert(target);
                    break;
                case 18: lo = jr(vi()); break;
                default: {
                    static constexpr u32 kConditional[] = {0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F};
                    lo = major(kConditional[pick(6)], vi(), vi(), static_cast<u32>(offset));
                    targets.insert(target);
                    break;
                }
            }
        }
        if (fallthrough_divides) {
            // Denser in quotient traffic: more readers of Q and more divides.
            static constexpr u32 kQ[] = {0x1C, 0x20, 0x21, 0x24, 0x25};
            if (chance(25)) hi = (hi & (1u << 31)) | upper(kQ[pick(5)], dest(), reg(), reg(), 0);
            if (!(hi & (1u << 31)) && !ps2::vu::is_branch(lo) && chance(12))
                lo = chance(70) ? div(reg(), pick(4), reg(), pick(4)) : rsqrt(reg(), pick(4), reg(), pick(4));
        }
        if (chance(5)) hi = end(hi);
        pairs[k] = {lo, hi};
    }
    // Divides with a WAITQ 1 to 14 pairs later, straight code between them.
    for (u32 k = 0; k < n; ++k)
        if (ps2::vu::q_unit_latency(pairs[k].first, pairs[k].second) != 0 && chance(50)) {
            const u32 w = k + 1 + pick(14);
            if (w >= n) continue;
            for (u32 y = k; y < w; ++y) {
                pairs[y].second &= ~(1u << 30);
                if (!(pairs[y].second & (1u << 31)) && ps2::vu::is_branch(pairs[y].first)) pairs[y].first = kLowerNop;
            }
            pairs[w] = {kWaitq, pairs[w].second & ~(1u << 31)};
        }
    pairs[n - 1].second = end(pairs[n - 1].second);
    pairs[n] = {kLowerNop, kUpperNop};
    if (fallthrough_divides) {
        for (u32 k = 0; k < n; ++k) {
            if (ps2::vu::q_unit_latency(pairs[k].first, pairs[k].second) == 0) continue;
            bool alone = k >= 3;
            for (u32 y = k - 2; alone && y <= k; ++y) alone = !targets.count(y) && y * 8 != p.entry;
            if (!alone) pairs[k].first = kLowerNop;
        }
    }
    for (u32 k = 0; k <= n; ++k) p.put(k, pairs[k].first, pairs[k].second);
    return p;
}

struct WalkResult {
    std::string failure;  // empty: every path agreed
    unsigned pairs = 0;
    unsigned q_checks[3] = {};  // readers with a pending quotient, by kind
};

// Walks every path from the entry to `depth` pairs (at most `budget` pairs in all). With a plan:
// at each pair the stall the clock gives must be the plan's in the state index its edge tables
// lead to. With `check_q`: a reader of Q with a pending quotient must see it arrived when the
// analysis says kQNew and not yet when it says kQOld. A path ends where a compiled program would
// leave the code to the interpreter (a branch in a delay slot, a pair outside the reachable ones)
// or stop (after the delay slot of an E bit or a register jump).
inline WalkResult walk(const Program &p, const ps2::vu::StallPlan *plan, bool check_q, unsigned depth = 48,
                       unsigned budget = 40000) {
    using namespace ps2::vu;
    struct Walk {
        u32 pc = 0, after = 0, prev = 0;
        bool last = false, has_prev = false;
        unsigned st = 0, depth = 0;
        u32 t = 16, q_ready = 0;
        bool q_pending = false;
        ReadyTables rt;
    };
    WalkResult out;
    std::map<u32, QRead> kinds;
    const u8 *code = p.code.data();
    std::vector<bool> listed((kMask + 1) / 8);
    for (const u32 pc : ps2::vu::reachable(code, kMask, p.entry)) listed[pc >> 3] = true;
    Walk first;
    first.pc = p.entry;
    first.after = (p.entry + 8) & kMask;
    first.st = plan ? plan->start : 0;
    std::vector<Walk> stack{first};
    const auto fail = [&](const Walk &w, const std::string &what) {
        std::ostringstream s;
        s << what << " at pc 0x" << std::hex << w.pc << " after 0x" << w.prev << std::dec << " (state " << w.st
          << ", depth " << w.depth << ")";
        out.failure = s.str();
    };
    while (!stack.empty() && out.failure.empty()) {
        Walk w = stack.back();
        stack.pop_back();
        while (w.depth++ < depth && out.pairs++ < budget) {
            if (branch_in_delay_slot(code, kMask, w.pc) || !listed[w.pc >> 3]) break;
            u32 lo, hi;
            read_pair(code, kMask, w.pc, lo, hi);
            const VfUse use = vf_use(lo, hi);
            unsigned expected = 0;
            if (plan) {
                const u32 slot = w.pc >> 3;
                if (w.has_prev) {
                    if (const StallPlan::Edge *e = plan->edge(w.prev, w.pc)) {
                        const unsigned from = plan->tracked[w.prev >> 3] ? w.st : 0;
                        if (from >= e->next.size()) return fail(w, "state index outside the edge table"), out;
                        w.st = e->next[from];
                    } else if (plan->tracked[slot]) {
                        return fail(w, "no edge into a tracked pair"), out;
                    }
                }
                if (plan->tracked[slot]) {
                    if (w.st >= plan->by_state[slot].size()) return fail(w, "state index outside the stall table"), out;
                    expected = plan->by_state[slot][w.st];
                } else {
                    expected = plan->stall[slot];
                }
            }
            const u32 t = issue_cycle(use, w.t + 1, w.rt.ready, w.rt.vi_ready, w.q_ready);
            if (plan && t - w.t - 1 != expected)
                return fail(w, "stall " + std::to_string(t - w.t - 1) + ", planned " + std::to_string(expected)), out;
            w.t = t;
            retire(use, t, w.rt.ready, w.rt.vi_ready);
            if (check_q && reads_q(hi) && w.q_pending) {
                const auto found = kinds.find(w.pc);
                const QRead kind =
                    found != kinds.end() ? found->second : (kinds[w.pc] = q_read_kind(code, kMask, w.pc));
                const bool arrived = t >= w.q_ready;
                ++out.q_checks[kind];
                if (kind == kQNew && !arrived) return fail(w, "kQNew before the quotient arrived"), out;
                if (kind == kQOld && arrived) return fail(w, "kQOld after the quotient arrived"), out;
                if (kind == kQNew || arrived) w.q_pending = false;
            }
            if (!(hi & kUpperI)) {
                if (use.q_set) {
                    w.q_ready = t + use.q_set;
                    w.q_pending = true;
                } else if (use.q_wait) {
                    w.q_pending = false;
                }
            }
            if (w.last) break;  // the delay slot of an E bit or a register jump
            const u32 pc = w.pc;
            w.prev = pc;
            w.has_prev = true;
            w.pc = w.after;
            w.after = (w.after + 8) & kMask;
            w.last = (hi & kUpperE) != 0;
            if (!(hi & kUpperI) && is_branch(lo)) {
                const u32 target = branch_target(lo, pc, kMask);
                if (is_jump_register(lo)) {
                    w.last = true;
                } else if (is_unconditional(lo)) {
                    w.after = target;
                } else {
                    stack.push_back(w);
                    stack.back().after = target;
                }
            }
        }
    }
    return out;
}

// One instruction pair; a program of pairs from address 0, started at entry; and its plan as the
// program generator makes it, over the pairs reachable from the entry.
struct Pair {
    u32 lo, hi;
};
inline Program program(const std::vector<Pair> &pairs, u32 entry = 0) {
    Program p;
    for (u32 k = 0; k < pairs.size(); ++k) p.put(k, pairs[k].lo, pairs[k].hi);
    p.entry = entry;
    return p;
}
inline ps2::vu::StallPlan plan_of(const Program &p) {
    return ps2::vu::stall_plan(p.code.data(), kMask, ps2::vu::reachable(p.code.data(), kMask, p.entry), p.entry);
}

// A dispatch over `blocks` branches into blocks that each write a different set of lanes of vf1
// and vf2 and jump to one pair that reads all eight: that pair is reached in `blocks` states.
// The join is pair 4 x blocks + 2.
inline Program fan_in(u32 blocks) {
    using namespace vu_encode;
    Program p;
    const u32 first_block = 2 * blocks + 2, join = first_block + 2 * blocks;
    for (u32 k = 0; k < blocks; ++k) {
        const u32 at = first_block + 2 * k;
        p.put(2 * k, ibne(1, 0, static_cast<int>(at) - static_cast<int>(2 * k) - 1), kUpperNop);
        p.put(2 * k + 1, kLowerNop, kUpperNop);
        p.put(at, b(static_cast<int>(join) - static_cast<int>(at) - 1), add(1 + k % 15, 1 + k / 15, 0, 0));
        p.put(at + 1, kLowerNop, kUpperNop);
    }
    p.put(2 * blocks, kLowerNop, end(kUpperNop));
    p.put(2 * blocks + 1, kLowerNop, kUpperNop);
    p.put(join, kLowerNop, end(add(kXyzw, 3, 1, 2)));
    p.put(join + 1, kLowerNop, kUpperNop);
    return p;
}

}  // namespace vu_timing
