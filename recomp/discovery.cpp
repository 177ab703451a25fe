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
// Main memory and the scratchpad: the widest range executable segments may span.
constexpr std::uint64_t kWidestProgram = 0x2000000 + 0x4000;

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
        marks_.resize(words);
        // Image::word and Image::executable for every word of the range, up front: the search
        // scans the whole range in every pass. Segments go in reverse order, so that where they
        // overlap the first one's bytes are the ones left, as Image::word answers.
        const std::uint64_t base = p_.base;
        const std::uint64_t end = base + 4 * std::uint64_t{words};
        for (std::size_t n = image_.segments.size(); n-- > 0;) {
            const Segment &s = image_.segments[n];
            const std::uint64_t seg_begin = s.vaddr;
            const std::uint64_t seg_end = std::min(seg_begin + s.bytes.size(), end);
            const std::uint64_t first = std::max(base, (seg_begin + 3) & ~std::uint64_t{3});
            if (first + 4 <= seg_end) {
                const std::uint8_t *b = s.bytes.data() + (first - seg_begin);
                std::uint32_t *word = words_.data() + index(first);
                std::uint8_t *flag = flags_.data() + index(first);
                for (std::uint64_t a = first; a + 4 <= seg_end; a += 4, b += 4, ++word, ++flag) {
                    *word = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
                    *flag |= kInside;
                }
            }
            if (!s.executable) continue;
            const std::uint64_t exec_end = std::min(seg_begin + s.file_size, end);
            for (std::uint64_t a = first; a < exec_end; a += 4) flags_[index(a)] |= kExec;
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

    // Entries and rejected candidates are kept as marks per word of the range while the analysis
    // runs (a large program has millions of candidates, each asked about), and entries become the
    // ordered set at the end; the few entries outside the range (a return point past its end) are
    // kept aside.
    void entry(std::uint64_t a) {
        if (in_range(a) && a % 4 == 0)
            marks_[index(a)] |= kEntry;
        else
            outside_entries_.insert(static_cast<std::uint32_t>(a));
    }
    void reject(std::uint32_t a) {
        p_.rejected.emplace_hint(p_.rejected.end(), a);  // mostly in ascending order
        marks_[index(a)] |= kRejected;
    }
    // For acceptable addresses only.
    bool is_entry(std::uint32_t a) const { return (marks_[index(a)] & kEntry) != 0; }
    bool is_rejected(std::uint32_t a) const { return (marks_[index(a)] & kRejected) != 0; }
    void finish_entries() {
        p_.entries = std::move(outside_entries_);
        auto at = p_.entries.begin();  // ascending: each goes in just before `at`, or where it belongs
        for (std::size_t k = 0; k < marks_.size(); ++k) {
            if (!(marks_[k] & kEntry)) continue;
            const auto a = static_cast<std::uint32_t>(p_.base + 4 * k);
            while (at != p_.entries.end() && *at < a) ++at;
            at = std::next(p_.entries.emplace_hint(at, a));
        }
    }

    // Candidates of a pass are marked per word, which sorts them and drops duplicates at once.
    void offer(std::uint64_t c) {
        if (wanted(c)) marks_[index(c)] |= kCandidate;
    }
    // Calls `examine` for each marked candidate in ascending order and clears the marks.
    template <typename F>
    void each_candidate(F examine) {
        for (std::size_t k = 0; k < marks_.size(); ++k) {
            if (!(marks_[k] & kCandidate)) continue;
            marks_[k] &= static_cast<std::uint8_t>(~kCandidate);
            examine(static_cast<std::uint32_t>(p_.base + 4 * k));
        }
    }

    void strong(std::uint64_t a, bool as_function) {
        if (!acceptable(a)) return;
        const auto address = static_cast<std::uint32_t>(a);
        if (as_function) p_.functions.insert(address);
        entry(a);
        if (!is_code(a)) queue_.push_back(address);
    }
    void local(std::uint64_t target, std::uint64_t from) {
        if (!acceptable(target)) return;
        // A backward or self branch is a loop head: the budget test there needs an entry.
        if (target <= from) entry(target);
        if (!is_code(target)) queue_.push_back(static_cast<std::uint32_t>(target));
    }
    void leave(std::uint64_t target) {
        if (acceptable(target)) entry(target);
    }
    void drain() {
        while (!queue_.empty()) {
            const std::uint32_t a = queue_.front();
            queue_.pop_front();
            walk(a);
        }
    }

    bool trial(std::uint32_t candidate);

    // The search span; candidates outside it are never looked at.
    void set_span(std::uint64_t lo, std::uint64_t hi) {
        lo_ = lo;
        hi_ = hi;
    }
    // A candidate worth examining: inside the span, acceptable, and not seen before.
    bool wanted(std::uint64_t c) const {
        return c >= lo_ && c < hi_ && acceptable(c) && !is_entry(static_cast<std::uint32_t>(c)) &&
               !is_rejected(static_cast<std::uint32_t>(c));
    }

    // Candidates that depend on what is known to be code: LUI pairs and code tables.
    void lui_pairs();
    void code_tables();

private:
    static constexpr std::uint8_t kInside = 1;
    static constexpr std::uint8_t kExec = 2;
    static constexpr std::uint8_t kEntry = 1;
    static constexpr std::uint8_t kRejected = 2;
    static constexpr std::uint8_t kCandidate = 4;
    static constexpr std::uint8_t kFresh = 8;  // became code since the last candidate scan
    // How far the code-dependent scans look from the instruction they start at, in words: a LUI
    // forward over at most 1024 bytes, a computed jump back over three runs of 16 words.
    static constexpr std::size_t kLuiReach = 1024 / 4;
    static constexpr std::size_t kTableReach = 3 * 16;

    std::size_t index(std::uint64_t a) const { return static_cast<std::size_t>((a - p_.base) / 4); }
    void walk(std::uint64_t i);
    void table_try(std::uint64_t add, std::uint32_t base_reg, std::uint32_t index_reg);

    const Image &image_;
    Program &p_;
    const std::set<std::uint32_t> &leave_;
    std::deque<std::uint32_t> queue_;
    std::vector<std::uint32_t> words_;
    std::vector<std::uint8_t> flags_;
    std::vector<std::uint8_t> marks_;
    std::set<std::uint32_t> outside_entries_;
    // Trial walks: a word is visited by the current trial when its stamp equals the trial's number.
    std::vector<std::uint32_t> visited_;
    std::uint32_t trial_number_ = 0;
    std::vector<std::uint32_t> trial_queue_;
    std::uint64_t lo_ = 0;
    std::uint64_t hi_ = 0;
};

