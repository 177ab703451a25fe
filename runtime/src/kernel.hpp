// The EE kernel, served on the host: the guest thread table, the scheduler that decides which
// guest thread owns the one register file, and the way host code runs a guest function to its end
// (interrupt and alarm handlers, replaced system calls). Everything runs on the emulation thread
// between dispatches; generated code reaches it only through system calls. A thread switch takes
// effect once generated code has unwound to the run loop, which the kernel asks for with the unwind
// bit of Cpu::pc.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "context.hpp"
#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::kernel {

enum Status : u32 {
    kRunning = 1,
    kReady = 2,
    kWaiting = 4,
    kSuspended = 8,
    kWaitingSuspended = 12,
    kDormant = 16,  // created, or ended, and not started
};

enum WaitType : u32 { kWaitNone = 0, kWaitSleep = 1, kWaitSema = 2 };

inline constexpr s32 kMaxThreads = 255;  // ids 1..255

// One guest thread. Saved states hold the record byte for byte, so the layout is fixed.
struct Thread {
    s32 id;
    u32 status;
    s32 priority;       // smaller is more urgent, compared signed
    s32 init_priority;  // priority returns to it at each start and each end
    u32 entry;
    u32 stack;
    u32 stack_size;
    u32 gp;
    u32 heap_end;  // inherited from the creating thread
    u32 option;    // option and attr are only reported back
    u32 attr;
    s32 wakeup_count;  // wake-ups not yet consumed by SleepThread
    u32 wait_type;
    s32 wait_id;  // semaphore id while waiting on one
    u64 order;    // ready-queue stamp: among equal priorities the smallest runs first
    ThreadContext context;
};
static_assert(sizeof(Thread) == 752, "saved states hold thread records byte for byte");

// Ordered by id: the pick rule's last tie-break and the state file's order depend on it.
extern std::map<s32, Thread> g_threads;
// The thread whose registers are in g_cpu; 0 when idle.
extern s32 g_current;
extern bool g_reschedule;
// Host code is running a guest function through run_guest.
extern bool g_in_handler;
// The last ready-queue stamp handed out; survives reset.
extern u64 g_order;
// Entry addresses of the guest calls in progress, innermost last.
extern std::vector<u32> g_guest_calls;
extern u32 g_boot_argc;
extern u32 g_boot_argv;

// Empties the kernel and zeroes the guest system-call table. Called by boot.
void reset();
// Creates thread 1 running at `entry` with the boot arguments and gives it the register file.
void start_main_thread(u32 entry, u32 gp, u32 argc, u32 argv);
// The kernel's turn in the run loop: alarms, interrupts, the end of a returned thread, switching.
void service(Cpu &cpu);
// Asked by preempt when a slice has run out: whether generated code must return to the loop.
bool must_unwind();
// COP0 Status allows interrupts (IE and EIE set, EXL and ERL clear) and no guest handler runs.
bool interruptible();
bool in_handler();
int current_thread();
// An unmasked interrupt cause was raised: leave the idle address and unwind at the next budget test.
void wake_idle();

// Operations of the system calls.
// The thread with this id, the current one for id 0; null when there is none.
Thread *thread(s32 id);
Thread *current();
// Among running and ready threads the smallest priority, then the smallest stamp, then the lowest id.
Thread *best_ready();
// A fresh ready-queue stamp.
u64 next_order();
// A thread released from a wait: waiting and suspended stays suspended, anything else is ready
// behind the threads of its priority that were ready before.
void make_ready(Thread &t);
void reschedule(Cpu &cpu);
// Puts the current thread to waiting and switches away. False when no thread is current.
bool block_current(Cpu &cpu, u32 wait_type, s32 wait_id);
// Ends the current thread (removing it when `remove`); halts with "Exit" when no thread is left
// that could ever run. False when no thread is current.
bool exit_current(Cpu &cpu, bool remove);
// Creates a dormant thread from the parameter block at a guest address; its id, or -1 when all 255
// ids are taken.
s32 create_thread(u32 params);
// Prepares a thread's registers for a start with `argument`.
void reset_thread(Thread &t, u32 argument);
// Starts a dormant thread: ready with a fresh stamp, then reschedule. Its id, or -1 when it does
// not exist or is not dormant (a thread that runs or waits keeps its state).
s32 start_thread(Cpu &cpu, s32 id, u32 argument);
// Runs a guest function to its return on the host stack and gives its v0. Each nesting level gets
// a stack area of its own; nesting deeper than kMaxGuestCalls halts the run.
u32 run_guest(Cpu &cpu, u32 entry, u32 a0, u32 a1, u32 a2, u32 gp, u32 a3);
inline constexpr std::size_t kMaxGuestCalls = 8;

