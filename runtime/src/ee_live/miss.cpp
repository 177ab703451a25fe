// The road of a miss: the dispatcher found no code for an address. The translator finds the piece
// of guest memory the code lives in (a code window of the program, a slice of the program's own
// code, or a run of pages the game loaded), hands the miss to a background job of the same window
// when one is under way, and otherwise translates, compiles and loads it now while the game waits.
#include "ee_live/miss.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "dispatch.hpp"
#include "ee_live/background.hpp"
#include "ee_live/ee_live.hpp"
#include "ee_live/library.hpp"
#include "ee_live/overlays.hpp"
#include "ee_live/program_calls.hpp"
#include "ee_live/requests.hpp"
#include "ee_live/setup.hpp"
#include "ee_live/windows.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "recomp/captures.hpp"
#include "recomp/code_windows.hpp"

namespace ps2::ee::live {

BuildFn g_build = build_library;
LoadFn g_load = load_library;

namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 kPage = recomp::kWindowPage;
constexpr u32 kPageWords = kPage / 4;

enum class Kind { window, program, loaded };

struct Place {
    Kind kind = Kind::window;
    u32 base = 0;
    u32 size = 0;
};

bool any_byte(u32 base, u32 size) {
    for (u32 k = 0; k < size; ++k) {
        if (g_ram[base + k] != 0) return true;
    }
    return false;
}

// Where the code at `address` lives: the first code window whose extent holds it and is not all
// zero, then the program's code segments, then a run of loaded pages. False when none fits.
bool find_place(u32 address, Place &place) {
    for (const u32 w : g->windows) {
        const u32 size = recomp::window_extent(g_ram, kRamSize, w);
        if (address - w < size && u64{w} + size <= kRamSize && any_byte(w, size)) {
            place = {Kind::window, w, size};
            return true;
        }
    }
    for (const auto &[start, length] : g->segments) {
        if (address - start >= length) continue;
        u32 base = 0, size = 0;
        segment_image(start, length, address, base, size);
        if (size != 0 && u64{base} + size <= kRamSize) {
            place = {Kind::program, base, size};
            return true;
        }
    }
    u32 base = 0, size = 0;
    if (loaded_run(address, base, size)) {
        place = {Kind::loaded, base, size};
        return true;
    }
    return false;
}

// The non-zero words of the 16 KiB page that holds `address`; 0 when it is not wholly in RAM.
u32 busy_words(u32 page) {
    if (u64{page} + kPage > kRamSize) return 0;
    u32 n = 0;
    for (u32 k = 0; k < kPageWords; ++k) {
        u32 word;
        std::memcpy(&word, g_ram + page + 4 * k, 4);
        n += word != 0 ? 1 : 0;
    }
    return n;
}

void stop_without_window(u32 address) {
    g->given_up.insert(address);
    const u32 page = address & ~(kPage - 1);
    say("no translated code at 0x%08X, and it is in none of the %zu code windows, not in the code of the program and "
        "not in memory the game loaded: the game stops (%u of %u words of memory in the 16 KiB at 0x%08X are not "
        "zero; %s)",
        address, g->windows.size(), busy_words(page), kPageWords, page, module_report(address).c_str());
}

// A foreground build failed: the first failure stops the game; a second one with no success
// between them stops live translation for the rest of the run.
void failed(u32 address) {
    g->given_up.insert(address);
    if (g->failures++ == 0) {
        say("the game stops");
        return;
    }
    g->active = false;
    say("translating failed twice: no more code is translated while playing (a log is in the work-* folder of %s)",
        os::utf8(g->live_dir).c_str());
}

// PS2_EE_LIVE_FOCUS: every request in focus mode; read once per process.
bool focus_forced() {
    static const bool force_focus = !os::env("PS2_EE_LIVE_FOCUS").empty();
    return force_focus;
}

bool road(u32 address, Clock::time_point t0) {
    // Background jobs that finished may have brought the address already.
    if (g->finished_count.load() != 0) {
        take_finished();
        if (has_code(address)) return true;
    }

    Place place;
    if (!find_place(address, place)) {
        stop_without_window(address);
        return false;
    }
    const Kind kind = place.kind;
    const u32 base = place.base;
    const u32 size = place.size;
    const bool program = kind == Kind::program;
    std::vector<u8> image(g_ram + base, g_ram + base + size);
    const std::string name = (program ? "main_" : "") + recomp::window_name(base, image.data(), image.size());

    if (kind == Kind::window && take_over_job(address, base, name, t0)) return true;

    const bool focus = g->translated_images.count(name) != 0 || program ||
                       (kind == Kind::loaded && g->loaded_runs.count(base) != 0) || focus_forced();
    const bool quick = !focus && g->quick_on;

    if (g->verbose) say("miss 0x%08X: %s", address, module_report(address).c_str());
    if (program) {
        say("no translated code at 0x%08X (the program's own code, not reached by the build): translating it now, the "
            "game waits",
            address);
    } else {
        say("no translated code at 0x%08X (%s 0x%08X, image %s, %u KiB): translating it now, the game waits", address,
            kind == Kind::loaded ? "loaded code at" : "window", base, name.c_str(), size / 1024);
    }

    recomp::LiveRequest request;
    request.base = base;
    request.image = image;
    request.name = name;
    request.focus = focus;
    request.head_checks = kind == Kind::loaded;
    if (program) limit_to_new_code(request);
    const Clock::time_point search_start = Clock::now();
    request.pointers = pointers_into(base, size);
    const double search_s = ps2::live::seconds_since(search_start);
    if (program) {
        const std::size_t found = request.pointers.size();
        request.pointers = function_starts(std::move(request.pointers));
        if (g->verbose)
            say("%zu pointers into the program's code, %zu of them follow a return", found, request.pointers.size());
    }
    request.entries.push_back(address);
    u64 calls = 0, lines = 0;
    double analysis_s = 0;
    if (!focus) {
        const Clock::time_point analysis_start = Clock::now();
        add_window_entries(request, calls, lines);
        analysis_s = ps2::live::seconds_since(analysis_start);
    }

    char description[16];
    std::snprintf(description, sizeof description, "0x%08x", address);
    Built built;
    while_pumping([&] { built = g_build(request, description, false, nullptr, nullptr, quick, false); });
    if (!built.ok) {
        if (!built.error.empty()) say("%s", built.error.c_str());
        failed(address);
        return false;
    }

    const Clock::time_point load_start = Clock::now();
    u64 modules = 0;
    const bool loaded = g_load(built.library, modules, quick ? 0 : 1);
    const double load_s = ps2::live::seconds_since(load_start);
    if (!loaded) {
        say("the library made just now does not load (%s)", os::utf8(built.library.filename()).c_str());
        failed(address);
        return false;
    }

    g->failures = 0;
    const ps2::live::Timing &t = built.timing;
    const double total_s = ps2::live::seconds_since(t0);
    if (g->verbose) {
        say("the stop in parts: program analysis %.2f s, analysis of the window %.2f s, writing C++ %.2f s, compile "
            "%.2f s (processor time %.1f s, the longest compiler %.2f s, %zu files), link %.2f s, load %.2f s, the "
            "rest %.2f s",
            analysis_s, built.result.analysis_s, built.result.generate_s, t.compile_s, t.processor_s, t.longest_s,
            static_cast<std::size_t>(built.source_count), t.link_s, load_s,
            total_s - analysis_s - t.translate_s - t.compile_s - t.link_s - load_s);
    }
    say("switched in after %.1f s%s (translate %.1f, compile %.1f, link %.1f): %zu entry points%s%s, %zu pointers "
        "found in memory, %zu instructions, %zu files",
        total_s, quick ? " (quick)" : "", t.translate_s, t.compile_s, t.link_s, built.result.code_entries.size(),
        calls != 0 ? " (calls of the program included)" : "", lines != 0 ? " (entries.txt included)" : "",
        request.pointers.size(), static_cast<std::size_t>(built.result.instructions),
        static_cast<std::size_t>(built.source_count));
    if (g->verbose) say("looking for pointers in memory took %.3f s", search_s);
    if (!program) translate_program_calls(image, base);
    if (kind == Kind::loaded) g->loaded_runs.insert(base);
    if (!focus) {
        g->translated_images.insert(name);
        if (quick) g->quick_images.insert(name);
        write_marker(name, quick);
    }
    if (kind != Kind::loaded) remember(name, base, image, {address}, program);
    if (quick) queue_upgrade(base, name, image, request.head_checks, request.pointers, request.entries);
    return true;
}

}  // namespace

void while_pumping(const std::function<void()> &work) {
    const std::function<void()> pump = g_options.pump;
    if (!pump) {
        work();
        return;
    }
    std::atomic<bool> done{false};
    std::thread builder([&] {
        os::set_thread_name("ee-live build");
        work();
        done.store(true);
    });
    while (!done.load()) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    builder.join();
}

bool translate_missing(u32 address) {
    if (g == nullptr || !g->active) return false;
    if (g->given_up.count(address) != 0) return false;
    const Clock::time_point t0 = Clock::now();
    ++g->pending;
    const bool found = road(address, t0);
    --g->pending;
    return found;
}

}  // namespace ps2::ee::live
