// The IOP kernel, served on the host: the clock with its timed jobs and the catch-up that runs the
// IOP up to the EE, threads and their scheduling, interrupt delivery and nested guest calls, the
// memory allocator with the kernel area, built-in functions with the import linker, the IRX module
// loader, and the boot with the "iop" state section. Everything runs on the emulation thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "iop/cpu.hpp"

namespace ps2::state {
class Stream;
}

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

// --- IRX modules --------------------------------------------------------------------------------------

// Called once when a module's start thread returns: the module's id and the start result (v0).
using ModuleDone = std::function<void(s32 id, s32 result)>;

// Checks an IRX image, places it in IOP memory, relocates it, links its imports and records it.
// Answers the module id, or -1 after one line that says why the image was refused. `path` names
// the module; an image handed over in memory comes as "buffer" and takes its record's name.
s32 link_module(std::span<const u8> image, const std::string &path);
// Starts a linked module on a thread of its own with argv[0] = its path and one more argument per
// zero-separated piece of `args`. False when no such module can start or its argument block or
// thread cannot be allocated (what was taken is given back).
bool start_module(s32 id, const std::string &args, ModuleDone done);
// link_module, then start_module: the id; -1 when the image is refused; -202 when it links but
// cannot start (it stays listed, and `done` is never called).
s32 load_module_buffer(std::span<const u8> image, const std::string &path, const std::string &args, ModuleDone done);
// The module name a path gives: the part after the last '/', '\' or ':', cut at ';' and at '.',
// in upper case (cdrom0:\MODULES\SIO2MAN.IRX;1 gives SIO2MAN).
std::string module_name_of(const std::string &path);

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
// Prints the fault with the IOP pc and the running thread, stops that thread (DORMANT, its
// registers not saved) and requests a switch.
void fault(const char *what);
// An instruction fetch outside RAM: reported, faulted, and the word 0 (a no-op) is answered.
u32 fetch_special(u32 addr);
// SYSCALL at pc: reported and skipped.
void syscall(Cpu &cpu, u32 pc);
// MTC0 to Status.
void set_status(Cpu &cpu, u32 value);

// --- Clock, timed jobs and the catch-up -------------------------------------------------------------

// IOP time in IOP cycles (36,864,000 per second, an eighth of the EE clock), the time the running
// catch-up must reach, and the EE cycles (0-7) not yet turned into IOP cycles.
extern u64 g_now;
extern u64 g_target;
extern u64 g_ee_remainder;
inline u64 now() { return g_now; }
// Microseconds of IOP time in cycles, truncated.
inline u64 usec_to_cycles(u64 microseconds) { return microseconds * 4608 / 125; }

// A timed job: its kind and four arguments. Plain data; the queue holds copies.
struct Job {
    u32 kind;
    u32 args[4];
};
using JobFn = void (*)(const Job &);
inline constexpr u32 kJobKinds = 14;  // kinds 1-13; slot 0 unused
inline constexpr u32 kJobSpu2Batch = 5;
inline constexpr u32 kJobDmaDone = 6;
extern JobFn g_jobs[kJobKinds];
// Stores the function of a job kind; a later registration replaces it.
void register_job(u32 kind, JobFn fn);

// A queued job: due at `time`, jobs due together fire in the order of `seq`.
struct Event {
    u64 time;
    u64 seq;
    Job job;
};
// A heap with the earliest (time, seq) in front; g_event_seq numbers the jobs as they are queued.
extern std::vector<Event> g_events;
extern u64 g_event_seq;
// Queues a job at an absolute IOP time. Every kind that is queued has a function registered at
// boot; one without (possible only from a damaged state) is dropped with a report when it is due.
void schedule(u64 time, const Job &job);
// Puts a job back with its own time and sequence number (a state load).
void requeue(const Event &e);
// The queue in firing order.
std::vector<Event> events_in_order();
// Drops every queued job of this kind whose first argument is arg0.
void unschedule(u32 kind, u32 arg0);

// Test-only: the cycles a nested guest call may run before it is given up (50,000,000).
inline constexpr s64 kGuestCallAllowance = 50'000'000;
extern s64 g_guest_call_allowance;

// --- Threads ------------------------------------------------------------------------------------------

inline constexpr u32 kRun = 1;
inline constexpr u32 kReady = 2;
inline constexpr u32 kWait = 4;
inline constexpr u32 kSuspend = 8;
inline constexpr u32 kWaitSuspend = 12;
inline constexpr u32 kDormant = 16;

// Why a thread waits.
enum class WaitKind : u32 {
    None = 0,
    Sleep = 1,
    Delay = 2,
    Sema = 3,
    EventFlag = 4,
    Mbx = 5,
    Fpl = 6,
    Vblank = 7,
    Sif = 8,
    Host = 9,
    Vpl = 10,
};

struct Thread {
    s32 id;
    u32 status;         // kRun ... kDormant
    s32 priority;       // a lower number runs first
    s32 init_priority;  // restored by every start
    u32 entry;
    u32 stack;       // guest address of the stack block
    u32 stack_size;  // a multiple of 256
    u32 gp;
    u32 attr;
    u32 option;
    s32 wakeups;
    WaitKind wait_kind;
    s32 wait_value;   // the id of the object waited on
    u64 ready_order;  // stamp from g_order when it last became READY
    Cpu regs;         // saved while it does not run
    u32 rpc_queue;
    u32 rpc_request;
    u32 ef_bits;
    u32 ef_mode;
    u32 ef_result;
    u32 mbx_result;
    bool int_suspended;
    // Run once when the entry function returns (a module's start completion).
    std::function<void()> on_exit;
};

