// Problem reports (F9): a folder with a summary, the end of the log, the picture on the screen,
// the machine state and the memory card at that moment and the recording that led there. The
// emulation thread gathers (the window thread when the game does not answer, touching no machine)
// and the background writer writes the files.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "gs.hpp"
#include "memory_card.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "queue.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "state.hpp"
#include "vblank.hpp"

namespace ps2::quick {

namespace fs = std::filesystem;

// The hand-over of one picture between threads: arm_picture raises this flag, on_present takes it
// down and fills g_shot and the values below under g_shot_lock, and take_picture waits on
// g_shot_cv for g_shot_done. The flag is atomic because on_present tests it without the lock.
std::atomic<bool> g_shot_wanted{false};
std::mutex g_shot_lock;
std::condition_variable g_shot_cv;
std::vector<u32> g_shot;
u32 g_shot_w = 0;
u32 g_shot_h = 0;
bool g_shot_done = false;
bool g_shot_ok = false;

namespace {

// The longest time take_picture holds up the emulation thread; after that the report goes on
// without a picture.
constexpr int kPictureWaitMs = 500;
constexpr std::uint64_t kLogTailLines = 300;
constexpr std::uint64_t kLogHeadLines = 80;
// Used just for the text of report_info; changing it changes no wait here.
constexpr int kNoAnswerSeconds = 4;

// The display registers of the last presented picture: window thread only.
gs::DisplayRegs g_last_regs{};
// False until the first present, so that take_picture does not use registers that were never
// filled in.
bool g_have_regs = false;

// Everything a report's writer job needs, gathered on the calling thread.
struct ReportJob {
    fs::path folder;
    std::string info;
    std::string log;
    std::vector<u32> picture;
    u32 width = 0;
    u32 height = 0;
    bool has_picture = false;
    std::vector<u8> state;
    bool has_state = false;
    std::vector<u8> card;
    bool has_card = false;
    // The text of the input recording itself; empty means that the report has no recording and the
    // two paths below are not looked at.
    std::string recording;
    // This and recording_card are paths, not contents: the writer job copies the files, so they
    // must still exist when it runs.
    std::string recording_state;
    std::string recording_card;
};

// Pads the key to 18 columns, so "frame:" gets 12 spaces. A key of 18 characters or more gets one
// space; the test also keeps the unsigned subtraction from wrapping.
std::string key_line(const std::string &key, const std::string &value) {
    std::string line = key;
    line.append(key.size() < 18 ? 18 - key.size() : 1, ' ');
    return line + value + "\n";
}

// g_started has to be a reading of the same steady clock in nanoseconds; a change of the wall
// clock then does not disturb the result.
double seconds_since_start() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    return static_cast<double>(now - g_started) / 1e9;
}

void copy_over(const fs::path &from, const fs::path &to, std::error_code &ec) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// Runs as the job that report posts. A file that fails does not stop the ones after it, and the
// closing notice names the last error that write met.
void write_report(ReportJob &job) {
    std::string failed;
    auto write = [&](const char *name, const void *data, std::size_t size) {
        std::string error;
        if (!write_whole(job.folder / name, data, size, error)) failed = error;
    };
    write("info.txt", job.info.data(), job.info.size());
    write("log.txt", job.log.data(), job.log.size());
    if (job.has_picture) {
        const std::vector<u8> png = make_png(job.picture.data(), job.width, job.height);
        write("picture.png", png.data(), png.size());
    }
    // Written also when there is no save state, so the card can stand alone under this name.
    if (job.has_card) write("report.state.ps2", job.card.data(), job.card.size());
    if (job.has_state) write("report.state", job.state.data(), job.state.size());
    if (!job.recording.empty()) {
        std::string name = "recording.inputs";
        std::error_code ec;
        // A recording that began from a save state needs that state to be replayed, so both go
        // into the folder and the inputs take the name recording.state.inputs. When the state is
        // gone, the name stays recording.inputs.
        if (!job.recording_state.empty() && fs::exists(fs::symlink_status(os::path(job.recording_state), ec))) {
            const fs::path state = os::path(job.recording_state);
            copy_over(state, job.folder / "recording.state", ec);
            if (ec) std::fprintf(stderr, "[keys] the state of the recording was not copied: %s\n", ec.message().c_str());
            copy_over(with_suffix(state, ".ps2"), job.folder / "recording.state.ps2", ec);
            name = "recording.state.inputs";
        }
        write(name.c_str(), job.recording.data(), job.recording.size());
        const fs::path card = os::path(job.recording_card);
        // The card of the recording is named after the inputs file: recording.inputs.ps2 or
        // recording.state.inputs.ps2.
        if (!job.recording_card.empty() && fs::exists(card, ec))
            copy_over(card, job.folder / (name + ".ps2"), ec);
    }
    const std::string folder = os::utf8(job.folder);
    if (failed.empty()) {
        std::fprintf(stderr, "[keys] report written: %s%s\n", folder.c_str(), "");
        notice(3, "Problem noted (F9), thank you");
    } else {
        std::fprintf(stderr, "[keys] report written: %s%s\n", folder.c_str(), (" (a file failed: " + failed + ")").c_str());
        notice(4, "The report could not be written completely: " + failed);
    }
}

}  // namespace

