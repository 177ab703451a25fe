// What the run loop uses of the save-state, quick-key, recording and replay code. It runs on the
// emulation thread between dispatches.
#pragma once

#include <string>

namespace ps2 {

namespace gs {
struct DisplayRegs;
}

// Writes the whole machine to a state file; true when saved.
bool save_state(const std::string &path);
// Replaces the whole machine by a state file, keeping its clock; true when loaded.
bool load_state(const std::string &path);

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
