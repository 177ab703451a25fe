// The EE kernel's part of a machine state ("eekern") and its end-of-run dump. Threads, handlers
// and alarms travel as their raw records. A section is read completely into temporaries and
// checked before any of it replaces the kernel, so a refused section leaves the kernel as it was.
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "dispatch.hpp"
#include "kernel.hpp"
#include "ps2/memory.hpp"
#include "state.hpp"

namespace ps2::kernel {

namespace {

// Thread ids are 1..255, semaphore ids 0..255, alarm ids 1..63.
constexpr s32 kFirstThread = 1;
constexpr s32 kFirstAlarm = 1;

// Exclusive bound for the guest addresses the stack scan may read: the last whole word starts at
// 0x1FFFFFC.
constexpr u32 kRamEnd = 0x2000000;
// Return addresses the dump shows from a thread's stack: words inside the game's code area.
constexpr u32 kCodeFirst = 0x100000;
// Compared inclusively as an offset from kCodeFirst: 0x617A10 lies 0x517A10 above it and passes,
// while the next aligned word, 0x617A14, does not.
constexpr u32 kCodeSpan = 0x517A13;
constexpr u32 kStackWords = 512;

// Staging area for a load. If reading throws, it is destroyed during unwinding and the globals
// keep their old contents.
struct Section {
    std::map<s32, Thread> threads;
    std::map<s32, Semaphore> semas;
    std::vector<Handler> intc;
    std::vector<Handler> dmac;
    std::map<s32, Alarm> alarms;
    s32 current = 0;
    s32 next_handler = 1;
    u64 order = 0;
    u8 reschedule = 0;
    // Ids in firing order; run_alarms takes them from the front, so the order has to survive a
    // save and load.
    std::vector<s32> pending;
    u32 vsync_flag = 0;
    u32 vsync_data = 0;
    u32 osd_config = 0;
    u32 boot_argc = 0;
    u32 boot_argv = 0;
};

// A count read from a file must fit in what is left of it before anything is allocated for it.
void check_count(const state::Stream &s, u32 count, u64 bytes_each, const char *what) {
    // Widening to 64 bits keeps a huge count from wrapping the product to a small number that
    // would pass.
    if (static_cast<u64>(count) * bytes_each > s.available()) {
        throw std::runtime_error(
            fmt::format("the kernel section lists {} {} but the file ends before them", count, what));
    }
}

// The order and width of the fields here must match read_section exactly, so a change to one needs
// the same change in the other.
void write_section(state::Stream &s) {
    u32 count = static_cast<u32>(g_threads.size());
    s.value(count);
    for (auto &[id, t] : g_threads) {
        // The stream takes its argument by reference, to fill it when reading, and a map key is
        // const, so a copy is passed.
        s32 key = id;
        s.value(key);
        s.value(t);
    }

    count = static_cast<u32>(g_semas.size());
    s.value(count);
    for (auto &[id, sm] : g_semas) {
        s32 key = id;
        s.value(key);
        // Semaphores go field by field because the waiter list lives on the heap; a raw copy of
        // the record would store its pointers.
        s.value(sm.count);
        s.value(sm.max_count);
        s.value(sm.init_count);
        s.value(sm.attr);
        s.value(sm.option);
        s.vec(sm.waiters);
    }

    // List order is the order in which run_chain calls the handlers, so it is part of the state.
    s.vec(g_intc_handlers);
    s.vec(g_dmac_handlers);

    count = static_cast<u32>(g_alarms.size());
    s.value(count);
    for (auto &[id, a] : g_alarms) {
        s32 key = id;
        s.value(key);
        s.value(a);
    }

    u8 reschedule = g_reschedule ? 1 : 0;
    s.value(g_current);
    // Saved so that handlers added after a load get ids different from those already in the lists.
    s.value(g_next_handler);
    s.value(g_order);
    s.value(reschedule);
    s.vec(g_pending_alarms);
    s.value(g_vsync_flag);
    s.value(g_vsync_data);
    s.value(g_osd_config);
    s.value(g_boot_argc);
    s.value(g_boot_argv);
}

void read_section(state::Stream &s, Section &out) {
    u32 count = 0;
    s.value(count);
    check_count(s, count, sizeof(s32) + sizeof(Thread), "threads");
    for (u32 i = 0; i < count; ++i) {
        s32 id = 0;
        s.value(id);
        Thread t{};
        s.value(t);
        if (id < kFirstThread || id > kMaxThreads) {
            throw std::runtime_error(fmt::format("the kernel section holds a thread with id {}", id));
        }
        // Other services pass on the id inside the record, for instance to leave_semas, so it has
        // to agree with the map key.
        if (t.id != id) {
            throw std::runtime_error(fmt::format("the kernel section files thread {} under id {}", t.id, id));
        }
        out.threads[id] = t;
    }

    s.value(count);
    // The least a semaphore can take: 4 bytes of id, 20 of fields and 4 for the waiter list, 28 in
    // all. A count of 10 therefore needs at least 280 bytes left.
    check_count(s, count, sizeof(s32) + 5 * sizeof(u32) + sizeof(u32), "semaphores");
    for (u32 i = 0; i < count; ++i) {
        s32 id = 0;
        s.value(id);
        // sema() looks up ids in this range through g_sema_index, which has kMaxSemas entries.
        if (id < 0 || id >= kMaxSemas) {
            throw std::runtime_error(fmt::format("the kernel section holds a semaphore with id {}", id));
        }
        Semaphore sm{};
        s.value(sm.count);
        s.value(sm.max_count);
        s.value(sm.init_count);
        s.value(sm.attr);
        s.value(sm.option);
        s.vec(sm.waiters);
        out.semas[id] = std::move(sm);
    }

    s.vec(out.intc);
    s.vec(out.dmac);

    s.value(count);
    check_count(s, count, sizeof(s32) + sizeof(Alarm), "alarms");
    for (u32 i = 0; i < count; ++i) {
        s32 id = 0;
        s.value(id);
        Alarm a{};
        s.value(a);
        if (id < kFirstAlarm || id > kMaxAlarms) {
            throw std::runtime_error(fmt::format("the kernel section holds an alarm with id {}", id));
        }
        out.alarms[id] = a;
    }

    s.value(out.current);
    s.value(out.next_handler);
    s.value(out.order);
    s.value(out.reschedule);
    s.vec(out.pending);
    s.value(out.vsync_flag);
    s.value(out.vsync_data);
    s.value(out.osd_config);
    s.value(out.boot_argc);
    s.value(out.boot_argv);
    // Thread ids start at 1, so 0 cannot name a record and is accepted without one.
    if (out.current != 0 && out.threads.count(out.current) == 0) {
        throw std::runtime_error(fmt::format("the kernel section's current thread {} does not exist", out.current));
    }
}

// Reads a guest word from RAM through memcpy, so the address need not be aligned. The caller must
// make sure that all four bytes lie inside RAM.
u32 word_at(u32 address) {
    u32 w;
    std::memcpy(&w, g_ram + address, 4);
    return w;
}

}  // namespace

void state(state::Stream &s) {
    // A handler's registers are in the register file and the thread it interrupted is on the host
    // stack; neither can be written down. The caller tries again later.
    if (s.writing && (g_in_handler || !g_guest_calls.empty())) {
        // Thrown before the tag, so a refused save adds nothing of this section to the stream.
        throw std::runtime_error("the EE is inside an interrupt handler");
    }
    s.tag("eekern");
    if (s.writing) {
        write_section(s);
        return;
    }
    Section loaded;
    // Everything that can reject the section happens in this call; the assignments below run after
    // it has passed.
    read_section(s, loaded);
    g_threads = std::move(loaded.threads);
    g_semas = std::move(loaded.semas);
    // The index holds pointers into the map that was just replaced, so it must be rebuilt before
    // anything calls sema().
    index_semas();
    g_intc_handlers = std::move(loaded.intc);
    g_dmac_handlers = std::move(loaded.dmac);
    // This restores the records alone and schedules no event. An action from alarm_action carries
    // just the id and looks the record up when it fires.
    g_alarms = std::move(loaded.alarms);
    g_current = loaded.current;
    g_next_handler = loaded.next_handler;
    g_order = loaded.order;
    g_reschedule = loaded.reschedule != 0;
    g_pending_alarms = std::move(loaded.pending);
    g_vsync_flag = loaded.vsync_flag;
    g_vsync_data = loaded.vsync_data;
    // The loaded word replaces the one reset_services built from PS2_LANGUAGE and the widescreen
    // option.
    g_osd_config = loaded.osd_config;
    g_boot_argc = loaded.boot_argc;
    g_boot_argv = loaded.boot_argv;
}

void dump() {
    for (const auto &[id, t] : g_threads) {
        // The current thread's registers are live; any other's are in its saved context.
        const bool live = id == g_current;
        const u32 pc = live ? g_cpu.pc : t.context.pc;
        const u32 ra = live ? g_cpu.r[31].w[0] : t.context.r[31].w[0];
        const u32 sp = live ? g_cpu.r[29].w[0] : t.context.r[29].w[0];
        std::fprintf(stderr, "[thread] %d status %d prio %d wait %d/%d pc 0x%08X ra 0x%08X\n", id,
                     static_cast<int>(t.status), t.priority, static_cast<int>(t.wait_type), t.wait_id, pc, ra);
        std::fprintf(stderr, "[thread]   stack:");
        u32 address = sp;
        // Testing address < kRamEnd first keeps the unsigned subtraction from wrapping. With sp at
        // 0x1FFFFF8 the loop reads two words and stops at 0x2000000; an sp outside RAM prints an
        // empty list.
        for (u32 i = 0; i < kStackWords && address < kRamEnd && kRamEnd - address >= 4; ++i, address += 4) {
            const u32 w = word_at(address);
            // Words that pass are candidates, not a proven call chain: a stale return address or a
            // plain value that happens to equal a code address is listed too.
            if (w >= kCodeFirst && w - kCodeFirst <= kCodeSpan && w % 4 == 0 && has_code(w)) {
                std::fprintf(stderr, " %08X", w);
            }
        }
        std::fprintf(stderr, "\n");
    }
    for (const auto &[id, sm] : g_semas) {
        if (sm.waiters.empty()) continue;
        std::fprintf(stderr, "[sema] %d count %d waiters %zu\n", id, sm.count, sm.waiters.size());
    }
    for (const Handler &h : g_intc_handlers) {
        std::fprintf(stderr, "[kernel] INTC handler %d cause %u func 0x%08X arg 0x%08X\n", h.id, h.cause, h.func,
                     h.arg);
    }
    for (const Handler &h : g_dmac_handlers) {
        std::fprintf(stderr, "[kernel] DMAC handler %d channel %u func 0x%08X arg 0x%08X\n", h.id, h.cause, h.func,
                     h.arg);
    }
    // An alarm that is due but still queued is listed as well, since run_alarms removes the record
    // just before calling the handler.
    for (const auto &[id, a] : g_alarms) {
        std::fprintf(stderr, "[kernel] alarm %d handler 0x%08X arg 0x%08X due at cycle %llu\n", id, a.handler, a.arg,
                     static_cast<unsigned long long>(a.when));
    }
}

}  // namespace ps2::kernel
