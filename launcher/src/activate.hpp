// PLAY and SETTINGS of the game list, the disc-image choice, the messages and the warning sound,
// and the runner watch as the window runs it: the window hides while the game runs and comes back
// when it ends, with an offer to choose another disc image when the game stopped as it started.
#pragma once

#include <SDL.h>

#include <functional>
#include <string>

namespace launcher {

// "{file} is not a plain .iso disc image, ...": the message for a file that is no ISO image, with
// {file} the part of the path after its last "/".
extern const char *const k_not_iso;
std::string not_iso_text(const std::string &path);

extern SDL_Window *g_window;  // the launcher's window; none in render mode and in most tests

// A message box: caption, text, and whether it asks Yes or No. Answers true for Yes (and for the
// OK of a plain message). The window shows an SDL message box; tests put their own script here.
using MessageBoxFn = std::function<bool(const std::string &caption, const std::string &text, bool yes_no)>;
extern MessageBoxFn g_message_box;
// The warning sound: a short tone when an audio device opens, else nothing. Tests count it.
extern std::function<void()> g_beep;
bool show_message_box(const std::string &caption, const std::string &text, bool yes_no);
void warning_tone();

// What follows a disc image chosen in the chooser.
enum class AfterChoice { kNothing, kPlay, kSettings };

// PLAY (g_col 0) or SETTINGS (g_col 1) of the selected game.
void activate();
// Shows the disc-image chooser for game `index`; what follows a choice is `then`. Cancelling goes
// back to the page that was showing.
void choose_disc(int index, AfterChoice then);
// The chooser's answers: a file was chosen (an ISO image is stored as the game's disc, anything
// else is refused with the message and the chooser stays), or it was cancelled.
void disc_chosen(const std::string &path);
void disc_cancelled();
// One tick of the runner watch while a run is under way.
void watch_tick();

}  // namespace launcher
