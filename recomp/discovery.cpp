#include "recomp/discovery.hpp"

#include <algorithm>
#include <deque>

#include "recomp/decoder.hpp"

namespace recomp {
namespace {

constexpr std::uint32_t kJrRa = 0x03E00008;
constexpr int kMaxPasses = 8;
constexpr std::uint32_t kTrialLimit = 16384;  // instructions a trial walk may visit
constexpr std::uint64_t kNone = ~std::uint64_t{0};

std::uint32_t rs_of(std::uint32_t w) { return (w >> 21) & 31; }
std::uint32_t rt_of(std::uint32_t w) { return (w >> 16) & 31; }
std::uint32_t rd_of(std::uint32_t w) { return (w >> 11) & 31; }
std::uint32_t sa_of(std::uint32_t w) { return (w >> 6) & 31; }
std::uint32_t zext_imm(std::uint32_t w) { return w & 0xFFFF; }
std::uint32_t sext_imm(std::uint32_t w) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(w & 0xFFFF)));
}

// The walker: marks code, records functions and entries, and tries candidates. Addresses are
// carried in 64 bits while walking so that a step past the top of the address space cannot wrap
// back into the program.
class Explorer {
public:
    Explorer(const Image &image, Program &program, const std::set<std::uint32_t> &leave)
        : image_(image), p_(program), leave_(leave) {
        const std::size_t words = p_.code.size();
        words_.resize(words);
        flags_.resize(words);
        // One look-up per word up front: the search scans the whole range in every pass.
        for (std::size_t k = 0; k < words; ++k) {
            const auto a = static_cast<std::uint32_t>(p_.base + 4 * k);
            const std::uint64_t w = image_.word(a);
            words_[k] = static_cast<std::uint32_t>(w);
            flags_[k] = static_cast<std::uint8_t>(((w >> 32) ? kInside : 0) | (image_.executable(a) ? kExec : 0));
        }
    }

    bool in_range(std::uint64_t a) const { return a >= p_.base && a < p_.end; }
    bool is_code(std::uint64_t a) const { return in_range(a) && p_.code[index(a)] != 0; }
    bool executable(std::uint64_t a) const {
        if (in_range(a) && a % 4 == 0) return (flags_[index(a)] & kExec) != 0;
        return a <= 0xFFFFFFFFu && image_.executable(static_cast<std::uint32_t>(a));
    }
    bool acceptable(std::uint64_t a) const { return a % 4 == 0 && in_range(a) && (flags_[index(a)] & kExec) != 0; }
    // Image::word, served from the table inside the range.
    std::uint64_t word(std::uint64_t a) const {
        if (in_range(a) && a % 4 == 0) {
            const std::size_t k = index(a);
            return (flags_[k] & kInside) ? (std::uint64_t{1} << 32 | words_[k]) : 0;
        }
        return a <= 0xFFFFFFFFu ? image_.word(static_cast<std::uint32_t>(a)) : 0;
    }
    // The instruction at an address; Invalid where the image holds no whole word.
    Insn insn(std::uint64_t a) const {
        const std::uint64_t w = word(a);
        if (!(w >> 32)) return Insn{static_cast<std::uint32_t>(a), 0, Op::Invalid};
        return decode(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(a));
    }

    void strong(std::uint64_t a, bool as_function) {
        if (!acceptable(a)) return;
        const auto address = static_cast<std::uint32_t>(a);
        if (as_function) p_.functions.insert(address);
        p_.entries.insert(address);
        if (!is_code(a)) queue_.push_back(address);
    }
    void local(std::uint64_t target, std::uint64_t from) {
        if (!acceptable(target)) return;
        // A backward or self branch is a loop head: the budget test there needs an entry.
        if (target <= from) p_.entries.insert(static_cast<std::uint32_t>(target));
        if (!is_code(target)) queue_.push_back(static_cast<std::uint32_t>(target));
    }
    void leave(std::uint64_t target) {
        if (acceptable(target)) p_.entries.insert(static_cast<std::uint32_t>(target));
    }
    void drain() {
        while (!queue_.empty()) {
            const std::uint32_t a = queue_.front();
            queue_.pop_front();
            walk(a);
        }
    }

    bool trial(std::uint32_t candidate);

    // Candidates that depend on what is known to be code: LUI pairs and code tables.
    void lui_pairs(std::vector<std::uint32_t> &out) const;
    void code_tables(std::vector<std::uint32_t> &out) const;

private:
    static constexpr std::uint8_t kInside = 1;
    static constexpr std::uint8_t kExec = 2;

    std::size_t index(std::uint64_t a) const { return static_cast<std::size_t>((a - p_.base) / 4); }
    void mark(std::uint64_t a) { p_.code[index(a)] = 1; }
    void walk(std::uint64_t i);
    void table_try(std::uint64_t add, std::uint32_t base_reg, std::uint32_t index_reg,
                   std::vector<std::uint32_t> &out) const;

