/*
 * Applies thread settings from environment variables, counts which processors the role threads run
 * on, and turns the accumulated cost counters into a per-frame summary. A thread calls thread_tune
 * for itself, and tune_item picks its role's entry from the comma-separated variables. core_sample
 * adds to a table shared by the threads, which the emulation thread alone empties and prints. The
 * cost counters grow as cost::Timer scopes end, and report_load prints how far they have moved
 * since its previous report.
 */
#include "tuning.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "os/os.hpp"

namespace ps2 {

namespace {

// Indexed by the value of Who, so the order must follow that enum.
constexpr const char *kRoleNames[3] = {"emulation", "vector units", "window"};

// Samples by role, then by processor. They are atomic because the emulation thread empties the
// counts while other role threads may be adding to them; relaxed order is enough, as no other data
// depends on them.
std::array<std::array<std::atomic<std::uint32_t>, 64>, 3> g_samples{};
// 0 until the first sample. Only the emulation thread gets as far as using it, so it needs no
// atomic.
std::uint64_t g_last_report_ms = 0;

bool cores_on() {
    static const bool on = !os::env("PS2_CORES").empty();
    return on;
}

std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The item is used unless it is empty or exactly "-".
bool usable(const std::string &item) { return !item.empty() && item != "-"; }

void print_cores_report() {
    for (int role = 0; role < 3; ++role) {
        std::array<std::uint32_t, 64> counts{};
        std::uint64_t total = 0;
        for (int cpu = 0; cpu < 64; ++cpu) {
            // Reading and zeroing in one step means a sample added meanwhile lands either in this
            // report or in the next, never in neither.
            counts[cpu] = g_samples[role][cpu].exchange(0, std::memory_order_relaxed);
            total += counts[cpu];
        }
        if (total == 0) continue;
        std::string line;
        for (int cpu = 0; cpu < 64; ++cpu) {
            // Leaves out processors with under 2 % of the role's samples: of 1000 samples, 19 give
            // 950 and are dropped, 20 give 1000 and are shown. The ull constant makes the product
            // 64 bits wide.
            if (counts[cpu] == 0 || counts[cpu] * 50ull < total) continue;
            char part[48];
            std::snprintf(part, sizeof part, " #%d:%d%%", cpu, static_cast<int>(counts[cpu] * 100ull / total));
            line += part;
        }
        std::fprintf(stderr, "[cores] %-12s%s\n", kRoleNames[role], line.c_str());
    }
}

}  // namespace

std::string tune_item(const char *variable, Who who) {
    std::string text = os::env(variable);
    // Drops one leading item per role number. For the window role (2), ",,8" becomes ",8" and then
    // "8"; once the commas run out the text is empty and stays so.
    for (int i = 0; i < static_cast<int>(who); ++i) {
        const auto comma = text.find(',');
        text = comma == std::string::npos ? std::string() : text.substr(comma + 1);
    }
    const auto comma = text.find(',');
    return comma == std::string::npos ? text : text.substr(0, comma);
}

void thread_tune(Who who) {
    const os::ThreadControls controls = os::thread_controls();
    if (!os::env("PS2_QOS").empty()) {
        if (controls.power_throttling) {
            os::disable_power_throttling();
        } else {
            static std::once_flag said;
            // Each role's thread comes through here, so the once flag keeps the notice to a single
            // line per process.
            std::call_once(said, [] {
                std::fprintf(stderr, "[cores] PS2_QOS: this system has no power throttling to switch off; the setting is ignored\n");
            });
        }
    }
    const std::string ideal = tune_item("PS2_IDEAL", who);
    if (usable(ideal)) {
        if (controls.ideal_processor) {
            os::set_thread_ideal_processor(static_cast<std::uint32_t>(std::strtoul(ideal.c_str(), nullptr, 10)));
        } else {
            static std::once_flag said;
            std::call_once(said, [] {
                std::fprintf(stderr, "[cores] PS2_IDEAL: this system has no ideal processor for a thread; the setting is ignored\n");
            });
        }
    }
    const std::string affinity = tune_item("PS2_AFFINITY", who);
    // Read as a hexadecimal mask, while PS2_IDEAL and PS2_PRIO are decimal: "10" means 16 here and
    // 10 there.
    if (usable(affinity)) os::set_thread_affinity(std::strtoull(affinity.c_str(), nullptr, 16));
    const std::string prio = tune_item("PS2_PRIO", who);
    if (usable(prio)) os::set_thread_priority(static_cast<int>(std::strtol(prio.c_str(), nullptr, 10)));
}

void core_sample(Who who) {
    if (!cores_on()) return;
    const int role = static_cast<int>(who);
    // Processor numbers from 64 up fold onto the 64 columns, so 70 is counted as 6.
    g_samples[role][os::current_processor() % 64].fetch_add(1, std::memory_order_relaxed);
    if (who != Who::emulation) return;
    const std::uint64_t now = now_ms();
    // The first sample only starts the interval, so the first report also covers about three
    // seconds.
    if (g_last_report_ms == 0) {
        g_last_report_ms = now;
        return;
    }
    if (now - g_last_report_ms < 3000) return;
    print_cores_report();
    g_last_report_ms = now;
}

namespace cost {

bool g_on = os::has_env("PS2_IOP_LOAD");
std::uint64_t g_ns[kSlots] = {};
std::uint64_t g_count[kSlots] = {};
std::uint64_t g_exec_cycles = 0;
std::uint64_t g_disc_bytes = 0;

namespace {
// The running totals as they stood at the last report. The totals themselves are never reset here;
// a report shows the differences.
struct Marks {
    std::uint64_t frame = 0;
    std::uint64_t ns[kSlots] = {};
    std::uint64_t count[kSlots] = {};
    std::uint64_t exec_cycles = 0;
    std::uint64_t disc_bytes = 0;
};
Marks g_marks;
}  // namespace

void report_load(std::uint64_t frame) {
    // The marks start at frame 0, so the last test rejects frame 0 as well as a repeated frame,
    // and the divisor `d` below is never 0.
    if (!g_on || frame % 100 != 0 || frame == g_marks.frame) return;
    const double d = static_cast<double>(frame - g_marks.frame);
    // Nanoseconds to milliseconds, then per frame: 250,000,000 ns over 100 frames gives 2.50.
    auto ms = [&](int slot) { return static_cast<double>(g_ns[slot] - g_marks.ns[slot]) / 1e6 / d; };
    auto calls = [&](int slot) { return static_cast<double>(g_count[slot] - g_marks.count[slot]) / d; };
    std::fprintf(stderr,
                 "[load] frames %llu-%llu, ms per frame: sync_iop %.2f (%.0f calls) = iop run %.2f [interpreter %.2f for "
                 "%.0f k cycles, jobs %.2f of which sound chip %.2f (%.0f ticks)] + sif pump %.2f; disc %.3f (%.2f reads, "
                 "%.1f KB)\n",
                 static_cast<unsigned long long>(g_marks.frame), static_cast<unsigned long long>(frame), ms(kSyncIop),
                 calls(kSyncIop), ms(kIopRun), ms(kInterpreter),
                 static_cast<double>(g_exec_cycles - g_marks.exec_cycles) / 1000.0 / d, ms(kJobs), ms(kSoundChip),
                 calls(kSoundChip), ms(kSifPump), ms(kDisc), calls(kDisc),
                 static_cast<double>(g_disc_bytes - g_marks.disc_bytes) / 1024.0 / d);
    g_marks.frame = frame;
    for (std::uint32_t i = 0; i < kSlots; ++i) {
        g_marks.ns[i] = g_ns[i];
        g_marks.count[i] = g_count[i];
    }
    g_marks.exec_cycles = g_exec_cycles;
    g_marks.disc_bytes = g_disc_bytes;
}

}  // namespace cost
}  // namespace ps2
