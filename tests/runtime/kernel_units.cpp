#include "kernel_units.hpp"

#include <cstring>

#include "kernel.hpp"

namespace kunits {

using namespace ps2;

std::vector<Seen> g_seen;
std::function<void()> g_handler_hook;

namespace {

enum : int { v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, s0 = 16, s1 = 17, gp = 28, sp = 29, ra = 31 };

// The generator's text for a SYSCALL at `at`: the charge so far, pc at the next instruction, the
// kernel, and a return when the kernel moved pc (a switch, or the unwind bit).
#define SYSCALL(at, charge)               \
    c.budget -= (charge);                 \
    c.pc = (at) + 4u;                     \
    syscall(c, (at));                     \
    if (c.pc != (at) + 4u) [[unlikely]] { \
        return;                           \
    }

bool budget_test(Cpu &c) { return c.budget < 0 && preempt(c); }

// 00200000  lui   a0, 0x0030                 CreateSema(kSemaParams)
// 00200004  li    v1, 0x40
// 00200008  syscall
// 0020000C  sw    v0, 0x80(a0)               kSemaId
// 00200010  move  s0, v0
// 00200014  addiu a0, a0, 0x40               CreateThread(kWorkerParams)
// 00200018  li    v1, 0x20
// 0020001C  syscall
// 00200020  lui   t0, 0x0030
// 00200024  sw    v0, 0x84(t0)               kWorkerId
// 00200028  move  a0, v0                     StartThread(worker, sema id)
// 0020002C  move  a1, s0
// 00200030  li    v1, 0x22
// 00200034  syscall
// 00200038  li    a0, 2                      AddIntcHandler(2, kHandler, -1, sema id)
// 0020003C  lui   a1, 0x0020
// 00200040  ori   a1, a1, 0x0200
// 00200044  li    a2, -1
// 00200048  move  a3, s0
// 0020004C  li    v1, 0x10
// 00200050  syscall
// 00200054  lui   t0, 0x0030
// 00200058  sw    v0, 0x88(t0)               kHandlerId
// 0020005C  li    a0, 2                      EnableIntc(2)
// 00200060  li    v1, 0x14
// 00200064  syscall
// 00200068  li    v1, 0x32                   SleepThread, for ever
// 0020006C  syscall
// 00200070  b     0x00200068
// 00200074  nop
void unit_main(Cpu &c, u32 entry, u32) {
    switch (entry) {
        case 1u: goto L_00200000;
        case 2u: goto L_0020000C;
        case 3u: goto L_00200020;
        case 4u: goto L_00200038;
        case 5u: goto L_00200054;
        case 6u: goto L_00200068;
        case 7u: goto L_00200070;
        default: bad_entry(c, kMain); return;
    }
L_00200000:
    set32(c.r[a0], 0x00300000u);
    set32(c.r[v1], 0x40u);
    SYSCALL(0x00200008u, 3)
L_0020000C:
    st32(c.r[a0].w[0] + 0x80u, c.r[v0].w[0]);
    c.r[s0].d[0] = c.r[v0].d[0];
    set32(c.r[a0], c.r[a0].w[0] + 0x40u);
    set32(c.r[v1], 0x20u);
    SYSCALL(0x0020001Cu, 5)
L_00200020:
    set32(c.r[t0], 0x00300000u);
    st32(c.r[t0].w[0] + 0x84u, c.r[v0].w[0]);
    c.r[a0].d[0] = c.r[v0].d[0];
    c.r[a1].d[0] = c.r[s0].d[0];
    set32(c.r[v1], 0x22u);
    SYSCALL(0x00200034u, 6)
L_00200038:
    set32(c.r[a0], 2u);
    set32(c.r[a1], 0x00200000u);
    set32(c.r[a1], c.r[a1].w[0] | 0x0200u);
    set32(c.r[a2], 0xFFFFFFFFu);
    c.r[a3].d[0] = c.r[s0].d[0];
    set32(c.r[v1], 0x10u);
    SYSCALL(0x00200050u, 7)
L_00200054:
    set32(c.r[t0], 0x00300000u);
    st32(c.r[t0].w[0] + 0x88u, c.r[v0].w[0]);
    set32(c.r[a0], 2u);
    set32(c.r[v1], 0x14u);
    SYSCALL(0x00200064u, 5)
L_00200068:
    set32(c.r[v1], 0x32u);
    SYSCALL(0x0020006Cu, 2)
L_00200070:
    c.budget -= 2;
    if (budget_test(c)) {
        c.pc = 0x00200068u | kUnwind;
        return;
    }
    goto L_00200068;
}

// 00200100  move  s0, a0
// 00200104  move  a0, s0                     WaitSema(s0)
// 00200108  li    v1, 0x44
// 0020010C  syscall
// 00200110  lui   t0, 0x0030
// 00200114  lw    t1, 0x8C(t0)               kCount + 1
// 00200118  addiu t1, t1, 1
// 0020011C  sw    t1, 0x8C(t0)
// 00200120  b     0x00200104
// 00200124  nop
void unit_worker(Cpu &c, u32 entry, u32) {
    switch (entry) {
        case 1u: goto L_00200100;
        case 2u: goto L_00200104;
        case 3u: goto L_00200110;
        default: bad_entry(c, kWorker); return;
    }
L_00200100:
    c.r[s0].d[0] = c.r[a0].d[0];
    c.budget -= 1;
L_00200104:
    c.r[a0].d[0] = c.r[s0].d[0];
    set32(c.r[v1], 0x44u);
    SYSCALL(0x0020010Cu, 3)
L_00200110:
    set32(c.r[t0], 0x00300000u);
    set32(c.r[t0 + 1], ld32(c.r[t0].w[0] + 0x8Cu));
    set32(c.r[t0 + 1], c.r[t0 + 1].w[0] + 1u);
    st32(c.r[t0].w[0] + 0x8Cu, c.r[t0 + 1].w[0]);
    c.budget -= 6;
    if (budget_test(c)) {
        c.pc = 0x00200104u | kUnwind;
        return;
    }
    goto L_00200104;
}

// 00200200  move  a0, a1                     iSignalSema(a1), as the library calls it
// 00200204  li    v1, -0x43
// 00200208  syscall
// 0020020C  jr    ra
// 00200210  move  v0, zero
void unit_handler(Cpu &c, u32 entry, u32) {
    switch (entry) {
        case 1u: goto L_00200200;
        case 2u: goto L_0020020C;
        default: bad_entry(c, kHandler); return;
    }
L_00200200:
    if (g_handler_hook) g_handler_hook();
    c.r[a0].d[0] = c.r[a1].d[0];
    set32(c.r[v1], static_cast<u32>(-0x43));
    SYSCALL(0x00200208u, 3)
L_0020020C:
    set32(c.r[v0], 0);
    c.budget -= 2;
    c.pc = c.r[ra].w[0];
}

// 00200300  jr    ra
// 00200304  move  v0, a1
void unit_record(Cpu &c, u32 entry, u32) {
    if (entry != 1u) {
        bad_entry(c, kRecord);
        return;
    }
    g_seen.push_back(Seen{c.r[a0].w[0], c.r[a1].w[0], c.r[a2].w[0], c.r[a3].w[0], c.r[gp].w[0], c.r[sp].w[0],
                          c.r[ra].w[0], kernel::in_handler()});
    c.r[v0].d[0] = c.r[a1].d[0];
    c.budget -= 2;
    c.pc = c.r[ra].w[0];
}

u16 g_main_entries[64];
u16 g_worker_entries[64];
u16 g_handler_entries[64];
u16 g_record_entries[64];
UnitInfo g_units[4];

void put32(u32 address, u32 value) { std::memcpy(g_ram + address, &value, 4); }

}  // namespace

void install() {
    const struct {
        u16 *entries;
        std::vector<u32> offsets;
    } tables[] = {
        {g_main_entries, {0x00, 0x0C, 0x20, 0x38, 0x54, 0x68, 0x70}},
        {g_worker_entries, {0x00, 0x04, 0x10}},
        {g_handler_entries, {0x00, 0x0C}},
        {g_record_entries, {0x00}},
    };
    for (const auto &t : tables) {
        std::memset(t.entries, 0, 64 * sizeof(u16));
        u16 id = 1;
        for (u32 offset : t.offsets) t.entries[offset / 4] = id++;
    }
    g_units[0] = UnitInfo{kMain, 0x100, unit_main, g_main_entries};
    g_units[1] = UnitInfo{kWorker, 0x100, unit_worker, g_worker_entries};
    g_units[2] = UnitInfo{kHandler, 0x100, unit_handler, g_handler_entries};
    g_units[3] = UnitInfo{kRecord, 0x100, unit_record, g_record_entries};
    register_units(g_units, 4);

    // CreateSema: +4 maximum, +8 initial count, +16 attributes, +20 option.
    put32(kSemaParams + 4, 100);
    put32(kSemaParams + 8, 0);
    // CreateThread: +4 entry, +8 stack, +12 stack size, +16 gp, +20 priority.
    put32(kWorkerParams + 4, kWorker);
    put32(kWorkerParams + 8, kWorkerStack);
    put32(kWorkerParams + 12, 0x1000);
    put32(kWorkerParams + 16, 0x00380000);
    put32(kWorkerParams + 20, kWorkerPriority);
    put32(kCount, 0);
}

}  // namespace kunits