    const Image &image_;
    Program &p_;
    const std::set<std::uint32_t> &leave_;
    std::deque<std::uint32_t> queue_;
    std::vector<std::uint32_t> words_;
    std::vector<std::uint8_t> flags_;
    // Trial walks: a word is visited by the current trial when its stamp equals the trial's number.
    std::vector<std::uint32_t> visited_;
    std::uint32_t trial_number_ = 0;
};

void Explorer::walk(std::uint64_t i) {
    for (;;) {
        if (!acceptable(i) || is_code(i)) return;
        const Insn in = insn(i);
        if (in.op == Op::Invalid) return;
        mark(i);
        const std::uint8_t f = flow(in.op);
        if (f == 7) return;
        // The kernel returns to the word after a system call through the dispatcher.
        if (in.op == Op::Syscall) p_.entries.insert(static_cast<std::uint32_t>(i + 4));
        if (f == 0) {
            i += 4;
            continue;
        }
        const std::uint64_t slot = i + 4;
        if (in_range(slot) && executable(slot) && insn(slot).op != Op::Invalid) mark(slot);
        const std::uint32_t t = in.branch_target_of();
        const bool dynamic = f == 3 || f == 4 ? p_.dynamic.count(static_cast<std::uint32_t>(i)) != 0 : false;
        switch (f) {
            case 1:
            case 2:
                local(t, i);
                i += 8;
                continue;
            case 3:
                if (dynamic) return;  // the game patches this jump; its static target means nothing
                if (leave_.count(t))
                    leave(t);
                else
                    local(t, i);
                return;
            case 4:
                if (!dynamic) {
                    if (leave_.count(t))
                        leave(t);
                    else
                        strong(t, true);
                }
                p_.entries.insert(static_cast<std::uint32_t>(i + 8));  // the return point
                i += 8;
                continue;
            case 6:
                p_.entries.insert(static_cast<std::uint32_t>(i + 8));
                i += 8;
                continue;
            default:  // 5: jump through a register
                return;
        }
    }
}

bool Explorer::trial(std::uint32_t candidate) {
    if (visited_.empty()) visited_.assign(p_.code.size(), 0);
    const std::uint32_t stamp = ++trial_number_;
    std::uint32_t count = 0;
    const auto visit = [&](std::uint64_t a) {
        std::uint32_t &v = visited_[index(a)];
        if (v != stamp) {
            v = stamp;
            ++count;
        }
    };
    std::deque<std::uint32_t> queue{candidate};
    while (!queue.empty()) {
        std::uint64_t i = queue.front();
        queue.pop_front();
        if (i % 4 != 0) return false;
        for (;;) {
            if (!in_range(i) || !executable(i)) return false;
            if (is_code(i) || visited_[index(i)] == stamp) break;  // joins known code, or a path seen
            if (count > kTrialLimit) return false;
            visit(i);
            const Insn in = insn(i);
            if (in.op == Op::Invalid) return false;
            const std::uint8_t f = flow(in.op);
            if (f == 0) {
                i += 4;
                continue;
            }
            if (f == 7) break;
            const std::uint64_t slot = i + 4;
            if (!in_range(slot) || !executable(slot)) return false;
            const Insn s = insn(slot);
            if (s.op == Op::Invalid || has_delay_slot(s.op)) return false;
            visit(slot);
            const std::uint32_t t = in.branch_target_of();
            const bool target_ok = t % 4 == 0 && in_range(t) && executable(t);
            if (f == 1 || f == 2) {
                if (!target_ok) return false;
                queue.push_back(t);
                i += 8;
                continue;
            }
            if (f == 3) {
                // A jump out of the image may be a tail call elsewhere: it ends the path, no more.
                if (!p_.dynamic.count(static_cast<std::uint32_t>(i)) && target_ok) queue.push_back(t);
                break;
            }
            if (f == 4 || f == 6) {  // the callee is not followed
                i += 8;
                continue;
            }
            break;  // 5
        }
    }
    return true;
}

