/*
 * Puts a guest program into emulated RAM, then runs its functions one at a time on the runtime's
 * own register file. load() fills guest RAM and a name-to-address table; symbol() and call() by
 * name look names up there, so load() has to succeed first. Registers and RAM are process-wide and
 * are not reset between calls, so each call starts from whatever the last one or the test left
 * behind.
 */
#include "e2e/harness.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>

#include "clock.hpp"
#include "ps2/generated.hpp"
#include "recomp/elf.hpp"
#include "system.hpp"

// Defined by the table file of the program's translated units.
void register_generated_code();

namespace e2e {

namespace {

// Filled with emplace only, so the first address given for a name stays and loading the same
// program again changes nothing.
std::map<std::string, std::uint32_t> g_symbols;

// "address [size] type name" lines of nm -S.
void read_nm(const std::string &path) {
    // The last field is the name, so lines with or without a size both work: "00100000 00000020 T
    // foo" gives foo at 0x100000. An undefined symbol's line starts with "U", which stoul rejects,
    // and is skipped. A file that cannot be opened adds nothing.
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        std::string address, name, field;
        fields >> address;
        while (fields >> field) name = field;
        if (address.empty() || name.empty()) continue;
        try {
            g_symbols.emplace(name, static_cast<std::uint32_t>(std::stoul(address, nullptr, 16)));
        } catch (const std::exception &) {
        }
    }
}

}  // namespace

bool load(const std::string &elf, std::string *error) {
    recomp::Image image;
    try {
        image = recomp::Image::load(elf);
    } catch (const std::exception &e) {
        if (error) *error = e.what();
        return false;
    }
    for (const recomp::Segment &s : image.segments) {
        const std::uint32_t at = ps2::physical(s.vaddr);
        // Testing the start first keeps the subtraction from wrapping below zero.
        if (at >= ps2::kRamSize || s.bytes.size() > ps2::kRamSize - at) {
            if (error) *error = "a segment lies outside guest RAM";
            return false;
        }
        std::copy(s.bytes.begin(), s.bytes.end(), ps2::g_ram + at);
    }
    for (const auto &[address, name] : image.functions) g_symbols.emplace(name, address);
    if (elf.size() > 4 && elf.ends_with(".elf")) read_nm(elf.substr(0, elf.size() - 4) + ".nm");
    register_generated_code();
    return true;
}

std::uint32_t symbol(const std::string &name) {
    const auto found = g_symbols.find(name);
    return found == g_symbols.end() ? 0 : found->second;
}

ps2::Cpu &cpu() { return ps2::g_cpu; }

std::uint32_t word(std::uint32_t address) { return ps2::ld32(address); }

void set_word(std::uint32_t address, std::uint32_t value) { ps2::st32(address, value); }

Outcome call(std::uint32_t address, std::initializer_list<std::uint32_t> args) {
    ps2::Cpu &c = ps2::g_cpu;
    int n = 4;
    for (std::uint32_t a : args) ps2::set32(c.r[n++], a);
    ps2::set32(c.r[29], kStack);
    ps2::set32(c.r[31], ps2::kHostReturnPc);
    c.pc = address;
    Outcome outcome;
    while (!ps2::halted()) {
        // An unwound run can leave kUnwind set in pc; with it still there, neither comparison
        // below would match.
        c.pc &= ~ps2::kUnwind;
        if (c.pc == ps2::kHostReturnPc) {
            outcome.returned = true;
            break;
        }
        // The dispatcher runs nothing at the idle address; waiting for a return would never end.
        if (c.pc == ps2::kIdlePc) {
            outcome.halt = "the guest went to the idle address";
            return outcome;
        }
        if (c.budget <= 0) ps2::start_slice(c);
        ++outcome.dispatches;
        ps2::dispatch(c, 0, 0);
    }
    // A run halted before its first dispatch also ends here, with zero dispatches and returned
    // still false.
    if (ps2::halted()) outcome.halt = ps2::halt_reason();
    return outcome;
}

Outcome call(const std::string &name, std::initializer_list<std::uint32_t> args) {
    const std::uint32_t address = symbol(name);
    // Zero stands for "not found", so a symbol really at address 0 counts as missing too.
    if (address == 0) {
        Outcome outcome;
        outcome.halt = "the program has no symbol " + name;
        return outcome;
    }
    return call(address, args);
}

bool on_thread(std::size_t stack_bytes, const std::function<void()> &body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto start = [](void *p) -> void * {
        (*static_cast<const std::function<void()> *>(p))();
        return nullptr;
    };
    // The thread gets a pointer to the caller's function object, not a copy; the join below keeps
    // that object alive until the body is done.
    const int started = pthread_create(&thread, &attr, start, const_cast<std::function<void()> *>(&body));
    pthread_attr_destroy(&attr);
    if (started != 0) return false;
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace e2e
