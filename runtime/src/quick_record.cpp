// Input recording: what the two controllers do, frame by frame, as the text file "ps2-inputs 1"
// with a checkpoint digest every 15 frames, so that a run can be played back and compared. Every
// run can record (--record, or the automatic run recordings of window runs), and quick saves and
// loads begin a new recording from their state. Emulation thread only; the card copy beside a
// recording is written by the background writer.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "clock.hpp"
#include "memory_card.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "vblank.hpp"

namespace ps2::quick {

namespace fs = std::filesystem;

// A recording is open while `file` is not null. `text` holds lines not yet written, and `broken`,
// once set, makes record_start() refuse every later recording.
Recording g_rec;

namespace {

constexpr std::size_t kKeptRuns = 10;
constexpr int kRenameDrainMs = 10000;

// Adds one formatted line to the pending text. Anything past 159 characters is cut, the newline
// included, so texts of unknown length such as paths are added to g_rec.text directly.
void append(const char *format, auto... values) {
    char line[160];
    const int n = std::snprintf(line, sizeof line, format, values...);
    if (n > 0) g_rec.text.append(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
}

// Pad number from 1, frame, buttons in hex, four axes, two pressures, connected: "p1 120 0010 128
// 128 128 128 0 0 1". The frame is in the line because unchanged pads write none.
void pad_line(int pad, const PadSample &p) {
    append("p%d %llu %04X %u %u %u %u %u %u %d\n", pad + 1, static_cast<unsigned long long>(frame_count()),
           static_cast<unsigned>(p.buttons), unsigned{p.axes[0]}, unsigned{p.axes[1]}, unsigned{p.axes[2]},
           unsigned{p.axes[3]}, unsigned{p.pressure[0]}, unsigned{p.pressure[1]}, p.connected ? 1 : 0);
}

bool same(const PadSample &a, const PadSample &b) {
    return a.buttons == b.buttons && std::equal(a.axes, a.axes + 4, b.axes) &&
           a.pressure[0] == b.pressure[0] && a.pressure[1] == b.pressure[1] && a.connected == b.connected;
}

// A write or flush that fails ends the recording for the rest of the run: a recording cut short
// must never pass for a whole one.
void give_up(int error) {
    // The error comes in as an argument because the calls here may overwrite errno.
    std::fprintf(stderr, "[replay] the recording %s could not be written (%s): recording stops\n",
                 g_rec.path.c_str(), std::strerror(error));
    std::fclose(g_rec.file);
    g_rec.file = nullptr;
    g_rec.text.clear();
    g_rec.broken = true;
}

// Writes the pending lines in one write and flushes; false when the recording had to stop.
bool write_out() {
    if (!g_rec.text.empty() &&
        std::fwrite(g_rec.text.data(), 1, g_rec.text.size(), g_rec.file) != g_rec.text.size()) {
        give_up(errno);
        return false;
    }
    g_rec.text.clear();
    if (std::fflush(g_rec.file) != 0) {
        give_up(errno);
        return false;
    }
    g_rec.unflushed = 0;
    return true;
}

// The task runs later on the worker, so it owns its path and the card bytes; the image is moved,
// not copied.
void post_card_copy(const std::string &recording, std::vector<u8> card) {
    const fs::path target = with_suffix(os::path(recording), ".ps2");
    worker().post([target, card = std::move(card)] {
        std::string error;
        if (!write_whole(target, card.data(), card.size(), error))
            std::fprintf(stderr, "[replay] the card copy of the recording was not written: %s\n", error.c_str());
    });
}

// Fills the pending text from scratch. record_start() must have set g_rec.path before, since the
// card copy takes its name from it.
void header(const std::string &state, CardAt at) {
    g_rec.text = "ps2-inputs 1\n";
    append("check-every %u slices %u\n", kCheckEvery, kDigestSlices);
    append("pal %d\n", g_options.pal ? 1 : 0);
    if (!g_options.elf_path.empty()) g_rec.text += "program " + g_options.elf_path + "\n";
    if (g_options.elf_from_disc) g_rec.text += "disc-program 1\n";
    if (!g_options.game_dir.empty()) g_rec.text += "game-dir " + g_options.game_dir + "\n";
    if (!g_options.disc.empty()) g_rec.text += "disc " + g_options.disc + "\n";
    if (state.empty()) {
        g_rec.text += "start power-on frame 0\n";
    } else {
        // Only the file name is kept, not the folder of the state.
        g_rec.text += "start state " + os::utf8(os::path(state).filename());
        append(" frame %llu\n", static_cast<unsigned long long>(frame_count()));
    }
    g_rec.text += "recorded " + stamp() + "\n";
    if (g_options.rtc != 0) append("rtc %llu\n", static_cast<unsigned long long>(g_options.rtc));
    if (g_options.memcard.empty()) {
        g_rec.text += "card none\n";
    } else if (at == CardAt::state) {
        g_rec.text += "card state\n";
    } else {
        std::vector<u8> card;
        // The image is taken now and written later, so the copy shows the card as it was when the
        // recording began.
        if (memory_card_image(card, true)) {
            post_card_copy(g_rec.path, std::move(card));
            g_rec.text += "card file\n";
        } else {
            g_rec.text += "card none\n";
        }
    }
}

}  // namespace

void record_start(const std::string &file, const std::string &state, CardAt at) {
    // Closes the running recording with its end line first. If that fails, `broken` is set and the
    // new one does not start.
    record_stop();
    if (g_rec.broken) return;
    std::error_code ec;
    fs::create_directories(os::path(file).parent_path(), ec);
    std::FILE *f = os::open(file, "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "[replay] cannot write the recording %s\n", file.c_str());
        return;
    }
    g_rec.file = f;
    g_rec.path = file;
    g_rec.state = state;
    g_rec.last[0] = g_rec.last[1] = PadSample{};
    // Makes the next record_pads() write both pads, even when they equal the blank samples above,
    // so the file states its starting input.
    g_rec.force = true;
    g_rec.digest = 0;
    // A recording stopped before its first record_check() then ends at its starting frame.
    g_rec.last_frame = frame_count();
    header(state, at);
    if (!write_out()) return;
    std::fprintf(stderr, "[replay] recording the pad from frame %llu into %s\n",
                 static_cast<unsigned long long>(frame_count()), file.c_str());
}

void rec_flush() {
    if (g_rec.file != nullptr) write_out();
}

// Writes the "e" line with the last checked frame and closes the file; without an open recording
// it does nothing. Both a failed write and a failed close set `broken`.
void record_stop() {
    if (g_rec.file == nullptr) return;
    append("e %llu\n", static_cast<unsigned long long>(g_rec.last_frame));
    if (!write_out()) return;
    if (std::fclose(g_rec.file) != 0) {
        // fclose() gives up the stream even when it fails, so the pointer must go and give_up(),
        // which closes again, cannot be used here.
        g_rec.file = nullptr;
        std::fprintf(stderr, "[replay] the recording %s could not be written (%s): recording stops\n",
                     g_rec.path.c_str(), std::strerror(errno));
        g_rec.broken = true;
        return;
    }
    g_rec.file = nullptr;
}

// Notes just the pads that differ from the last noted sample. The first call of a recording also
// sets `apply` to 3.
void record_pads(PadSample (&pads)[2], u32 &apply) {
    if (g_rec.force) apply = 3;
    for (int pad = 0; pad < 2; ++pad) {
        if (!g_rec.force && same(pads[pad], g_rec.last[pad])) continue;
        g_rec.last[pad] = pads[pad];
        pad_line(pad, pads[pad]);
    }
    g_rec.force = false;
}

// Must run with a recording open, since write_out() uses the file unchecked. Each frame's digest
// is folded into the running one, so a single differing frame also shows in the checkpoints after
// it, though they are written just at multiples of kCheckEvery.
void record_check() {
    const u64 frame = frame_count();
    g_rec.last_frame = frame;
    g_rec.digest = mix(g_rec.digest, frame_digest());
    if (frame % kCheckEvery == 0)
        append("h %llu %08x\n", static_cast<unsigned long long>(frame), checkpoint_value(g_rec.digest));
    // The old count is compared, so the 60th call since the last write sends the lines out; a
    // crash loses at most about 60 frames of input.
    if (g_rec.unflushed++ >= 59) write_out();
}

// Sets the clock value for emulated time zero: with the wall clock at 1000000 s and 60 s already
// emulated, it becomes 999940. A value already set is kept.
void pin_rtc() {
    if (g_options.rtc != 0) return;
    const u64 wall = static_cast<u64>(std::time(nullptr));
    const u64 elapsed = now() / kEeHz;
    g_options.rtc = elapsed < wall ? wall - elapsed : wall;
}

void prune_runs() {
    std::vector<std::pair<fs::file_time_type, fs::path>> runs;
    std::error_code ec;
    for (fs::directory_iterator it(states_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = os::utf8(it->path().filename());
        if (name.size() <= 14 || name.compare(0, 4, "run_") != 0 || name.compare(name.size() - 7, 7, ".inputs") != 0)
            continue;
        std::error_code time_ec;
        // When the time cannot be read, the call returns the smallest time, so that run sorts as
        // the oldest.
        runs.emplace_back(fs::last_write_time(it->path(), time_ec), it->path());
    }
    if (runs.size() <= kKeptRuns) return;
    std::sort(runs.begin(), runs.end());
    // With 13 runs, entries 0 to 2 go, each with its card copy. The new run is opened after this,
    // so eleven can be present while it records.
    for (std::size_t i = 0; i + kKeptRuns < runs.size(); ++i) {
        fs::remove(runs[i].second, ec);
        fs::remove(with_suffix(runs[i].second, ".ps2"), ec);
    }
}

void record_run_start() {
    const bool to_file = !g_options.record_file.empty();
    // Pinned before record_start(), because the header writes the "rtc" line only for a value
    // other than 0.
    if ((to_file || g_options.record) && g_options.rtc == 0) pin_rtc();
    // A named file wins over the automatic recording and leaves the older runs unpruned.
    if (to_file) {
        record_start(g_options.record_file, g_options.loaded_state, CardAt::copy);
        return;
    }
    if (!g_options.record) return;
    prune_runs();
    record_start(os::utf8(states_dir() / ("run_" + stamp() + "_" + frame_text() + ".inputs")), g_options.loaded_state,
                 CardAt::copy);
}

// Begins the recording beside a state: "a.state" gets "a.state.inputs", and one already there
// becomes "a.state.prev.inputs". Does nothing when --record names a file, so that recording goes
// on unbroken.
void record_for_state(const std::string &state_path, CardAt at) {
    if (!g_options.record || !g_options.record_file.empty()) return;
    record_stop();
    const fs::path state = os::path(state_path);
    const fs::path rec = with_suffix(state, ".inputs");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(rec, ec))) {
        fs::rename(rec, with_suffix(state, ".prev.inputs"), ec);
        // The old recording's card copy may still be queued. Renamed too early, it would be
        // written afterwards under the old name and end up beside the new recording.
        worker().drain(kRenameDrainMs);
        fs::rename(with_suffix(state, ".inputs.ps2"), with_suffix(state, ".prev.inputs.ps2"), ec);
    }
    record_start(os::utf8(rec), state_path, at);
}

}  // namespace ps2::quick

namespace ps2 {

void record_begin_run() { quick::record_run_start(); }

}  // namespace ps2
