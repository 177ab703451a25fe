// The IOP tests' harness, in two forms.
//
// A bare machine, without threads: a test clears the IOP, loads a binary built by
// kestrel_iop_program into RAM and calls a function at a symbol's address with ra at a built-in
// return stub. Symbols come from the binary's nm list (recomp/guest_files.hpp).
//
// A booted IOP: the full reset with the kernel boot, IRX modules of build/guest/iop linked or
// loaded and started, threads spawned at the symbols of a loaded binary, built-in functions behind
// kernel stubs, and the IOP run through ps2::iop::run for a number of IOP cycles, its stderr
// captured.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "iop/cpu.hpp"
#include "iop/kernel.hpp"
#include "recomp/guest_files.hpp"

namespace iop_test {

using ps2::s32;
using ps2::s64;
using ps2::u32;
using ps2::u64;
using ps2::u8;

inline constexpr u32 kLoadBase = 0x00100000;
inline constexpr u32 kStackTop = 0x001F0000;

// Zeroes IOP RAM and the register file, empties the kernel's tables and memory, resets the
// hardware and makes the return stub (trap id 0, at 0x1000).
void clear();
// Copies build/guest/iop/NAME.bin to kLoadBase, keeps the allocator off its bytes and answers its
// symbols.
std::vector<guest::Symbol> load(const std::string &name);
u32 address_of(const std::vector<guest::Symbol> &symbols, const std::string &name);

// The address that ends a call when the code returns to it.
u32 return_stub();

struct Outcome {
    bool returned = false;  // reached the return stub
    bool stopped = false;   // a switch was requested without a return: a fault
    u64 instructions = 0;
};
// Enters `entry` with a0-a3 from `args` (the other registers as the test left them in g_cpu),
// sp at kStackTop and ra at the return stub, and runs until the code returns, faults or has run
// `limit` instructions.
Outcome call(u32 entry, std::initializer_list<u32> args = {}, u64 limit = 200'000'000);

// --- A booted IOP ---------------------------------------------------------------------------------

// The full IOP reset (hardware, then the kernel boot with its stubs and installers); the run
// observer off and the nested-call allowance back to its default.
void boot();
// Runs the IOP for this many IOP cycles through ps2::iop::run (8 EE cycles each).
void run(u64 iop_cycles);
// run() with stderr captured: what it printed.
std::string run_captured(u64 iop_cycles);
// What f prints to stderr.
std::string captured(const std::function<void()> &f);

// A built-in function behind a 16-byte stub in the kernel area: guest code that calls (or a
// thread or handler that enters) the answer runs fn and goes on at its ra.
u32 builtin(ps2::iop::HleFn fn);
// A thread made and started at entry with a0 and a1 (a 2 KiB stack, no gp); its id.
s32 spawn(u32 entry, s32 priority, u32 a0 = 0, u32 a1 = 0);

u32 word(u32 address);
void put_word(u32 address, u32 value);
// The zero-terminated text at an IOP address.
std::string text(u32 address);
// Writes the text and its terminating zero at an IOP address.
void put_text(u32 address, const std::string &t);

// The bytes of build/guest/iop/NAME.irx.
std::vector<u8> irx(const std::string &name);
// A module of build/guest/iop: its id (-1 when refused), where it lies and its symbols, whose
// addresses are offsets from its start.
struct Module {
    s32 id = -1;
    u32 base = 0;
    std::vector<guest::Symbol> symbols;
    // The absolute address of a symbol.
    u32 at(const std::string &name) const;
};
// Links NAME.irx under `path` (an image in memory comes as "buffer") without starting it.
Module link_irx(const std::string &name, const std::string &path = "buffer");
// Links and starts NAME.irx with the argument bytes; `done` gets the start result.
Module load_irx(const std::string &name, const std::string &args = {}, ps2::iop::ModuleDone done = {});

// --- The system libraries ---------------------------------------------------------------------------

// The trap id of a library export (registered by the boot's installers).
u32 export_id(const char *library, u32 number);
// Calls a library export on `cpu` as guest code would (a0-a3 from args) and answers its v0.
s32 call_export(ps2::iop::Cpu &cpu, const char *library, u32 number, std::initializer_list<u32> args = {});
// The same on the live register file, from the host: no thread runs the call unless one is current.
s32 call_export(const char *library, u32 number, std::initializer_list<u32> args = {});

// A thread that runs host steps, one each time it enters its stub: the v0 its previous step left
// (the export's result, or the value its wait ended with) goes to `results`, then the next step
// runs on its live registers. Each entry is one trap, one IOP cycle. After the last step the thread
// exits through the exit stub.
struct Script {
    std::vector<ps2::iop::HleFn> steps;
    std::vector<s32> results;
    std::size_t next = 0;
    u32 stub = 0;
    s32 id = 0;
};
// A step that calls a library export.
ps2::iop::HleFn step(const char *library, u32 number, std::initializer_list<u32> args = {});
// Makes and starts the script's thread (its entry is the stub, a 2 KiB stack); its id.
s32 spawn_script(Script &script, s32 priority);

// A test on a booted IOP with the loops of tests/runtime/iop/guest/loops.S loaded: threads and
// nested calls enter them at at("spin"), at("count_to")...
class WithLoops : public ::testing::Test {
protected:
    void SetUp() override {
        boot();
        loops = load("iop_loops");
    }
    u32 at(const char *name) const { return address_of(loops, name); }
    std::vector<guest::Symbol> loops;
};

// WithLoops, with script threads and a log that their steps write letters into.
class WithScripts : public WithLoops {
protected:
    Script &script(std::vector<ps2::iop::HleFn> steps, s32 priority = 10) {
        Script &s = scripts.emplace_back();
        s.steps = std::move(steps);
        spawn_script(s, priority);
        return s;
    }
    // A step that adds a letter to the log.
    ps2::iop::HleFn note(char letter) {
        return [this, letter](ps2::iop::Cpu &) { log += letter; };
    }
    std::deque<Script> scripts;
    std::string log;
};

}  // namespace iop_test
