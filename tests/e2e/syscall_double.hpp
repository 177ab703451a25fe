// A stand-in for the EE kernel's system calls in end-to-end tests of generated code: the programs
// that link syscall_double.cpp route every SYSCALL of their translated code here (the link option
// --wrap of ps2::syscall, see e2e2.cmake), so a test fixes what a system call answers and sees how
// generated code entered it, whatever the kernel itself serves.
#pragma once

#include <cstdint>

namespace e2e {

// What the last system call saw, and how many there were.
struct SyscallRecord {
    std::uint32_t count = 0;
    std::uint32_t at = 0;      // the address of the SYSCALL instruction
    std::uint32_t resume = 0;  // c.pc when it was entered: where generated code goes on
    std::uint32_t number = 0;  // v1
    std::int32_t budget = 0;   // c.budget when it was entered
};
extern SyscallRecord g_syscalls;

// The answers: system call 2 sends execution to a1; every other one sets v0 = 3 * a0 + 1.
inline constexpr std::uint32_t kRedirectCall = 2;

}  // namespace e2e
