// Loop registers: the guest registers of a loop live in host locals while the loop runs.
//
// Generated code keeps every guest register in the Cpu record. Inside a loop the compiler cannot
// keep them in host registers, because every memory access has an out-of-line slow path and every
// backward jump a preemption call, and it must assume that those calls read and write the record.
// They do not touch the general registers (a slow access never does; a preemption is given them
// first), so this pass, run over a finished unit function, gives each loop that qualifies locals
// of its own: the registers it writes are loaded into locals where the loop is entered from outside,
// the loop body works on the locals, and they are stored back on every way out (jumps and returns
// out of the loop, the fall-through at its end) and around its preemption calls. The registers it
// only reads stay in the record.
//
// A loop is the span of lines from a label to the last jump back to it. It qualifies when
// - no label inside the span is the target of a jump from outside it (the entry switch included),
//   so the span is entered only at its head;
// - the Cpu is used in the span only through its members and through calls that take the
//   registers' values, never the record (mmi::, fpu_compare, and the preemption test of a backward
//   jump, which this pass wraps). A guest call, a system call, a dispatch or any other runtime call
//   leaves the span as it was.
// Of nested or overlapping loops the widest that qualifies is taken.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "recomp/codegen/generator.hpp"

namespace recomp {

namespace {

bool ident(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_'; }

// "L_0010090C" from a label line "L_0010090C:".
bool label_line(const std::string &s, std::string &name) {
    if (s.size() != 11 || s.compare(0, 2, "L_") != 0 || s.back() != ':') return false;
    name = s.substr(0, 10);
    return true;
}

// Every target of a goto on the line.
std::vector<std::string> gotos(const std::string &s) {
    std::vector<std::string> out;
    for (std::size_t at = s.find("goto "); at != std::string::npos; at = s.find("goto ", at + 5)) {
        if (at > 0 && ident(s[at - 1])) continue;
        std::size_t end = at + 5;
        while (end < s.size() && ident(s[end])) ++end;
        out.push_back(s.substr(at + 5, end - at - 5));
    }
    return out;
}

const std::string kPreemptHead = "if (c.budget < 0 && preempt(c)) { ";
const std::string kPreemptTail = " return; }";

// The preemption tests of the line: [start, end) of each, and the statement between head and tail
// (the unwinding store of pc).
struct Preempt {
    std::size_t start;
    std::size_t end;
    std::string store;
};

std::vector<Preempt> preempts(const std::string &s) {
    std::vector<Preempt> out;
    for (std::size_t at = s.find(kPreemptHead); at != std::string::npos; at = s.find(kPreemptHead, at + 1)) {
        const std::size_t body = at + kPreemptHead.size();
        const std::size_t tail = s.find(kPreemptTail, body);
        if (tail == std::string::npos) break;
        const std::string store = s.substr(body, tail - body);
        if (store.find('{') != std::string::npos || store.find("c.pc = ") != 0) continue;
        out.push_back(Preempt{at, tail + kPreemptTail.size(), store});
    }
    return out;
}

// How a loop's lines use one register.
struct Use {
    bool written = false;
    bool whole = false;  // named as a whole register (a reference, a 128-bit operation)
};

// One mention of a register in the text: "c.r[N]" at [start, start + 4 + digits + 1), and the view
// that follows it, if it is one of the low doubleword's.
struct Mention {
    std::size_t start = 0;
    std::size_t end = 0;  // past the view, or past "]" for a whole register
    unsigned n = 0;
    char view = 0;        // 'd', 's' (sd), 'w', or 0
    bool setter = false;  // the first argument of set32/set64
    bool written = false;
};

// The mention of a register starting at i ("c.r["); false if the text is not a literal register.
bool mention_at(const std::string &s, std::size_t i, Mention &m) {
    m = Mention{};
    m.start = i;
    std::size_t j = i + 4;
    const std::size_t digits = j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) != 0) m.n = m.n * 10 + (s[j++] - '0');
    if (j == digits || j - digits > 2 || j >= s.size() || s[j] != ']' || m.n >= 32) return false;
    ++j;
    for (const auto &[text, view] : {std::pair<const char *, char>{".d[0]", 'd'}, {".w[0]", 'w'}, {".sd[0]", 's'}}) {
        const std::size_t length = std::char_traits<char>::length(text);
        if (s.compare(j, length, text) == 0) {
            j += length;
            m.view = view;
            break;
        }
    }
    m.end = j;
    m.setter = m.view == 0 && i >= 6 && (s.compare(i - 6, 6, "set32(") == 0 || s.compare(i - 6, 6, "set64(") == 0) &&
               j < s.size() && s[j] == ',';
    if (m.view == 0) {
        m.written = true;
        return true;
    }
    std::size_t k = j;
    while (k < s.size() && s[k] == ' ') ++k;
    const bool before = i >= 2 && (s.compare(i - 2, 2, "++") == 0 || s.compare(i - 2, 2, "--") == 0);
    m.written = before || (k < s.size() && s[k] == '=' && (k + 1 >= s.size() || s[k + 1] != '=')) ||
                (k + 1 < s.size() && s[k + 1] == '=' && std::string("+-*/%&|^").find(s[k]) != std::string::npos) ||
                s.compare(k, 3, "<<=") == 0 || s.compare(k, 3, ">>=") == 0 || s.compare(k, 2, "++") == 0 ||
                s.compare(k, 2, "--") == 0;
    return true;
}

bool mention_start(const std::string &s, std::size_t i) {
    return s.compare(i, 4, "c.r[") == 0 && (i == 0 || !ident(s[i - 1]));
}

// How a loop treats one of its lines.
enum class Kind {
    local,  // works on the locals
    call,   // hands the record to a call: runs as it stands, the locals stored before, loaded after
    no,     // a register the pass does not understand: the loop keeps its text
};

// The uses of c on the line, outside the preemption tests, and the registers it names, with how.
Kind registers_of(const std::string &line, std::map<unsigned, Use> &uses) {
    std::map<unsigned, Use> named;
    std::string s = line;
    for (const Preempt &p : preempts(line)) {
        for (std::size_t i = p.start; i < p.start + kPreemptHead.size(); ++i) s[i] = ' ';
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != 'c' || (i > 0 && ident(s[i - 1])) || (i + 1 < s.size() && ident(s[i + 1]))) continue;
        if (i + 1 < s.size() && s[i + 1] == '.') {
            if (!mention_start(s, i)) continue;
            Mention m;
            if (!mention_at(s, i, m)) return Kind::no;
            Use &u = named[m.n];
            // A low word written alone keeps the upper word: that needs the whole register.
            if ((m.view == 0 && !m.setter) || (m.view == 'w' && m.written)) u.whole = true;
            u.written = u.written || m.written || m.setter;
            continue;
        }
        // The record itself handed to a call: only calls that take register values are harmless.
        std::size_t open = i;
        while (open > 0 && s[open - 1] == ' ') --open;
        if (open == 0 || s[open - 1] != '(') return s.find("goto ") == std::string::npos ? Kind::call : Kind::no;
        std::size_t name = open - 1;
        while (name > 0 && (ident(s[name - 1]) || s[name - 1] == ':')) --name;
        const std::string callee = s.substr(name, open - 1 - name);
        if (callee.compare(0, 5, "mmi::") != 0 && callee != "fpu_compare")
            return s.find("goto ") == std::string::npos ? Kind::call : Kind::no;
    }
    for (const auto &[n, use] : named) {
        uses[n].whole = uses[n].whole || use.whole;
        uses[n].written = uses[n].written || use.written;
    }
    return Kind::local;
}