void Explorer::lui_pairs(std::vector<std::uint32_t> &out) const {
    for (std::size_t k = 0; k < p_.code.size(); ++k) {
        if (!p_.code[k]) continue;
        const std::uint64_t j = p_.base + 4 * std::uint64_t{k};
        const Insn lui = insn(j);
        if (lui.op != Op::Lui) continue;
        const std::uint32_t r = rt_of(lui.word);
        const std::uint32_t high = zext_imm(lui.word) << 16;
        // Saved registers and the frame pointer keep an address across calls, so look further.
        std::uint64_t end = j + ((r >= 16 && r <= 23) || r == 30 ? 1024 : 160);
        for (std::uint64_t off = j + 4; off < end; off += 4) {
            if (!is_code(off)) break;
            const Insn in = insn(off);
            if ((in.op == Op::Ori || in.op == Op::Addiu) && rs_of(in.word) == r) {
                out.push_back(in.op == Op::Ori ? (high | zext_imm(in.word)) : high + sext_imm(in.word));
            } else if (in.op == Op::Lui && rt_of(in.word) == r) {
                break;
            } else {
                const std::uint8_t f = flow(in.op);
                // Past a jump, a return or a stop only the delay slot still belongs to this path.
                if (f == 3 || f == 5 || f == 7) end = std::min(end, std::max(j + 40, off + 8));
            }
        }
    }
}

void Explorer::table_try(std::uint64_t add, std::uint32_t base_reg, std::uint32_t index_reg,
                         std::vector<std::uint32_t> &out) const {
    // Looks back from `from` over at most 16 code words for the first that `match` accepts.
    const auto look_back = [&](std::uint64_t from, auto match) -> std::uint64_t {
        for (int n = 0; n < 16; ++n) {
            const std::uint64_t a = from - 4 * std::uint64_t(n);
            if (a > from || !is_code(a)) return kNone;
            if (match(insn(a))) return a;
        }
        return kNone;
    };
    const std::uint64_t o = look_back(add - 4, [&](const Insn &in) {
        return (in.op == Op::Ori || in.op == Op::Addiu) && rs_of(in.word) == base_reg && rt_of(in.word) == base_reg;
    });
    if (o == kNone) return;
    const std::uint64_t l =
        look_back(o - 4, [&](const Insn &in) { return in.op == Op::Lui && rt_of(in.word) == base_reg; });
    if (l == kNone) return;
    const Insn low = insn(o);
    const std::uint32_t high = zext_imm(insn(l).word) << 16;
    const std::uint32_t table = low.op == Op::Ori ? (high | zext_imm(low.word)) : high + sext_imm(low.word);
    if (table == 0 || table % 4 != 0 || !(word(table) >> 32)) return;
    // The stride of the table's entries comes from the shift that scaled the index.
    unsigned k = 2;
    const std::uint64_t sll =
        look_back(add - 4, [&](const Insn &in) { return in.op == Op::Sll && rd_of(in.word) == index_reg; });
    if (sll != kNone) {
        const std::uint32_t s = sa_of(insn(sll).word);
        k = s < 3 ? 2 : (s <= 5 ? s : 6);
    }
    std::uint64_t i = table;
    const std::uint64_t limit = std::uint64_t{table} + (std::uint64_t{64} << k);
    while (i < limit && (word(i) >> 32)) {
        const std::uint8_t f = flow(insn(i).op);
        if (f == 5 || f == 7) break;
        i += 4;
    }
    for (std::uint64_t c = table; c <= i && c <= 0xFFFFFFFFu; c += std::uint64_t{1} << k)
        out.push_back(static_cast<std::uint32_t>(c));
}

void Explorer::code_tables(std::vector<std::uint32_t> &out) const {
    for (std::size_t k = 0; k < p_.code.size(); ++k) {
        if (!p_.code[k]) continue;
        const std::uint64_t j = p_.base + 4 * std::uint64_t{k};
        const Insn jr = insn(j);
        if (jr.op != Op::Jr) continue;
        const std::uint32_t r = rs_of(jr.word);
        if (r == 31) continue;  // a return, not a computed jump
        std::uint64_t add = kNone;
        for (int n = 1; n <= 16; ++n) {
            const std::uint64_t a = j - 4 * std::uint64_t(n);
            if (a > j || !is_code(a)) break;
            const Insn in = insn(a);
            if ((in.op == Op::Addu || in.op == Op::Daddu) && rd_of(in.word) == r) {
                add = a;
                break;
            }
        }
        if (add == kNone) continue;
        const std::uint32_t w = insn(add).word;
        table_try(add, rs_of(w), rt_of(w), out);
        table_try(add, rt_of(w), rs_of(w), out);
    }
}

