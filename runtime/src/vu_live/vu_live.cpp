// The live build of vector-unit programs. VU1 programs the runner has no compiled function for
// are queued as the vector units meet them; a worker thread turns batches of them into C++ with
// the program generator, compiles and links each batch into a shared library with the compiler
// driver, loads it and hands its programs to the vector units, which install them at their next
// lookup. Libraries from earlier runs load again at start when they were built for the same
// generator, headers, flags and register layout (the stamp) and the folder's manifest lists them
// with the digest of their bytes; only what the manifest lists is ever removed.
#include "vu_live/vu_live.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "ee_live/live_headers.hpp"
#include "vu_translator/generator.hpp"

namespace fs = std::filesystem;

namespace ps2::vu::live {

// Carries VU1 programs from a request to a callable function, with one State shared between the
// calling threads and a detached worker under one mutex. Requests from `unknown` go into a queue;
// the worker takes them in batches, generates, compiles and loads a library, and puts its
// functions on a ready list that `take` hands over. `g_ready` lets callers see that there is
// something to take without locking. `start` has to run first: until then requests are ignored and
// `take` returns nothing. At exit `stop` flags the worker, ends the compilers and waits a limited
// time for the current build.
std::atomic<bool> g_ready{false};
bool g_fail_thread_start = false;

namespace {

struct Pending {
    u64 key = 0;
    u32 entry = 0;
    // Owned copy of the whole micro memory, made by `unknown`, so the program can change its
    // memory while the request waits. `build` moves it on into the generator.
    std::vector<u8> code;
};

// Allocated once by `start` and not freed, because the detached worker may still be using it while
// the process exits. Unless a field says otherwise, it is reached only under `mutex` once the
// worker runs.
struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Pending> queue;
    std::vector<std::pair<u64, ProgramFn>> ready;
    // Keys already loaded from a library or already queued. Nothing is taken out again, so a
    // program whose build failed is not queued a second time in this run.
    std::unordered_set<u64> known;
    // Starts counted by `note_call`, used only to order the queue. A key's count is dropped when
    // its program goes into a batch.
    std::unordered_map<u64, u32> calls;
    bool stopping = false;
    // Set when a batch left programs behind in the queue; the next batch then skips the gathering
    // delay.
    bool hurry = false;
    // A batch is being built; at exit `stop` waits a moment for the worker to leave it, so that
    // it does not use what the exit tears down.
    bool building = false;
    std::condition_variable idle;
    // Written under the mutex, read without it by the vector units.
    std::atomic<bool> active{false};
    // Written once by start before the worker exists.
    Settings settings;
    fs::path folder;
    std::string folder_text;
    fs::path compiler;
    u64 stamp = 0;
    std::vector<std::string> flags;
    std::chrono::steady_clock::time_point started;
    // The worker's own.
    int failures = 0;
};

// Null until `start` has filled in the settings, flags and stamp. The release store there pairs
// with the acquire load in `state()`, so a thread that sees the pointer also sees those fields.
std::atomic<State *> g_state{nullptr};

State *state() { return g_state.load(std::memory_order_acquire); }

// Needs the state to exist, since it reads the start time from it. The text is formatted twice,
// first for its length and then into a string of that size; the first pass uses up `args`, hence
// the copy in `again`.
void say(const char *format, ...) {
    State *g = state();
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    std::fprintf(stderr, "[vu-live +%.1fs] %s\n", ps2::live::seconds_since(g->started), text.c_str());
}

u64 parse_unsigned(const std::string &text) { return std::strtoull(text.c_str(), nullptr, 10); }

// "<8 hexadecimal digits>-<tag>.so"
bool library_like(const std::string &name) {
    // The dash must be the first one and sit at index 8, right after the stamp digits. With ".so"
    // the shortest name that passes has 9 + 3 = 12 characters.
    const std::string ext = ps2::live::kLibraryExtension;
    if (name.find('-') != 8 || name.size() < 9 + ext.size()) return false;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
    return std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Only the upper half of the stamp goes into file names: 0x0123456789ABCDEF gives "01234567". Two
// stamps can share it, so `load_library` still compares the full value.
std::string stamp_prefix(u64 stamp) { return ps2::live::hex(stamp >> 32, 8); }

// The runner's functions that a library calls back into. Each library's init receives the address
// of this table, so it has static storage and outlasts the code that uses it.
const LiveHost kHost{interpret, kick, top, itop, stopped};

// Opens a library, checks it and publishes its programs, adding their number to `count`. The
// library is not closed again, because the function pointers put into `ready` point into its code.
bool load_library(const fs::path &file, u64 &count) {
    State *g = state();
    void *library = ps2::live::open_library(file);
    if (library == nullptr) return false;
    using StampFn = u64 (*)();
    using InitFn = const Program *(*)(const LiveHost *, u32 *);
    const auto stamp_fn = reinterpret_cast<StampFn>(ps2::live::find_symbol(library, "ps2_vu_live_stamp"));
    const auto init_fn = reinterpret_cast<InitFn>(ps2::live::find_symbol(library, "ps2_vu_live_init"));
    // The stamp is compared before init runs, so that code built for another register layout or
    // other headers is not given the host table.
    if (stamp_fn == nullptr || init_fn == nullptr || stamp_fn() != g->stamp) return false;
    u32 n = 0;
    const Program *rows = init_fn(&kHost, &n);
    std::lock_guard<std::mutex> hold(g->mutex);
    for (u32 i = 0; i < n && rows != nullptr; ++i) {
        // A row without a function is passed over before its key becomes known, so that program
        // can still be queued for building.
        if (rows[i].function == nullptr) continue;
        g->known.insert(rows[i].key);
        g->ready.emplace_back(rows[i].key, rows[i].function);
        ++count;
    }
    // Set while the mutex is still held. `take` clears it under the same mutex, so a clear cannot
    // wipe out the signal for rows added after the list was emptied.
    g_ready.store(true, std::memory_order_release);
    return true;
}

void remove_tree(const fs::path &p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Start-up: removes what the manifest lists as stale (libraries of another stamp, work folders of
// builds that were cut short), loads the listed libraries of this stamp whose bytes are unchanged,
// and reports the library-like files it leaves alone.
void load_kept() {
    State *g = state();
    std::error_code ec;
    fs::create_directories(g->folder, ec);
    if (!fs::is_directory(g->folder, ec)) return;
    bool exists = false;
    // `exists` tells a missing manifest from an empty one; a missing one is written at the end
    // even if there is nothing to list.
    const std::vector<ps2::live::ManifestLine> lines = ps2::live::read_manifest(g->folder, &exists);
    std::vector<ps2::live::ManifestLine> kept;
    std::set<std::string> listed;
    std::vector<std::pair<fs::path, std::string>> collected;  // (file, name)
    const std::string prefix = stamp_prefix(g->stamp);
    for (const ps2::live::ManifestLine &line : lines) {
        // Every name is noted, including those rejected below, so that the folder scan does not
        // report as unlisted a file that the manifest did name.
        listed.insert(line.name);
        const fs::path p = g->folder / line.name;
        // Only names this build gives are acted on; another line (an edited manifest) just goes.
        if (line.kind == "work") {
            if (line.name.rfind("work-", 0) == 0) remove_tree(p);
            continue;
        }
        if (!library_like(line.name) || !ps2::live::is_file(p)) continue;
        // The name alone shows that the library belongs to another stamp, so it is deleted without
        // being opened. A file that shares the prefix but not the full stamp is caught later, when
        // loading it fails.
        if (line.name.compare(0, 8, prefix) != 0) {
            fs::remove(p, ec);
            continue;
        }
        // The file stays on disk but loses its manifest line, so later starts report it as
        // unlisted and do not load it.
        if (ps2::live::file_digest(p) != line.digest) {
            say("%s changed since it was built here: it is not loaded", line.name.c_str());
            continue;
        }
        kept.push_back(line);
        collected.emplace_back(p, line.name);
    }
    for (const fs::directory_entry &e : fs::directory_iterator(g->folder, ec)) {
        const std::string name = os::utf8(e.path().filename());
        if (listed.count(name) == 0 && library_like(name) && e.is_regular_file(ec))
            say("%s is not listed in %s: it is not loaded", name.c_str(), ps2::live::kManifestName);
    }
    // Libraries of one stamp differ only in their fixed-width time tag, so sorting by path loads
    // them from oldest to newest.
    std::sort(collected.begin(), collected.end());
    u64 programs = 0;
    size_t files = 0;
    for (const auto &entry : collected) {
        if (load_library(entry.first, programs)) {
            ++files;
        } else {
            // A listed library that does not load is of no use to later starts, so both the file
            // and its line go.
            fs::remove(entry.first, ec);
            std::erase_if(kept, [&](const ps2::live::ManifestLine &l) { return l.name == entry.second; });
        }
    }
    // Rewritten only when a line was dropped or no manifest existed. One work line and two good
    // libraries, for example, leave 2 kept lines out of 3, so the file is written.
    if (!exists || kept.size() != lines.size()) {
        std::string error;
        if (!ps2::live::write_manifest(g->folder, kept, &error)) say("%s", error.c_str());
    }
    if (files > 0)
        say("loaded %zu compiled vector programs from %zu files in %s", static_cast<size_t>(programs), files,
            g->folder_text.c_str());
}

// Takes the mutex, which is not recursive, so it must not be called by code that already holds it.
bool stopping() {
    State *g = state();
    std::lock_guard<std::mutex> hold(g->mutex);
    return g->stopping;
}

// `ok` starts false, so every early return from `build` counts as a failure unless it sets `ok`
// first. `written` includes the `added` programs, which is why the worker's message subtracts
// them.
struct BatchResult {
    bool ok = false;
    u64 written = 0;
    u64 added = 0;
    double generate_s = 0;
    ps2::live::Timing timing;
};

// Runs one batch through generating, compiling, moving, listing and loading. On failure after the
// work folder is listed, the folder and its line are left in place: the output can be looked at,
// and the next start clears it.
BatchResult build(std::vector<Pending> batch) {
    State *g = state();
    BatchResult r;
    const u64 ms = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Milliseconds since the epoch in 11 hexadecimal digits. The fixed width makes the order of
    // names the order of time, which the sort in `load_kept` relies on.
    const std::string tag = ps2::live::hex(ms, 11);
    const std::string work_name = "work-" + tag;
    const fs::path work = g->folder / work_name;
    std::string error;
    // Listed before it exists, so that a build cut short is cleared at the next start.
    if (!ps2::live::manifest_add(g->folder, {"work", work_name, ""}, &error)) {
        say("%s: nothing is built", error.c_str());
        return r;
    }
    std::error_code ec;
    fs::create_directories(work / "src", ec);

    const auto generate_start = std::chrono::steady_clock::now();
    std::vector<tarnwick::Input> inputs;
    inputs.reserve(batch.size());
    for (Pending &p : batch) inputs.push_back({p.key, p.entry, std::move(p.code), 1});
    const tarnwick::GenerateResult made = tarnwick::generate_files(
        std::move(inputs), work / "src", g->stamp, per_file(batch.size(), g->settings.jobs), g->settings.targets);
    r.generate_s = ps2::live::seconds_since(generate_start);
    if (made.write_failed) return r;
    // The generator had nothing to write for this batch. That is not a failure, so it does not
    // count towards giving up.
    if (made.written == 0) {
        remove_tree(work);
        ps2::live::manifest_remove(g->folder, work_name, nullptr);
        r.ok = true;
        return r;
    }
    r.written = made.written;
    r.added = made.added;

    ps2::live::Job job;
    for (const fs::directory_entry &e : fs::directory_iterator(work / "src", ec)) {
        if (e.path().extension() == ".cpp") job.sources.push_back(e.path());
    }
    // Directory order is unspecified; sorting gives the compile job a repeatable order of sources.
    std::sort(job.sources.begin(), job.sources.end());
    job.compiler = g->compiler;
    job.work_dir = work;
    job.include_dir = g->folder / "include";
    // Linked inside the work folder and renamed afterwards, so a half-written library does not
    // appear under a name that looks loadable.
    job.output = work / (std::string("library") + ps2::live::kLibraryExtension);
    job.flags = g->flags;
    job.processes = g->settings.jobs;
    job.urgent_processes = 0;
    job.low_priority = true;
    job.may_escalate = true;
    // Compilers ended at exit are not failures worth a line.
    job.say = [](const std::string &line) {
        if (!stopping()) say("%s", line.c_str());
    };
    if (stopping() || !ps2::live::compile_and_link(job, r.timing)) return r;

    const std::string name = stamp_prefix(g->stamp) + "-" + tag + ps2::live::kLibraryExtension;
    const fs::path library = g->folder / name;
    fs::rename(job.output, library, ec);
    if (ec) {
        say("cannot move the library into %s: %s", g->folder_text.c_str(), ec.message().c_str());
        return r;
    }
    // The digest is taken from the file at its final place and listed before loading. If the
    // process ends between the rename and this listing, the next start finds an unlisted file and
    // leaves it alone.
    const std::string digest = ps2::live::file_digest(library);
    if (digest.empty() || !ps2::live::manifest_add(g->folder, {"library", name, digest}, &error)) {
        say("cannot list %s in %s (%s): it is not loaded", name.c_str(), ps2::live::kManifestName,
            digest.empty() ? "it cannot be read" : error.c_str());
        fs::remove(library, ec);
        return r;
    }
    // The folder goes first and its line second, so a removal cut short is finished at the next
    // start. With `keep` both stay, and as the line is still a work line, the next start removes
    // the folder.
    if (!g->settings.keep) {
        remove_tree(work);
        ps2::live::manifest_remove(g->folder, work_name, nullptr);
    }
    u64 count = 0;
    if (!load_library(library, count)) {
        say("the library made just now does not load (%s)", name.c_str());
        return r;
    }
    r.ok = true;
    return r;
}

// Ends the worker's busy stretch (`building` is set from its start to its first wait, and for each
// batch).
void rest(State *g) {
    std::lock_guard<std::mutex> hold(g->mutex);
    g->building = false;
    g->idle.notify_all();
}

// The only consumer of the queue. It writes the headers that the generated sources include, then
// loops: wait, gather, take a batch, build, report. It ends on `stopping`, on a header failure or
// after two failed batches in a row.
void worker() {
    State *g = state();
    if (!ps2::live::write_headers(g->folder / "include", headers())) {
        say("cannot write into %s: no vector programs are built", g->folder_text.c_str());
        std::lock_guard<std::mutex> hold(g->mutex);
        // Without the headers nothing can compile. Clearing `active` makes `unknown` return early
        // instead of copying micro memory for a queue that nobody empties.
        g->active.store(false);
        g->building = false;
        g->idle.notify_all();
        return;
    }
    rest(g);
    for (;;) {
        bool hurry = false;
        {
            std::unique_lock<std::mutex> lock(g->mutex);
            g->wake.wait(lock, [&] { return g->stopping || !g->queue.empty(); });
            if (g->stopping) return;
            hurry = g->hurry;
        }
        // Sleeps without the lock so that more programs can join the batch. `building` is false
        // here, so an exit during the delay does not wait for it.
        if (!hurry && g->settings.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g->settings.delay_ms));
        std::vector<Pending> batch;
        {
            std::lock_guard<std::mutex> hold(g->mutex);
            // `stop` may have run during the sleep. Checking the flag and setting `building` under
            // one lock means that either the worker sees the stop or `stop` sees the build.
            if (g->stopping) return;
            g->building = true;
            auto calls = [&](const Pending &p) {
                const auto found = g->calls.find(p.key);
                return found == g->calls.end() ? 0u : found->second;
            };
            // Most-started programs first; the stable sort keeps equal counts in order of arrival.
            // Counts 5, 9, 5 become 9, then the first 5, then the second.
            std::stable_sort(g->queue.begin(), g->queue.end(),
                             [&](const Pending &a, const Pending &b) { return calls(a) > calls(b); });
            // At least 1: the wait ended with a non-empty queue, only this thread removes entries,
            // and `read_settings` keeps `chunk` at 1 or more.
            const size_t n = std::min<size_t>(g->settings.chunk, g->queue.size());
            batch.assign(std::make_move_iterator(g->queue.begin()), std::make_move_iterator(g->queue.begin() + n));
            g->queue.erase(g->queue.begin(), g->queue.begin() + n);
            for (const Pending &p : batch) g->calls.erase(p.key);
        }
        const auto batch_start = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> hold(g->mutex);
            // With 30 programs queued and a chunk of 24, 6 remain, so the next batch starts
            // without the delay. Programs that arrive during a build that emptied the queue still
            // get the delay.
            g->hurry = !g->queue.empty();
        }
        const BatchResult r = build(std::move(batch));
        // Checked before the result, since a build broken off by the exit must be neither reported
        // nor counted as a failure.
        if (stopping()) {
            rest(g);
            return;
        }
        if (r.ok) {
            g->failures = 0;
            say("%zu new vector programs compiled in %.1f s (%zu with jump targets; generate %.1f, compile %.1f, link "
                "%.1f), switched in",
                static_cast<size_t>(r.written - r.added), ps2::live::seconds_since(batch_start),
                static_cast<size_t>(r.written), r.generate_s, r.timing.compile_s, r.timing.link_s);
            rest(g);
            continue;
        }
        // A success resets the count, so only two failures in a row end the building. Functions
        // already loaded stay in use.
        if (++g->failures >= 2) {
            say("building failed twice: no more vector programs are built; the interpreter runs the rest (a log is in "
                "%s)",
                g->folder_text.c_str());
            std::lock_guard<std::mutex> hold(g->mutex);
            g->active.store(false);
            g->queue.clear();
            g->building = false;
            g->idle.notify_all();
            return;
        }
        rest(g);
    }
}

void stop() {
    State *g = state();
    if (g == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(g->mutex);
        // Set before the compilers are ended, so that the worker takes their sudden end for an
        // exit. The lock is released before `stop_all`, which leaves the worker free to take it
        // meanwhile.
        g->stopping = true;
        g->wake.notify_all();
    }
    ps2::live::stop_all();
    std::unique_lock<std::mutex> lock(g->mutex);
    // The compilers are ended, so a build comes to its end at once; a generator run takes moments.
    g->idle.wait_for(lock, std::chrono::seconds(5), [&] { return !g->building; });
}

}  // namespace

// Unset variables leave defaults. `PS2_VU_LIVE_KEEP` is on for any non-empty value, even "0",
// while `PS2_VU_LIVE_TARGETS` needs exactly "1".
Settings read_settings(unsigned hardware_threads) {
    Settings s;
    s.optimisation = os::env("PS2_VU_LIVE_OPT");
    if (s.optimisation.empty()) s.optimisation = "-O3";
    s.keep = !os::env("PS2_VU_LIVE_KEEP").empty();
    const std::string jobs = os::env("PS2_VU_LIVE_JOBS");
    // By default a quarter of the hardware threads, from 1 to 3: 8 threads give 2, 16 give 3, and
    // an unknown count of 0 gives 1. Text that is not a number parses as 0 and is raised to 1.
    s.jobs = jobs.empty() ? std::clamp<u64>(hardware_threads / 4, 1, 3) : std::clamp<u64>(parse_unsigned(jobs), 1, 16);
    const std::string delay = os::env("PS2_VU_LIVE_DELAY_MS");
    // A zero, negative or non-numeric delay means none, as the worker sleeps only for values above
    // 0.
    if (!delay.empty()) s.delay_ms = std::atoi(delay.c_str());
    const std::string chunk = os::env("PS2_VU_LIVE_CHUNK");
    if (!chunk.empty()) s.chunk = std::clamp<u64>(parse_unsigned(chunk), 1, 4096);
    s.targets = os::env("PS2_VU_LIVE_TARGETS") == "1";
    return s;
}

// One and a half times n, divided by `jobs` and rounded up, then held between 1 and 8. For n = 10
// and 3 jobs: (10 + 5 + 2) / 3 = 5; for n = 24 the result 12 is cut to 8. `jobs` must not be 0.
u64 per_file(u64 n, u64 jobs) { return std::min<u64>(8, std::max<u64>(1, (n + n / 2 + jobs - 1) / jobs)); }

const std::vector<ps2::live::HeaderFile> &headers() {
    // Never destroyed: the detached worker may still read it while the process exits.
    static const auto *list = new std::vector<ps2::live::HeaderFile>{{"cpu.hpp", ps2::live::kLiveHdrCpu},
                                                                      {"fpu.hpp", ps2::live::kLiveHdrFpu},
                                                                      {"vu.hpp", ps2::live::kLiveHdrVu},
                                                                      {"vu_ops.hpp", ps2::live::kLiveHdrVuOps}};
    return *list;
}

u64 stamp_for(const std::vector<std::string> &flags, const std::vector<ps2::live::HeaderFile> &texts) {
    u64 h = 0xCBF29CE484222325ull;
    const std::string version = tarnwick::kGeneratorVersion;
    h = ps2::live::fnv(h, version.data(), version.size());
    for (const ps2::live::HeaderFile &t : texts) h = ps2::live::fnv(h, t.text, std::strlen(t.text));
    // The terminating zero is hashed too, so that the flags "ab", "c" and "a", "bc" give different
    // stamps.
    for (const std::string &f : flags) h = ps2::live::fnv(h, f.c_str(), f.size() + 1);
    const u64 size = sizeof(Vu0Regs);
    u8 bytes[8];
    // The size is laid out low byte first by hand, so the hash does not depend on the byte order
    // of the host.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<u8>(size >> (8 * i));
    return ps2::live::fnv(h, bytes, sizeof bytes);
}

void start(const std::string &folder) {
    // A second call does nothing, and neither does an empty folder name, which leaves the live
    // build off.
    if (state() != nullptr || folder.empty()) return;
    auto *g = new State;
    g->started = std::chrono::steady_clock::now();
    g->folder = os::path(folder);
    g->folder_text = folder;
    g->settings = read_settings(std::thread::hardware_concurrency());
    g->flags = ps2::live::compile_flags(g->settings.optimisation);
    ps2::live::use_environment();
    g->stamp = stamp_for(g->flags, headers());
    // Published before `load_kept`, because that function, `load_library` and `say` all reach the
    // state through `state()`.
    g_state.store(g, std::memory_order_release);
    // Runs on the calling thread before the worker exists and before a compiler is looked for, so
    // kept libraries serve even on a machine without one.
    load_kept();
    g->compiler = ps2::live::find_compiler();
    if (g->compiler.empty()) {
        say("no C++ compiler found (PS2_VU_CXX names one, or put one in a compiler folder next to the runner): vector "
            "programs the build does not know run in the interpreter");
        return;
    }
    say("compiling vector programs the build does not know with %s, into %s", os::utf8(g->compiler).c_str(),
        folder.c_str());
    g->active.store(true);
    // Set before the thread starts, so that an exit right after `start` still waits while the
    // worker writes the headers.
    g->building = true;  // the worker's first stretch, until it waits
    try {
        // Throws the same exception type as a failed `std::thread` constructor, so a test goes
        // through the real handler below.
        if (g_fail_thread_start) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(worker).detach();
    } catch (const std::system_error &e) {
        // Kept libraries stay in use; nothing new is built.
        g->active.store(false);
        g->building = false;
        say("cannot start the build thread: %s", e.what());
        return;
    }
    // Registered only once the worker is running; the earlier returns leave nothing to wait for.
    std::atexit(stop);
}

bool active() {
    State *g = state();
    return g != nullptr && g->active.load(std::memory_order_acquire);
}

void note_call(u64 key) {
    State *g = state();
    if (g == nullptr) return;
    std::lock_guard<std::mutex> hold(g->mutex);
    ++g->calls[key];
}

void unknown(u64 key, u32 entry, const u8 *code) {
    State *g = state();
    if (g == nullptr || !g->active.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(g->mutex);
    // The insert doubles as the test: a key seen before, queued or loaded, ends here, before the
    // 16 KiB copy.
    if (!g->known.insert(key).second) return;
    // `code` must point to at least 16384 readable bytes; all of them are copied, whatever the
    // size of the program.
    g->queue.push_back({key, entry, std::vector<u8>(code, code + 16384)});
    g->wake.notify_one();
}

std::vector<std::pair<u64, ProgramFn>> take() {
    State *g = state();
    if (g == nullptr) {
        g_ready.store(false, std::memory_order_release);
        return {};
    }
    std::lock_guard<std::mutex> hold(g->mutex);
    std::vector<std::pair<u64, ProgramFn>> rows = std::move(g->ready);
    // A moved-from vector has an unspecified content, so it is cleared to make sure that no row is
    // handed out twice.
    g->ready.clear();
    g_ready.store(false, std::memory_order_release);
    return rows;
}

// Programs in the batch being built are no longer counted, since the worker has already taken them
// out.
std::size_t queued() {
    State *g = state();
    if (g == nullptr) return 0;
    std::lock_guard<std::mutex> hold(g->mutex);
    return g->queue.size();
}

}  // namespace ps2::vu::live