// Threads by id; ids are never reused within a boot.
extern std::map<s32, Thread> g_threads;
extern s32 g_next_thread;
extern u64 g_order;
extern u64 g_switch_count;
// The stub that every started thread returns to.
extern u32 g_exit_stub;

// The record of `id` (0: the running thread), or null.
Thread *thread(s32 id);
Thread *current();
std::vector<s32> thread_ids();
u64 switch_count();
// A DORMANT thread with a stack of stack_size (rounded up to 256) from the top of IOP memory.
// Answers its id, or 0 when the stack cannot be allocated (no record is made).
s32 create_thread(u32 entry, u32 stack_size, s32 priority, u32 gp, u32 attr, u32 option);
// Readies the thread (any status) at its entry with a0 and a1, out of any wait it was in; null
// when there is no such thread. The running thread restarted this way continues at its entry.
Thread *start_thread(s32 id, u32 a0, u32 a1);
// Removes a DORMANT thread that does not run, freeing its stack.
bool delete_thread(s32 id);
// The libraries' wait queues (semaphores, event flags, message boxes...): each registers a
// function that takes a thread id out of every queue it keeps. A thread leaves them all when it
// exits, is restarted, terminated, deleted or released from its wait, so that no later signal is
// lost on it or wakes it out of some other wait. Registering a function twice keeps one.
using LeaveFn = void (*)(s32 thread_id);
void register_wait_queue(LeaveFn leave);
void leave_wait_queues(s32 thread_id);
// READY with a new stamp; a switch is requested.
void ready(Thread &t);
// Puts the running thread to sleep from inside a built-in function (`cpu.pc` already holds the
// return address); refused with a line outside a thread or inside a nested guest call.
void block(Cpu &cpu, WaitKind kind, s32 value);
// Ends a wait: the saved v0 becomes `value`.
void wake(Thread &t, u32 value);
// Picks the thread to run: the lowest priority number, then the earliest ready stamp.
void pick_thread();
// The exit stub's built-in function: the running thread's entry has returned.
void thread_exit(Cpu &cpu);

// --- Interrupts and nested guest calls ---------------------------------------------------------------

struct Interrupt {
    u32 handler;  // guest address; 0 for none
    u32 arg;      // passed in a0
    u32 mode;     // kept, not used
};
// Handlers by line: 0-31 I_STAT bits, 32-38 DMA channels 0-6, 40-45 DMA channels 7-12.
extern std::map<u32, Interrupt> g_interrupts;
// The running thread holds interrupts suspended.
extern bool g_suspended;
// The stub that ends a nested guest call.
extern u32 g_return_stub;

void register_interrupt(u32 line, u32 handler, u32 arg, u32 mode);
void release_interrupt(u32 line);
void enable_interrupt(u32 line, bool on);
void interrupt_state(bool suspended);
bool interrupts_suspended();
bool in_interrupt();
// Calls the handlers of pending lines (up to 64 per pass); nothing while interrupts are suspended
// or a nested call runs.
void deliver_interrupts();
// Runs the guest function at `address` to its return with the clock standing still and answers
// its v0; the registers around it are restored.
u32 call_guest(u32 address, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0);
// The running thread's live registers: g_cpu, or inside a nested call the interrupted registers
// that the outermost call puts back when it returns.
Cpu &live_registers();
// The return stub's built-in function: the innermost nested call has returned.
void nested_return(Cpu &cpu);

// --- Memory -----------------------------------------------------------------------------------------

// The arena that alloc hands out, and the kernel area below it.
inline constexpr u32 kArenaStart = 0x20000;
inline constexpr u32 kArenaEnd = 0x200000;
inline constexpr u32 kGranule = 256;
inline constexpr u32 kKernelAreaStart = 0x1000;
inline constexpr u32 kKernelAreaLimit = 0x1B000;
// Nested guest calls get a 4 KiB stack each, downwards from here.
inline constexpr u32 kNestedStackTop = 0x1F000;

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
// After a state load: every module's trap-linked import stubs and every stub of g_hle_stubs get
// this boot's trap ids again (by library name and export number).
void refresh_traps();

// --- Modules ------------------------------------------------------------------------------------------

struct Module {
    s32 id;
    std::string name;  // upper case when it comes from a path
    u32 base;          // load address
    u32 size;          // bytes in memory
    u32 entry;         // absolute
    u32 gp;            // absolute
};
extern std::map<s32, Module> g_modules;
// The path each module was loaded from (not saved).
extern std::map<s32, std::string> g_module_paths;
extern s32 g_next_module;
const std::map<s32, Module> &modules();

// --- Boot and state ---------------------------------------------------------------------------------

// Empties every kernel table, zeroes the kernel's scalars and the register file, makes the return
// and thread-exit stubs (trap ids 0 and 1 at 0x1000 and 0x1010) and installs the built-in
// libraries, whose order fixes every trap id.
void boot();
// The "iopkern" section, nested in "iop".
void kernel_state(state::Stream &s);

// The boot's installers and the sections nested in "iop", each with the library or service it
// belongs to: the IOP system libraries (iop/libs.cpp) and "ioplibs" (iop/libs_state.cpp), ioman and "iopio" (io.cpp),
// cdvdman and "cdvd" (cdvd.cpp), the SIF libraries and servers (sif*.cpp), the DVD file server and
// its "cdvdfsv" (cdvdfsv.cpp).
void install_libraries();
void install_io();
void install_cdvd();
void install_sif();
void install_cdvdfsv();
void libs_state(state::Stream &s);
void cdvd_state(state::Stream &s);
void cdvdfsv_state(state::Stream &s);

}  // namespace ps2::iop::kernel

namespace ps2::iop::io {
void state(state::Stream &s);
}
