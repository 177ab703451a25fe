/*
 * Maps a 32-bit instruction word to one operation by indexed lookup. The top six bits either index
 * the primary table or, for the escape opcodes, choose another table or switch keyed by a further
 * field. The tables are compile-time constants with no mutable state behind them. The name and
 * control-flow arrays expand from the same macro list as the enumeration, so an operation's
 * numeric value is its index in both. Callers decode first, then pass the resulting operation to
 * the classification helpers.
 */
#include "recomp/decoder.hpp"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace recomp {
namespace {

using Row = std::pair<int, Op>;

// A decode table of N entries; the entries not listed decode to nothing.
template <std::size_t N>
constexpr std::array<Op, N> table(std::initializer_list<Row> rows) {
    // The braces matter: a constexpr function before C++20 may not leave a variable uninitialized.
    // The fill below then names Invalid explicitly, so the gaps do not depend on Invalid being
    // enumerator zero.
    std::array<Op, N> t{};
    for (auto &e : t) e = Op::Invalid;
    // The tables are constexpr variables, so an index of N or more stops the build instead of
    // writing out of bounds. A repeated index is not caught: the later row silently wins.
    for (const auto &[index, op] : rows) t[static_cast<std::size_t>(index)] = op;
    return t;
}

// The decode tables, index and operation, as the processor manual lays them out.
// clang-format off
constexpr auto kPrimary = table<64>({
    {2, Op::J},      {3, Op::Jal},     {4, Op::Beq},     {5, Op::Bne},     {6, Op::Blez},   {7, Op::Bgtz},
    {8, Op::Addi},   {9, Op::Addiu},   {10, Op::Slti},   {11, Op::Sltiu},  {12, Op::Andi},  {13, Op::Ori},
    {14, Op::Xori},  {15, Op::Lui},    {20, Op::Beql},   {21, Op::Bnel},   {22, Op::Blezl}, {23, Op::Bgtzl},
    {24, Op::Daddi}, {25, Op::Daddiu}, {26, Op::Ldl},    {27, Op::Ldr},    {30, Op::Lq},    {31, Op::Sq},
    {32, Op::Lb},    {33, Op::Lh},     {34, Op::Lwl},    {35, Op::Lw},     {36, Op::Lbu},   {37, Op::Lhu},
    {38, Op::Lwr},   {39, Op::Lwu},    {40, Op::Sb},     {41, Op::Sh},     {42, Op::Swl},   {43, Op::Sw},
    {44, Op::Sdl},   {45, Op::Sdr},    {46, Op::Swr},    {47, Op::Cache},  {49, Op::Lwc1},  {51, Op::Pref},
    {54, Op::Lqc2},  {55, Op::Ld},     {57, Op::Swc1},   {62, Op::Sqc2},   {63, Op::Sd},
});

// Indexed by the function field, the low six bits. An all-zero word has function 0 and decodes as
// Sll, class 0, so zero padding counts as valid code that falls through.
constexpr auto kSpecial = table<64>({
    {0, Op::Sll},     {2, Op::Srl},     {3, Op::Sra},     {4, Op::Sllv},    {6, Op::Srlv},    {7, Op::Srav},
    {8, Op::Jr},      {9, Op::Jalr},    {10, Op::Movz},   {11, Op::Movn},   {12, Op::Syscall}, {13, Op::Break},
    {15, Op::Sync},   {16, Op::Mfhi},   {17, Op::Mthi},   {18, Op::Mflo},   {19, Op::Mtlo},   {20, Op::Dsllv},
    {22, Op::Dsrlv},  {23, Op::Dsrav},  {24, Op::Mult},   {25, Op::Multu},  {26, Op::Div},    {27, Op::Divu},
    {32, Op::Add},    {33, Op::Addu},   {34, Op::Sub},    {35, Op::Subu},   {36, Op::And},    {37, Op::Or},
    {38, Op::Xor},    {39, Op::Nor},    {40, Op::Mfsa},   {41, Op::Mtsa},   {42, Op::Slt},    {43, Op::Sltu},
    {44, Op::Dadd},   {45, Op::Daddu},  {46, Op::Dsub},   {47, Op::Dsubu},  {48, Op::Tge},    {49, Op::Tgeu},
    {50, Op::Tlt},    {51, Op::Tltu},   {52, Op::Teq},    {54, Op::Tne},    {56, Op::Dsll},   {58, Op::Dsrl},
    {59, Op::Dsra},   {60, Op::Dsll32}, {62, Op::Dsrl32}, {63, Op::Dsra32},
});

// Indexed by rt, since these instructions use that field as an opcode extension and not as a
// register; hence 32 entries.
constexpr auto kRegimm = table<32>({
    {0, Op::Bltz},    {1, Op::Bgez},    {2, Op::Bltzl},    {3, Op::Bgezl},    {8, Op::Tgei},   {9, Op::Tgeiu},
    {10, Op::Tlti},   {11, Op::Tltiu},  {12, Op::Teqi},    {14, Op::Tnei},    {16, Op::Bltzal}, {17, Op::Bgezal},
    {18, Op::Bltzall}, {19, Op::Bgezall}, {24, Op::Mtsab}, {25, Op::Mtsah},
});

// Reached only when the format field (rs) is 16. The conversion in the other direction, CvtSW, has
// its own format value and is matched in decode_op.
constexpr auto kCop1S = table<64>({
    {0, Op::AddS},   {1, Op::SubS},   {2, Op::MulS},   {3, Op::DivS},   {4, Op::SqrtS},  {5, Op::AbsS},
    {6, Op::MovS},   {7, Op::NegS},   {22, Op::RsqrtS}, {24, Op::AddaS}, {25, Op::SubaS}, {26, Op::MulaS},
    {28, Op::MaddS}, {29, Op::MsubS}, {30, Op::MaddaS}, {31, Op::MsubaS}, {36, Op::CvtWS}, {40, Op::MaxS},
    {41, Op::MinS},  {48, Op::CF},    {50, Op::CEq},   {52, Op::CLt},   {54, Op::CLe},
});

// Runs of four equal entries drop the broadcast component from the operation: functions 0 to 3 all
// give Vaddbc, and the component survives only in the word. Entries 60 to 63 stay empty because
// decode_op sends those functions to the extended table.
constexpr auto kVector = table<64>({
    {0, Op::Vaddbc},   {1, Op::Vaddbc},   {2, Op::Vaddbc},   {3, Op::Vaddbc},   {4, Op::Vsubbc},  {5, Op::Vsubbc},
    {6, Op::Vsubbc},   {7, Op::Vsubbc},   {8, Op::Vmaddbc},  {9, Op::Vmaddbc},  {10, Op::Vmaddbc}, {11, Op::Vmaddbc},
    {12, Op::Vmsubbc}, {13, Op::Vmsubbc}, {14, Op::Vmsubbc}, {15, Op::Vmsubbc}, {16, Op::Vmaxbc}, {17, Op::Vmaxbc},
    {18, Op::Vmaxbc},  {19, Op::Vmaxbc},  {20, Op::Vminibc}, {21, Op::Vminibc}, {22, Op::Vminibc}, {23, Op::Vminibc},
    {24, Op::Vmulbc},  {25, Op::Vmulbc},  {26, Op::Vmulbc},  {27, Op::Vmulbc},  {28, Op::Vmulq},  {29, Op::Vmaxi},
    {30, Op::Vmuli},   {31, Op::Vminii},  {32, Op::Vaddq},   {33, Op::Vmaddq},  {34, Op::Vaddi},  {35, Op::Vmaddi},
    {36, Op::Vsubq},   {37, Op::Vmsubq},  {38, Op::Vsubi},   {39, Op::Vmsubi},  {40, Op::Vadd},   {41, Op::Vmadd},
    {42, Op::Vmul},    {43, Op::Vmax},    {44, Op::Vsub},    {45, Op::Vmsub},   {46, Op::Vopmsub}, {47, Op::Vmini},
    {48, Op::Viadd},   {49, Op::Visub},   {50, Op::Viaddi},  {52, Op::Viand},   {53, Op::Vior},   {56, Op::Vcallms},
    {57, Op::Vcallmsr},
});

// Four rows of 32, indexed (function & 3) * 32 + sa.
constexpr auto kVectorExtended = table<128>({
    {0, Op::Vaddabc},       {1, Op::Vsubabc},       {2, Op::Vmaddabc},     {3, Op::Vmsubabc},
    {4, Op::Vitof0},        {5, Op::Vftoi0},        {6, Op::Vmulabc},      {7, Op::Vmulaq},
    {8, Op::Vaddaq},        {9, Op::Vsubaq},        {10, Op::Vadda},       {11, Op::Vsuba},
    {12, Op::Vmove},        {13, Op::Vlqi},         {14, Op::Vdiv},        {15, Op::Vmtir},
    {16, Op::Vrnext},
    {32 + 0, Op::Vaddabc},  {32 + 1, Op::Vsubabc},  {32 + 2, Op::Vmaddabc}, {32 + 3, Op::Vmsubabc},
    {32 + 4, Op::Vitof4},   {32 + 5, Op::Vftoi4},   {32 + 6, Op::Vmulabc},  {32 + 7, Op::Vabs},
    {32 + 8, Op::Vmaddaq},  {32 + 9, Op::Vmsubaq},  {32 + 10, Op::Vmadda},  {32 + 11, Op::Vmsuba},
    {32 + 12, Op::Vmr32},   {32 + 13, Op::Vsqi},    {32 + 14, Op::Vsqrt},   {32 + 15, Op::Vmfir},
    {32 + 16, Op::Vrget},
    {64 + 0, Op::Vaddabc},  {64 + 1, Op::Vsubabc},  {64 + 2, Op::Vmaddabc}, {64 + 3, Op::Vmsubabc},
    {64 + 4, Op::Vitof12},  {64 + 5, Op::Vftoi12},  {64 + 6, Op::Vmulabc},  {64 + 7, Op::Vmulai},
    {64 + 8, Op::Vaddai},   {64 + 9, Op::Vsubai},   {64 + 10, Op::Vmula},   {64 + 11, Op::Vopmula},
    {64 + 13, Op::Vlqd},    {64 + 14, Op::Vrsqrt},  {64 + 15, Op::Vilwr},   {64 + 16, Op::Vrinit},
    {96 + 0, Op::Vaddabc},  {96 + 1, Op::Vsubabc},  {96 + 2, Op::Vmaddabc}, {96 + 3, Op::Vmsubabc},
    {96 + 4, Op::Vitof15},  {96 + 5, Op::Vftoi15},  {96 + 6, Op::Vmulabc},  {96 + 7, Op::Vclip},
    {96 + 8, Op::Vmaddai},  {96 + 9, Op::Vmsubai},  {96 + 11, Op::Vnop},    {96 + 13, Op::Vsqd},
    {96 + 14, Op::Vwaitq},  {96 + 15, Op::Viswr},   {96 + 16, Op::Vrxor},
});

// Functions 8, 9, 40 and 41 are absent here because they select the four sub-tables below.
constexpr auto kMmi = table<64>({
    {0, Op::Madd},    {1, Op::Maddu},   {4, Op::Plzcw},   {16, Op::Mfhi1},  {17, Op::Mthi1},  {18, Op::Mflo1},
    {19, Op::Mtlo1},  {24, Op::Mult1},  {25, Op::Multu1}, {26, Op::Div1},   {27, Op::Divu1},  {32, Op::Madd1},
    {33, Op::Maddu1}, {48, Op::Pmfhl},  {49, Op::Pmthl},  {52, Op::Psllh},  {54, Op::Psrlh},  {55, Op::Psrah},
    {60, Op::Psllw},  {62, Op::Psrlw},  {63, Op::Psraw},
});

// Selected by function 8 and indexed by the sa field, which serves as a second opcode in all four
// sub-tables.
constexpr auto kMmi0 = table<32>({
    {0, Op::Paddw},   {1, Op::Psubw},   {2, Op::Pcgtw},   {3, Op::Pmaxw},   {4, Op::Paddh},   {5, Op::Psubh},
    {6, Op::Pcgth},   {7, Op::Pmaxh},   {8, Op::Paddb},   {9, Op::Psubb},   {10, Op::Pcgtb},  {16, Op::Paddsw},
    {17, Op::Psubsw}, {18, Op::Pextlw}, {19, Op::Ppacw},  {20, Op::Paddsh}, {21, Op::Psubsh}, {22, Op::Pextlh},
    {23, Op::Ppach},  {24, Op::Paddsb}, {25, Op::Psubsb}, {26, Op::Pextlb}, {27, Op::Ppacb},  {30, Op::Pext5},
    {31, Op::Ppac5},
});

constexpr auto kMmi1 = table<32>({
    {1, Op::Pabsw},   {2, Op::Pceqw},   {3, Op::Pminw},   {4, Op::Padsbh},  {5, Op::Pabsh},   {6, Op::Pceqh},
    {7, Op::Pminh},   {10, Op::Pceqb},  {16, Op::Padduw}, {17, Op::Psubuw}, {18, Op::Pextuw}, {20, Op::Padduh},
    {21, Op::Psubuh}, {22, Op::Pextuh}, {24, Op::Paddub}, {25, Op::Psubub}, {26, Op::Pextub}, {27, Op::Qfsrv},
});

constexpr auto kMmi2 = table<32>({
    {0, Op::Pmaddw},  {2, Op::Psllvw},  {3, Op::Psrlvw},  {4, Op::Pmsubw},  {8, Op::Pmfhi},   {9, Op::Pmflo},
    {10, Op::Pinth},  {12, Op::Pmultw}, {13, Op::Pdivw},  {14, Op::Pcpyld}, {16, Op::Pmaddh}, {17, Op::Phmadh},
    {18, Op::Pand},   {19, Op::Pxor},   {20, Op::Pmsubh}, {21, Op::Phmsbh}, {26, Op::Pexeh},  {27, Op::Prevh},
    {28, Op::Pmulth}, {29, Op::Pdivbw}, {30, Op::Pexew},  {31, Op::Prot3w},
});

constexpr auto kMmi3 = table<32>({
    {0, Op::Pmadduw}, {3, Op::Psravw},  {8, Op::Pmthi},   {9, Op::Pmtlo},   {10, Op::Pinteh}, {12, Op::Pmultuw},
    {13, Op::Pdivuw}, {14, Op::Pcpyud}, {18, Op::Por},    {19, Op::Pnor},   {26, Op::Pexch},  {27, Op::Pcpyh},
    {30, Op::Pexcw},
});

// clang-format on

constexpr const char *kNames[] = {
#define RECOMP_OP_NAME(name, flow) #name,
    RECOMP_OPS(RECOMP_OP_NAME)
#undef RECOMP_OP_NAME
};

// Invalid carries class 7, like Eret, so a walk that looks only at the class also ends at a word
// that does not decode.
constexpr std::uint8_t kFlow[] = {
#define RECOMP_OP_FLOW(name, flow) flow,
    RECOMP_OPS(RECOMP_OP_FLOW)
#undef RECOMP_OP_FLOW
};

// The BC0/BC1/BC2 rows: false, true, false-likely, true-likely by rt; nothing above 3.
Op branch_row(std::uint32_t rt, Op first) {
    if (rt > 3) return Op::Invalid;
    // Needs the four enumerators of each coprocessor to stay adjacent and in this order in
    // RECOMP_OPS. With first = Bc1f, rt = 2 gives Bc1fl; inserting an operation between them would
    // shift the results.
    return static_cast<Op>(static_cast<std::uint16_t>(first) + rt);
}

// Each index is masked to the size of its table, so any word is accepted, and Invalid is the only
// sign of failure. Most fields the lookup does not use go unchecked, so data can decode as an
// instruction too. Example: 0x03E00008 has p = 0 and fn = 8, giving Jr; its rs of 31 plays no part
// in the choice.
Op decode_op(std::uint32_t word) {
    const std::uint32_t p = word >> 26;
    const std::uint32_t rs = (word >> 21) & 31;
    const std::uint32_t rt = (word >> 16) & 31;
    const std::uint32_t sa = (word >> 6) & 31;
    const std::uint32_t fn = word & 63;
    switch (p) {
        case 0: return kSpecial[fn];
        case 1: return kRegimm[rt];
        case 16:  // COP0: the move rows ignore every other field
            switch (rs) {
                case 0: return Op::Mfc0;
                case 4: return Op::Mtc0;
                case 8: return branch_row(rt, Op::Bc0f);
                case 16:
                    switch (fn) {
                        case 1: return Op::Tlbr;
                        case 2: return Op::Tlbwi;
                        case 6: return Op::Tlbwr;
                        case 8: return Op::Tlbp;
                        case 24: return Op::Eret;
                        case 56: return Op::Ei;
                        case 57: return Op::Di;
                        default: return Op::Invalid;
                    }
                default: return Op::Invalid;
            }
        case 17:  // COP1: single precision only, plus the one word-format conversion
            switch (rs) {
                case 0: return Op::Mfc1;
                case 2: return Op::Cfc1;
                case 4: return Op::Mtc1;
                case 6: return Op::Ctc1;
                case 8: return branch_row(rt, Op::Bc1f);
                case 16: return kCop1S[fn];
                case 20: return fn == 32 ? Op::CvtSW : Op::Invalid;
                default: return Op::Invalid;
            }
        case 18:  // COP2: macro-mode vector operations, moves and branches
            // Only the top bit of rs matters here; its low four bits do not affect the operation.
            // Functions 60 to 63 use their low two bits as the row: fn = 61 with sa = 12 gives 1 *
            // 32 + 12 = 44, which is Vmr32. The largest index is 3 * 32 + 31 = 127, the last
            // entry.
            if (rs >= 16) return fn < 60 ? kVector[fn] : kVectorExtended[(fn & 3) * 32 + sa];
            switch (rs) {
                case 1: return Op::Qmfc2;
                case 2: return Op::Cfc2;
                case 5: return Op::Qmtc2;
                case 6: return Op::Ctc2;
                case 8: return branch_row(rt, Op::Bc2f);
                default: return Op::Invalid;
            }
        case 28:  // MMI
            switch (fn) {
                case 8: return kMmi0[sa];
                // The numbering crosses over: function 9 leads to table 2 and function 40 to table
                // 1.
                case 9: return kMmi2[sa];
                case 40: return kMmi1[sa];
                case 41: return kMmi3[sa];
                // Pmfhl and Pmthl are decided here and not through kMmi, because they are valid
                // only for certain sa values.
                case 48: return sa < 5 ? Op::Pmfhl : Op::Invalid;  // five formats
                case 49: return sa == 0 ? Op::Pmthl : Op::Invalid;
                default: return kMmi[fn];
            }
        default: return kPrimary[p];
    }
}

}  // namespace

