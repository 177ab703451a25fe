// The R3000A interpreter: one switch on the primary opcode (and one on the function field of
// SPECIAL). Per instruction it tests the budget, fetches, runs the instruction, forces r0 back to 0
// and tests for a pending thread switch; the debugging probe adds one flag test while it is off.
#include "iop/cpu.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "os/os.hpp"

namespace ps2::iop {

// While execute runs on this file, pc has already moved on before a load or store is carried out,
// so the logs in hw.cpp that print g_cpu.pc show the address after the accessing instruction.
Cpu g_cpu;

namespace {

// Addresses with any of these bits set lie outside RAM for an instruction fetch.
constexpr u32 kFetchOutsideRam = 0x1F800000;

// --- the probe: PS2_IOP_PROBE lists instruction addresses whose registers are printed ------------

// One bit per instruction word of the 2 MiB RAM: byte index from address bits 5-20, bit number
// from bits 2-4, so an address and its mirrors probe alike.
constexpr u32 kProbeBytes = 0x10000;
u8 g_probe[kProbeBytes];
// Set on the first call of execute and not cleared again, so the environment is parsed once.
bool g_probe_built = false;
bool g_probe_on = false;

// For 0x80012344 this gives byte 0x91A and probe_bit gives mask 0x02; the segment bits are masked
// away.
u32 probe_byte(u32 a) { return (a >> 5) & (kProbeBytes - 1); }
u32 probe_bit(u32 a) { return 1u << ((a >> 2) & 7); }

// Each address is read in base 16 and the one character after it skipped, so any single separator
// works; a character that starts no number probes address 0 and is skipped.
void build_probe() {
    g_probe_built = true;
    const std::string text = os::env("PS2_IOP_PROBE");
    const char *s = text.c_str();
    while (*s != '\0') {
        char *end = nullptr;
        // With "1000,1008" the first pass stops at the comma and sets bit 0 of byte 0x80, and the
        // second sets bit 2, which leaves 0x05 there.
        const u32 a = static_cast<u32>(std::strtoul(s, &end, 16));
        g_probe[probe_byte(a)] |= static_cast<u8>(probe_bit(a));
        g_probe_on = true;
        // Without this exit, end + 1 would step over the terminator and the loop would read beyond
        // the string.
        if (*end == '\0') break;
        s = end + 1;
    }
}

// PS2_IOP_PROBE_MEM names a register (decimal, modulo 32) whose pointed-to words are shown too.
const std::string &probe_mem_text() {
    static const std::string text = os::has_env("PS2_IOP_PROBE_MEM") ? os::env("PS2_IOP_PROBE_MEM") : std::string();
    return text;
}

// Runs before the fetch, so it shows the registers as the instruction at p will find them.
void probe(const Cpu &c, u32 p) {
    std::fprintf(stderr,
                 "[iop-probe] 0x%08X a0 %08X a1 %08X a2 %08X a3 %08X v0 %08X v1 %08X s0 %08X s1 %08X ra %08X thread %d "
                 "time %llu\n",
                 p, c.r[kA0], c.r[kA1], c.r[kA2], c.r[kA3], c.r[kV0], c.r[kV1], c.r[kS0], c.r[kS1], c.r[kRa],
                 kernel::g_current, static_cast<unsigned long long>(kernel::now()));
    static const bool mem = os::has_env("PS2_IOP_PROBE_MEM");
    if (!mem) return;
    const std::string &text = probe_mem_text();
    const u32 reg = static_cast<u32>(std::strtol(text.c_str(), nullptr, 10)) & 31;
    const u32 value = c.r[reg];
    // The dump covers 64 bytes, so 0x1FFFC0 is the last start whose sixteenth word, at 0x1FFFFC,
    // still lies in RAM.
    if ((value & kPhysicalMask) > 0x1FFFC0) return;
    std::fprintf(stderr, "[iop-probe]   r%s:", text.c_str());
    // Reading g_ram directly accepts an unaligned pointer and, unlike a guest load, sets off no
    // register side effects.
    for (u32 i = 0; i < 16; ++i) std::fprintf(stderr, " %08X", hw::ram_read_wrapped((value + 4 * i) & kRamMask, 4));
    std::fprintf(stderr, "\n");
}

// The tested bits are 23 to 28, so 0x00001000, its mirror 0x00201000 and the segment address
// 0x80001000 all fetch the same word.
inline u32 fetch_word(u32 addr) {
    if ((addr & kFetchOutsideRam) != 0) [[unlikely]]
        return kernel::fetch_special(addr);
    const u32 o = addr & kRamMask;
    // At offset 0x1FFFFE the memcpy below would read two bytes past the end of g_ram.
    if (o > kRamBytes - 4) [[unlikely]]
        return hw::ram_read_wrapped(o, 4);  // an unaligned fetch at the top wraps like the mirrors
    u32 w;
    __builtin_memcpy(&w, g_ram + o, sizeof w);
    return w;
}

// Registers 12 to 15 answer and the rest read 0. Writes to PRId and to the rest are dropped by
// cop0_write.
u32 cop0_read(const Cpu &c, u32 reg) {
    switch (reg) {
        case 12: return c.sr;
        case 13: return c.cause;
        case 14: return c.epc;
        case 15: return 0x1F;  // PRId
        default: return 0;
    }
}

void cop0_write(Cpu &c, u32 reg, u32 value) {
    switch (reg) {
        // Status changes go through the kernel, while Cause and EPC are plain storage that the
        // interpreter itself does not act on.
        case 12: kernel::set_status(c, value); break;
        case 13: c.cause = value; break;
        case 14: c.epc = value; break;
        default: break;
    }
}

// p is passed in because c.pc has already advanced. Both callers leave execute right after this,
// so nothing more of the slice runs.
void unknown(const Cpu &c, u32 w, u32 p) {
    std::fprintf(stderr, "[iop] unknown instruction %08X at 0x%08X (ra 0x%08X)\n", w, p, c.r[kRa]);
    kernel::fault("unknown instruction");
}

// The unaligned word loads and stores merge by the little-endian rule; k = address & 3.
u32 load_left(u32 reg, u32 word, u32 k) { return (reg & (0x00FFFFFFu >> (8 * k))) | (word << (8 * (3 - k))); }
// A load from address 1 pairs this (k = 1) with load_left on address 4 (k = 0). With words
// 0x44332211 and 0x88776655, this puts 0x443322 in the low three bytes, then load_left puts 0x55
// on top: 0x55443322. Neither touches the other's bytes, so the order of the pair is free.
u32 load_right(u32 reg, u32 word, u32 k) { return (reg & ~(0xFFFFFFFFu >> (8 * k))) | (word >> (8 * k)); }
// Puts the register's top k + 1 bytes at the bottom of the word: with reg 0x11223344 and k = 1 the
// low half becomes 0x1122 and the high half keeps its memory value.
u32 store_left(u32 mem, u32 reg, u32 k) { return (mem & ~(0xFFFFFFFFu >> (8 * (3 - k)))) | (reg >> (8 * (3 - k))); }
// The counterpart for the low end: with reg 0x11223344, mem 0xAABBCCDD and k = 1 the result is
// 0x223344DD. At k = 0 the mask is 0 and the whole word is replaced.
u32 store_right(u32 mem, u32 reg, u32 k) { return (mem & (0x00FFFFFFu >> (8 * (3 - k)))) | (reg << (8 * k)); }

}  // namespace

u32 fetch(u32 addr) { return fetch_word(addr); }

// Works on a local copy of the budget, so each way out has to store it back. Code called during
// the slice would still find the value from entry in the caller's variable.
void execute(Cpu &c, s64 &budget) {
    if (!g_probe_built) build_probe();
    const bool probing = g_probe_on;
    s64 left = budget;
    for (;;) {
        // A budget of 3 with a thread switch after the first instruction leaves 2; used up, it
        // leaves -1. Entering with 0 or less runs nothing but still takes one off.
        if (left-- <= 0) break;
        const u32 p = c.pc;
        if (probing) [[unlikely]]
            if (g_probe[probe_byte(p)] & probe_bit(p)) probe(c, p);
        const u32 w = fetch_word(p);
        // Both advance before the instruction runs, so a branch has only to overwrite npc. A taken
        // branch at 0x1000 finds pc at 0x1004, which is the delay slot and still runs, and its
        // target follows.
        c.pc = c.npc;
        c.npc += 4;

        const u32 rs = (w >> 21) & 31;
        const u32 rt = (w >> 16) & 31;
        const u32 rd = (w >> 11) & 31;
        // Sign-extended for arithmetic, compares, addresses and branches; the logical immediates
        // below take w & 0xFFFF instead.
        const u32 imm = static_cast<u32>(static_cast<s32>(static_cast<s16>(w)));
        // Counts words from the delay slot: an immediate of 0xFFFF is -1, which gives p + 4 - 4, a
        // branch to itself.
        const u32 branch = p + 4 + (imm << 2);
        switch (w >> 26) {
            case 0:  // SPECIAL
                switch (w & 63) {
                    case 0: c.r[rd] = c.r[rt] << ((w >> 6) & 31); break;
                    case 2: c.r[rd] = c.r[rt] >> ((w >> 6) & 31); break;
                    case 3: c.r[rd] = static_cast<u32>(static_cast<s32>(c.r[rt]) >> ((w >> 6) & 31)); break;
                    case 4: c.r[rd] = c.r[rt] << (c.r[rs] & 31); break;
                    case 6: c.r[rd] = c.r[rt] >> (c.r[rs] & 31); break;
                    case 7: c.r[rd] = static_cast<u32>(static_cast<s32>(c.r[rt]) >> (c.r[rs] & 31)); break;
                    case 8: c.npc = c.r[rs]; break;
                    case 9: {  // JALR: rs is read before rd is written
                        const u32 target = c.r[rs];
                        // The return address skips the delay slot, so a call at 0x1000 returns to
                        // 0x1008.
                        c.r[rd] = p + 8;
                        c.npc = target;
                        break;
                    }
                    // c.pc already names the next instruction, so the address of the SYSCALL
                    // itself has to be passed separately.
                    case 12: kernel::syscall(c, p); break;
                    // Only logged; execution goes on with the next instruction.
                    case 13: std::fprintf(stderr, "[iop] break at 0x%08X\n", p); break;
                    case 15: break;  // SYNC
                    case 16: c.r[rd] = c.hi; break;
                    case 17: c.hi = c.r[rs]; break;
                    case 18: c.r[rd] = c.lo; break;
                    case 19: c.lo = c.r[rs]; break;
                    case 24: {
                        const s64 product = static_cast<s64>(static_cast<s32>(c.r[rs])) * static_cast<s32>(c.r[rt]);
                        c.hi = static_cast<u32>(static_cast<u64>(product) >> 32);
                        c.lo = static_cast<u32>(product);
                        break;
                    }
                    case 25: {
                        const u64 product = static_cast<u64>(c.r[rs]) * c.r[rt];
                        c.hi = static_cast<u32>(product >> 32);
                        c.lo = static_cast<u32>(product);
                        break;
                    }
                    case 26: {
                        const s32 n = static_cast<s32>(c.r[rs]);
                        const s32 d = static_cast<s32>(c.r[rt]);
                        // Division by zero would trap on the host. The guest gets a result
                        // instead: quotient -1 for n of 0 or more, 1 for a negative n, and n as
                        // the remainder.
                        if (d == 0) {
                            c.lo = n >= 0 ? 0xFFFFFFFFu : 1u;
                            c.hi = static_cast<u32>(n);
                        } else if (n == INT_MIN && d == -1) {
                            // The true quotient, 2 to the power 31, does not fit an s32 and the
                            // host division would overflow, so the wrapped result is set by hand.
                            c.lo = 0x80000000u;
                            c.hi = 0;
                        } else {
                            // C++ rounds towards zero and gives the remainder the sign of n: -7 /
                            // 2 leaves -3 in lo and -1 in hi.
                            c.lo = static_cast<u32>(n / d);
                            c.hi = static_cast<u32>(n % d);
                        }
                        break;
                    }
                    case 27: {
                        const u32 n = c.r[rs];
                        const u32 d = c.r[rt];
                        c.lo = d == 0 ? 0xFFFFFFFFu : n / d;
                        c.hi = d == 0 ? n : n % d;
                        break;
                    }
                    case 32:  // ADD raises no overflow here
                    case 33: c.r[rd] = c.r[rs] + c.r[rt]; break;
                    case 34:
                    case 35: c.r[rd] = c.r[rs] - c.r[rt]; break;
                    case 36: c.r[rd] = c.r[rs] & c.r[rt]; break;
                    case 37: c.r[rd] = c.r[rs] | c.r[rt]; break;
                    case 38: c.r[rd] = c.r[rs] ^ c.r[rt]; break;
                    case 39: c.r[rd] = ~(c.r[rs] | c.r[rt]); break;
                    case 42: c.r[rd] = static_cast<s32>(c.r[rs]) < static_cast<s32>(c.r[rt]) ? 1 : 0; break;
                    case 43: c.r[rd] = c.r[rs] < c.r[rt] ? 1 : 0; break;
                    // Leaves without the r0 reset and the switch test below; the instruction still
                    // counts against the budget.
                    default: unknown(c, w, p); budget = left; return;
                }
                break;
            case 1: {  // REGIMM: rs is read before ra is written; 16 and 17 link whether taken or not
                const bool negative = static_cast<s32>(c.r[rs]) < 0;
                if (rt == 16 || rt == 17) c.r[kRa] = p + 8;
                // Bit 16 is the low bit of rt: 0 branches on a negative rs, 1 on zero or more. A
                // negative rs with bit 0 compares true with false, so the branch is taken.
                if (negative != (((w >> 16) & 1) != 0)) c.npc = branch;
                break;
            }
            // The top four bits come from p: word 0x08000400 at 0x80001000 gives 0x1000 with the
            // segment put back, a jump to itself.
            case 2: c.npc = (p & 0xF0000000) | ((w & 0x03FFFFFF) << 2); break;
            case 3:
                c.r[kRa] = p + 8;
                c.npc = (p & 0xF0000000) | ((w & 0x03FFFFFF) << 2);
                break;
            case 4:
                if (c.r[rs] == c.r[rt]) c.npc = branch;
                break;
            case 5:
                if (c.r[rs] != c.r[rt]) c.npc = branch;
                break;
            case 6:
                if (static_cast<s32>(c.r[rs]) <= 0) c.npc = branch;
                break;
            case 7:
                if (static_cast<s32>(c.r[rs]) > 0) c.npc = branch;
                break;
            case 8:  // ADDI raises no overflow here
            case 9: c.r[rt] = c.r[rs] + imm; break;
            case 10: c.r[rt] = static_cast<s32>(c.r[rs]) < static_cast<s32>(imm) ? 1 : 0; break;
            // The immediate is sign-extended first and then compared unsigned, so 0xFFFF stands
            // for 0xFFFFFFFF and every smaller value gives 1.
            case 11: c.r[rt] = c.r[rs] < imm ? 1 : 0; break;
            case 12: c.r[rt] = c.r[rs] & (w & 0xFFFF); break;
            case 13: c.r[rt] = c.r[rs] | (w & 0xFFFF); break;
            case 14: c.r[rt] = c.r[rs] ^ (w & 0xFFFF); break;
            case 15: c.r[rt] = w << 16; break;
            case 16:  // COP0
                // rs picks a move from (0) or to (4) COP0. RFE shifts bits 2-5 of sr into bits 0-3
                // and leaves bits 4-5 in place, so 0x404 becomes 0x401.
                if (rs == 0)
                    c.r[rt] = cop0_read(c, rd);
                else if (rs == 4)
                    cop0_write(c, rd, c.r[rt]);
                else if ((w & 63) == 0x10)  // RFE: pop the interrupt-enable and mode stack
                    c.sr = (c.sr & ~0xFu) | ((c.sr >> 2) & 0xF);
                break;
            case 32: c.r[rt] = static_cast<u32>(static_cast<s32>(static_cast<s8>(read8(c.r[rs] + imm)))); break;
            case 33: c.r[rt] = static_cast<u32>(static_cast<s32>(static_cast<s16>(read16(c.r[rs] + imm)))); break;
            case 34: {
                const u32 a = c.r[rs] + imm;
                // With no load delay the merge uses the current rt, so the second load of a pair
                // sees what the first one put there.
                c.r[rt] = load_left(c.r[rt], read32(a & ~3u), a & 3);
                break;
            }
            case 35: c.r[rt] = read32(c.r[rs] + imm); break;
            case 36: c.r[rt] = read8(c.r[rs] + imm) & 0xFF; break;
            case 37: c.r[rt] = read16(c.r[rs] + imm) & 0xFFFF; break;
            case 38: {
                const u32 a = c.r[rs] + imm;
                c.r[rt] = load_right(c.r[rt], read32(a & ~3u), a & 3);
                break;
            }
            case 40: write8(c.r[rs] + imm, static_cast<u8>(c.r[rt])); break;
            case 41: write16(c.r[rs] + imm, static_cast<u16>(c.r[rt])); break;
            case 42: {
                const u32 a = c.r[rs] + imm;
                // An unaligned store is a read of the aligned word followed by a write of all of
                // it.
                write32(a & ~3u, store_left(read32(a & ~3u), c.r[rt], a & 3));
                break;
            }
            case 43: write32(c.r[rs] + imm, c.r[rt]); break;
            case 46: {
                const u32 a = c.r[rs] + imm;
                write32(a & ~3u, store_right(read32(a & ~3u), c.r[rt], a & 3));
                break;
            }
            case 47: break;  // CACHE
            case 63:         // trap into a built-in function, which returns to ra
                // pc and npc are set before the call, so changes the built-in function makes to
                // them stand.
                c.pc = c.r[kRa];
                c.npc = c.r[kRa] + 4;
                c.r[0] = 0;
                call_hle(c, w & kTrapIdMask);
                break;
            default: unknown(c, w, p); budget = left; return;
        }
        // Instructions write rd or rt without testing for 0, and the next one must read r0 as 0
        // again.
        c.r[0] = 0;
        // Tested once pc, npc and r0 are settled, so the register file is complete. A switch
        // between a branch and its delay slot loses nothing, as npc holds the target.
        if (kernel::switch_pending()) break;
    }
    budget = left;
}

}  // namespace ps2::iop
