// The IOP kernel's switch requests, faults and the interpreter's hooks.
#include "iop/kernel.hpp"

#include <cstdio>

namespace ps2::iop::kernel {

s32 g_current = 0;
bool g_switch = false;
s32 g_nesting = 0;
bool g_nested_done = false;
bool g_trace_modules = false;
bool g_trace_hle = false;

void reschedule() { g_switch = true; }

void fault(const char *what) {
    std::fprintf(stderr, "[iop] fault: %s (pc 0x%08X thread %d)\n", what, g_cpu.pc, g_current);
    // The running thread stops where it is; its registers are not saved.
    if (Thread *t = current()) {
        t->status = kDormant;
        g_current = 0;
    }
    reschedule();
}

u32 fetch_special(u32 addr) {
    std::fprintf(stderr, "[iop] fetch from 0x%08X\n", addr);
    fault("fetch outside RAM");
    return 0;
}

void syscall(Cpu &cpu, u32 pc) { std::fprintf(stderr, "[iop] syscall at 0x%08X (v0 0x%X)\n", pc, cpu.r[kV0]); }

void set_status(Cpu &cpu, u32 value) { cpu.sr = value; }

}  // namespace ps2::iop::kernel
