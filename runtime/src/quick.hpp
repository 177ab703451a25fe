// What the run loop uses of the save-state, quick-key, recording and replay code. It runs on the
// emulation thread between dispatches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <condition_variable>
#include <vector>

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
// The picture hand-over of problem reports: armed by a report request, used by the report writer.
struct PictureHandOver {
    std::mutex lock;
    bool wanted = false;
    bool ready = false;
};
PictureHandOver &picture_hand_over();
// The input recording's hooks around save and load (nothing until recordings exist).
void record_for_state(const std::string &state_path, bool card_from_copy);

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