// The local of a register: a doubleword where the loop uses only the low doubleword's views, a
// whole register otherwise.
std::string local(unsigned n, const Use &use) { return (use.whole ? "qr" : "lr") + std::to_string(n); }

// A loop chosen for locals: its blocks, what its lines name, and the texts that load and store them.
struct Loop {
    std::set<std::size_t> blocks;
    std::map<unsigned, Use> uses;
    bool budget = true;  // the budget in a local too
    bool hilo = false;   // pipe 0's HI and LO in locals too
    std::string fill;
    std::string spill;
};

// The accesses that take the budget's local along (ps2/memory.hpp), and those that do not: a loop
// with one of the latter keeps its budget in the record.
const char *const kBudgetAccesses[] = {"ld8",      "ld16",      "ld32",      "ld64",      "st8",       "st16",
                                       "st32",     "st64",      "ld8_wide",  "ld16_wide", "ld32_wide", "ld64_wide",
                                       "st8_wide", "st16_wide", "st32_wide", "st64_wide"};
const char *const kOtherAccesses[] = {"ld128(", "st128(", "lwl(", "lwr(", "ldl(", "ldr(",
                                      "swl(",   "swr(",   "sdl(", "sdr(", "vu0_"};

bool call_at(const std::string &s, std::size_t i, const char *name) {
    const std::size_t n = std::char_traits<char>::length(name);
    return s.compare(i, n, name) == 0 && i + n < s.size() && s[i + n] == '(' && (i == 0 || !ident(s[i - 1]));
}

