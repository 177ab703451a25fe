// The unit emitter, shared by the generator's source files: one Generator per translation writes
// that translation's unit files. The lowering of single instructions is split by instruction
// class into files of their own (integer.cpp, ...), all members of this one class so that they
// share its operand texts and its line writer. Internal to the generator; not an interface.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "recomp/codegen/codegen.hpp"
#include "recomp/decoder.hpp"

namespace recomp {

// One generated unit, as the emitter reports it back.
struct UnitRow {
    std::uint32_t base;
    std::uint32_t size;
    std::string function;
    std::string table;
};

// "0x{:08X}u": every address, size and checked word in generated text.
std::string hex(std::uint32_t value);
// "L_{:08X}": the label of an address as the program numbers it.
std::string label(std::uint32_t address);

// Register operands: the low 32 bits, the low 64 bits unsigned and signed, the whole register.
// Register 0 reads as a literal zero, except through reg.
std::string w(unsigned n);
std::string d(unsigned n);
std::string sd(unsigned n);
std::string reg(unsigned n);
// An FPU register as its bit pattern, and a VU0 vector register; neither has a zero rule.
std::string f(unsigned n);
std::string vf(unsigned n);
// A VU0 integer register (16 bits).
std::string vi(unsigned n);

// Instruction fields.
inline unsigned rs_of(const Insn &i) { return (i.word >> 21) & 31; }
inline unsigned rt_of(const Insn &i) { return (i.word >> 16) & 31; }
inline unsigned rd_of(const Insn &i) { return (i.word >> 11) & 31; }
inline unsigned sa_of(const Insn &i) { return (i.word >> 6) & 31; }
inline std::int32_t simm_of(const Insn &i) { return static_cast<std::int16_t>(i.word & 0xFFFF); }
inline std::uint32_t uimm_of(const Insn &i) { return i.word & 0xFFFF; }

// Gives the loops of a finished unit function's text host locals for the guest registers they use
// (loops.cpp); text without such loops comes back unchanged.
std::string promote_loops(const std::string &function);

class Generator {
public:
    Generator(const Translation &t, const CodegenOptions &options);

    std::vector<UnitRow> run();

    std::string unit_name(std::uint32_t k) const;
    std::string table_name(std::uint32_t k) const;

    // Emission.
    std::string pc(std::uint32_t a) const;
    void line(const std::string &text);
    void flush();

    // Jumps, calls and exits.
    std::string jump(std::uint32_t target, std::uint32_t from);
    std::string call_to(std::uint32_t target, std::uint32_t ret);
    void exit_to(std::uint32_t a);
    std::string unserved(std::uint32_t a);
    std::uint16_t id_of(std::uint32_t a) const;

    // Branches and delay slots. A transfer that waits for a delay slot to run: `kind` 0 static
    // jump, 1 static call, 2 return through a register, 3 register jump, 4 register call; `expr`
    // names the local variable that holds a register target.
    struct Next {
        std::uint32_t kind = 0;
        std::uint32_t target = 0;
        std::uint32_t ret = 0;
        std::string expr;
    };
    void control(const Insn &op, const Insn &slot);
    std::string condition(const Insn &op) const;
    void slot_flow(std::uint32_t d, const Next &next, std::uint32_t level);
    void transfer(const Next &next, std::uint32_t from);
    void reach_of(const Insn &op);

    // Plain instructions: the frame and its families.
    void simple(const Insn &insn);
    bool lower_integer(const Insn &insn);
    bool lower_muldiv(const Insn &insn);
    bool lower_memory(const Insn &insn);
    bool lower_mmi(const Insn &insn);
    bool lower_fpu(const Insn &insn);
    bool lower_cop0(const Insn &insn);
    bool lower_cop2(const Insn &insn);
    std::string address(const Insn &insn) const;
    void mmi3(const char *function, const Insn &insn);
    void mmi2(const char *function, const Insn &insn);
    // VU0 macro operations: the broadcast element of ft, and the lines of the lane operations
    // into fd (vec, vecbc) or into ACC (vacc, vaccbc).
    std::string bcv(const Insn &insn) const;
    void vec(const char *name, const Insn &insn);
    void vecbc(const char *name, const Insn &insn, const std::string &element);
    void vacc(const char *name, const Insn &insn);
    void vaccbc(const char *name, const Insn &insn, const std::string &element);

    // Operand texts that read the link table.
    void set_w(unsigned n, const std::string &e);
    void set_d(unsigned n, const std::string &e);
    std::string imm(const Insn &insn) const;
    std::string uimm(const Insn &insn) const;
    std::optional<std::string> field(const Insn &insn) const;

    // Where lines go instead of the unit text while a delay slot is lowered inline.
    std::string *capture = nullptr;
    std::uint64_t unserved_count = 0;

    // What a dry run of a delay-slot combination reaches: every static address it jumps or returns
    // to, every static call target, every continuation of a system call in it, and the addresses
    // that a run unwound inside it resumes at (return addresses, and the targets of the backward
    // jumps whose budget test can unwind), which must be entries whatever unit they lie in.
    std::set<std::uint32_t> jump_targets;
    std::set<std::uint32_t> call_targets;
    std::set<std::uint32_t> resume_targets;
    std::set<std::uint32_t> unwind_targets;

private:
    bool is_code(std::uint32_t a) const { return program->is_code(a); }
    std::uint32_t window_of(std::uint32_t a) const { return (a - first) >> shift; }
    bool in_unit(std::uint32_t a) const { return a - unit_base < (std::uint32_t{1} << shift); }
    bool patched(std::uint32_t a) const;
    Insn fetch(std::uint32_t a) const;
    Insn fetch_reached(std::uint32_t a) const;
    // The op at j has a delay slot holding a control op or a system call: what such a pair reaches
    // becomes an entry when the units are cut, and a label inside the unit when its labels are
    // gathered.
    bool combination(std::uint32_t j, const Insn &op) const;
    std::string slot_stop(std::uint32_t a) const;

    const Image *image;
    Program *program;
    const std::map<std::uint32_t, Link> *links;
    std::string prefix;
    bool relocatable;
    const CodegenOptions *options;
    int shift;
    std::uint32_t first;
    std::uint32_t unit_count;
    std::vector<std::map<std::uint32_t, std::uint16_t>> entry_ids;
    std::vector<bool> has_code;
    std::uint32_t unit_base = 0;
    std::set<std::uint32_t> labels;
    bool dry_run = false;
    int pending = 0;
    std::ostringstream out;
};

}  // namespace recomp
