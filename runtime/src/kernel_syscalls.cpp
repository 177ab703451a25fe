// The EE kernel's system calls, served on the host by number. The number is the absolute value of
// v1 (the game's library uses the negative form from interrupt context), the arguments are a0..a3
// and the result goes to v0 sign-extended; -1 is the common failure answer. A service that blocks
// or switches threads stores its result first, since the switch replaces the register file.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "dispatch.hpp"
#include "hw.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "sif.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace ps2::kernel {

u32 g_osd_config = 0;

namespace {

enum Reg : int { kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kGp = 28, kRa = 31 };

// The guest system-call table: word n holds the address of a replacement for call n, or 0.
constexpr u32 kSyscallTable = 0x1800;
constexpr u32 kSyscallCount = 256;
constexpr u32 kAddressMask = 0x1FFFFFFF;

// Results the console's kernel gives a thread that was released from its wait.
constexpr s32 kReleased = -418;

// A started thread's stack pointer lies this far below the top of its stack.
constexpr u32 kStackReserve = 0x2A0;
// SetupThread's stack top when the game asks for "the top of memory".
constexpr u32 kTopOfMemory = 0x1FFF000;
// SetupThread's argument buffer: the count, up to 16 pointers, then 256 bytes of strings.
constexpr u32 kMaxArgs = 16;
constexpr u32 kArgStrings = 68;
constexpr u32 kArgStringsEnd = 324;

constexpr u32 kRamBytes = 0x2000000;
constexpr u32 kPriorityMask = 0x7F;

// On-screen-display word: language in bits 16-20 with the console's fixed bits, screen type 16:9.
constexpr u32 kOsdLanguageBits = 0x4010;
constexpr u32 kOsdWide = 4;

// Names for the trace, of the calls 2..127 that are served.
struct Name {
    u32 number;
    const char *text;
};
constexpr Name kNames[] = {
    {0x02, "GsSetCrt"},
    {0x04, "Exit"},
    {0x06, "LoadExecPS2"},
    {0x07, "ExecPS2"},
    {0x10, "AddIntcHandler"},
    {0x11, "RemoveIntcHandler"},
    {0x12, "AddDmacHandler"},
    {0x13, "RemoveDmacHandler"},
    {0x14, "EnableIntc"},
    {0x15, "DisableIntc"},
    {0x16, "EnableDmac"},
    {0x17, "DisableDmac"},
    {0x18, "SetAlarm"},
    {0x19, "ReleaseAlarm"},
    {0x1A, "iEnableIntc"},
    {0x1B, "iDisableIntc"},
    {0x1C, "iEnableDmac"},
    {0x1D, "iDisableDmac"},
    {0x1E, "iSetAlarm"},
    {0x1F, "iReleaseAlarm"},
    {0x20, "CreateThread"},
    {0x21, "DeleteThread"},
    {0x22, "StartThread"},
    {0x23, "ExitThread"},
    {0x24, "ExitDeleteThread"},
    {0x25, "TerminateThread"},
    {0x26, "iTerminateThread"},
    {0x29, "ChangeThreadPriority"},
    {0x2A, "iChangeThreadPriority"},
    {0x2B, "RotateThreadReadyQueue"},
    {0x2C, "iRotateThreadReadyQueue"},
    {0x2D, "ReleaseWaitThread"},
    {0x2E, "iReleaseWaitThread"},
    {0x2F, "GetThreadId"},
    {0x30, "ReferThreadStatus"},
    {0x31, "iReferThreadStatus"},
    {0x32, "SleepThread"},
    {0x33, "WakeupThread"},
    {0x34, "iWakeupThread"},
    {0x35, "CancelWakeupThread"},
    {0x36, "iCancelWakeupThread"},
    {0x37, "SuspendThread"},
    {0x38, "iSuspendThread"},
    {0x39, "ResumeThread"},
    {0x3A, "iResumeThread"},
    {0x3C, "SetupThread"},
    {0x3D, "SetupHeap"},
    {0x3E, "EndOfHeap"},
    {0x40, "CreateSema"},
    {0x41, "DeleteSema"},
    {0x42, "SignalSema"},
    {0x43, "iSignalSema"},
    {0x44, "WaitSema"},
    {0x45, "PollSema"},
    {0x46, "iPollSema"},
    {0x47, "ReferSemaStatus"},
    {0x48, "iReferSemaStatus"},
    {0x4A, "SetOsdConfigParam"},
    {0x4B, "GetOsdConfigParam"},
    {0x56, "SetTLBEntry"},
    {0x5B, "GetEntryAddress"},
    {0x60, "KSeg0"},
    {0x61, "EnableCache"},
    {0x62, "DisableCache"},
    {0x64, "FlushCache"},
    {0x68, "iFlushCache"},
    {0x6B, "SifStopDma"},
    {0x70, "GsGetIMR"},
    {0x71, "GsPutIMR"},
    {0x73, "SetVSyncFlag"},
    {0x74, "SetSyscall"},
    {0x76, "SifDmaStat"},
    {0x77, "SifSetDma"},
    {0x78, "SifSetDChain"},
    {0x79, "SifSetReg"},
    {0x7A, "SifGetReg"},
    {0x7C, "Deci2Call"},
    {0x7E, "MachineType"},
    {0x7F, "GetMemorySize"},
};

const char *name_of(u32 n) {
    for (const Name &name : kNames) {
        if (name.number == n) return name.text;
    }
    return "?";
}

// PS2_TRACE_SYS: the call numbers to trace, as hexadecimal numbers; any character that starts no
// number is skipped. Unset: every call is traced.
const std::optional<std::set<u32>> &trace_only() {
    static const std::optional<std::set<u32>> only = [] {
        std::optional<std::set<u32>> numbers;
        if (!os::has_env("PS2_TRACE_SYS")) return numbers;
        numbers.emplace();
        const std::string text = os::env("PS2_TRACE_SYS");
        const char *p = text.c_str();
        while (*p != 0) {
            if (!std::isxdigit(static_cast<unsigned char>(*p))) {
                ++p;
                continue;
            }
            char *end = nullptr;
            const unsigned long n = std::strtoul(p, &end, 16);
            numbers->insert(static_cast<u32>(n));
            p = end;
        }
        return numbers;
    }();
    return only;
}

void trace(const Cpu &cpu, u32 n, u32 pc) {
    if (!g_options.trace_syscalls) return;
    const auto &only = trace_only();
    if (only && only->count(n) == 0) return;
    std::fprintf(stderr, "[sys] f%llu %s(0x%02X) %08X %08X %08X %08X from 0x%08X ra 0x%08X thread %d\n",
                 static_cast<unsigned long long>(frame_count()), name_of(n), n, cpu.r[kA0].w[0], cpu.r[kA1].w[0],
                 cpu.r[kA2].w[0], cpu.r[kA3].w[0], pc, cpu.r[kRa].w[0], g_current);
}

s32 s(u32 v) { return static_cast<s32>(v); }

bool is_waiting(const Thread &t) { return t.status == kWaiting || t.status == kWaitingSuspended; }

// The thread services that take an id in a0 (0: the caller); -1 when there is no such thread.
void thread_service(Cpu &cpu, u32 n, u32 a0, u32 a1) {
    Thread *t = thread(s(a0));
    if (!t) {
        set_result(cpu, -1);
        return;
    }
    const bool is_current = t->id == g_current;
    switch (n) {
        case 0x25:  // TerminateThread
        case 0x26:  // iTerminateThread
            if (is_current || t->status == kDormant) {
                set_result(cpu, -1);
                return;
            }
            leave_semas(t->id);
            t->status = kDormant;
            t->wait_type = kWaitNone;
            t->priority = t->init_priority;
            set_result(cpu, t->id);
            return;
        case 0x29:  // ChangeThreadPriority
        case 0x2A:  // iChangeThreadPriority
            set_result(cpu, t->priority);
            t->priority = s(a1 & kPriorityMask);
            if (t->status == kReady) t->order = next_order();
            if (n == 0x29) {
                reschedule_now(cpu);
            } else {
                g_reschedule = true;
            }
            return;
        case 0x2D:  // ReleaseWaitThread
        case 0x2E:  // iReleaseWaitThread
            set_result(cpu, t->id);
            if (is_waiting(*t)) {
                leave_semas(t->id);
                t->wait_type = kWaitNone;
                set_saved_result(*t, kReleased);
                make_ready(*t);
                if (n == 0x2D) reschedule_now(cpu);
            }
            return;
        case 0x33:  // WakeupThread
        case 0x34:  // iWakeupThread
            if (t->status == kDormant || (n == 0x33 && is_current)) {
                set_result(cpu, -1);
                return;
            }
            set_result(cpu, t->id);
            if (t->wait_type == kWaitSleep) {
                t->wait_type = kWaitNone;
                set_saved_result(*t, t->id);
                make_ready(*t);
                if (n == 0x33) reschedule_now(cpu);
            } else {
                t->wakeup_count += 1;
            }
            return;
        case 0x35:  // CancelWakeupThread
        case 0x36:  // iCancelWakeupThread
            set_result(cpu, t->wakeup_count);
            t->wakeup_count = 0;
            return;
        case 0x37:  // SuspendThread
        case 0x38:  // iSuspendThread
            if (t->status == kSuspended || t->status == kWaitingSuspended || t->status == kDormant) {
                set_result(cpu, -1);
                return;
            }
            set_result(cpu, t->id);
            if (t->status == kReady) {
                t->status = kSuspended;
            } else if (t->status == kWaiting) {
                t->status = kWaitingSuspended;
            } else if (n == 0x37) {
                // The running thread: the switch finds whether another thread can take over, and
                // gives the processor back to it when none can.
                t->status = kSuspended;
                if (best_ready()) reschedule_now(cpu);
            }
            return;
        case 0x39:  // ResumeThread
        case 0x3A:  // iResumeThread
            if (t->status != kSuspended && t->status != kWaitingSuspended) {
                set_result(cpu, -1);
                return;
            }
            set_result(cpu, t->id);
            if (t->status == kWaitingSuspended) {
                t->status = kWaiting;
            } else if (is_current) {
                t->status = kRunning;
            } else {
                t->status = kReady;
                t->order = next_order();
                g_reschedule = true;
            }
            if (n == 0x39) reschedule_now(cpu);
            return;
        default: return;
    }
}

void refer_thread_status(Cpu &cpu, u32 a0, u32 a1) {
    const Thread *t = thread(s(a0));
    if (!t) {
        set_result(cpu, a0 < 256 ? 0 : -1);
        return;
    }
    if (a1 != 0) {
        const u32 wait = t->wait_type == kWaitSema || t->wait_type == kWaitSleep ? t->wait_type : kWaitNone;
        const u32 words[12] = {
            t->status,        t->entry, t->stack,  t->stack_size, t->gp,           u32(t->init_priority),
            u32(t->priority), t->attr,  t->option, wait,          u32(t->wait_id), u32(t->wakeup_count)};
        for (u32 i = 0; i < 12; ++i) st32(a1 + 4 * i, words[i]);
    }
    set_result(cpu, s(t->status));
}

void rotate_ready_queue(Cpu &cpu, u32 n, u32 a0) {
    const s32 p = s(a0 & kPriorityMask);
    set_result(cpu, p);
    Thread *cur = current();
    if (cur && cur->priority == p) {
        cur->order = next_order();
    } else {
        Thread *first = nullptr;
        for (auto &[id, t] : g_threads) {
            if (t.status == kReady && t.priority == p && (!first || t.order < first->order)) first = &t;
        }
        if (first) first->order = next_order();
    }
    if (n == 0x2B) {
        reschedule_now(cpu);
    } else {
        g_reschedule = true;
    }
}

void sleep_thread(Cpu &cpu) {
    Thread *cur = current();
    if (!cur) {
        set_result(cpu, -1);
        return;
    }
    set_result(cpu, cur->id);
    if (cur->wakeup_count > 0) {
        cur->wakeup_count -= 1;
        return;
    }
    if (g_in_handler) {
        // The register file holds the handler's registers, not the thread's: putting the thread to
        // sleep here would give it the handler's registers to resume with.
        std::fprintf(stderr,
                     "[kernel] SleepThread inside an interrupt handler (ra 0x%08X, thread %d, handler 0x%08X)\n",
                     cpu.r[kRa].w[0], g_current, g_guest_calls.empty() ? 0u : g_guest_calls.back());
        return;
    }
    block_current(cpu, kWaitSleep, 0);
}

// SetupThread: the caller's stack and global pointer, and the boot arguments copied into the
// game's buffer. The game's start-up code puts the result into sp.
void setup_thread(Cpu &cpu, u32 gp, u32 stack, u32 size, u32 args) {
    Thread *cur = current();
    if (!cur) {
        set_result(cpu, -1);
        return;
    }
    const u32 top = stack == 0xFFFFFFFFu ? kTopOfMemory : stack + size;
    cur->stack = top - size;
    cur->stack_size = size;
    cur->gp = gp;
    if (args != 0 && g_boot_argv != 0) {
        const u32 end = args + kArgStringsEnd;
        u32 to = args + kArgStrings;
        u32 copied = 0;
        while (copied < kMaxArgs && copied < g_boot_argc && to < end) {
            u32 from = ld32(g_boot_argv + 4 * copied);
            st32(args + 4 + 4 * copied, to);
            for (;;) {
                // A string that would pass the end of the area is cut so that its 0 ends it.
                const u8 b = to == end - 1 ? 0 : ld8(from++);
                st8(to++, b);
                if (b == 0) break;
            }
            ++copied;
        }
        st32(args, copied);
    }
    set_result(cpu, s(top - kStackReserve));
}

void set_syscall(Cpu &cpu, u32 number, u32 address) {
    if (number >= kSyscallCount) {
        std::fprintf(stderr, "[sys] SetSyscall(0x%X) not supported\n", number);
    } else {
        st32(kSyscallTable + 4 * number, address);
    }
    set_result(cpu, 0);
}

void sif_set_dma(Cpu &cpu, u32 pc, u32 list, u32 count) {
    if (g_options.trace_io) {
        std::fprintf(stderr, "[sys] SifSetDma from pc 0x%08X: %u transfers\n", pc, count);
        for (u32 i = 0; i < count && i < 4; ++i) {
            const u32 d = list + 16 * i;
            std::fprintf(stderr, "[sys]   %08X -> %08X size %u\n", ld32(d), ld32(d + 4), ld32(d + 8));
        }
    }
    set_result(cpu, s(sif::set_dma(list, count)));
    // The IOP has to see the transfer soon.
    request_iop_sync();
}

void refer_sema_status(Cpu &cpu, u32 id, u32 block) {
    const Semaphore *sm = sema(s(id));
    if (!sm) {
        set_result(cpu, -1);
        return;
    }
    const u32 words[6] = {u32(sm->count),          u32(sm->max_count), u32(sm->init_count),
                          u32(sm->waiters.size()), sm->attr,           sm->option};
    for (u32 i = 0; i < 6; ++i) st32(block + 4 * i, words[i]);
    set_result(cpu, s(id));
}

void poll_sema(Cpu &cpu, u32 id) {
    Semaphore *sm = sema(s(id));
    if (!sm || sm->count <= 0) {
        set_result(cpu, -1);
        return;
    }
    sm->count -= 1;
    set_result(cpu, s(id));
}

// Services that need the caller's thread answer -1 when there is none.
void heap_service(Cpu &cpu, u32 n, u32 a0, u32 a1) {
    Thread *cur = current();
    if (!cur) {
        set_result(cpu, -1);
        return;
    }
    if (n == 0x3D) cur->heap_end = a1 == 0xFFFFFFFFu ? cur->stack : a0 + a1;
    set_result(cpu, s(cur->heap_end));
}

void serve(Cpu &cpu, u32 n, bool negative, u32 pc) {
    const u32 a0 = cpu.r[kA0].w[0];
    const u32 a1 = cpu.r[kA1].w[0];
    const u32 a2 = cpu.r[kA2].w[0];
    const u32 gp = cpu.r[kGp].w[0];
    switch (n) {
        case 0x02: hw::gs_set_crt(a0, a1, a2); return set_result(cpu, 0);
        case 0x04: halt("Exit"); return;
        case 0x06:
        case 0x07: halt("program asked to run another executable"); return;
        case 0x10: return add_handler(cpu, g_intc_handlers);
        case 0x12: return add_handler(cpu, g_dmac_handlers);
        case 0x11: return remove_handler(cpu, g_intc_handlers);
        case 0x13: return remove_handler(cpu, g_dmac_handlers);
        case 0x14:
        case 0x1A: return set_result(cpu, hw::intc_set_mask(a0, true) ? 1 : 0);
        case 0x15:
        case 0x1B: return set_result(cpu, hw::intc_set_mask(a0, false) ? 1 : 0);
        case 0x16:
        case 0x1C: return set_result(cpu, hw::dmac_set_mask(a0, true) ? 1 : 0);
        case 0x17:
        case 0x1D: return set_result(cpu, hw::dmac_set_mask(a0, false) ? 1 : 0);
        case 0x18:
        case 0x1E:
        case 0xFC:
        case 0xFE: return set_result(cpu, set_alarm(a0, a1, a2, gp));
        case 0x19:
        case 0x1F:
        case 0xFD:
        case 0xFF: release_alarm(s(a0)); return set_result(cpu, 0);
        case 0x20: return set_result(cpu, create_thread(a0));
        case 0x21: {
            const Thread *t = thread(s(a0));
            if (!t || t->status != kDormant) return set_result(cpu, -1);
            const s32 id = t->id;
            g_threads.erase(id);
            return set_result(cpu, id);
        }
        case 0x22: {
            // Only a dormant thread starts: one that runs or waits would lose its registers and
            // leave whatever it waits on pointing at a thread that no longer waits.
            const Thread *t = thread(s(a0));
            if (!t || t->status != kDormant) return set_result(cpu, -1);
            set_result(cpu, t->id);
            start_thread(cpu, t->id, a1);
            return;
        }
        case 0x23:
        case 0x24:
            if (!exit_current(cpu, n == 0x24)) set_result(cpu, -1);
            return;
        case 0x25:
        case 0x26:
        case 0x29:
        case 0x2A:
        case 0x2D:
        case 0x2E:
        case 0x33:
        case 0x34:
        case 0x35:
        case 0x36:
        case 0x37:
        case 0x38:
        case 0x39:
        case 0x3A: return thread_service(cpu, n, a0, a1);
        case 0x2B:
        case 0x2C: return rotate_ready_queue(cpu, n, a0);
        case 0x2F: return set_result(cpu, g_current);
        case 0x30:
        case 0x31: return refer_thread_status(cpu, a0, a1);
        case 0x32: return sleep_thread(cpu);
        case 0x3C: return setup_thread(cpu, a0, a1, a2, cpu.r[kA3].w[0]);
        case 0x3D:
        case 0x3E: return heap_service(cpu, n, a0, a1);
        case 0x40: return create_sema(cpu, a0);
        case 0x41: return delete_sema(cpu, s(a0));
        case 0x42: return signal_sema(cpu, s(a0), false);
        case 0x43: return signal_sema(cpu, s(a0), true);
        case 0x44: return wait_sema(cpu, s(a0));
        case 0x45:
        case 0x46: return poll_sema(cpu, a0);
        case 0x47:
        case 0x48: return refer_sema_status(cpu, a0, a1);
        case 0x4A: g_osd_config = ld32(a0); return set_result(cpu, 0);
        case 0x4B: st32(a0, g_osd_config); return set_result(cpu, 0);
        case 0x56:
        case 0x5B:
        case 0x60:
        case 0x61:
        case 0x62:
        case 0x64:
        case 0x68:
        case 0x6B:
        case 0x7E: return set_result(cpu, 0);
        case 0x70: return set_result(cpu, s(static_cast<u32>(hw::gs_imr())));
        case 0x71: {
            const u32 previous = static_cast<u32>(hw::gs_imr());
            hw::gs_set_imr(a0);
            return set_result(cpu, s(previous));
        }
        case 0x73:
            g_vsync_flag = a0;
            g_vsync_data = a1;
            return set_result(cpu, 0);
        case 0x74: return set_syscall(cpu, a0, a1);
        case 0x76: return set_result(cpu, sif::dma_stat(a0));
        case 0x77: return sif_set_dma(cpu, pc, a0, a1);
        case 0x78:
            // The game's SIF library calls it from its receive handler once it has taken a packet.
            if (negative) sif::packet_processed();
            return set_result(cpu, 0);
        case 0x79: sif::set_reg(a0, a1); return set_result(cpu, 0);
        case 0x7A: return set_result(cpu, s(sif::get_reg(a0)));
        case 0x7C: return set_result(cpu, a0 >= 1 && a0 <= 6 ? -1 : 0);
        case 0x7F: return set_result(cpu, s(kRamBytes));
        default: std::fprintf(stderr, "[sys] unhandled syscall 0x%02X from 0x%08X\n", n, pc); return set_result(cpu, 0);
    }
}

}  // namespace