void Explorer::walk(std::uint64_t start) {
    // Word indexes over the flat tables: every code word of the program passes through here.
    const std::size_t words = p_.code.size();
    std::uint8_t *code = p_.code.data();
    const std::uint8_t *flags = flags_.data();
    const std::uint32_t *w = words_.data();
    std::uint8_t *marks = marks_.data();
    const std::uint64_t base = p_.base;
    if (start % 4 != 0 || start < base) return;
    const auto decodable = [&](std::size_t k) {
        return k < words && (flags[k] & kExec) && (flags[k] & kInside) && decode(w[k], 0).op != Op::Invalid;
    };
    const auto set_code = [&](std::size_t k) {
        if (code[k]) return;
        code[k] = 1;
        marks[k] |= kFresh;
    };
    for (std::size_t k = (start - base) / 4;;) {
        // Stop outside the range, outside executable bytes, on known code, on a word that decodes
        // to nothing.
        if (k >= words || !(flags[k] & kExec) || code[k] || !(flags[k] & kInside)) return;
        const std::uint64_t i = base + 4 * std::uint64_t{k};
        const Insn in = decode(w[k], static_cast<std::uint32_t>(i));
        if (in.op == Op::Invalid) return;
        set_code(k);
        const std::uint8_t f = flow(in.op);
        if (f == 7) return;
        // The kernel returns to the word after a system call through the dispatcher.
        if (in.op == Op::Syscall) entry(i + 4);
        if (f == 0) {
            ++k;
            continue;
        }
        if (decodable(k + 1)) set_code(k + 1);  // the delay slot, not walked by itself
        const std::uint32_t t = in.branch_target_of();
        const bool dynamic = f == 3 || f == 4 ? p_.dynamic.count(static_cast<std::uint32_t>(i)) != 0 : false;
        switch (f) {
            case 1:
            case 2:
                local(t, i);
                k += 2;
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
                entry(i + 8);  // the return point
                k += 2;
                continue;
            case 6:
                entry(i + 8);
                k += 2;
                continue;
            default:  // 5: jump through a register
                return;
        }
    }
}