// The line with every access of kBudgetAccesses handed the budget's local and the record's budget.
std::string budget_accesses(std::string s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size(); ++i) {
        for (const char *name : kBudgetAccesses) {
            if (call_at(s, i, name)) starts.push_back(i);
        }
    }
    for (auto at = starts.rbegin(); at != starts.rend(); ++at) {
        int depth = 0;
        for (std::size_t i = s.find('(', *at); i < s.size(); ++i) {
            if (s[i] == '(') ++depth;
            if (s[i] == ')' && --depth == 0) {
                s.insert(i, ", lb, c.budget");
                break;
            }
        }
    }
    return s;
}

// The line with every immediate added to a local ("set32(lrN, static_cast<std::uint32_t>(lrM) + Ku)",
// or "- Ku") written with set32_sum (ps2/generated.hpp), which keeps the sum in 32 bits.
std::string immediate_sums(std::string s) {
    const std::string head = "set32(lr";
    const std::string middle = ", static_cast<std::uint32_t>(lr";
    const auto digits = [&](std::size_t at) {
        std::size_t end = at;
        while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end])) != 0) ++end;
        return end == at ? std::string::npos : end;
    };
    for (std::size_t at = s.find(head); at != std::string::npos; at = s.find(head, at + 1)) {
        if (at > 0 && ident(s[at - 1])) continue;
        std::size_t j = digits(at + head.size());
        if (j == std::string::npos || s.compare(j, middle.size(), middle) != 0) continue;
        j = digits(j + middle.size());
        if (j == std::string::npos || (s.compare(j, 4, ") + ") != 0 && s.compare(j, 4, ") - ") != 0)) continue;
        j = digits(j + 4);
        if (j == std::string::npos || s.compare(j, 2, "u)") != 0) continue;
        s.replace(at, 5, "set32_sum");
    }
    return s;
}

// The line with every load and store whose address is a local plus an immediate
// ("ld32((static_cast<std::uint32_t>(lrM) + Ku)", "- Ku" or no immediate) given the 64-bit sum
// ("ld32_wide((lrM + Ku)", ps2/memory.hpp), which the access tests without cutting it to 32 bits.
std::string wide_accesses(const std::string &s) {
    const std::string cast = "((static_cast<std::uint32_t>(lr";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = s.find(cast); at != std::string::npos; at = s.find(cast, at + 1)) {
        std::size_t name = at;
        while (name > 0 && ident(s[name - 1])) --name;
        const std::string callee = s.substr(name, at - name);
        const bool store = callee == "st8" || callee == "st16" || callee == "st32" || callee == "st64";
        if (!store && callee != "ld8" && callee != "ld16" && callee != "ld32" && callee != "ld64") continue;
        std::size_t j = at + cast.size();
        const std::size_t digits = j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) != 0) ++j;
        if (j == digits || s.compare(j, 1, ")") != 0) continue;
        const std::string reg = "lr" + s.substr(digits, j - digits);
        ++j;
        std::string offset;
        if (s.compare(j, 3, " + ") == 0 || s.compare(j, 3, " - ") == 0) {
            std::size_t k = j + 3;
            while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])) != 0) ++k;
            if (k == j + 3 || s.compare(k, 1, "u") != 0) continue;
            offset = s.substr(j, k + 1 - j);
            j = k + 1;
        }
        // The address ends the call of a load and is the first argument of a store.
        if (s.compare(j, store ? 3 : 2, store ? "), " : "))") != 0) continue;
        out += s.substr(from, name - from) + callee + "_wide((" + reg + offset + ")";
        from = j + 1;
    }
    return out + s.substr(from);
}

// The multiplies that write pipe 0's HI and LO in a loop's locals, and the texts of the two.
const char *const kLocalMultiplies[] = {"mmi::mult(c, 0, ", "mmi::multu(c, 0, "};
const std::pair<const char *, const char *> kHiLo[] = {{"c.hi.d[0]", "lhi"}, {"c.lo.d[0]", "llo"}};

