// IOP time: the clock, the queue of timed jobs and the catch-up that runs the IOP up to the EE's
// clock. The IOP has no thread of its own: each catch-up fires the due jobs, delivers interrupts,
// switches threads and runs the interpreter in slices of at most 512 IOP cycles, so that new
// interrupts, due jobs and the EE's target are noticed within that time.
#include <algorithm>
#include <cstdio>
#include <set>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "tuning.hpp"

namespace ps2::iop {

namespace kernel {

u64 g_now = 0;
u64 g_target = 0;
u64 g_ee_remainder = 0;
JobFn g_jobs[kJobKinds] = {};
std::vector<Event> g_events;
u64 g_event_seq = 0;
s64 g_guest_call_allowance = kGuestCallAllowance;

namespace {

constexpr u64 kEeCyclesPerIopCycle = 8;
constexpr s64 kSlice = 512;

// Heap order: the later event sinks, so the front is the earliest (time, seq).
bool later(const Event &a, const Event &b) { return a.time != b.time ? a.time > b.time : a.seq > b.seq; }

void push(const Event &e) {
    g_events.push_back(e);
    std::push_heap(g_events.begin(), g_events.end(), later);
}

Event pop() {
    std::pop_heap(g_events.begin(), g_events.end(), later);
    const Event e = g_events.back();
    g_events.pop_back();
    return e;
}

// Interrupts count as allowed unless the running thread suspended them and still runs.
bool interrupts_allowed() {
    const Thread *t = current();
    return !(t != nullptr && g_suspended && t->status == kRun);
}

// Kinds 5 and 6 (a sound batch, a DMA completion) are hardware and fire even while interrupts are
// suspended; every other kind waits, keeping its place.
bool fires_while_suspended(u32 kind) { return kind == kJobSpu2Batch || kind == kJobDmaDone; }

void fire(const Event &e) {
    const JobFn fn = e.job.kind < kJobKinds ? g_jobs[e.job.kind] : nullptr;
    if (fn == nullptr) {
        // Only a damaged state can queue such a job, and loading refuses those: report once a kind.
        static std::set<u32> reported;
        if (reported.insert(e.job.kind).second)
            std::fprintf(stderr, "[iop] timed job of kind %u has no function; dropped\n", e.job.kind);
        return;
    }
    cost::Timer timer(cost::kJobs);
    fn(e.job);
}

void fire_due_events(bool allowed) {
    std::vector<Event> aside;
    while (!g_events.empty() && g_events.front().time <= g_now) {
        const Event e = pop();
        if (allowed || fires_while_suspended(e.job.kind))
            fire(e);
        else
            aside.push_back(e);
    }
    for (const Event &e : aside) push(e);
}

// One interpreter slice of the running thread; answers the cycles it used (at least 1).
u64 run_slice() {
    s64 slice = std::min<s64>(kSlice, static_cast<s64>(std::min<u64>(g_target - g_now, kSlice)));
    if (!g_events.empty() && g_events.front().time > g_now)
        slice = std::min<s64>(slice, static_cast<s64>(std::min<u64>(g_events.front().time - g_now, kSlice)));
    slice = std::max<s64>(slice, 1);
    s64 budget = slice;
    {
        cost::Timer timer(cost::kInterpreter);
        execute(g_cpu, budget);
    }
    const u64 used = static_cast<u64>(std::max<s64>(slice - std::max<s64>(budget, 0), 1));
    if (cost::g_on) cost::g_exec_cycles += used;
    return used;
}

}  // namespace

void register_job(u32 kind, JobFn fn) {
    if (kind < kJobKinds) g_jobs[kind] = fn;
}

void schedule(u64 time, const Job &job) { push({time, ++g_event_seq, job}); }

void requeue(const Event &e) { push(e); }

void unschedule(u32 kind, u32 arg0) {
    const auto dropped =
        std::erase_if(g_events, [&](const Event &e) { return e.job.kind == kind && e.job.args[0] == arg0; });
    if (dropped != 0) std::make_heap(g_events.begin(), g_events.end(), later);
}

std::vector<Event> events_in_order() {
    std::vector<Event> in_order = g_events;
    std::sort(in_order.begin(), in_order.end(), [](const Event &a, const Event &b) { return later(b, a); });
    return in_order;
}

}  // namespace kernel

std::function<void(u64)> g_run_observer;

void run(u64 ee_cycles) {
    using namespace kernel;
    if (g_run_observer) g_run_observer(ee_cycles);
    cost::Timer timer(cost::kIopRun);
    const u64 n = ee_cycles + g_ee_remainder;
    g_target += n / kEeCyclesPerIopCycle;
    g_ee_remainder = n % kEeCyclesPerIopCycle;
    while (g_now < g_target) {
        const bool allowed = interrupts_allowed();
        fire_due_events(allowed);
        if (allowed) {
            deliver_interrupts();
            if (g_switch) {
                g_switch = false;
                pick_thread();
            }
        }
        if (current() != nullptr) {
            g_now += run_slice();
            continue;
        }
        const u64 next = g_events.empty() ? g_target : std::min(g_events.front().time, g_target);
        g_now = std::max(g_now, next);
    }
}

bool idle() {
    if (!kernel::g_events.empty()) return false;
    for (const auto &[id, t] : kernel::g_threads)
        if (t.status == kernel::kRun || t.status == kernel::kReady) return false;
    return true;
}

}  // namespace ps2::iop
