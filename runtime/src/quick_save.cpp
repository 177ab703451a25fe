// Quick save (F5) and quick load (F8). A save takes the machine into memory and leaves the disk to
// the background writer; a load keeps the running machine as an undo image first, so a file that
// fails halfway puts the game back where it was. Both run on the emulation thread between two
// dispatches, called by the service of the quick requests.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "memory_card.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "state.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace ps2::quick {

namespace fs = std::filesystem;

namespace {

constexpr int kLoadDrainMs = 10000;
// Quick saves handed to the writer and not written yet: their names are taken already.
std::mutex g_pending_lock;
std::set<fs::path> g_pending;
// Tests: how long each save job waits before it writes, to catch a load that does not wait.
int g_save_job_delay_ms = 0;

void write_save(const fs::path &path, const std::vector<u8> &image, const std::vector<u8> &card, bool has_card) {
    if (g_save_job_delay_ms > 0) os::sleep_ms(static_cast<std::uint32_t>(g_save_job_delay_ms));
    std::string error;
    const bool written = write_whole(path, image.data(), image.size(), error);
    {
        std::lock_guard guard(g_pending_lock);
        g_pending.erase(path);
    }
    if (!written) {
        notice(4, "Could not save (F5): " + error);
        return;
    }
    if (has_card && !write_whole(with_suffix(path, ".ps2"), card.data(), card.size(), error))
        std::fprintf(stderr, "[keys] the card copy was not written: %s\n", error.c_str());
    prune();
    std::fprintf(stderr, "[state] quick save %s (%s)\n", os::utf8(path).c_str(), megabytes(image.size()).c_str());
    notice(1, "Saved (F5)");
}

}  // namespace

void slow_save_jobs_for_test(int ms) { g_save_job_delay_ms = ms; }

void save() {
    const fs::path folder = states_dir();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        notice(4, "Could not save: no folder " + os::utf8(folder));
        return;
    }
    state::Writer writer;
    std::string error;
    const int result = serialize(writer, error);
    if (result == 1 && retry_later(kSaveBit, 0)) return;
    g_tries[0] = 0;
    if (result != 0) {
        notice(4, "Could not save (F5): " + error);
        return;
    }
    fs::path path;
    {
        std::lock_guard guard(g_pending_lock);
        const std::optional<std::string> name = unique_name(folder, "quick_" + stamp() + "_" + frame_text(), g_pending);
        if (!name) {
            notice(4, "Could not save (F5): no free name for a quick save in " + os::utf8(folder));
            return;
        }
        path = folder / os::path(*name + ".state");
        g_pending.insert(path);
    }
    std::vector<u8> card;
    const bool has_card = memory_card_image(card, true);
    record_for_state(os::utf8(path), CardAt::state);
    worker().post([path, image = writer.take(), card = std::move(card), has_card] {
        write_save(path, image, card, has_card);
    });
}

void load() {
    worker().drain(kLoadDrainMs);
    const std::vector<fs::path> saves = quick_states();
    if (saves.empty()) {
        notice(4, "No quick save yet. Press F5 to make one.");
        return;
    }
    // The running machine, to put back when the file fails halfway. Without it the load waits
    // (and the file is not read for nothing).
    state::Writer undo;
    std::string error;
    const int result = serialize(undo, error);
    if (result == 1 && retry_later(kLoadBit, 1)) return;
    g_tries[1] = 0;
    if (result != 0) {
        notice(4, "Could not load (F8): " + error);
        return;
    }
    const fs::path &newest = saves.back();
    std::vector<u8> file;
    if (!read_whole(newest, file) || !looks_like_state(file)) {
        notice(4, "The newest quick save cannot be used: " + os::utf8(newest.filename()));
        return;
    }
    if (!restore_state(file.data(), file.size(), error)) {
        std::fprintf(stderr, "[state] quick load failed: %s\n", error.c_str());
        if (!restore_undo(undo.buffer())) {
            halt("a quick load failed and could not be undone");
            notice(4, "The quick load failed and the game cannot go on");
            return;
        }
        notice(4, "Could not load the quick save; the game goes on where it was");
        return;
    }
    g_resumed = true;
    const std::string path = os::utf8(newest);
    record_for_state(path, CardAt::copy);
    std::fprintf(stderr, "[state] quick load %s (frame %llu)\n", path.c_str(),
                 static_cast<unsigned long long>(frame_count()));
    const std::string note = card_note(path);
    notice(2, note.empty() ? std::string("Loaded (F8)") : "Loaded (F8) - " + note);
}

std::string card_note(const std::string &state_path) {
    if (g_options.memcard.empty()) return {};
    const fs::path copy_path = with_suffix(os::path(state_path), ".ps2");
    std::vector<u8> copy;
    if (!read_whole(copy_path, copy)) return {};
    std::vector<u8> card;
    if (!memory_card_image(card, true)) return {};
    if (card == copy) return {};
    std::fprintf(stderr, "[state] note: the memory card is not the one that was in use when %s was saved.\n",
                 os::utf8(os::path(state_path).filename()).c_str());
    std::fprintf(stderr,
                 "[state]       The card was not changed, so saves made since then stay on it. To go back to the card "
                 "of that\n");
    std::fprintf(stderr, "[state]       moment, close the game and copy %s over %s.\n", os::utf8(copy_path).c_str(),
                 g_options.memcard.c_str());
    return "memory card left as it is";
}

}  // namespace ps2::quick
