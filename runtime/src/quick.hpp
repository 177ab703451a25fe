// What the run loop uses of the save-state, quick-key, recording and replay code. It runs on the
// emulation thread between dispatches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pads.hpp"

namespace ps2 {

namespace state {
class Writer;
}

namespace gs {
struct DisplayRegs;
}

// Writes the whole machine to a state file; true when saved.
bool save_state(const std::string &path);
// Replaces the whole machine by a state file, keeping its clock; true when loaded. A file that
// fails anywhere leaves the machine as it was, and the reason is the one line printed.
bool load_state(const std::string &path);
// The same over a state image in memory.
bool load_state(const std::uint8_t *data, std::size_t size);

// The state file's header: its magic, the version written, and the oldest version read.
inline constexpr char kStateMagic[8] = {'P', 'S', '2', 'S', 'T', 'A', 'T', 'E'};
inline constexpr std::uint32_t kStateVersion = 9;
inline constexpr std::uint32_t kStateOldest = 4;

// The quick keys of the window: F5 quick save, F8 quick load, F9 problem report.
enum class QuickKey { save = 0, load = 1, report = 2 };
// The latest notice for the player: its text and level (0 working, 1 saved, 2 loaded, 3 report
// written, 4 failed).
struct QuickNotice {
    std::string text;
    int level = 0;
};
// Window thread: asks the emulation thread for a quick save, load or report.
void quick_request(QuickKey key);
// Copies the latest notice; true when it is new since the last call.
bool quick_notice(QuickNotice &notice);
// Window thread, once per poll step: takes back requests the game left unanswered.
void quick_watchdog();

namespace quick {

// The request bits of g_requests.
inline constexpr int kSaveBit = 1;
inline constexpr int kLoadBit = 2;
inline constexpr int kReportBit = 4;
inline constexpr int kHangBit = 8;  // test keys only: the emulation stands still

// Takes the machine into the writer: 0 done, 1 refused inside a guest interrupt handler, 2 another
// failure (its text in `error`).
int serialize(state::Writer &writer, std::string &error);
// Reads an image over the machine; false with the reason when it fails (the machine is then partly
// the image's: the caller puts its undo image back).
bool restore_state(const std::uint8_t *data, std::size_t size, std::string &error);
// Reads an undo image back; false when even that fails.
bool restore_undo(const std::vector<std::uint8_t> &undo);
// Tests: each save job waits this long before it writes.
void slow_save_jobs_for_test(int ms);
// Tests: the next undo image read back fails.
void fail_next_undo_for_test();

// Quick save (F5) and quick load (F8) of the newest quick save, on the emulation thread.
void save();
void load();
// Puts a refused request back to be served after the next vblank while fewer than 59 put-backs of
// this kind were made in a row; the counter is g_tries[index] (0 save, 1 load, 2 report).
bool retry_later(int bits, int index);
extern int g_tries[3];
// Compares the card in use with the state's card copy; prints a note and returns a short text when
// they differ, else returns an empty text.
std::string card_note(const std::string &state_path);

// Posts the notice and prints it as "[keys] <text>".
void notice(int level, const std::string &text);
// Steady-clock milliseconds; tests may put their own clock in its place.
std::int64_t now_ms();
void set_clock_for_test(std::int64_t (*clock)());
// Notes the time of a vblank, and the recent frame rate over the last `window_s` seconds.
void note_frame();
double recent_fps(double window_s, double &since_last_s);
// PS2_TEST_KEYS: frame:word items (save, load, report, hang), parsed once.
struct TestKey {
    std::uint64_t frame = 0;
    int bits = 0;
    bool done = false;
};
std::vector<TestKey> &test_keys();
std::vector<TestKey> parse_test_keys(const std::string &text);
// The pending request bits (1 save, 2 load, 4 report), and taking them all at once.
int pending_requests();
int take_requests();

// ---- Frame digest ------------------------------------------------------------------------------
// Part of the recording format: the multiplier, the frames between checkpoints and the RAM slices a
// recording uses.
inline constexpr u64 kDigestK = 0x9E3779B97F4A7C15ull;
inline constexpr u32 kCheckEvery = 15;
inline constexpr u32 kDigestSlices = 64;
// Into how many slices RAM is cut, one hashed per frame (a replay may take its recording's).
extern u32 g_slices;
u64 mix(u64 a, u64 b);
u64 hash_bytes(const void *data, u64 n);
// The digest of the machine at the current frame; changes nothing.
u64 frame_digest();
// The checkpoint value of a running digest: its high half XOR its low half.
inline u32 checkpoint_value(u64 digest) { return static_cast<u32>(digest >> 32) ^ static_cast<u32>(digest); }

// ---- Input recording ---------------------------------------------------------------------------
// Where the memory card of a recording's start is: a copy written beside the recording now, or
// the card copy of the quick state it starts from.
enum class CardAt { copy = 0, state = 1 };
struct Recording {
    std::FILE *file = nullptr;  // recording while set
    std::string text;           // lines not written yet
    std::string path;
    std::string state;          // the state the recording starts from; empty for power-on
    PadSample last[2];
    bool force = true;          // the next frame writes both pads
    u64 digest = 0;
    u32 unflushed = 0;
    u64 last_frame = 0;
    bool broken = false;        // a write failed: nothing more is recorded in this run
};
extern Recording g_rec;
void record_start(const std::string &file, const std::string &state, CardAt at);
void record_stop();
void rec_flush();
void record_run_start();
// Quick save (at = state) and quick load (at = copy): the recording begins again from that state.
void record_for_state(const std::string &state_path, CardAt at);
void prune_runs();
void pin_rtc();
// The recording and replay sides of the vblank's pad hand-over and checkpoint step.
void record_pads(PadSample (&pads)[2], u32 &apply);
void record_check();

// ---- Replay ------------------------------------------------------------------------------------
// The replay's record. Status: 4 undecided, 0 the same to the end, 3 another way, 5 unusable.
struct Replay {
    bool active = false;
    bool first = true;
    bool ended = false;
    int status = 4;
    u64 start = 0;
    u64 end = 0;
    u64 compared = 0;
    u64 last_compared = 0;
    u64 first_difference = 0;
    u64 digest = 0;
    std::map<u64, std::vector<std::pair<int, PadSample>>> pads;  // frame -> (pad 0 or 1, sample), in file order
    std::map<u64, u32> checkpoints;                             // frame -> recorded checkpoint value
};
extern Replay g_rep;
void replay_end(int status, const std::string &reason);
void replay_pads(PadSample (&pads)[2], u32 &apply);
void replay_check();

// ---- Problem reports ---------------------------------------------------------------------------
// The picture hand-over between the window thread (at each present) and a report.
extern std::atomic<bool> g_shot_wanted;
extern std::mutex g_shot_lock;
extern std::condition_variable g_shot_cv;
extern std::vector<u32> g_shot;
extern u32 g_shot_w;
extern u32 g_shot_h;
extern bool g_shot_done;
extern bool g_shot_ok;
// Asks for the next presented picture.
void arm_picture();
bool take_picture(std::vector<u32> &pixels, u32 &width, u32 &height, bool from_window);
// Gathers a report (no_answer: by the window thread, which touches no machine) and hands it to the
// writer.
void report(bool no_answer);
std::string report_info(bool no_answer, const std::filesystem::path &folder, bool has_state, bool has_card,
                        bool has_picture, u64 state_bytes);
std::string pick_lines(const std::string &text, const std::vector<const char *> &prefixes);
std::string minutes_text(double seconds);
// The runner's start on the steady clock, in nanoseconds.
extern const std::int64_t g_started;
// An 8-bit RGB PNG file of the pixels (lowest byte red; alpha dropped), in stored deflate blocks.
std::vector<u8> make_png(const u32 *pixels, u32 width, u32 height);

// The background file writer: one thread, started by the first job, runs jobs one at a time in
// the order they were posted.
class Worker {
public:
    ~Worker();
    // Queues the job. When no thread can be started the job runs now, on the calling thread.
    void post(std::function<void()> job);
    // Waits until every job has run, at most `limit_ms`; true when that was reached.
    bool drain(int limit_ms);
    // Works off the queue and ends the thread.
    void stop();
    // Tests: the next thread start fails as though the system refused it.
    void fail_next_start_for_test() { fail_start_ = true; }

private:
    void loop();

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
    bool busy_ = false;
    bool stop_ = false;
    bool fail_start_ = false;
};
Worker &worker();

// Takes the quick request bits and serves report, save and load, in that order.
void service();
// End of run: stops the recording, drains the quick-save writer and stops its thread.
void finish();
// Once per vblank: replay and recording checkpoints; may halt the run.
void frame_check();
// Once per vblank: frame time stamps and scripted test keys; true when a quick request waits.
bool vblank_tick();
// Window thread, before each picture is shown: keeps it for a problem report when one was asked for.
void on_present(const gs::DisplayRegs &regs);

}  // namespace quick
}  // namespace ps2