// Whether a loop's lines let it keep HI and LO in locals: it multiplies into them, and otherwise
// only reads pipe 0's doublewords (no other multiply, divide or move to them).
bool hilo_in_locals(const std::vector<std::string> &lines) {
    bool multiplies = false;
    for (const std::string &s : lines) {
        for (std::size_t at = s.find("mmi::"); at != std::string::npos; at = s.find("mmi::", at + 1)) {
            std::size_t open = s.find('(', at);
            if (open == std::string::npos || s.compare(open, 3, "(c,") != 0) continue;
            const bool local = std::any_of(std::begin(kLocalMultiplies), std::end(kLocalMultiplies),
                                           [&](const char *m) { return s.compare(at, std::strlen(m), m) == 0; });
            if (!local) return false;
            multiplies = true;
        }
        for (const char *name : {"c.hi", "c.lo"}) {
            for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + 1)) {
                if (at > 0 && ident(s[at - 1])) continue;
                if (s.compare(at + 4, 5, ".d[0]") != 0) return false;
                std::size_t k = s.find_first_not_of(' ', at + 9);
                if (k != std::string::npos && s[k] == '=' && (k + 1 >= s.size() || s[k + 1] != '=')) return false;
            }
        }
    }
    return multiplies;
}

// The line with pipe 0's HI and LO as the loop's locals.
std::string hilo_locals(std::string s) {
    for (const char *m : kLocalMultiplies) {
        const std::string from = m;
        const std::string to = from.substr(0, from.find('(') + 1) + "lhi, llo, ";
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    }
    for (const auto &[from, to] : kHiLo) {
        const std::size_t n = std::strlen(from);
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
            if (at > 0 && ident(s[at - 1])) continue;
            s.replace(at, n, to);
        }
    }
    return s;
}

// A block of the function's text: a label line and the lines up to the next label.
struct Block {
    std::size_t first;  // the label line (for block 0, the first line of the text)
    std::size_t end;    // past the last line
    std::vector<std::size_t> next;
    std::vector<std::size_t> previous;
};

// Whether control never passes the end of the line: its last statement, or the last statement of
// the block it is, is a jump or a return.
bool ends_in_jump(const std::string &line) {
    std::size_t from = line.find_first_not_of(' ');
    std::size_t to = line.find_last_not_of(' ');
    if (from == std::string::npos) return false;
    std::string text = line.substr(from, to + 1 - from);
    while (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        // The whole line one block: look at its own last statement.
        int depth = 0;
        bool whole = true;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '{') ++depth;
            if (text[i] == '}' && --depth == 0 && i + 1 != text.size()) whole = false;
        }
        if (!whole) break;
        text = text.substr(1, text.size() - 2);
        from = text.find_first_not_of(' ');
        to = text.find_last_not_of(' ');
        if (from == std::string::npos) return false;
        text = text.substr(from, to + 1 - from);
    }
    // The last statement at depth 0.
    int depth = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '{' || text[i] == '(') ++depth;
        if (text[i] == '}' || text[i] == ')') --depth;
        if (depth == 0 && (text[i] == ';' || text[i] == '}')) begin = i + 1;
    }
    const std::string last = text.substr(std::min(text.size(), text.find_first_not_of(' ', begin)));
    return last.compare(0, 5, "goto ") == 0 || last.compare(0, 7, "return;") == 0 ||
           last.compare(0, 7, "return ") == 0 || last.compare(0, 27, "[[clang::musttail]] return ") == 0;
}