void sort_unique(std::vector<std::uint32_t> &v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

Program analyse(const Image &image, const std::vector<std::uint32_t> &extra_entries,
                const std::set<std::uint32_t> &dynamic, const Search &search) {
    Program p;
    std::uint64_t base = 0xFFFFFFFF;
    std::uint64_t end = 0;
    for (const Segment &s : image.segments) {
        if (!s.executable) continue;
        base = std::min<std::uint64_t>(base, s.vaddr & ~3u);
        end = std::max<std::uint64_t>(end, std::uint64_t{s.vaddr} + s.bytes.size());
    }
    // Only a raw image can reach the top of the address space; keep the last word outside.
    end = std::min<std::uint64_t>(end, 0xFFFFFFFCu) & ~std::uint64_t{3};
    p.base = static_cast<std::uint32_t>(base);
    p.end = static_cast<std::uint32_t>(end);
    if (end > base) p.code.assign(static_cast<std::size_t>((end - base) / 4), 0);
    p.dynamic = dynamic;

    Explorer ex(image, p, search.leave);
    ex.strong(image.entry, true);
    for (const auto &[address, name] : image.functions) ex.strong(address, true);
    for (std::uint32_t a : extra_entries) ex.strong(a, true);
    ex.drain();

    // The search span: the code found so far, widened to ".text".
    std::uint64_t lo = p.end;
    std::uint64_t hi = p.base;
    for (std::size_t k = 0; k < p.code.size(); ++k)
        if (p.code[k]) {
            lo = p.base + 4 * std::uint64_t{k};
            break;
        }
    for (std::size_t k = p.code.size(); k-- > 0;)
        if (p.code[k]) {
            hi = p.base + 4 * std::uint64_t{k} + 4;
            break;
        }
    if (image.text.first < image.text.second) {
        lo = std::min<std::uint64_t>(lo, image.text.first);
        hi = std::max<std::uint64_t>(hi, image.text.second);
    }
    const auto wanted = [&](std::uint64_t c) {
        return c >= lo && c < hi && ex.acceptable(c) && !p.entries.count(static_cast<std::uint32_t>(c)) &&
               !p.rejected.count(static_cast<std::uint32_t>(c));
    };
    const auto is_word = [&](std::uint64_t a, std::uint32_t value) {
        const std::uint64_t w = ex.word(a);
        return (w >> 32) && static_cast<std::uint32_t>(w) == value;
    };
    const auto nonzero_word = [&](std::uint64_t a) {
        const std::uint64_t w = ex.word(a);
        return (w >> 32) && static_cast<std::uint32_t>(w) != 0;
    };

    // The scans that do not depend on what is known to be code give the same candidates in every
    // pass; gather them once.
    std::vector<std::uint32_t> fixed;
    if (search.scan_prologues) {
        // addiu/daddiu sp, sp, -n right after a return (and a little zero padding).
        for (std::uint64_t a = lo + 8; a < hi; a += 4) {
            const std::uint64_t w = ex.word(a);
            if (!(w >> 32) || (static_cast<std::uint32_t>(w) & 0xBFFF8000u) != 0x27BD8000u) continue;
            std::uint64_t q = a - 4;
            for (int n = 0; n < 4 && q > lo + 4 && is_word(q, 0); ++n) q -= 4;
            if (is_word(q, kJrRa) || is_word(q - 4, kJrRa)) fixed.push_back(static_cast<std::uint32_t>(a));
        }
        // Every word of every segment, taken as a possible code pointer.
        for (const Segment &s : image.segments) {
            for (std::size_t off = 0; off + 4 <= s.bytes.size(); off += 4) {
                const std::uint8_t *b = s.bytes.data() + off;
                const std::uint32_t v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
                if (v >= lo && v < hi) fixed.push_back(v);
            }
        }
    }
    for (std::uint32_t h : search.hints)
        if (nonzero_word(h)) fixed.push_back(h);
    if (search.scan_returns) {
        for (std::uint64_t a = lo; a + 8 < hi; a += 4) {
            if (!is_word(a, kJrRa)) continue;
            std::uint64_t b = a + 8;
            while (b < hi && b - a < 40 && is_word(b, 0)) b += 4;
            if (b < hi && nonzero_word(b)) fixed.push_back(static_cast<std::uint32_t>(b));
        }
    }
    sort_unique(fixed);
    std::erase_if(fixed, [&](std::uint32_t c) { return !wanted(c); });

    for (int pass = 0; pass < kMaxPasses; ++pass) {
        std::vector<std::uint32_t> found;
        ex.lui_pairs(found);
        ex.code_tables(found);
        std::erase_if(found, [&](std::uint32_t c) { return !wanted(c); });
        std::erase_if(fixed, [&](std::uint32_t c) { return !wanted(c); });
        found.insert(found.end(), fixed.begin(), fixed.end());
        sort_unique(found);

        int accepted = 0;
        for (std::uint32_t c : found) {
            if (p.entries.count(c) || p.rejected.count(c)) continue;
            const bool known = p.is_code(c);  // a pointer into code already found
            if (!known && !ex.trial(c)) {
                p.rejected.insert(c);
                continue;
            }
            p.entries.insert(c);
            p.guessed.insert(c);
            if (!known) ex.strong(c, false);
            ++accepted;
        }
        ex.drain();
        if (accepted == 0) break;
    }

    for (std::uint32_t f : p.functions) p.guessed.erase(f);
    return p;
}

}  // namespace recomp
