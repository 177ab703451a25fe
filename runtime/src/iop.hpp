// What the EE side uses of the I/O processor. The IOP has no thread of its own: the EE core resets
// it at boot, runs it forward by EE time at every event service, raises its vblank edges and asks
// whether it is idle.
#pragma once

#include <functional>

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::iop {

// The IOP's main memory, 2 MiB. SIF and file-service block writes reach it through put_ram and
// fill_ram, which wrap offsets at its end.
inline constexpr u32 kRamBytes = 0x200000;
extern u8 g_ram[kRamBytes];

// Full IOP reset: hardware registers, then the IOP kernel's boot with its libraries and servers.
void reset();
// IOP reboot, as the EE asks for it over SIF: the kernel boots again and the clock keeps running.
void soft_reset();
// Advances the IOP by this many EE cycles (one IOP cycle per 8, the remainder carried over).
void run(u64 ee_cycles);
// No IOP thread can run (none is running or ready) and no timed IOP job is queued.
bool idle();
// The start (true) or the end (false) of the vblank: raises the IOP's interrupt line of the edge,
// then wakes the threads waiting for it and runs its vblank handlers (iop/libs_vblank.cpp).
void vblank(bool start);
void set_trace(bool modules, bool builtin_calls);
// At the end of a run: prints the IOP console's unfinished line, then the modules and threads.
void dump();
// The "iop" state section, with the kernel, library, disc, hardware and device sections inside.
void state(state::Stream &s);

// Tests watch the catch-ups through this: when set, it sees the EE cycles of every run first.
extern std::function<void(u64 ee_cycles)> g_run_observer;

}  // namespace ps2::iop