bool Explorer::trial(std::uint32_t candidate) {
    // Works on word indexes over the flat tables: this runs for every candidate of a large
    // program, and most of them are rejected within a few words.
    const std::size_t words = p_.code.size();
    if (visited_.empty()) visited_.assign(words, 0);
    const std::uint32_t stamp = ++trial_number_;
    std::uint32_t count = 0;
    const std::uint8_t *code = p_.code.data();
    const std::uint8_t *flags = flags_.data();
    const std::uint32_t *w = words_.data();
    std::uint32_t *visited = visited_.data();
    const std::uint32_t base = p_.base;
    // The word index of an address that is aligned and executable, or `words` for any other.
    const auto index_of = [&](std::uint32_t a) -> std::size_t {
        if (a % 4 != 0 || a < base) return words;
        const std::size_t k = (a - base) / 4;
        return k < words && (flags[k] & kExec) ? k : words;
    };
    const auto op_at = [&](std::size_t k) { return (flags[k] & kInside) ? decode(w[k], 0).op : Op::Invalid; };

    std::vector<std::uint32_t> &queue = trial_queue_;
    queue.assign(1, candidate);
    for (std::size_t next = 0; next < queue.size(); ++next) {
        if (queue[next] % 4 != 0) return false;
        std::size_t k = index_of(queue[next]);
        for (;;) {
            if (k >= words) return false;               // outside the range, or not executable
            if (code[k] || visited[k] == stamp) break;  // joins known code, or a path seen
            if (count > kTrialLimit) return false;
            visited[k] = stamp;
            ++count;
            const Op op = op_at(k);
            if (op == Op::Invalid) return false;
            const std::uint8_t f = flow(op);
            if (f == 0) {
                k = k + 1 < words && (flags[k + 1] & kExec) ? k + 1 : words;
                continue;
            }
            if (f == 7) break;
            const std::size_t slot = k + 1;
            if (slot >= words || !(flags[slot] & kExec)) return false;
            const Op slot_op = op_at(slot);
            if (slot_op == Op::Invalid || has_delay_slot(slot_op)) return false;
            if (visited[slot] != stamp) {
                visited[slot] = stamp;
                ++count;
            }
            const auto address = static_cast<std::uint32_t>(base + 4 * k);
            const std::uint32_t t = Insn{address, w[k], op}.branch_target_of();
            const bool target_ok = index_of(t) < words;
            if (f == 1 || f == 2) {
                if (!target_ok) return false;
                queue.push_back(t);
                k = k + 2 < words && (flags[k + 2] & kExec) ? k + 2 : words;
                continue;
            }
            if (f == 3) {
                // A jump out of the image may be a tail call elsewhere: it ends the path, no more.
                if (target_ok && !p_.dynamic.count(address)) queue.push_back(t);
                break;
            }
            if (f == 4 || f == 6) {  // the callee is not followed
                k = k + 2 < words && (flags[k + 2] & kExec) ? k + 2 : words;
                continue;
            }
            break;  // 5
        }
    }
    return true;
}

// The code-dependent scans look again only where code appeared within their reach since the last
// pass: elsewhere they would offer the same candidates again, all of which that pass settled.
void Explorer::lui_pairs() {
    const std::size_t words = p_.code.size();
    const std::uint8_t *code = p_.code.data();
    const std::uint32_t *w = words_.data();
    std::size_t next_fresh = ~std::size_t{0};  // lowest fresh index above k
    const std::uint8_t *marks = marks_.data();
    for (std::size_t k = words; k-- > 0;) {
        if (marks[k] & kFresh) next_fresh = k;
        if (!code[k] || (w[k] >> 26) != 15) continue;  // LUI: code words always hold a whole word
        if (next_fresh - k > kLuiReach) continue;
        const std::uint32_t r = rt_of(w[k]);
        const std::uint32_t high = zext_imm(w[k]) << 16;
        // Saved registers and the frame pointer keep an address across calls, so look further
        // (in words: 160 bytes, or 1024).
        std::size_t end = k + ((r >= 16 && r <= 23) || r == 30 ? kLuiReach : 40);
        for (std::size_t off = k + 1; off < end && off < words; ++off) {
            if (!code[off]) break;
            const Op op = decode(w[off], 0).op;
            if ((op == Op::Ori || op == Op::Addiu) && rs_of(w[off]) == r) {
                offer(op == Op::Ori ? (high | zext_imm(w[off])) : high + sext_imm(w[off]));
            } else if (op == Op::Lui && rt_of(w[off]) == r) {
                break;
            } else {
                const std::uint8_t f = flow(op);
                // Past a jump, a return or a stop only the delay slot still belongs to this path.
                if (f == 3 || f == 5 || f == 7) end = std::min(end, std::max(k + 10, off + 2));
            }
        }
    }
}

void Explorer::table_try(std::uint64_t add, std::uint32_t base_reg, std::uint32_t index_reg) {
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
    for (std::uint64_t c = table; c <= i && c <= 0xFFFFFFFFu; c += std::uint64_t{1} << k) offer(c);
}

