// Loop registers: the guest registers of a loop live in host locals while the loop runs.
//
// Generated code keeps every guest register in the Cpu record. Inside a loop the compiler cannot
// keep them in host registers, because every memory access has an out-of-line slow path and every
// backward jump a preemption call, and it must assume that those calls read and write the record.
// They do not touch the general registers (a slow access never does; a preemption is given them
// first), so this pass, run over a finished unit function, gives each loop that qualifies locals
// of its own: the registers it names are loaded into locals where the loop is entered from outside,
// the loop body works on the locals, and the registers it writes are stored back on every way out
// (jumps and returns out of the loop, the fall-through at its end) and around its preemption calls.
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

struct Loop {
    std::size_t head;  // index of the head's label line
    std::size_t last;  // index of the last line of the span
    std::map<unsigned, Use> uses;
    std::set<std::size_t> calls;  // lines that run as they stand
};

// The loop's lines with its registers as locals and its exits storing them back.
std::string rewrite(const std::string &line, const std::map<unsigned, Use> &uses, const std::string &head,
                    const std::set<std::string> &inside, const std::string &spill, const std::string &fill) {
    // Registers to locals.
    std::string s;
    for (std::size_t i = 0; i < line.size();) {
        Mention m;
        if (mention_start(line, i) && mention_at(line, i, m)) {
            const Use &use = uses.at(m.n);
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
    // Preemption tests: the registers go back to the record for the call and come back after it.
    std::string t;
    std::size_t from = 0;
    for (const Preempt &p : preempts(s)) {
        t += s.substr(from, p.start - from);
        t += "if (c.budget < 0) { " + spill + "if (preempt(c)) { " + p.store + " @RETURN@ } " + fill + "}";
        from = p.end;
    }
    t += s.substr(from);
    // Ways out: returns and jumps out of the span; jumps back to the head skip its loads.
    std::string u;
    for (std::size_t i = 0; i < t.size();) {
        if (t.compare(i, 7, "return;") == 0 && (i == 0 || !ident(t[i - 1]))) {
            u += "{ " + spill + "return; }";
            i += 7;
            continue;
        }
        if (t.compare(i, 5, "goto ") == 0 && (i == 0 || !ident(t[i - 1]))) {
            std::size_t end = i + 5;
            while (end < t.size() && ident(t[end])) ++end;
            const std::string target = t.substr(i + 5, end - i - 5);
            if (target == head) {
                u += "goto " + head + "_loop";
            } else if (inside.count(target)) {
                u += "goto " + target;
            } else {
                u += "{ " + spill + "goto " + target + "; }";
                ++end;  // the ';'
            }
            i = end;
            continue;
        }
        u += t[i++];
    }
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t mark = u.find("@RETURN@", at);
        out += u.substr(at, mark - at);
        if (mark == std::string::npos) break;
        out += "return;";
        at = mark + 8;
    }
    return out;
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
    std::map<std::string, std::size_t> label_at;
    std::map<std::string, std::vector<std::size_t>> jumps_to;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (label_line(lines[i], name)) label_at[name] = i;
        for (const std::string &target : gotos(lines[i])) jumps_to[target].push_back(i);
    }

    // The entry switch's lines: they may enter a loop anywhere, loading its locals first.
    const auto entry_case = [&](std::size_t i) {
        return lines[i].compare(0, 9, "    case ") == 0 && lines[i].find(": goto L_") != std::string::npos;
    };
    // Candidates: each label with a jump back to it. A jump from further down into the span makes
    // the lines up to it part of the loop.
    std::vector<Loop> candidates;
    for (const auto &[name, at] : label_at) {
        const auto found = jumps_to.find(name);
        if (found == jumps_to.end()) continue;
        Loop loop{at, *std::max_element(found->second.begin(), found->second.end()), {}, {}};
        if (loop.last <= at) continue;
        bool fits = true;
        for (bool grown = true; grown && fits;) {
            grown = false;
            for (std::size_t i = loop.head + 1; i <= loop.last && fits; ++i) {
                std::string inner;
                if (!label_line(lines[i], inner)) continue;
                for (std::size_t from : jumps_to[inner]) {
                    if (from > loop.last) {
                        loop.last = from;
                        grown = true;
                    } else if (from < loop.head && !entry_case(from)) {
                        fits = false;
                    }
                }
            }
        }
        for (std::size_t i = loop.head + 1; i <= loop.last && fits; ++i) {
            std::string inner;
            if (label_line(lines[i], inner)) continue;
            const Kind kind = registers_of(lines[i], loop.uses);
            if (kind == Kind::call) loop.calls.insert(i);
            fits = kind != Kind::no;
        }
        if (fits && loop.calls.empty() && !loop.uses.empty()) candidates.push_back(std::move(loop));
    }
    // Loops without calls first, then those with calls where no loop without them was taken;
    // each time the widest first.
    std::sort(candidates.begin(), candidates.end(), [](const Loop &a, const Loop &b) {
        if (a.calls.empty() != b.calls.empty()) return a.calls.empty();
        return a.last - a.head != b.last - b.head ? a.last - a.head > b.last - b.head : a.head < b.head;
    });
    std::vector<Loop> chosen;
    for (Loop &loop : candidates) {
        const bool overlaps = std::any_of(chosen.begin(), chosen.end(), [&](const Loop &o) {
            return loop.head <= o.last && o.head <= loop.last;
        });
        if (!overlaps) chosen.push_back(std::move(loop));
    }
    if (chosen.empty()) return function;

    // What each chosen loop loads and stores, and the labels inside it.
    struct Texts {
        std::string head;
        std::string fill;
        std::string spill;
        std::set<std::string> inside;
    };
    std::set<std::string> doubles;
    std::set<std::string> wholes;
    std::map<std::size_t, std::pair<const Loop *, Texts>> by_head;
    std::map<std::string, std::string> entry_fill;
    for (const Loop &loop : chosen) {
        Texts texts;
        label_line(lines[loop.head], texts.head);
        for (const auto &[n, use] : loop.uses) {
            const std::string r = "c.r[" + std::to_string(n) + "]";
            const std::string name = local(n, use);
            (use.whole ? wholes : doubles).insert(name);
            texts.fill += use.whole ? name + " = " + r + "; " : name + " = " + r + ".d[0]; ";
            if (use.written) texts.spill += use.whole ? r + " = " + name + "; " : r + ".d[0] = " + name + "; ";
        }
        for (std::size_t k = loop.head + 1; k <= loop.last; ++k) {
            std::string name;
            if (label_line(lines[k], name)) {
                texts.inside.insert(name);
                entry_fill[name] = texts.fill;
            }
        }
        by_head[loop.head] = {&loop, std::move(texts)};
    }
    std::string out;
    std::size_t i = 0;
    for (; i < lines.size(); ++i) {
        out += lines[i] + "\n";
        if (lines[i] == "    on_g_cpu(c);") break;
    }
    for (const auto &[type, names] : {std::pair<const char *, const std::set<std::string> &>{"std::uint64_t", doubles},
                                      {"Reg128", wholes}}) {
        if (names.empty()) continue;
        out += std::string("    ") + type;
        for (const std::string &name : names) out += (name == *names.begin() ? " " : ", ") + name;
        out += ";\n";
    }
    for (++i; i < lines.size(); ++i) {
        const auto found = by_head.find(i);
        if (found == by_head.end()) {
            const std::size_t go = lines[i].find(": goto L_");
            const auto fill = go == std::string::npos || !entry_case(i) ? entry_fill.end()
                                                                         : entry_fill.find(lines[i].substr(go + 7, 10));
            out += fill == entry_fill.end() ? lines[i] + "\n" : lines[i].substr(0, go + 2) + fill->second + lines[i].substr(go + 2) + "\n";
            continue;
        }
        const Loop &loop = *found->second.first;
        const Texts &t = found->second.second;
        out += lines[i] + "\n    " + t.fill + "\n" + t.head + "_loop:\n";
        for (std::size_t k = loop.head + 1; k <= loop.last; ++k) {
            std::string name;
            if (label_line(lines[k], name))
                out += lines[k] + "\n";
            else if (loop.calls.count(k))
                out += "    " + t.spill + "\n" + lines[k] + "\n    " + t.fill + "\n";
            else
                out += rewrite(lines[k], loop.uses, t.head, t.inside, t.spill, t.fill) + "\n";
        }
        if (!t.spill.empty()) out += "    " + t.spill + "\n";
        i = loop.last;
    }
    if (!out.empty() && function.back() != '\n') out.pop_back();
    return out;
}

}  // namespace recomp
