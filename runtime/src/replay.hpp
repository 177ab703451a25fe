// What the runner shell uses of input recording and replay.
#pragma once

namespace ps2 {

// Opens g_options.replay_file and prepares the replay; false, with a message, when it cannot.
bool replay_begin();
// Starts input recording for the run: into g_options.record_file when set, else, when
// g_options.record is on, into a new run file of the quick "states" folder; else nothing.
void record_begin_run();
// Whether a replay runs, and its result: 0 same to the end, 3 the game went another way, 4 the run
// ended before the recording did, 5 the recording was unusable.
bool replay_active();
int replay_status();

}  // namespace ps2
