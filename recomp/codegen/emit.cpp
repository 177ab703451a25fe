// Unit function emission: the cutting of a program into units, entry ids and labels, the frame of a
// unit file and the walk over its words; and the texts that leave a straight run of code (gotos,
// tail calls into other units, nested calls, exits through the dispatcher).
#include <fmt/format.h>

#include <cstdio>
#include <stdexcept>

#include "os/os.hpp"
#include "recomp/codegen/generator.hpp"

namespace recomp {

// Fixed-width unsigned literal for generated text: 0x1234 becomes 0x00001234u, and the suffix
// keeps the generated arithmetic unsigned.
std::string hex(std::uint32_t value) { return fmt::format("0x{:08X}u", value); }

std::string label(std::uint32_t address) { return fmt::format("L_{:08X}", address); }

Generator::Generator(const Translation &t, const CodegenOptions &o)
    : image(t.image),
      program(t.program),
      links(t.links),
      prefix(t.prefix),
      relocatable(t.relocatable),
      options(&o),
      shift(o.shift),
      first(t.program->base & ~((std::uint32_t{1} << o.shift) - 1)) {
    // The window count is worked out in 64 bits and rounded up, so neither a program ending near
    // the top of the address space nor a partial last window is lost. With shift 14, first
    // 0x00100000 and end 0x00108001, (0x8001 + 0x3FFF) >> 14 gives 3 units.
    const std::uint64_t size = std::uint64_t{1} << shift;
    const std::uint64_t end = program->end;
    unit_count = end > first ? static_cast<std::uint32_t>((end - first + size - 1) >> shift) : 0;
}

std::string Generator::unit_name(std::uint32_t k) const { return fmt::format("{}unit_{:04X}", prefix, k); }

std::string Generator::table_name(std::uint32_t k) const { return fmt::format("{}entries_{:04X}", prefix, k); }

// The relocatable form names B, the local that run() declares at the head of each unit function,
// so this text is only valid inside such a function.
std::string Generator::pc(std::uint32_t a) const { return relocatable ? fmt::format("(B + {})", hex(a)) : hex(a); }

// All body statements pass through here: a dry run drops them, a capture strings them together on
// one line, and otherwise they go to the unit's text. Only the text is dropped in a dry run;
// flush() still zeroes pending.
void Generator::line(const std::string &text) {
    if (dry_run) return;
    if (capture != nullptr) {
        *capture += text;
        *capture += ' ';
        return;
    }
    out << "    " << text << '\n';
}

// Charges the instructions counted since the last charge as one subtraction. It has to come before
// any label or exit, otherwise a path would skip its charge or pay for instructions it never ran.
void Generator::flush() {
    if (pending != 0) line(fmt::format("c.budget -= {};", pending));
    pending = 0;
}

// True for a 26-bit jump whose target the loader fills in, so the target in the image word must
// not yield entries or labels. An internal jump of a relocatable module is not counted, because
// its target moves along with the module.
bool Generator::patched(std::uint32_t a) const {
    if (links == nullptr) return false;
    const auto found = links->find(a);
    return found != links->end() && found->second.kind == kJump26 && (found->second.external || !relocatable);
}

Insn Generator::fetch(std::uint32_t a) const { return decode(static_cast<std::uint32_t>(image->word(a)), a); }

// The passes cannot be reordered: entries must be complete for the whole program before ids are
// given out, and every id must exist before the first unit is written, since a unit's text names
// the ids of other units. Windows without code get no file and no row.
std::vector<UnitRow> Generator::run() {
    const std::uint32_t size = std::uint32_t{1} << shift;
    const std::uint32_t base = program->base;
    const std::uint32_t end = program->end;

    // 1. Every address that code of another unit jumps or falls to becomes an entry.
    for (std::uint64_t j64 = base; j64 < end; j64 += 4) {
        // The loop counter is 64 bits wide because a 32-bit one could wrap to zero near the top of
        // the address space and never reach the end.
        const auto j = static_cast<std::uint32_t>(j64);
        if (!is_code(j)) continue;
        const Insn insn = fetch(j);
        const std::uint8_t f = flow(insn.op);
        const auto elsewhere = [&](std::uint32_t a) { return is_code(a) && window_of(a) != window_of(j); };
        if ((f == 1 || f == 2 || f == 3 || insn.op == Op::Jal) && !patched(j)) {
            const std::uint32_t t = insn.branch_target_of();
            if (elsewhere(t)) program->entries.insert(t);
        }
        // Straight-line code crosses windows too. With shift 14, the word at 0x00103FFC runs on
        // into 0x00104000, and a branch at 0x00103FF8 resumes there after its slot; exit_to()
        // needs an id for that address.
        if (elsewhere(j + 4)) program->entries.insert(j + 4);
        if (has_delay_slot(insn.op) && elsewhere(j + 8)) program->entries.insert(j + 8);
        if (combination(j, insn)) {
            // A control op or a system call in the delay slot: what the combination reaches. Its
            // calls and system calls resume through the dispatcher when they come back unwound,
            // and so does a backward jump whose budget test unwinds, so those are entries even
            // inside this unit.
            reach_of(insn);
            // Jump targets inside this window need no entry, as step 3 gives them labels and a
            // goto reaches them.
            for (std::uint32_t a : jump_targets)
                if (elsewhere(a)) program->entries.insert(a);
            for (const auto *set : {&call_targets, &resume_targets, &unwind_targets})
                for (std::uint32_t a : *set)
                    if (is_code(a)) program->entries.insert(a);
        }
    }

    // 2. Entry ids, 1, 2, 3 ... per window in ascending address order.
    entry_ids.assign(unit_count, {});
    has_code.assign(unit_count, false);
    for (std::uint64_t j64 = base; j64 < end; j64 += 4) {
        const auto j = static_cast<std::uint32_t>(j64);
        if (is_code(j)) has_code[window_of(j)] = true;
    }
    for (std::uint32_t a : program->entries) {
        if (!is_code(a)) continue;
        auto &ids = entry_ids[window_of(a)];
        // Taking size() + 1 keeps 0 free to mean "no entry" in the table. A 16 KiB unit has 4096
        // words, so its ids fit in 16 bits.
        ids.emplace(a, static_cast<std::uint16_t>(ids.size() + 1));
    }

    std::vector<UnitRow> rows;
    for (std::uint32_t k = 0; k < unit_count; ++k) {
        if (!has_code[k]) continue;
        unit_base = first + (k << shift);
        const std::uint64_t unit_end = std::uint64_t{unit_base} + size;

        // 3. Labels: the entries, the targets of branches and jumps inside the unit (delay-slot
        // combinations included), and the word after a delay slot that is itself a label (the
        // branch's fall-through jumps there).
        labels.clear();
        for (const auto &[a, id] : entry_ids[k]) labels.insert(a);
        for (std::uint64_t off64 = unit_base; off64 < unit_end; off64 += 4) {
            const auto off = static_cast<std::uint32_t>(off64);
            if (!is_code(off)) continue;
            const Insn insn = fetch(off);
            const std::uint8_t f = flow(insn.op);
            if ((f == 1 || f == 2 || f == 3) && !patched(off)) {
                const std::uint32_t t = insn.branch_target_of();
                if (is_code(t) && in_unit(t)) labels.insert(t);
            }
            if (combination(off, insn)) {
                reach_of(insn);
                for (std::uint32_t a : jump_targets)
                    if (is_code(a) && in_unit(a)) labels.insert(a);
            }
            if (has_delay_slot(insn.op) && labels.count(off + 4) && in_unit(off + 8)) labels.insert(off + 8);
        }
        // The scan above can label a slot after its branch has already been passed. If a branch at
        // 0x00100010 has its slot at 0x00100014 and a later branch at 0x00100040 targets that
        // slot, 0x00100018 gets its label only here. Passes repeat until one adds nothing.
        for (bool added = true; added;) {
            added = false;
            for (std::uint64_t i64 = unit_base; i64 < unit_end; i64 += 4) {
                const auto i = static_cast<std::uint32_t>(i64);
                if (!is_code(i) || !is_code(i + 4) || !labels.count(i + 4) || labels.count(i + 8)) continue;
                if (!is_code(i + 8) || !in_unit(i + 8)) continue;
                const Insn op = fetch(i);
                const std::uint8_t f = flow(op.op);
                // Flows 3 and 5 never run on past their slot, so they need no label after it.
                if (!has_delay_slot(op.op) || f == 3 || f == 5) continue;
                const Insn slot = fetch(i + 4);
                if (has_delay_slot(slot.op) || slot.op == Op::Syscall) continue;
                labels.insert(i + 8);
                added = true;
            }
        }

        // 4. Head: the entry table and the entry switch.
        out.str("");
        out.clear();
        out << "#include \"units.hpp\"\n\nnamespace gen {\n\nusing namespace ps2;\n\n";
        out << "const std::uint16_t " << table_name(k) << "[" << (size >> 2) << "] = {";
        const auto &ids = entry_ids[k];
        // One element per word of the window, holding the entry id or 0; element 5 stands for
        // unit_base + 20.
        for (std::uint32_t word = 0; word < (size >> 2); ++word) {
            const auto found = ids.find(unit_base + 4 * word);
            out << (word % 32 == 0 ? "\n    " : " ") << (found == ids.end() ? 0 : found->second) << ",";
        }
        out << "\n};\n\n";
        out << "void " << unit_name(k) << "(Cpu &c, std::uint32_t entry, std::uint32_t depth) {\n";
        out << "    on_g_cpu(c);\n";
        if (relocatable) out << "    [[maybe_unused]] const std::uint32_t B = c.base;\n";
        out << "dispatch_entry:\n    switch (entry) {\n";
        for (const auto &[a, id] : ids) out << "    case " << id << "u: goto " << label(a) << ";\n";
        out << "    default: bad_entry(c, " << pc(unit_base) << "); return;\n    }\n";
        pending = 0;

        // 5. Body.
        bool falls = false;
        // Two flags carry state from word to word: falls says that the text written so far can run
        // on into the next word, and skip says that the next word is a delay slot already written
        // together with its branch.
        bool skip = false;
        for (std::uint64_t off64 = unit_base; off64 < unit_end; off64 += 4) {
            const auto off = static_cast<std::uint32_t>(off64);
            if (!is_code(off)) {
                if (falls) exit_to(off);
                falls = skip = false;
                continue;
            }
            if (labels.count(off)) {
                // The charge goes above the label, so only the path falling in pays it. After
                // three plain instructions "c.budget -= 3;" precedes the label, and a goto to the
                // label does not pay for them.
                flush();
                out << label(off) << ":\n";
            } else if (skip) {
                // Only an unlabelled slot is left out. A labelled one is written a second time
                // under its label, for the paths that jump straight to it.
                skip = false;
                continue;
            }
            if (options->probes.count(off)) line(fmt::format("probe(c, {});", pc(off)));

            const Insn insn = fetch(off);
            const std::uint8_t f = flow(insn.op);
            if (f == 0) {
                const auto toggle = options->toggles.find(off);
                if (toggle != options->toggles.end()) {
                    const Insn other = decode(toggle->second.word, off);
                    // Both versions share the bookkeeping below, one instruction counted and
                    // control falling through, so a version that changes the flow cannot be
                    // accepted.
                    if (flow(other.op) != 0 || other.op == Op::Invalid)
                        throw std::runtime_error(
                            fmt::format("toggle at {:08X}: the other version is not a plain instruction", off));
                    line(fmt::format("if (ld16({}) == {}u) {{", hex(toggle->second.address), toggle->second.value));
                    simple(other);
                    line("} else {");
                    simple(insn);
                    line("}");
                } else {
                    simple(insn);
                }
                // Counted after simple(), so an instruction that flushes for itself, such as a
                // performance counter read, charges only those before it.
                ++pending;
                falls = true;
                skip = false;
            } else if (f == 7) {
                flush();
                if (insn.op == Op::Eret)
                    line(
                        "{ const std::uint32_t t = eret(c); c.pc = t; [[clang::musttail]] return dispatch(c, 0u, "
                        "depth); }");
                else
                    line(fmt::format("stop(c, {}, \"{}\"); return;", pc(off), name(insn.op)));
                falls = skip = false;
            } else {
                // A slot outside the code is not decoded; an Invalid instruction stands in for it.
                const Insn slot = is_code(off + 4) ? fetch(off + 4) : Insn{off + 4, 0, Op::Invalid};
                control(insn, slot);
                falls = false;
                skip = true;
                if (!has_delay_slot(slot.op) && slot.op != Op::Syscall && f != 3 && f != 5) {
                    // The code after the slot runs next: in the text right after it, unless the
                    // slot word is emitted under a label of its own (then the path jumps on now).
                    if (in_unit(off + 4) && !labels.count(off + 4)) {
                        falls = true;
                    } else if (is_code(off + 8) && in_unit(off + 8) && labels.count(off + 8)) {
                        // The next text is the slot's second copy under its own label. Falling
                        // into it would run the slot twice, so this path jumps over it.
                        line("goto " + label(off + 8) + ";");
                    } else if (is_code(off + 8) && in_unit(off + 8)) {
                        flush();
                        line(unserved(off + 8));
                    } else {
                        exit_to(off + 8);
                    }
                }
            }
        }

        // 6. Tail.
        if (falls) exit_to(static_cast<std::uint32_t>(unit_end));
        out << "}\n\n}\n";
        write_if_changed(ps2::os::utf8(ps2::os::path(options->folder) / ps2::os::path(unit_name(k) + ".cpp")),
                         promote_loops(out.str()));
        rows.push_back(UnitRow{unit_base, size, unit_name(k), table_name(k)});
    }

    if (unserved_count != 0 && !options->live) {
        std::fprintf(stderr,
                     "plover: note: %zu branch targets of %s had no label in their unit and leave through the "
                     "dispatcher\n",
                     static_cast<std::size_t>(unserved_count), prefix.empty() ? "the program" : prefix.c_str());
    }
    return rows;
}

// Returns the text of a jump to a, with b compared against it to find loops: from 0x00100040 back
// to 0x00100010 the budget is tested, forward to 0x00100080 it is not. The test sees only what has
// been flushed, so pending must be charged before this text.
std::string Generator::jump(std::uint32_t a, std::uint32_t b) {
    if (!is_code(a)) return fmt::format("c.pc = {}; [[clang::musttail]] return dispatch(c, 0u, depth);", pc(a));
    // The budget is tested only where a loop can close: a jump backward or to itself.
    std::string text =
        b >= a ? fmt::format("if (c.budget < 0 && preempt(c)) {{ c.pc = {} | kUnwind; return; }} ", pc(a)) : "";
    if (in_unit(a)) {
        text += labels.count(a) ? "goto " + label(a) + ";" : unserved(a);
    } else {
        // The target function reads its B from c.base on entry, so the base is stored again first.
        // The forced tail call keeps jumps between units from growing the host stack.
        text += fmt::format("{}[[clang::musttail]] return {}(c, {}u, depth);", relocatable ? "c.base = B; " : "",
                            unit_name(window_of(a)), id_of(a));
    }
    return text;
}

// Text of a nested call to a that should come back at r. Any other c.pc afterwards means the
// callee left by another way, and this function returns too, leaving c.pc as it is. At kMaxDepth
// the call is not made: c.pc is set to the callee and the host stack unwinds. A target in code
// needs an entry id even inside this unit, because the call goes through the unit function.
std::string Generator::call_to(std::uint32_t a, std::uint32_t r) {
    std::string text;
    if (!is_code(a)) {
        text = fmt::format("call(c, {}, depth + 1u);", pc(a));
    } else if (relocatable) {
        text = fmt::format(
            "if (depth < kMaxDepth) {{ c.base = B; {}(c, {}u, depth + 1u); }} else {{ c.pc = {}; return; }}",
            unit_name(window_of(a)), id_of(a), pc(a));
    } else {
        text = fmt::format("if (depth < kMaxDepth) {}(c, {}u, depth + 1u); else {{ c.pc = {}; return; }}",
                           unit_name(window_of(a)), id_of(a), pc(a));
    }
    return text + fmt::format(" if (c.pc != {}) [[unlikely]] return;", pc(r));
}

// The flush must come first, since nothing written after the tail call would run on this path. For
// a code address an entry must exist, or id_of() throws.
void Generator::exit_to(std::uint32_t a) {
    flush();
    if (!is_code(a)) {
        line(fmt::format("c.pc = {}; [[clang::musttail]] return dispatch(c, 0u, depth);", pc(a)));
    } else {
        line(fmt::format("{}[[clang::musttail]] return {}(c, {}u, depth);", relocatable ? "c.base = B; " : "",
                         unit_name(window_of(a)), id_of(a)));
    }
}

// Fallback for a code address without a label in its unit: a goto would not compile, so control
// leaves through the dispatcher with c.pc set. The count feeds the note at the end of run().
std::string Generator::unserved(std::uint32_t a) {
    ++unserved_count;
    return fmt::format("c.pc = {}; [[clang::musttail]] return dispatch(c, 0u, depth);", pc(a));
}

std::uint16_t Generator::id_of(std::uint32_t a) const {
    const std::uint32_t k = window_of(a);
    if (k < entry_ids.size()) {
        const auto found = entry_ids[k].find(a);
        if (found != entry_ids[k].end()) return found->second;
    }
    // Stops generation instead of returning 0, which would compile and then end in bad_entry() at
    // run time.
    throw std::runtime_error(fmt::format("no entry for {:08X}", a));
}

}  // namespace recomp
