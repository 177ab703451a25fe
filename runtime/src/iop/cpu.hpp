// The IOP's processor: an interpreter of the R3000A integer instruction set. It models no caches,
// no load delay slots, no overflow or address exceptions and no hardware interrupts: the kernel
// delivers interrupts between slices, and library calls leave through the trap word into host
// functions. One instruction costs one cycle.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::iop {

// The register file. Thread records and the "iop" state section hold it in this layout.
struct Cpu {
    u32 r[32];  // r[0] is forced back to 0 after every instruction
    u32 hi;
    u32 lo;
    u32 pc;   // the next instruction
    u32 npc;  // the one after it; branches write this (the delay slot runs first)
    u32 sr;     // COP0 Status (12)
    u32 cause;  // COP0 Cause (13)
    u32 epc;    // COP0 EPC (14)
};
static_assert(sizeof(Cpu) == 39 * 4, "thread records and saved states hold 39 words");

// Register numbers the kernel and the built-in functions use.
inline constexpr int kV0 = 2;
inline constexpr int kV1 = 3;
inline constexpr int kA0 = 4;
inline constexpr int kA1 = 5;
inline constexpr int kA2 = 6;
inline constexpr int kA3 = 7;
inline constexpr int kS0 = 16;
inline constexpr int kS1 = 17;
inline constexpr int kGp = 28;
inline constexpr int kSp = 29;
inline constexpr int kRa = 31;

// The live register file of the running IOP thread.
extern Cpu g_cpu;

// Runs instructions of `cpu` while the budget lasts. Each instruction first reads and decrements
// the budget and stops when the value read was 0 or less, so a budget of n that is used up ends
// at -1. Returns early after an instruction that leaves a thread switch pending, and at once on a
// fault.
void execute(Cpu &cpu, s64 &budget);
// The instruction word at addr: RAM when no bit of 0x1F800000 is set, else a faulting fetch.
u32 fetch(u32 addr);

}  // namespace ps2::iop
