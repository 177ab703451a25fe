// A guest thread's registers while it does not own the register file. The EE kernel copies them
// out of and back into ps2::g_cpu at every thread switch and around every guest call it makes.
#pragma once

#include <cstring>

#include "ps2/cpu.hpp"

namespace ps2 {

// The slice budget, the module load base, VU0 and COP0 belong to the machine, not to a thread.
struct ThreadContext {
    Reg128 r[32];
    Reg128 hi;
    Reg128 lo;
    u32 sa;
    u32 pc;
    u32 f[32];
    u32 facc;
    u32 fcr31;
};
static_assert(sizeof(ThreadContext) == 688, "saved states hold thread contexts byte for byte");

// The unwind bit is a message to the host stack, not part of where the thread goes on.
inline void save_context(const Cpu &c, ThreadContext &t) {
    std::memcpy(t.r, c.r, sizeof t.r);
    t.hi = c.hi;
    t.lo = c.lo;
    t.sa = c.sa;
    t.pc = c.pc & ~kUnwind;
    std::memcpy(t.f, c.f, sizeof t.f);
    t.facc = c.facc;
    t.fcr31 = c.fcr31;
}

inline void load_context(Cpu &c, const ThreadContext &t) {
    std::memcpy(c.r, t.r, sizeof c.r);
    c.hi = t.hi;
    c.lo = t.lo;
    c.sa = t.sa;
    c.pc = t.pc;
    std::memcpy(c.f, t.f, sizeof c.f);
    c.facc = t.facc;
    c.fcr31 = t.fcr31;
}

}  // namespace ps2
