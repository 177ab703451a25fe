// The IOP kernel's switch requests, faults, interpreter hooks, clock and job kinds.
#include "iop/kernel.hpp"

#include <cstdio>

namespace ps2::iop::kernel {

s32 g_current = 0;
bool g_switch = false;
s32 g_nesting = 0;
bool g_nested_done = false;
bool g_trace_modules = false;
bool g_trace_hle = false;
u64 g_now = 0;
JobFn g_jobs[kJobKinds] = {};

void reschedule() { g_switch = true; }

void fault(const char *what) {
    std::fprintf(stderr, "[iop] fault: %s (pc 0x%08X thread %d)\n", what, g_cpu.pc, g_current);
    // The running thread stops here once threads exist; its registers are not saved.
    reschedule();
}

u32 fetch_special(u32 addr) {
    std::fprintf(stderr, "[iop] fetch from 0x%08X\n", addr);
    fault("fetch outside RAM");
    return 0;
}

void syscall(Cpu &cpu, u32 pc) { std::fprintf(stderr, "[iop] syscall at 0x%08X (v0 0x%X)\n", pc, cpu.r[kV0]); }

void set_status(Cpu &cpu, u32 value) { cpu.sr = value; }

void register_job(u32 kind, JobFn fn) {
    if (kind < kJobKinds) g_jobs[kind] = fn;
}

}  // namespace ps2::iop::kernel
