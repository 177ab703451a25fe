// The functions of the main program that a translated image calls and the build lacks: their
// targets are grouped by code segment and built slice by slice of a segment, each slice into a
// library of its own, while the game waits.
#include "ee_live/program_calls.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "ee_live/jobs.hpp"
#include "ee_live/miss.hpp"
#include "ee_live/overlays.hpp"
#include "ee_live/requests.hpp"
#include "ee_live/setup.hpp"
#include "ee_live/windows.hpp"
#include "ps2/memory.hpp"
#include "recomp/captures.hpp"

namespace ps2::ee::live {

namespace {

void build_slice(u32 start, u32 size, const std::vector<u32> &targets) {
    recomp::LiveRequest request;
    request.base = start;
    request.image.assign(g_ram + start, g_ram + start + size);
    request.name = "main_" + recomp::window_name(start, g_ram + start, size);
    request.focus = true;
    request.entries = targets;
    request.pointers = function_starts(pointers_into(start, size));
    ensure_analysis();
    if (g->program) request.code_range = g->program->code_range();
    request.head_checks = true;
    request.stops = served_calls(request.image, start);

    const auto t0 = std::chrono::steady_clock::now();
    const std::string description =
        "functions of the program that " + std::to_string(targets.size()) + " calls reach";
    Built built;
    while_pumping([&] { built = g_build(request, description, false, nullptr, nullptr, false, false); });
    u64 modules = 0;
    if (built.ok && g_load(built.library, modules, 1)) {
        say("switched in %zu functions of the program that the image calls: %.1f s (translate %.1f, compile %.1f, "
            "link %.1f), %zu instructions, %zu files",
            targets.size(), ps2::live::seconds_since(t0), built.timing.translate_s, built.timing.compile_s,
            built.timing.link_s, static_cast<std::size_t>(built.result.instructions),
            static_cast<std::size_t>(built.source_count));
        remember(request.name, start, request.image, targets, true);
    } else if (!built.error.empty()) {
        say("%s", built.error.c_str());
    }
}

}  // namespace

void translate_program_calls(const std::vector<u8> &image, u32 base) {
    if (g == nullptr) return;
    std::map<std::size_t, std::vector<u32>> groups;
    for (std::size_t k = 0; k + 4 <= image.size(); k += 4) {
        u32 w;
        std::memcpy(&w, image.data() + k, 4);
        if (w >> 27 != 1) continue;  // J and JAL
        const u32 target = ((base + static_cast<u32>(k) + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        // Only RAM holds code to translate: a slice never reaches past it.
        if (static_cast<u64>(target - base) < image.size() || target >= kRamSize) continue;
        for (std::size_t i = 0; i < g->segments.size(); ++i) {
            if (target - g->segments[i].first < g->segments[i].second) {
                groups[i].push_back(target);
                break;
            }
        }
    }
    for (auto &[index, targets] : groups) {
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        std::erase_if(targets, [](u32 t) { return g_job_has_code(t); });
        const auto [segment_start, segment_size] = g->segments[index];
        while (!targets.empty()) {
            u32 start = 0, size = 0;
            segment_image(segment_start, segment_size, targets.front(), start, size);
            std::vector<u32> inside, rest;
            for (const u32 t : targets) (t - start < size ? inside : rest).push_back(t);
            // Every round takes the smallest target, also when the slice cannot hold it.
            if (!rest.empty() && rest.front() == targets.front()) rest.erase(rest.begin());
            targets = std::move(rest);
            if (!inside.empty()) build_slice(start, size, inside);
        }
    }
}

}  // namespace ps2::ee::live
