// One microprogram as one C++ function. The facts come first (the reachable pairs, the stall plan,
// each pair's lower and upper text, which flag updates a later reader can see, which branches need
// the integer register from before the pair ahead of them, which vector registers are read
// normalised); then the function is written pair by pair, each pair a labelled block, and last the
// whole text is rewritten where the pieces were written for the general case (a pending quotient
// before every exit, VU0's memory and unit, VU1's integer registers in locals).
#include <fmt/format.h>

#include <set>

#include "ps2/vu_ops.hpp"
#include "vu_translator/generator.hpp"
#include "vu_translator/instructions.hpp"

namespace ps2::tarnwick {

namespace {

using u32 = std::uint32_t;

constexpr u32 kLeaves = 0xFFFFFFFFu;  // a successor that is no pair: control leaves the program
constexpr int kNoDelay = 0, kStatic = 1, kDynamic = 2;

struct Pair {
    u32 pc = 0, lo = 0, hi = 0;
    Lower lower;
    bool live_after = false;  // the flags after this pair can still be read
    bool live = false;        // ... before it
    int vi_written = 0;       // the VI register its lower instruction writes without the exemption
    int delay = kNoDelay;     // branches: how the VI operand from before the last pair is found
    bool capture = false;     // records the written register's old value in bk
    bool mark = false;        // records in bi which register it wrote
    std::vector<u32> succ;    // pcs, or kLeaves
    std::vector<std::size_t> preds;
};

struct Program {
    const Input &in;
    bool vu0;
    u32 mask;
    std::vector<Pair> pairs;
    std::vector<int> slot;  // pair index by pc / 8, -1 when not a pair
    vu::StallPlan plan;

