// The background file writer of quick saves, recordings and reports: the emulation thread builds
// the bytes and hands the disk work to one thread, so that the game does not stall for it.
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "quick.hpp"

namespace ps2::quick {

namespace {

// An exception that left the writer thread would end the program, and one that left loop would
// skip clearing busy_.
void run_job(std::function<void()> &job) {
    try {
        job();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[keys] a file could not be written: %s\n", e.what());
    }
}

}  // namespace

Worker &worker() {
    static Worker w;
    return w;
}

// Destroying a thread that is still joinable ends the program, so stop joins it first.
Worker::~Worker() { stop(); }

// The thread starts with the first job. If it cannot start, the job runs on the caller's thread,
// and the next post tries again.
void Worker::post(std::function<void()> job) {
    std::unique_lock guard(lock_);
    if (!thread_.joinable()) {
        try {
            if (fail_start_) {
                fail_start_ = false;
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error &e) {
            // The disk work must not run under lock_, or other callers would wait for it.
            guard.unlock();
            std::fprintf(stderr, "[keys] the file writer could not start (%s): the file is written now\n", e.what());
            run_job(job);
            return;
        }
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
}

void Worker::loop() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stop_ || !jobs_.empty(); });
        // Awake with an empty queue means stop_ is set; jobs still queued at that point are run
        // first.
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        guard.unlock();
        run_job(job);
        // Frees what the job captured before drain can see the worker as idle.
        job = nullptr;
        guard.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

// Returns false when the time runs out. busy_ is needed because a running job has already left the
// queue.
bool Worker::drain(int limit_ms) {
    std::unique_lock guard(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    return idle_.wait_until(guard, deadline, [this] { return jobs_.empty() && !busy_; });
}

void Worker::stop() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
        wake_.notify_all();
    }
    // A thread cannot join itself, hence the comparison.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace ps2::quick