// Call this before take_picture. The old result is cleared before the flag goes up; the other way
// round, a present in between could deliver a picture whose g_shot_done is then wiped, and
// take_picture would wait for nothing.
void arm_picture() {
    {
        std::lock_guard guard(g_shot_lock);
        g_shot_done = false;
    }
    g_shot_wanted.store(true);
}

void on_present(const gs::DisplayRegs &regs) {
    g_last_regs = regs;
    g_have_regs = true;
    // The exchange reads and clears in one step, so one request is served by one present.
    if (!g_shot_wanted.exchange(false)) return;
    std::vector<u32> pixels;
    u32 width = 0;
    u32 height = 0;
    // The picture is built outside the lock and only swapped in under it, so a waiting
    // take_picture is not held up by the drawing.
    const bool ok = gs::display(regs, pixels, width, height);
    {
        std::lock_guard guard(g_shot_lock);
        g_shot.swap(pixels);
        g_shot_w = width;
        g_shot_h = height;
        g_shot_ok = ok;
        g_shot_done = true;
    }
    g_shot_cv.notify_all();
}

// Gets the picture in one of three ways: the window thread redraws from the registers it saved, a
// run without an active queue draws directly, and otherwise the emulation thread waits for
// on_present. The window must not wait here, because it is the thread that would have to deliver.
bool take_picture(std::vector<u32> &pixels, u32 &width, u32 &height, bool from_window) {
    if (from_window) return g_have_regs && gs::display(g_last_regs, pixels, width, height);
    if (!gs::queue::active()) {
        // Withdraws the request, since the picture is taken right here and a later present should
        // not serve it again.
        g_shot_wanted.store(false);
        return gs::display(pixels, width, height);
    }
    std::unique_lock guard(g_shot_lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPictureWaitMs);
    // The condition also covers a picture that was finished before the wait began, and the fixed
    // deadline keeps early wake-ups from stretching the wait.
    g_shot_cv.wait_until(guard, deadline, [] { return g_shot_done; });
    if (!(g_shot_done && g_shot_ok)) return false;
    pixels = g_shot;
    width = g_shot_w;
    height = g_shot_h;
    return true;
}

// With no_answer set this runs on the window thread, so the save state and the recording, which
// belong to the emulation thread, are left out. The state comes first because it alone can put the
// whole report off.
void report(bool no_answer) {
    ReportJob job;
    if (!no_answer) {
        state::Writer writer;
        std::string error;
        const int result = serialize(writer, error);
        // Leaves before a folder exists, so a report that is tried again leaves no empty folder
        // behind. When retry_later declines, the report goes on without a state.
        if (result == 1 && retry_later(kReportBit, 2)) return;
        // Slot 2 counts the tries of reports, the same index as given to retry_later; quick save
        // uses 0 and quick load 1.
        g_tries[2] = 0;
        if (result == 0) {
            job.state = writer.take();
            job.has_state = true;
        } else {
            std::fprintf(stderr, "[keys] the report has no save state: %s\n", error.c_str());
        }
    }
    job.folder = reports_dir() / (stamp() + "_" + frame_text() + (no_answer ? "_noanswer" : ""));
    std::error_code ec;
    fs::create_directories(job.folder, ec);
    if (ec) {
        notice(4, "Could not write the report: no folder " + os::utf8(job.folder));
        return;
    }
    job.has_card = memory_card_image(job.card, !no_answer);
    // A picture without width or height counts as none, so make_png does not get an empty one.
    job.has_picture = take_picture(job.picture, job.width, job.height, no_answer) && job.width > 0 && job.height > 0;
    if (!no_answer && g_rec.file != nullptr) {
        // The flush comes first because the recording is read back from its file on the disk.
        rec_flush();
        std::vector<u8> bytes;
        if (g_rec.file != nullptr && read_whole(os::path(g_rec.path), bytes)) {
            job.recording.assign(bytes.begin(), bytes.end());
            // The closing line with the last frame goes into the report's copy only; the file of
            // the running recording is not touched.
            job.recording += "e " + std::to_string(g_rec.last_frame) + "\n";
            job.recording_state = g_rec.state;
            job.recording_card = g_rec.path + ".ps2";
        }
    }
    job.log = g_options.log_tail ? g_options.log_tail(kLogTailLines) : "(the log was not captured in this run)\n";
    // Has to be built before the job is moved into the writer's lambda, since it reads the folder
    // and the size of the state from it.
    job.info = report_info(no_answer, job.folder, job.has_state, job.has_card, job.has_picture, job.state.size());
    worker().post([job = std::move(job)]() mutable { write_report(job); });
}

