// A guest program written by hand in the shape the generator writes code units (entry switch,
// budget charges, a return check after every SYSCALL, budget tests at backward jumps), for running
// the EE kernel's services from guest code through ps2::syscall and the real dispatcher.
#pragma once

#include <functional>
#include <vector>

#include "ps2/generated.hpp"

namespace kunits {

// Main thread: CreateSema(kSemaParams), CreateThread(kWorkerParams), StartThread(worker, sema id),
// AddIntcHandler(vblank start, kHandler, -1, sema id), EnableIntc(vblank start), then SleepThread
// in a loop. It keeps the ids it got at kSemaId, kWorkerId and kHandlerId.
inline constexpr ps2::u32 kMain = 0x00200000;
// Worker thread: a0 is a semaphore id; loops on WaitSema and adds 1 to the word at kCount after
// every wait.
inline constexpr ps2::u32 kWorker = 0x00200100;
// Interrupt handler: calls g_handler_hook, then iSignalSema(a1) in its interrupt-context form, and
// returns 0.
inline constexpr ps2::u32 kHandler = 0x00200200;
// Records what it sees in g_seen and returns a1 (so a negative argument ends a handler chain).
inline constexpr ps2::u32 kRecord = 0x00200300;

inline constexpr ps2::u32 kSemaParams = 0x00300000;
inline constexpr ps2::u32 kWorkerParams = 0x00300040;
inline constexpr ps2::u32 kSemaId = 0x00300080;
inline constexpr ps2::u32 kWorkerId = 0x00300084;
inline constexpr ps2::u32 kHandlerId = 0x00300088;
inline constexpr ps2::u32 kCount = 0x0030008C;
inline constexpr ps2::u32 kWorkerStack = 0x00310000;
inline constexpr ps2::u32 kWorkerPriority = 10;

struct Seen {
    ps2::u32 a0, a1, a2, a3, gp, sp, ra;
    bool in_handler;
};
extern std::vector<Seen> g_seen;
extern std::function<void()> g_handler_hook;

// Registers the units and writes the parameter blocks of the guest program into guest memory.
void install();

}  // namespace kunits
