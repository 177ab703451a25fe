/*
 * Turns one request for translated main-processor code into a shared library in the live folder.
 * build_library runs the steps in order: claim a tag and work folder, write the headers, generate
 * C++, compile and link, move the result out, and clear the work folder. The tag ties these
 * together, as it names the folder, the library and the symbol prefix. Several threads may build
 * at once, so claiming, header writing and generating each hold their own lock, while compiling
 * holds none of them.
 */
#include "ee_live/build.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "ee_live/setup.hpp"
#include "os/os.hpp"

namespace fs = std::filesystem;

namespace ps2::ee::live {

namespace {

u64 system_ms() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Builds finish on the worker, a build thread and the emulation thread: one claims at a time.
std::mutex g_tag_lock;

// Looks at the entry itself without following links, so a link whose target is gone still counts
// as taken.
bool taken(const fs::path &p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

u64 (*g_build_clock_ms)() = system_ms;

fs::path library_path(const std::string &tag) {
    return g->live_dir / (stamp8() + "-" + tag + ps2::live::kLibraryExtension);
}

bool claim_work(bool background, bool quick, std::string &tag, fs::path &work) {
    const std::string suffix = std::string(background ? "b" : "") + (quick ? "q" : "");
    std::lock_guard<std::mutex> hold(g_tag_lock);
    std::error_code ec;
    fs::create_directories(g->live_dir, ec);
    // At 1700000000000 ms a quick background build gets the tag 18bcfe56800bq; if that is taken,
    // the next try is 18bcfe56801bq.
    for (u64 ms = g_build_clock_ms();; ++ms) {
        tag = ps2::live::hex(ms, 11) + suffix;
        work = g->live_dir / ("work-" + tag);
        if (taken(work) || taken(library_path(tag))) continue;
        // Listed before it is made, so that one left by a build cut short is removed at the next
        // start.
        if (!ps2::live::manifest_add(g->live_dir, {"work", "work-" + tag, ""}, nullptr)) return false;
        // With no error set, false means the directory already exists, and the loop goes on to the
        // next millisecond.
        if (fs::create_directory(work, ec)) return true;
        // Made by someone else just now, or not possible at all: it is not this runner's.
        ps2::live::manifest_remove(g->live_dir, "work-" + tag, nullptr);
        if (ec) return false;
    }
}

bool ensure_headers() {
    std::lock_guard<std::mutex> hold(g->setup_lock);
    // The lock is held through the writing, so a second build waits here and then finds the
    // headers complete.
    if (g->headers_written) return true;
    std::vector<ps2::live::HeaderFile> files;
    for (const auto &[name, text] : live_headers()) files.push_back({name, text});
    g->headers_written = ps2::live::write_headers(g->live_dir / "include", files);
    return g->headers_written;
}

bool source_order(const fs::path &a, const fs::path &b) {
    std::error_code ea, eb;
    const std::uintmax_t sa = fs::file_size(a, ea);
    const std::uintmax_t sb = fs::file_size(b, eb);
    // Unreadable files share one size, which keeps the order consistent for std::sort: two of them
    // fall through to the path comparison.
    const std::uintmax_t size_a = ea ? UINTMAX_MAX : sa;
    const std::uintmax_t size_b = eb ? UINTMAX_MAX : sb;
    if (size_a != size_b) return size_a > size_b;
    return a < b;
}

std::vector<fs::path> sources_in(const fs::path &folder) {
    std::vector<fs::path> sources;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(folder, ec)) {
        if (e.path().extension() == ".cpp") sources.push_back(e.path());
    }
    // Directory iteration has no fixed order. The driver starts compiles in list order, so the big
    // files don't begin last and hold up the link.
    std::sort(sources.begin(), sources.end(), source_order);
    return sources;
}

ps2::live::Job compile_job(std::vector<fs::path> sources, const fs::path &work, bool background, bool quick,
                           bool upgrade, std::atomic<bool> *urgent, std::atomic<bool> *cancel) {
    ps2::live::Job job;
    job.sources = std::move(sources);
    job.include_dir = g->live_dir / "include";
    job.work_dir = work;
    job.output = work / (std::string("library") + ps2::live::kLibraryExtension);
    job.compiler = g->compiler_path;
    job.flags = quick ? g->quick_flags : g->normal_flags;
    // Three sources with a setting of eight give three processes. The count comes from job.sources
    // because the parameter has been moved from.
    job.processes = std::min(job.sources.size(), background ? g->jobs_background : g->jobs_foreground);
    // Once `urgent` is set, the driver uses the larger of the two limits, so a background job can
    // widen to the foreground count.
    job.urgent_processes = std::min(job.sources.size(), g->jobs_foreground);
    job.low_priority = background;
    job.may_escalate = !background;
    // Both flags are kept as bare pointers and polled while processes run, so they must outlive
    // the job.
    job.cancel = cancel;
    job.urgent = urgent;
    // An upgrade starts no compile while foreground misses or ordinary background jobs wait.
    job.hold = upgrade ? &g->pending : nullptr;
    job.say = [](const std::string &line) { say("%s", line.c_str()); };
    return job;
}

std::string move_into_folder(const fs::path &linked, const fs::path &library) {
    std::error_code ec;
    fs::rename(linked, library, ec);
    if (ec) return "cannot move the library into " + os::utf8(g->live_dir) + ": " + ec.message();
    // A library the manifest does not list is never loaded again.
    const std::string digest = ps2::live::file_digest(library);
    std::string error;
    if (!digest.empty() &&
        ps2::live::manifest_add(g->live_dir, {"library", os::utf8(library.filename()), digest}, &error))
        return {};
    fs::remove(library, ec);
    return "cannot list the library in " + os::utf8(g->live_dir / ps2::live::kManifestName) + ": " +
           (digest.empty() ? "it cannot be read" : error);
}

void forget_work(const fs::path &work) {
    std::error_code ec;
    fs::remove_all(work, ec);
    // The line goes only once the folder is really gone; a folder that could not be deleted stays
    // listed for removal at the next start.
    if (!taken(work)) ps2::live::manifest_remove(g->live_dir, os::utf8(work.filename()), nullptr);
}

Built build_library(recomp::LiveRequest request, const std::string &description, bool background,
                    std::atomic<bool> *urgent, std::atomic<bool> *cancel, bool quick, bool upgrade) {
    Built built;
    const std::string cannot_write = "cannot write into " + os::utf8(g->live_dir) + ": the game stops";
    std::string tag;
    const bool claimed = claim_work(background, quick, tag, built.work);
    built.library = library_path(tag);
    request.prefix = "m_" + request.name + "_" + tag + "_";
    request.stamp = g->stamp;
    const fs::path src = built.work / "src";
    std::error_code ec;
    // The order matters: nothing is written unless the folder was claimed. create_directories also
    // returns false for an existing folder, hence the second test.
    if (!claimed || (!fs::create_directories(src, ec) && !fs::is_directory(src, ec)) || !ensure_headers()) {
        built.error = cannot_write;
        return built;
    }

    const auto translate_start = std::chrono::steady_clock::now();
    {
        // One translation runs at a time. The clock started before the lock, so translate_s
        // includes the wait for it.
        std::lock_guard<std::mutex> hold(g->generator_lock);
        built.result = recomp::generate_live(request, src);
    }
    built.timing.translate_s = ps2::live::seconds_since(translate_start);
    if (!built.result.ok) {
        built.error = "the translator could not use " + description + ": " + built.result.message;
        return built;
    }

    const ps2::live::Job job = compile_job(sources_in(src), built.work, background, quick, upgrade, urgent, cancel);
    built.source_count = job.sources.size();
    // The error stays empty here, also for a cancelled job, so callers must test `ok` and not the
    // text.
    if (!ps2::live::compile_and_link(job, built.timing)) return built;
    built.error = move_into_folder(job.output, built.library);
    if (!built.error.empty()) return built;
    if (!g->keep) forget_work(built.work);
    built.ok = true;
    return built;
}

}  // namespace ps2::ee::live