// Lists what was gathered, not what reached the disk: it runs before the writer job, so a file
// named here can still fail.
std::string report_info(bool no_answer, const fs::path &folder, bool has_state, bool has_card, bool has_picture,
                        u64 state_bytes) {
    // Turns frames into game time: 18000 frames at 60 a second are 300 seconds, shown as "5 min 0
    // s".
    const double rate = g_options.pal ? 50 : 60;
    const u64 frame = frame_count();
    std::string t = "Problem report of kestrel (pressed F9 in the game window)\n\n";
    t += key_line("written:", stamp() + " (local time)");
    t += key_line("frame:", std::to_string(frame) + " (about " + minutes_text(static_cast<double>(frame) / rate) +
                                " of game time)");
    t += key_line("time since start:", minutes_text(seconds_since_start()));
    double age = 0;
    const double fps = recent_fps(5, age);
    char speed[200];
    std::snprintf(speed, sizeof speed,
                  "%.1f frames a second over the last 5 seconds (the game runs at %.0f); the last frame was %.1f s ago",
                  fps, rate, age);
    t += key_line("speed:", speed);
    t += key_line("runner built:", __DATE__ " " __TIME__);
    t += key_line("program:", g_options.elf_path);
    t += key_line("command line:", g_options.command_line);
    t += key_line("memory card:", g_options.memcard.empty() ? std::string("none") : g_options.memcard);
    t += key_line("report folder:", os::utf8(folder));
    t += "\nfiles:\n";
    t += has_state ? "    report.state       the machine at that moment (kestrel <program> --load-state report.state)\n"
                   : "    (no save state)\n";
    t += has_card ? "    report.state.ps2   the memory card at that moment\n" : "    (no memory card copy)\n";
    t += has_picture ? "    picture.png        the picture on the screen\n" : "    (no picture)\n";
    t += "    log.txt            the last lines of the runner's log\n";
    if (has_state) {
        char size[64];
        // A megabyte is 1048576 bytes here, so 41943040 bytes show as 40.0 MB.
        std::snprintf(size, sizeof size, "\nsave state size: %.1f MB\n", static_cast<double>(state_bytes) / 1048576.0);
        t += size;
    }
    if (no_answer)
        t += "\nThe emulation did not answer F9 within " + std::to_string(kNoAnswerSeconds) +
             " seconds, so this report was written by the window.\nThe game is probably hanging inside the runner.\n";
    t += "\nfrom the start of the log:\n";
    const std::string head = g_options.log_head ? g_options.log_head(kLogHeadLines) : std::string();
    std::string picked = pick_lines(head, {"[gpu]", "[window]", "[audio] sound device", "[pad]"});
    t += picked.empty() ? std::string("    (not captured)\n") : picked;
    return t;
}

// Keeps the lines that begin with one of the prefixes, in their order and indented by four spaces.
// The break keeps a line that fits two prefixes from appearing twice.
std::string pick_lines(const std::string &text, const std::vector<const char *> &prefixes) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a line break ends at the end of the text; the step past it then ends
        // the loop.
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        for (const char *prefix : prefixes) {
            if (line.starts_with(prefix)) {
                out += "    ";
                out += line;
                out += "\n";
                break;
            }
        }
        at = end + 1;
    }
    return out;
}

// Cuts off fractions of a second: 3599.9 gives "59 min 59 s" and 3725 gives "1 h 2 min 5 s".
std::string minutes_text(double seconds) {
    const long s = static_cast<long>(seconds);
    char text[64];
    if (s < 3600)
        std::snprintf(text, sizeof text, "%ld min %ld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld h %ld min %ld s", s / 3600, (s / 60) % 60, s % 60);
    return text;
}

}  // namespace ps2::quick
