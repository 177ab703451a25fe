// The background watch: every eighth vblank it looks at the program's code windows, and a window
// whose bytes stayed the same for three looks is handed to the worker thread, which translates,
// compiles and links it while the game goes on. Finished jobs are switched in at a vblank or at a
// miss; quick libraries are made again with the normal flags by the same worker.
//
// Threads: everything here but worker_main runs on the emulation thread, which alone touches
// in_flight, the watch records and the sets of images. queue_lock guards the queue, finished and
// worker_started, and is never held during a build or a load.
#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "dispatch.hpp"
#include "ee_live/background.hpp"
#include "ee_live/ee_live.hpp"
#include "ee_live/jobs.hpp"
#include "ee_live/miss.hpp"
#include "ee_live/overlays.hpp"
#include "ee_live/requests.hpp"
#include "ee_live/setup.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "recomp/captures.hpp"
#include "vblank.hpp"

namespace fs = std::filesystem;

namespace ps2::ee::live {

// Carries a code window from RAM to a loaded library without stopping the game. frame_tick drives
// it: look hashes the windows, try_settled makes a BgJob holding a copy of the bytes, enqueue
// hands it to worker_main, and take_finished loads the result on the emulation thread. A job sits
// in in_flight from enqueue until it is taken or dropped, while its atomic state tells which side
// may act on it. Since RAM can change during a build, the copied image is compared with memory
// again before the library is loaded. A miss can enter the same path through take_over_job, which
// waits for a running job instead of translating twice.
bool (*g_job_has_code)(u32) = ps2::has_code;
bool (*g_job_covered)(u32, u32) = ps2::window_covered;

namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 kLookEvery = 8;
// 0x1FFC000 + 0x4000 = 0x2000000, so a window at this address has exactly one page below the 32
// MiB mark. look skips windows above it.
constexpr u32 kHighestWindow = 0x1FFC000;
constexpr u32 kPageBytes = 0x4000;
constexpr std::size_t kMaxInFlight = 3;  // more than this many jobs in flight: the watch waits
constexpr s32 kMaxTries = 3;             // more than this many jobs for a window: no more
constexpr u32 kJrRa = 0x03E00008;

u32 extent_at(u32 address) { return recomp::window_extent(g_ram, kRamSize, address); }

// True when the bytes have a non-zero doubleword and a jr ra.
bool shows_code(const u8 *bytes, u32 size) {
    // Both halves of the doubleword are tested because an instruction is four bytes and jr ra may
    // sit in either one. The scan stops once both signs are found, and a tail shorter than eight
    // bytes is not read.
    bool nonzero = false, ret = false;
    for (u32 k = 0; k + 8 <= size && !(nonzero && ret); k += 8) {
        u64 d;
        std::memcpy(&d, bytes + k, 8);
        nonzero = nonzero || d != 0;
        ret = ret || static_cast<u32>(d) == kJrRa || static_cast<u32>(d >> 32) == kJrRa;
    }
    return nonzero && ret;
}

// One hash per 0x4000-byte page, the last over what remains: a size of 0x9000 gives three hashes,
// over 0x4000, 0x4000 and 0x1000 bytes. try_settled uses them to recognise a window that lies
// inside a larger one.
std::vector<u64> page_hashes(const u8 *bytes, u32 size) {
    std::vector<u64> out;
    for (u32 k = 0; k < size; k += kPageBytes) out.push_back(window_hash(bytes + k, std::min(kPageBytes, size - k)));
    return out;
}

// Whether guest memory at the job's window still holds its image.
bool still_in_place(const BgJob &job) {
    // The extent is compared first, so a window that grew or shrank counts as changed even when
    // the old bytes still stand, and memcmp reads exactly the image's length.
    return extent_at(job.window) == job.image.size() &&
           std::memcmp(g_ram + job.window, job.image.data(), job.image.size()) == 0;
}

unsigned kib(const BgJob &job) { return static_cast<unsigned>(job.image.size() / 1024); }

void drop_from_in_flight(State &s, const BgJob *job) {
    std::erase_if(s.in_flight, [&](const std::shared_ptr<BgJob> &j) { return j.get() == job; });
}

// Removes a job from the queue when it is still waiting there: it ends dropped.
bool unqueue(State &s, const std::shared_ptr<BgJob> &job) {
    // The worker pops a job and marks it running under this same lock, so a job is either dropped
    // here or run there, not both. False means the worker already has it, and then the worker, not
    // the caller, lowers the pending count.
    std::lock_guard<std::mutex> hold(s.queue_lock);
    const auto it = std::find(s.queue.begin(), s.queue.end(), job);
    if (it == s.queue.end()) return false;
    s.queue.erase(it);
    job->state.store(kJobDropped);
    return true;
}

// A failed build or load: the second of the run ends the background translation.
void background_failed(State &s, bool build) {
    // The counter is tested before it is raised: the first failure sees 0 and returns, the second
    // sees 1 and switches the watch off. Build and load failures share the one counter.
    if (s.background_failures++ < 1) return;
    s.background = false;
    if (build) say("no more windows are translated in the background (the game still translates what it needs when it needs it)");
}

const std::string &watch_setting() {
    static const std::string text = os::env("PS2_EE_LIVE_WATCH");
    return text;
}

// The jobs whose window changed since they were made: a queued one is dropped, a running one
// cancelled.
void mark_changed_jobs(State &s) {
    // Upgrades are passed over: they are built from their own copy of the image, and take_upgrade
    // does not compare it with RAM. The index moves on only when nothing was erased, since erasing
    // shifts the next job into place i.
    for (std::size_t i = 0; i < s.in_flight.size();) {
        // A copy of the pointer, not a reference, because the entry in in_flight may be erased
        // below while the job is still in use.
        const std::shared_ptr<BgJob> job = s.in_flight[i];
        const int state = job->state.load();
        if ((state == kJobQueued || state == kJobRunning) && !job->upgrade && !job->changed.load() &&
            !still_in_place(*job)) {
            // Set before the attempt to unqueue: if the worker takes the job in between, it finds
            // the flag before building, or the build sees it through the pointer it was given.
            job->changed.store(true);
            if (unqueue(s, job)) {
                s.pending.fetch_sub(1);
                s.in_flight.erase(s.in_flight.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
        }
        ++i;
    }
}

struct Settled {
    u32 address;
    u32 size;
    std::size_t index;
};

void start_prepare(State &s) {
    // The flag is raised before the thread exists, so look starts it once. The thread has to be
    // joined, which stop_background_threads does.
    s.prepare_started = true;
    s.prepare = std::thread([] { ensure_analysis(); });
}

// Decides what a settled window needs: nothing, an upgrade of the quick library serving it, or a
// new job. The window stays settled on return, so it is not tried again until its bytes change,
// except where settled is cleared because too many jobs are in flight.
void try_settled(State &s, const Settled &w) {
    Watch &watch = s.watches[w.index];
    const u8 *bytes = g_ram + w.address;
    if (!shows_code(bytes, w.size)) return;
    if (g_job_covered(w.address, w.size)) {
        // Tries of 0 to 3 pass and 4 does not, so a window gets at most four jobs, upgrades asked
        // for here included.
        if (s.quick_images.empty() || watch.tries > kMaxTries) return;
        const std::string name = recomp::window_name(w.address, bytes, w.size);
        if (s.quick_images.count(name) == 0) return;
        if (s.in_flight.size() > kMaxInFlight) {
            // Clearing settled while unchanged keeps its value makes the next look settle the
            // window again at once if its bytes are the same, so the request is put off, not lost.
            watch.settled = false;
            return;
        }
        ++watch.tries;
        queue_upgrade(w.address, name, std::vector<u8>(bytes, bytes + w.size), false, {}, {});
        return;
    }
    if (watch.tries > kMaxTries) return;
    std::vector<u64> pages = page_hashes(bytes, w.size);
    // Skips a window whose pages were already handed over as part of a job. For a job at 0x100000
    // of size 0xC000, a window at 0x104000 of size 0x8000 has first = 1 and is compared with
    // hashes 1 and 2. Offsets that are not whole pages cannot be compared, and the 64-bit sums
    // keep the end address from wrapping.
    for (const State::Started &st : s.started) {
        if (st.window > w.address || static_cast<u64>(w.address) + w.size > static_cast<u64>(st.window) + st.size ||
            (w.address - st.window) % kPageBytes != 0)
            continue;
        const std::size_t first = (w.address - st.window) / kPageBytes;
        if (st.page_hashes.size() >= first + pages.size() &&
            std::equal(pages.begin(), pages.end(), st.page_hashes.begin() + static_cast<std::ptrdiff_t>(first)))
            return;
    }
    if (s.in_flight.size() > kMaxInFlight) {
        watch.settled = false;
        return;
    }
    auto job = std::make_shared<BgJob>();
    job->window = w.address;
    job->image.assign(bytes, bytes + w.size);
    job->name = recomp::window_name(w.address, bytes, w.size);
    job->queued_at = Clock::now();
    // The insert marks the image as started, so this test must come after the in-flight limit;
    // earlier, a window that was put off would be turned away at its next look. A translated image
    // is refused before the insert is reached.
    if (s.translated_images.count(job->name) != 0 || !s.started_images.insert(job->name).second) return;
    job->frame = frame_count();
    job->quick = s.quick_on;
    ++watch.tries;
    s.started.push_back({w.address, w.size, std::move(pages)});
    if (s.verbose)
        say("window 0x%08X settled (%u KiB, image %s): translating it in the background while the game goes on",
            w.address, w.size / 1024, job->name.c_str());
    enqueue(std::move(job));
}

void look(State &s) {
    const Clock::time_point start = Clock::now();
    // Done first, so that places freed by dropped jobs are available to the windows that settle in
    // this same look.
    mark_changed_jobs(s);
    if (s.watches.size() != s.windows.size()) s.watches.resize(s.windows.size());
    std::vector<Settled> settled;
    for (std::size_t i = 0; i < s.windows.size(); ++i) {
        const u32 address = s.windows[i];
        if (address > kHighestWindow) continue;
        // The extent is worked out anew at each look because it depends on what RAM holds; a new
        // size counts as a change just like a new hash.
        const u32 size = extent_at(address);
        const u64 hash = window_hash(g_ram + address, size);
        Watch &w = s.watches[i];
        if (hash == w.hash && size == w.size) {
            if (w.settled) continue;
            // The look that first sees the bytes stores unchanged = 0; the next two equal looks
            // raise it to 2, and the third passes. With a look every 8 vblanks, a window settles
            // 24 vblanks after it was first seen in that form.
            if (w.unchanged++ >= 2) {
                w.settled = true;
                settled.push_back({address, size, i});
            }
            continue;
        }
        if (watch_setting().find(ps2::live::hex(address, 8)) != std::string::npos)
            say("window 0x%08X changed: %u KiB, hash %016llx", address, size / 1024,
                static_cast<unsigned long long>(hash));
        // Everything starts over except tries, which is kept so that a window whose code keeps
        // being replaced still reaches kMaxTries.
        w = Watch{hash, size, 0, false, w.tries};
        // The analysis starts at the first sight of uncovered code, while the window still needs
        // three more equal looks before a job can be made for it.
        if (!s.prepare_started && shows_code(g_ram + address, size) && !g_job_covered(address, size))
            start_prepare(s);
    }
    // Lower addresses come first and, at the same address, the larger window. A large window is
    // thus recorded in started before the smaller ones inside it are tried, and they are then
    // skipped by their page hashes.
    std::sort(settled.begin(), settled.end(), [](const Settled &a, const Settled &b) {
        return a.address != b.address ? a.address < b.address : a.size > b.size;
    });
    for (const Settled &w : settled) try_settled(s, w);

    ++s.looks;
    const u64 us = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    s.look_us_total += us;
    s.look_us_max = std::max(s.look_us_max, us);
    if (s.verbose && s.looks % 100 == 0)
        say("background watch: %llu looks at %zu windows, %.0f us each on average, %.0f us at most",
            static_cast<unsigned long long>(s.looks), s.windows.size(),
            static_cast<double>(s.look_us_total) / static_cast<double>(s.looks), static_cast<double>(s.look_us_max));
}

void load_failed(State &s, const BgJob &job) {
    say("the library made in the background does not load (%s)", os::utf8(job.library.filename()).c_str());
    background_failed(s, false);
}

void take_upgrade(State &s, BgJob &job) {
    u64 modules = 0;
    // The last argument is 1 for a library made with the normal flags and 0 for a quick one, as in
    // take_built. On failure the name stays in quick_images, so the image still counts as served
    // by a quick library.
    if (!g_load(job.library, modules, 1)) {
        load_failed(s, job);
        return;
    }
    s.quick_images.erase(job.name);
    write_marker(job.name, false);
    say("switched in the library of window 0x%08X (image %s, %u KiB) made with the normal flags: %.1f s after the "
        "quick one (translate %.1f, compile %.1f, link %.1f), %zu instructions, %zu files",
        job.window, job.name.c_str(), kib(job), ps2::live::seconds_since(job.queued_at), job.timing.translate_s,
        job.timing.compile_s, job.timing.link_s, static_cast<std::size_t>(job.instructions),
        static_cast<std::size_t>(job.files));
}

void take_built(State &s, BgJob &job) {
    std::error_code ec;
    // The last comparison before loading: mark_changed_jobs runs only at a look, so the bytes may
    // have changed since, or after the build ended. Library and manifest entry are removed here,
    // whereas a library that is merely not needed stays on disk.
    if (!still_in_place(job)) {
        say("dropped the background translation of window 0x%08X (image %s): the window changed while it was built",
            job.window, job.name.c_str());
        fs::remove(job.library, ec);
        ps2::live::manifest_remove(s.live_dir, os::utf8(job.library.filename()), nullptr);
        return;
    }
    if (g_job_covered(job.window, static_cast<u32>(job.image.size()))) {
        say("the background translation of window 0x%08X (image %s) is not needed any more: another library serves "
            "it",
            job.window, job.name.c_str());
        return;
    }
    u64 modules = 0;
    if (!g_load(job.library, modules, job.quick ? 0 : 1)) {
        load_failed(s, job);
        return;
    }
    s.translated_images.insert(job.name);
    // Must come before the queue_upgrade call at the end, which refuses a name that is not in
    // quick_images.
    if (job.quick) s.quick_images.insert(job.name);
    write_marker(job.name, job.quick);
    remember(job.name, job.window, job.image, {}, false);
    say("switched in the background translation of window 0x%08X (image %s, %u KiB%s): settled at frame %llu, ready "
        "%.1f s later (translate %.1f, compile %.1f, link %.1f), %zu entry points%s%s, %zu instructions, %zu files",
        job.window, job.name.c_str(), kib(job), job.quick ? ", quick" : "", static_cast<unsigned long long>(job.frame),
        ps2::live::seconds_since(job.queued_at), job.timing.translate_s, job.timing.compile_s, job.timing.link_s,
        static_cast<std::size_t>(job.entry_points), job.program_calls != 0 ? " (calls of the program included)" : "",
        job.entries_lines != 0 ? " (entries.txt included)" : "", static_cast<std::size_t>(job.instructions),
        static_cast<std::size_t>(job.files));
    if (job.quick) queue_upgrade(job.window, job.name, job.image, false, {}, {});
}

}  // namespace

// FNV-1a's start value and prime, applied to eight bytes at a time instead of one. The shift
// brings high bits down, which the multiplication alone moves only upwards. Up to seven bytes at
// the end are left out, and fewer than eight bytes give the start value.
u64 window_hash(const u8 *bytes, std::size_t size) {
    u64 h = 0xCBF29CE484222325ull;
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
        u64 w;
        std::memcpy(&w, bytes + k, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    return h;
}

void frame_tick() {
    State *s = g;
    if (s == nullptr || !s->active || !s->background) return;
    // The atomic count spares taking queue_lock at each vblank. Results are taken on any vblank,
    // not just on the eighth, and taking them may switch the background work off, hence the second
    // test of background.
    if (s->finished_count.load() != 0) take_finished();
    if (!s->background) return;
    if (++s->tick < kLookEvery) return;
    s->tick = 0;
    look(*s);
}

// Needs the record in g and runs on the emulation thread, since it adds to in_flight. For a job
// that is not an upgrade it raises pending by one; whoever ends the job, the worker or the code
// that unqueued it, must lower it once.
void enqueue(std::shared_ptr<BgJob> job) {
    State &s = *g;
    const bool upgrade = job->upgrade;
    // Counted before the worker can see it, so that its end never takes the count below zero.
    if (!upgrade) s.pending.fetch_add(1);
    s.in_flight.push_back(job);
    {
        std::lock_guard<std::mutex> hold(s.queue_lock);
        if (upgrade) {
            s.queue.push_back(std::move(job));
        } else {
            // New windows go ahead of the upgrades but behind each other: with A and upgrade U
            // waiting, B makes the order A, B, U. Without an upgrade in the queue the place found
            // is its end.
            const auto first_upgrade = std::find_if(s.queue.begin(), s.queue.end(),
                                                    [](const std::shared_ptr<BgJob> &j) { return j->upgrade; });
            s.queue.insert(first_upgrade, std::move(job));
        }
        if (!s.worker_started) {
            s.worker_started = true;
            s.worker_ended.store(false);
            // Started with the first job and detached, so it cannot be joined; worker_ended is
            // what tells that it is gone. The new thread waits at queue_lock until this block
            // ends.
            std::thread(worker_main).detach();
        }
    }
    s.wake.notify_one();
}

void worker_main() {
    State &s = *g;
    for (;;) {
        std::shared_ptr<BgJob> job;
        {
            std::unique_lock<std::mutex> lock(s.queue_lock);
            s.wake.wait(lock, [&] { return !s.queue.empty() || s.stop_worker.load(); });
            // Stopping wins over waiting jobs, which are left in the queue.
            if (s.stop_worker.load()) {
                // Unlocked by hand, because the lock's destructor would otherwise touch queue_lock
                // after worker_ended is set, when the record may already be freed.
                lock.unlock();
                s.worker_ended.store(true);
                return;
            }
            job = std::move(s.queue.front());
            s.queue.pop_front();
            job->state.store(kJobRunning);
            s.worker_busy.store(true);
        }
        const Clock::time_point start = Clock::now();
        recomp::LiveRequest request;
        request.base = job->window;
        // A copy, because the request is moved into the build while the job's own image is needed
        // afterwards for the comparison with RAM and for an upgrade.
        request.image = job->image;
        request.name = job->name;
        request.focus = false;
        request.head_checks = job->head_checks;
        request.pointers = job->pointers;
        request.entries = job->entries;
        add_window_entries(request, job->program_calls, job->entries_lines);
        bool ok = false;
        // A job skipped here ends as failed. When it was skipped for a change, take_finished tests
        // changed first, so it does not count towards background_failures.
        if (!s.stop_worker.load() && !job->changed.load()) {
            const Built built = g_build(std::move(request), "the window " + job->name, true, &job->urgent,
                                            &job->changed, job->quick, job->upgrade);
            ok = built.ok;
            job->timing = built.timing;
            job->instructions = built.result.instructions;
            job->files = built.source_count;
            job->entry_points = built.result.code_entries.size();
            job->library = built.library;
            job->message = built.error;
            // Recognised by the beginning of the message text, so that wording must stay the same
            // where it is produced; otherwise windows without code would count as failed builds.
            job->no_code = !ok && built.result.message.rfind("none of the entry points is code", 0) == 0;
        }
        job->build_s = ps2::live::seconds_since(start);
        if (!job->upgrade) s.pending.fetch_sub(1);
        // The end state and the entry in finished are set under one lock. A waiter in
        // take_over_job that sees the new state and calls take_finished is held at the lock until
        // the job is in the list.
        std::lock_guard<std::mutex> hold(s.queue_lock);
        job->state.store(ok ? kJobBuilt : kJobFailed);
        s.finished.push_back(std::move(job));
        s.finished_count.store(s.finished.size());
        s.worker_busy.store(false);
    }
}

void take_finished() {
    State *sp = g;
    if (sp == nullptr) return;
    State &s = *sp;
    std::vector<std::shared_ptr<BgJob>> done;
    {
        std::lock_guard<std::mutex> hold(s.queue_lock);
        // The list is swapped out so that loading, logging and queueing upgrades happen without
        // the lock; enqueue takes the same mutex and would block on it otherwise.
        done.swap(s.finished);
        s.finished_count.store(0);
    }
    for (const std::shared_ptr<BgJob> &jp : done) {
        BgJob &job = *jp;
        // Removed before the result is looked at, so each outcome frees its place in flight.
        drop_from_in_flight(s, &job);
        if (job.changed.load()) {
            if (s.verbose)
                say("the background translation of window 0x%08X (image %s) was ended: the window changed", job.window,
                    job.name.c_str());
        } else if (job.no_code) {
            if (s.verbose)
                say("window 0x%08X (image %s) holds no code: nothing to translate", job.window, job.name.c_str());
        } else if (job.state.load() == kJobBuilt) {
            if (job.upgrade)
                take_upgrade(s, job);
            else
                take_built(s, job);
        } else {
            say("the background translation of window 0x%08X (image %s) did not work%s%s", job.window,
                job.name.c_str(), job.message.empty() ? "" : ": ", job.message.c_str());
            background_failed(s, true);
        }
    }
}

// Returns without a word when quick libraries are off, the background work has ended, the image
// has no quick library or an upgrade of it is already in flight. Callers may therefore ask more
// than once.
void queue_upgrade(u32 base, const std::string &name, const std::vector<u8> &image, bool head_checks,
                   const std::vector<u32> &pointers, const std::vector<u32> &entries) {
    State *sp = g;
    if (sp == nullptr) return;
    State &s = *sp;
    if (!s.quick_on || !s.background || s.quick_images.count(name) == 0 || s.background_failures > 1) return;
    for (const std::shared_ptr<BgJob> &j : s.in_flight) {
        if (j->upgrade && j->name == name) return;
    }
    auto job = std::make_shared<BgJob>();
    job->window = base;
    job->name = name;
    job->image = image;
    job->frame = frame_count();
    job->queued_at = Clock::now();
    job->upgrade = true;
    job->quick = false;
    job->head_checks = head_checks;
    job->pointers = pointers;
    job->entries = entries;
    if (s.verbose)
        say("window 0x%08X (image %s): the quick library is in use, making it again with the normal flags in the "
            "background",
            base, name.c_str());
    enqueue(std::move(job));
}

// Called for a miss at address. True means that translated code is there now; false leaves the
// translation to the caller, be it that no job fits, that it was still queued, or that its wait or
// load brought nothing.
bool take_over_job(u32 address, u32 window, const std::string &name, std::chrono::steady_clock::time_point t0) {
    State *sp = g;
    if (sp == nullptr) return false;
    State &s = *sp;
    std::shared_ptr<BgJob> job;
    for (const std::shared_ptr<BgJob> &j : s.in_flight) {
        if (j->window == window && j->name == name && !j->upgrade) job = j;
    }
    if (!job) return false;
    // If the worker takes the job between the two tests, unqueue fails, and the state already
    // reads running or later, so the code below waits for it or collects it.
    if (job->state.load() == kJobQueued && unqueue(s, job)) {
        // The game translates the window itself.
        s.pending.fetch_sub(1);
        drop_from_in_flight(s, job.get());
        return false;
    }
    if (job->state.load() == kJobRunning) {
        job->urgent.store(true);
        say("no translated code at 0x%08X: the background translation of window 0x%08X (image %s) is under way for "
            "%.1f s, the game waits for it",
            address, window, name.c_str(), ps2::live::seconds_since(job->queued_at));
        // The compilers of the job are stopped after the step limit; the wait ends then too.
        const double limit = ps2::live::toolchain().step_limit_s.load();
        const Clock::time_point waited = Clock::now();
        // The limit counts from the start of this wait, not from when the job was queued. The pump
        // is called about every 5 ms, as the emulation thread does nothing else meanwhile.
        while (job->state.load() == kJobRunning && ps2::live::seconds_since(waited) < limit) {
            if (g_options.pump) g_options.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Also reached after a timeout, and it takes all finished jobs, not just this one. A job still
    // running stays in flight and is collected at a later vblank or miss.
    take_finished();
    if (!g_job_has_code(address)) return false;
    say("switched in after %.1f s of waiting for the background translation", ps2::live::seconds_since(t0));
    return true;
}

void stop_background_threads() {
    State *s = g;
    if (s == nullptr) return;
    if (s->prepare.joinable()) s->prepare.join();
    {
        std::lock_guard<std::mutex> hold(s->queue_lock);
        // Without this return the loop below would wait forever for a worker that never ran.
        if (!s->worker_started) return;
        // Set under the lock so that the worker cannot test its condition, miss the change and
        // then sleep through the notification. A build under way is not broken off here: the wait
        // lasts until its call returns.
        s->stop_worker.store(true);
    }
    s->wake.notify_all();
    while (!s->worker_ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace ps2::ee::live
