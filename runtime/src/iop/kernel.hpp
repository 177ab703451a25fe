// The IOP kernel, served on the host. What exists so far: the thread-switch request that ends an
// interpreter slice, faults, the interpreter's system-call and COP0 hooks, the IOP clock and the
// table of timed-job kinds, the memory allocator with the kernel area, and the built-in functions
// with the import linker. Threads, timed events, interrupt delivery, nested guest calls, the
// module loader and the boot come with the rest of the kernel.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "iop/cpu.hpp"

namespace ps2::iop {

// A built-in function: host code that works on the IOP registers and memory.
using HleFn = std::function<void(Cpu &)>;

// Registers (library, export) as a built-in function and answers its trap id. Registering a pair
// again replaces its function and keeps its id.
u32 register_hle(const std::string &library, u32 export_number, HleFn fn);
// Runs built-in function `id` (the interpreter's trap); `cpu.pc` already holds the return address.
// An id past the table faults the running thread.
void call_hle(Cpu &cpu, u32 id);

// The trap word: primary opcode 63 with the trap id in the low 26 bits.
inline constexpr u32 kTrapWord = 0xFC000000;
inline constexpr u32 kTrapIdMask = 0x03FFFFFF;

}  // namespace ps2::iop

namespace ps2::iop::kernel {

// --- Switch requests, faults and the interpreter's hooks -----------------------------------------

// The running thread's id, 0 when none runs.
extern s32 g_current;
// A thread switch is requested.
extern bool g_switch;
// Depth of nested guest calls in progress, and whether the innermost one has reached its return.
extern s32 g_nesting;
extern bool g_nested_done;
// --trace-iop and --trace-iop-hle.
extern bool g_trace_modules;
extern bool g_trace_hle;

// The interpreter leaves its slice when this turns true.
inline bool switch_pending() { return g_switch || (g_nesting > 0 && g_nested_done); }
// Requests a thread switch.
void reschedule();
// Prints the fault with the IOP pc and the running thread, stops that thread and requests a switch.
void fault(const char *what);
// An instruction fetch outside RAM: reported, faulted, and the word 0 (a no-op) is answered.
u32 fetch_special(u32 addr);
// SYSCALL at pc: reported and skipped.
void syscall(Cpu &cpu, u32 pc);
// MTC0 to Status.
void set_status(Cpu &cpu, u32 value);

// --- Clock and timed-job kinds ----------------------------------------------------------------------

// IOP time in IOP cycles.
extern u64 g_now;
inline u64 now() { return g_now; }

// A timed job: its kind and four arguments. Plain data; the queue holds copies.
struct Job {
    u32 kind;
    u32 args[4];
};
using JobFn = void (*)(const Job &);
inline constexpr u32 kJobKinds = 14;  // kinds 1-13; slot 0 unused
inline constexpr u32 kJobDmaDone = 6;
extern JobFn g_jobs[kJobKinds];
// Stores the function of a job kind; a later registration replaces it.
void register_job(u32 kind, JobFn fn);

// --- Memory -----------------------------------------------------------------------------------------

// The arena that alloc hands out, and the kernel area below it.
inline constexpr u32 kArenaStart = 0x20000;
inline constexpr u32 kArenaEnd = 0x200000;
inline constexpr u32 kGranule = 256;
inline constexpr u32 kKernelAreaStart = 0x1000;
inline constexpr u32 kKernelAreaLimit = 0x1B000;

// Blocks in use: start -> size (a positive multiple of 256), never overlapping.
extern std::map<u32, u32> g_used;
// The next free address of the kernel area.
extern u32 g_kernel_top;

// Places a block and answers its address, or 0 with an out-of-memory line. Mode 1 takes the
// highest fit, mode 2 the given address (rounded down to 256), any other mode the lowest fit.
u32 alloc(u32 size, s32 mode, u32 address);
// Releases the block that starts at address & 0x1FFFFFFF; anything else is ignored.
void free(u32 address);
u32 free_total();
u32 free_max();
// Zeroed bytes of the kernel area, never released; 0 once the area would pass 0x1B000.
u32 kernel_alloc(u32 size);

// --- Built-in functions and import linking -----------------------------------------------------------

struct HleEntry {
    std::string library;
    u32 export_number;
    HleFn fn;
};
// Indexed by trap id. A deque, so that a built-in function that registers others (a module load
// links imports) is not moved while it runs.
extern std::deque<HleEntry> g_hle;
extern std::map<std::pair<std::string, u32>, u32> g_hle_ids;
// The built-in libraries and their versions.
extern std::map<std::string, u32> g_hle_versions;
// Libraries that the game's own modules registered: name -> export table address.
extern std::map<std::string, u32> g_libraries;
// Stubs made by hle_stub: (address, trap id).
extern std::vector<std::pair<u32, u32>> g_hle_stubs;
// Missing imports already reported once; kept for the whole run.
extern std::set<std::pair<std::string, u32>> g_missing_reported;

// The import table's magic word, and the two words of an unlinked import stub.
inline constexpr u32 kImportMagic = 0x41E00000;
inline constexpr u32 kStubReturn = 0x03E00008;  // jr ra
inline constexpr u32 kStubNumber = 0x24000000;  // addiu zero, zero, n
inline constexpr u32 kJumpWord = 0x08000000;

// A 16-byte stub in the kernel area whose first word traps into fn; 0 once the area is full.
u32 hle_stub(HleFn fn);
void register_hle_library(const std::string &name, u32 version);
void register_library(const std::string &name, u32 export_table);
// The --trace-iop-hle line of a built-in call.
void trace_hle(const char *library, const char *export_name, const Cpu &cpu);
// Rewrites the import stubs of a module in [base, base + size): jumps to a guest library's
// exports, traps for everything else.
void link_imports(u32 base, u32 size);
// The trap id of (library, export), registering a missing-function entry when there is none.
u32 hle_id_for(const std::string &library, u32 export_number);

}  // namespace ps2::iop::kernel
