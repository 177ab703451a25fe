// Developer facilities for finding where a run's time goes: per-role thread tuning from PS2_QOS,
// PS2_IDEAL, PS2_AFFINITY and PS2_PRIO, processor sampling (PS2_CORES) and load accounting of the
// IOP catch-up, the SIF pump and disc reads (PS2_IOP_LOAD).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ps2 {

enum class Who : int { emulation = 0, vector_units = 1, window = 2 };

// The role's item of a comma-separated variable: "2,4" gives "2" to the emulation thread, "4" to
// the vector-unit thread and "" to the window thread.
std::string tune_item(const char *variable, Who who);
// Applies the tuning variables to the calling thread, once per role's thread.
void thread_tune(Who who);
// Counts one sample of the processor the calling thread runs on; on the emulation thread it also
// prints the "[cores]" report every 3 seconds. Does nothing unless PS2_CORES is set.
void core_sample(Who who);

namespace cost {

enum Slot : std::uint32_t {
    kSyncIop = 0,
    kIopRun = 1,
    kInterpreter = 2,
    kJobs = 3,
    kSoundChip = 4,
    kSifPump = 5,
    kDisc = 6,
    kSlots = 7,
};

extern bool g_on;
extern std::uint64_t g_ns[kSlots];
extern std::uint64_t g_count[kSlots];
extern std::uint64_t g_exec_cycles;
extern std::uint64_t g_disc_bytes;

// Adds the time of its scope to a slot when accounting is on; otherwise reads no clock.
class Timer {
public:
    explicit Timer(std::uint32_t slot) : slot(slot) {
        if (g_on) started_at = std::chrono::steady_clock::now();
    }
    ~Timer() {
        if (!g_on) return;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_at);
        g_ns[slot] += static_cast<std::uint64_t>(ns.count());
        g_count[slot] += 1;
    }
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    std::uint32_t slot;
    std::chrono::steady_clock::time_point started_at{};
};

// The per-frame "[load]" summary: printed when accounting is on and `frame` is a new multiple of 100.
void report_load(std::uint64_t frame);

}  // namespace cost
}  // namespace ps2
