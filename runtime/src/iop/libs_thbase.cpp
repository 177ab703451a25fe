// thbase: the IOP thread manager, over the kernel's thread table and scheduler. Modules create,
// start, stop and query threads, sleep and delay, set alarms and read the system clock (IOP
// cycles, 36,864,000 a second). A thread id of 0 names the running thread wherever a thread is
// looked up. Delays and alarms are timed jobs; alarm handlers run as nested guest calls.
#include <algorithm>

#include "iop/hw.hpp"
#include "iop/libs.hpp"

namespace ps2::iop::kernel {

std::map<u64, Alarm> g_alarms;
u64 g_next_alarm = 1;
u64 g_rotate_order = kRotateOrderStart;

namespace {

constexpr u32 kStackCheck = 4096;           // what CheckThreadStack answers
constexpr u32 kThreadStatusBytes = 48;      // ReferThreadStatus's record
constexpr u32 kRunStatusBytesAtLeast = 44;  // ReferThreadRunStatus's record
constexpr u32 kSystemStatusBytesAtLeast = 64;
constexpr u32 kSystemInInterrupt = 4;
constexpr u32 kSystemSuspended = 3;
constexpr u32 kSystemStatusWord1 = 32;
constexpr s32 kNoThreadPriority = 127;
constexpr u64 kCyclesPerSecond = 36'864'000;
constexpr u64 kCyclesPerMillisecond = 36'864;

// The wait type a status record reports for a wait kind.
u32 wait_type(WaitKind kind) {
    switch (kind) {
        case WaitKind::None: return 0;
        case WaitKind::Sleep: return 1;
        case WaitKind::Delay: return 2;
        case WaitKind::Sema: return 3;
        case WaitKind::EventFlag: return 4;
        case WaitKind::Mbx: return 5;
        case WaitKind::Fpl: return 7;
        case WaitKind::Vpl: return 6;
        default: return 1;
    }
}

bool waiting(const Thread &t) { return t.status == kWait || t.status == kWaitSuspend; }

// The thread that a0 names (0: the running one), or null after answering -407.
Thread *lookup(Cpu &c) {
    Thread *t = thread(static_cast<s32>(c.r[kA0]));
    if (t == nullptr) answer(c, kErrUnknownThread);
    return t;
}

// The same for the exports refused in interrupt context (-100), where a negative a0 names no
// thread either.
const Thread *lookup_outside_interrupt(Cpu &c) {
    if (in_interrupt()) {
        answer(c, kErrIllegalContext);
        return nullptr;
    }
    const s32 id = static_cast<s32>(c.r[kA0]);
    const Thread *t = id < 0 ? nullptr : thread(id);
    if (t == nullptr) answer(c, kErrUnknownThread);
    return t;
}

// A 64-bit clock value in guest memory: low word first.
u64 read_clock(u32 address) { return read32(address) | static_cast<u64>(read32(address + 4)) << 32; }
void write_clock(u32 address, u64 value) {
    write32(address, static_cast<u32>(value));
    write32(address + 4, static_cast<u32>(value >> 32));
}

// Zeroes the words of a record below `size` bytes (a size that is not a multiple of 4 takes the
// last word whole).
void zero_record(u32 address, u32 size) {
    for (u64 offset = 0; offset < size; offset += 4) write32(address + static_cast<u32>(offset), 0);
}

// A queued job `delay` cycles from now, or one cycle when delay is 0.
void schedule_in(u64 delay, const Job &job) { schedule(now() + std::max<u64>(delay, 1), job); }

void schedule_alarm(u64 id, u64 delay) {
    schedule_in(delay, Job{kJobAlarm, {static_cast<u32>(id), static_cast<u32>(id >> 32), 0, 0}});
}

void add_alarm(u32 handler, u32 arg, u64 delay) {
    const u64 id = g_next_alarm++;
    g_alarms[id] = Alarm{handler, arg, true};
    schedule_alarm(id, delay);
}

// ExitThread's steps: the running thread's registers kept, DORMANT, out of every wait queue, its
// module-start completion run once, a switch requested.
void exit_running(Cpu &c) {
    if (current() == nullptr) return;
    thread_exit(c);
}

}  // namespace

namespace thbase {

void create_thread(Cpu &c) {
    const u32 block = c.r[kA0];
    const u32 attr = read32(block);
    const u32 option = read32(block + 4);
    const u32 entry = read32(block + 8);
    const u32 stack_size = read32(block + 12);
    const s32 priority = static_cast<s32>(read32(block + 16));
    // A thread without its stack would run over the kernel area: no thread, and the caller is told.
    const s32 id = kernel::create_thread(entry, stack_size, priority, c.r[kGp], attr, option);
    answer(c, id == 0 ? kErrNoMemory : id);
}

void delete_thread(Cpu &c) {
    Thread *t = lookup(c);
    if (t == nullptr) return;
    answer(c, kernel::delete_thread(t->id) ? 0 : kErrNotDormant);
}

void start_thread(Cpu &c) {
    Thread *t = lookup(c);
    if (t == nullptr) return;
    const u32 argument = c.r[kA1];
    answer(c, 0);
    kernel::start_thread(t->id, argument, 0);
}

void start_thread_args(Cpu &c) {
    Thread *t = lookup(c);
    if (t == nullptr) return;
    const u32 count = c.r[kA1];
    const u32 args = c.r[kA2];
    answer(c, 0);
    kernel::start_thread(t->id, count, args);
}

void exit_thread(Cpu &c) { exit_running(c); }

void exit_delete_thread(Cpu &c) {
    const s32 id = g_current;
    exit_running(c);
    if (id != 0) schedule(now() + 1, Job{kJobDeleteThread, {static_cast<u32>(id), 0, 0, 0}});
}

void terminate_thread(Cpu &c) {
    Thread *t = lookup(c);
    if (t == nullptr) return;
    if (t->id != g_current) {
        leave_wait_queues(t->id);
        t->status = kDormant;
        t->wait_kind = WaitKind::None;
    }
    answer(c, 0);
}

void dispatch_thread(Cpu &c) { answer(c, 0); }

void change_thread_priority(Cpu &c) {
    Thread *t = lookup(c);
    if (t == nullptr) return;
    const s32 priority = static_cast<s32>(c.r[kA1]);
    t->priority = priority == 0 ? t->init_priority : priority;
    reschedule();
    answer(c, 0);
}

void rotate_thread_ready_queue(Cpu &c) {
    const s32 priority = static_cast<s32>(c.r[kA0]);
    if (Thread *t = current(); t != nullptr && (priority == 0 || priority == t->priority)) {
        t->ready_order = ++g_rotate_order;
        reschedule();
    }
    answer(c, 0);
}

void release_wait_thread(Cpu &c) {
    Thread *t = lookup(c);
    if (t == nullptr) return;
    leave_wait_queues(t->id);
    wake(*t, static_cast<u32>(kErrReleased));
    reschedule();
    answer(c, 0);
}

void get_thread_id(Cpu &c) { answer(c, g_current); }

void check_thread_stack(Cpu &c) { answer(c, kStackCheck); }

void refer_thread_status(Cpu &c) {
    const Thread *t = lookup(c);
    if (t == nullptr) return;
    const u32 record = c.r[kA1];
    answer(c, 0);
    if (record == 0) return;
    const u32 words[kThreadStatusBytes / 4] = {
        t->attr,
        t->option,
        t->status,
        t->entry,
        t->stack,
        t->stack_size,
        t->gp,
        static_cast<u32>(t->init_priority),
        static_cast<u32>(t->priority),
        waiting(*t) ? wait_type(t->wait_kind) : 0,
        static_cast<u32>(t->wait_value),
        static_cast<u32>(t->wakeups),
    };
    for (u32 i = 0; i < std::size(words); ++i) write32(record + 4 * i, words[i]);
}

void sleep_thread(Cpu &c) {
    if (cannot_wait()) return answer(c, kErrIllegalContext);
    answer(c, 0);
    Thread &t = *current();
    if (t.wakeups > 0) {
        t.wakeups -= 1;
        return;
    }
    block(c, WaitKind::Sleep, 0);
}

void wakeup_thread(Cpu &c) {
    Thread *t = lookup(c);
    if (t == nullptr) return;
    if (waiting(*t) && t->wait_kind == WaitKind::Sleep) {
        wake(*t, 0);
        reschedule();
    } else {
        t->wakeups += 1;
    }
    answer(c, 0);
}

void cancel_wakeup_thread(Cpu &c) {
    Thread *t = lookup(c);
    if (t == nullptr) return;
    answer(c, t->wakeups);
    t->wakeups = 0;
}

void suspend_thread(Cpu &c) {
    if (c.r[kA0] == 0) return answer(c, kErrIllegalThreadId);
    Thread *t = lookup(c);
    if (t == nullptr) return;
    switch (t->status) {
        case kWait: t->status = kWaitSuspend; return answer(c, 0);
        case kSuspend:
        case kWaitSuspend: return answer(c, kErrRefused);
        case kDormant: return answer(c, kErrDormant);
        default:  // RUN or READY
            t->status = kSuspend;
            reschedule();
            return answer(c, 0);
    }
}

void resume_thread(Cpu &c) {
    if (c.r[kA0] == 0) return answer(c, kErrIllegalThreadId);
    Thread *t = lookup(c);
    if (t == nullptr) return;
    switch (t->status) {
        case kWaitSuspend: t->status = kWait; return answer(c, 0);
        case kSuspend: ready(*t); return answer(c, 0);
        default: return answer(c, kErrNotSuspended);
    }
}

void delay_thread(Cpu &c) {
    if (cannot_wait()) return answer(c, kErrIllegalContext);
    answer(c, 0);
    const s32 id = g_current;
    block(c, WaitKind::Delay, 0);
    schedule_in(usec_to_cycles(c.r[kA0]), Job{kJobDelayWake, {static_cast<u32>(id), 0, 0, 0}});
}

void get_system_time(Cpu &c) {
    write_clock(c.r[kA0], now());
    answer(c, 0);
}

void set_alarm(Cpu &c) {
    add_alarm(c.r[kA1], c.r[kA2], read_clock(c.r[kA0]));
    answer(c, 0);
}

void cancel_alarm(Cpu &c) {
    for (auto &[id, alarm] : g_alarms)
        if (alarm.handler == c.r[kA0] && alarm.arg == c.r[kA1]) alarm.active = false;
    answer(c, 0);
}

void usec_to_sys_clock(Cpu &c) {
    write_clock(c.r[kA1], usec_to_cycles(c.r[kA0]));
    answer(c, 0);
}

void sys_clock_to_usec(Cpu &c) {
    const u64 t = read_clock(c.r[kA0]) * 1000;  // wraps as the console's does
    write32(c.r[kA1], static_cast<u32>(t / (kCyclesPerSecond * 1000)));
    write32(c.r[kA2], static_cast<u32>(t / kCyclesPerMillisecond % 1'000'000));
    answer(c, 0);
}

void get_system_status_flag(Cpu &c) { answer(c, 0); }

void get_system_time_low(Cpu &c) { answer(c, static_cast<s32>(static_cast<u32>(now()))); }

void get_thread_current_priority(Cpu &c) {
    if (in_interrupt()) return answer(c, kErrIllegalContext);
    const Thread *t = current();
    answer(c, t == nullptr ? kNoThreadPriority : t->priority);
}

void refer_system_status(Cpu &c) {
    const u32 record = c.r[kA0];
    const u32 size = c.r[kA1];
    if (size < kSystemStatusBytesAtLeast) return answer(c, kErrRefused);
    zero_record(record, size);
    write32(record, in_interrupt() ? kSystemInInterrupt : g_suspended ? kSystemSuspended : 0);
    write32(record + 4, kSystemStatusWord1);
    write32(record + 28, static_cast<u32>(switch_count()));
    answer(c, 0);
}

void refer_thread_run_status(Cpu &c) {
    const Thread *t = lookup_outside_interrupt(c);
    if (t == nullptr) return;
    const u32 record = c.r[kA1];
    const u32 size = c.r[kA2];
    if (size < kRunStatusBytesAtLeast) return answer(c, kErrIllegalSize);
    zero_record(record, size);
    write32(record, t->status);
    write32(record + 4, static_cast<u32>(t->priority));
    if (waiting(*t)) {
        write32(record + 8, wait_type(t->wait_kind));
        write32(record + 12, static_cast<u32>(t->wait_value));
    }
    write32(record + 16, static_cast<u32>(t->wakeups));
    answer(c, 0);
}

void get_thread_stack_free_size(Cpu &c) {
    const Thread *t = lookup_outside_interrupt(c);
    if (t == nullptr) return;
    if (t->status == kDormant) return answer(c, static_cast<s32>(t->stack_size));
    const u32 sp = t->id == g_current ? c.r[kSp] : t->regs.r[kSp];
    const bool inside = t->stack <= sp && static_cast<u64>(sp) <= static_cast<u64>(t->stack) + t->stack_size;
    answer(c, static_cast<s32>(inside ? sp - t->stack : t->stack_size));
}

void get_threadman_id_list(Cpu &c) {
    if (in_interrupt()) return answer(c, kErrIllegalContext);
    const s32 type = static_cast<s32>(c.r[kA0]);
    std::vector<s32> list;
    const auto threads_where = [&](auto keep) {
        for (const auto &[id, t] : g_threads)
            if (keep(t)) list.push_back(id);
    };
    const auto waits = [](const Thread &t, WaitKind kind) { return waiting(t) && t.wait_kind == kind; };
    const std::span<const ObjectKind> kinds = object_kinds();
    const auto kind =
        std::find_if(kinds.begin(), kinds.end(), [&](const ObjectKind &k) { return k.list_type == type; });
    switch (type) {
        case 1: threads_where([](const Thread &) { return true; }); break;
        case 7: threads_where([&](const Thread &t) { return waits(t, WaitKind::Sleep); }); break;
        case 8: threads_where([&](const Thread &t) { return waits(t, WaitKind::Delay); }); break;
        case 9: threads_where([](const Thread &t) { return t.status == kDormant; }); break;
        default:
            if (type >= 2 && type <= 6) {
                // A kind whose library is not served yet has no objects.
                if (kind != kinds.end()) list = kind->ids();
                break;
            }
            // Any other value is an object id: the threads that wait on that object.
            const ObjectKind *owner = nullptr;
            for (const ObjectKind &k : kinds) {
                const std::vector<s32> ids = k.ids();
                if (std::binary_search(ids.begin(), ids.end(), type)) {
                    owner = &k;
                    break;
                }
            }
            if (owner == nullptr) return answer(c, kErrUnknownId);
            threads_where([&](const Thread &t) { return waits(t, owner->wait) && t.wait_value == type; });
            break;
    }
    const u32 buffer = c.r[kA1];
    const s32 entries = static_cast<s32>(c.r[kA2]);
    const std::size_t written = entries > 0 ? std::min<std::size_t>(static_cast<std::size_t>(entries), list.size()) : 0;
    for (std::size_t i = 0; i < written; ++i) write32(buffer + 4 * static_cast<u32>(i), static_cast<u32>(list[i]));
    if (c.r[kA3] != 0) write32(c.r[kA3], static_cast<u32>(list.size()));
    answer(c, static_cast<s32>(written));
}

void alarm_job(const Job &job) {
    const u64 id = job.args[0] | static_cast<u64>(job.args[1]) << 32;
    const auto it = g_alarms.find(id);
    if (it == g_alarms.end() || !it->second.active) return;  // a cancelled alarm stays, inactive
    const Alarm alarm = it->second;
    g_alarms.erase(it);
    const u32 again = call_guest(alarm.handler, alarm.arg);
    // A non-zero answer asks to be called again that many cycles on, under a new id.
    if (again != 0) add_alarm(alarm.handler, alarm.arg, again);
}

void delete_job(const Job &job) {
    // The exited thread keeps the running id until the switch away from it, which the catch-up
    // makes after firing the jobs due: until then the deletion waits a cycle more.
    const s32 id = static_cast<s32>(job.args[0]);
    if (id == g_current && current() != nullptr && current()->status == kDormant) {
        schedule(now() + 1, job);
        return;
    }
    kernel::delete_thread(id);
}

void delay_job(const Job &job) {
    Thread *t = thread_by_id(static_cast<s32>(job.args[0]));
    if (t != nullptr && t->wait_kind == WaitKind::Delay) wake(*t, 0);
}

void leave_delay(s32 thread_id) { unschedule(kJobDelayWake, static_cast<u32>(thread_id)); }

}  // namespace thbase

}  // namespace ps2::iop::kernel