    const Pair *at(u32 pc) const {
        const int i = slot[(pc & mask) >> 3];
        return i < 0 ? nullptr : &pairs[static_cast<std::size_t>(i)];
    }
};

bool has(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

// The register that follows "set_vi(r, " in a lower text, 0 when there is none.
int first_written(const std::string &text) {
    const std::string tag = "set_vi(r, ";
    const std::size_t at = text.find(tag);
    if (at == std::string::npos) return 0;
    return std::stoi(text.substr(at + tag.size()));
}

// The VI registers a branch compares.
std::vector<int> branch_reads(u32 lo) {
    const u32 major = lo >> 25;
    const int is = static_cast<int>((lo >> 11) & 15), it = static_cast<int>((lo >> 16) & 15);
    if (major == 0x28 || major == 0x29) return {is, it};
    if (major >= 0x2C && major <= 0x2F) return {is};
    return {};
}

std::string transition(const Program &p, u32 from, u32 to) {
    const vu::StallPlan::Edge *e = p.plan.edge(from, to);
    if (e == nullptr) return {};
    if (p.plan.tracked[from >> 3]) return fmt::format("st = ke_{:04X}_{:04X}[st]; ", from, to);
    return fmt::format("st = {}u; ", e->next.empty() ? 0u : e->next[0]);
}

void successors(Program &p) {
    for (Pair &pair : p.pairs) {
        pair.succ.push_back((pair.pc + 8) & p.mask);
        if (const Pair *q = p.at(pair.pc - 8)) {
            if (q->lower.branch) pair.succ.push_back(q->lower.target);
            if ((q->hi & vu::kUpperE) || q->lower.jump) pair.succ.push_back(kLeaves);
        }
    }
    for (std::size_t i = 0; i < p.pairs.size(); ++i)
        for (const u32 s : p.pairs[i].succ)
            if (s != kLeaves && p.at(s) != nullptr) {
                std::vector<std::size_t> &preds = p.pairs[static_cast<std::size_t>(p.slot[s >> 3])].preds;
                if (std::find(preds.begin(), preds.end(), i) == preds.end()) preds.push_back(i);
            }
}

// An upper instruction that sets the flags ends their liveness only when nothing reads them or
// transfers control within the next three pairs, since the flag pipe shows a result four cycles late.
void flag_liveness(Program &p) {
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t k = p.pairs.size(); k-- > 0;) {
            Pair &pair = p.pairs[k];
            bool after = false;
            for (const u32 s : pair.succ) {
                const Pair *n = s == kLeaves ? nullptr : p.at(s);
                after = after || n == nullptr || n->live;
            }
            bool near = false;
            for (u32 d = 8; d <= 24; d += 8)
                if (const Pair *n = p.at(pair.pc + d))
                    near = near || n->lower.mac_read || n->lower.branch || n->lower.jump;
            const bool sets = upper(pair.hi, true, false).sets_flags != 0;
            const bool live = pair.lower.mac_read || (after && !(sets && !near));
            if (live != pair.live || after != pair.live_after) changed = true;
            pair.live = live;
            pair.live_after = after;
        }
    }
}

// A conditional branch sees an integer register as it was before the pair just executed when that
// pair wrote it (unless its instruction is exempt). Where the pair before is always the same one,
// that pair keeps the old value in bk; otherwise every pair that can run before the branch also
// says in bi which register it wrote.
void vi_delay(Program &p) {
    std::set<u32> targets;
    for (Pair &pair : p.pairs) {
        if (!(pair.hi & vu::kUpperI) && !vu::branch_delay_exempt(pair.lo))
            pair.vi_written = first_written(pair.lower.text);
        if (pair.lower.branch) targets.insert(pair.lower.target);
    }
    for (Pair &b : p.pairs) {
        if (!b.lower.branch) continue;
        const std::vector<int> reads = branch_reads(b.lo);
        bool needed = false;
        for (const std::size_t q : b.preds)
            for (const int n : reads) needed = needed || (n != 0 && p.pairs[q].vi_written == n);
        if (!needed) continue;
        const bool fixed = b.pc != (p.in.entry & p.mask) && !targets.contains(b.pc) && p.at(b.pc - 8) != nullptr;
        b.delay = fixed ? kStatic : kDynamic;
        for (const std::size_t q : b.preds) {
            if (p.pairs[q].vi_written != 0) p.pairs[q].capture = true;
            if (b.delay == kDynamic) p.pairs[q].mark = true;
        }
    }
}

std::string delayed_branch(const Program &p, const Pair &b) {
    std::string text = b.lower.text;
    if (b.delay == kStatic) {
        replace_all(text, fmt::format("r.vi[{}]", p.at(b.pc - 8)->vi_written), "bk");
    } else if (b.delay == kDynamic) {
        for (int n = 1; n <= 15; ++n)
            replace_all(text, fmt::format("r.vi[{}]", n), fmt::format("(bi == {0} ? bk : r.vi[{0}])", n));
    }
    return text;
}

std::string block(const Program &p, const Pair &pair, const std::set<int> &shadows, bool reads_mac, bool always_flags,
                  bool uses_q) {
    const u32 pc = pair.pc;
    const Upper u = upper(pair.hi, (reads_mac && pair.live_after) || always_flags, p.vu0);
    const unsigned stall = p.plan.stall[pc >> 3];
    std::string text = label(pc) + ": { ";
    // Every program counts its pairs: one that does not end gives up after a million, and one
    // still running when the host halts stops within 256.
    text += fmt::format(
        "if (steps >= 1000000u) {{ std::fprintf(stderr, \"[vu{}] program at 0x{:04X} did not end\\n\"); return; }} "
        "if (!(steps & 255u) && vu::stopped()) return; ++steps; ",
        p.vu0 ? 0 : 1, p.in.entry & p.mask);
    if (p.plan.tracked[pc >> 3])
        text += fmt::format("fl.t += 1u + ks_{:04X}[st]; ", pc);
    else if (stall == 0)
        text += "++fl.t; ";
    else
        text += fmt::format("fl.t += {}u; ", stall + 1);
    if (uses_q && vu::reads_q(pair.hi)) {
        switch (vu::q_read_kind(p.in.code.data(), p.mask, pc)) {
            case vu::kQDynamic: text += "fl.sync_q(r); "; break;
            case vu::kQNew: text += "fl.flush_q(r); "; break;
            case vu::kQOld: break;
        }
    }
    if (pair.capture) text += fmt::format("next_bk = r.vi[{}]; ", pair.vi_written);
    text += u.text;
    const bool lower_text = !(pair.hi & vu::kUpperI) && pair.lower.ok;
    if (pair.hi & vu::kUpperI)
        text += fmt::format("r.i = {}u; ", pair.lo);
    else if (!pair.lower.ok)
        text += fmt::format("vu::interpret(1, {}u); return; ", pc);
    else
        text += delayed_branch(p, pair);
    if (pair.capture) text += "bk = next_bk; ";
    if (pair.mark) text += fmt::format("bi = {}u; ", pair.vi_written);
    text += u.commit;
    if (lower_text) text += pair.lower.after;
    if (shadows.contains(pair.lower.vf_write))
        text += fmt::format("{} = vfix(vload({})); ", shadow(pair.lower.vf_write), raw(pair.lower.vf_write));
    if (u.dest_reg != pair.lower.vf_write && shadows.contains(u.dest_reg)) {
        const std::string name = shadow(u.dest_reg);
        if (!u.vector_result)
            text += fmt::format("{} = vfix(vload({})); ", name, raw(u.dest_reg));
        else if (u.dest == 0xF)
            text += fmt::format("{} = uv; ", name);
        else
            text += fmt::format("{0} = vsel({0}, uv, {1}); ", name, lane_mask(u.dest));
    }
    if (pair.hi & vu::kUpperE) text += "ending = true; ";
    text += "}\n";

    // A branch or an E bit before this pair decides after this pair, its delay slot, has run.
    if (const Pair *q = p.at(pc - 8)) {
        if (q->hi & vu::kUpperE) {
            std::string next = fmt::format("{}u", (pc + 8) & p.mask);
            if (q->lower.branch) next = fmt::format("pend ? {}u : {}", q->lower.target, next);
            if (q->lower.jump) next = "pendj ? jpc : " + next;
            text += fmt::format("    if (ending) {{ r.tpc = {}; return; }}\n", next);
        }
        if (q->lower.branch)
            text += fmt::format("    if (pend) {{ pend = false; {}goto {}; }}\n", transition(p, pc, q->lower.target),
                                label(q->lower.target));
        if (q->lower.jump) text += "    if (pendj) { pendj = false; goto dispatch; }\n";
    }
    const u32 next = (pc + 8) & p.mask;
    if (p.at(next) != nullptr) {
        const std::string step = transition(p, pc, next);
        if (!step.empty()) text += "    " + step + "\n";
    } else {
        text += fmt::format("    vu::interpret(1, {}u);\n    return;\n", next);
    }
    return text;
}

// VU1's integer registers live in locals, stored back before every exit.
void integer_locals(std::string &text) {
    replace_all(text, "set_vi(r, 0, ", "drop_vi(");
    replace_all(text, "r.vi[0]", "0u");
    std::string declarations, write_back;
    for (int n = 1; n <= 15; ++n) {
        const std::string set = fmt::format("set_vi(r, {}, ", n), read = fmt::format("r.vi[{}]", n);
        const bool written = has(text, set);
        if (!written && !has(text, read)) continue;
        replace_all(text, set, fmt::format("set_vi(i{}, ", n));
        replace_all(text, read, fmt::format("i{}", n));
        declarations += fmt::format("    std::uint16_t i{0} = r.vi[{0}];\n", n);
        if (written) write_back += fmt::format("r.vi[{0}] = i{0}; ", n);
    }
    const std::size_t entry_jump = text.find("\n    goto ");
    text.insert(entry_jump + 1, declarations);
    if (write_back.empty()) return;
    replace_all(text, "vu::interpret(", write_back + "vu::interpret(");
    replace_all(text, "r.tpc = ", write_back + "r.tpc = ");
    replace_all(text, "did not end\\n\"); return; }", "did not end\\n\"); " + write_back + "return; }");
    replace_all(text, "vu::stopped()) return; ", "vu::stopped()) { " + write_back + "return; } ");
}

}  // namespace

