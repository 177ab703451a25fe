// Starting the live translator: its settings, the stamp that ties a library to this runner, these
// runtime headers and this game, the live folder (cleaned of what earlier runs left, its libraries
// loaded again), the compiler search, the log lines and the markers.
//
// The live folder may be any folder the user names, so only what the folder's manifest lists is
// ever removed or loaded: libraries with the digest of their bytes, markers (listed like
// libraries, with theirs) and work folders (listed before they are made).
#include "ee_live/setup.hpp"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "ee_live/compiler.hpp"
#include "ee_live/jobs.hpp"
#include "ee_live/library.hpp"
#include "ee_live/live_headers.hpp"
#include "ee_live/windows.hpp"
#include "os/os.hpp"
#include "vblank.hpp"
#include "watch.hpp"

namespace fs = std::filesystem;

namespace ps2::ee::live {

// Null until start makes it, and again after forget_for_tests; functions that may run outside that
// time test it first.
State *g = nullptr;
// Called by clean_and_load with the name and rank of each library it has loaded again; may stay
// null.
void (*g_on_kept_library)(const std::string &, int) = nullptr;

namespace {

using ps2::live::ManifestLine;

// The live folder as it was given, for messages.
std::string g_folder_text;

// A marker is named by the eight stamp digits, this, the image's name and kMarkerEnd.
// write_marker, marker_name and clean_and_load all depend on that layout and must change together.
constexpr const char *kMarkerMiddle = "-whole-";
constexpr const char *kMarkerEnd = ".mark";

bool ends_with(const std::string &text, const std::string &end) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "work-" and a build tag: 11 lower-case hexadecimal digits, then "b", then "q", both optional.
bool work_name(const std::string &name) {
    // Searching backwards from position 0 tests the start of the name only.
    if (name.rfind("work-", 0) != 0) return false;
    const std::string tag = name.substr(5);
    if (tag.size() < 11) return false;
    for (size_t i = 0; i < 11; ++i) {
        if (!is_hex(tag[i]) || std::isupper(static_cast<unsigned char>(tag[i]))) return false;
    }
    const std::string rest = tag.substr(11);
    // So "work-0123456789a" and "work-0123456789abq" pass, and the same digits followed by "qb" do
    // not. The test is strict because clean_and_load deletes the whole tree under a name that
    // passes.
    return rest.empty() || rest == "b" || rest == "q" || rest == "bq";
}

// Errors are dropped here; clean_and_load looks with present whether the folder is really gone.
void remove_tree(const fs::path &p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Links are not followed, so a link whose target is missing still counts as present and keeps its
// manifest line.
bool present(const fs::path &p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Library rank from its name: 0 (quick) when a "q" stands at or after the tenth character.
int rank_of(const std::string &name) { return name.size() > 8 && name.find('q', 9) != std::string::npos ? 0 : 1; }

void not_loaded(const std::string &name) {
    say("%s was not made by this runner or has changed since: it is not loaded", name.c_str());
}

// Removes what the manifest lists as stale, counts its markers and loads its libraries of this
// stamp; what it does not list is left alone and never read.
void clean_and_load() {
    const fs::path &dir = g->live_dir;
    bool exists = false;
    const std::vector<ManifestLine> lines = ps2::live::read_manifest(dir, &exists);
    // Files of this runner, its headers and this game begin with these eight digits; listed files
    // that begin otherwise are stale.
    const std::string mine = stamp8();
    std::vector<ManifestLine> kept;
    std::set<std::string> listed;
    std::vector<ManifestLine> libraries;
    std::error_code ec;
    for (const ManifestLine &line : lines) {
        // Recorded before any test, so that the scan of the folder below reports only files the
        // manifest does not name at all.
        listed.insert(line.name);
        const fs::path p = dir / line.name;
        if (line.kind == "work") {
            // A build that was cut short left it; only names this runner gives are removed.
            if (!work_name(line.name)) continue;
            remove_tree(p);
            // What could not be removed stays listed, so that the next start can try again.
            if (present(p)) kept.push_back(line);
            continue;
        }
        // A line whose file is gone is dropped from the manifest by not being kept.
        if (!ps2::live::is_file(p)) continue;
        const bool marker = marker_name(line.name);
        // A name of neither form loses its line, but its file is left where it is.
        if (!marker && !library_name(line.name)) continue;
        if (line.name.compare(0, 8, mine) != 0) {
            fs::remove(p, ec);
            if (present(p)) kept.push_back(line);
            continue;
        }
        if (!marker) {
            libraries.push_back(line);
            continue;
        }
        // A marker counts only with the bytes it was written with.
        if (ps2::live::file_digest(p) != line.digest) continue;
        // From "0123abcd-whole-00100000_89ABCDEF.mark" this skips 8 + 7 characters and takes 37 -
        // 8 - 7 - 5 = 17, which leaves "00100000_89ABCDEF".
        const std::string image =
            line.name.substr(8 + std::strlen(kMarkerMiddle),
                             line.name.size() - 8 - std::strlen(kMarkerMiddle) - std::strlen(kMarkerEnd));
        g->translated_images.insert(image);
        std::ifstream in(p, std::ios::binary);
        // write_marker begins the text with "fast" for a quick build and with "whole" otherwise,
        // so the first byte tells them apart.
        if (in.get() == 'f') g->quick_images.insert(image);
        kept.push_back(line);
    }
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
        const std::string name = os::utf8(e.path().filename());
        std::error_code type_ec;
        if (listed.count(name) == 0 && library_name(name) && name.compare(0, 8, mine) == 0 &&
            e.is_regular_file(type_ec))
            not_loaded(name);
    }
    // Sorting by path makes the load order the same whatever order the lines have in the manifest.
    std::sort(libraries.begin(), libraries.end(), [&](const ManifestLine &a, const ManifestLine &b) {
        return (dir / a.name).native() < (dir / b.name).native();
    });
    u64 modules = 0;
    size_t files = 0;
    for (const ManifestLine &line : libraries) {
        switch (load_listed(dir / line.name, line.digest, modules, rank_of(line.name))) {
            case Listed::loaded:
                kept.push_back(line);
                ++files;
                if (g_on_kept_library != nullptr) g_on_kept_library(line.name, rank_of(line.name));
                break;
            // The line is dropped but the file stays: its bytes are no longer those that were
            // listed, so it is not this runner's to delete.
            case Listed::changed: not_loaded(line.name); break;
            case Listed::refused:
                // A library whose digest matched but which was refused is deleted, and its line is
                // kept only if the deletion fails.
                fs::remove(dir / line.name, ec);
                if (present(dir / line.name)) kept.push_back(line);
                break;
        }
    }
    // Each line is kept at most once and none is added, so equal counts mean that nothing changed
    // and the manifest need not be written. A missing manifest is not created here.
    if (exists && kept.size() != lines.size()) {
        std::string error;
        if (!ps2::live::write_manifest(dir, kept, &error)) say("%s", error.c_str());
    }
    if (files > 0)
        say("loaded %zu translated code windows from %zu files in %s", static_cast<size_t>(modules), files,
            g_folder_text.c_str());
}

void exit_handler() {
    State *s = g;
    if (s == nullptr) return;
    // Without a look there is nothing to report, and the average below would divide by zero.
    if (s->looks != 0) {
        std::fprintf(stderr,
                     "[ee-live] background watch: %llu looks at %zu windows, %.0f us each on average, %.0f us at "
                     "most; %zu windows translated in the background\n",
                     static_cast<unsigned long long>(s->looks), s->windows.size(),
                     static_cast<double>(s->look_us_total) / static_cast<double>(s->looks),
                     static_cast<double>(s->look_us_max), s->started.size());
    }
    if (s->prepare_started && s->prepare.joinable()) s->prepare.join();
    bool worker = false;
    {
        std::lock_guard<std::mutex> hold(s->queue_lock);
        worker = s->worker_started;
        // Set under queue_lock and before the notify, so a worker woken by it finds the flag set.
        if (worker) s->stop_worker.store(true);
    }
    if (!worker) return;
    s->wake.notify_all();
    // A build cut short by the exit is no failure worth a line.
    for (const std::shared_ptr<BgJob> &job : s->in_flight) job->changed.store(true);
    // The jobs are marked as changed before their compilers are stopped; the other way round, a
    // build could fail before its mark was there and be reported.
    ps2::live::stop_all();
    // Waits at most 300 times 10 ms, about three seconds, for the worker to finish; after that the
    // exit goes on regardless.
    for (int i = 0; i < 300 && s->worker_busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

std::vector<std::pair<const char *, const char *>> live_headers() {
    using namespace ps2::live;
    // start feeds the texts to library_stamp in this order, so changing the order changes the
    // stamp just as changing a header does.
    return {{"cpu.hpp", kLiveHdrCpu},       {"fpu.hpp", kLiveHdrFpu},
            {"vu.hpp", kLiveHdrVu},         {"memory.hpp", kLiveHdrMemory},
            {"mmi.hpp", kLiveHdrMmi},       {"generated.hpp", kLiveHdrGenerated},
            {"ee_live_abi.hpp", kLiveHdrEeLiveAbi}};
}

u64 library_stamp(std::span<const std::string_view> headers, const std::vector<std::string> &flags,
                  std::span<const u8> elf) {
    u64 h = 0xCBF29CE484222325ull;
    // Changing this text changes every stamp, which makes the next start remove the libraries and
    // markers listed under the old one.
    h = ps2::live::fnv(h, "ee-live 3", 9);
    for (const std::string_view text : headers) h = ps2::live::fnv(h, text.data(), text.size());
    for (const std::string &flag : flags) {
        // The optimisation level is left out, so libraries built with another level still belong
        // to this stamp.
        if (flag.rfind("-O", 0) == 0) continue;
        // The closing zero is hashed too, which keeps "ab", "c" apart from "a", "bc".
        h = ps2::live::fnv(h, flag.c_str(), flag.size() + 1);
    }
    h = ps2::live::fnv(h, elf.data(), elf.size());
    u8 size[8];
    const u64 cpu = sizeof(Cpu);
    // The size goes in lowest byte first, so a Cpu that has grown or shrunk gives another stamp.
    for (int i = 0; i < 8; ++i) size[i] = static_cast<u8>(cpu >> (8 * i));
    return ps2::live::fnv(h, size, sizeof size);
}

void job_counts(unsigned threads, const std::string &setting, size_t &background, size_t &foreground) {
    const u32 n = threads;
    // 8 threads give 6 jobs in the background and 8 in the foreground, 32 give 9 and 16. A count
    // of 0, which the standard library answers when it does not know, gives 2 and 2.
    background = 3 * n < 8 ? 2 : std::min<u32>((3 * n) / 4, 9);
    foreground = std::clamp<u32>(n, 2, 16);
    if (setting.empty()) return;
    // Text that is not a number reads as 0 and so becomes 1; "40" becomes 16. The one value sets
    // both counts.
    const unsigned long asked = std::strtoul(setting.c_str(), nullptr, 10);
    background = foreground = std::clamp<unsigned long>(asked, 1, 16);
}

std::string optimisation_setting(const char *variable, const std::string &value, const char *fallback,
                                 bool allow_off) {
    if (value.empty()) return fallback;
    for (const char *ok : {"-O0", "-O1", "-O2", "-O3", "-Os"}) {
        if (value == ok) return value;
    }
    // "off" is passed through only where the caller handles it: start then turns quick builds off
    // and never makes a flag of it.
    if (allow_off && value == "off") return value;
    // Each value becomes a compiler argument: only the optimisation levels are passed on.
    say("%s=%s is not one of -O0, -O1, -O2, -O3, -Os: %s is used", variable, value.c_str(), fallback);
    return fallback;
}

std::string stamp8() { return ps2::live::hex(g->stamp >> 32, 8); }

bool marker_name(const std::string &name) {
    // The size test also keeps compare from starting beyond the end of a short name, which would
    // throw.
    return name.size() >= 19 && ends_with(name, kMarkerEnd) && name.compare(8, 7, kMarkerMiddle) == 0;
}

bool library_name(const std::string &name) {
    // Finding the first "-" at position 8 proves that eight characters stand before it, so the
    // range tested below exists.
    return name.find('-') == 8 && ends_with(name, ps2::live::kLibraryExtension) &&
           std::all_of(name.begin(), name.begin() + 8, is_hex);
}

bool active() { return g != nullptr && g->active; }

void say(const char *format, ...) {
    char line[4096];
    const double seconds = g != nullptr ? ps2::live::seconds_since(g->started_at) : 0.0;
    int n = std::snprintf(line, sizeof line, "[ee-live +%.1fs f%llu] ", seconds,
                          static_cast<unsigned long long>(frame_count()));
    // snprintf answers the length it wanted to write, or a negative number on failure; the clamp
    // keeps the offset below inside the buffer.
    n = std::clamp(n, 0, static_cast<int>(sizeof line) - 1);
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
    va_end(args);
    // The line end is added after the text was cut to the buffer, so a message that was too long
    // still ends its line.
    std::string text = line;
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

void write_marker(const std::string &image, bool quick) {
    if (g == nullptr) return;
    const std::string name = stamp8() + kMarkerMiddle + image + kMarkerEnd;
    const fs::path file = g->live_dir / name;
    {
        std::ofstream out(file, std::ios::trunc);
        out << (quick ? "fast\n" : "whole image translated\n");
    }
    // The stream was closed at the end of the block above, so the digest is taken from the
    // finished file.
    const std::string digest = ps2::live::file_digest(file);
    // With an empty digest the marker stays unlisted, and clean_and_load does not count a marker
    // the manifest lacks.
    if (!digest.empty()) ps2::live::manifest_add(g->live_dir, {"library", name, digest}, nullptr);
}

void start(const std::string &elf_path, const std::string &folder, const std::string &game_dir) {
    std::vector<u8> bytes;
    if (std::FILE *f = os::open(elf_path, "rb")) {
        u8 chunk[1 << 16];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    // A file that could not be opened arrives here as an empty program.
    start(bytes, folder, game_dir);
}

void start(const std::vector<std::uint8_t> &program, const std::string &folder, const std::string &game_dir) {
    // Only the first start counts; later ones do nothing until forget_for_tests.
    if (g != nullptr || folder.empty()) return;
    g = new State;
    g->elf = program;
    g->live_dir = os::path(folder);
    g->game_dir = os::path(game_dir);
    g_folder_text = folder;
    g->windows = windows_in_ram(recomp::code_windows(g->elf));
    g->segments = segments_in_ram(recomp::code_segments(g->elf));
    g->file_segments = segments_in_ram(recomp::file_segments(g->elf));
    // Without a program there is no stamp to compare with, so the folder is left untouched and the
    // translator stays inactive.
    if (g->elf.empty()) return;

    const std::string normal = optimisation_setting("PS2_EE_LIVE_OPT", os::env("PS2_EE_LIVE_OPT"), "-O1", false);
    const std::string quick = optimisation_setting("PS2_EE_LIVE_QUICK", os::env("PS2_EE_LIVE_QUICK"), "-O0", true);
    g->normal_flags = ps2::live::compile_flags(normal);
    if (quick == "off") {
        g->quick_flags = g->normal_flags;
        g->quick_on = false;
    } else {
        g->quick_flags = ps2::live::compile_flags(quick);
        // With equal flags a quick build would give the same code as the normal one, so there is
        // no use in making both.
        g->quick_on = g->quick_flags != g->normal_flags;
    }
    g->keep = !os::env("PS2_EE_LIVE_KEEP").empty();
    job_counts(std::thread::hardware_concurrency(), os::env("PS2_EE_LIVE_JOBS"), g->jobs_background,
               g->jobs_foreground);

    std::vector<std::string_view> headers;
    for (const auto &[name, text] : live_headers()) headers.emplace_back(text);
    // Must be set before clean_and_load, which takes every file that does not carry this stamp for
    // stale.
    g->stamp = library_stamp(headers, g->normal_flags, g->elf);

    // Libraries kept from earlier runs get the host table now, before boot reads the watch: it is
    // read here, so that their stores are watched too.
    init_watch();
    std::error_code ec;
    // Done before the compiler search, so that kept libraries serve the game even when no compiler
    // is found. A folder that does not exist is not made here.
    if (fs::is_directory(g->live_dir, ec)) clean_and_load();

    g->compiler_path = ps2::live::find_compiler();
    if (g->compiler_path.empty()) {
        say("no C++ compiler found (PS2_VU_CXX names one, or put one in a compiler folder next to the runner): code "
            "the build does not have stops the game");
        return;
    }
    ps2::live::use_environment();
    const std::string bg = os::env("PS2_EE_LIVE_BG");
    // An empty setting leaves background work on.
    g->background = bg != "off" && bg != "0";
    g->verbose = !os::env("PS2_EE_LIVE_VERBOSE").empty();
    // One watch for each window, at the same index as in g->windows.
    g->watches.assign(g->windows.size(), Watch{});
    if (g->background) std::atexit(exit_handler);
    // Set last, once the compiler, the flags and the watches are in place, since active() answers
    // with it.
    g->active = true;
    say("translating code the build does not have while the game runs%s, with %s, into %s",
        g->background ? " (windows that settle are translated in the background)" : "",
        os::utf8(g->compiler_path).c_str(), folder.c_str());
}

void forget_for_tests() {
    // The threads must have ended before the state they work on is deleted.
    stop_background_threads();
    delete g;
    g = nullptr;
}

}  // namespace ps2::ee::live
