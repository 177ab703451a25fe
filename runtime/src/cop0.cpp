// The system-control coprocessor as generated code sees it, and the way into the EE kernel. The 32
// COP0 words of Cpu are plain storage, except that Count reads the machine clock, PRId is a
// constant and the kernel consults four bits of Status. The runtime never raises an exception, so
// EPC and ErrorEPC hold only what the game writes.
#include "clock.hpp"
#include "cop0.hpp"
#include "hw.hpp"
#include "kernel.hpp"
#include "ps2/generated.hpp"

namespace ps2 {

namespace {

using namespace cop0;

}  // namespace

void syscall(Cpu &c, u32 pc) {
    ++hw::g_slow_seq;
    kernel::handle_syscall(c, pc);
}

u32 mfc0(Cpu &c, u32 reg, u32) {
    switch (reg & 31) {
        case kCount: return static_cast<u32>(now());
        case kPrid: return kPridValue;
        default: return c.cop0[reg & 31];
    }
}

// Writing Status delivers nothing by itself: the kernel looks at it at its next service.
void mtc0(Cpu &c, u32 reg, u32 value) { c.cop0[reg & 31] = value; }

u32 eret(Cpu &c) {
    if (c.cop0[kStatus] & kStatusErl) {
        c.cop0[kStatus] &= ~kStatusErl;
        return c.cop0[kErrorEpc];
    }
    c.cop0[kStatus] &= ~(kStatusExl | kStatusErl);
    return c.cop0[kEpc];
}

void set_interrupts(Cpu &c, bool enabled) {
    c.cop0[kStatus] = enabled ? (c.cop0[kStatus] | kStatusEie) : (c.cop0[kStatus] & ~kStatusEie);
}

}  // namespace ps2
