// timrman: the IOP's hardware timers. The counters are not run tick by tick: a timer is a host
// record, and its expiry a timed job (kind 1) at the IOP cycle its compare value would be reached.
// A hard timer calls its guest handler there, whose answer is the next compare value (0 stops it);
// an interrupt timer raises its line and notes the target-reached bit for GetTimerStatus. Each arm
// and stop bumps the record's generation, and a job carries the generation it was armed with, so a
// job left over from an earlier arm does nothing when it comes due.
#include <algorithm>

#include "iop/hw.hpp"
#include "iop/libs.hpp"

namespace ps2::iop::kernel {

std::map<u32, HardTimer> g_hard_timers;
std::map<u32, IrqTimer> g_irq_timers;
std::map<u32, u64> g_hard_timer_start;
std::map<u32, u32> g_irq_timer_reached;
u32 g_irq_timers_16 = 0;
u32 g_irq_timers_32 = 0;
u32 g_next_hard_timer = 1;

namespace {

constexpr u32 kSourceLines = 0x4;      // counts horizontal lines
constexpr u64 kCyclesPerLine = 2343;   // the same in PAL and NTSC
constexpr u32 kModeInterrupt = 0x10;   // raise the line at the compare value
constexpr u32 kModeRepeat = 0x40;
constexpr u32 kReached = 0x800;        // target reached, reported once
constexpr u32 kIrqTimerBit = 0x80000000;  // in a job's first word: an interrupt timer
constexpr u32 kFirstLine16 = 4;
constexpr u32 kFirstLine32 = 14;
constexpr u32 kLinesPerKind = 3;

// IOP cycles per count.
u64 rate(u32 source, u32 prescale) {
    if ((source & kSourceLines) != 0) return kCyclesPerLine;
    return prescale == 0 ? 1 : prescale;
}

template <typename Timer>
Timer *find(std::map<u32, Timer> &table, u32 id) {
    const auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
}

void schedule_expiry(u64 counts, u64 cycles_per_count, u32 word0, u64 generation) {
    Job job{kJobTimer, {word0, static_cast<u32>(generation), static_cast<u32>(generation >> 32), 0}};
    schedule(now() + counts * cycles_per_count, job);
}

void arm_hard_timer(u32 id) {
    HardTimer &t = g_hard_timers[id];
    t.generation += 1;
    if (t.running && t.handler != 0 && t.compare != 0)
        schedule_expiry(t.compare, rate(t.source, t.prescale), id, t.generation);
}

void arm_irq_timer(u32 id) {
    IrqTimer &t = g_irq_timers[id];
    t.generation += 1;
    if ((t.mode & kModeInterrupt) != 0 && t.compare != 0)
        schedule_expiry(t.compare, rate(t.source, t.prescale), id | kIrqTimerBit, t.generation);
}

void irq_expiry(u32 id, u64 generation) {
    IrqTimer *t = find(g_irq_timers, id);
    if (t == nullptr || t->generation != generation) return;
    g_irq_timer_reached[id] |= kReached;
    hw::raise_interrupt(t->line);
    if ((t->mode & kModeRepeat) != 0) arm_irq_timer(id);
}

void hard_expiry(u32 id, u64 generation) {
    const HardTimer *t = find(g_hard_timers, id);
    if (t == nullptr || !t->running || t->generation != generation || t->handler == 0) return;
    const u32 next = call_guest(t->handler, t->arg);
    // The handler may have stopped, re-armed or changed the timer: then that stands.
    HardTimer *after = find(g_hard_timers, id);
    if (after == nullptr || !after->running || after->generation != generation) return;
    if (next == 0) {
        after->running = false;
        return;
    }
    after->compare = next;
    arm_hard_timer(id);
}

}  // namespace

namespace timrman {

void alloc_hard_timer(Cpu &c) {
    const u32 id = g_next_hard_timer++;
    IrqTimer &t = g_irq_timers[id];
    t.source = c.r[kA0];
    t.prescale = c.r[kA2];
    t.line = c.r[kA1] == 16 ? kFirstLine16 + g_irq_timers_16++ % kLinesPerKind
                            : kFirstLine32 + g_irq_timers_32++ % kLinesPerKind;
    answer(c, static_cast<s32>(id));
}

void refer_hard_timer(Cpu &c) { answer(c, 1); }

void free_hard_timer(Cpu &c) { answer(c, 0); }  // the records stay

void set_timer_mode(Cpu &c) {
    const u32 id = c.r[kA0];
    if (IrqTimer *t = find(g_irq_timers, id)) {
        t->mode = c.r[kA1];
        g_hard_timer_start[id] = now();
        arm_irq_timer(id);
    }
    answer(c, 0);
}

void get_timer_status(Cpu &c) {
    const u32 id = c.r[kA0];
    const IrqTimer *t = find(g_irq_timers, id);
    const auto reached = g_irq_timer_reached.find(id);
    const u32 bits = reached == g_irq_timer_reached.end() ? 0 : reached->second;
    answer(c, t == nullptr ? 0 : static_cast<s32>(t->mode | bits));
    if (reached != g_irq_timer_reached.end()) reached->second = 0;
}

void set_timer_counter(Cpu &c) {
    const u32 id = c.r[kA0];
    if (const HardTimer *t = find(g_hard_timers, id)) {
        const u64 elapsed = u64{c.r[kA1]} * rate(t->source, t->prescale);
        g_hard_timer_start[id] = now() - std::min(elapsed, now());
    }
    answer(c, 0);
}

void get_timer_counter(Cpu &c) {
    const u32 id = c.r[kA0];
    const HardTimer *t = find(g_hard_timers, id);
    if (t == nullptr) return answer(c, 0);
    const u64 start = g_hard_timer_start.try_emplace(id, now()).first->second;
    answer(c, static_cast<s32>(static_cast<u32>((now() - start) / rate(t->source, t->prescale))));
}

void set_timer_compare(Cpu &c) {
    const u32 id = c.r[kA0];
    if (IrqTimer *t = find(g_irq_timers, id)) {
        t->compare = c.r[kA1];
        arm_irq_timer(id);
    }
    answer(c, 0);
}

void get_hard_timer_intr_code(Cpu &c) {
    const IrqTimer *t = find(g_irq_timers, c.r[kA0]);
    answer(c, static_cast<s32>(t == nullptr ? kFirstLine32 : t->line));
}

void set_timer_handler(Cpu &c) {
    const u32 id = c.r[kA0];
    HardTimer &t = g_hard_timers[id];
    t.compare = c.r[kA1];
    t.handler = c.r[kA2];
    t.arg = c.r[kA3];
    if (t.running) arm_hard_timer(id);
    answer(c, 0);
}

void setup_hard_timer(Cpu &c) {
    HardTimer &t = g_hard_timers[c.r[kA0]];
    t.source = c.r[kA1];
    t.prescale = c.r[kA3];  // the mode in a2 is not used
    answer(c, 0);
}

void start_hard_timer(Cpu &c) {
    const u32 id = c.r[kA0];
    g_hard_timers[id].running = true;
    g_hard_timer_start[id] = now();
    arm_hard_timer(id);
    answer(c, 0);
}

void stop_hard_timer(Cpu &c) {
    HardTimer &t = g_hard_timers[c.r[kA0]];
    t.running = false;
    t.generation += 1;  // a pending expiry is void
    answer(c, 0);
}

void expiry_job(const Job &job) {
    const u64 generation = job.args[1] | u64{job.args[2]} << 32;
    if ((job.args[0] & kIrqTimerBit) != 0)
        irq_expiry(job.args[0] & ~kIrqTimerBit, generation);
    else
        hard_expiry(job.args[0], generation);
}

}  // namespace timrman

}  // namespace ps2::iop::kernel
