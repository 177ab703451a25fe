// Background translation jobs: what the watch hands to the worker thread, the queue between them,
// the worker itself, and the seams the tests replace (the registry's two questions).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ee_live/compiler.hpp"
#include "ps2/cpu.hpp"

namespace ps2::ee::live {

enum JobState : int { kJobQueued = 0, kJobRunning = 1, kJobBuilt = 2, kJobFailed = 3, kJobDropped = 4 };

// One background job, shared between the queue, in_flight, the worker and finished.
struct BgJob {
    u32 window = 0;
    std::string name;
    std::vector<u8> image;
    u64 frame = 0;
    std::chrono::steady_clock::time_point queued_at;
    std::atomic<int> state{kJobQueued};
    std::atomic<bool> urgent{false};   // the game waits for it
    std::atomic<bool> changed{false};  // the window changed after the capture: the build's cancel flag
    bool quick = false;
    bool upgrade = false;
    bool head_checks = false;
    std::vector<u32> pointers;
    std::vector<u32> entries;
    // Filled by the worker before the job goes into finished.
    std::filesystem::path library;
    std::string message;
    bool no_code = false;
    ps2::live::Timing timing;
    double build_s = 0;
    u64 instructions = 0;
    u64 files = 0;
    u64 entry_points = 0;
    u64 program_calls = 0;
    u64 entries_lines = 0;
};

// Puts a job into the queue (new windows before upgrades) and starts the worker on first use.
void enqueue(std::shared_ptr<BgJob> job);
// The worker thread's body: builds queued jobs until stop_worker is set.
void worker_main();
// The watch's hash of guest bytes: FNV over aligned little-endian 64-bit words with a shift mix.
u64 window_hash(const u8 *bytes, std::size_t size);
// Stops the worker and joins the prepare thread, so that the record may be freed (tests).
void stop_background_threads();

// ---- seams for the tests (the build and the loading are miss.hpp's g_build and g_load) ----
extern bool (*g_job_has_code)(u32 pc);         // ps2::has_code
extern bool (*g_job_covered)(u32 a, u32 len);  // ps2::window_covered

}  // namespace ps2::ee::live