// Semaphores, interrupt handlers and alarms.
inline constexpr s32 kMaxSemas = 256;  // ids 0..255
inline constexpr s32 kMaxAlarms = 63;  // ids 1..63

struct Semaphore {
    s32 count;
    s32 max_count;  // reported, not enforced
    s32 init_count;
    u32 attr;  // attr and option are only reported back
    u32 option;
    std::vector<s32> waiters;  // thread ids, oldest first
};

// One entry of a handler list. Saved states hold the record byte for byte.
struct Handler {
    s32 id;
    u32 cause;  // INTC cause, or DMA channel for the DMAC list
    u32 func;
    u32 arg;
    u32 gp;  // of the thread that added it
};
static_assert(sizeof(Handler) == 20, "saved states hold handler records byte for byte");

// A one-shot alarm. Saved states hold the record byte for byte.
struct Alarm {
    u32 handler;
    u32 arg;
    u32 gp;
    u32 pad;
    u64 when;  // EE cycle at which it is due
};
static_assert(sizeof(Alarm) == 24, "saved states hold alarm records byte for byte");

extern std::map<s32, Semaphore> g_semas;
// Direct access by id, rebuilt from g_semas by index_semas after every change of the table.
extern Semaphore *g_sema_index[kMaxSemas];
extern std::vector<Handler> g_intc_handlers;
extern std::vector<Handler> g_dmac_handlers;
// The next handler id, shared by both lists.
extern s32 g_next_handler;
extern std::map<s32, Alarm> g_alarms;
// Alarms whose time has come and whose handler has not run yet, oldest first.
extern std::vector<s32> g_pending_alarms;
// Guest addresses given to SetVSyncFlag for the next vblank; 0 when none.
extern u32 g_vsync_flag;
extern u32 g_vsync_data;
// The word GetOsdConfigParam answers: language and screen type.
extern u32 g_osd_config;

// Served by the kernel's system-call, semaphore, handler and alarm code.
void handle_syscall(Cpu &cpu, u32 pc);
// Empties semaphores, handler lists and alarms, and computes the on-screen-display word.
void reset_services();
void index_semas();
// The semaphore with this id; null when there is none.
Semaphore *sema(s32 id);
// Semaphore services; each puts its result into v0 before it switches threads.
void create_sema(Cpu &cpu, u32 params);
void delete_sema(Cpu &cpu, s32 id);
void signal_sema(Cpu &cpu, s32 id, bool from_interrupt);
void wait_sema(Cpu &cpu, s32 id);
// Takes a thread out of every semaphore's waiting list.
void leave_semas(s32 thread_id);
// Handler lists: AddIntcHandler/AddDmacHandler and their removal, arguments in a0..a3.
void add_handler(Cpu &cpu, std::vector<Handler> &list);
void remove_handler(Cpu &cpu, std::vector<Handler> &list);
// Alarms: SetAlarm with scan lines, handler and argument; ReleaseAlarm.
s32 set_alarm(u32 lines, u32 handler, u32 arg, u32 gp);
void release_alarm(s32 id);
bool alarm_pending();
void run_alarms(Cpu &cpu);
void deliver_interrupts(Cpu &cpu);
// The action of event 18 + n: queues alarm n when it still exists.
std::function<void()> alarm_action(int n);
// Called at every vblank start: serves SetVSyncFlag.
void on_vblank_start();
// The "reschedule now" of the system calls that are not interrupt forms. Inside a guest handler
// nothing is switched, so the request waits for the handler's end instead of being dropped.
void reschedule_now(Cpu &cpu);
// Stores a thread's result into v0 (sign-extended), live or saved.
void set_result(Cpu &cpu, s32 value);
void set_saved_result(Thread &t, s32 value);
// The EE kernel's part of a machine state, the "eekern" section. Refuses to write while a guest
// handler runs; a section whose ids or counts are out of range fails to load and changes nothing.
void state(state::Stream &s);
// Prints threads, busy semaphores, handlers and alarms at the end of a run.
void dump();

}  // namespace ps2::kernel
