// The hold by which the window thread stops the game while the quick menu is open: the emulation
// thread's frame hook waits on it in 2 ms steps.
#pragma once

namespace ps2 {

// Window thread. Clearing publishes with release order, so the game resumes only after everything
// the window thread did before (the overlay taken away) is done.
void set_menu_hold(bool on);
bool menu_held();
// Emulation thread: sleeps in 2 ms steps while the hold is set; answers the seconds it waited
// (0 when there was no hold).
double wait_while_menu_held();

}  // namespace ps2
