// What the translator adds to a request before the generator sees it. The pointer search and the
// served calls run on the thread that owns guest memory; the analysis of the main program is made
// once, under setup_lock, by whichever thread first needs it.
#include "ee_live/requests.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <span>

#include "dispatch.hpp"
#include "ee_live/setup.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "recomp/captures.hpp"

namespace ps2::ee::live {

namespace {

constexpr u32 kReturn = 0x03E00008;  // jr ra

// The RAM word at `address`, which the caller has checked lies inside RAM.
u32 ram_word(u32 address) {
    u32 w;
    std::memcpy(&w, g_ram + address, 4);
    return w;
}

void sort_unique(std::vector<u32> &list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// game folder/entries.txt when it is a regular file; empty otherwise.
std::string entries_file() {
    if (g == nullptr || g->game_dir.empty()) return {};
    const std::filesystem::path file = g->game_dir / "entries.txt";
    std::error_code ec;
    return std::filesystem::is_regular_file(file, ec) ? os::utf8(file) : std::string();
}

}  // namespace

std::vector<u32> pointers_into(u32 start, u32 size) {
    std::vector<u32> found;
    for (u32 at = 0; at < kRamSize; at += 4) {
        const u32 v = ram_word(at);
        if (v - start < size && v % 4 == 0) found.push_back(v);
    }
    sort_unique(found);
    // Only targets inside RAM are read; a pointer elsewhere has nothing to look at.
    std::erase_if(found, [](u32 v) { return v > kRamSize - 4 || ram_word(v) == 0 || ps2::has_code(v); });
    return found;
}

std::vector<u32> function_starts(std::vector<u32> addresses) {
    std::erase_if(addresses, [](u32 address) {
        if (address < 8 || address > kRamSize) return true;
        const u32 look = std::min<u32>(8, (address - 8) / 4) + 1;
        for (u32 k = 1; k <= look; ++k) {
            const u32 w = ram_word(address - 4 * k);
            if (w == 0) continue;
            // The word before it lies at or above 0 by the bound on `look`.
            return !(w == kReturn || ram_word(address - 4 * k - 4) == kReturn);
        }
        return true;
    });
    return addresses;
}

std::vector<u32> served_calls(const std::vector<u8> &image, u32 base) {
    std::vector<u32> targets;
    const u64 size = image.size();
    for (u64 k = 0; k + 4 <= size; k += 4) {
        u32 w;
        std::memcpy(&w, image.data() + k, 4);
        if (w >> 27 != 1) continue;  // J (2) and JAL (3)
        const u32 target = ((base + static_cast<u32>(k) + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        if (static_cast<u64>(target - base) < size) targets.push_back(target);
    }
    sort_unique(targets);
    std::erase_if(targets, [](u32 t) { return !ps2::has_code(t); });
    return targets;
}

void ensure_analysis() {
    if (g == nullptr) return;
    std::lock_guard<std::mutex> hold(g->setup_lock);
    if (g->analysed) return;
    g->analysed = true;
    const std::string file = entries_file();
    if (!file.empty()) g->entries = recomp::read_entries(file).addresses;
    try {
        g->program =
            std::make_unique<recomp::StaticProgram>(recomp::Image::load(std::span<const u8>(g->elf)), g->entries);
    } catch (const std::exception &e) {
        g->program.reset();
        say("cannot read the program for its calls into the window: %s", e.what());
    }
}

void limit_to_new_code(recomp::LiveRequest &request) {
    ensure_analysis();
    if (g != nullptr && g->program) request.code_range = g->program->code_range();
    request.head_checks = true;
    request.stops = served_calls(request.image, request.base);
}

void add_window_entries(recomp::LiveRequest &request, u64 &program_calls, u64 &entries_lines) {
    ensure_analysis();
    const u32 size = static_cast<u32>(request.image.size());
    if (g != nullptr && g->program) {
        for (const u32 a : g->program->calls_into(request.base, size)) {
            request.entries.push_back(a);
            ++program_calls;
        }
    }
    if (const std::string file = entries_file(); !file.empty()) {
        const recomp::Entries listed = recomp::read_entries(file);
        if (const auto it = listed.offsets.find(request.name); it != listed.offsets.end()) {
            for (const u32 offset : it->second) {
                request.entries.push_back(request.base + offset);
                ++entries_lines;
            }
        }
    }
    sort_unique(request.entries);
}

}  // namespace ps2::ee::live
