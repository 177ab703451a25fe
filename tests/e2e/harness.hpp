// End-to-end runs of translated guest code: a test program is linked with the code units that
// kestrel-aot made of its guest program (kestrel_e2e_test in e2e.cmake). The harness puts the
// program's segments into guest RAM, registers the units and calls guest functions through the
// real dispatcher, the way the runtime calls a guest handler: with ra at the host-return address,
// until pc comes back there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "ps2/cpu.hpp"

namespace e2e {

// Loads the ELF's segments into guest RAM, reads its symbols (the functions of the ELF, and every
// symbol of the .nm list that the guest build writes beside it) and registers the translated
// units. False, with the reason in `error`, when the file cannot be used.
bool load(const std::string &elf, std::string *error = nullptr);
#if defined(KESTREL_E2E_ELF)
// The guest program this test was built with.
inline bool load_program(std::string *error = nullptr) { return load(KESTREL_E2E_ELF, error); }
#endif

// A symbol's address; 0 when the program has none by that name.
std::uint32_t symbol(const std::string &name);

// How a guest call ended.
struct Outcome {
    bool returned = false;         // pc came back to the host-return address
    std::uint64_t dispatches = 0;  // entries through the dispatcher, the first one included
    std::string halt;              // the halt reason when the run was halted
};

// Calls the guest function at `address`: a0-a3 from `args` (sign-extended 32-bit values), sp at
// kStack, ra at 0x1000; every other register keeps what the test put there. Dispatches until pc
// is 0x1000 again or the run has been halted (or the guest went to the idle address, which
// nothing here would leave); a run that unwinds (preemption, the call depth limit) resumes
// through the dispatcher.
Outcome call(std::uint32_t address, std::initializer_list<std::uint32_t> args = {});
// The same by symbol; a symbol the program lacks ends the run at once with halt set.
Outcome call(const std::string &name, std::initializer_list<std::uint32_t> args = {});

inline constexpr std::uint32_t kStack = 0x01F00000;

// The register file the guest runs on.
ps2::Cpu &cpu();
// Guest RAM words, for memory checks.
std::uint32_t word(std::uint32_t address);
void set_word(std::uint32_t address, std::uint32_t value);

// Runs `body` on a thread of its own with a stack of `stack_bytes` and waits for it. False when
// no such thread could be started.
bool on_thread(std::size_t stack_bytes, const std::function<void()> &body);

}  // namespace e2e
