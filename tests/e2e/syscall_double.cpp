/*
 * Records the state at entry to each system call in one shared global, then either redirects
 * execution or computes v0.
 */
#include "e2e/syscall_double.hpp"

#include "ps2/generated.hpp"

namespace e2e {

SyscallRecord g_syscalls;

}  // namespace e2e

// ps2::syscall(Cpu &, u32), by its linker name.
extern "C" void __wrap__ZN3ps27syscallERNS_3CpuEj(ps2::Cpu &c, std::uint32_t at) {
    e2e::SyscallRecord &r = e2e::g_syscalls;
    ++r.count;
    r.at = at;
    // Must be read before the redirect below overwrites c.pc.
    r.resume = c.pc;
    r.number = c.r[3].w[0];
    r.budget = c.budget;
    if (r.number == e2e::kRedirectCall) {
        c.pc = c.r[5].w[0];
        return;
    }
    // For example, a0 = 10 gives 31.
    ps2::set32(c.r[2], 3 * c.r[4].w[0] + 1);
}
