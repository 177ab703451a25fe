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

// Instruction fields.
inline unsigned rs_of(const Insn &i) { return (i.word >> 21) & 31; }
inline unsigned rt_of(const Insn &i) { return (i.word >> 16) & 31; }
inline unsigned rd_of(const Insn &i) { return (i.word >> 11) & 31; }
inline unsigned sa_of(const Insn &i) { return (i.word >> 6) & 31; }
inline std::int32_t simm_of(const Insn &i) { return static_cast<std::int16_t>(i.word & 0xFFFF); }
inline std::uint32_t uimm_of(const Insn &i) { return i.word & 0xFFFF; }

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

    // Branches and delay slots.
    void control(const Insn &op, const Insn &slot);
    std::string condition(const Insn &op) const;

    // Plain instructions: the frame and its families.
    void simple(const Insn &insn);
    bool lower_integer(const Insn &insn);

    // Operand texts that read the link table.
    void set_w(unsigned n, const std::string &e);
    void set_d(unsigned n, const std::string &e);
    std::string imm(const Insn &insn) const;
    std::string uimm(const Insn &insn) const;
    std::optional<std::string> field(const Insn &insn) const;

    // Where lines go instead of the unit text while a delay slot is lowered inline.
    std::string *capture = nullptr;
    std::uint64_t unserved_count = 0;

private:
    bool is_code(std::uint32_t a) const { return program->is_code(a); }
    std::uint32_t window_of(std::uint32_t a) const { return (a - first) >> shift; }
    bool in_unit(std::uint32_t a) const { return a - unit_base < (std::uint32_t{1} << shift); }
    bool patched(std::uint32_t a) const;
    Insn fetch(std::uint32_t a) const;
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
