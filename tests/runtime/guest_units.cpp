/*
 * Imitates translated guest functions with small hand-written units, so that tests can watch
 * dispatching, preemption and nested guest calls from the inside. A unit logs its entry in g_seen,
 * goes to the code its entry number names, works on the Cpu registers and guest memory, takes its
 * cycles off the budget and leaves the next guest address in pc. The looping units also poll the
 * budget and may leave with a resume address marked kUnwind. register_all fills the entry tables
 * and has to run before a unit is dispatched.
 */
#include "guest_units.hpp"

#include "kernel.hpp"

namespace units {

using namespace ps2;

std::vector<Seen> g_seen;
// Optional hook that gets preempt's answer before the unit acts on it; it is skipped while empty.
std::function<void(bool unwind)> g_after_preempt;
std::vector<u32> g_nested_results;

namespace {

enum : int { v0 = 2, a0 = 4, a1 = 5, t0 = 8, t1 = 9, gp = 28, sp = 29, ra = 31 };

// `frame` is the unit's own frame address: every unit entered from the same place has the same one.
void see(Cpu &c, u32 unit, u32 entry, u32 depth, const void *frame) {
    g_seen.push_back(
        Seen{unit, entry, depth, c.r[a0].w[0], c.r[sp].w[0], c.r[gp].w[0], c.cop0[12], kernel::in_handler(), frame});
}

// True means the unit must return at once. A budget of exactly 0 still runs on: from 6, one loop
// pass gives 0 and continues, and the next gives -6 and calls preempt.
bool budget_test(Cpu &c) {
    if (c.budget >= 0) return false;
    const bool unwind = preempt(c);
    if (g_after_preempt) g_after_preempt(unwind);
    return unwind;
}

// The counter loop shared by the counter thread and the innermost recursion level; the base
// address of {count, iterations} is in a0 (counter) or fixed (recursion).
#define COUNT_LOOP(LOOP, RESUME)        \
    set32(c.r[t1], ld32(c.r[a0].w[0])); \
    set32(c.r[t1], c.r[t1].w[0] + 1u);  \
    st32(c.r[a0].w[0], c.r[t1].w[0]);   \
    set32(c.r[t0], c.r[t0].w[0] + 1u);  \
    c.budget -= 6;                      \
    if (c.r[t0].d[0] != c.r[a1].d[0]) { \
        if (budget_test(c)) {           \
            c.pc = (RESUME) | kUnwind;  \
            return;                     \
        }                               \
        goto LOOP;                      \
    }

// Entry 2 resumes in mid-loop and relies on t0, a0 and a1 having survived in the registers; going
// through entry 1 again would restart the pass count. The count is compared after each pass, so it
// must be at least 1.
void unit_counter(Cpu &c, u32 entry, u32 depth) {
    see(c, kCounter, entry, depth, __builtin_frame_address(0));
    switch (entry) {
        case 1u: goto L_00100000;
        case 2u: goto L_00100008;
        default: bad_entry(c, kCounter); return;
    }
L_00100000:
    set32(c.r[t0], 0);                        // 00100000 move t0, zero
    set32(c.r[a1], ld32(c.r[a0].w[0] + 4u));  // 00100004 lw a1, 4(a0)
    c.budget -= 2;
L_00100008:
    COUNT_LOOP(L_00100008, kCounterLoop)
    c.budget -= 2;
    c.pc = c.r[ra].w[0];  // jr ra
}

void unit_recurse(Cpu &c, u32 entry, u32 depth) {
    see(c, kRecurse, entry, depth, __builtin_frame_address(0));
    switch (entry) {
        case 1u: goto L_00100100;
        case 2u: goto L_00100120;
        case 3u: goto L_00100130;
        case 4u: goto L_00100140;
        default: bad_entry(c, kRecurse); return;
    }
L_00100100:
    c.budget -= 2;
    if (c.r[a0].d[0] == 0) goto L_00100130;  // 00100100 beq a0, zero, 0x00100130
    set32(c.r[sp], c.r[sp].w[0] - 16u);      // addiu sp, sp, -16
    st32(c.r[sp].w[0], c.r[ra].w[0]);        // sw ra, 0(sp)
    set32(c.r[a0], c.r[a0].w[0] - 1u);       // addiu a0, a0, -1
    set32(c.r[ra], 0x00100120u);             // jal 0x00100100
    c.budget -= 5;
    if (depth < kMaxDepth)
        unit_recurse(c, 1u, depth + 1u);
    else {
        c.pc = kRecurse;
        return;
    }
    // Any other pc means the callee did not return here, for instance because it unwound at a
    // preemption. The host frames are then given up one by one; the guest stack still holds each
    // ra, so entry 2 can finish the levels later.
    if (c.pc != 0x00100120u) [[unlikely]]
        return;
L_00100120:
    set32(c.r[ra], ld32(c.r[sp].w[0]));  // lw ra, 0(sp)
    set32(c.r[sp], c.r[sp].w[0] + 16u);  // addiu sp, sp, 16
    c.budget -= 4;
    c.pc = c.r[ra].w[0];  // jr ra
    return;
L_00100130:
    set32(c.r[t0], 0);
    set32(c.r[a0], kDeepCounter);
    set32(c.r[a1], ld32(kDeepCounter + 4u));
    c.budget -= 3;
L_00100140:
    COUNT_LOOP(L_00100140, 0x00100140u)
    c.budget -= 2;
    c.pc = c.r[ra].w[0];
}

void unit_probe(Cpu &c, u32 entry, u32 depth) {
    see(c, kProbe, entry, depth, __builtin_frame_address(0));
    if (entry != 1u) {
        bad_entry(c, kProbe);
        return;
    }
    c.budget -= 2;
    c.pc = c.r[ra].w[0];
}

void unit_guest_call(Cpu &c, u32 entry, u32 depth) {
    see(c, kGuestCall, entry, depth, __builtin_frame_address(0));
    switch (entry) {
        case 1u: goto L_00100300;
        case 2u: goto L_00100304;
        default: bad_entry(c, kGuestCall); return;
    }
L_00100300:
    c.budget -= 4;
    if (c.r[a0].w[0] != 0) {
        // If pc comes back changed, control belongs elsewhere and the unit must not go on.
        // Otherwise a0 is intact again, so an a0 of 3 still gives 103 below.
        const u32 resume = c.pc = 0x00100308u;  // as around a system call
        g_nested_results.push_back(kernel::run_guest(c, kGuestCall, c.r[a0].w[0] - 1u, 0, 0, 0, 0));
        if (c.pc != resume) return;
    }
    set32(c.r[v0], c.r[a0].w[0] + 100u);
    c.pc = c.r[ra].w[0];
    return;
L_00100304:
    c.budget -= 2;
    c.pc = 0x1010u;  // j 0x1010
    [[clang::musttail]] return dispatch(c, 0u, depth);
}

// One slot per 4-byte instruction of a 0x100-byte unit, hence 64. Entry numbers start at 1, so a
// slot left at 0 names no label.
u16 g_counter_entries[64];
u16 g_recurse_entries[64];
u16 g_probe_entries[64];
u16 g_guest_call_entries[64];

UnitInfo g_units[4];

}  // namespace

void register_all() {
    g_counter_entries[0] = 1;
    g_counter_entries[2] = 2;
    g_recurse_entries[0] = 1;
    // Byte offset 0x20 is slot 8, 0x30 slot 12 and 0x40 slot 16. The numbers stored must match the
    // cases in unit_recurse.
    g_recurse_entries[(0x120 - 0x100) / 4] = 2;
    g_recurse_entries[(0x130 - 0x100) / 4] = 3;
    g_recurse_entries[(0x140 - 0x100) / 4] = 4;
    g_probe_entries[0] = 1;
    g_guest_call_entries[0] = 1;
    g_guest_call_entries[1] = 2;
    g_units[0] = UnitInfo{kCounter, 0x100, unit_counter, g_counter_entries};
    g_units[1] = UnitInfo{kRecurse, 0x100, unit_recurse, g_recurse_entries};
    g_units[2] = UnitInfo{kProbe, 0x100, unit_probe, g_probe_entries};
    g_units[3] = UnitInfo{kGuestCall, 0x100, unit_guest_call, g_guest_call_entries};
    register_units(g_units, 4);
}

}  // namespace units
