// The EE kernel's services until they are built: no system call is served (the run stops at the
// first one), and there are no semaphores, interrupt handlers or alarms, so nothing is ever
// pending or delivered.
#include "kernel.hpp"
#include "system.hpp"

namespace ps2::kernel {

void handle_syscall(Cpu &cpu, u32) {
    halt("the EE kernel's system calls are not available yet");
    cpu.pc |= kUnwind;
}

void reset_services() {}
bool alarm_pending() { return false; }
void run_alarms(Cpu &) {}
void deliver_interrupts(Cpu &) {}
std::function<void()> alarm_action(int) {
    return [] {};
}
void dump() {}

}  // namespace ps2::kernel
