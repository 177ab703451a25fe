// The R5900 instruction decoder: one 32-bit word and its address in, one of 352 operations out.
// A pure function of its inputs; any thread may call it.
#pragma once

#include <cstdint>
#include <string>

namespace recomp {

// Every operation once, in enumeration order, with its control-flow class:
//   0 falls through, 1 branch with a delay slot, 2 branch-likely (the slot runs only when taken),
//   3 jump (J), 4 call with a target (JAL and the linking branches, the likely ones included),
//   5 jump through a register, 6 call through a register, 7 no known successor.
// One operation stands for a whole family where the hardware has one: the x/y/z/w broadcast forms
// of the vector operations (the low two bits of the function field) are one operation each, and
// the generator reads the broadcast field from the word.
// clang-format off
#define RECOMP_OPS(X)                                                                                                 \
    X(Invalid, 7)                                                                                                     \
    /* SPECIAL, by function field */                                                                                  \
    X(Sll, 0) X(Srl, 0) X(Sra, 0) X(Sllv, 0) X(Srlv, 0) X(Srav, 0) X(Jr, 5) X(Jalr, 6) X(Movz, 0) X(Movn, 0)          \
    X(Syscall, 0) X(Break, 0) X(Sync, 0) X(Mfhi, 0) X(Mthi, 0) X(Mflo, 0) X(Mtlo, 0) X(Dsllv, 0) X(Dsrlv, 0)          \
    X(Dsrav, 0) X(Mult, 0) X(Multu, 0) X(Div, 0) X(Divu, 0) X(Add, 0) X(Addu, 0) X(Sub, 0) X(Subu, 0) X(And, 0)       \
    X(Or, 0) X(Xor, 0) X(Nor, 0) X(Mfsa, 0) X(Mtsa, 0) X(Slt, 0) X(Sltu, 0) X(Dadd, 0) X(Daddu, 0) X(Dsub, 0)         \
    X(Dsubu, 0) X(Tge, 0) X(Tgeu, 0) X(Tlt, 0) X(Tltu, 0) X(Teq, 0) X(Tne, 0) X(Dsll, 0) X(Dsrl, 0) X(Dsra, 0)        \
    X(Dsll32, 0) X(Dsrl32, 0) X(Dsra32, 0)                                                                            \
    /* REGIMM, by rt field */                                                                                         \
    X(Bltz, 1) X(Bgez, 1) X(Bltzl, 2) X(Bgezl, 2) X(Tgei, 0) X(Tgeiu, 0) X(Tlti, 0) X(Tltiu, 0) X(Teqi, 0) X(Tnei, 0) \
    X(Bltzal, 4) X(Bgezal, 4) X(Bltzall, 4) X(Bgezall, 4) X(Mtsab, 0) X(Mtsah, 0)                                     \
    /* primary opcode */                                                                                              \
    X(J, 3) X(Jal, 4) X(Beq, 1) X(Bne, 1) X(Blez, 1) X(Bgtz, 1) X(Addi, 0) X(Addiu, 0) X(Slti, 0) X(Sltiu, 0)         \
    X(Andi, 0) X(Ori, 0) X(Xori, 0) X(Lui, 0) X(Beql, 2) X(Bnel, 2) X(Blezl, 2) X(Bgtzl, 2) X(Daddi, 0) X(Daddiu, 0)  \
    X(Ldl, 0) X(Ldr, 0) X(Lq, 0) X(Sq, 0) X(Lb, 0) X(Lh, 0) X(Lwl, 0) X(Lw, 0) X(Lbu, 0) X(Lhu, 0) X(Lwr, 0)          \
    X(Lwu, 0) X(Sb, 0) X(Sh, 0) X(Swl, 0) X(Sw, 0) X(Sdl, 0) X(Sdr, 0) X(Swr, 0) X(Cache, 0) X(Lwc1, 0) X(Pref, 0)    \
    X(Lqc2, 0) X(Ld, 0) X(Swc1, 0) X(Sqc2, 0) X(Sd, 0)                                                                \
    /* MMI, by function field */                                                                                      \
    X(Madd, 0) X(Maddu, 0) X(Plzcw, 0) X(Mfhi1, 0) X(Mthi1, 0) X(Mflo1, 0) X(Mtlo1, 0) X(Mult1, 0) X(Multu1, 0)       \
    X(Div1, 0) X(Divu1, 0) X(Madd1, 0) X(Maddu1, 0) X(Pmfhl, 0) X(Pmthl, 0) X(Psllh, 0) X(Psrlh, 0) X(Psrah, 0)       \
    X(Psllw, 0) X(Psrlw, 0) X(Psraw, 0)                                                                               \
    /* MMI0, by sa field */                                                                                           \
    X(Paddw, 0) X(Psubw, 0) X(Pcgtw, 0) X(Pmaxw, 0) X(Paddh, 0) X(Psubh, 0) X(Pcgth, 0) X(Pmaxh, 0) X(Paddb, 0)       \
    X(Psubb, 0) X(Pcgtb, 0) X(Paddsw, 0) X(Psubsw, 0) X(Pextlw, 0) X(Ppacw, 0) X(Paddsh, 0) X(Psubsh, 0)              \
    X(Pextlh, 0) X(Ppach, 0) X(Paddsb, 0) X(Psubsb, 0) X(Pextlb, 0) X(Ppacb, 0) X(Pext5, 0) X(Ppac5, 0)               \
    /* MMI1, by sa field */                                                                                           \
    X(Pabsw, 0) X(Pceqw, 0) X(Pminw, 0) X(Padsbh, 0) X(Pabsh, 0) X(Pceqh, 0) X(Pminh, 0) X(Pceqb, 0) X(Padduw, 0)     \
    X(Psubuw, 0) X(Pextuw, 0) X(Padduh, 0) X(Psubuh, 0) X(Pextuh, 0) X(Paddub, 0) X(Psubub, 0) X(Pextub, 0)           \
    X(Qfsrv, 0)                                                                                                       \
    /* MMI2, by sa field */                                                                                           \
    X(Pmaddw, 0) X(Psllvw, 0) X(Psrlvw, 0) X(Pmsubw, 0) X(Pmfhi, 0) X(Pmflo, 0) X(Pinth, 0) X(Pmultw, 0) X(Pdivw, 0)  \
    X(Pcpyld, 0) X(Pmaddh, 0) X(Phmadh, 0) X(Pand, 0) X(Pxor, 0) X(Pmsubh, 0) X(Phmsbh, 0) X(Pexeh, 0) X(Prevh, 0)    \
    X(Pmulth, 0) X(Pdivbw, 0) X(Pexew, 0) X(Prot3w, 0)                                                                \
    /* MMI3, by sa field */                                                                                           \
    X(Pmadduw, 0) X(Psravw, 0) X(Pmthi, 0) X(Pmtlo, 0) X(Pinteh, 0) X(Pmultuw, 0) X(Pdivuw, 0) X(Pcpyud, 0) X(Por, 0) \
    X(Pnor, 0) X(Pexch, 0) X(Pcpyh, 0) X(Pexcw, 0)                                                                    \
    /* COP0 */                                                                                                        \
    X(Mfc0, 0) X(Mtc0, 0) X(Bc0f, 1) X(Bc0t, 1) X(Bc0fl, 2) X(Bc0tl, 2) X(Tlbr, 0) X(Tlbwi, 0) X(Tlbwr, 0) X(Tlbp, 0) \
    X(Eret, 7) X(Ei, 0) X(Di, 0)                                                                                      \
    /* COP1 */                                                                                                        \
    X(Mfc1, 0) X(Cfc1, 0) X(Mtc1, 0) X(Ctc1, 0) X(Bc1f, 1) X(Bc1t, 1) X(Bc1fl, 2) X(Bc1tl, 2) X(AddS, 0) X(SubS, 0)   \
    X(MulS, 0) X(DivS, 0) X(SqrtS, 0) X(AbsS, 0) X(MovS, 0) X(NegS, 0) X(RsqrtS, 0) X(AddaS, 0) X(SubaS, 0)           \
    X(MulaS, 0) X(MaddS, 0) X(MsubS, 0) X(MaddaS, 0) X(MsubaS, 0) X(CvtWS, 0) X(MaxS, 0) X(MinS, 0) X(CF, 0)          \
    X(CEq, 0) X(CLt, 0) X(CLe, 0) X(CvtSW, 0)                                                                         \
    /* COP2 moves and branches */                                                                                     \
    X(Qmfc2, 0) X(Cfc2, 0) X(Qmtc2, 0) X(Ctc2, 0) X(Bc2f, 1) X(Bc2t, 1) X(Bc2fl, 2) X(Bc2tl, 2)                       \
    /* COP2 vector table, by function field */                                                                        \
    X(Vaddbc, 0) X(Vsubbc, 0) X(Vmaddbc, 0) X(Vmsubbc, 0) X(Vmaxbc, 0) X(Vminibc, 0) X(Vmulbc, 0) X(Vmulq, 0)         \
    X(Vmaxi, 0) X(Vmuli, 0) X(Vminii, 0) X(Vaddq, 0) X(Vmaddq, 0) X(Vaddi, 0) X(Vmaddi, 0) X(Vsubq, 0) X(Vmsubq, 0)   \
    X(Vsubi, 0) X(Vmsubi, 0) X(Vadd, 0) X(Vmadd, 0) X(Vmul, 0) X(Vmax, 0) X(Vsub, 0) X(Vmsub, 0) X(Vopmsub, 0)        \
    X(Vmini, 0) X(Viadd, 0) X(Visub, 0) X(Viaddi, 0) X(Viand, 0) X(Vior, 0) X(Vcallms, 0) X(Vcallmsr, 0)              \
    /* COP2 extended vector table, by row (function & 3) and sa field */                                              \
    X(Vaddabc, 0) X(Vsubabc, 0) X(Vmaddabc, 0) X(Vmsubabc, 0) X(Vitof0, 0) X(Vitof4, 0) X(Vitof12, 0) X(Vitof15, 0)   \
    X(Vftoi0, 0) X(Vftoi4, 0) X(Vftoi12, 0) X(Vftoi15, 0) X(Vmulabc, 0) X(Vmulaq, 0) X(Vabs, 0) X(Vmulai, 0)          \
    X(Vclip, 0) X(Vaddaq, 0) X(Vmaddaq, 0) X(Vaddai, 0) X(Vmaddai, 0) X(Vsubaq, 0) X(Vmsubaq, 0) X(Vsubai, 0)         \
    X(Vmsubai, 0) X(Vadda, 0) X(Vmadda, 0) X(Vmula, 0) X(Vsuba, 0) X(Vmsuba, 0) X(Vopmula, 0) X(Vnop, 0) X(Vmove, 0)  \
    X(Vmr32, 0) X(Vlqi, 0) X(Vsqi, 0) X(Vlqd, 0) X(Vsqd, 0) X(Vdiv, 0) X(Vsqrt, 0) X(Vrsqrt, 0) X(Vwaitq, 0)          \
    X(Vmtir, 0) X(Vmfir, 0) X(Vilwr, 0) X(Viswr, 0) X(Vrnext, 0) X(Vrget, 0) X(Vrinit, 0) X(Vrxor, 0)
// clang-format on

enum class Op : std::uint16_t {
#define RECOMP_OP_ENUM(name, flow) name,
    RECOMP_OPS(RECOMP_OP_ENUM)
#undef RECOMP_OP_ENUM
};

// How many operations there are; every value `decode` produces is below this.
inline constexpr std::uint32_t kOpCount = 0
#define RECOMP_OP_COUNT(name, flow) +1
    RECOMP_OPS(RECOMP_OP_COUNT)
#undef RECOMP_OP_COUNT
    ;
static_assert(kOpCount == 352);
static_assert(static_cast<std::uint32_t>(Op::Vrxor) == 351);

// One decoded instruction.
struct Insn {
    std::uint32_t pc;    // guest address
    std::uint32_t word;  // the word as guest memory holds it
    Op op;

    // The target of a branch or jump. J and JAL stay inside the 256 MiB region of their delay slot;
    // every other operation is taken as a 16-bit branch relative to the delay slot. The operation is
    // not checked: ask only for the flow classes 1 to 4.
    std::uint32_t branch_target_of() const;
};

Insn decode(std::uint32_t word, std::uint32_t pc);
// The operation's name, as spelled in the enumeration; the value is not range-checked.
const char *name(Op op);
// The control-flow class (see RECOMP_OPS).
std::uint8_t flow(Op op);
// True for the classes 1 to 6: the word after the operation is its delay slot.
bool has_delay_slot(Op op);
// "%08X: %08X %s": address, word and name; a debugging aid.
std::string disassemble(const Insn &insn);

}  // namespace recomp
