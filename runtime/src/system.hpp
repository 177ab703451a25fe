// The run's life: the run loop that hands the EE to generated code one slice at a time, the IOP
// catch-up, state-operation requests, and halting (the one way to stop a run).
#pragma once

#include <atomic>
#include <string>

#include "ps2/cpu.hpp"

namespace ps2 {

// Guest addresses that never hold code. The kernel parks pc at the idle address when no guest
// thread can run, and every started thread returns there when its function ends; guest functions
// that the runtime itself calls return to the host-return address.
inline constexpr u32 kIdlePc = 0x1010;
inline constexpr u32 kHostReturnPc = 0x1000;

// Runs until halted, prints the end-of-run report and returns 0. Emulation thread, once per process.
int run();
// ps2::preempt, which generated code calls at its budget tests, is declared in ps2/generated.hpp.

// Runs the IOP up to the current EE time and pumps the SIF link.
void sync_iop();
// Cuts the current slice to 64 cycles when more remain, so that events and the IOP come soon.
void request_iop_sync();

// Asks the run loop to save (load false) or load the machine state file at `path` between two
// dispatches; `complete` (may be null) hears the outcome. Refused while another one is pending.
using StateComplete = void (*)(bool load, bool ok);
bool request_state_operation(bool load, const char *path, StateComplete complete);

// Raised at vblank for the quick keys and the "--save-state" frame; served by the run loop.
extern bool g_state_request;
extern bool g_file_state_request;
// Set by a state load: the run loop then keeps the loaded slice instead of starting a fresh one.
extern bool g_resumed;
// EE cycle up to which the IOP has been run.
extern u64 g_iop_synced;

// The end-of-run line of the unmapped-access reports: how many there were past the first few
// shown (nothing when all were shown).
void unmapped_report();
// The longest range PS2_PEEK prints and PS2_TRACK follows; a longer one is cut, said once.
inline constexpr u32 kLongestPeek = 1u << 20;

// Stops the run. The first call prints "[ee] halted: <reason>"; the reason kept is that of the last
// call. Callable from any thread.
void halt(const std::string &reason);
// Whether the run has been halted; never cleared during a run.
bool halted();
// The reason given to the most recent halt.
std::string halt_reason();

}  // namespace ps2