// The line with the registers of its own loop as locals (own may be null) and every way out of
// that loop, or into another, storing and loading as the two loops need.
std::string rewrite(const std::string &line, const Loop *own, const std::map<std::string, const Loop *> &loop_of) {
    std::string s;
    if (own == nullptr) {
        s = line;
    } else {
        for (std::size_t i = 0; i < line.size();) {
            Mention m;
            if (mention_start(line, i) && mention_at(line, i, m) && own->uses.count(m.n) != 0) {
                const Use &use = own->uses.at(m.n);
                const std::string name = local(m.n, use);
                if (use.whole) {
                    s += name;
                    i = line.find(']', i) + 1;
                    continue;
                }
                if (m.view == 'd' || m.setter) s += name;
                if (m.view == 's') s += "as_signed(" + name + ")";
                if (m.view == 'w') s += "static_cast<std::uint32_t>(" + name + ")";
                i = m.end;
                continue;
            }
            s += line[i++];
        }
        s = wide_accesses(immediate_sums(s));
        if (own->hilo) s = hilo_locals(s);
        // Preemption tests: the registers go back to the record for the call and come back after.
        std::string t;
        std::size_t from = 0;
        for (const Preempt &p : preempts(s)) {
            t += s.substr(from, p.start - from);
            t += "if (c.budget < 0) { @SPILL@if (preempt(c)) { " + p.store + " @RETURN@ } @FILL@}";
            from = p.end;
        }
        s = t + s.substr(from);
        if (own->budget) {
            std::string b;
            for (std::size_t i = 0; i < s.size();) {
                if (s.compare(i, 8, "c.budget") == 0 && (i == 0 || !ident(s[i - 1])) && !ident(s[i + 8])) {
                    b += "lb";
                    i += 8;
                    continue;
                }
                b += s[i++];
            }
            s = budget_accesses(b);
        }
    }
    std::string u;
    for (std::size_t i = 0; i < s.size();) {
        if (own != nullptr && s.compare(i, 7, "return;") == 0 && (i == 0 || !ident(s[i - 1]))) {
            u += "{ " + own->spill + "return; }";
            i += 7;
            continue;
        }
        if (s.compare(i, 5, "goto ") == 0 && (i == 0 || !ident(s[i - 1]))) {
            std::size_t end = i + 5;
            while (end < s.size() && ident(s[end])) ++end;
            const std::string target = s.substr(i + 5, end - i - 5);
            const auto found = loop_of.find(target);
            const Loop *to = found == loop_of.end() ? nullptr : found->second;
            if (to == own || end >= s.size() || s[end] != ';') {
                u += s.substr(i, end - i);
            } else {
                u += "{ " + (own ? own->spill : std::string()) + (to ? to->fill : std::string()) + "goto " + target + "; }";
                ++end;
            }
            i = end;
            continue;
        }
        u += s[i++];
    }
    for (const auto &[mark, text] : {std::pair<std::string, std::string>{"@RETURN@", "return;"},
                                     {"@SPILL@", own ? own->spill : ""},
                                     {"@FILL@", own ? own->fill : ""}}) {
        std::string out;
        for (std::size_t at = 0;;) {
            const std::size_t found = u.find(mark, at);
            out += u.substr(at, found - at);
            if (found == std::string::npos) break;
            out += text;
            at = found + mark.size();
        }
        u = std::move(out);
    }
    return u;
}

}  // namespace

