// The IOP as its callers outside the IOP see it: the full reset at machine boot, the reboot that
// the EE asks for over SIF, the end-of-run dump, the trace switches, and the
// "iop" state section with the kernel's own "iopkern" section inside it. The kernel boot decides
// the order in which the kernel's stubs and built-in libraries come into being, and with it every
// trap id.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "sio2.hpp"
#include "spu2.hpp"
#include "state.hpp"

namespace ps2::iop {

namespace kernel {

namespace {

// Bytes of one thread in "iopkern": its key and the record.
constexpr u64 kThreadBytes = 4 + 4 * 4 + 6 * 4 + 3 * 4 + 8 + sizeof(Cpu) + 6 * 4 + 1;
constexpr u64 kModuleBytesAtLeast = 4 + 4 + 4 + 4 * 4;
constexpr u64 kLibraryBytesAtLeast = 4 + 4;
constexpr u64 kEventBytes = 8 + 8 + 4 + 4 * 4;

[[noreturn]] void damaged(const std::string &what) { throw std::runtime_error("IOP state: " + what); }

// A count read from a state must fit in what is left of it before anything is made for it.
void check_fits(const state::Stream &s, u32 count, u64 bytes_each, const char *what) {
    if (!s.writing && count * bytes_each > s.available())
        damaged(std::to_string(count) + " " + what + " do not fit in the data left");
}

void text(state::Stream &s, std::string &t) {
    u32 length = static_cast<u32>(t.size());
    s.value(length);
    if (!s.writing) {
        check_fits(s, length, 1, "name bytes");
        t.assign(length, '\0');
    }
    if (length != 0) s.bytes(t.data(), length);
}

void thread_record(state::Stream &s, Thread &t) {
    s.value(t.id);
    s.value(t.status);
    s.value(t.priority);
    s.value(t.init_priority);
    s.value(t.entry);
    s.value(t.stack);
    s.value(t.stack_size);
    s.value(t.gp);
    s.value(t.attr);
    s.value(t.option);
    s.value(t.wakeups);
    s.value(t.wait_kind);
    s.value(t.wait_value);
    s.value(t.ready_order);
    s.value(t.regs);
    s.value(t.rpc_queue);
    s.value(t.rpc_request);
    s.value(t.ef_bits);
    s.value(t.ef_mode);
    s.value(t.ef_result);
    s.value(t.mbx_result);
    s.flag(t.int_suspended);
}

void threads_state(state::Stream &s) {
    u32 count = static_cast<u32>(g_threads.size());
    s.value(count);
    if (s.writing) {
        for (auto &[id, t] : g_threads) {
            s32 key = id;
            s.value(key);
            thread_record(s, t);
        }
        return;
    }
    check_fits(s, count, kThreadBytes, "threads");
    g_threads.clear();
    for (u32 i = 0; i < count; ++i) {
        s32 key = 0;
        s.value(key);
        Thread &t = g_threads[key];
        t = Thread{};
        t.status = kDormant;
        thread_record(s, t);
    }
}

void module_record(state::Stream &s, s32 &key, Module &m) {
    s.value(key);
    s.value(m.id);
    text(s, m.name);
    s.value(m.base);
    s.value(m.size);
    s.value(m.entry);
    s.value(m.gp);
}

void modules_state(state::Stream &s) {
    u32 count = static_cast<u32>(g_modules.size());
    s.value(count);
    if (s.writing) {
        for (auto &[id, m] : g_modules) {
            s32 key = id;
            module_record(s, key, m);
        }
        return;
    }
    check_fits(s, count, kModuleBytesAtLeast, "modules");
    g_modules.clear();
    g_module_paths.clear();  // they named the modules of this boot
    for (u32 i = 0; i < count; ++i) {
        s32 key = 0;
        Module m{};
        module_record(s, key, m);
        g_modules[key] = std::move(m);
    }
}

void libraries_state(state::Stream &s) {
    u32 count = static_cast<u32>(g_libraries.size());
    s.value(count);
    if (s.writing) {
        for (auto &[name, table] : g_libraries) {
            std::string n = name;
            u32 t = table;
            text(s, n);
            s.value(t);
        }
        return;
    }
    check_fits(s, count, kLibraryBytesAtLeast, "libraries");
    g_libraries.clear();
    for (u32 i = 0; i < count; ++i) {
        std::string name;
        u32 table = 0;
        text(s, name);
        s.value(table);
        g_libraries[name] = table;
    }
}

void events_state(state::Stream &s) {
    if (s.writing) {
        const std::vector<Event> in_order = events_in_order();
        u32 count = static_cast<u32>(in_order.size());
        s.value(count);
        for (Event e : in_order) {
            s.value(e.time);
            s.value(e.seq);
            s.value(e.job.kind);
            s.bytes(e.job.args, sizeof e.job.args);
        }
        return;
    }
    u32 count = 0;
    s.value(count);
    check_fits(s, count, kEventBytes, "timed jobs");
    g_events.clear();
    for (u32 i = 0; i < count; ++i) {
        Event e{};
        s.value(e.time);
        s.value(e.seq);
        s.value(e.job.kind);
        s.bytes(e.job.args, sizeof e.job.args);
        if (e.job.kind == 0 || e.job.kind >= kJobKinds || g_jobs[e.job.kind] == nullptr)
            damaged("a timed job of kind " + std::to_string(e.job.kind) + " has no function");
        requeue(e);
    }
}

}  // namespace

void boot() {
    g_hle.clear();
    g_hle_ids.clear();
    g_hle_stubs.clear();
    g_hle_versions.clear();
    g_libraries.clear();
    g_modules.clear();
    g_module_paths.clear();
    g_threads.clear();
    g_used.clear();
    g_events.clear();

    g_current = 0;
    g_next_module = 1;
    g_next_thread = 1;
    g_kernel_top = kKernelAreaStart;
    g_target = 0;
    g_now = 0;
    g_suspended = false;
    g_switch = false;
    g_nesting = 0;
    g_interrupts.clear();
    g_cpu = Cpu{};

    // Trap ids 0 and 1, at 0x1000 and 0x1010.
    g_return_stub = hle_stub(nested_return);
    g_exit_stub = hle_stub(thread_exit);

    install_libraries();
    install_io();
    install_cdvd();
    install_sif();
}

void kernel_state(state::Stream &s) {
    s.tag("iopkern");
    if (s.writing) {
        if (g_nesting > 0) throw std::runtime_error("the IOP is inside a guest call");
        for (const auto &[id, t] : g_threads)
            if (t.on_exit) throw std::runtime_error("an IOP module is still starting");
    }
    threads_state(s);
    modules_state(s);
    libraries_state(s);
    s.map(g_used);
    s.map(g_interrupts, [](state::Stream &st, Interrupt &i) {
        st.value(i.handler);
        st.value(i.arg);
        st.value(i.mode);
    });
    events_state(s);
    s.value(g_current);
    s.value(g_next_thread);
    s.value(g_next_module);
    s.value(g_order);
    s.flag(g_switch);
    s.value(g_kernel_top);
    s.value(g_event_seq);
    s.value(g_now);
    s.value(g_target);
    s.value(g_ee_remainder);
    s.flag(g_suspended);
    s.flag(g_nested_done);
    s.value(g_return_stub);
    s.value(g_exit_stub);
    // The built-in registry is this boot's, not the saved one's: trap words in guest memory are
    // brought in line with the current ids.
    if (!s.writing) refresh_traps();
}

}  // namespace kernel

void reset() {
    hw::reset();
    kernel::boot();
}

void soft_reset() {
    // The clock keeps running, so that what the EE expects of IOP time stays valid.
    const u64 now = kernel::g_now;
    const u64 target = kernel::g_target;
    hw::soft_reset();
    kernel::boot();
    kernel::g_now = now;
    kernel::g_target = target;
}

void set_trace(bool modules, bool builtin_calls) {
    kernel::g_trace_modules = modules;
    kernel::g_trace_hle = builtin_calls;
}

void dump() {
    // The last text of the run, even without its newline.
    kernel::console_end();
    for (const auto &[id, m] : kernel::g_modules)
        std::fprintf(stderr, "[iop] module %d %s at 0x%08X\n", id, m.name.c_str(), m.base);
    for (const auto &[id, t] : kernel::g_threads) {
        const u32 pc = id == kernel::g_current ? g_cpu.pc : t.regs.pc;
        std::fprintf(stderr, "[iop] thread %d status %u prio %d wait %u/%d pc 0x%08X\n", id, t.status, t.priority,
                     static_cast<u32>(t.wait_kind), t.wait_value, pc);
    }
}

void state(state::Stream &s) {
    s.tag("iop");
    s.value(g_cpu);
    s.bytes(g_ram, kRamBytes);
    kernel::kernel_state(s);
    kernel::libs_state(s);
    kernel::cdvd_state(s);
    kernel::cdvdfsv_state(s);
    hw::state(s);
    sio2::state(s);
    spu2::state(s);
    io::state(s);
}

}  // namespace ps2::iop
