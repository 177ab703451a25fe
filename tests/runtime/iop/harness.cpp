/*
 * Sets up the emulated IOP for tests, puts guest code into its RAM and runs it, either by
 * executing the CPU directly or by running the whole IOP with its threads. Both ways work on the
 * runtime's global CPU, RAM and kernel tables, so what one test leaves behind stands until the
 * next reset. A direct call needs clear() first, because only that makes the return stub whose
 * address goes into ra. Host code joins in through kernel stubs: the return stub, the built-ins
 * and the scripted threads are all host functions that guest control flow enters.
 */
#include "runtime/iop/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"

namespace iop_test {

namespace {

namespace kernel = ps2::iop::kernel;

// Set by the return stub's function and cleared at the start of each call(), which uses it to tell
// a return from any other switch request.
bool g_returned = false;
u32 g_return_stub = 0;

std::vector<u8> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string iop_file(const std::string &name) { return std::string(KESTREL_GUEST_DIR "/iop/") + name; }

// The id must come from a finished link or load, since the base is looked up in the kernel's
// module table. An id without an entry, such as -1 for a refused module, leaves base at 0, and
// at() then answers bare offsets.
Module placed(const std::string &name, s32 id) {
    Module m;
    m.id = id;
    m.symbols = guest::symbols("iop/" + name);
    const auto it = kernel::g_modules.find(id);
    if (it != kernel::g_modules.end()) m.base = it->second.base;
    return m;
}

}  // namespace

void clear() {
    std::memset(ps2::iop::g_ram, 0, ps2::iop::kRamBytes);
    ps2::iop::g_cpu = {};
    kernel::g_current = 0;
    kernel::g_switch = false;
    kernel::g_nesting = 0;
    kernel::g_nested_done = false;
    kernel::g_trace_modules = false;
    kernel::g_trace_hle = false;
    kernel::g_now = 0;
    kernel::g_target = 0;
    kernel::g_events.clear();
    kernel::g_threads.clear();
    kernel::g_modules.clear();
    kernel::g_interrupts.clear();
    kernel::g_suspended = false;
    kernel::g_hle.clear();
    kernel::g_hle_ids.clear();
    kernel::g_hle_versions.clear();
    kernel::g_libraries.clear();
    kernel::g_hle_stubs.clear();
    kernel::g_used.clear();
    kernel::g_kernel_top = kernel::kKernelAreaStart;
    ps2::iop::hw::reset();
    // Made last, because the emptied registry and the rewound kernel area give it the first id and
    // the first address. Its reschedule() makes execute() end the slice, so call() notices the
    // return at once.
    g_return_stub = kernel::hle_stub([](ps2::iop::Cpu &) {
        g_returned = true;
        kernel::reschedule();
    });
}

std::vector<guest::Symbol> load(const std::string &name) {
    const std::string path = iop_file(name + ".bin");
    const std::vector<u8> bytes = file_bytes(path);
    if (bytes.size() > ps2::iop::kRamBytes - kLoadBase) throw std::runtime_error(path + " does not fit");
    std::memcpy(ps2::iop::g_ram + kLoadBase, bytes.data(), bytes.size());
    // Reserves the bytes once: a repeated load finds a block already starting at kLoadBase, and an
    // empty binary needs none.
    if (!kernel::g_used.contains(kLoadBase) && !bytes.empty())
        kernel::alloc(static_cast<u32>(bytes.size()), 2, kLoadBase);
    return guest::symbols("iop/" + name);
}

u32 address_of(const std::vector<guest::Symbol> &symbols, const std::string &name) {
    return guest::symbol(symbols, name).address;
}

u32 return_stub() { return g_return_stub; }

Outcome call(u32 entry, std::initializer_list<u32> args, u64 limit) {
    ps2::iop::Cpu &c = ps2::iop::g_cpu;
    int reg = ps2::iop::kA0;
    // Arguments fill consecutive registers from a0 with no count check, so a fifth would land in
    // t0 and not on the stack.
    for (u32 a : args) c.r[reg++] = a;
    c.r[ps2::iop::kSp] = kStackTop;
    c.r[ps2::iop::kRa] = g_return_stub;
    c.pc = entry;
    // npc is the instruction after pc, kept apart for branch delay slots; a stale value would send
    // execution elsewhere after the first instruction.
    c.npc = entry + 4;
    g_returned = false;
    Outcome out;
    while (out.instructions < limit) {
        // Slices hold at most 1,048,576 instructions. The default limit of 200,000,000 allows 190
        // full slices and a last one of 770,560.
        const s64 slice = static_cast<s64>(std::min<u64>(limit - out.instructions, 1u << 20));
        s64 budget = slice;
        ps2::iop::execute(c, budget);
        // A trap can push the budget below zero, so it is clamped: a slice of 1 that ends at -1
        // counts as 1 instruction, not 2.
        out.instructions += static_cast<u64>(slice - std::max<s64>(budget, 0));
        // Taken and cleared together, so that a request from this call does not stop the next one.
        const bool switched = kernel::g_switch;
        kernel::g_switch = false;
        // Tested before the switch, because the return stub requests a switch too and a normal
        // return would otherwise count as stopped.
        if (g_returned) {
            out.returned = true;
            break;
        }
        if (switched) {
            out.stopped = true;
            break;
        }
    }
    return out;
}

void boot() {
    ps2::iop::set_trace(false, false);
    ps2::iop::reset();
    ps2::iop::g_run_observer = nullptr;
    kernel::g_guest_call_allowance = kernel::kGuestCallAllowance;
}

void run(u64 iop_cycles) { ps2::iop::run(8 * iop_cycles); }

std::string run_captured(u64 iop_cycles) {
    testing::internal::CaptureStderr();
    run(iop_cycles);
    return testing::internal::GetCapturedStderr();
}

// f must not capture stderr itself, for example through run_captured(): gtest allows one stderr
// capture at a time.
std::string captured(const std::function<void()> &f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

u32 builtin(ps2::iop::HleFn fn) { return kernel::hle_stub(std::move(fn)); }

s32 spawn(u32 entry, s32 priority, u32 a0, u32 a1) {
    const s32 id = kernel::create_thread(entry, 0x800, priority, 0, 0, 0);
    if (id == 0) throw std::runtime_error("no stack for a test thread");
    kernel::start_thread(id, a0, a1);
    return id;
}

u32 word(u32 address) { return ps2::iop::read32(address); }
void put_word(u32 address, u32 value) { ps2::iop::write32(address, value); }

std::string text(u32 address) {
    std::string t;
    // Without a terminator, reading ends after 4096 characters and those are the answer.
    for (u32 a = address; t.size() < 4096; ++a) {
        const char c = static_cast<char>(ps2::iop::read8(a));
        if (c == 0) break;
        t.push_back(c);
    }
    return t;
}

void put_text(u32 address, const std::string &t) {
    for (std::size_t i = 0; i <= t.size(); ++i)
        ps2::iop::write8(address + static_cast<u32>(i), i < t.size() ? static_cast<u8>(t[i]) : 0);
}

u32 export_id(const char *library, u32 number) {
    const auto it = kernel::g_hle_ids.find({library, number});
    if (it == kernel::g_hle_ids.end())
        throw std::runtime_error(std::string("no export ") + library + " #" + std::to_string(number));
    return it->second;
}

s32 call_export(ps2::iop::Cpu &cpu, const char *library, u32 number, std::initializer_list<u32> args) {
    int reg = ps2::iop::kA0;
    for (u32 a : args) cpu.r[reg++] = a;
    ps2::iop::call_hle(cpu, export_id(library, number));
    return static_cast<s32>(cpu.r[ps2::iop::kV0]);
}

s32 call_export(const char *library, u32 number, std::initializer_list<u32> args) {
    return call_export(ps2::iop::g_cpu, library, number, args);
}

ps2::iop::HleFn step(const char *library, u32 number, std::initializer_list<u32> args) {
    // The arguments are copied into a vector because an initializer_list's array does not outlive
    // the call. The library name is kept as a pointer, so it must live as long as the step. The
    // export is looked up when the step runs, so a missing one throws then and not here.
    return [library, number, values = std::vector<u32>(args)](ps2::iop::Cpu &c) {
        int reg = ps2::iop::kA0;
        for (u32 a : values) c.r[reg++] = a;
        ps2::iop::call_hle(c, export_id(library, number));
    };
}

s32 spawn_script(Script &script, s32 priority) {
    // The stub keeps this pointer, so the Script must stay at its address while the thread can
    // run; WithScripts holds its scripts in a deque, which does not move them as it grows.
    Script *s = &script;
    script.stub = kernel::hle_stub([s](ps2::iop::Cpu &c) {
        // The first entry has no earlier step to record. With two steps the stub is entered three
        // times: it runs the first, then records its v0 and runs the second, then records that v0
        // and exits, leaving two results.
        if (s->next > 0) s->results.push_back(static_cast<s32>(c.r[ps2::iop::kV0]));
        if (s->next == s->steps.size()) {
            kernel::thread_exit(c);
            return;
        }
        // Back to the stub when the step returns, or when the wait it begins ends.
        c.pc = s->stub;
        c.npc = s->stub + 4;
        // next moves on before the step's body runs, so the entry that follows finds the next step
        // and records this one's v0.
        s->steps[s->next++](c);
    });
    script.id = kernel::create_thread(script.stub, 0x800, priority, 0, 0, 0);
    if (script.id == 0) throw std::runtime_error("no stack for a script thread");
    kernel::start_thread(script.id, 0, 0);
    return script.id;
}

std::vector<u8> irx(const std::string &name) { return file_bytes(iop_file(name + ".irx")); }

u32 Module::at(const std::string &name) const { return base + guest::symbol(symbols, name).address; }

Module link_irx(const std::string &name, const std::string &path) {
    const std::vector<u8> image = irx(name);
    return placed(name, ps2::iop::link_module(image, path));
}

Module load_irx(const std::string &name, const std::string &args, ps2::iop::ModuleDone done) {
    const std::vector<u8> image = irx(name);
    return placed(name, ps2::iop::load_module_buffer(image, "buffer", args, std::move(done)));
}

}  // namespace iop_test