std::string generate(const Input &in, std::string &name) {
    name.clear();
    Program p{in, in.unit == 0, in.unit == 0 ? 0xFFFu : 0x3FFFu, {}, {}, {}};
    const std::uint8_t *code = in.code.data();
    const std::vector<u32> pcs = vu::reachable(code, p.mask, in.entry);
    p.plan = vu::stall_plan(code, p.mask, pcs, in.entry);
    if (!p.plan.ok) return {};
    p.slot.assign((p.mask + 1) / 8, -1);
    for (const u32 pc : pcs) {
        Pair pair;
        pair.pc = pc;
        vu::read_pair(code, p.mask, pc, pair.lo, pair.hi);
        if (!(pair.hi & vu::kUpperI)) pair.lower = lower(pair.lo, pc, p.mask, p.vu0);
        if (vu::branch_in_delay_slot(code, p.mask, pc)) pair.lower.ok = 0;
        p.slot[pc >> 3] = static_cast<int>(p.pairs.size());
        p.pairs.push_back(std::move(pair));
    }
    bool reads_mac = false, always_flags = p.vu0, uses_q = false;
    for (const Pair &pair : p.pairs) {
        const Lower &l = pair.lower;
        if (p.vu0 && (!l.ok || l.jump || has(l.text, "vu::kick("))) return {};
        reads_mac = reads_mac || l.mac_read;
        always_flags = always_flags || l.status_read;
        uses_q = uses_q || has(l.text, "fl.end_q(");
    }
    successors(p);
    flag_liveness(p);
    vi_delay(p);
    std::set<int> shadows;
    for (const Pair &pair : p.pairs)
        for (const int reg : upper(pair.hi, true, p.vu0).shadow_reads) shadows.insert(reg);
    bool any_delay = false;
    for (const Pair &pair : p.pairs) any_delay = any_delay || pair.delay != kNoDelay;

    const std::string fn = fmt::format("vu{}_{:016X}", in.unit, in.key);
    std::string text = fmt::format(
        "void {}(Vu0Regs &r, std::uint8_t *mem) {{\n    FlagPipe fl;\n    fl.start(r);\n"
        "    bool pend = false, pendj = false, ending = false;\n    std::uint32_t jpc = 0;\n    (void)pend;\n"
        "    (void)pendj;\n    (void)ending;\n    (void)jpc;\n",
        fn);
    text += "    std::uint32_t steps = 0;\n";
    if (any_delay)
        text +=
            "    std::uint16_t bk = 0, next_bk = 0;\n    unsigned bi = 0;\n    (void)bk;\n    (void)next_bk;\n"
            "    (void)bi;\n";
    if (p.plan.any_tracked) text += fmt::format("    unsigned st = {}u;\n", p.plan.start);
    for (const Pair &pair : p.pairs)
        if (p.plan.tracked[pair.pc >> 3])
            text += fmt::format("    static constexpr std::uint8_t ks_{:04X}[] = {{{}}};\n", pair.pc,
                                fmt::join(p.plan.by_state[pair.pc >> 3], ", "));
    for (const vu::StallPlan::Edge &e : p.plan.edges)
        if (p.plan.tracked[e.from >> 3])
            text += fmt::format("    static constexpr std::uint8_t ke_{:04X}_{:04X}[] = {{{}}};\n", e.from, e.to,
                                fmt::join(e.next, ", "));
    for (const int reg : shadows) text += fmt::format("    v4u {} = vfix(vload({}));\n", shadow(reg), raw(reg));
    text += fmt::format("    goto {};\n", label(in.entry & p.mask));
    for (const Pair &pair : p.pairs) text += block(p, pair, shadows, reads_mac, always_flags, uses_q);
    text += "dispatch:\n    vu::interpret(1, jpc);\n    return;\n}\n\n";

    if (uses_q) {
        replace_all(text, "vu::interpret(", "fl.flush_q(r); vu::interpret(");
        replace_all(text, "r.tpc = ", "fl.flush_q(r); r.tpc = ");
    }
    if (p.vu0) {
        replace_all(text, "qword(mem,", "qword<255u>(mem,");
        replace_all(text, "vu::kick(1,", "vu::kick(0,");
        replace_all(text, "vu::interpret(1,", "vu::interpret(0,");
    } else {
        integer_locals(text);
    }
    name = fn;
    return text;
}

}  // namespace ps2::tarnwick