std::string promote_loops(const std::string &function) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < function.size();) {
        std::size_t end = function.find('\n', at);
        if (end == std::string::npos) end = function.size();
        lines.push_back(function.substr(at, end - at));
        at = end + 1;
    }
    // The function's body: from its first line to its closing brace.
    std::size_t start = 0;
    while (start < lines.size() && lines[start] != "    on_g_cpu(c);") ++start;
    std::size_t close = start;
    while (close < lines.size() && lines[close] != "}") ++close;
    if (close >= lines.size()) return function;

    // Blocks and their edges: the jumps, and the fall-through unless the block ends in a jump.
    std::vector<Block> blocks{Block{start, close, {}, {}}};
    std::map<std::string, std::size_t> block_of;
    for (std::size_t i = start; i < close; ++i) {
        std::string name;
        if (!label_line(lines[i], name)) continue;
        blocks.back().end = i;
        block_of[name] = blocks.size();
        blocks.push_back(Block{i, close, {}, {}});
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (std::size_t i = blocks[b].first; i < blocks[b].end; ++i) {
            for (const std::string &target : gotos(lines[i])) {
                const auto found = block_of.find(target);
                if (found != block_of.end()) blocks[b].next.push_back(found->second);
            }
        }
        const std::string &last = lines[blocks[b].end - 1];
        if (b + 1 < blocks.size() && !ends_in_jump(last)) blocks[b].next.push_back(b + 1);
        for (std::size_t n : blocks[b].next) blocks[n].previous.push_back(b);
    }

    // Natural loops: a head and every block that reaches a jump back to it without passing it.
    std::vector<Loop> candidates;
    for (std::size_t head = 1; head < blocks.size(); ++head) {
        Loop loop;
        loop.blocks.insert(head);
        std::vector<std::size_t> work;
        for (std::size_t from : blocks[head].previous) {
            if (from >= head && loop.blocks.insert(from).second) work.push_back(from);
        }
        if (loop.blocks.size() == 1 && std::find(blocks[head].previous.begin(), blocks[head].previous.end(), head) ==
                                           blocks[head].previous.end())
            continue;
        while (!work.empty()) {
            const std::size_t b = work.back();
            work.pop_back();
            for (std::size_t from : blocks[b].previous) {
                if (from != 0 && loop.blocks.insert(from).second) work.push_back(from);
            }
        }
        bool fits = true;
        for (std::size_t b : loop.blocks) {
            for (std::size_t i = blocks[b].first + 1; i < blocks[b].end && fits; ++i) {
                fits = registers_of(lines[i], loop.uses) == Kind::local;
                for (const char *name : kOtherAccesses) {
                    if (lines[i].find(name) != std::string::npos) loop.budget = false;
                }
            }
        }
        // Registers the loop only reads stay in the record, which it never changes: they take no
        // host register for the whole loop, and x86 reads them as memory operands where they are used.
        const bool named = !loop.uses.empty();
        for (auto u = loop.uses.begin(); u != loop.uses.end();)
            u = u->second.written ? std::next(u) : loop.uses.erase(u);
        if (fits) {
            std::vector<std::string> text;
            for (std::size_t b : loop.blocks)
                text.insert(text.end(), lines.begin() + blocks[b].first + 1, lines.begin() + blocks[b].end);
            loop.hilo = hilo_in_locals(text);
        }
        if (fits && (named || loop.hilo) && (!loop.uses.empty() || loop.budget || loop.hilo))
            candidates.push_back(std::move(loop));
    }
    // The widest loops first; a block belongs to one loop at most.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Loop &a, const Loop &b) { return a.blocks.size() > b.blocks.size(); });
    std::vector<Loop> chosen;
    std::set<std::size_t> taken;
    for (Loop &loop : candidates) {
        if (std::any_of(loop.blocks.begin(), loop.blocks.end(), [&](std::size_t b) { return taken.count(b) != 0; }))
            continue;
        taken.insert(loop.blocks.begin(), loop.blocks.end());
        chosen.push_back(std::move(loop));
    }
    if (chosen.empty()) return function;

    std::set<std::string> doubles;
    std::set<std::string> wholes;
    std::vector<const Loop *> loop_at(blocks.size(), nullptr);
    std::map<std::string, const Loop *> loop_of;
    bool budget = false;
    for (Loop &loop : chosen) {
        if (loop.budget) {
            budget = true;
            loop.fill = "lb = c.budget; ";
            loop.spill = "c.budget = lb; ";
        }
        for (const auto &[n, use] : loop.uses) {
            const std::string r = "c.r[" + std::to_string(n) + "]";
            const std::string name = local(n, use);
            (use.whole ? wholes : doubles).insert(name);
            loop.fill += use.whole ? name + " = " + r + "; " : name + " = " + r + ".d[0]; ";
            if (use.written) loop.spill += use.whole ? r + " = " + name + "; " : r + ".d[0] = " + name + "; ";
        }
        if (loop.hilo) {
            for (const auto &[record, name] : kHiLo) {
                doubles.insert(name);
                loop.fill += std::string(name) + " = " + record + "; ";
                loop.spill += std::string(record) + " = " + name + "; ";
            }
        }
        for (std::size_t b : loop.blocks) {
            loop_at[b] = &loop;
            std::string name;
            label_line(lines[blocks[b].first], name);
            loop_of[name] = &loop;
        }
    }

    std::string out;
    for (std::size_t i = 0; i <= start; ++i) out += lines[i] + "\n";
    if (budget) out += "    std::int32_t lb;\n";
    for (const auto &[type, names] : {std::pair<const char *, const std::set<std::string> &>{"std::uint64_t", doubles},
                                      {"Reg128", wholes}}) {
        if (names.empty()) continue;
        out += std::string("    ") + type;
        for (const std::string &name : names) out += (name == *names.begin() ? " " : ", ") + name;
        out += ";\n";
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const Loop *own = loop_at[b];
        for (std::size_t i = b == 0 ? start + 1 : blocks[b].first; i < blocks[b].end; ++i) {
            std::string name;
            out += (label_line(lines[i], name) ? lines[i] : rewrite(lines[i], own, loop_of)) + "\n";
        }
        // Falling into another loop, or out of this one.
        const Loop *to = b + 1 < blocks.size() ? loop_at[b + 1] : nullptr;
        if (to != own) out += "    " + (own ? own->spill : std::string()) + (to ? to->fill : std::string()) + "\n";
    }
    for (std::size_t i = close; i < lines.size(); ++i) out += lines[i] + "\n";
    if (!out.empty() && function.back() != '\n') out.pop_back();
    return out;
}

}  // namespace recomp
