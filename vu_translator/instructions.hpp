// One VU instruction pair as C++ text: the lower word becomes statements plus the facts the program
// generator needs around them, the upper word a compute part (operands read into locals before the
// lower instruction runs) and a commit part (the result stored after it).
//
// The texts are exact, byte for byte: the program generator searches them for fixed pieces
// ("set_vi(r, ", "r.vi[", "qword(mem,", "vu::kick(1,", "vu::interpret(", "r.tpc = ", "fl.end_q(") and
// rewrites them, so a changed blank breaks a later step without any error. Statements name what the
// generated function provides: `r` (the unit's Vu0Regs), `mem` (its data memory), `fl` (its
// FlagPipe), `pend`, `pendj`, `jpc`, the shadow locals ("n1".."n31", "nacc") and the results `uv`,
// `ux`..`uw`, `uclip`. Numbers print in decimal; sign-extended immediates as their unsigned 32-bit
// value with a "u" suffix, so the generated unsigned arithmetic wraps as the console's does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ps2::tarnwick {

// What one lower instruction becomes.
struct Lower {
    std::string text;              // run in the pair's place
    std::string after;             // run after the upper instruction's flag update (FSSET only)
    std::int32_t vf_write = -1;    // the vf register written (never vf0); -1 = none
    std::uint8_t mac_read = 0;     // reads the delayed MAC or status flags
    std::uint8_t status_read = 0;  // reads the status flag
    std::uint8_t branch = 0;       // pc-relative branch: the text sets `pend`
    std::uint8_t jump = 0;         // register jump: the text sets `jpc` and `pendj`
    std::uint32_t target = 0;      // a branch's destination
    std::uint8_t ok = 1;           // 0: no text for this instruction; the interpreter runs it
};

// The accumulator as a register number of `Upper::dest_reg` and `shadow_reads`.
inline constexpr int kAcc = 32;

// What one upper instruction becomes.
struct Upper {
    std::string text;    // reads the operands, computes `uv`, `ux`..`uw` or `uclip`
    std::string commit;  // stores the result and updates the flags
    std::uint8_t sets_flags = 0;
    std::int32_t dest_reg = -1;              // 1-31 vf[n], kAcc; -1 none
    std::uint32_t dest = 0;                  // lanes written (8 = x ... 1 = w)
    std::uint8_t vector_result = 0;          // `uv` is normalised and can become dest_reg's shadow
    std::vector<std::int32_t> shadow_reads;  // ft, then fs, then kAcc
};

// The lower word lo of the pair at pc; mask 0xFFF (VU0) or 0x3FFF (VU1). Not for a pair whose
// upper word has the I bit (its lower word is I's value).
Lower lower(std::uint32_t lo, std::uint32_t pc, std::uint32_t mask, bool vu0);
// The upper word hi: the four-lane form on VU1, the exact per-lane form on VU0; the flag update
// only with emit_flags.
Upper upper(std::uint32_t hi, bool emit_flags, bool vu0);

// "v4u{...}" with 0xFFFFFFFFu in the dest lanes (x first) and 0u elsewhere.
std::string lane_mask(std::uint32_t dest);
// The statement loading the dest lanes of `reg` from the 16 bytes at `ptr`.
std::string lanes_copy(std::uint32_t dest, const std::string &reg, const std::string &ptr);
// The statements storing the dest lanes of `reg` to `ptr`.
std::string lanes_store(std::uint32_t dest, const std::string &ptr, const std::string &reg);
// A pair's label: "L_" and four upper-case hexadecimal digits of its byte pc.
std::string label(std::uint32_t pc);
// Replaces every `from` (never empty) from left to right; text just inserted is not searched again.
void replace_all(std::string &text, const std::string &from, const std::string &to);

// Operand names: a register's shadow local, the register itself, one lane of it (vf0's as its
// constant) and its four lanes as a value (vf0's as a constant).
std::string shadow(int reg);
std::string raw(int reg);
std::string vf(int reg, int lane);
std::string vreg(int reg);

}  // namespace ps2::tarnwick