void set_result(Cpu &cpu, s32 value) { cpu.r[kV0].sd[0] = value; }

void set_saved_result(Thread &t, s32 value) { t.context.r[kV0].sd[0] = value; }

void reschedule_now(Cpu &cpu) {
    if (g_in_handler) {
        g_reschedule = true;
        return;
    }
    reschedule(cpu);
}

void reset_services() {
    g_semas.clear();
    index_semas();
    g_intc_handlers.clear();
    g_dmac_handlers.clear();
    g_next_handler = 1;
    g_alarms.clear();
    g_pending_alarms.clear();
    g_vsync_flag = 0;
    g_vsync_data = 0;
    const u32 language = static_cast<u32>(std::strtol(os::env("PS2_LANGUAGE").c_str(), nullptr, 10)) & 0x1F;
    g_osd_config = language != 0 ? (language << 16) | kOsdLanguageBits : 0;
    if (g_options.widescreen) g_osd_config += kOsdWide;
}

void handle_syscall(Cpu &cpu, u32 pc) {
    const u32 v1 = cpu.r[kV1].w[0];
    const bool negative = static_cast<s32>(v1) < 0;
    const u32 n = negative ? 0u - v1 : v1;

    if (n < kSyscallCount) {
        const u32 replacement = ld32(kSyscallTable + 4 * n) & kAddressMask;
        if (replacement != 0 && has_code(replacement)) {
            const u32 result = run_guest(cpu, replacement, cpu.r[kA0].w[0], cpu.r[kA1].w[0], cpu.r[kA2].w[0],
                                         cpu.r[kGp].w[0], cpu.r[kA3].w[0]);
            set_result(cpu, s(result));
            if (halted()) cpu.pc |= kUnwind;
            return;
        }
    }
    trace(cpu, n, pc);
    serve(cpu, n, negative, pc);
    // Generated code goes on after a system call unless pc changed; a run that ended must stop.
    if (halted()) cpu.pc |= kUnwind;
}

}  // namespace ps2::kernel
