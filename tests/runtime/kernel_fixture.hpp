// A fresh machine with the main thread running, and system calls made the way generated code
// makes them: v1 and a0..a3 set, pc at the next instruction, then ps2::syscall.
#pragma once

#include <cstring>

#include "clock.hpp"
#include "hw.hpp"
#include "kernel.hpp"
#include "kernel_units.hpp"
#include "ps2/generated.hpp"
#include "ps2/memory.hpp"

namespace kfix {

using namespace ps2;

// Where the test's system calls are made from.
inline constexpr u32 kAt = 0x00200400;
inline constexpr u32 kMainGp = 0x00380000;

inline void put32(u32 address, u32 value) { std::memcpy(g_ram + address, &value, 4); }
inline u32 get32(u32 address) {
    u32 v;
    std::memcpy(&v, g_ram + address, 4);
    return v;
}

// Boots the kernel with thread 1 (priority 0) running and the hand-written units registered.
inline void machine() {
    g_base = 0;
    g_given = 0;
    g_events.clear();
    hw::reset();
    kernel::reset();
    kunits::install();
    kernel::start_main_thread(kunits::kMain, kMainGp, 0, 0);
    set_budget(g_cpu, kMaxSlice);
}

// One system call; its v0 as a 32-bit value, as the calling thread finds it when it runs again
// (the call may have switched to another thread).
inline s32 sys(s32 number, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
    const s32 caller = kernel::g_current;
    g_cpu.r[3].sd[0] = number;
    set32(g_cpu.r[4], a0);
    set32(g_cpu.r[5], a1);
    set32(g_cpu.r[6], a2);
    set32(g_cpu.r[7], a3);
    g_cpu.pc = kAt + 4;
    syscall(g_cpu, kAt);
    const auto it = kernel::g_threads.find(caller);
    if (caller != kernel::g_current && it != kernel::g_threads.end()) {
        return static_cast<s32>(it->second.context.r[2].w[0]);
    }
    return static_cast<s32>(g_cpu.r[2].w[0]);
}

// CreateThread through the system call, from a parameter block of its own; the new id.
inline s32 create(u32 entry, s32 priority, u32 stack = 0x00340000) {
    static u32 params = 0x00301000;
    const u32 words[9] = {0, entry, stack, 0x1000, 0x00390000, static_cast<u32>(priority), 0, 0x11, 0x22};
    std::memcpy(g_ram + params, words, sizeof words);
    const s32 id = sys(0x20, params);
    params += 0x40;
    return id;
}

// A semaphore with this initial count; its id.
inline s32 create_sema(s32 initial, s32 maximum = 10) {
    static u32 params = 0x00302000;
    const u32 words[6] = {0, static_cast<u32>(maximum), static_cast<u32>(initial), 0, 0x33, 0x44};
    std::memcpy(g_ram + params, words, sizeof words);
    const s32 id = sys(0x40, params);
    params += 0x20;
    return id;
}

inline kernel::Thread &thread(s32 id) { return kernel::g_threads.at(id); }
// The v0 a thread will see when it runs again.
inline s32 saved_v0(s32 id) { return static_cast<s32>(thread(id).context.r[2].w[0]); }

}  // namespace kfix