// For register jumps the result is a meaningless number, not an error. The walks in discovery
// compute it before looking at the class and then use it only for classes with an encoded target.
std::uint32_t Insn::branch_target_of() const {
    // The region comes from pc + 4, not pc: a jump at 0x0FFFFFFC takes its top four bits from
    // 0x10000000. Ordinary case: word 0x0C040010 at 0x00100000 has the field 0x040010, so the
    // target is 0x00100040.
    if (op == Op::J || op == Op::Jal) return ((pc + 4) & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);
    // The step through int16_t sign-extends the offset; going back to unsigned makes the
    // arithmetic below wrap with defined behaviour.
    const auto offset = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(word & 0xFFFF)));
    // The offset counts words. Offset 0xFFFF at pc 0x1000 becomes 0xFFFFFFFF, and 0x1004 +
    // 0xFFFFFFFC wraps to 0x1000, a branch to itself.
    return pc + 4 + offset * 4;
}

// The address is only stored and never influences the operation, so callers that want just the
// operation may pass 0. The initializer follows the member order of Insn.
Insn decode(std::uint32_t word, std::uint32_t pc) { return Insn{pc, word, decode_op(word)}; }

// Returns a string literal, so the pointer stays valid for the whole run and must not be freed.
const char *name(Op op) { return kNames[static_cast<std::uint16_t>(op)]; }

std::uint8_t flow(Op op) { return kFlow[static_cast<std::uint16_t>(op)]; }

bool has_delay_slot(Op op) {
    const std::uint8_t f = flow(op);
    // Relies on the class numbering: 0 (falls through) and 7 (no known successor) are the two
    // outside the range. A new class without a delay slot must not be numbered between them.
    return f >= 1 && f <= 6;
}

std::string disassemble(const Insn &insn) {
    char line[96];
    // Address, word and separators take 19 characters, which leaves 76 for the name before
    // snprintf would truncate. Example: "00100000: 03E00008 Jr".
    std::snprintf(line, sizeof line, "%08X: %08X %s", insn.pc, insn.word, name(insn.op));
    // Converting to std::string copies the text before the local buffer goes away.
    return line;
}

}  // namespace recomp
