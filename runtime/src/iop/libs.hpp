// The IOP system libraries that the game's modules import, served on the host. Each export is a
// handler reached through a trap word (iop/libs.cpp registers them all, in the one order that fixes
// their trap ids); this header holds what the libraries share: the handler convention, the error
// results, object ids, the object tables and the handlers themselves, one namespace per library.
//
// Handler convention: argument slot i is a0-a3 for i < 4, else the word at sp + 4 * i; the result
// goes to v0 (an error is one of the negative values below); guest records are little-endian
// words read and written through read32/write32. A handler that blocks the running thread leaves
// v0 to the value it is later woken with.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "iop/kernel.hpp"

namespace ps2::iop::kernel {

// --- Results ---------------------------------------------------------------------------------------

inline constexpr s32 kErrRefused = -1;
inline constexpr s32 kErrIllegalContext = -100;  // not allowed where the caller cannot wait
inline constexpr s32 kErrAlreadySuspended = -102;  // CpuSuspendIntr with interrupts already suspended
inline constexpr s32 kErrCannotLoad = -201;        // a module that cannot be loaded or linked
inline constexpr s32 kErrNoModule = -202;          // no such module, or it cannot start, or no thread runs
inline constexpr s32 kErrNoMemory = -400;
inline constexpr s32 kErrIllegalThreadId = -406;  // thread id 0 not accepted
inline constexpr s32 kErrUnknownThread = -407;
inline constexpr s32 kErrUnknownSema = -408;
inline constexpr s32 kErrUnknownEventFlag = -409;
inline constexpr s32 kErrUnknownMbx = -410;
inline constexpr s32 kErrUnknownVpl = -411;
inline constexpr s32 kErrUnknownFpl = -412;
inline constexpr s32 kErrDormant = -413;
inline constexpr s32 kErrNotDormant = -414;
inline constexpr s32 kErrNotSuspended = -415;
inline constexpr s32 kErrReleased = -418;  // what a thread freed by ReleaseWaitThread gets
inline constexpr s32 kErrSemaZero = -419;
inline constexpr s32 kErrConditionNotMet = -421;
inline constexpr s32 kErrMbxEmpty = -424;
inline constexpr s32 kErrDeleted = -425;  // what the waiters of a deleted object get
inline constexpr s32 kErrUnknownId = -431;
inline constexpr s32 kErrIllegalSize = -432;

// Registers one export: a wrapper that prints the built-in call trace, then runs the handler.
void def(const char *library, u32 number, const char *name, void (*handler)(Cpu &));
// Argument slot i of the call: a0-a3, then the stack words from sp + 16.
u32 arg(const Cpu &cpu, int slot);
inline void answer(Cpu &cpu, s32 value) { cpu.r[kV0] = static_cast<u32>(value); }
// The caller cannot wait here: a nested guest call (an interrupt or alarm handler) runs, or no
// thread does. Its waits answer kErrIllegalContext and queue nothing.
bool cannot_wait();
// The thread with this id, or null; unlike `thread`, 0 names no thread.
Thread *thread_by_id(s32 id);
// Whether the thread still waits on this object: in WAIT (or WAIT and SUSPEND) with this wait kind
// and value. Only such a thread is woken by the object.
bool waits_on(const Thread &t, WaitKind kind, s32 id);
// Takes entries off the front of an object's queue until one names a thread that still waits on
// it (kind and id), and answers that thread; null when none is left.
Thread *next_waiter(std::deque<s32> &waiters, WaitKind kind, s32 id);
// Wakes the queued threads of a deleted object, first to last, with kErrDeleted: those that still
// wait on it (kind and id), no others.
void wake_deleted(const std::deque<s32> &waiters, WaitKind kind, s32 id);
// The object of a table with the id the guest passed (a register), or null.
template <typename Object>
Object *find_object(std::map<s32, Object> &table, u32 id) {
    const auto it = table.find(static_cast<s32>(id));
    return it == table.end() ? nullptr : &it->second;
}
// Erases the object with this id and wakes its waiters (`waiters`, whose threads wait with `kind`)
// with kErrDeleted; false when the table has no such object.
template <typename Object>
bool delete_object(std::map<s32, Object> &table, u32 id, WaitKind kind) {
    const auto it = table.find(static_cast<s32>(id));
    if (it == table.end()) return false;
    const std::deque<s32> waiters = std::move(it->second.waiters);
    table.erase(it);
    wake_deleted(waiters, kind, static_cast<s32>(id));
    return true;
}

// --- Objects ---------------------------------------------------------------------------------------

// Semaphores, event flags, message boxes and both kinds of pool take their ids from one counter:
// 1 after every install, never reused before the next.
extern s32 g_next_object;
s32 new_object_id();

struct Sema {
    s32 count;
    s32 max_count;  // 0 or less: no limit
    u32 attr;       // reported, not interpreted
    u32 option;
    std::deque<s32> waiters;  // thread ids, first in first out
};
extern std::map<s32, Sema> g_semas;

struct EventFlag {
    u32 bits;
    u32 attr;
    u32 option;
    std::deque<s32> waiters;  // each waiter's pattern, mode and result address are in its record
};
extern std::map<s32, EventFlag> g_event_flags;

// A message box: messages are guest addresses, never read or written by the box.
struct Mbx {
    u32 attr;  // reported, not interpreted
    u32 option;
    std::deque<u32> messages;  // in the order sent
    std::deque<s32> waiters;   // receivers; each one's result address is its record's mbx_result
};
extern std::map<s32, Mbx> g_mbxs;

// A pool of fixed-size blocks. Its bookkeeping stays on the host: nothing is written into guest
// memory.
struct Fpl {
    u32 attr;
    u32 option;
    u32 block_size;  // a multiple of 4
    u32 block_count;
    u32 base;                      // block_size x block_count bytes from the IOP allocator
    std::vector<u32> free_blocks;  // a stack: the last pushed goes out first
    std::deque<s32> waiters;
};
extern std::map<s32, Fpl> g_fpls;

// A pool of variable-size blocks, placed first fit from the lowest address, without headers.
struct VplWaiter {
    s32 thread;
    u32 size;  // as asked, unrounded
};
struct Vpl {
    u32 attr;
    u32 option;
    u32 base;
    u32 size;                 // a multiple of 8
    std::map<u32, u32> used;  // block address -> rounded size of every block handed out
    std::deque<VplWaiter> waiters;
};
extern std::map<s32, Vpl> g_vpls;
// Places a block of the request rounded up to 8 (0 takes 8) in the first gap that fits and
// answers its address, or 0 when none does. Computed in 64 bits: a request near 4 GiB never fits.
u32 vpl_take(Vpl &pool, u32 request);

// A kind of object, as GetThreadmanIdList lists it: the list type that names the kind, the wait
// kind of its waiters, and its ids in ascending order.
struct ObjectKind {
    s32 list_type;
    WaitKind wait;
    std::vector<s32> (*ids)();
};
// In the order an id of unknown kind is looked up: semaphores, event flags, message boxes,
// variable-length pools, fixed-length pools.
std::span<const ObjectKind> object_kinds();

namespace thmsgbx {
void create_mbx(Cpu &c);
void delete_mbx(Cpu &c);
void send_mbx(Cpu &c);
void isend_mbx(Cpu &c);  // without the reschedule request
void receive_mbx(Cpu &c);
void poll_mbx(Cpu &c);
void refer_mbx_status(Cpu &c);
void leave(s32 thread_id);
}  // namespace thmsgbx

namespace thfpool {
void create_fpl(Cpu &c);
void delete_fpl(Cpu &c);
void allocate_fpl(Cpu &c);
void pallocate_fpl(Cpu &c);  // and ipAllocateFpl
void free_fpl(Cpu &c);
void leave(s32 thread_id);
}  // namespace thfpool

namespace thvpool {
void create_vpl(Cpu &c);
void delete_vpl(Cpu &c);
void allocate_vpl(Cpu &c);
void pallocate_vpl(Cpu &c);  // and ipAllocateVpl
void free_vpl(Cpu &c);
void refer_vpl_status(Cpu &c);  // and iReferVplStatus
void leave(s32 thread_id);
}  // namespace thvpool

// --- thbase ----------------------------------------------------------------------------------------

struct Alarm {
    u32 handler;  // guest address, called with a0 = arg
    u32 arg;
    bool active;  // false once cancelled; the record stays
};
extern std::map<u64, Alarm> g_alarms;
extern u64 g_next_alarm;
// Ready stamps of rotated threads; it starts at 2^40, after every ordinary stamp.
extern u64 g_rotate_order;
inline constexpr u64 kRotateOrderStart = u64{1} << 40;

inline constexpr u32 kJobAlarm = 2;
inline constexpr u32 kJobDeleteThread = 3;
inline constexpr u32 kJobDelayWake = 4;

namespace thbase {
void create_thread(Cpu &c);
void delete_thread(Cpu &c);
void start_thread(Cpu &c);
void start_thread_args(Cpu &c);
void exit_thread(Cpu &c);
void exit_delete_thread(Cpu &c);
void terminate_thread(Cpu &c);
void dispatch_thread(Cpu &c);  // DisableDispatchThread and EnableDispatchThread: no effect
void change_thread_priority(Cpu &c);
void rotate_thread_ready_queue(Cpu &c);
void release_wait_thread(Cpu &c);
void get_thread_id(Cpu &c);
void check_thread_stack(Cpu &c);
void refer_thread_status(Cpu &c);
void sleep_thread(Cpu &c);
void wakeup_thread(Cpu &c);
void cancel_wakeup_thread(Cpu &c);
void suspend_thread(Cpu &c);
void resume_thread(Cpu &c);
void delay_thread(Cpu &c);
void get_system_time(Cpu &c);
void set_alarm(Cpu &c);
void cancel_alarm(Cpu &c);
void usec_to_sys_clock(Cpu &c);
void sys_clock_to_usec(Cpu &c);
void get_system_status_flag(Cpu &c);
void get_system_time_low(Cpu &c);
void get_thread_current_priority(Cpu &c);
void refer_system_status(Cpu &c);
void refer_thread_run_status(Cpu &c);
void get_thread_stack_free_size(Cpu &c);
void get_threadman_id_list(Cpu &c);

// Timed jobs: an alarm's expiry, a deletion one cycle after ExitDeleteThread, a delay's end.
void alarm_job(const Job &job);
void delete_job(const Job &job);
void delay_job(const Job &job);
// A thread that leaves its delay early drops its wake-up job.
void leave_delay(s32 thread_id);
}  // namespace thbase

// --- thsemap ---------------------------------------------------------------------------------------

namespace thsemap {
void create_sema(Cpu &c);
void delete_sema(Cpu &c);
void signal_sema(Cpu &c);
void isignal_sema(Cpu &c);  // without the reschedule request
void wait_sema(Cpu &c);
void poll_sema(Cpu &c);
void refer_sema_status(Cpu &c);
void leave(s32 thread_id);
}  // namespace thsemap

// --- thevent ---------------------------------------------------------------------------------------

namespace thevent {
void create_event_flag(Cpu &c);
void delete_event_flag(Cpu &c);
void set_event_flag(Cpu &c);
void iset_event_flag(Cpu &c);  // without the reschedule requests
void clear_event_flag(Cpu &c);
void wait_event_flag(Cpu &c);
void poll_event_flag(Cpu &c);
void refer_event_flag_status(Cpu &c);
void leave(s32 thread_id);
}  // namespace thevent

// --- sysmem, loadcore, intrman -------------------------------------------------------------------

namespace sysmem {
void alloc_sys_memory(Cpu &c);
void free_sys_memory(Cpu &c);
void query_mem_size(Cpu &c);
void query_max_free_mem_size(Cpu &c);
void query_total_free_mem_size(Cpu &c);
void query_block_top_address(Cpu &c);
void query_block_size(Cpu &c);
void kprintf(Cpu &c);
}  // namespace sysmem

namespace loadcore {
void no_effect(Cpu &c);  // FlushIcache, FlushDcache, ReleaseLibraryEntries, QueryBootMode, ...
void register_library_entries(Cpu &c);
}  // namespace loadcore

namespace intrman {
void register_intr_handler(Cpu &c);
void release_intr_handler(Cpu &c);
void enable_intr(Cpu &c);
void disable_intr(Cpu &c);
void cpu_disable_intr(Cpu &c);
void cpu_enable_intr(Cpu &c);
void cpu_suspend_intr(Cpu &c);
void cpu_resume_intr(Cpu &c);
void query_intr_context(Cpu &c);
}  // namespace intrman

// --- The C library and the IOP console ---------------------------------------------------------------

// The string at a guest address, read from RAM (the address taken modulo 2 MiB, continuing at the
// start of RAM past its end) up to its zero or `limit` characters.
std::string guest_string(u32 address, std::size_t limit);
// printf's engine: the format string at `format_address` with argument slots numbered from
// `first` (slot k as `arg` reads it: a0 + k, then sp + 4k).
std::string format(const Cpu &cpu, u32 format_address, int first);
// vsprintf's engine: the argument words are read from guest memory at `list` onwards.
std::string format_list(u32 format_address, u32 list);
// The IOP console: text is gathered into lines ("\r" dropped), and each line that a "\n" ends
// goes to stderr as "[iop-tty] %s" (with PS2_TTY_FRAME set, "[iop-tty f%llu] %s" with the frames
// run so far); a line that holds 4,096 characters and goes on is printed before it goes on.
void print(std::string_view text);
// Prints the unfinished line, if any, as a line (the end of a run).
void console_end();
// PS2_TTY_FRAME as the first print read it: -1 before, then 0 or 1. Tests set it back to -1.
extern int g_tty_frame;
// Where strtok with a null string continues; 0 when there is nothing left.
extern u32 g_strtok_next;

namespace sysclib {
void setjmp(Cpu &c);
void longjmp(Cpu &c);
void toupper(Cpu &c);
void tolower(Cpu &c);
void look_ctype_table(Cpu &c);
void memchr(Cpu &c);
void memcmp(Cpu &c);
void memcpy(Cpu &c);
void memmove(Cpu &c);
void memset(Cpu &c);
void bcmp(Cpu &c);
void bcopy(Cpu &c);
void bzero(Cpu &c);
void sprintf(Cpu &c);
void strcat(Cpu &c);
void strchr(Cpu &c);
void strcmp(Cpu &c);
void strcpy(Cpu &c);
void index(Cpu &c);
void strlen(Cpu &c);
void strncat(Cpu &c);
void strncmp(Cpu &c);
void strncpy(Cpu &c);
void strrchr(Cpu &c);
void strstr(Cpu &c);
void strtok(Cpu &c);
void strtol(Cpu &c);
void strtoul(Cpu &c);
void wmemcopy(Cpu &c);
void wmemset(Cpu &c);
void vsprintf(Cpu &c);
}  // namespace sysclib

namespace stdio {
void printf(Cpu &c);
void putchar(Cpu &c);
void puts(Cpu &c);
}  // namespace stdio

// --- vblank ------------------------------------------------------------------------------------------

struct VblankHandler {
    s32 edge;  // 0 the vblank start, any other value its end
    u32 handler;
    u32 arg;  // passed in a0
};
// In registration order; the same handler may be there more than once.
extern std::vector<VblankHandler> g_vblank_handlers;
// Threads waiting for the next start and the next end, in the order they began to wait.
extern std::vector<s32> g_vblank_start_waiters;
extern std::vector<s32> g_vblank_end_waiters;

// The library's part of an edge: the waiters of the edge that still wait are woken with 0, then
// the matching handlers run as nested guest calls, in registration order.
void vblank_edge(bool start);

namespace vblank {
void wait_vblank_start(Cpu &c);  // and WaitVblank
void wait_vblank_end(Cpu &c);    // and WaitNonVblank
void register_vblank_handler(Cpu &c);
void release_vblank_handler(Cpu &c);
void leave(s32 thread_id);
}  // namespace vblank

// --- modload -----------------------------------------------------------------------------------------

namespace modload {
void load_start_module(Cpu &c);
void start_module(Cpu &c);
void load_module_buffer_address(Cpu &c);
void load_module_buffer(Cpu &c);
void set_module_flags(Cpu &c);
void get_module_id_list(Cpu &c);
void get_module_id_list_by_name(Cpu &c);
void refer_module_status(Cpu &c);
void search_module_by_name(Cpu &c);
void leave(s32 thread_id);
// Forgets the callers waiting for a start (the installer, at every IOP boot).
void reset();
}  // namespace modload

// --- timrman -----------------------------------------------------------------------------------------

// A timer with a guest handler, called at expiry; a non-zero answer is the next compare value.
struct HardTimer {
    u32 compare = 0;  // counts to the next expiry
    u32 handler = 0;
    u32 arg = 0;
    u32 source = 1;  // bit 2: counts horizontal lines
    u32 prescale = 1;
    bool running = false;
    u64 generation = 0;  // bumped at every arm and stop: older expiry jobs do nothing
};
// A timer that raises an interrupt line at expiry.
struct IrqTimer {
    u32 compare = 0;
    u32 mode = 0;  // bit 4: raise the line at the compare value; bit 6: repeat
    u32 source = 1;
    u32 prescale = 1;
    u32 line = 14;
    u64 generation = 0;
};
extern std::map<u32, HardTimer> g_hard_timers;
extern std::map<u32, IrqTimer> g_irq_timers;
// When each timer's counter was last 0 (IOP time), and the status bits GetTimerStatus reports once.
extern std::map<u32, u64> g_hard_timer_start;
extern std::map<u32, u32> g_irq_timer_reached;
// Which of three lines the next 16-bit and the next other timer get.
extern u32 g_irq_timers_16;
extern u32 g_irq_timers_32;
extern u32 g_next_hard_timer;

inline constexpr u32 kJobTimer = 1;

namespace timrman {
void alloc_hard_timer(Cpu &c);
void refer_hard_timer(Cpu &c);
void free_hard_timer(Cpu &c);
void set_timer_mode(Cpu &c);
void get_timer_status(Cpu &c);
void set_timer_counter(Cpu &c);
void get_timer_counter(Cpu &c);
void set_timer_compare(Cpu &c);
void get_hard_timer_intr_code(Cpu &c);
void set_timer_handler(Cpu &c);
void setup_hard_timer(Cpu &c);
void start_hard_timer(Cpu &c);
void stop_hard_timer(Cpu &c);
// The timed job of kind 1: a timer's expiry.
void expiry_job(const Job &job);
}  // namespace timrman

// --- dmacman and heaplib ---------------------------------------------------------------------------

// The direction each channel (0-15) was last given by sceSetSliceDMA; bit 0 counts. It lives from
// process start and survives IOP resets.
extern u32 g_dma_direction[16];

// Heaps: the handle (a 16-byte kernel-area block) -> the blocks allocated through it.
extern std::map<u32, std::set<u32>> g_heaps;

namespace dmacman {
void dpcr2(Cpu &c);  // dmac_set_dpcr2 and dmac_get_dpcr2: 0
void set_slice_dma(Cpu &c);
void start_dma(Cpu &c);
void no_effect(Cpu &c);  // sceSetDMAPriority, sceEnableDMAChannel, sceDisableDMAChannel: 1
}  // namespace dmacman

namespace heaplib {
void create_heap(Cpu &c);
void delete_heap(Cpu &c);
void alloc_heap_memory(Cpu &c);
void free_heap_memory(Cpu &c);
}  // namespace heaplib

}  // namespace ps2::iop::kernel
