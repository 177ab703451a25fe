// Every microprogram start goes through here: the choice between a program's compiled function
// and the interpreters, the VU1 trampoline that lets compiled code and the interpreter hand a
// program back and forth without growing the stack, and the developer checks, statistics and
// timing behind environment switches read once.
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "os/os.hpp"
#include "ps2/vu_trace.hpp"
#include "vu_live/vu_live.hpp"
#include "vu_micro.hpp"

namespace ps2::vu {

bool g_reference_dry = false;
// While non-null, interpret(1, pc) stores pc here and returns without running anything. vu1_check
// uses it to stop a compiled program at its hand-over point.
s64 *g_capture = nullptr;

namespace {

// True while the loop in interpret is on the stack; a nested VU1 call then leaves its pc in
// g_chained instead of running it.
bool g_chaining = false;
// The pc to continue at, or -1 for none. The signed 64-bit type leaves room for -1 beside the full
// range of a u32 pc.
s64 g_chained = -1;
std::atomic<u64> g_interpreted_calls{0};

u64 g_vu0_compiled = 0;
u64 g_vu0_interpreted = 0;
u64 g_vu0_checked = 0;
u64 g_vu0_mismatches = 0;

u64 g_compiled_calls = 0;  // VU1 starts that found a compiled function
// The VU1 check: compiled calls sampled, checks done, mismatches found, whether one runs.
u64 g_sampled = 0;
u64 g_checks = 0;
u64 g_check_mismatches = 0;
// Keeps run_entry from sampling a new check while the reference run of vu1_check is under way.
bool g_checking = false;

// The environment switches (set means present, whatever the value), read together on first use.
struct Switches {
    bool exact = os::has_env("PS2_VU_EXACT");
    bool interpret = os::has_env("PS2_VU_INTERPRET");
    bool count = os::has_env("PS2_VU_COUNT");
    bool check = os::has_env("PS2_VU_CHECK");
    bool time = os::has_env("PS2_VU_TIME");
    long time_lines = std::strtol(os::env("PS2_VU_TIME").c_str(), nullptr, 10);  // program lines, 12 below 13
    bool trace = os::has_env("PS2_TRACE_VU1RUN");
    bool vu0_interpret = os::has_env("PS2_VU0_INTERPRET");
    bool vu0_verify = os::has_env("PS2_VU0_VERIFY");
    bool vu0_stats = os::has_env("PS2_VU0_STATS");
};
const Switches &switches() {
    // Built on the first call and kept, so a change to the environment after that has no effect.
    static const Switches s;
    return s;
}
bool exact() { return switches().exact; }
bool interpret_only() { return switches().interpret; }
bool count_misses() { return switches().count; }
bool check() { return switches().check; }
bool timed() { return switches().time; }
bool trace_runs() { return switches().trace; }
bool vu0_interpret() { return switches().vu0_interpret; }
bool vu0_verify() { return switches().vu0_verify; }
bool vu0_stats() { return switches().vu0_stats; }

using ull = unsigned long long;

void vu0_report() {
    std::fprintf(stderr, "[vu0] compiled %llu interpreted %llu checked %llu mismatches %llu\n", ull(g_vu0_compiled),
                 ull(g_vu0_interpreted), ull(g_vu0_checked), ull(g_vu0_mismatches));
}

// A copy of one unit's registers and data memory, put back later.
struct Snapshot {
    Vu0Regs regs;
    std::unique_ptr<u8[]> mem;
    u32 size;
    Snapshot(const Vu0Regs &r, const u8 *m, u32 bytes) : regs(r), mem(std::make_unique<u8[]>(bytes)), size(bytes) {
        std::memcpy(mem.get(), m, bytes);
    }
    // The target memory must hold at least as many bytes as were copied in. Restoring leaves the
    // snapshot intact.
    void restore(Vu0Regs &r, u8 *m) const {
        r = regs;
        std::memcpy(m, mem.get(), size);
    }
};

// The first index at which two arrays differ, or -1.
template <class T>
int first_difference(const T *a, const T *b, int count) {
    // Elements are compared by their bytes, and the result counts elements: a register number for
    // vf and vi, a byte offset for data memory.
    for (int i = 0; i < count; ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return i;
    }
    return -1;
}

// PS2_VU_CHECK: runs the compiled function and, on the same input, the fast interpreter as a
// reference (its XGKICKs dropped); reports a difference and keeps the compiled result.
void vu1_check(ProgramFn fn, u32 pc) {
    Vu0Regs &r = *regs(1);
    const Snapshot before(r, g_vu1_mem, sizeof g_vu1_mem);
    s64 capture = -1;
    const u32 entry = pc & kCodeMask[1];
    // Computed before either run, so a report names the program as micro memory held it at entry.
    const u64 key = program_key(g_vu1_code, reachable(g_vu1_code, kCodeMask[1], entry), entry);

    // With capture set, a hand-over to the interpreter only records its pc, so the snapshot taken
    // next holds the state at exactly that point. It must be cleared again before the final
    // interpret call, which would otherwise record the pc and run nothing.
    g_capture = &capture;
    fn(r, g_vu1_mem);
    g_capture = nullptr;
    const Snapshot compiled(r, g_vu1_mem, sizeof g_vu1_mem);
    before.restore(r, g_vu1_mem);

    g_checking = true;
    g_reference_dry = true;
    run_fast(1, pc);
    g_reference_dry = false;
    g_checking = false;

    // A recorded hand-over means the compiled code stopped part way while the reference went on
    // from the start, so the two states are not comparable. Such a call still counts in g_checks.
    if (capture < 0) {
        const Vu0Regs &c = compiled.regs;
        const int mem = first_difference(compiled.mem.get(), g_vu1_mem, static_cast<int>(sizeof g_vu1_mem));
        // same_vu0_regs also covers acc, cmsar0 and tpc, which the message does not print. A line
        // with vf-1 vi-1, zeros and mem -1 therefore points to one of those three.
        if (!same_vu0_regs(c, r) || mem >= 0) {
            ++g_check_mismatches;
            if (g_check_mismatches <= 20) {
                const bool qpir = c.q != r.q || c.p != r.p || c.i != r.i || c.r != r.r;
                const bool flags = c.mac != r.mac || c.status != r.status || c.clip != r.clip;
                std::fprintf(stderr, "[vu-check] key %016llX entry %04X call %llu: vf%d vi%d q/p/i/r %d flags %d mem %d\n",
                             ull(key), entry, ull(g_checks), first_difference(c.vf, r.vf, 32),
                             first_difference(c.vi, r.vi, 16), qpir ? 1 : 0, flags ? 1 : 0, mem);
            }
        }
    }
    ++g_checks;
    if (g_checks == 1 || g_checks % 100 == 0)
        std::fprintf(stderr, "[vu-check-summary] sampled %llu calls, %llu mismatches\n", ull(g_checks),
                     ull(g_check_mismatches));
    // The compiled program's outcome stays in effect.
    compiled.restore(r, g_vu1_mem);
    // Must follow the restore, since the registers and memory held the reference's outcome until
    // then. Under the trampoline this just queues the pc in g_chained; otherwise interpret starts
    // its own loop here.
    if (capture >= 0) interpret(1, static_cast<u32>(capture));
}

// ---- timing ---------------------------------------------------------------------------------

struct TimeRow {
    u64 calls = 0;
    u64 ticks = 0;
};
struct Timing {
    std::unordered_map<u64, TimeRow> rows;
    std::chrono::steady_clock::time_point start;
    u64 first_tsc = 0;
    u64 last_tsc = 0;
    bool noted = false;
};
Timing &timing() {
    static Timing t;
    return t;
}

}  // namespace

// Vectors, accumulator and integer registers are compared by bit pattern, so 0.0 and -0.0 would
// differ. A field added to Vu0Regs goes unchecked until it is listed here.
bool same_vu0_regs(const Vu0Regs &a, const Vu0Regs &b) {
    return std::memcmp(a.vf, b.vf, sizeof a.vf) == 0 && std::memcmp(&a.acc, &b.acc, sizeof a.acc) == 0 &&
           std::memcmp(a.vi, b.vi, sizeof a.vi) == 0 && a.q == b.q && a.p == b.p && a.i == b.i && a.r == b.r &&
           a.mac == b.mac && a.status == b.status && a.clip == b.clip && a.cmsar0 == b.cmsar0 && a.tpc == b.tpc;
}

u64 interpreted_calls() { return g_interpreted_calls.load(std::memory_order_relaxed); }

void run(int unit, u32 pc) {
    if (unit == 0) {
        // The static's initializer registers the exit report once, at the first VU0 start.
        static const bool report = [] {
            if (vu0_stats() || vu0_verify()) std::atexit(vu0_report);
            return true;
        }();
        (void)report;
        const bool ran = run_compiled_vu0(pc);
        ++(ran ? g_vu0_compiled : g_vu0_interpreted);
        if (vu0_stats() && (g_vu0_compiled + g_vu0_interpreted) % 1000000 == 0)
            std::fprintf(stderr, "[vu0] compiled %llu interpreted %llu\n", ull(g_vu0_compiled), ull(g_vu0_interpreted));
        // When no compiled function ran, unit 0 falls through to run_reference below. PS2_VU_EXACT
        // is consulted for unit 1 alone.
        if (ran) return;
    }
    if (unit != 1 || exact()) {
        run_reference(unit, pc);
        return;
    }
    interpret(1, pc);
}

// Returns false with registers and data memory untouched, so the caller can interpret from the
// same state. True means the program has been run, even if verification then kept the reference's
// result.
bool run_compiled_vu0(u32 pc) {
    // The lookup comes before the switch is tested, so programs without compiled code are still
    // recorded under PS2_VU0_INTERPRET.
    const ProgramFn fn = lookup_vu0(pc);
    if (fn == nullptr || vu0_interpret()) return false;
    Vu0Regs &r = *regs(0);
    if (!vu0_verify()) {
        fn(r, g_vu0_mem);
        return true;
    }
    const Snapshot before(r, g_vu0_mem, sizeof g_vu0_mem);
    fn(r, g_vu0_mem);
    const Snapshot compiled(r, g_vu0_mem, sizeof g_vu0_mem);
    // Both runs must start from the same input. The reference runs second and its outcome stays in
    // effect, the opposite of vu1_check, which puts the compiled one back.
    before.restore(r, g_vu0_mem);
    run_reference(0, pc);
    ++g_vu0_checked;
    const bool regs_differ = !same_vu0_regs(compiled.regs, r);
    const bool mem_differs = std::memcmp(compiled.mem.get(), g_vu0_mem, sizeof g_vu0_mem) != 0;
    if (regs_differ || mem_differs) {
        ++g_vu0_mismatches;
        const u64 key = entry_key_vu0(pc);
        std::fprintf(stderr, "[vu0-check] key %016llX entry %04X mismatch: regs %d mem %d; using reference\n", ull(key),
                     pc, regs_differ ? 1 : 0, mem_differs ? 1 : 0);
        // From the next start lookup_vu0 returns null for this key, so a mismatching program is
        // reported once and interpreted from then on.
        reject_vu0(key);
    }
    if (g_vu0_checked == 1 || g_vu0_checked % 10000 == 0)
        std::fprintf(stderr, "[vu0-check-summary] %llu calls, %llu mismatches\n", ull(g_vu0_checked),
                     ull(g_vu0_mismatches));
    return true;
}

void interpret(int unit, u32 pc) {
    // Tested before g_chaining because a check usually runs inside the trampoline, where the pc
    // would otherwise go to g_chained and vu1_check would take the program for finished.
    if (unit == 1 && g_capture != nullptr) {
        *g_capture = pc;
        return;
    }
    if (unit != 1) {
        run_reference(unit, pc);
        return;
    }
    // Nothing has run when this returns, so the caller must return too. There is one slot: a
    // second request before the loop regains control would replace the first.
    if (g_chaining) {
        // The trampoline below this call takes it up once the caller has returned.
        g_chained = pc;
        return;
    }
    g_chaining = true;
    // Decided once. With these switches off, the loop can call a cached function directly and skip
    // run_entry's counting, sampling and timing.
    static const bool plain = !interpret_only() && !count_misses() && !check() && !timed() && !trace_runs();
    for (;;) {
        // Waiting live code forces the longer path, because run_entry is where it gets installed.
        // A null from cached also goes there, for the full lookup.
        const ProgramFn fn = plain && !live::g_ready.load(std::memory_order_acquire) ? cached(pc) : nullptr;
        if (fn != nullptr) {
            g_trace_vu1_pc.store(pc, std::memory_order_relaxed);
            fn(*regs(1), g_vu1_mem);
        } else {
            run_entry(1, pc);
        }
        if (g_chained < 0) break;
        // For example, a program that calls interpret(1, 0x208) and returns leaves g_chained at
        // 0x208; the next turn runs from there at the same stack depth. Without the reset to -1, a
        // program that simply ends would be started again for ever.
        pc = static_cast<u32>(g_chained);
        g_chained = -1;
    }
    g_chaining = false;
}

void run_entry(int unit, u32 pc) {
    if (unit == 1) {
        g_trace_vu1_pc.store(pc, std::memory_order_relaxed);
        if (trace_runs()) std::fprintf(stderr, "[vu1-run] pc %X\n", pc);
        if (!interpret_only()) {
            // Must precede lookup: rows remember a miss as a candidate with a null function, and
            // install_live clears them so that the new code can be found.
            if (live::g_ready.load(std::memory_order_acquire)) install_live();
            const ProgramFn fn = lookup(pc);
            if (fn != nullptr) {
                ++g_compiled_calls;
                // The increment comes last, so the reference run's own starts are not counted.
                // Starts 64, 128 and so on are checked, and these are left out of the timing.
                if (check() && !g_checking && ++g_sampled % 64 == 0) {
                    vu1_check(fn, pc);
                    return;
                }
                if (timed()) {
                    const u64 t0 = __rdtsc();
                    fn(*regs(1), g_vu1_mem);
                    time_note(entry_key(pc), __rdtsc() - t0);
                    return;
                }
                fn(*regs(1), g_vu1_mem);
                return;
            }
            g_interpreted_calls.fetch_add(1, std::memory_order_relaxed);
            // lookup has just filled this pc's row, so entry_key gives the key of the program that
            // was missed.
            if (live::active()) live::note_call(entry_key(pc));
        }
    }
    if (unit != 1) {
        run_fast(unit, pc);
        return;
    }
    // The block above is skipped under PS2_VU_INTERPRET, so the start is counted here instead;
    // either way it counts once.
    if (interpret_only()) g_interpreted_calls.fetch_add(1, std::memory_order_relaxed);
    if (count_misses()) {
        static std::unordered_map<u32, u64> misses;
        static u64 interpreted = 0;
        ++misses[pc];
        // The totals are cumulative: each 5000th interpreted start prints the counts for all pcs
        // so far.
        if (++interpreted % 5000 == 0) {
            std::fprintf(stderr, "[vu1] compiled %llu interpreted %llu:", ull(g_compiled_calls), ull(interpreted));
            for (const auto &[at, n] : misses) std::fprintf(stderr, " %04X:%llu", at, ull(n));
            std::fprintf(stderr, "\n");
        }
    }
    run_fast(1, pc);
}

void time_note(u64 key, u64 ticks) {
    Timing &t = timing();
    if (!t.noted) {
        t.noted = true;
        // timing() has already built its static above, and exit handlers run in reverse order of
        // registration, so the report runs before the rows are destroyed.
        std::atexit(time_report);
        t.start = std::chrono::steady_clock::now();
        t.first_tsc = __rdtsc();
    }
    TimeRow &row = t.rows[key];
    row.calls += 1;
    row.ticks += ticks;
}

void time_report() {
    Timing &t = timing();
    t.last_tsc = __rdtsc();
    std::vector<std::pair<u64, TimeRow>> rows(t.rows.begin(), t.rows.end());
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.second.ticks > b.second.ticks; });
    u64 calls = 0, ticks = 0;
    for (const auto &[key, row] : rows) {
        calls += row.calls;
        ticks += row.ticks;
    }
    double rate = 0.0;
    if (t.noted) {
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t.start).count();
        // Counter frequency since the first note, for turning ticks into time: at 3.000, a program
        // with 6000 ticks took about 2000 ns.
        if (ns > 0.0) rate = static_cast<double>(t.last_tsc - t.first_tsc) / ns;
    }
    std::fprintf(stderr, "[vu-time] %zu programs, %llu calls, %llu ticks in compiled programs (%.3f ticks per nanosecond of run time)\n",
                 rows.size(), ull(calls), ull(ticks), rate);
    const long wanted = switches().time_lines;
    // A wish of 20 with 50 programs prints 20 rows, a wish of 5 prints 12, and 7 programs print 7.
    // Negative values become 12 before the cast to an unsigned type.
    const std::size_t lines = std::min(rows.size(), static_cast<std::size_t>(wanted >= 13 ? wanted : 12));
    for (std::size_t n = 0; n < lines; ++n) {
        const TimeRow &row = rows[n].second;
        std::fprintf(stderr, "[vu-time] %016llX calls %llu ticks %llu (%llu per call)\n", ull(rows[n].first),
                     ull(row.calls), ull(row.ticks), ull(row.ticks / (row.calls == 0 ? 1 : row.calls)));
    }
}

}  // namespace ps2::vu
