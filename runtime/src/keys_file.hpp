// The window host's keys.ini: the key map in force, read at start and again when the file changes
// outside the program, and the lines the program rewrites (keys, picture look, resolution). The file
// is never lost: a default file is only made where none exists, a file that exists but cannot be
// read is left alone, and rewrites replace the file whole, crash-safely. Window thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "keymap.hpp"

namespace ps2 {

// The keys file of the run (PS2_KEYS, else keys.ini in the quick folder); empty: none.
void set_keys_path(const std::string &path);
const std::string &keys_path();
// The key map in force, and the same for the quick menu's changes of keys.
const keymap::Config &keys();
keymap::Config &keys_for_edit();

// The picture look: PS2_LOOK fixes it for the run when it names a look ("crisp" ... "sharp_edges"
// or 0 to 5); anything else is reported and ignored. Reads the variable now.
void read_look_env();
// The look a PS2_LOOK text names, or -1.
int look_from_text(const std::string &text);
int current_look();
bool look_forced();

// Reads the keys file into the key map (making a default file where none exists) and applies the
// look.
void load_keys();
// Reads the file again when its write time is not the one last seen.
void reload_keys_if_changed();
// Rewrites the keys file with `edit` applied to its text; `what` names the change in the message
// printed when the file cannot be written (the change then holds until the game closes).
void rewrite_keys_file(const std::function<std::string(const std::string &)> &edit, const char *what);
// Rewrites the lines of these actions from the key map in force.
void write_key_lines(const std::vector<int> &actions);
// Steps the picture look by `direction`, applies it, shows it in the title and, unless PS2_LOOK
// fixed it, writes it to the keys file.
void cycle_look(int direction);

// The resolution scale: this run's, the next start's, and whether PS2_SCALE fixes it. A key-map
// scale of 1..4 is passed on through PS2_SCALE when PS2_SCALE is not set. Reads and may set the
// variable now.
struct ScaleChoice {
    int now = 1;
    int next = 1;
    bool locked = false;
};
ScaleChoice choose_scale();
const ScaleChoice &scale_choice();
// Steps the scale for the next start through 1..4 by `direction` and writes it to the keys file;
// with PS2_SCALE set only says that the variable decides.
void step_next_scale(int direction);

// Tests: makes every read of the keys file fail as an unreadable file does.
void fail_keys_reads_for_test(bool fail);

}  // namespace ps2