// Runs after lui_pairs and clears the fresh marks.
void Explorer::code_tables() {
    const std::size_t words = p_.code.size();
    const std::uint8_t *code = p_.code.data();
    const std::uint32_t *w = words_.data();
    std::size_t last_fresh = ~std::size_t{0};  // highest fresh index at or below k; none yet
    for (std::size_t k = 0; k < words; ++k) {
        if (marks_[k] & kFresh) {
            last_fresh = k;
            marks_[k] &= static_cast<std::uint8_t>(~kFresh);
        }
        if (!code[k] || (w[k] >> 26) != 0 || (w[k] & 63) != 8) continue;  // JR
        if (last_fresh == ~std::size_t{0} || k - last_fresh > kTableReach) continue;
        const std::uint64_t j = p_.base + 4 * std::uint64_t{k};
        const Insn jr = insn(j);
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
        const std::uint32_t sum = insn(add).word;
        table_try(add, rs_of(sum), rt_of(sum));  // base P, index Q; then the other way round
        table_try(add, rt_of(sum), rs_of(sum));
    }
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
    // The tables below hold a few bytes per word from base to end. Executable segments further
    // apart than the console's memory are a damaged image (the ELF reader refuses them): nothing
    // of it is taken as code rather than sizing tables by the gap.
    p.dynamic = dynamic;
    if (end <= base || end - base > kWidestProgram) return p;
    p.base = static_cast<std::uint32_t>(base);
    p.end = static_cast<std::uint32_t>(end);
    p.code.assign(static_cast<std::size_t>((end - base) / 4), 0);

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
    // ".text" widens it, but never past the executable range: nothing outside can be code.
    if (image.text.first < image.text.second) {
        lo = std::max<std::uint64_t>(std::min<std::uint64_t>(lo, image.text.first), p.base);
        hi = std::min<std::uint64_t>(std::max<std::uint64_t>(hi, image.text.second), p.end);
    }
    ex.set_span(lo, hi);
    const auto is_word = [&](std::uint64_t a, std::uint32_t value) {
        const std::uint64_t w = ex.word(a);
        return (w >> 32) && static_cast<std::uint32_t>(w) == value;
    };
    const auto nonzero_word = [&](std::uint64_t a) {
        const std::uint64_t w = ex.word(a);
        return (w >> 32) && static_cast<std::uint32_t>(w) != 0;
    };

    // The scans that do not depend on what is known to be code give the same candidates in every
    // pass, and the first pass settles each of them (accepted or rejected); so they are offered
    // once, to the first pass.
    if (search.scan_prologues) {
        // addiu/daddiu sp, sp, -n right after a return (and a little zero padding).
        for (std::uint64_t a = lo + 8; a < hi; a += 4) {
            const std::uint64_t w = ex.word(a);
            if (!(w >> 32) || (static_cast<std::uint32_t>(w) & 0xBFFF8000u) != 0x27BD8000u) continue;
            std::uint64_t q = a - 4;
            for (int n = 0; n < 4 && q > lo + 4 && is_word(q, 0); ++n) q -= 4;
            if (is_word(q, kJrRa) || is_word(q - 4, kJrRa)) ex.offer(a);
        }
        // Every word of every segment, taken as a possible code pointer.
        for (const Segment &s : image.segments) {
            for (std::size_t off = 0; off + 4 <= s.bytes.size(); off += 4) {
                const std::uint8_t *b = s.bytes.data() + off;
                ex.offer(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
            }
        }
    }
    for (std::uint32_t h : search.hints)
        if (nonzero_word(h)) ex.offer(h);
    if (search.scan_returns) {
        for (std::uint64_t a = lo; a + 8 < hi; a += 4) {
            if (!is_word(a, kJrRa)) continue;
            std::uint64_t b = a + 8;
            while (b < hi && b - a < 40 && is_word(b, 0)) b += 4;
            if (b < hi && nonzero_word(b)) ex.offer(b);
        }
    }

    for (int pass = 0; pass < kMaxPasses; ++pass) {
        ex.lui_pairs();
        ex.code_tables();
        int accepted = 0;
        ex.each_candidate([&](std::uint32_t c) {
            if (ex.is_entry(c) || ex.is_rejected(c)) return;
            const bool known = p.is_code(c);  // a pointer into code already found
            if (!known && !ex.trial(c)) {
                ex.reject(c);
                return;
            }
            ex.entry(c);
            p.guessed.emplace_hint(p.guessed.end(), c);
            if (!known) ex.strong(c, false);
            ++accepted;
        });
        ex.drain();
        if (accepted == 0) break;
    }
    ex.finish_entries();

    for (std::uint32_t f : p.functions) p.guessed.erase(f);
    return p;
}

}  // namespace recomp
